// The one form in which every benchmark program reports its results: after
// its runs a program prints one line per comparison,
//   ratio: NAME = X (target T)
// X being our time over the baseline's time in the same repetition (or the
// baseline's over ours for a throughput), the median over the repetitions;
// T "<= 2", ">= 0.5" or "none".  scripts/bench collects these lines from
// every program.  A measured ratio's line is followed by
//   "  spread LO-HI over N repetitions; target met" (or "NOT met")
// which scripts/bench ignores; a ratio without target ends after its
// repetitions.
//
// ratio_reporter is a console reporter that also keeps each benchmark's real
// time per iteration for every repetition; a program runs its benchmarks
// through it on the main thread and then prints its ratios.
// bench_initialize() stands for benchmark::Initialize and asks for three
// repetitions unless the command line names a count of its own.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

// benchmark::Initialize with three repetitions by default.
inline void bench_initialize(int* argc, char** argv) {
  static std::vector<char*> args;
  static char repetitions[] = "--benchmark_repetitions=3";
  args.assign(argv, argv + *argc);
  bool named = false;
  for (int i = 1; i < *argc; ++i)
    if (std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0) named = true;
  if (!named) args.insert(args.begin() + (*argc > 0 ? 1 : 0), repetitions);
  int n = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&n, args.data());
  *argc = n;
}

// One comparison: two benchmarks by the names Google Benchmark gives them
// ("BM_x/100/real_time").
struct bench_ratio {
  std::string name;    // what is compared, as the table shows it
  std::string ours;    // the measured part of the product
  std::string base;    // the baseline of the same run
  const char* target;  // "<= 2", ">= 0.5" or "none"
  bool inverse;        // a throughput: prints base / ours
};

// Prints one ratio line; a value of 0 or less is printed as not measured.
inline void print_ratio_line(const std::string& name, double value, const char* target) {
  if (value > 0)
    std::printf("ratio: %s = %.2f (target %s)\n", name.c_str(), value, target);
  else
    std::printf("ratio: %s = not measured (target %s)\n", name.c_str(), target);
}

class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal, so that every ratio line of a captured
  // output starts with "ratio: ".
  ratio_reporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration && r.iterations > 0 && !r.error_occurred)
        times[r.benchmark_name()].push_back(r.GetAdjustedRealTime());
    ConsoleReporter::ReportRuns(runs);
  }

  // One figure per repetition, from the times of the named runs (paired by
  // repetition); empty when any of them did not run.
  std::vector<double> per_repetition(
      const std::vector<std::string>& names,
      const std::function<double(const std::vector<double>&)>& figure) const {
    std::vector<const std::vector<double>*> series;
    size_t n = SIZE_MAX;
    for (const std::string& name : names) {
      auto it = times.find(name);
      if (it == times.end() || it->second.empty()) return {};
      series.push_back(&it->second);
      n = std::min(n, it->second.size());
    }
    std::vector<double> out;
    for (size_t i = 0; i < n; ++i) {
      std::vector<double> t;
      for (const auto* s : series) t.push_back((*s)[i]);
      out.push_back(figure(t));
    }
    return out;
  }

  // ours / baseline for each repetition.
  std::vector<double> ratios(const std::string& ours, const std::string& base) const {
    return per_repetition({ours, base}, [](const std::vector<double>& t) {
      return t[0] > 0 && t[1] > 0 ? t[0] / t[1] : -1;
    });
  }

  // The median, or -1 for no figures.
  static double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
  }

  // Prints the ratio line of figures (one per repetition) with their median,
  // then their spread and whether the median meets target; "not measured"
  // when there are none or one of them is not positive.
  static void report(const std::string& name, std::vector<double> figures, const char* target) {
    std::fflush(stdout);
    if (figures.empty() || *std::min_element(figures.begin(), figures.end()) <= 0) {
      print_ratio_line(name, -1, target);
      std::fflush(stdout);
      return;
    }
    std::sort(figures.begin(), figures.end());
    const double med = median(figures);
    print_ratio_line(name, med, target);
    double t = 0;
    const char* verdict = "";
    if (std::sscanf(target, "<= %lf", &t) == 1)
      verdict = med <= t ? "; target met" : "; target NOT met";
    else if (std::sscanf(target, ">= %lf", &t) == 1)
      verdict = med >= t ? "; target met" : "; target NOT met";
    std::printf("  spread %.2f-%.2f over %zu repetitions%s\n", figures.front(), figures.back(),
                figures.size(), verdict);
    std::fflush(stdout);
  }

  // Prints the ratio line of each comparison, in the order given.
  void print(std::initializer_list<bench_ratio> comparisons) const {
    for (const bench_ratio& r : comparisons)
      report(r.name, r.inverse ? ratios(r.base, r.ours) : ratios(r.ours, r.base), r.target);
  }

  std::map<std::string, std::vector<double>> times;
};

// The main of a program that needs no set-up: runs the benchmarks named on
// the command line and prints the given ratios.
inline int bench_ratio_main(int argc, char** argv, std::initializer_list<bench_ratio> ratios) {
  bench_initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  reporter.print(ratios);
  return 0;
}
