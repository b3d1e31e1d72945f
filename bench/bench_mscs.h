// A node of the simulated Microsoft cluster for the benchmark programs:
// its directory under TMPDIR (else /tmp), ntnoded and ntsvcd started, the
// cluster set up by mscssetup, clussvc started with -noquorumlogging and
// the cluster opened; the destructor stops and removes it all.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "qdwin/cluster.h"
#include "qdwin/node.h"
#include "qdwin/svc.h"

// Starts the installation's program name with args.
inline pid_t bench_mscs_run(const std::string& name, const std::vector<std::string>& args) {
  const std::string program = qdwin::program_path(name);
  const pid_t pid = fork();
  if (pid == 0) {
    // argv[0] is the bare name while execv gets the full path; the list must end with a null
    // pointer.
    std::vector<char*> argv{const_cast<char*>(name.c_str())};
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // Reached only when execv fails; _exit keeps the child from running the parent's exit
    // handlers. The caller still gets a valid pid, so the failure shows only in the wait status.
    _exit(127);
  }
  return pid;
}

// The constructor does not throw when a step fails: it leaves the handles null, so cluster is to
// be checked before use.
struct mscs_bench_node {
  std::string dir;
  pid_t registry = -1, manager = -1;
  qdwin::SC_HANDLE scm = nullptr, svc = nullptr;
  qdwin::HCLUSTER cluster = nullptr;

  explicit mscs_bench_node(const char* name) {
    using namespace qdwin;
    const char* t = getenv("TMPDIR");
    // The process id keeps concurrent runs apart: name "b" in process 42 without TMPDIR gives
    // /tmp/b.42.
    dir = std::string(t ? t : "/tmp") + "/" + name + "." + std::to_string(getpid());
    std::filesystem::create_directories(dir + "/drive/C/WINNT");
    // Set before the first fork, since the servers and the setup program inherit this environment.
    setenv("QD_INSTANCE_DIR", dir.c_str(), 1);
    setenv("SystemRoot", "C:\\WINNT", 1);
    registry = start_server("ntnoded", dir + "/ntnoded.ready");
    manager = start_server("ntsvcd", dir + "/ntsvcd.ready");
    const pid_t setup = bench_mscs_run("mscssetup", {"BENCH", "1"});
    int status = 0;
    waitpid(setup, &status, 0);
    scm = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    svc = scm ? OpenService(scm, "clussvc", SERVICE_ALL_ACCESS) : nullptr;
    const char* args[] = {"-noquorumlogging"};
    if (svc) StartService(svc, 1, args);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The service may still be starting when StartService returns, so the open is retried every 10
    // ms; after 10 s cluster stays null.
    while (!cluster && std::chrono::steady_clock::now() < end) {
      cluster = OpenCluster(nullptr);
      if (!cluster) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  mscs_bench_node(const mscs_bench_node&) = delete;
  mscs_bench_node& operator=(const mscs_bench_node&) = delete;
  ~mscs_bench_node() {
    using namespace qdwin;
    if (cluster) CloseCluster(cluster);
    SERVICE_STATUS st;
    if (svc) ControlService(svc, SERVICE_CONTROL_STOP, &st);
    // The service gets up to 10 s to stop while its manager still runs to answer the queries.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (svc && QueryServiceStatus(svc, &st) && st.dwCurrentState != SERVICE_STOPPED &&
           std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (svc) CloseServiceHandle(svc);
    if (scm) CloseServiceHandle(scm);
    // Reverse of the start order. The p > 0 test matters because kill with -1 would signal every
    // process it may.
    for (pid_t p : {manager, registry})
      if (p > 0) {
        kill(p, SIGTERM);
        waitpid(p, nullptr, 0);
      }
    // With an error_code remove_all reports failure without throwing a filesystem error out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

 private:
  static pid_t start_server(const std::string& name, const std::string& ready) {
    const pid_t pid = bench_mscs_run(name, {ready});
    // At most 500 waits of 10 ms, about 5 s; the pid is returned even if the ready file never
    // appears.
    for (int i = 0; i < 500 && !std::filesystem::exists(ready); ++i) usleep(10000);
    return pid;
  }
};
