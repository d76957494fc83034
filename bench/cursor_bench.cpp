// Table cursors against SQLite on the same 200,000 records (an integer key, two
// strings, an integer, a date), each side on real files in a temporary directory:
//
//   Scan      read every field of every record in primary-key order;
//   FileScan  the same in file order (Kiln: physical order), beside a raw read of
//             the data file from the page cache in 64 KB blocks;
//   Lookup    100,000 random point lookups by key, reading the record;
//   Insert    the first 100,000 of the records (random key order) into a new table
//             with a primary index and two secondary indexes (Name, Born);
//   Edit      50,000 random records found by key, two fields changed (one of them
//             indexed) and posted.
//
// Like with like. Record-at-a-time work: Kiln on a handle opened shared, as the fix-up
// tool opens its tables (every change takes the table's write lock and is written
// back to the files at once), against SQLite in autocommit (every statement its own
// transaction). Batch work: SQLite in one transaction against Kiln in one of its own
// transactions ("Transaction") and against a handle opened exclusively
// ("Exclusive": no locks, write-back at the end or when the cache needs room).
// Reads run shared and exclusive, at each side's default cache (Kiln 32 KB of
// records and 64 KB of index pages per table, SQLite about 2 MB) and at an equal
// budget of 2 MiB ("Equal": Kiln 1 MiB of records and 1 MiB of index pages).
// Both read through the operating system's file cache; neither flushes to disk
// (the session does not force buffer flushes, SQLite runs with synchronous=OFF).
// SQLite runs without its rollback journal (journal_mode=OFF), and record at a time
// also with it ("AutocommitJournal", journal_mode=DELETE): a Kiln handle opened
// shared journals every change so that a writer that dies leaves the table whole,
// which only the second SQLite run also does. Every run opens the table anew (cold engine cache, warm file
// system cache).
//
// KILN_BENCH_SCALE=N divides every workload size by N (for profiles and system-call
// counts). The closing lines give min and median CPU and wall times and the ratios
// of the median CPU times per workload.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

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

#include "bench_temp_dir.h"
#include "ratio_reporter.h"

