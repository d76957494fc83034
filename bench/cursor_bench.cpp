// Table cursors against SQLite on the same 200,000 records (an integer key, two
// strings, an integer, a date), each side on real files in a temporary directory:
//
//   Scan    read every field of every record in primary-key order;
//   Lookup  100,000 random point lookups by key, reading the record;
//   Insert  the first 100,000 of the records (random key order) into a new table
//           with a primary index and two secondary indexes (Name, Born);
//   Edit    50,000 random records found by key, two fields changed (one of them
//           indexed) and posted one by one.
//
// Kiln works through TDataCursor on a table handle opened shared, as the fix-up
// tool opens its tables: every cursor operation first compares the table's change
// counter on disk with its own, and every change takes the table's write lock and
// the record's lock and is written back to the files at once. The "Exclusive" runs
// repeat the work on a handle opened exclusively (no locks, no checks, write-back
// when the cache needs room). Both sides keep their default caches: Kiln 32 KB of
// records and 64 KB of index pages per table, SQLite about 2 MB; both read through
// the operating system's file cache. No side flushes to disk: the session does not force buffer
// flushes, SQLite runs with journal_mode=OFF and synchronous=OFF and its inserts
// and edits in one transaction. Every run opens the table anew (cold engine cache,
// warm file system cache).
//
// The closing lines give the ratio of the median CPU times per workload.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/cursor/data_cursor.h"
#include "engine/handle/data_table.h"
#include "engine/table/record_view.h"

#include "ratio_reporter.h"

namespace {

constexpr int kRecords = 200'000;
constexpr int kInserts = 100'000;
constexpr int kLookups = 100'000;
constexpr int kEdits = 50'000;

// ---- The data, the same for both sides

struct Person {
  std::int32_t key;
  std::string name;
  std::string city;
  std::int32_t visits;
  std::int32_t born;  // day number (0001-01-01 is 1)
};

struct Workload {
  std::vector<Person> people;        // in insert order (random key order)
  std::vector<std::int32_t> lookups;
  std::vector<std::int32_t> edits;
  Workload() {
    std::mt19937 rng(20261213);
    std::vector<std::int32_t> keys(kRecords);
    std::iota(keys.begin(), keys.end(), 1);
    std::shuffle(keys.begin(), keys.end(), rng);
    static const char* const kCities[] = {"Aberdeen", "Bristol", "Cardiff", "Dundee", "Exeter",   "Falkirk",
                                          "Glasgow",  "Hull",    "Inverness", "Leeds", "Norwich", "York"};
    std::uniform_int_distribution<int> letter(0, 25);
    std::uniform_int_distribution<int> city(0, 11);
    std::uniform_int_distribution<std::int32_t> visits(0, 500);
    std::uniform_int_distribution<std::int32_t> born(693'596, 693'596 + 36'500);  // 1900 .. 2000
    people.reserve(kRecords);
    for (std::int32_t key : keys) {
      std::string name(12, 'a');
      for (char& c : name) c = static_cast<char>('a' + letter(rng));
      name[0] = static_cast<char>(name[0] - 'a' + 'A');
      people.push_back({key, name, kCities[city(rng)], visits(rng), born(rng)});
    }
    std::uniform_int_distribution<std::int32_t> pick(1, kRecords);
    lookups.resize(kLookups);
    for (auto& k : lookups) k = pick(rng);
    edits.resize(kEdits);
    for (auto& k : edits) k = pick(rng);
  }
};

const Workload& Work() {
  static const Workload work;
  return work;
}

class TempDir {
 public:
  TempDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/cursorbenchXXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// ---- Kiln

kiln::TFieldDefinition MakeField(std::string name, kiln::FieldType type, std::uint16_t size = 0) {
  kiln::TFieldDefinition field;
  field.name = std::move(name);
  field.type = type;
  field.size = size;
  return field;
}

kiln::TIndexDescriptor MakeIndex(std::string name, int field, bool unique) {
  kiln::TIndexDescriptor index;
  index.name = std::move(name);
  index.SetFields({field});
  index.unique = unique;
  return index;
}

// How the Kiln side runs: the handle shared (the tool's way) or exclusive.
struct KilnMode {
  bool exclusive = false;
};

// One engine, session and directory; the table "People" opened as the mode says.
class KilnUser {
 public:
  explicit KilnUser(const std::string& path, KilnMode mode = {}) : mode_(mode) {
    engine_.Start();
    session_ = engine_.CreateSession();
    directory_ = session_->OpenDirectory("Bench", path, false, false);
  }
  ~KilnUser() {
    if (table_ != nullptr) directory_->CloseTable(table_, false, false);
  }
  KilnUser(const KilnUser&) = delete;
  KilnUser& operator=(const KilnUser&) = delete;

