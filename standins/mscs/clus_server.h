// clussvc's server of the cluster library: the local socket of the node's
// run directory (mscs/clus_wire.h), one thread per connection, the table of
// handles and the requests' handlers over the object model.
//
// Threads: start() runs the accepting thread; each connection runs on its
// own; stop() (the service's control thread) ends them all.
//
// Invariants:
//   1. Only a peer of this process's user is served (SO_PEERCRED); another
//      is closed unanswered.
//   2. A handle names one object, key or the cluster, and belongs to one
//      connection; it closes with kClose or when that connection ends, and
//      its handle-close change is raised then.
//   3. Every registry key a handle holds is closed before stop() returns.
//   4. At most kMaxConnections connections are served at once.
//   5. A request is read whole within kReadLimitMs, is at most
//      clus_wire::kMaxBody bytes, and each of its fields within its bound;
//      else the connection ends (a field over its bound: 87).
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clus_model.h"
#include "clus_notify.h"

namespace mscs {

// A local stream socket listening on path (a file left there is replaced):
// 0 and *fd, or the Windows error.
uint32_t listen_local(const std::string& path, int* fd);

class clus_server {
 public:
  static constexpr int kReadLimitMs = 10000;
  static constexpr size_t kMaxConnections = 256;  // more are closed at once

  clus_server(cluster_model* model, notify_hub* hub) : model_(model), hub_(hub) {}
  ~clus_server() { stop(); }

  // Listens on path; 0 or the errno-derived Windows error.
  uint32_t start(const std::string& path);
  void stop();

 private:
  struct handle {
    uint32_t conn;
    uint32_t kind;      // clus_wire::kind
    std::string id;     // object id, type name; the key's path below the root
    qdwin::HKEY key = nullptr;  // kKey: the open key
  };
  void accept_loop();
  void serve(int fd, uint32_t conn);
  // One request: its answer's status and fields.
  uint32_t handle_request(uint32_t conn, uint32_t op, qdwin::ntreg_wire::reader& r, std::string& out);
  uint32_t add_handle(uint32_t conn, uint32_t kind, const std::string& id, qdwin::HKEY key);
  bool find(uint32_t conn, uint32_t h, uint32_t kind, handle* out);
  // The object handle's kind and id (any object kind).
  bool find_object(uint32_t conn, uint32_t h, handle* out);
  uint32_t close_handle(uint32_t conn, uint32_t h);
  void close_connection(uint32_t conn);

  cluster_model* model_;
  notify_hub* hub_;
  int listen_fd_ = -1;
  std::string path_;
  std::thread acceptor_;
  std::mutex mu_;
  std::map<uint32_t, handle> handles_;
  std::map<uint32_t, int> conns_;  // live connections' sockets
  std::vector<std::thread> threads_;
  uint32_t next_handle_ = 1, next_conn_ = 1;
  std::atomic<bool> stopping_{false};
  std::atomic<int64_t> hang_until_ms_{0};
};

}  // namespace mscs
