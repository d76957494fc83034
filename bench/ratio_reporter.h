// Console output of a benchmark run that also keeps the median CPU time of each
// benchmark (the machine may be shared), for the Kiln / SQLite ratios printed last.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // The median of repeated runs; a benchmark run once has only its single run.
    for (const Run& run : runs) {
      if (run.aggregate_name == "median" || (run.aggregate_name.empty() && !medians_.count(run.run_name.function_name)))
        medians_[run.run_name.function_name] = run.GetAdjustedCPUTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Prints "<label> / SQLite CPU time ratio (<what>): r" when both were measured.
  void PrintRatio(const std::string& kiln, const std::string& sqlite, const std::string& label,
                  const std::string& what) const {
    auto k = medians_.find(kiln);
    auto s = medians_.find(sqlite);
    if (k != medians_.end() && s != medians_.end() && s->second > 0)
      std::printf("%s / SQLite CPU time ratio (%s): %.2f\n", label.c_str(), what.c_str(), k->second / s->second);
  }

 private:
  std::map<std::string, double> medians_;
};
