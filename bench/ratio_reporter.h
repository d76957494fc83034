// Console output of a benchmark run that also keeps the CPU and wall times of every
// repetition (the machine may be shared), for the closing lines: a table of min and
// median times per benchmark and the Kiln / SQLite ratios of the median CPU times.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      Times& times = times_[run.run_name.function_name];
      times.cpu.push_back(run.GetAdjustedCPUTime());
      times.wall.push_back(run.GetAdjustedRealTime());
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // One line per benchmark: min and median of the CPU and wall times (milliseconds).
  void PrintTimes() const {
    std::printf("\n%-40s %6s %21s %21s\n", "benchmark", "runs", "CPU min / median", "wall min / median");
    for (const auto& [name, times] : times_)
      std::printf("%-40s %6zu %10.1f / %8.1f %10.1f / %8.1f\n", name.c_str(), times.cpu.size(), Min(times.cpu),
                  Median(times.cpu), Min(times.wall), Median(times.wall));
    std::printf("\n");
  }

  // Prints "<label> / <other> CPU time ratio (<what>): r" when both were measured;
  // the ratio of the median CPU times, with the min ratio and the wall-time ratio.
  void PrintRatio(const std::string& kiln, const std::string& other, const std::string& label,
                  const std::string& what, const std::string& other_label = "SQLite") const {
    auto k = times_.find(kiln);
    auto s = times_.find(other);
    if (k == times_.end() || s == times_.end() || Median(s->second.cpu) <= 0 || Min(s->second.cpu) <= 0) return;
    std::printf("%s / %s CPU time ratio (%s): %.2f (min %.2f, wall %.2f)\n", label.c_str(), other_label.c_str(),
                what.c_str(), Median(k->second.cpu) / Median(s->second.cpu), Min(k->second.cpu) / Min(s->second.cpu),
                Median(k->second.wall) / Median(s->second.wall));
  }

 private:
  struct Times {
    std::vector<double> cpu;
    std::vector<double> wall;
  };
  static double Min(const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); }
  static double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  }

  std::map<std::string, Times> times_;
};

// The divisor of every workload size, from KILN_BENCH_SCALE (default 1): profiles
// under callgrind and system-call counts under strace run the same code on less work.
inline int BenchScale() {
  const char* text = std::getenv("KILN_BENCH_SCALE");
  int scale = text != nullptr ? std::atoi(text) : 1;
  return scale > 0 ? scale : 1;
}

// Initialises Google Benchmark with three repetitions of every benchmark unless the
// command line asks for another number (--benchmark_repetitions=N).
inline void InitializeWithRepetitions(int& argc, char**& argv, std::vector<char*>& storage) {
  static char repetitions[] = "--benchmark_repetitions=3";
  storage.assign(argv, argv + argc);
  storage.insert(storage.begin() + (argc > 0 ? 1 : 0), repetitions);
  storage.push_back(nullptr);
  argc = static_cast<int>(storage.size()) - 1;
  argv = storage.data();
  benchmark::Initialize(&argc, argv);
}
