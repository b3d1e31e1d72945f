// The service manager against its building blocks, in the same run, on one
// node whose ntnoded and ntsvcd this program starts:
//
//   BM_start_service        StartService of svcstub until QueryServiceStatus
//                           reads RUNNING (the stop that follows untimed)
//   BM_spawn_first_byte     posix_spawn of the same program until its first
//                           byte arrives on a pipe (it is not a started
//                           service, so it says why at once), reaped untimed
//   BM_interrogate          ControlService(INTERROGATE) of the running stub:
//                           client -> manager -> the service's handler and back
//   BM_socket_round_trip    a request and answer of the same sizes over a
//                           local stream socket to another process (one hop)
//   BM_pipe_message         a 984-byte message and a 984-byte answer over a
//                           named pipe ("\\.\pipe\ntsvc_bench", message
//                           mode) to an echoing server process
//   BM_seqpacket_message    the same over a raw SOCK_SEQPACKET socket pair
//
// After the runs the ratios ours / baseline are printed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "bench_echo.h"
#include "bench_ratio.h"
#include "qdwin/file.h"
#include "qdwin/node.h"
#include "qdwin/pipe.h"
#include "qdwin/svc.h"

extern char** environ;

namespace {

using namespace qdwin;

// Sizes of an INTERROGATE on the wire: the request (head, handle, control)
// and the answer (head, the seven status words).
constexpr size_t kRequest = 12 + 4 + 4;
constexpr size_t kAnswer = 8 + 7 * 4;

pid_t start_server(const std::string& name, const std::string& ready) {
  const std::string program = program_path(name);
  const pid_t pid = fork();
  if (pid == 0) {
    execl(program.c_str(), name.c_str(), ready.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  for (int i = 0; i < 500 && !std::filesystem::exists(ready); ++i) usleep(10000);
  return pid;
}

struct node {
  std::string dir, stub;
  pid_t registry = -1, manager = -1;
  SC_HANDLE scm = nullptr, bench = nullptr, running = nullptr;

  node() {
    const char* t = getenv("TMPDIR");
    dir = std::string(t ? t : "/tmp") + "/ntsvc_bench." + std::to_string(getpid());
    std::filesystem::create_directories(dir + "/drive/C/bench");
    setenv("QD_INSTANCE_DIR", dir.c_str(), 1);
    // svcstub is a test program: <build>/tests beside <build>/bin.
    stub = std::filesystem::path(program_path("ntsvcd")).parent_path().parent_path().string() +
           "/tests/svcstub";
    std::filesystem::create_symlink(stub, dir + "/drive/C/bench/svcstub");
    registry = start_server("ntnoded", dir + "/ntnoded.ready");
    manager = start_server("ntsvcd", dir + "/ntsvcd.ready");
    scm = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    bench = make("bench");
    running = make("running");
    StartService(running, 0, nullptr);
    wait_state(running, SERVICE_RUNNING);
  }
  ~node() {
    SERVICE_STATUS st;
    ControlService(running, SERVICE_CONTROL_STOP, &st);
    wait_state(running, SERVICE_STOPPED);
    CloseServiceHandle(running);
    CloseServiceHandle(bench);
    CloseServiceHandle(scm);
    for (pid_t p : {manager, registry})
      if (p > 0) {
        kill(p, SIGTERM);
        waitpid(p, nullptr, 0);
      }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  SC_HANDLE make(const char* name) {
    SC_HANDLE s = CreateService(scm, name, nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                "C:\\bench\\svcstub.exe", nullptr, nullptr, nullptr, nullptr,
                                nullptr);
    return s ? s : OpenService(scm, name, SERVICE_ALL_ACCESS);
  }
  // Polls the state (at most 10 s); true once it is reached.
  static bool wait_state(SC_HANDLE s, DWORD state) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    SERVICE_STATUS st{};
    while (std::chrono::steady_clock::now() < end) {
      if (QueryServiceStatus(s, &st) && st.dwCurrentState == state) return true;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return false;
  }
};

node& the_node() {
  static node n;
  return n;
}

void BM_start_service(benchmark::State& state) {
  node& n = the_node();
  for (auto _ : state) {
    if (!StartService(n.bench, 0, nullptr)) {
      state.SkipWithError(("StartService failed with " + std::to_string(get_last_error())).c_str());
      break;
    }
    if (!node::wait_state(n.bench, SERVICE_RUNNING)) {
      state.SkipWithError("the service did not reach RUNNING");
      break;
    }
    state.PauseTiming();
    SERVICE_STATUS st;
    ControlService(n.bench, SERVICE_CONTROL_STOP, &st);
    node::wait_state(n.bench, SERVICE_STOPPED);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_start_service)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_spawn_first_byte(benchmark::State& state) {
  node& n = the_node();
  char* argv[] = {const_cast<char*>("svcstub"), nullptr};
  for (auto _ : state) {
    int p[2];
    if (pipe(p) != 0) break;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_adddup2(&fa, p[1], 2);
    posix_spawn_file_actions_addclose(&fa, p[0]);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, n.stub.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    close(p[1]);
    char c;
    if (rc != 0 || read(p[0], &c, 1) != 1) state.SkipWithError("no first byte");
    state.PauseTiming();
    close(p[0]);
    if (pid > 0) waitpid(pid, nullptr, 0);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_spawn_first_byte)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_interrogate(benchmark::State& state) {
  node& n = the_node();
  SERVICE_STATUS st{};
  for (auto _ : state)
    if (!ControlService(n.running, SERVICE_CONTROL_INTERROGATE, &st)) {
      state.SkipWithError("INTERROGATE failed");
      break;
    }
}
BENCHMARK(BM_interrogate)->UseRealTime();

void BM_socket_round_trip(benchmark::State& state) {
  bench_socket_round_trip(state, kRequest, kAnswer);
}
BENCHMARK(BM_socket_round_trip)->UseRealTime();

constexpr uint32_t kMessage = 984;
const char kPipe[] = "\\\\.\\pipe\\ntsvc_bench";

void BM_pipe_message(benchmark::State& state) {
  the_node();
  const std::string ready = the_node().dir + "/pipe.ready";
  const pid_t server = fork();
  if (server == 0) {
    fhandle p = CreateNamedPipe(kPipe, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE,
                                1, 4096, 4096, 0, nullptr);
    if (!p) _exit(1);
    close(open(ready.c_str(), O_WRONLY | O_CREAT, 0600));
    if (!ConnectNamedPipe(p)) _exit(2);
    char buf[kMessage];
    uint32_t n = 0;
    while (read_file(p, buf, sizeof buf, &n) && n > 0)
      if (!write_file(p, buf, n, &n)) break;
    _exit(0);
  }
  for (int i = 0; i < 500 && !std::filesystem::exists(ready); ++i) usleep(10000);
  fhandle c = create_file(kPipe, GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, false);
  const uint32_t mode = PIPE_READMODE_MESSAGE;
  if (!c || !SetNamedPipeHandleState(c, &mode, nullptr, nullptr)) state.SkipWithError("no pipe");
  char msg[kMessage] = {}, ans[kMessage];
  for (auto _ : state) {
    uint32_t n = 0;
    if (!c || !write_file(c, msg, sizeof msg, &n) || !read_file(c, ans, sizeof ans, &n) ||
        n != kMessage) {
      state.SkipWithError("pipe message failed");
      break;
    }
  }
  if (c) close_handle(c);
  waitpid(server, nullptr, 0);
  std::filesystem::remove(ready);
}
BENCHMARK(BM_pipe_message)->UseRealTime();

void BM_seqpacket_message(benchmark::State& state) {
  int sv[2];
  socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv);
  const pid_t echo = fork();
  if (echo == 0) {
    close(sv[0]);
    char buf[kMessage];
    ssize_t n;
    while ((n = read(sv[1], buf, sizeof buf)) > 0)
      if (write(sv[1], buf, size_t(n)) != n) break;
    _exit(0);
  }
  close(sv[1]);
  char msg[kMessage] = {}, ans[kMessage];
  for (auto _ : state)
    if (write(sv[0], msg, sizeof msg) != ssize_t(sizeof msg) ||
        read(sv[0], ans, sizeof ans) != ssize_t(sizeof ans))
      state.SkipWithError("echo failed");
  close(sv[0]);
  waitpid(echo, nullptr, 0);
}
BENCHMARK(BM_seqpacket_message)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  the_node();
  return bench_ratio_main(
      argc, argv,
      {
          {"StartService to RUNNING / posix_spawn to first byte", "BM_start_service/real_time",
           "BM_spawn_first_byte/real_time", "<= 2", false},
          {"ControlService(INTERROGATE) / local socket round trip", "BM_interrogate/real_time",
           "BM_socket_round_trip/real_time", "<= 3", false},
          {"984-byte pipe message and answer / SOCK_SEQPACKET pair", "BM_pipe_message/real_time",
           "BM_seqpacket_message/real_time", "<= 1.2", false},
      });
}