  void CreateTable() {
    directory_->CreateTable("People", false, {},
                            {MakeField("Key", kiln::FieldType::Integer), MakeField("Name", kiln::FieldType::String, 30),
                             MakeField("City", kiln::FieldType::String, 20),
                             MakeField("Visits", kiln::FieldType::Integer), MakeField("Born", kiln::FieldType::Date)},
                            {MakeIndex("", 1, true), {MakeIndex("ByName", 2, false), MakeIndex("ByBorn", 5, false)}});
  }
  kiln::TDataCursor& Open() {
    table_ = directory_->OpenTable("People", "People", false, false, mode_.exclusive, false);
    cursor_ = std::make_unique<kiln::TDataCursor>(*table_);
    cursor_->Open();
    return *cursor_;
  }
  const std::vector<kiln::TFieldDefinition>& Fields() const { return table_->DataFile().Fields(); }

 private:
  KilnMode mode_;
  kiln::TDataEngine engine_;
  kiln::TDataSession* session_ = nullptr;
  kiln::TDataDirectory* directory_ = nullptr;
  kiln::TDataTable* table_ = nullptr;
  std::unique_ptr<kiln::TDataCursor> cursor_;
};

void KilnInsertAll(kiln::TDataCursor& cursor, const std::vector<kiln::TFieldDefinition>& fields, int count) {
  std::vector<std::uint8_t> record(cursor.RecordSize());
  for (const Person& p : std::span(Work().people).first(static_cast<std::size_t>(count))) {
    cursor.InitRecord(record);
    kiln::TRecordView view(record);
    view.SetInteger(fields[0], p.key);
    view.SetString(fields[1], p.name);
    view.SetString(fields[2], p.city);
    view.SetInteger(fields[3], p.visits);
    view.SetDate(fields[4], p.born);
    cursor.InsertRecord(record);
  }
}

// The table the reading and editing workloads share, built once (untimed).
const std::string& KilnTablePath() {
  static TempDir dir;
  static bool built = [] {
    KilnUser user(dir.Path());
    user.CreateTable();
    kiln::TDataCursor& cursor = user.Open();
    KilnInsertAll(cursor, user.Fields(), kRecords);
    return true;
  }();
  (void)built;
  return dir.Path();
}

void KilnInsert(benchmark::State& state, KilnMode mode) {
  Work();
  for (auto _ : state) {
    TempDir dir;
    KilnUser user(dir.Path(), mode);
    user.CreateTable();
    kiln::TDataCursor& cursor = user.Open();
    KilnInsertAll(cursor, user.Fields(), kInserts);
    if (cursor.RecordCount() != kInserts) throw std::runtime_error("Kiln lost inserts");
  }
}

void KilnScan(benchmark::State& state, KilnMode mode) {
  KilnUser user(KilnTablePath(), mode);
  kiln::TDataCursor& cursor = user.Open();
  const auto& f = user.Fields();
  std::vector<std::uint8_t> record(cursor.RecordSize());
  for (auto _ : state) {
    std::int64_t sum = 0;
    std::int64_t count = 0;
    cursor.First();
    while (cursor.Next(record) == 0) {
      kiln::TConstRecordView view(record);
      sum += view.GetInteger(f[0]).value_or(0) + view.GetInteger(f[3]).value_or(0) + view.GetDate(f[4]).value_or(0);
      sum += static_cast<std::int64_t>(view.GetString(f[1])->size() + view.GetString(f[2])->size());
      ++count;
    }
    if (count != kRecords) throw std::runtime_error("Kiln scan missed records");
    benchmark::DoNotOptimize(sum);
  }
}

void KilnLookup(benchmark::State& state, KilnMode mode) {
  KilnUser user(KilnTablePath(), mode);
  kiln::TDataCursor& cursor = user.Open();
  const auto& f = user.Fields();
  std::vector<std::uint8_t> search(cursor.RecordSize());
  std::vector<std::uint8_t> record(cursor.RecordSize());
  for (auto _ : state) {
    std::int64_t found = 0;
    std::int64_t sum = 0;
    for (std::int32_t key : Work().lookups) {
      cursor.InitRecord(search);
      kiln::TRecordView(search).SetInteger(f[0], key);
      if (!cursor.GotoKey(false, search, 1, 0, false, record)) continue;
      kiln::TConstRecordView view(record);
      sum += view.GetInteger(f[3]).value_or(0) + view.GetDate(f[4]).value_or(0);
      sum += static_cast<std::int64_t>(view.GetString(f[1])->size() + view.GetString(f[2])->size());
      ++found;
    }
    if (found != kLookups) throw std::runtime_error("Kiln lookups missed keys");
    benchmark::DoNotOptimize(sum);
  }
}

void KilnEdit(benchmark::State& state, KilnMode mode) {
  KilnUser user(KilnTablePath(), mode);
  kiln::TDataCursor& cursor = user.Open();
  const auto& f = user.Fields();
  std::vector<std::uint8_t> record(cursor.RecordSize());
  for (auto _ : state) {
    std::int32_t change = 1;
    for (std::int32_t key : Work().edits) {
      cursor.InitRecord(record);
      kiln::TRecordView(record).SetInteger(f[0], key);
      if (!cursor.GotoKey(false, record, 1, 0, false, record)) throw std::runtime_error("Kiln edit missed a key");
      if (cursor.GetCurrent(record, true) != 0) throw std::runtime_error("Kiln edit could not start");
      kiln::TRecordView view(record);
      view.SetInteger(f[3], view.GetInteger(f[3]).value_or(0) + 1);
      view.SetDate(f[4], view.GetDate(f[4]).value_or(0) + change);
      change = -change;
      cursor.ModifyRecord(record);
    }
  }
}

// ---- SQLite

void Check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db));
}

