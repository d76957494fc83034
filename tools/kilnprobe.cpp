// kilnprobe: damages copies of the sample tables at random and checks that kilntool
// copes with every damage (see damage_probe.h). Exit code 0 when nothing went wrong.
//
//   kilnprobe [--cases N] [--seed S] [--first N] [--kilntool PATH] [--tables DIR]
//             [--work DIR] [--keep DIR] [--timeout SECONDS] [--verbose]
// The environment variable KILN_PROBE_CASES, when set, overrides --cases.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include <CLI/CLI.hpp>

#include "damage_probe.h"

namespace {

std::filesystem::path ProgramFolder() {
  std::error_code error;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::current_path() : self.parent_path();
}

}  // namespace

int main(int argc, char** argv) {
  kilntool::TProbeOptions options;
  options.kilntool = (ProgramFolder() / "kilntool").string();
  options.tables = KILN_SAMPLE_TABLES;
  options.work = std::filesystem::temp_directory_path() / ("kilnprobe_" + std::to_string(::getpid()));
  std::string keep;
  CLI::App app("Damages copies of sample tables at random and checks how kilntool copes.");
  app.add_option("--cases", options.cases, "number of damaged copies")->check(CLI::PositiveNumber);
  app.add_option("--first", options.first_case, "number of the first case")->check(CLI::NonNegativeNumber);
  app.add_option("--seed", options.seed, "seed of the damage");
  app.add_option("--kilntool", options.kilntool, "the kilntool program")->check(CLI::ExistingFile);
  app.add_option("--tables", options.tables, "folder of the sample tables")->check(CLI::ExistingDirectory);
  app.add_option("--work", options.work, "scratch folder (emptied)");
  app.add_option("--keep", keep, "folder for the files of failing cases");
  app.add_option("--timeout", options.timeout_seconds, "seconds one command may take")->check(CLI::PositiveNumber);
  app.add_flag("--verbose", options.verbose, "one line per case, transcripts of failing cases");
  CLI11_PARSE(app, argc, argv);
  options.keep = keep;
  // The test suite runs a bounded number of cases; this runs more without editing it.
  if (const char* cases = std::getenv("KILN_PROBE_CASES")) options.cases = std::max(1, std::atoi(cases));
  try {
    kilntool::TDamageProbe probe(options);
    kilntool::TProbeTotals totals = probe.Run(std::cerr);
    totals.Print(std::cout);
    return totals.Clean() ? 0 : 1;
  } catch (const std::exception& error) {
    std::cerr << "kilnprobe: " << error.what() << "\n";
    return 2;
  }
}
