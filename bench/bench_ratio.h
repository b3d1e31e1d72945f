// The one form in which every benchmark program reports its results: as
// each case ends and again after its runs a program prints one line per
// comparison,
//   ratio: NAME = X (target T)
// X being our time over the baseline's time in the same repetition (or the
// baseline's over ours for a throughput), the median over the repetitions;
// T "<= 2", ">= 0.5" or "none"; a comparison that could not be measured says
//   ratio: NAME = not measured (WHY) (target T)
// scripts/bench collects these lines from every program.  A measured ratio's
// line is followed by
//   "  spread LO-HI over N repetitions; target met" (or "NOT met")
// which scripts/bench ignores; a ratio without target ends after its
// repetitions.  Each ratio is printed once: as soon as its figures are all
// there (a case that ends prints what it completes, so a run cut short
// keeps them), else at the end as not measured.
//
// ratio_reporter is a console reporter that also keeps each benchmark's real
// time per iteration for every repetition; a program runs its benchmarks
// through it on the main thread, with its ratios as a function
// (each_case), which the reporter calls after every case and finish() once
// more at the end.
//
// A case that fails (SkipWithError) fails the program: bench_status() is
// its exit status, kBenchExitCaseFailed after any failed case.  A case that
// cannot run because its baseline is not installed or not running is not a
// failure: it calls bench_baseline_missing(state, why), and the ratios that
// need it are not measured, with why.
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
#include <set>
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

// The exit status of a program one of whose cases failed.
constexpr int kBenchExitCaseFailed = 3;

// The marker of a case skipped for want of its baseline.
inline constexpr const char kBenchBaselineMissing[] = "baseline not available: ";

// What the program's cases reported: the failures ("case: message") and the
// reasons why a baseline was missing, in order, once each.
struct bench_outcome {
  std::vector<std::string> failures;
  std::vector<std::string> missing;
  std::map<std::string, std::string> why;  // benchmark name -> its error
  std::set<std::string> printed;           // ratios already printed
  bool final_pass = true;                  // false while a case's end prints
};
inline bench_outcome& bench_outcomes() {
  static bench_outcome o;
  return o;
}

// Skips the case: its baseline (a package, a daemon) is not there; why
// names it and what to install or start.
inline void bench_baseline_missing(benchmark::State& state, const std::string& why) {
  state.SkipWithError((kBenchBaselineMissing + why).c_str());
}

// Records why a baseline is not measured, outside a case (the program found
// it missing before its cases ran).
inline void bench_note_missing(const std::string& why) {
  bench_outcome& o = bench_outcomes();
  if (std::find(o.missing.begin(), o.missing.end(), why) == o.missing.end())
    o.missing.push_back(why);
}

// Records a failure outside Google Benchmark's cases (a set-up, a check).
inline void bench_fail(const std::string& what) {
  std::fprintf(stderr, "FAILED: %s\n", what.c_str());
  bench_outcomes().failures.push_back(what);
}

// The program's exit status: 0, or kBenchExitCaseFailed (naming the failed
// cases on standard error) when a case failed.
inline int bench_status() {
  const bench_outcome& o = bench_outcomes();
  if (o.failures.empty()) return 0;
  std::fflush(stdout);
  std::fprintf(stderr, "%zu case(s) failed:\n", o.failures.size());
  for (const std::string& f : o.failures) std::fprintf(stderr, "  %s\n", f.c_str());
  return kBenchExitCaseFailed;
}

