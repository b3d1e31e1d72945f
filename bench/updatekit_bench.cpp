// updatekit_bench: the service pack installer's install followed by its
// uninstall on a server installation (56 bin files of 1 MB, the four other
// files of 1 KB), against dpkg installing and removing a package of the same
// files (uncompressed, built here with dpkg-deb) into a scratch root, in the
// same run.  Both write every file to the disk (updatekit syncs each copy,
// dpkg each unpacked file).  Target: at most 1.0x, for the pair and for each
// half: install against dpkg -i and uninstall against dpkg -r (the other
// half of each iteration runs with the timer paused).
//
// The scratch trees live in /tmp/updatekit_bench.<pid>, removed at the end.
// Without dpkg or dpkg-deb the baseline is not measured.
// Its times are bound by the disk's syncs (scripts/bench: lane disk).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "qdtest.h"
#include "qdwin/node.h"
#include "updatekit.h"

namespace {

std::string g_base, g_kit_dir, g_pack, g_program, g_deb, g_root;
bool g_dpkg = false;

std::string random_bytes(size_t n, std::mt19937_64& rng) {
  std::string s(n, '\0');
  for (size_t i = 0; i + 8 <= n; i += 8) {
    const uint64_t v = rng();
    std::memcpy(&s[i], &v, 8);
  }
  return s;
}

int run_program(const std::string& program, const std::vector<std::string>& args) {
  return qdtest::run_to_file(program, program, args, g_base + "/out.txt", {}, 120000);
}

// The installation, the pack and the package of the same files.
bool set_up() {
  g_program = qdtest::bin("updatekit");
  g_base = "/tmp/updatekit_bench." + std::to_string(getpid());
  g_kit_dir = g_base + "/node";
  g_pack = g_base + "/pack";
  const std::string inst = g_kit_dir + "/inst";
  const std::string sys32 = g_kit_dir + "/drive/C/WINNT/system32";
  setenv("QD_INSTANCE_DIR", g_kit_dir.c_str(), 1);
  setenv("QD_INSTALL_DIR", inst.c_str(), 1);
  setenv("SystemRoot", "C:\\WINNT", 1);
  for (const std::string& d : {inst + "/bin", inst + "/lib", inst + "/config", sys32, g_pack})
    if (!qdwin::make_dirs(d)) return false;
  kit_run run;
  run.source_dir = g_pack;
  run.install_dir = inst;
  run.server = true;
  kit_build_lists(run, sys32);
  std::vector<kit_entry> all = run.bin;
  for (const auto* list : {&run.system32, &run.config}) all.insert(all.end(), list->begin(), list->end());
  all.push_back(run.kit);
  all.push_back(run.readme);

  std::mt19937_64 rng(27101);
  const std::string pkg = g_base + "/pkg";
  g_root = g_base + "/root";
  for (const std::string& d : {pkg + "/DEBIAN", g_root + "/var/lib/dpkg/info", g_root + "/var/lib/dpkg/updates"})
    if (!qdwin::make_dirs(d)) return false;
  if (!qdtest::write_file(g_root + "/var/lib/dpkg/status", "")) return false;
  for (size_t i = 0; i < all.size(); ++i) {
    const size_t size = i < run.bin.size() ? (1u << 20) : 1024;
    const std::string fresh = random_bytes(size, rng);
    if (!qdtest::write_file(all[i].file, random_bytes(size, rng)) ||
        (!qdtest::exists(all[i].source) && !qdtest::write_file(all[i].source, fresh)))
      return false;
    // The package holds the pack's file at the installed file's place.
    const std::string in_pkg = pkg + "/" + all[i].file.substr(g_kit_dir.size() + 1);
    std::filesystem::create_directories(std::filesystem::path(in_pkg).parent_path());
    if (!qdtest::write_file(in_pkg, qdtest::read_file(all[i].source))) return false;
  }
  if (!qdtest::write_file(pkg + "/DEBIAN/control",
                          "Package: updatekit-bench\nVersion: 1\nArchitecture: all\n"
                          "Maintainer: bench <bench@localhost>\nDescription: the service pack's files\n"))
    return false;
  chmod(pkg.c_str(), 0755);  // dpkg-deb wants the control directory 0755
  chmod((pkg + "/DEBIAN").c_str(), 0755);
  g_deb = g_base + "/pack.deb";
  g_dpkg = qdtest::exists("/usr/bin/dpkg") && qdtest::exists("/usr/bin/dpkg-deb") &&
           run_program("/usr/bin/dpkg-deb", {"-Znone", "--build", pkg, g_deb}) == 0;
  if (!g_dpkg) std::fprintf(stderr, "updatekit_bench: no package: %s\n", qdtest::read_file(g_base + "/out.txt").c_str());
  return chdir(g_pack.c_str()) == 0;
}

}  // namespace

