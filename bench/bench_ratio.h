// The one form in which every benchmark program reports its results: after
// its runs a program prints one line per comparison,
//   ratio: NAME = X (target T)
// X being our time over the baseline's time in the same run (or the
// baseline's over ours for a throughput), T "<= 2", ">= 0.5" or "none".
// scripts/bench collects these lines from every program.
//
// ratio_reporter is a console reporter that also keeps each benchmark's real
// time per iteration; a program runs its benchmarks through it on the main
// thread and then prints its ratios.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

// One comparison: two benchmarks by the names Google Benchmark gives them
// ("BM_x/100/real_time").
struct bench_ratio {
  const char* name;    // what is compared, as the table shows it
  std::string ours;    // the measured part of the product
  std::string base;    // the baseline of the same run
  const char* target;  // "<= 2", ">= 0.5" or "none"
  bool inverse;        // a throughput: prints base / ours
};

// Prints one ratio line; a value of 0 or less is printed as not measured.
inline void print_ratio_line(const char* name, double value, const char* target) {
  if (value > 0)
    std::printf("ratio: %s = %.2f (target %s)\n", name, value, target);
  else
    std::printf("ratio: %s = not measured (target %s)\n", name, target);
}

class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal, so that every ratio line of a captured
  // output starts with "ratio: ".
  ratio_reporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration && r.iterations > 0 && !r.error_occurred)
        times[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }

  // ours / baseline, or a negative number when either did not run.
  double ratio(const std::string& ours, const std::string& base) const {
    auto a = times.find(ours), b = times.find(base);
    if (a == times.end() || b == times.end() || a->second <= 0 || b->second <= 0) return -1;
    return a->second / b->second;
  }

  // Prints the ratio line of each comparison, in the order given.
  void print(std::initializer_list<bench_ratio> ratios) const {
    std::fflush(stdout);
    for (const bench_ratio& r : ratios) {
      double v = r.inverse ? ratio(r.base, r.ours) : ratio(r.ours, r.base);
      print_ratio_line(r.name, v, r.target);
    }
    std::fflush(stdout);
  }

  std::map<std::string, double> times;
};

// The main of a program that needs no set-up: runs the benchmarks named on
// the command line and prints the given ratios.
inline int bench_ratio_main(int argc, char** argv, std::initializer_list<bench_ratio> ratios) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  reporter.print(ratios);
  return 0;
}