// Why a ratio over the named benchmarks (none: any) was not measured.
inline std::string bench_not_measured_why(const std::vector<std::string>& names = {}) {
  const bench_outcome& o = bench_outcomes();
  std::string why;
  auto add = [&](const std::string& w) {
    if (!w.empty() && why.find(w) == std::string::npos) why += (why.empty() ? "" : "; ") + w;
  };
  for (const std::string& n : names) {
    auto it = o.why.find(n);
    if (it != o.why.end()) add(it->second);
  }
  // What the program found missing before its cases ran, then its failures.
  const bool named = !why.empty();
  for (const std::string& m : o.missing) add(m);
  if (!named)
    for (const std::string& f : o.failures) add(f);
  return why.empty() ? "a case did not run" : why;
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

// Prints one ratio line; a value of 0 or less is printed as not measured,
// with why.
inline void print_ratio_line(const std::string& name, double value, const char* target,
                             const std::string& why = "") {
  if (value > 0)  // two decimals; below 0.1 three significant digits (a ratio far below one keeps them)
    std::printf(value < 0.1 ? "ratio: %s = %.3g (target %s)\n" : "ratio: %s = %.2f (target %s)\n", name.c_str(),
                value, target);
  else
    std::printf("ratio: %s = not measured (%s) (target %s)\n", name.c_str(),
                why.empty() ? bench_not_measured_why().c_str() : why.c_str(), target);
}

class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal, so that every ratio line of a captured
  // output starts with "ratio: ".
  ratio_reporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    bench_outcome& o = bench_outcomes();
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration) continue;
      if (r.error_occurred) {
        const std::string& m = r.error_message;
        if (m.rfind(kBenchBaselineMissing, 0) == 0) {
          const std::string why = m.substr(std::strlen(kBenchBaselineMissing));
          o.why[r.benchmark_name()] = why;
          bench_note_missing(why);
        } else if (!o.why.count(r.benchmark_name())) {
          o.why[r.benchmark_name()] = r.benchmark_name() + " failed: " + m;
          bench_fail(r.benchmark_name() + ": " + m);
        }
      } else if (r.iterations > 0) {
        times[r.benchmark_name()].push_back(r.GetAdjustedRealTime());
      }
    }
    ConsoleReporter::ReportRuns(runs);
    // A case ended: the ratios it completed.
    if (each_case_ && !runs.empty() && runs.front().run_type == Run::RT_Iteration) {
      std::fflush(stdout);
      o.final_pass = false;
      each_case_(*this);
      o.final_pass = true;
      std::fflush(stdout);
    }
  }

  // The program's ratios, printed after every case (those whose figures are
  // all there) and by finish().
  void each_case(std::function<void(const ratio_reporter&)> ratios) { each_case_ = std::move(ratios); }

  // The ratios not printed yet, as not measured where they have no figures;
  // the program's exit status (bench_status()).
  int finish() {
    if (each_case_) each_case_(*this);
    std::fflush(stdout);
    return bench_status();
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
  // (with why: the errors of the benchmarks named, else the program's)
  // when there are none or one of them is not positive.  Once a name: a
  // ratio already printed is not printed again, and before finish() one
  // without its figures waits.
  static void report(const std::string& name, std::vector<double> figures, const char* target,
                     const std::vector<std::string>& benchmarks = {}) {
    bench_outcome& o = bench_outcomes();
    if (o.printed.count(name)) return;
    const bool measured =
        !figures.empty() && *std::min_element(figures.begin(), figures.end()) > 0;
    if (!measured && !o.final_pass) return;
    o.printed.insert(name);
    std::fflush(stdout);
    if (!measured) {
      print_ratio_line(name, -1, target, bench_not_measured_why(benchmarks));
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
    std::printf(figures.front() < 0.1 ? "  spread %.3g-%.3g over %zu repetitions%s\n"
                                       : "  spread %.2f-%.2f over %zu repetitions%s\n",
                figures.front(), figures.back(), figures.size(), verdict);
    std::fflush(stdout);
  }

  // Prints the ratio line of each comparison, in the order given.
  void print(std::initializer_list<bench_ratio> comparisons) const {
    for (const bench_ratio& r : comparisons)
      report(r.name, r.inverse ? ratios(r.base, r.ours) : ratios(r.ours, r.base), r.target,
             {r.ours, r.base});
  }

  std::map<std::string, std::vector<double>> times;

 private:
  std::function<void(const ratio_reporter&)> each_case_;
};

// The main of a program that needs no set-up: runs the benchmarks named on
// the command line and prints the given ratios.
inline int bench_ratio_main(int argc, char** argv, std::initializer_list<bench_ratio> ratios) {
  bench_initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const std::vector<bench_ratio> list(ratios);
  ratio_reporter reporter;
  reporter.each_case([&](const ratio_reporter& r) {
    for (const bench_ratio& c : list)
      r.print({c});
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return reporter.finish();
}
