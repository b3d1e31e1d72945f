// Test doubles for qdrm's seams: a static topology, an in-memory network
// with taps that drop, duplicate or record datagrams, a lossy wrapper of a
// real network, and clocks that tests set or speed up.  Plus a harness that
// runs several nodes (library instances) in one process.
//
// Single-threaded, like the library.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "qdrm.h"
#include "qdrm_seams.h"

namespace qdrm_test {

uint32_t ip(const char* dotted);

// Node i has the addresses addresses[i] (the last one is its route); an
// empty list: no route and no address.
class static_topology : public qdrm_topology {
 public:
  static_topology(short me, std::vector<std::vector<uint32_t>> addresses)
      : me_(me), addresses_(std::move(addresses)) {}
  bool my_node(short* node, int* error) override;
  bool ip_route(short node, uint32_t addresses[11], short* count) override;
  bool node_has_address(short node, uint32_t address) override;

  short me_;
  bool fail_my_node_ = false;
  std::vector<std::vector<uint32_t>> addresses_;
};

// "a.b.c.d,e.f.g.h,..." -> one address per node.
std::vector<std::vector<uint32_t>> parse_addresses(const std::string& list);

struct datagram {
  sockaddr_in from;
  sockaddr_in to;
  std::string bytes;
};

// One in-memory network of sockets (address, port).  A tap sees every
// datagram sent and returns how many copies to deliver (0 drops it).
class fake_hub {
 public:
  std::function<int(const datagram&)> tap;
  std::vector<datagram> sent;  // every datagram offered, when recording
  bool record = false;

  int open(uint32_t address, uint16_t port);
  void close(int s);
  // Puts a datagram into the queue of the socket bound to `to` (forgeries).
  void inject(const sockaddr_in& from, const sockaddr_in& to, const std::string& bytes);
  bool pending(int s) const;
  bool any_pending() const;

  struct sock {
    uint32_t address;
    uint16_t port;
    std::deque<datagram> queue;
  };
  std::map<int, sock> sockets;
  int next = 100;
};

// The seam of one node on a fake_hub.
class fake_net : public qdrm_net {
 public:
  fake_net(fake_hub& hub, uint32_t address) : hub_(hub), address_(address) {}
  int startup(int* max_datagram) override;
  void cleanup() override {}
  bool service_port(const char* name, uint16_t* port, int* error) override;
  int open(uint16_t port, int* error, int* step) override;
  void close(int socket) override;
  int wait_readable(int socket, int seconds, int* error) override;
  int receive(int socket, void* buffer, int size, sockaddr_in* from, int* error) override;
  int send(int socket, const void* buffer, int size, const sockaddr_in& to, int* error) override;

  fake_hub& hub_;
  uint32_t address_;
  int max_datagram_ = 65507;
  int startup_error_ = 0;
  int open_error_ = 0;
  int open_step_ = 0;
  int send_error_ = 0;
  uint16_t opened_port_ = 0;                 // network order
  std::map<std::string, uint16_t> services;  // name -> port (host order)
};

// Drops and duplicates a share of the datagrams a real network sends.
class lossy_net : public qdrm_net {
 public:
  lossy_net(qdrm_net* inner, int drop_percent, int dup_percent, unsigned seed)
      : inner_(inner), drop_(drop_percent), dup_(dup_percent), rng_(seed) {}
  int startup(int* max_datagram) override { return inner_->startup(max_datagram); }
  void cleanup() override { inner_->cleanup(); }
  bool service_port(const char* name, uint16_t* port, int* error) override {
    return inner_->service_port(name, port, error);
  }
  int open(uint16_t port, int* error, int* step) override {
    return inner_->open(port, error, step);
  }
  void close(int socket) override { inner_->close(socket); }
  int wait_readable(int socket, int seconds, int* error) override {
    return inner_->wait_readable(socket, seconds, error);
  }
  int receive(int socket, void* buffer, int size, sockaddr_in* from, int* error) override {
    return inner_->receive(socket, buffer, size, from, error);
  }
  int receive_queued(int socket, void* buffer, int size, sockaddr_in* from, int* error) override {
    return inner_->receive_queued(socket, buffer, size, from, error);
  }
  int send(int socket, const void* buffer, int size, const sockaddr_in& to, int* error) override;

  qdrm_net* inner_;
  int drop_;
  int dup_;
  std::mt19937 rng_;
  uint64_t dropped_ = 0;
  uint64_t duplicated_ = 0;
};

class manual_clock : public qdrm_clock {
 public:
  void now(int* seconds, int* milliseconds) override {
    *seconds = static_cast<int>(ms_ / 1000);
    *milliseconds = static_cast<int>(ms_ % 1000);
  }
  void advance_ms(long long ms) { ms_ += ms; }
  long long ms_ = 1000;
};

// Real time, `scale` times faster (one library second lasts 1/scale s).
class scaled_clock : public qdrm_clock {
 public:
  explicit scaled_clock(int scale);
  void now(int* seconds, int* milliseconds) override;
  int scale_;
  long long start_ns_;
};

// Several nodes in one process, each a library instance on one fake hub
// with a shared manual clock.  Node i has address 127.0.0.(i + 2) and node
// number i.
class cluster {
 public:
  struct delivery {
    int from;
    std::string data;
    PrmMsgHeader header;
  };
  struct node {
    qdrm_instance* instance = nullptr;
    std::unique_ptr<static_topology> topology;
    std::unique_ptr<fake_net> net;
    int sock = -1;
    std::vector<PrmResult> results;
    std::vector<delivery> delivered;
    std::vector<int> recv_results;  // every PrmRecv result but delivery
  };

  explicit cluster(int nodes, const char* service = "5000");
  ~cluster();

  // Runs fn with node i's instance current.
  void with(int i, const std::function<void()>& fn);
  // (Re)initialises node i: 0 or PrmInit's code.
  int init(int i, int interval = 1, int limit = PRM_UNLIMITED);
  // Delivers every queued datagram until the network is quiet (bounded).
  void pump(int max_rounds = 100000);
  // Advances the clock by ms, runs PrmRetry on every node, pumps.
  void tick(long long ms = 1100);
  int send(int from, int to, const std::string& data, int handle, unsigned long options = 0);

  fake_hub hub;
  manual_clock clock;
  std::vector<node> nodes;
  std::string service;
};

// A UDP port that every one of the dotted addresses can bind (probed
// without address reuse, so a port that any socket holds is skipped); 0
// when none was found.
uint16_t free_udp_port(const std::vector<std::string>& addresses);

// The header of a datagram's bytes.
PrmMsgHeader header_of(const std::string& bytes);

// bytes (a header and data) with the trailer a node of the test's cluster
// adds: one sender of the process, its counter rising with every call.
std::string sealed(const std::string& bytes);

}  // namespace qdrm_test