void Exec(sqlite3* db, const char* sql) { Check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db); }

class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) { Check(sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr), db); }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt* operator*() const { return stmt_; }
  // One step; true when it produced a row. The statement is reset by the next Reset.
  bool Step() {
    int rc = sqlite3_step(stmt_);
    Check(rc, db_);
    return rc == SQLITE_ROW;
  }
  void Reset() { sqlite3_reset(stmt_); }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

sqlite3* OpenSQLite(const std::string& file) {
  sqlite3* db = nullptr;
  Check(sqlite3_open(file.c_str(), &db), db);
  Exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF");
  return db;
}

void SQLiteCreate(sqlite3* db) {
  Exec(db,
       "CREATE TABLE People(Key INTEGER PRIMARY KEY, Name TEXT, City TEXT, Visits INTEGER, Born INTEGER);"
       "CREATE INDEX ByName ON People(Name); CREATE INDEX ByBorn ON People(Born);");
}

void SQLiteInsertAll(sqlite3* db, int count) {
  Exec(db, "BEGIN");
  Statement insert(db, "INSERT INTO People(Key, Name, City, Visits, Born) VALUES(?, ?, ?, ?, ?)");
  for (const Person& p : std::span(Work().people).first(static_cast<std::size_t>(count))) {
    sqlite3_bind_int(*insert, 1, p.key);
    sqlite3_bind_text(*insert, 2, p.name.data(), static_cast<int>(p.name.size()), SQLITE_STATIC);
    sqlite3_bind_text(*insert, 3, p.city.data(), static_cast<int>(p.city.size()), SQLITE_STATIC);
    sqlite3_bind_int(*insert, 4, p.visits);
    sqlite3_bind_int(*insert, 5, p.born);
    insert.Step();
    insert.Reset();
  }
  Exec(db, "COMMIT");
}

const std::string& SQLiteFile() {
  static TempDir dir;
  static std::string file = dir.Path() + "/people.db";
  static bool built = [] {
    sqlite3* db = OpenSQLite(file);
    SQLiteCreate(db);
    SQLiteInsertAll(db, kRecords);
    sqlite3_close(db);
    return true;
  }();
  (void)built;
  return file;
}

std::int64_t Count(sqlite3* db) {
  Statement count(db, "SELECT COUNT(*) FROM People");
  count.Step();
  return sqlite3_column_int64(*count, 0);
}

