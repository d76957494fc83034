// The index B-tree against SQLite on the same work: insert 1,000,000 integer keys in
// random order, then look up 1,000,000 random keys, each side on a file on disk.
// Kiln runs the tree through an index file and its block cache (pages encoded when
// written back, the header written at the end); SQLite runs an indexed table in a
// database file, inserting in one transaction (journal_mode=OFF, synchronous=OFF).
// Kiln's index cache is its default (64 KB of pages) or, in the "Equal" run,
// SQLite's default page cache (2,000 KiB). Neither side flushes to disk. The closing
// lines give min and median times and the ratios of the median CPU times.
//
// KILN_BENCH_SCALE=N divides the number of keys by N.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/base/data_password.h"
#include "engine/core/data_engine.h"
#include "engine/index/index_descriptor.h"
#include "engine/index/index_file.h"
#include "engine/index/index_tree.h"
#include "engine/index/key_layout.h"

#include "bench_temp_dir.h"
#include "ratio_reporter.h"

namespace {

const int kKeys = 1'000'000 / BenchScale();
constexpr std::int32_t kEqualCacheBytes = 2'048'000;

struct Workload {
  std::vector<std::int32_t> inserts;
  std::vector<std::int32_t> lookups;
  Workload() {
    std::mt19937 rng(20261212);
    inserts.resize(kKeys);
    std::iota(inserts.begin(), inserts.end(), 1);
    std::shuffle(inserts.begin(), inserts.end(), rng);
    lookups.resize(kKeys);
    std::uniform_int_distribution<std::int32_t> pick(1, kKeys);
    for (auto& k : lookups) k = pick(rng);
  }
};

const Workload& Work() {
  static const Workload work;
  return work;
}


void RunKiln(benchmark::State& state, bool equal_cache) {
  const Workload& work = Work();
  for (auto _ : state) {
    TempDir dir("indexbench");
    kiln::TDataEngine engine;
    if (equal_cache) {
      kiln::TEngineSettings settings = engine.Settings();
      settings.max_table_index_buffer_size = kEqualCacheBytes;
      engine.SetSettings(settings);
    }
    engine.Start();
    kiln::TDataPassword password;
    kiln::TIndexFile file(engine, nullptr, password);
    file.SetFileName(dir.Path() + "/bench.idx");
    file.SetTableName("Bench");
    file.CreateIndexFile();
    kiln::TIndexDescriptor d = kiln::TIndexDescriptor::DefaultPrimary();
    kiln::TKeyLayout layout = kiln::TKeyLayout::Describe(d, {});
    kiln::TIndexTree tree(file, 0, [&layout](kiln::KeyView a, kiln::KeyView b) { return layout.Compare(a, b); });
    kiln::KeyBytes key(5);
    key[0] = 1;
    for (std::int32_t k : work.inserts) {
      kiln::StoreInt32Key(k, key.data() + 1);
      tree.InsertKey(key, k);
    }
    file.WriteBack(false);
    file.WriteHeader(true);
    std::int64_t found = 0;
    for (std::int32_t k : work.lookups) {
      kiln::StoreInt32Key(k, key.data() + 1);
      found += tree.KeyExists(key);
    }
    if (found != kKeys) throw std::runtime_error("lookups missed keys");
    state.counters["pages"] = file.NextPageNumber() - 1;
    file.Close();
  }
}

void BM_KilnIndex(benchmark::State& state) { RunKiln(state, false); }
void BM_KilnIndexEqual(benchmark::State& state) { RunKiln(state, true); }

void Check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db));
}

void BM_SQLiteIndex(benchmark::State& state) {
  const Workload& work = Work();
  for (auto _ : state) {
    TempDir dir("indexbench");
    sqlite3* db = nullptr;
    Check(sqlite3_open((dir.Path() + "/bench.db").c_str(), &db), db);
    Check(sqlite3_exec(db,
                       "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;"
                       "CREATE TABLE t(k INTEGER, r INTEGER); CREATE UNIQUE INDEX tk ON t(k);",
                       nullptr, nullptr, nullptr),
          db);
    Check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
    sqlite3_stmt* insert = nullptr;
    Check(sqlite3_prepare_v2(db, "INSERT INTO t(k, r) VALUES(?, ?)", -1, &insert, nullptr), db);
    for (std::int32_t k : work.inserts) {
      sqlite3_bind_int(insert, 1, k);
      sqlite3_bind_int(insert, 2, k);
      Check(sqlite3_step(insert), db);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    Check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
    sqlite3_stmt* lookup = nullptr;
    Check(sqlite3_prepare_v2(db, "SELECT 1 FROM t WHERE k = ?", -1, &lookup, nullptr), db);
    std::int64_t found = 0;
    Check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
    for (std::int32_t k : work.lookups) {
      sqlite3_bind_int(lookup, 1, k);
      found += sqlite3_step(lookup) == SQLITE_ROW;
      sqlite3_reset(lookup);
    }
    Check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
    sqlite3_finalize(lookup);
    sqlite3_close(db);
    if (found != kKeys) throw std::runtime_error("lookups missed rows");
  }
}

BENCHMARK(BM_KilnIndex)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_KilnIndexEqual)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_SQLiteIndex)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> arguments;
  InitializeWithRepetitions(argc, argv, arguments);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintTimes();
  const std::string what = std::to_string(kKeys) + " inserts + " + std::to_string(kKeys) + " lookups, files on disk";
  reporter.PrintRatio("BM_KilnIndex", "BM_SQLiteIndex", "Kiln", what);
  reporter.PrintRatio("BM_KilnIndexEqual", "BM_SQLiteIndex", "Kiln, equal cache", what);
  benchmark::Shutdown();
  return 0;
}
