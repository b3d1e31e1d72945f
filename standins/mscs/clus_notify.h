// The cluster service's notification ports: each port's registrations and
// its queue of changes not yet fetched.
//
// Threads: every connection thread calls in (raise from the handlers and
// the transition thread, get from the client's thread); one mutex guards
// the table, get waits on the port's condition.
//
// Invariants:
//   1. A queue holds at most kMaxQueued events; raising one more drops the
//      oldest and counts it in the port's dropped count.
//   2. An event is queued once per port however many registrations take it,
//      with the notify key of the newest registration that takes it.
//   3. A closed port is out of the table; a get waiting on it returns 6.
//
// Matching: a registration without an object takes every event of its
// filter's bits; one on an object takes the object bits for that object's
// name (without case), and the handle-close bit for its handle; one on a
// key takes the registry bits for the key's path, and with
// CLUSTER_CHANGE_REGISTRY_SUBTREE for every path below it too.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace mscs {

struct notify_event {
  uint64_t key = 0;
  uint32_t filter = 0;  // one change bit
  std::string name;     // the object's name or a key path
};

struct port_stats {
  uint32_t port, queued, dropped;
};

class notify_hub {
 public:
  static constexpr size_t kMaxQueued = 65536;

  // A new port (its number, never 0) or, with port given, a registration
  // without object added to it (6 when there is none).  handle: the handle
  // whose close the handle-close bit reports (0: none).
  uint32_t create(uint32_t port, uint32_t filter, uint64_t key, uint32_t handle, uint32_t owner,
                  uint32_t* out);
  // A registration on an object (name) or a key (path, is_key).
  uint32_t add(uint32_t port, uint32_t filter, uint64_t key, uint32_t handle, bool is_key,
               const std::string& name);
  // 0 with the event taken; 258 when ms passed (0xFFFFFFFF: no end); 6
  // when the port is or becomes closed; 234 with *needed (characters with
  // the terminator) when room is too small, the event kept.
  uint32_t get(uint32_t port, uint32_t ms, uint32_t room, notify_event* out, uint32_t* needed);
  uint32_t close(uint32_t port);
  // Closes every port whose owner is this connection.
  void close_owned(uint32_t owner);
  // Closes every port (the service stops): waiting gets return 6.
  void close_all();

  void raise(uint32_t bit, const std::string& name);
  // The handle-close change of a handle that closed.
  void handle_closed(uint32_t handle, const std::string& name);
  std::vector<port_stats> stats();

 private:
  struct registration {
    uint32_t filter;
    uint64_t key;
    uint32_t handle;  // 0, or the handle it watches
    bool has_object;
    bool is_key;
    std::string name;  // folded
  };
  struct port {
    uint32_t owner;
    std::vector<registration> regs;
    std::deque<notify_event> queue;
    uint32_t dropped = 0;
    bool closed = false;
    std::condition_variable cv;
  };
  void push(port& p, const notify_event& e);

  std::mutex mu_;
  std::map<uint32_t, std::shared_ptr<port>> ports_;
  uint32_t next_ = 1;
};

// Names compare without case (ASCII folding, as the hive's keys).
std::string fold(const std::string& s);

}  // namespace mscs