void BM_SQLiteInsert(benchmark::State& state) {
  Work();
  for (auto _ : state) {
    TempDir dir;
    sqlite3* db = OpenSQLite(dir.Path() + "/people.db");
    SQLiteCreate(db);
    SQLiteInsertAll(db, kInserts);
    std::int64_t count = Count(db);
    sqlite3_close(db);
    if (count != kInserts) throw std::runtime_error("SQLite lost inserts");
  }
}

// Reads the four other columns of the current row into a checksum.
std::int64_t SumRow(sqlite3_stmt* row, int first) {
  return sqlite3_column_int64(row, first + 2) + sqlite3_column_int64(row, first + 3) +
         sqlite3_column_bytes(row, first) + sqlite3_column_bytes(row, first + 1) +
         (sqlite3_column_text(row, first) != nullptr) + (sqlite3_column_text(row, first + 1) != nullptr);
}

void BM_SQLiteScan(benchmark::State& state) {
  sqlite3* db = OpenSQLite(SQLiteFile());
  for (auto _ : state) {
    Statement rows(db, "SELECT Key, Name, City, Visits, Born FROM People ORDER BY Key");
    std::int64_t sum = 0;
    std::int64_t count = 0;
    while (rows.Step()) {
      sum += sqlite3_column_int64(*rows, 0) + SumRow(*rows, 1);
      ++count;
    }
    if (count != kRecords) throw std::runtime_error("SQLite scan missed rows");
    benchmark::DoNotOptimize(sum);
  }
  sqlite3_close(db);
}

void BM_SQLiteLookup(benchmark::State& state) {
  sqlite3* db = OpenSQLite(SQLiteFile());
  for (auto _ : state) {
    Statement lookup(db, "SELECT Name, City, Visits, Born FROM People WHERE Key = ?");
    std::int64_t found = 0;
    std::int64_t sum = 0;
    for (std::int32_t key : Work().lookups) {
      sqlite3_bind_int(*lookup, 1, key);
      if (lookup.Step()) {
        sum += SumRow(*lookup, 0);
        ++found;
      }
      lookup.Reset();
    }
    if (found != kLookups) throw std::runtime_error("SQLite lookups missed rows");
    benchmark::DoNotOptimize(sum);
  }
  sqlite3_close(db);
}

void BM_SQLiteEdit(benchmark::State& state) {
  sqlite3* db = OpenSQLite(SQLiteFile());
  for (auto _ : state) {
    Exec(db, "BEGIN");
    Statement update(db, "UPDATE People SET Visits = Visits + 1, Born = Born + ? WHERE Key = ?");
    int change = 1;
    for (std::int32_t key : Work().edits) {
      sqlite3_bind_int(*update, 1, change);
      sqlite3_bind_int(*update, 2, key);
      update.Step();
      if (sqlite3_changes(db) != 1) throw std::runtime_error("SQLite edit missed a key");
      update.Reset();
      change = -change;
    }
    Exec(db, "COMMIT");
  }
  sqlite3_close(db);
}

constexpr KilnMode kShared{};
constexpr KilnMode kExclusive{.exclusive = true};

#define CURSOR_BENCHMARK(name) \
  BENCHMARK(name)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true)
#define KILN_BENCHMARK(workload, mode, suffix)                                           \
  void BM_Kiln##workload##suffix(benchmark::State& state) { Kiln##workload(state, mode); } \
  CURSOR_BENCHMARK(BM_Kiln##workload##suffix)
#define WORKLOAD(workload)                           \
  KILN_BENCHMARK(workload, kShared, );               \
  KILN_BENCHMARK(workload, kExclusive, Exclusive);   \
  CURSOR_BENCHMARK(BM_SQLite##workload)

WORKLOAD(Scan);
WORKLOAD(Lookup);
WORKLOAD(Insert);
WORKLOAD(Edit);

void PrintRatios(const RatioReporter& reporter, const std::string& workload, const char* what) {
  reporter.PrintRatio("BM_Kiln" + workload, "BM_SQLite" + workload, "Kiln", what);
  reporter.PrintRatio("BM_Kiln" + workload + "Exclusive", "BM_SQLite" + workload, "Kiln exclusive", what);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintRatios(reporter, "Scan", "scan of 200,000 records in key order, every field");
  PrintRatios(reporter, "Lookup", "100,000 point lookups by key");
  PrintRatios(reporter, "Insert", "100,000 inserts into a new table, two secondary indexes");
  PrintRatios(reporter, "Edit", "50,000 edits posted one by one");
  benchmark::Shutdown();
  return 0;
}
