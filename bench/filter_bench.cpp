// The filter "Type = 10" over 1,000,000 records (1 percent match) through the real
// cursor, against SQLite's WHERE Type = 10 on the same rows, each with and without
// an index on Type.
//
// Kiln: two tables in real table files, "Address" with only the RecordID primary
// index and "AddressByType" with a secondary index on Type (created with
// TDataDirectory::CreateTable and filled through an exclusive cursor; kept under the
// build directory and reused while they hold the expected records). Each timed
// iteration adds and activates the filter on an open, shared TDataCursor (primary
// index order), asks RecordCount, then walks First/Next over the matching records.
// SQLite: one database file per case beside the table files, opened once and kept
// open like the Kiln cursor, with its default page cache (2,000 KiB); each
// iteration runs SELECT count(*) and then steps through SELECT Type, Name, both
// WHERE Type = 10. Kiln runs at its default caches (32 KB of records, 64 KB of index
// pages) and, in the "Equal" runs, at SQLite's budget (1 MiB of each).
// The closing lines give min and median times and the ratios of the median CPU
// times (Kiln / SQLite). KILN_BENCH_SCALE=N divides the number of records by N.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/cursor/data_cursor.h"
#include "engine/handle/data_table.h"
#include "engine/index/index_page_store.h"
#include "engine/table/data_file.h"
#include "engine/table/record_view.h"
#include "expr/cursor_filter_source.h"
#include "expr/filter_list.h"

#include "ratio_reporter.h"

#ifndef FILTER_BENCH_DATA_DIR
#define FILTER_BENCH_DATA_DIR "filter_bench_data"
#endif

namespace {

const std::uint32_t kRecords = 1'000'000 / static_cast<std::uint32_t>(BenchScale());
const std::uint32_t kMatches = kRecords / 100;
constexpr std::int32_t kEqualCacheBytes = 2'048'000;

std::int64_t TypeOf(std::uint32_t i) { return i % 100; }
std::string NameOf(std::uint32_t i) { return "Name" + std::to_string(i); }

std::string DataDir() {
  std::string dir = FILTER_BENCH_DATA_DIR;
  if (BenchScale() > 1) dir += "/scale" + std::to_string(BenchScale());
  std::filesystem::create_directories(dir);
  return dir;
}

kiln::TFieldDefinition MakeField(std::string name, kiln::FieldType type, std::uint16_t size = 0) {
  kiln::TFieldDefinition field;
  field.name = std::move(name);
  field.type = type;
  field.size = size;
  return field;
}

// The engine, the two open tables (created and filled when their files are missing
// or hold something else) and a cursor on each.
class BenchTable {
 public:
  explicit BenchTable(bool equal_cache) {
    if (equal_cache) {
      kiln::TEngineSettings settings = engine_.Settings();
      settings.max_table_data_buffer_size = kEqualCacheBytes / 2;
      settings.max_table_index_buffer_size = kEqualCacheBytes / 2;
      engine_.SetSettings(settings);
    }
    engine_.Start();
    session_ = engine_.CreateSession();
    directory_ = session_->OpenDirectory("Bench", DataDir(), false, false);
    for (bool by_type : {false, true}) {
      const std::string name = TableName(by_type);
      if (!Usable(name)) Create(name, by_type);
      kiln::TDataTable* table = directory_->OpenTable(name, name, false, false, false, false);
      tables_[by_type] = table;
      cursors_[by_type] = std::make_unique<kiln::TDataCursor>(*table);
      cursors_[by_type]->Open();
    }
  }
  ~BenchTable() {
    cursors_.clear();
    for (auto& [by_type, table] : tables_) directory_->CloseTable(table, false, true);
  }

  kiln::TDataEngine& Engine() { return engine_; }
  kiln::TDataCursor& Cursor(bool by_type) { return *cursors_.at(by_type); }
  kiln::TIndexPageStore* Indexes(bool by_type) {
    return dynamic_cast<kiln::TIndexPageStore*>(tables_.at(by_type)->IndexFile());
  }

