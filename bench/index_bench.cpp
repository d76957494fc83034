// The index B-tree against SQLite on the same work: insert 1,000,000 integer keys in
// random order, then look up 1,000,000 random keys. Kiln runs over the in-memory page
// store (pages encoded when written back, as the block cache would); SQLite runs on
// an in-memory database with an indexed table, inserting in one transaction. The
// closing line gives the ratio of the two median CPU times.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/index/index_descriptor.h"
#include "engine/index/index_tree.h"
#include "engine/index/key_layout.h"
#include "engine/index/memory_page_store.h"

#include "ratio_reporter.h"

namespace {

constexpr int kKeys = 1'000'000;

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

void BM_KilnIndex(benchmark::State& state) {
  const Workload& work = Work();
  for (auto _ : state) {
    kiln::TDataEngine engine;
    kiln::TMemoryPageStore store(engine, 4096, "Bench");
    kiln::TIndexDescriptor d = kiln::TIndexDescriptor::DefaultPrimary();
    kiln::TKeyLayout layout = kiln::TKeyLayout::Describe(d, {});
    store.SetDescriptor(0, d);
    kiln::TIndexTree tree(store, 0, [&layout](kiln::KeyView a, kiln::KeyView b) { return layout.Compare(a, b); });
    kiln::KeyBytes key(5);
    key[0] = 1;
    for (std::int32_t k : work.inserts) {
      kiln::StoreInt32Key(k, key.data() + 1);
      tree.InsertKey(key, k);
    }
    store.WriteBack();
    std::int64_t found = 0;
    for (std::int32_t k : work.lookups) {
      kiln::StoreInt32Key(k, key.data() + 1);
      found += tree.KeyExists(key);
    }
    if (found != kKeys) throw std::runtime_error("lookups missed keys");
    state.counters["pages"] = store.NextPageNumber() - 1;
  }
}

void Check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db));
}

void BM_SQLiteIndex(benchmark::State& state) {
  const Workload& work = Work();
  for (auto _ : state) {
    sqlite3* db = nullptr;
    Check(sqlite3_open(":memory:", &db), db);
    Check(sqlite3_exec(db, "CREATE TABLE t(k INTEGER, r INTEGER); CREATE UNIQUE INDEX tk ON t(k);", nullptr, nullptr,
                       nullptr),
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
    for (std::int32_t k : work.lookups) {
      sqlite3_bind_int(lookup, 1, k);
      found += sqlite3_step(lookup) == SQLITE_ROW;
      sqlite3_reset(lookup);
    }
    sqlite3_finalize(lookup);
    sqlite3_close(db);
    if (found != kKeys) throw std::runtime_error("lookups missed rows");
  }
}

BENCHMARK(BM_KilnIndex)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_SQLiteIndex)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("BM_KilnIndex", "BM_SQLiteIndex", "Kiln", "1,000,000 inserts + 1,000,000 lookups");
  benchmark::Shutdown();
  return 0;
}
