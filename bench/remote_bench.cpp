// A table through kilnsrv on loopback against the same work on the same files
// locally, and against SQLite on a file database, 20,000 records (an integer key, two
// strings, an integer):
//
//   Scan  read every field of every record in key order; remote with one record per
//         request and with blocks of 200 records per request;
//   Edit  2,000 random records found by key, one field changed and posted (the
//         shared handle, as the fix-up tool changes records; SQLite autocommit).
//
// The server runs in this process (its connection threads beside the client's), so
// the CPU times are those of the whole process: client and server together. The
// closing lines give min and median times and the ratios of the median CPU times;
// the wall-time ratio beside each shows what the round trips cost.
//
// KILN_BENCH_SCALE=N divides every workload size by N.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <numeric>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/cursor/data_cursor.h"
#include "engine/handle/data_table.h"
#include "engine/table/record_view.h"
#include "remote/remote_connection.h"
#include "remote/remote_session_link.h"
#include "server/remote_server.h"

#include "bench_temp_dir.h"
#include "ratio_reporter.h"

namespace {

// Integer division by BenchScale: KILN_BENCH_SCALE=4 gives 5,000 records and 500 edits, and both
// Kiln and SQLite use these counts.
const int kRecords = 20'000 / BenchScale();
const int kEdits = 2'000 / BenchScale();
// Records per remote request, used only by BM_KilnRemoteBlockScan; the other scans pass 1, so each
// request carries one record.
constexpr std::uint32_t kBlock = 200;
// Server() builds the bench user's stored hash from this password and KilnUser logs in with it, so
// both must use this one constant.
constexpr char kPassword[] = "bench-Secret-1";

// One row of the workload; the Kiln table and the SQLite table are both filled from the same
// Person list, so both sides hold identical data.
struct Person {
  std::int32_t key;
  std::string name;
  std::string city;
  std::int32_t visits;
};

// The fixed seed gives the same people and edit keys on every run. Keys 1..kRecords are shuffled
// so inserts arrive in random key order, not sorted.
struct Workload {
  std::vector<Person> people;  // random key order
  std::vector<std::int32_t> edits;
  Workload() {
    std::mt19937 rng(20261214);
    std::vector<std::int32_t> keys(kRecords);
    std::iota(keys.begin(), keys.end(), 1);
    std::shuffle(keys.begin(), keys.end(), rng);
    std::uniform_int_distribution<int> letter(0, 25);
    for (std::int32_t key : keys) {
      std::string name(12, 'a');
      for (char& c : name) c = static_cast<char>('a' + letter(rng));
      // For key 123 this gives city "City3" (123 % 40) and 123 visits (123 % 500); the name is 12
      // random lowercase letters.
      people.push_back({key, name, "City" + std::to_string(key % 40), key % 500});
    }
    // Edit keys are drawn with replacement from 1..kRecords, so every key exists and the same key
    // may be edited more than once.
    std::uniform_int_distribution<std::int32_t> pick(1, kRecords);
    edits.resize(kEdits);
    for (auto& key : edits) key = pick(rng);
  }
};

// A function-local static, built on first use and then shared by TablePath, SQLiteTable and both
// edit loops.
const Workload& Work() {
  static const Workload work;
  return work;
}


// The size defaults to 0, which the integer fields use; only the string fields pass a length.
kiln::TFieldDefinition MakeField(std::string name, kiln::FieldType type, std::uint16_t size = 0) {
  kiln::TFieldDefinition field;
  field.name = std::move(name);
  field.type = type;
  field.size = size;
  return field;
}

// The table both sides of Kiln work on, built once (untimed).
const std::string& TablePath() {
  // Static, so the folder and the table in it last for the whole process. The lambda runs once, on
  // the first call, and builds the table untimed.
  static TempDir dir("remotebench");
  static bool built = [] {
    kiln::TDataEngine engine;
    engine.Start();
    kiln::TDataDirectory* directory = engine.CreateSession()->OpenDirectory("Bench", dir.Path(), false, false);
    kiln::TIndexDescriptor primary;
    // The primary index covers field 1, which the edits fill through f[0] (Key), and is unique.
    primary.SetFields({1});
    primary.unique = true;
    directory->CreateTable("People", false, {},
                           {MakeField("Key", kiln::FieldType::Integer), MakeField("Name", kiln::FieldType::String, 30),
                            MakeField("City", kiln::FieldType::String, 20), MakeField("Visits", kiln::FieldType::Integer)},
                           {primary, {}});
    std::unique_ptr<kiln::TDataCursor> cursor = directory->OpenCursor("People", true, false);
    const auto& f = cursor->Table().DataFile().Fields();
    std::vector<std::uint8_t> record(cursor->RecordSize());
    for (const Person& p : Work().people) {
      // Resets the buffer before each record, so nothing from the previous Person carries over
      // into fields that are not set.
      cursor->InitRecord(record);
      kiln::TRecordView view(record);
      view.SetInteger(f[0], p.key);
      view.SetString(f[1], p.name);
      view.SetString(f[2], p.city);
      view.SetInteger(f[3], p.visits);
      cursor->InsertRecord(record);
    }
    return true;
  }();
  (void)built;
  return dir.Path();
}

// kilnsrv serving the table's folder as "bench" on a loopback port, for the run.
kiln::TRemoteServer& Server() {
  // Static like the server, so the stream the server is given lasts as long as the server.
  static std::ostringstream log;
  static std::unique_ptr<kiln::TRemoteServer> server = [] {
    kiln::TServerConfig config;
    // Port 0 lets the system pick a free loopback port; KilnUser reads the actual port back
    // through Port().
    config.port = 0;
    config.databases["bench"] = TablePath();
    kiln::TServerUser user;
    user.name = "bench";
    user.password = kiln::TServerPasswordHash::Make(kPassword, 1000);
    // All four rights on the "bench" database: the scan needs read and the edit needs update.
    user.rights["bench"] = {.read = true, .insert = true, .update = true, .remove = true};
    config.users.push_back(user);
    auto started = std::make_unique<kiln::TRemoteServer>(config, log);
    // Started once, on the first call (the first remote KilnUser). TablePath is called above it,
    // so the table exists before the server serves it.
    started->Start();
    return started;
  }();
  return *server;
}

// One engine session on the table, local or through the server.
class KilnUser {
 public:
  // Order matters on the remote side: the session is switched to remote and given the link before
  // OpenDirectory. The directory is then opened by the server's alias "bench" with an empty path,
  // whereas the local side opens the folder itself.
  explicit KilnUser(bool remote) {
    engine_.Start();
    session_ = engine_.CreateSession();
    if (remote) {
      kiln::TRemoteConnectionSettings settings;
      settings.remote.port = Server().Port();
      settings.remote.user = "bench";
      settings.remote.password = kPassword;
      session_->SetRemote(true);
      connection_ = std::make_unique<kiln::TRemoteConnection>(engine_, settings, &session_->SessionLock());
      connection_->Connect();
      connection_->Login();
      link_ = std::make_unique<kiln::TRemoteSessionLink>(*connection_);
      session_->SetRemotePort(link_.get());
      directory_ = session_->OpenDirectory("bench", "", false, false);
    } else {
      directory_ = session_->OpenDirectory("Bench", TablePath(), false, false);
    }
    cursor_ = directory_->OpenCursor("People", false, false);
  }
  // Tears down in reverse of construction: the cursor closes before its directory, and the link is
  // detached from the session before it is destroyed. Logout runs last and only when a remote
  // connection exists.
  ~KilnUser() {
    cursor_.reset();
    session_->CloseDirectory(directory_);
    session_->SetRemotePort(nullptr);
    link_.reset();
    if (connection_) connection_->Logout();
  }
  // Not copyable, since a copy would share the raw session and directory pointers and close them
  // twice.
  KilnUser(const KilnUser&) = delete;
  KilnUser& operator=(const KilnUser&) = delete;