static void BM_UpdatekitInstallUninstall(benchmark::State& state) {
  for (auto _ : state) {
    if (run_program(g_program, {}) != 0 || run_program(g_program, {"-uninstall"}) != 0) {
      state.SkipWithError(("updatekit failed: " + qdtest::read_file(g_base + "/out.txt")).c_str());
      break;
    }
  }
}
BENCHMARK(BM_UpdatekitInstallUninstall)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

static void BM_DpkgInstallRemove(benchmark::State& state) {
  if (!g_dpkg) {
    bench_baseline_missing(state, "dpkg or dpkg-deb missing");
    return;
  }
  for (auto _ : state) {
    if (run_program("/usr/bin/dpkg", {"--root=" + g_root, "-i", g_deb}) != 0 ||
        run_program("/usr/bin/dpkg", {"--root=" + g_root, "-r", "updatekit-bench"}) != 0) {
      state.SkipWithError(("dpkg failed: " + qdtest::read_file(g_base + "/out.txt")).c_str());
      break;
    }
  }
}
BENCHMARK(BM_DpkgInstallRemove)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// One half timed, the other run paused: install (first true) or uninstall.
bool timed_half(benchmark::State& state, bool install_timed, const std::vector<std::string>& install,
                const std::vector<std::string>& uninstall, const std::string& program) {
  if (!install_timed) state.PauseTiming();
  const bool installed = run_program(program, install) == 0;
  if (install_timed)
    state.PauseTiming();
  else
    state.ResumeTiming();
  const bool removed = installed && run_program(program, uninstall) == 0;
  if (install_timed) state.ResumeTiming();
  return removed;
}

static void BM_UpdatekitHalf(benchmark::State& state) {
  const bool install_timed = state.range(0) == 0;
  for (auto _ : state) {
    if (!timed_half(state, install_timed, {}, {"-uninstall"}, g_program)) {
      state.SkipWithError(("updatekit failed: " + qdtest::read_file(g_base + "/out.txt")).c_str());
      break;
    }
  }
}
// 0: install timed, 1: uninstall timed.
BENCHMARK(BM_UpdatekitHalf)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

static void BM_DpkgHalf(benchmark::State& state) {
  if (!g_dpkg) {
    bench_baseline_missing(state, "dpkg or dpkg-deb missing");
    return;
  }
  const bool install_timed = state.range(0) == 0;
  for (auto _ : state) {
    if (!timed_half(state, install_timed, {"--root=" + g_root, "-i", g_deb}, {"--root=" + g_root, "-r", "updatekit-bench"},
                    "/usr/bin/dpkg")) {
      state.SkipWithError(("dpkg failed: " + qdtest::read_file(g_base + "/out.txt")).c_str());
      break;
    }
  }
}
BENCHMARK(BM_DpkgHalf)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

int main(int argc, char** argv) {
  bench_initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const bool ready = set_up();
  if (!ready) bench_fail("updatekit_bench: cannot lay out " + g_base);
  ratio_reporter reporter;
  reporter.each_case([&](const ratio_reporter&) {
    reporter.print({{"updatekit install+uninstall / dpkg -i + -r (56 x 1 MB)",
                     "BM_UpdatekitInstallUninstall/iterations:5/real_time",
                     "BM_DpkgInstallRemove/iterations:5/real_time", "<= 1.0", false},
                    {"updatekit install / dpkg -i (56 x 1 MB)", "BM_UpdatekitHalf/0/iterations:5/real_time",
                     "BM_DpkgHalf/0/iterations:5/real_time", "<= 1.0", false},
                    {"updatekit -uninstall / dpkg -r (56 x 1 MB)", "BM_UpdatekitHalf/1/iterations:5/real_time",
                     "BM_DpkgHalf/1/iterations:5/real_time", "<= 1.0", false}});
  });
  if (ready) benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const int status = reporter.finish();
  std::filesystem::remove_all(g_base);
  return status;
}
