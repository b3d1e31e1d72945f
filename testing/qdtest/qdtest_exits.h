// Test support: the exit status of a process that is not the test's child
// (a daemon that daemon control started, ended by a stop), as the kernel
// reports every process's end on its process-events connector.  Needs root
// (the connector's listeners must be); ok() says whether it listens.
//
// Construct it before the ends can happen: one reader thread takes every
// event from then on and keeps the statuses of the watched pids only.
// Bounded: wait() gives up after its limit; the destructor ends the reader
// within 100 ms.
#pragma once
#include <sys/types.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qdtest {

class exit_watch {
 public:
  explicit exit_watch(const std::vector<pid_t>& pids);
  ~exit_watch();
  exit_watch(const exit_watch&) = delete;
  exit_watch& operator=(const exit_watch&) = delete;

  bool ok() const { return fd_ >= 0; }
  const std::string& why_not() const { return why_not_; }  // when !ok()

  // pid's wait status (WIFEXITED, WEXITSTATUS apply) once the process
  // (its thread group) has ended; -1 when it has not within timeout_ms,
  // or when events were dropped before it came (the kernel's queue full)
  // or the watch is not ok.
  int wait(pid_t pid, int timeout_ms);
  // A wait status as words: "exit N", "signal N", "unknown" for -1.
  static std::string text(int status);

 private:
  void read_events();

  int fd_ = -1;
  std::string why_not_;
  std::mutex m_;
  std::condition_variable cv_;
  std::map<pid_t, int> status_;  // watched pid -> status, -1 while it runs
  bool lost_ = false;
  bool stop_ = false;
  std::thread reader_;
};

}  // namespace qdtest