namespace {

const int kRecords = 200'000 / BenchScale();
const int kInserts = 100'000 / BenchScale();
const int kLookups = 100'000 / BenchScale();
const int kEdits = 50'000 / BenchScale();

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

// How the Kiln side runs: the handle shared (the tool's way) or exclusive; changes
// one by one or inside one of the directory's transactions; default caches or an
// equal budget with SQLite's.
struct KilnMode {
  bool exclusive = false;
  bool transaction = false;
  bool equal_cache = false;
};

// SQLite's default page cache (2,000 KiB), split between records and index pages.
constexpr std::int32_t kEqualCacheBytes = 2'048'000;

// One engine, session and directory; the table "People" opened as the mode says.
class KilnUser {
 public:
  explicit KilnUser(const std::string& path, KilnMode mode = {}) : mode_(mode) {
    if (mode.equal_cache) {
      kiln::TEngineSettings settings = engine_.Settings();
      settings.max_table_data_buffer_size = kEqualCacheBytes / 2;
      settings.max_table_index_buffer_size = kEqualCacheBytes / 2;
      engine_.SetSettings(settings);
    }
    engine_.Start();
    session_ = engine_.CreateSession();
    directory_ = session_->OpenDirectory("Bench", path, false, false);
  }
  ~KilnUser() {
    cursor_.reset();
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
  kiln::TDataCursor& Open(bool physical_order = false) {
    table_ = directory_->OpenTable("People", "People", false, false, mode_.exclusive, false);
    cursor_ = std::make_unique<kiln::TDataCursor>(*table_);
    cursor_->Open(physical_order);
    return *cursor_;
  }
  // Runs `work` as one unit: inside a transaction when the mode asks for one.
  template <typename Work>
  void Changes(Work work) {
    if (mode_.transaction) directory_->StartTransaction();
    work();
    if (mode_.transaction) directory_->Commit(false, true);
  }
  const std::vector<kiln::TFieldDefinition>& Fields() const { return table_->DataFile().Fields(); }
  std::string DataFileName() const { return directory_->TableFileName("People", ".dat"); }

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
  static TempDir dir("cursorbench");
  static bool built = [] {
    KilnUser user(dir.Path(), {.exclusive = true});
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
    TempDir dir("cursorbench");
    KilnUser user(dir.Path(), mode);
    user.CreateTable();
    kiln::TDataCursor& cursor = user.Open();
    user.Changes([&] { KilnInsertAll(cursor, user.Fields(), kInserts); });
    if (cursor.RecordCount() != kInserts) throw std::runtime_error("Kiln lost inserts");
  }
}

void ScanKiln(benchmark::State& state, KilnMode mode, bool physical_order) {
  KilnUser user(KilnTablePath(), mode);
  kiln::TDataCursor& cursor = user.Open(physical_order);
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

void KilnScan(benchmark::State& state, KilnMode mode) { ScanKiln(state, mode, false); }
void KilnFileScan(benchmark::State& state, KilnMode mode) { ScanKiln(state, mode, true); }

// The data file read from the page cache in 64 KB blocks: the floor of a scan in
// file order.
void BM_RawReadDataFile(benchmark::State& state) {
  std::string name = KilnUser(KilnTablePath()).DataFileName();
  std::vector<char> block(65'536);
  for (auto _ : state) {
    int fd = ::open(name.c_str(), O_RDONLY);
    if (fd < 0) throw std::runtime_error("cannot open the data file");
    std::int64_t bytes = 0;
    for (ssize_t got; (got = ::pread(fd, block.data(), block.size(), bytes)) > 0;) bytes += got;
    ::close(fd);
    benchmark::DoNotOptimize(bytes);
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
    user.Changes([&] {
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
    });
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

// How the SQLite side runs: changes in one transaction (batch) or each in its own
// (autocommit); its default cache or Kiln's default budget.
struct SQLiteMode {
  bool autocommit = false;
  bool journal = false;  // the rollback journal (journal_mode=DELETE) instead of none
};

sqlite3* OpenSQLite(const std::string& file, SQLiteMode mode = {}) {
  sqlite3* db = nullptr;
  Check(sqlite3_open(file.c_str(), &db), db);
  Exec(db, mode.journal ? "PRAGMA journal_mode=DELETE; PRAGMA synchronous=OFF"
                        : "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF");
  return db;
}

void SQLiteCreate(sqlite3* db) {
  Exec(db,
       "CREATE TABLE People(Key INTEGER PRIMARY KEY, Name TEXT, City TEXT, Visits INTEGER, Born INTEGER);"
       "CREATE INDEX ByName ON People(Name); CREATE INDEX ByBorn ON People(Born);");
}

void SQLiteInsertAll(sqlite3* db, int count, SQLiteMode mode = {}) {
  if (!mode.autocommit) Exec(db, "BEGIN");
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
  if (!mode.autocommit) Exec(db, "COMMIT");
}

const std::string& SQLiteFile() {
  static TempDir dir("cursorbench");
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

void SQLiteInsert(benchmark::State& state, SQLiteMode mode) {
  Work();
  for (auto _ : state) {
    TempDir dir("cursorbench");
    sqlite3* db = OpenSQLite(dir.Path() + "/people.db", mode);
    SQLiteCreate(db);
    SQLiteInsertAll(db, kInserts, mode);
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

void ScanSQLite(benchmark::State& state, const char* sql) {
  sqlite3* db = OpenSQLite(SQLiteFile());
  for (auto _ : state) {
    Statement rows(db, sql);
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

void SQLiteScan(benchmark::State& state, SQLiteMode) {
  ScanSQLite(state, "SELECT Key, Name, City, Visits, Born FROM People ORDER BY Key");
}

void SQLiteLookup(benchmark::State& state, SQLiteMode) {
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

void SQLiteEdit(benchmark::State& state, SQLiteMode mode) {
  sqlite3* db = OpenSQLite(SQLiteFile(), mode);
  for (auto _ : state) {
    if (!mode.autocommit) Exec(db, "BEGIN");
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
    if (!mode.autocommit) Exec(db, "COMMIT");
  }
  sqlite3_close(db);
}

constexpr KilnMode kShared{};
constexpr KilnMode kExclusive{.exclusive = true};
constexpr KilnMode kTransaction{.transaction = true};
constexpr KilnMode kSharedEqual{.equal_cache = true};
constexpr KilnMode kExclusiveEqual{.exclusive = true, .equal_cache = true};
constexpr SQLiteMode kBatch{};
constexpr SQLiteMode kAutocommit{.autocommit = true};
constexpr SQLiteMode kAutocommitJournal{.autocommit = true, .journal = true};

#define CURSOR_BENCHMARK(name) BENCHMARK(name)->Unit(benchmark::kMillisecond)->Iterations(1)
#define KILN_BENCHMARK(workload, mode, suffix)                                           \
  void BM_Kiln##workload##suffix(benchmark::State& state) { Kiln##workload(state, mode); } \
  CURSOR_BENCHMARK(BM_Kiln##workload##suffix)
#define SQLITE_BENCHMARK(workload, mode, suffix)                                             \
  void BM_SQLite##workload##suffix(benchmark::State& state) { SQLite##workload(state, mode); } \
  CURSOR_BENCHMARK(BM_SQLite##workload##suffix)
// Reads: shared and exclusive at the defaults and at an equal cache budget.
#define READ_WORKLOAD(workload)                             \
  KILN_BENCHMARK(workload, kShared, );                      \
  KILN_BENCHMARK(workload, kExclusive, Exclusive);          \
  KILN_BENCHMARK(workload, kSharedEqual, Equal);            \
  KILN_BENCHMARK(workload, kExclusiveEqual, ExclusiveEqual); \
  SQLITE_BENCHMARK(workload, kBatch, )
// Changes: record at a time (shared / autocommit, without and with SQLite's journal)
// and batch (transaction, exclusive and exclusive with an equal cache / one
// transaction).
#define CHANGE_WORKLOAD(workload)                                      \
  KILN_BENCHMARK(workload, kShared, );                                 \
  SQLITE_BENCHMARK(workload, kAutocommit, Autocommit);                 \
  SQLITE_BENCHMARK(workload, kAutocommitJournal, AutocommitJournal);   \
  KILN_BENCHMARK(workload, kTransaction, Transaction);                 \
  KILN_BENCHMARK(workload, kExclusive, Exclusive);                     \
  KILN_BENCHMARK(workload, kExclusiveEqual, ExclusiveEqual);           \
  SQLITE_BENCHMARK(workload, kBatch, )

READ_WORKLOAD(Scan);
KILN_BENCHMARK(FileScan, kShared, );
KILN_BENCHMARK(FileScan, kExclusive, Exclusive);
CURSOR_BENCHMARK(BM_RawReadDataFile);
READ_WORKLOAD(Lookup);
CHANGE_WORKLOAD(Insert);
CHANGE_WORKLOAD(Edit);

void PrintReadRatios(const RatioReporter& reporter, const std::string& workload, const std::string& what) {
  const std::string sqlite = "BM_SQLite" + workload;
  reporter.PrintRatio("BM_Kiln" + workload, sqlite, "Kiln shared", what);
  reporter.PrintRatio("BM_Kiln" + workload + "Exclusive", sqlite, "Kiln exclusive", what);
  reporter.PrintRatio("BM_Kiln" + workload + "Equal", sqlite, "Kiln shared, equal cache", what);
  reporter.PrintRatio("BM_Kiln" + workload + "ExclusiveEqual", sqlite, "Kiln exclusive, equal cache", what);
}

void PrintChangeRatios(const RatioReporter& reporter, const std::string& workload, const std::string& what) {
  const std::string sqlite = "BM_SQLite" + workload;
  reporter.PrintRatio("BM_Kiln" + workload, sqlite + "Autocommit", "Kiln shared", what, "SQLite autocommit");
  reporter.PrintRatio("BM_Kiln" + workload, sqlite + "AutocommitJournal", "Kiln shared", what,
                      "SQLite autocommit, journaled");
  reporter.PrintRatio("BM_Kiln" + workload + "Transaction", sqlite, "Kiln transaction", what,
                      "SQLite transaction");
  reporter.PrintRatio("BM_Kiln" + workload + "Exclusive", sqlite, "Kiln exclusive", what, "SQLite transaction");
  reporter.PrintRatio("BM_Kiln" + workload + "ExclusiveEqual", sqlite, "Kiln exclusive, equal cache", what,
                      "SQLite transaction");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> arguments;
  InitializeWithRepetitions(argc, argv, arguments);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintTimes();
  const std::string n = std::to_string(kRecords);
  PrintReadRatios(reporter, "Scan", "scan of " + n + " records in key order, every field");
  reporter.PrintRatio("BM_KilnFileScan", "BM_RawReadDataFile", "Kiln shared", "scan in file order", "raw read");
  reporter.PrintRatio("BM_KilnFileScanExclusive", "BM_RawReadDataFile", "Kiln exclusive", "scan in file order",
                      "raw read");
  PrintReadRatios(reporter, "Lookup", std::to_string(kLookups) + " point lookups by key");
  PrintChangeRatios(reporter, "Insert", std::to_string(kInserts) + " inserts into a new table, two secondary indexes");
  PrintChangeRatios(reporter, "Edit", std::to_string(kEdits) + " edits posted");
  benchmark::Shutdown();
  return 0;
}
