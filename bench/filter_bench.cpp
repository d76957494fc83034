// The filter "Type = 10" over 1,000,000 records (1 percent match) against SQLite's
// WHERE Type = 10 on the same rows, each with and without an index on Type: build
// the filter (Kiln) and count the matches, then iterate over the matching records.
// Kiln reads its records from memory through the filter's record-source interface
// and its index from the in-memory page store; SQLite uses an in-memory database.
// The closing lines give the ratios of the median CPU times.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/data_engine.h"
#include "engine/index_descriptor.h"
#include "engine/index_tree.h"
#include "engine/key_layout.h"
#include "engine/memory_page_store.h"
#include "engine/record_view.h"
#include "engine/table_structure.h"
#include "expr/filter_list.h"

namespace {

constexpr std::uint32_t kRecords = 1'000'000;
constexpr std::uint32_t kMatches = kRecords / 100;

std::int64_t TypeOf(std::uint32_t i) { return i % 100; }
std::string NameOf(std::uint32_t i) { return "Name" + std::to_string(i); }

kiln::TFieldDefinition MakeField(std::string name, kiln::FieldType type, std::uint16_t size = 0) {
  kiln::TFieldDefinition field;
  field.name = std::move(name);
  field.type = type;
  field.size = size;
  return field;
}

// The table in memory: records one after another, and an index on Type.
class BenchTable : public kiln::TFilterRecordSource, public kiln::TFilterIndexes {
 public:
  BenchTable() {
    kiln::TTableStructure structure;
    structure.SetFieldDefinitions({MakeField("Type", kiln::FieldType::Integer),
                                   MakeField("Name", kiln::FieldType::String, 20)},
                                  engine_, "Address");
    fields_ = structure.Fields();
    record_size_ = static_cast<std::size_t>(kiln::TTableStructure::ComputeRecordSize(fields_));
    data_.resize(record_size_ * kRecords);
    kiln::TIndexDescriptor descriptor;
    descriptor.name = "ByType";
    descriptor.SetFields({1});
    layout_ = kiln::TKeyLayout::Make(descriptor, fields_, 4096, engine_, "Address");
    descriptor.key_length = layout_.KeyLength();
    store_ = std::make_unique<kiln::TMemoryPageStore>(engine_, 4096, "Address");
    store_->SetDescriptor(1, descriptor);
    tree_ = std::make_unique<kiln::TIndexTree>(
        *store_, 1, [this](kiln::KeyView a, kiln::KeyView b) { return layout_.Compare(a, b); });
    for (std::uint32_t i = 0; i < kRecords; ++i) {
      kiln::TRecordView view(Record(i + 1));
      view.SetRecordID(static_cast<std::int32_t>(i + 1));
      view.SetInteger(fields_[0], TypeOf(i));
      view.SetString(fields_[1], NameOf(i));
      tree_->InsertKey(layout_.BuildKey(view), static_cast<std::int32_t>(i + 1));
    }
    store_->WriteBack();
  }

  kiln::TFilterCursor Cursor(bool indexed) {
    kiln::TFilterCursor cursor;
    cursor.engine = &engine_;
    cursor.table_name = "Address";
    cursor.fields = fields_;
    cursor.records = this;
    cursor.indexes = indexed ? this : nullptr;
    return cursor;
  }
  std::span<std::uint8_t> Record(std::uint32_t number) {
    return {data_.data() + (number - 1) * record_size_, record_size_};
  }

  std::uint32_t PhysicalRecordCount() override { return kRecords; }
  std::size_t RecordSize() const override { return record_size_; }
  bool ReadRecord(std::uint32_t number, std::vector<std::uint8_t>& image) override {
    auto record = Record(number);
    image.assign(record.begin(), record.end());
    return true;
  }
  void RemoveDeleted(kiln::TRecordsBitmap&) override {}
  std::vector<int> Slots() override { return {1}; }
  const kiln::TKeyLayout& Layout(int) override { return layout_; }
  bool Compressed(int) override { return false; }
  std::int64_t CountKeysInRange(int, kiln::KeyView start, kiln::KeyView end) override {
    return tree_->CountKeysInRange(start, end);
  }
  void MarkRange(int, kiln::KeyView start, kiln::KeyView end,
                 const std::function<void(std::int32_t)>& mark) override {
    tree_->MarkRange(start, end, mark);
  }
  int CurrentSlot() override { return -1; }