  kiln::TDataCursor& Cursor() { return *cursor_; }
  const std::vector<kiln::TFieldDefinition>& Fields() const { return cursor_->Table().DataFile().Fields(); }

 private:
  kiln::TDataEngine engine_;
  kiln::TDataSession* session_ = nullptr;
  std::unique_ptr<kiln::TRemoteConnection> connection_;
  std::unique_ptr<kiln::TRemoteSessionLink> link_;
  kiln::TDataDirectory* directory_ = nullptr;
  std::unique_ptr<kiln::TDataCursor> cursor_;
};

// The user, connection and block size are set up before the timed loop, so connecting and logging
// in are not measured. Each iteration rewinds with First and reads until Next returns non-zero.
void KilnScan(benchmark::State& state, bool remote, std::uint32_t block) {
  KilnUser user(remote);
  kiln::TDataCursor& cursor = user.Cursor();
  cursor.SetRemoteBlockSize(block);
  const auto& f = user.Fields();
  std::vector<std::uint8_t> record(cursor.RecordSize());
  for (auto _ : state) {
    std::int64_t sum = 0, count = 0;
    cursor.First();
    while (cursor.Next(record) == 0) {
      kiln::TConstRecordView view(record);
      sum += view.GetInteger(f[0]).value_or(0) + view.GetInteger(f[3]).value_or(0);
      // Dereferences both strings directly, relying on every loaded record having Name and City
      // set. The sizes and integers feed the sum so the reads are not optimised away.
      sum += static_cast<std::int64_t>(view.GetString(f[1])->size() + view.GetString(f[2])->size());
      ++count;
    }
    // Each scan must see exactly kRecords records; a shortfall throws instead of reporting a
    // faster time.
    if (count != kRecords) throw std::runtime_error("Kiln scan missed records");
    benchmark::DoNotOptimize(sum);
  }
}

// Each iteration adds one to Visits for every edit key, so values keep growing across iterations
// and repetitions. Repeated keys are incremented once per occurrence.
void KilnEdit(benchmark::State& state, bool remote) {
  KilnUser user(remote);
  kiln::TDataCursor& cursor = user.Cursor();
  const auto& f = user.Fields();
  std::vector<std::uint8_t> record(cursor.RecordSize());
  for (auto _ : state) {
    for (std::int32_t key : Work().edits) {
      cursor.InitRecord(record);
      kiln::TRecordView(record).SetInteger(f[0], key);
      // The record buffer serves as the search key, with only Key filled and a key length of one
      // field.
      if (!cursor.GotoKey(false, record, 1, 0, false, record)) throw std::runtime_error("Kiln edit missed a key");
      // The current record must be read back with a 0 result before the changed Visits is posted
      // with ModifyRecord.
      if (cursor.GetCurrent(record, true) != 0) throw std::runtime_error("Kiln edit could not start");
      kiln::TRecordView view(record);
      view.SetInteger(f[3], view.GetInteger(f[3]).value_or(0) + 1);
      cursor.ModifyRecord(record);
    }
  }
}

// ---- SQLite, autocommit, without its journal (the fastest record-at-a-time form)

void Check(int rc, sqlite3* db) {
  // SQLITE_DONE and SQLITE_ROW also pass, because step results go through this check as well as
  // open, exec and prepare results.
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db));
}

