// Test support of the topology client: the node's settings databases, a
// scripted daemon inside the test process (it serves the session and owns
// the segments, so tests see every byte the client sends and choose every
// byte it reads), configuration messages, and the stand-in daemon qdtsd as
// a real process.
#pragma once

#include <arpa/inet.h>
#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qdpl_session.h"
#include "qdts.h"

namespace qdts_test {

using bytes = std::vector<char>;

uint32_t ip(const char* dotted);
void put32(bytes& b, int offset, int32_t v);
int32_t get32(const bytes& b, int offset);

// Writes the meta, cluster and computer databases of the current instance
// directory: local_comm = server; the segment names, when not empty.
void write_settings(const std::string& server, const std::string& config_segment = "",
                    const std::string& route_segment = "");
// Writes raw text as the cluster / computer database (for bad settings).
void write_cluster_db(const std::string& text);
void write_computer_db(const std::string& text);

// The kernel-object name of a logical segment name.
std::string object_name(const std::string& logical);

// A configuration message: N nodes, W per node, adapter a configured with
// address 127.0.(a / 200).(a % 200 + 10) unless listed in `missing`, on
// network a % W, typed "en<column>"; networks 0..M-1 named "net<n>", typed
// "ethernet".
struct topology_layout {
  int my_node = 0;
  int nodes = 4;
  int per_node = 2;
  int networks = 2;
  std::vector<int> missing;
  int type = 0;
};
bytes config_message(const topology_layout& layout);
uint32_t adapter_address(int adapter);

// An event message: node flags or adapter members (address, instance).
bytes node_event(int type, const std::string& name, const std::vector<int>& flags);
bytes adapter_event(int type, const std::string& name,
                    const std::vector<std::pair<uint32_t, int>>& members, uint32_t leader = 0,
                    int group_id = 0, int status = 0);
bytes typed_message(int type, int status_word = 0);

// A daemon scripted by the test: serves `server`, answers request 21 with
// `config` and keeps every request it receives.  The segments: 16-byte
// configuration segment with `entries` route entries.
class fake_daemon {
 public:
  fake_daemon(const std::string& server, bytes config, int entries);
  ~fake_daemon();

  // Sends a message to the client (any time after it connected).
  bool send(const bytes& message);
  // Queues a reply sent when the next request with that code arrives.
  void reply_on(int code, bytes message);
  // Waits (bounded) until n requests have arrived; gives them.
  std::vector<bytes> requests(size_t n, int timeout_ms = 5000);
  // Closes the client's session (as if the daemon died).
  void drop_session();

  char* config_segment() { return static_cast<char*>(_config_seg); }
  char* route_segment() { return static_cast<char*>(_route_seg); }
  // Writes route entry i (sequence number, count, flag, addresses).
  void write_entry(int i, uint32_t seq, int16_t count, int16_t flag, uint32_t first_address);
  void set_sequence(uint32_t word0, uint32_t word1);

 private:
  void run();
  std::string _name;
  std::atomic<bool> _drop{false};
  qdpl_server _server = nullptr;
  qdpl_session _session = nullptr;
  bytes _config;
  std::mutex _lock;
  std::condition_variable _cv;
  std::vector<bytes> _requests;
  std::deque<std::pair<int, bytes>> _replies;
  std::mutex _write_lock;
  bool _connected = false;
  std::thread _thread;
  qdpl_mem _config_mem = nullptr, _route_mem = nullptr;
  void* _config_seg = nullptr;
  void* _route_seg = nullptr;
};

// A UDP port free on the loopback addresses at the time of the call.
int free_udp_port();

// Configuration text for the stand-in of node `my` of a cluster whose node
// n has adapters at 127.0.0.(base + n * per_node + c) (c < per_node).
std::string standin_conf(const std::string& server, int my, int nodes, int per_node, int base,
                         int port, int interval_ms, int missed);
// Starts qdtsd for the instance directory dir (its qdtsd.conf written from
// text) and waits until it serves `server`; the pid, or -1.
int start_standin(const std::string& dir, const std::string& text, const std::string& server);

}  // namespace qdts_test
