// A console reporter that also keeps each benchmark's real time per
// iteration, so a program can print ours/baseline ratios after its runs.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration && r.iterations > 0)
        times[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }

  // ours / baseline, or a negative number when either did not run.
  double ratio(const std::string& ours, const std::string& base) const {
    auto a = times.find(ours), b = times.find(base);
    if (a == times.end() || b == times.end() || a->second <= 0 || b->second <= 0) return -1;
    return a->second / b->second;
  }

  std::map<std::string, double> times;
};