sqlite3* SQLiteTable() {
  static TempDir dir("remotebench");
  const std::string file = dir.Path() + "/people.db";
  static bool built = [&file] {
    sqlite3* db = nullptr;
    Check(sqlite3_open(file.c_str(), &db), db);
    Check(sqlite3_exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; BEGIN;"
                           "CREATE TABLE People(Key INTEGER PRIMARY KEY, Name TEXT, City TEXT, Visits INTEGER)",
                       nullptr, nullptr, nullptr), db);
    sqlite3_stmt* insert = nullptr;
    Check(sqlite3_prepare_v2(db, "INSERT INTO People VALUES(?, ?, ?, ?)", -1, &insert, nullptr), db);
    for (const Person& p : Work().people) {
      sqlite3_bind_int(insert, 1, p.key);
      // SQLITE_STATIC is enough here, because the strings belong to the static workload and
      // outlive the insert.
      sqlite3_bind_text(insert, 2, p.name.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(insert, 3, p.city.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_int(insert, 4, p.visits);
      Check(sqlite3_step(insert), db);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    Check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
    sqlite3_close(db);
    return true;
  }();
  (void)built;
  sqlite3* db = nullptr;
  Check(sqlite3_open(file.c_str(), &db), db);
  Check(sqlite3_exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF", nullptr, nullptr, nullptr), db);
  return db;
}

// The statement is prepared once and reset after each pass. ORDER BY Key follows the integer
// primary key, matching Kiln's key order.
void BM_SQLiteScan(benchmark::State& state) {
  sqlite3* db = SQLiteTable();
  sqlite3_stmt* scan = nullptr;
  Check(sqlite3_prepare_v2(db, "SELECT Key, Name, City, Visits FROM People ORDER BY Key", -1, &scan, nullptr), db);
  for (auto _ : state) {
    std::int64_t sum = 0, count = 0;
    while (sqlite3_step(scan) == SQLITE_ROW) {
      sum += sqlite3_column_int(scan, 0) + sqlite3_column_int(scan, 3);
      // Counts string bytes the same way the Kiln scan counts string sizes, so the work done per
      // row is comparable.
      sum += sqlite3_column_bytes(scan, 1) + sqlite3_column_bytes(scan, 2);
      ++count;
    }
    sqlite3_reset(scan);
    if (count != kRecords) throw std::runtime_error("SQLite scan missed rows");
    benchmark::DoNotOptimize(sum);
  }
  sqlite3_finalize(scan);
  sqlite3_close(db);
}

// Each edit is a keyed SELECT then an UPDATE, both in autocommit, mirroring Kiln's find, read and
// post of one record.
void BM_SQLiteEdit(benchmark::State& state) {
  sqlite3* db = SQLiteTable();
  sqlite3_stmt* find = nullptr;
  sqlite3_stmt* update = nullptr;
  Check(sqlite3_prepare_v2(db, "SELECT Key, Name, City, Visits FROM People WHERE Key = ?", -1, &find, nullptr), db);
  Check(sqlite3_prepare_v2(db, "UPDATE People SET Visits = ? WHERE Key = ?", -1, &update, nullptr), db);
  for (auto _ : state) {
    for (std::int32_t key : Work().edits) {
      sqlite3_bind_int(find, 1, key);
      if (sqlite3_step(find) != SQLITE_ROW) throw std::runtime_error("SQLite edit missed a key");
      int visits = sqlite3_column_int(find, 3);
      // The find statement is reset before the update runs, so it is no longer active when the
      // write starts.
      sqlite3_reset(find);
      sqlite3_bind_int(update, 1, visits + 1);
      sqlite3_bind_int(update, 2, key);
      Check(sqlite3_step(update), db);
      sqlite3_reset(update);
    }
  }
  sqlite3_finalize(find);
  sqlite3_finalize(update);
  sqlite3_close(db);
}

// Thin wrappers that fix the local/remote choice and block size for registration.
void BM_KilnLocalScan(benchmark::State& state) { KilnScan(state, false, 1); }
void BM_KilnRemoteScan(benchmark::State& state) { KilnScan(state, true, 1); }
void BM_KilnRemoteBlockScan(benchmark::State& state) { KilnScan(state, true, kBlock); }
void BM_KilnLocalEdit(benchmark::State& state) { KilnEdit(state, false); }
void BM_KilnRemoteEdit(benchmark::State& state) { KilnEdit(state, true); }

// The whole process's CPU time: the server's threads work for the remote client.
#define REMOTE_BENCH(name) BENCHMARK(name)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()
// Process CPU time counts the server threads as well as the client, and real time decides the
// iteration counts.
REMOTE_BENCH(BM_KilnLocalScan);
REMOTE_BENCH(BM_KilnRemoteScan);
REMOTE_BENCH(BM_KilnRemoteBlockScan);
REMOTE_BENCH(BM_SQLiteScan);
REMOTE_BENCH(BM_KilnLocalEdit);
REMOTE_BENCH(BM_KilnRemoteEdit);
REMOTE_BENCH(BM_SQLiteEdit);

}  // namespace

// Every benchmark runs three repetitions unless the command line says otherwise. Each PrintRatio
// divides the first benchmark's median CPU time by the second's. The last argument relabels the
// divisor as "local" where Kiln is compared with itself, and a ratio is skipped if either
// benchmark was filtered out.
int main(int argc, char** argv) {
  std::vector<char*> arguments;
  InitializeWithRepetitions(argc, argv, arguments);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintTimes();
  const std::string scan = "scan of " + std::to_string(kRecords) + " records in key order";
  const std::string edit = std::to_string(kEdits) + " edits posted";
  reporter.PrintRatio("BM_KilnRemoteScan", "BM_KilnLocalScan", "remote, 1 per request", scan, "local");
  reporter.PrintRatio("BM_KilnRemoteBlockScan", "BM_KilnLocalScan", "remote, blocks of 200", scan, "local");
  reporter.PrintRatio("BM_KilnRemoteBlockScan", "BM_SQLiteScan", "remote, blocks of 200", scan);
  reporter.PrintRatio("BM_KilnLocalScan", "BM_SQLiteScan", "local", scan);
  reporter.PrintRatio("BM_KilnRemoteEdit", "BM_KilnLocalEdit", "remote", edit, "local");
  reporter.PrintRatio("BM_KilnRemoteEdit", "BM_SQLiteEdit", "remote", edit);
  reporter.PrintRatio("BM_KilnLocalEdit", "BM_SQLiteEdit", "local", edit);
  benchmark::Shutdown();
  return 0;
}
