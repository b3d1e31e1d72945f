// A console reporter that also keeps each benchmark's real time per
// iteration for every repetition, so a program can print ours/baseline
// ratios after its runs: the median over the repetitions and their spread
// (lowest and highest), with the target each ratio is held to.
//
// bench_initialize() stands for benchmark::Initialize and asks for three
// repetitions unless the command line names a count of its own.
//
// Lines printed by report():
//   "<label>: <median> (spread <lo>-<hi>, <n> repetitions; target <= <t>)"
// with " met" or " NOT met" after the target, so a script can collect them;
// a figure without target (target 0) ends after its repetitions.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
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

class ratio_reporter : public benchmark::ConsoleReporter {
 public:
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

  // The median of the ratios, or a negative number when either did not run.
  double ratio(const std::string& ours, const std::string& base) const {
    return median(ratios(ours, base));
  }

  static double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
  }

  // Prints the median and spread of figures against target (a ratio that
  // must not be exceeded); nothing when the figures are empty.
  static void report(const char* label, std::vector<double> figures, double target) {
    if (figures.empty() || *std::min_element(figures.begin(), figures.end()) <= 0) return;
    std::sort(figures.begin(), figures.end());
    const double med = median(figures);
    std::printf("%s: %.2f (spread %.2f-%.2f, %zu repetitions", label, med, figures.front(),
                figures.back(), figures.size());
    if (target > 0)
      std::printf("; target <= %.2f %s)\n", target, med <= target ? "met" : "NOT met");
    else
      std::printf(")\n");
  }
  void report(const char* label, const std::string& ours, const std::string& base,
              double target) const {
    report(label, ratios(ours, base), target);
  }

  std::map<std::string, std::vector<double>> times;
};
