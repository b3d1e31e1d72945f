// The node registry against its own building blocks, in the same run, on
// one node whose server ntnoded this program starts:
//
//   BM_reg_set_dword        RegSetValueEx of a DWORD (one transaction of the
//                           server's hive: rollback journal, full sync)
//   BM_sqlite_commit_row/0  one in-process SQLite commit of a row, same
//                           journal and sync, same file system
//   BM_sqlite_commit_row/1  the same in WAL with synchronous=NORMAL, the
//                           baseline of a registry written out lazily
//   BM_reg_query_dword      RegQueryValueEx of that DWORD
//   BM_socket_round_trip    a request and answer of the same sizes over a
//                           local stream socket to another process
//   BM_reg_save_load        RegSaveKey of a mounted 10,000-value hive into a
//                           new file, then RegLoadKey of that file
//   BM_sqlite_backup        SQLite's online backup of the same hive file
//                           into a new file, then opening it
//
// After the runs the ratios ours / baseline are printed.
// Its times are bound by the disk's syncs (scripts/bench: lane disk).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_echo.h"
#include "bench_hive.h"
#include "bench_ratio.h"
#include "bench_sqlite.h"
#include "hive.h"
#include "qdwin/node.h"
#include "qdwin/privilege_mask.h"
#include "qdwin/registry.h"

namespace {

using namespace qdwin;

constexpr int kValues = 10000;
// Sizes of the registry's DWORD query on the wire: request head, handle
// and name; answer head, type and the four bytes.
constexpr size_t kRequest = 12 + 4 + 4 + 5;
constexpr size_t kAnswer = 8 + 4 + 4 + 4;

struct node {
  std::string dir;
  pid_t server = -1;
  HKEY key = nullptr;

  node() {
    const char* t = getenv("TMPDIR");
    dir = std::string(t ? t : "/tmp") + "/ntreg_bench." + std::to_string(getpid());
    std::filesystem::create_directories(dir + "/drive/C/bench");
    setenv("QD_INSTANCE_DIR", dir.c_str(), 1);
    std::string ready = dir + "/ready";
    std::string program = program_path("ntnoded");
    server = fork();
    if (server == 0) {
      execl(program.c_str(), "ntnoded", ready.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 500 && !std::filesystem::exists(ready); ++i) usleep(10000);
    enabled_privileges() = PRIVILEGE_BACKUP | PRIVILEGE_RESTORE;
    RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Bench", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                    nullptr);
    make_hive();
  }
  ~node() {
    RegCloseKey(key);
    if (server > 0) {
      kill(server, SIGTERM);
      waitpid(server, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // The 10,000-value hive, written straight into a file of the hive schema
  // and mounted as HKLM\Big.
  void make_hive() {
    bench_hive_file file(dir + "/drive/C/bench/big.hiv");
    for (int i = 0; i < kValues; ++i) file.value(1, "value" + std::to_string(i), REG_DWORD, &i, 4);
    file.commit();
    RegLoadKeyA(HKEY_LOCAL_MACHINE, "Big", "C:\\bench\\big.hiv");
  }
};

node& the_node() {
  static node n;
  return n;
}

void BM_reg_set_dword(benchmark::State& state) {
  HKEY k = the_node().key;
  uint32_t v = 0;
  for (auto _ : state) {
    ++v;
    if (RegSetValueExA(k, "dword", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4) != 0)
      state.SkipWithError("RegSetValueEx failed");
  }
}
BENCHMARK(BM_reg_set_dword)->UseRealTime();

void BM_sqlite_commit_row(benchmark::State& state) {
  bench_sqlite_commit_row(state, the_node().dir + "/baseline");
}
BENCHMARK(BM_sqlite_commit_row)->Arg(0)->Arg(1)->UseRealTime();

void BM_reg_query_dword(benchmark::State& state) {
  HKEY k = the_node().key;
  uint32_t v = 7;
  RegSetValueExA(k, "dword", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4);
  for (auto _ : state) {
    DWORD size = 4;
    if (RegQueryValueExA(k, "dword", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size) != 0)
      state.SkipWithError("RegQueryValueEx failed");
  }
}
BENCHMARK(BM_reg_query_dword)->UseRealTime();

void BM_socket_round_trip(benchmark::State& state) {
  bench_socket_round_trip(state, kRequest, kAnswer);
}
BENCHMARK(BM_socket_round_trip)->UseRealTime();

void BM_reg_save_load(benchmark::State& state) {
  node& n = the_node();
  HKEY big = nullptr;
  RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Big", 0, KEY_READ, &big);
  std::string file = n.dir + "/drive/C/bench/saved.hiv";
  for (auto _ : state) {
    if (RegSaveKeyA(big, "C:\\bench\\saved.hiv", nullptr) != 0 ||
        RegLoadKeyA(HKEY_LOCAL_MACHINE, "Saved", "C:\\bench\\saved.hiv") != 0)
      state.SkipWithError("save or load failed");
    state.PauseTiming();
    RegUnLoadKeyA(HKEY_LOCAL_MACHINE, "Saved");
    std::filesystem::remove(file);
    state.ResumeTiming();
  }
  RegCloseKey(big);
}
BENCHMARK(BM_reg_save_load)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_sqlite_backup(benchmark::State& state) {
  node& n = the_node();
  std::string from = n.dir + "/drive/C/bench/big.hiv";
  std::string to = n.dir + "/drive/C/bench/backup.db";
  sqlite3* src = nullptr;
  sqlite3_open_v2(from.c_str(), &src, SQLITE_OPEN_READONLY, nullptr);
  for (auto _ : state) {
    sqlite3* dst = nullptr;
    sqlite3_open(to.c_str(), &dst);
    sqlite3_backup* b = sqlite3_backup_init(dst, "main", src, "main");
    sqlite3_backup_step(b, -1);
    sqlite3_backup_finish(b);
    sqlite3_close(dst);
    sqlite3* again = nullptr;
    sqlite3_open(to.c_str(), &again);
    sqlite3_exec(again, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
    sqlite3_close(again);
    state.PauseTiming();
    std::filesystem::remove(to);
    state.ResumeTiming();
  }
  sqlite3_close(src);
}
BENCHMARK(BM_sqlite_backup)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  the_node();
  return bench_ratio_main(
      argc, argv,
      {
          {std::string("RegSetValueEx DWORD / ") + kBenchSqliteDurable, "BM_reg_set_dword/real_time",
           "BM_sqlite_commit_row/0/real_time", "<= 1.5", false},
          // What a user compares a registry write with: a write that
          // reaches the disk lazily.
          {std::string("RegSetValueEx DWORD / ") + kBenchSqliteWal, "BM_reg_set_dword/real_time",
           "BM_sqlite_commit_row/1/real_time", "none", false},
          {"RegQueryValueEx / local socket round trip", "BM_reg_query_dword/real_time",
           "BM_socket_round_trip/real_time", "<= 2", false},
          {"RegSaveKey + RegLoadKey of 10,000 values / sqlite backup", "BM_reg_save_load/real_time",
           "BM_sqlite_backup/real_time", "<= 1.5", false},
      });
}