 private:
  static std::string TableName(bool by_type) { return by_type ? "AddressByType" : "Address"; }

  bool Usable(const std::string& name) {
    if (!std::filesystem::exists(directory_->TableFileName(name, ".dat")) ||
        !std::filesystem::exists(directory_->TableFileName(name, ".idx")))
      return false;
    try {
      kiln::TDataTable* table = directory_->OpenTable(name, name, true, false, false, false);
      bool usable = table->DataFile().Header().record_count == static_cast<std::int32_t>(kRecords) &&
                    table->DataFile().BlockCount() == kRecords;
      directory_->CloseTable(table, false, true);
      return usable;
    } catch (const std::exception&) {
      return false;
    }
  }

  // The records go in through an exclusive cursor, which keeps the indexes.
  void Create(const std::string& name, bool by_type) {
    std::fprintf(stderr, "filter_bench: writing the table files of %s in %s\n", name.c_str(), DataDir().c_str());
    kiln::TTableIndexes indexes;
    if (by_type) {
      kiln::TIndexDescriptor descriptor;
      descriptor.name = "ByType";
      descriptor.SetFields({1});
      indexes.secondary.push_back(descriptor);
    }
    directory_->CreateTable(name, false, {},
                            {MakeField("Type", kiln::FieldType::Integer), MakeField("Name", kiln::FieldType::String, 20)},
                            indexes);
    kiln::TDataTable* table = directory_->OpenTable(name, name, false, false, true, false);
    {
      kiln::TDataCursor cursor(*table);
      cursor.Open();
      const auto& fields = table->DataFile().Fields();
      std::vector<std::uint8_t> record(cursor.RecordSize());
      for (std::uint32_t i = 0; i < kRecords; ++i) {
        cursor.InitRecord(record);
        kiln::TRecordView view(record);
        view.SetInteger(fields[0], TypeOf(i));
        view.SetString(fields[1], NameOf(i));
        cursor.InsertRecord(record, false);
      }
      cursor.FlushTable(true, false, true, true, false);
    }
    directory_->CloseTable(table, false, true);
  }

  kiln::TDataEngine engine_;
  kiln::TDataSession* session_ = nullptr;
  kiln::TDataDirectory* directory_ = nullptr;
  std::map<bool, kiln::TDataTable*> tables_;
  std::map<bool, std::unique_ptr<kiln::TDataCursor>> cursors_;
};

BenchTable& Table(bool equal_cache) {
  static BenchTable defaults(false);
  if (!equal_cache) return defaults;
  static BenchTable equal(true);
  return equal;
}

void RunKiln(benchmark::State& state, bool indexed, bool equal_cache = false) {
  BenchTable& table = Table(equal_cache);
  kiln::TDataCursor& cursor = table.Cursor(indexed);
  kiln::TCursorFilterSource source(cursor, table.Indexes(indexed));
  std::vector<std::uint8_t> buffer(cursor.RecordSize());
  const kiln::TFieldDefinition& type = cursor.Table().DataFile().Fields()[0];
  for (auto _ : state) {
    kiln::TFilterList filters(source.FilterCursor(table.Engine()));
    cursor.SetVisibility(&filters);
    filters.Activate(filters.AddExpressionFilter("Type = 10", {}));
    if (cursor.RecordCount() != kMatches) throw std::runtime_error("wrong filter count");
    std::uint32_t seen = 0;
    cursor.First();
    while (cursor.Next(buffer) == 0) seen += kiln::TConstRecordView(buffer).GetInteger(type) == 10 ? 1 : 0;
    cursor.SetVisibility(nullptr);
    if (seen != kMatches) throw std::runtime_error("wrong iteration");
  }
}

void BM_KilnFilterIndexed(benchmark::State& state) { RunKiln(state, true); }
void BM_KilnFilterScanned(benchmark::State& state) { RunKiln(state, false); }
void BM_KilnFilterIndexedEqual(benchmark::State& state) { RunKiln(state, true, true); }
void BM_KilnFilterScannedEqual(benchmark::State& state) { RunKiln(state, false, true); }

void Check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db));
}

