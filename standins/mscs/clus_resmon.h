// clussvc's side of its resource monitors (mscs/resmon_wire.h): starts
// resrcmon processes on demand, serves their connections and hands their
// reports to the object model.
//
// Monitor numbers: 0 is the node's shared monitor; a resource whose
// SeparateMonitor is 1 has one of its own (a number the model gives it).
//
// Threads: send() from any thread (the model calls it under its mutex, so
// the host never calls the model while holding its own mutex); an
// accepting thread; one thread per running monitor that reads its reports
// and calls the events from there.
//
// Invariants:
//   1. A connection is served only when its peer (SO_PEERCRED) is of this
//      user and is the process started for the number its hello names.
//   2. Messages sent before a monitor's hello wait in its queue, in order.
//   3. A monitor ends (its connection ends, it gives no hello within
//      kHelloLimitMs, or a send to it would block): its process is killed,
//      its resources (those opened on it and not closed) go to lost() and
//      the next send to its number starts a new one.
//
// Monitor states: (none) --send--> Starting --hello--> Serving
//                 Starting|Serving --end--> (none), lost()
#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace mscs {

class monitor_host {
 public:
  static constexpr int kHelloLimitMs = 10000;

  struct events {
    // A monitor's report of resource id (resmon_wire kReport).
    std::function<void(const std::string& id, int32_t state, uint32_t code)> report;
    // Monitor n ended; ids were open on it.
    std::function<void(uint32_t n, const std::vector<std::string>& ids)> lost;
  };

  monitor_host() = default;
  ~monitor_host() { stop(); }

  // Listens on path; 0 or the errno-derived Windows error.
  uint32_t start(const std::string& path, events ev);
  // Kills the monitors and ends the threads; later sends are dropped.
  void stop();

  // Sends a message about resource id to monitor n, starting it first
  // when it is not running.
  void send(uint32_t n, uint32_t kind, const std::string& id, const std::string& more = {});
  // The process id of monitor n, 0 when none runs.
  uint32_t pid_of(uint32_t n);
  // A control of resource id (type: of the type named id) answered by the
  // DLL in monitor n within kControlLimitMs: its status, *out and *bytes
  // as the cluster's control calls give them.  ERROR_INVALID_FUNCTION
  // (the caller's own answer then) when the DLL has no entry or refuses
  // it, or no monitor n serves, or none answers in time.  Never called
  // under the model's mutex.
  uint32_t control(uint32_t n, const std::string& id, bool type, uint32_t code, const std::string& in,
                   uint32_t room, std::string* out, uint32_t* bytes);
  static constexpr int kControlLimitMs = 10000;

 private:
  struct monitor {
    uint32_t number = 0;
    uint32_t pid = 0;
    void* process = nullptr;  // qdwin::process_handle
    int fd = -1;              // once the hello came
    bool ended = false;
    std::vector<std::string> queued;  // framed messages before the hello
    std::set<std::string> open;       // resources opened on it
    std::thread thread;
  };
  std::shared_ptr<monitor> launch(uint32_t n);  // under mu_
  void accept_loop();
  void run(std::shared_ptr<monitor> m);
  bool write_all(int fd, const std::string& msg);

  events ev_;
  int listen_fd_ = -1;
  std::string path_;
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::map<uint32_t, std::shared_ptr<monitor>> monitors_;
  std::vector<std::shared_ptr<monitor>> ended_;  // threads to join
  struct answer {
    bool done = false;
    uint32_t status = 1, bytes = 0;
    std::string out;
  };
  std::map<uint32_t, answer> calls_;  // control calls waiting, by number
  uint32_t next_call_ = 1;
};

}  // namespace mscs