 private:
  kiln::TDataEngine engine_;
  std::vector<kiln::TFieldDefinition> fields_;
  std::size_t record_size_ = 0;
  std::vector<std::uint8_t> data_;
  kiln::TKeyLayout layout_;
  std::unique_ptr<kiln::TMemoryPageStore> store_;
  std::unique_ptr<kiln::TIndexTree> tree_;
};

BenchTable& Table() {
  static BenchTable table;
  return table;
}

void RunKiln(benchmark::State& state, bool indexed) {
  BenchTable& table = Table();
  for (auto _ : state) {
    kiln::TFilterList filters(table.Cursor(indexed));
    filters.Activate(filters.AddExpressionFilter("Type = 10", {}));
    if (filters.VisibleCount() != kMatches) throw std::runtime_error("wrong filter count");
    std::vector<std::uint8_t> record;
    std::uint64_t seen = 0;
    for (std::uint32_t n = filters.Visibility().FindNext(0); n != 0; n = filters.Visibility().FindNext(n)) {
      table.ReadRecord(n, record);
      seen += record[0] + 1;
    }
    if (seen != kMatches) throw std::runtime_error("wrong iteration");
  }
}

void BM_KilnFilterIndexed(benchmark::State& state) { RunKiln(state, true); }
void BM_KilnFilterScanned(benchmark::State& state) { RunKiln(state, false); }

void Check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db));
}

sqlite3* SQLiteTable(bool indexed) {
  sqlite3* db = nullptr;
  Check(sqlite3_open(":memory:", &db), db);
  Check(sqlite3_exec(db, "CREATE TABLE Address(Type INTEGER, Name TEXT)", nullptr, nullptr, nullptr), db);
  if (indexed) Check(sqlite3_exec(db, "CREATE INDEX ByType ON Address(Type)", nullptr, nullptr, nullptr), db);
  Check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
  sqlite3_stmt* insert = nullptr;
  Check(sqlite3_prepare_v2(db, "INSERT INTO Address(Type, Name) VALUES(?, ?)", -1, &insert, nullptr), db);
  for (std::uint32_t i = 0; i < kRecords; ++i) {
    std::string name = NameOf(i);
    sqlite3_bind_int64(insert, 1, TypeOf(i));
    sqlite3_bind_text(insert, 2, name.c_str(), -1, SQLITE_TRANSIENT);
    Check(sqlite3_step(insert), db);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  Check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
  return db;
}

void RunSQLite(benchmark::State& state, bool indexed) {
  static std::map<bool, sqlite3*> databases;
  sqlite3*& db = databases[indexed];
  if (db == nullptr) db = SQLiteTable(indexed);
  for (auto _ : state) {
    sqlite3_stmt* count = nullptr;
    Check(sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM Address WHERE Type = 10", -1, &count, nullptr), db);
    Check(sqlite3_step(count), db);
    if (sqlite3_column_int64(count, 0) != kMatches) throw std::runtime_error("wrong SQLite count");
    sqlite3_finalize(count);
    sqlite3_stmt* rows = nullptr;
    Check(sqlite3_prepare_v2(db, "SELECT Type, Name FROM Address WHERE Type = 10", -1, &rows, nullptr), db);
    std::uint64_t seen = 0;
    while (sqlite3_step(rows) == SQLITE_ROW) seen += sqlite3_column_bytes(rows, 1) > 0;
    sqlite3_finalize(rows);
    if (seen != kMatches) throw std::runtime_error("wrong SQLite iteration");
  }
}

void BM_SQLiteWhereIndexed(benchmark::State& state) { RunSQLite(state, true); }
void BM_SQLiteWhereScanned(benchmark::State& state) { RunSQLite(state, false); }

#define FILTER_BENCHMARK(name) \
  BENCHMARK(name)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3)->ReportAggregatesOnly(true)
FILTER_BENCHMARK(BM_KilnFilterIndexed);
FILTER_BENCHMARK(BM_SQLiteWhereIndexed);
FILTER_BENCHMARK(BM_KilnFilterScanned);
FILTER_BENCHMARK(BM_SQLiteWhereScanned);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (run.aggregate_name == "median") medians[run.run_name.function_name] = run.GetAdjustedCPUTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> medians;
};

void PrintRatio(const RatioReporter& reporter, const char* kiln, const char* sqlite, const char* what) {
  auto k = reporter.medians.find(kiln);
  auto s = reporter.medians.find(sqlite);
  if (k != reporter.medians.end() && s != reporter.medians.end() && s->second > 0)
    std::printf("Kiln / SQLite CPU time ratio (\"Type = 10\" over 1,000,000 records, %s): %.2f\n", what,
                k->second / s->second);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintRatio(reporter, "BM_KilnFilterIndexed", "BM_SQLiteWhereIndexed", "with an index");
  PrintRatio(reporter, "BM_KilnFilterScanned", "BM_SQLiteWhereScanned", "without an index");
  benchmark::Shutdown();
  return 0;
}