std::int64_t CountRows(sqlite3* db) {
  sqlite3_stmt* count = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT count(*) FROM Address", -1, &count, nullptr) != SQLITE_OK) return -1;
  std::int64_t rows = sqlite3_step(count) == SQLITE_ROW ? sqlite3_column_int64(count, 0) : -1;
  sqlite3_finalize(count);
  return rows;
}

void FillSQLite(sqlite3* db, bool indexed) {
  Check(sqlite3_exec(db, "DROP TABLE IF EXISTS Address", nullptr, nullptr, nullptr), db);
  Check(sqlite3_exec(db, "CREATE TABLE Address(Type INTEGER, Name TEXT)", nullptr, nullptr, nullptr), db);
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
  if (indexed) Check(sqlite3_exec(db, "CREATE INDEX ByType ON Address(Type)", nullptr, nullptr, nullptr), db);
  Check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
}

sqlite3* SQLiteTable(bool indexed) {
  std::string file = DataDir() + (indexed ? "/sqlite_indexed.db" : "/sqlite_scanned.db");
  sqlite3* db = nullptr;
  Check(sqlite3_open(file.c_str(), &db), db);
  if (CountRows(db) != kRecords) FillSQLite(db, indexed);
  return db;
}

void RunSQLite(benchmark::State& state, bool indexed) {
  static std::map<bool, sqlite3*> databases;
  sqlite3*& db = databases[indexed];
  if (db == nullptr) db = SQLiteTable(indexed);
  for (auto _ : state) {
    sqlite3_stmt* count = nullptr;
    Check(sqlite3_prepare_v2(db, "SELECT count(*) FROM Address WHERE Type = 10", -1, &count, nullptr), db);
    Check(sqlite3_step(count), db);
    if (sqlite3_column_int64(count, 0) != kMatches) throw std::runtime_error("wrong SQLite count");
    sqlite3_finalize(count);
    sqlite3_stmt* rows = nullptr;
    Check(sqlite3_prepare_v2(db, "SELECT Type, Name FROM Address WHERE Type = 10", -1, &rows, nullptr), db);
    std::uint32_t seen = 0;
    while (sqlite3_step(rows) == SQLITE_ROW) seen += sqlite3_column_int64(rows, 0) == 10 ? 1 : 0;
    sqlite3_finalize(rows);
    if (seen != kMatches) throw std::runtime_error("wrong SQLite iteration");
  }
}

void BM_SQLiteWhereIndexed(benchmark::State& state) { RunSQLite(state, true); }
void BM_SQLiteWhereScanned(benchmark::State& state) { RunSQLite(state, false); }

#define FILTER_BENCHMARK(name) BENCHMARK(name)->Unit(benchmark::kMillisecond)->Iterations(3)
FILTER_BENCHMARK(BM_KilnFilterIndexed);
FILTER_BENCHMARK(BM_KilnFilterIndexedEqual);
FILTER_BENCHMARK(BM_SQLiteWhereIndexed);
FILTER_BENCHMARK(BM_KilnFilterScanned);
FILTER_BENCHMARK(BM_KilnFilterScannedEqual);
FILTER_BENCHMARK(BM_SQLiteWhereScanned);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> arguments;
  InitializeWithRepetitions(argc, argv, arguments);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintTimes();
  const std::string what = "\"Type = 10\" over " + std::to_string(kRecords) + " records in table files, ";
  reporter.PrintRatio("BM_KilnFilterIndexed", "BM_SQLiteWhereIndexed", "Kiln", what + "with an index");
  reporter.PrintRatio("BM_KilnFilterIndexedEqual", "BM_SQLiteWhereIndexed", "Kiln, equal cache", what + "with an index");
  reporter.PrintRatio("BM_KilnFilterScanned", "BM_SQLiteWhereScanned", "Kiln", what + "without an index");
  reporter.PrintRatio("BM_KilnFilterScannedEqual", "BM_SQLiteWhereScanned", "Kiln, equal cache",
                      what + "without an index");
  benchmark::Shutdown();
  return 0;
}
