// The whole fix (four passes, overwrite) on a 100,000-provider sample against SQLite
// doing the same updates on the same data.
//
// Kiln: clinidex-fix's own path: the data module on a fresh copy of the Vantora
// tables, the source looked up per record through the Arx queries, every record
// edited and posted through the table components.
// SQLite: the Vantora rows loaded into SQLite tables with the same indexes, the
// practice dictionary (an SQLite database) attached, and one UPDATE per pass that
// applies the copy rule in overwrite mode.
// Each side runs once on fresh data (a second run would change nothing); set-up is
// not timed. CXFIX_BENCH_PROVIDERS changes the sample size (default 100,000).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "app/dm_last_conn.h"
#include "app/fix_run.h"
#include "platform/csv_text.h"
#include "ratio_reporter.h"
#include "tools/kilntool_commands.h"
#include "tools/sample_clinidex.h"
#include "tools/sample_vantora.h"

namespace {

namespace fs = std::filesystem;

int Providers() {
  const char* text = std::getenv("CXFIX_BENCH_PROVIDERS");
  return text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : 100000;
}

// The sample, made once per build folder and reused.
struct Sample {
  fs::path root = fs::path(FIX_BENCH_DATA_DIR) / std::to_string(Providers());
  nlohmann::json practice;

  Sample() {
    const fs::path stamp = root / ".complete";
    if (!fs::exists(stamp)) {
      fs::remove_all(root);
      nlohmann::json manifest =
          cxfix::GenerateSampleClinidex((root / "clinidex").string(), {.practices = 1, .providers = Providers()});
      cxfix::GenerateSampleVantora((root / "vantora").string(), manifest["practices"][0], {});
      std::ofstream(stamp) << manifest["practices"][0]["dictionary"].get<std::string>() << "\n";
    }
    std::ifstream in(stamp);
    std::string dictionary;
    std::getline(in, dictionary);
    practice["dictionary"] = dictionary;
  }
  std::string Dictionary() const { return practice["dictionary"]; }

  // A fresh copy of the Vantora tables.
  fs::path FreshTarget() const {
    const fs::path copy = root / "run";
    fs::remove_all(copy);
    fs::create_directories(copy);
    for (const auto& entry : fs::directory_iterator(root / "vantora"))
      if (entry.is_regular_file()) fs::copy_file(entry.path(), copy / entry.path().filename());
    return copy;
  }
};

const Sample& TheSample() {
  static Sample sample;
  return sample;
}

void BM_KilnFix(benchmark::State& state) {
  const Sample& sample = TheSample();
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path target = sample.FreshTarget();
    kiln::TRegistryStore registry((sample.root / "registry").string());
    cxfix::TSettings settings(registry, [](const std::string&) {});
    auto data_module = std::make_unique<cxfix::TdmLastConn>();
    data_module->OpenLocalTarget(settings, target.string());
    data_module->ArxConnection1().SetConnectPath(sample.Dictionary());
    cxfix::TFixRun run(*data_module,
                       {cxfix::TPass::kProviders, cxfix::TPass::kRefProviders, cxfix::TPass::kFacilities,
                        cxfix::TPass::kInsurance},
                       [] { return true; }, false);
    state.ResumeTiming();
    run.Run();
    data_module.reset();  // closing writes the tables back
    state.PauseTiming();
    int changed = 0;
    for (const cxfix::TPassSummary& s : run.Summaries()) changed += s.changed;
    state.counters["records_changed"] = changed;
    state.ResumeTiming();
  }
}

// ---- SQLite

void Exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    std::string message = error ? error : "?";
    sqlite3_free(error);
    throw std::runtime_error(message + " in: " + sql.substr(0, 200));
  }
}

std::string Quote(const std::string& name) { return "\"" + name + "\""; }

// Loads one Kiln table (read back with kilntool) into an SQLite table of its name.
void LoadTable(sqlite3* db, const fs::path& directory, const std::string& table, const std::string& keys,
               const std::vector<std::string>& indexes) {
  std::ostringstream out, err;
  if (kilntool::RunKilnTool({"dump", directory.string(), table}, out, err) != 0)
    throw std::runtime_error("dump " + table + ": " + err.str());
  const std::vector<std::vector<std::string>> rows = kiln::ParseCsv(out.str());
  std::string columns, markers;
  for (std::size_t i = 0; i < rows[0].size(); ++i) {
    columns += (i ? ", " : "") + Quote(rows[0][i]);
    markers += i ? ", ?" : "?";
  }
  Exec(db, "CREATE TABLE " + table + " (" + columns + ", PRIMARY KEY (" + keys + "))");
  for (const std::string& index : indexes) Exec(db, index);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, ("INSERT INTO " + table + " VALUES (" + markers + ")").c_str(), -1, &insert, nullptr);
  Exec(db, "BEGIN");
  for (std::size_t r = 1; r < rows.size(); ++r) {
    for (std::size_t c = 0; c < rows[r].size(); ++c) {
      if (rows[r][c].empty())
        sqlite3_bind_null(insert, static_cast<int>(c + 1));
      else
        sqlite3_bind_text(insert, static_cast<int>(c + 1), rows[r][c].c_str(), -1, SQLITE_TRANSIENT);
    }
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  Exec(db, "COMMIT");
  sqlite3_finalize(insert);
}

// The copy rule in overwrite mode: a non-empty source value replaces the target.
std::string Overwrite(const std::string& source, const std::string& target) {
  return "coalesce(nullif(" + source + ", ''), " + target + ")";
}

// The passes as UPDATE statements over the attached dictionary ("src").
std::string FixScript() {
  const std::string general =
      "ifnull(e.\"Provider Code\", '') = '' and ifnull(e.\"Provider Class\", '') = '' and "
      "ifnull(e.\"Insurance Code\", '') = '' and ifnull(e.\"Ins Category\", '') = '' and "
      "ifnull(e.\"Facility Code\", '') = ''";
  const std::string one_row =
      "(select e.Code, max(e.NPI) NPI, max(e.\"Tax ID\") tax, max(e.SSN) ssn, max(e.\"Taxonomy Code\") taxonomy, "
      "max(e.\"Provider Claim Type\") claim from src.CXEDI_ID e where e.\"ID Type\" = 2 and " + general +
      " group by e.Code having count(*) = 1) g";
  const std::string practice_row = "from src.CXEDI_ID e where e.\"ID Type\" = 1 and ifnull(e.Code, '') = '' and " + general;
  const std::string group_npi =
      "case when exists (select 1 " + practice_row + ") then (select e.NPI " + practice_row +
      " limit 1) else (select e.NPI from src.CXEDI_ID e where e.\"ID Type\" = 1 and e.Code = Provider.Code and " +
      general + " limit 1) end";
  auto address = [&](int type, int id_type) {
    return "update Address set NPI = " +
           Overwrite("(select e.NPI from src.CXEDI_ID e where e.\"ID Type\" = " + std::to_string(id_type) +
                         " and e.Code = Address.Code and " + general + " limit 1)",
                     "NPI") +
           " where Type = '" + std::to_string(type) + "';\n";
  };
  return "begin;\n"
         "update Provider set NPI = " + Overwrite("g.NPI", "Provider.NPI") +
         ", \"TIN Number\" = " + Overwrite("g.tax", "Provider.\"TIN Number\"") +
         ", \"Social Security Number\" = " + Overwrite("g.ssn", "Provider.\"Social Security Number\"") +
         ", \"Taxonomy Code\" = " + Overwrite("g.taxonomy", "Provider.\"Taxonomy Code\"") +
         ", \"Group NPI\" = case when g.claim = 2 then " + Overwrite(group_npi, "Provider.\"Group NPI\"") +
         " else Provider.\"Group NPI\" end from " + one_row + " where Provider.Code = g.Code;\n" + address(10, 4) +
         address(11, 3) + "update InsurancePlan set \"Payer ID\" = " +
         Overwrite("(select i.PrimaryClaimsPayerID from src.CXINS i where i.Code = InsurancePlan.Code limit 1)",
                   "\"Payer ID\"") +
         ";\ncommit;\n";
}

void BM_SQLiteFix(benchmark::State& state) {
  const Sample& sample = TheSample();
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path target = sample.FreshTarget();
    const fs::path file = target / "vantora.sqlite";
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    LoadTable(db, target, "Provider", "Code",
              {"create index ByName on Provider (\"Last Name\" collate nocase, \"First Name\" collate nocase)",
               "create index ByNPI on Provider (NPI)"});
    LoadTable(db, target, "Address", "Type, Code",
              {"create index ByCode on Address (Code)", "create index AddressByName on Address (Name collate nocase)"});
    LoadTable(db, target, "InsurancePlan", "Code", {"create index ByPayer on InsurancePlan (\"Payer ID\")"});
    Exec(db, "attach database '" + sample.Dictionary() + "' as src");
    const std::string script = FixScript();
    state.ResumeTiming();
    Exec(db, script);
    state.PauseTiming();
    state.counters["rows_updated"] = sqlite3_total_changes(db);
    sqlite3_close(db);
    state.ResumeTiming();
  }
}

BENCHMARK(BM_KilnFix)->Iterations(1)->Repetitions(1)->ReportAggregatesOnly(false)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SQLiteFix)->Iterations(1)->Repetitions(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("BM_KilnFix", "BM_SQLiteFix", "Kiln fix", "four passes, overwrite");
  benchmark::Shutdown();
  return 0;
}
