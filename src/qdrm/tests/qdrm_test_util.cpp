/*
 * Runs several nodes of the library in one process, with no real sockets and mostly no real time.
 * A cluster gives each node its own library instance, address table and network object, while one
 * hub of queues and one hand-set clock are shared. A send goes from the instance through its
 * fake_net to the hub, which queues it at the bound destination until pump lets the receiving
 * instance read it. Calls into the library go through cluster::with, which selects the instance
 * and notes the node for the result callback. A node has to be initialised before it can send or
 * receive.
 */
#include "qdrm_test_util.h"

#include <stdexcept>

#include "qdkey.h"
#include "qdtest.h"

#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <sstream>

namespace qdrm_test {

namespace {

// The result callback gets no context argument, so these two globals tell it which cluster and
// node a result belongs to. A new cluster overwrites the pointer, so only one can collect results
// at a time.
cluster* g_cluster = nullptr;
int g_active = -1;

void cluster_callback(PrmResult r) {
  // A result reported while no node is selected by cluster::with is dropped.
  if (g_cluster && g_active >= 0) g_cluster->nodes[g_active].results.push_back(r);
}

long long monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

}  // namespace

uint32_t ip(const char* dotted) { return inet_addr(dotted); }

bool static_topology::my_node(short* node, int* error) {
  if (fail_my_node_) {
    *error = 9;
    return false;
  }
  *node = me_;
  return true;
}

bool static_topology::ip_route(short node, uint32_t addresses[11], short* count) {
  if (node < 0 || static_cast<size_t>(node) >= addresses_.size() || addresses_[node].empty())
    return false;
  const auto& a = addresses_[node];
  // The caller's array holds 11 entries, so a longer list is cut: 14 addresses fill 11 slots and
  // report a count of 11.
  const size_t n = a.size() > 11 ? 11 : a.size();
  for (size_t i = 0; i < n; ++i) addresses[i] = a[i];
  *count = static_cast<short>(n);
  return true;
}

bool static_topology::node_has_address(short node, uint32_t address) {
  if (node < 0 || static_cast<size_t>(node) >= addresses_.size()) return false;
  for (uint32_t a : addresses_[node])
    if (a == address) return true;
  return false;
}

std::vector<std::vector<uint32_t>> parse_addresses(const std::string& list) {
  std::vector<std::vector<uint32_t>> out;
  std::stringstream in(list);
  for (std::string item; std::getline(in, item, ',');) out.push_back({ip(item.c_str())});
  return out;
}

// Refuses an address and port pair that is already bound, which lets inject stop at its first
// match. Numbers count up from 100 and are not reused, so a closed socket's number cannot reach a
// later socket.
int fake_hub::open(uint32_t address, uint16_t port) {
  for (const auto& [s, k] : sockets)
    if (k.address == address && k.port == port) return -1;
  const int s = next++;
  sockets[s] = sock{address, port, {}};
  return s;
}

void fake_hub::close(int s) { sockets.erase(s); }

// A datagram for an address and port that nobody has bound vanishes without an error, as with UDP.
// Both sides of the port comparison are in network order.
void fake_hub::inject(const sockaddr_in& from, const sockaddr_in& to, const std::string& bytes) {
  for (auto& [s, k] : sockets)
    if (k.address == to.sin_addr.s_addr && k.port == to.sin_port) {
      k.queue.push_back(datagram{from, to, bytes});
      return;
    }
}

bool fake_hub::pending(int s) const {
  auto it = sockets.find(s);
  return it != sockets.end() && !it->second.queue.empty();
}

bool fake_hub::any_pending() const {
  for (const auto& [s, k] : sockets)
    if (!k.queue.empty()) return true;
  return false;
}

int fake_net::startup(int* max_datagram) {
  *max_datagram = max_datagram_;
  return startup_error_;
}

bool fake_net::service_port(const char* name, uint16_t* port, int* error) {
  auto it = services.find(name);
  if (it == services.end()) {
    *error = 11004;
    return false;
  }
  *port = htons(it->second);
  return true;
}

int fake_net::open(uint16_t port, int* error, int* step) {
  opened_port_ = port;
  // A test's forced failure comes before the hub is touched, so no socket is left behind; the
  // requested port has been noted by then.
  if (open_error_) {
    *error = open_error_;
    *step = open_step_;
    return -1;
  }
  const int s = hub_.open(address_, port);
  if (s < 0) {
    *error = 10048;  // WSAEADDRINUSE
    *step = 3;
  }
  return s;
}

void fake_net::close(int socket) { hub_.close(socket); }

int fake_net::wait_readable(int socket, int seconds, int* error) {
  if (!hub_.sockets.count(socket)) {
    *error = 10038;
    return -1;
  }
  // The timeout is ignored: the answer comes at once, since nothing else in this single thread
  // could fill the queue during a wait.
  return hub_.pending(socket) ? 1 : 0;
}

int fake_net::receive(int socket, void* buffer, int size, sockaddr_in* from, int* error) {
  auto it = hub_.sockets.find(socket);
  if (it == hub_.sockets.end() || it->second.queue.empty()) {
    *error = 10035;  // WSAEWOULDBLOCK
    return -1;
  }
  datagram d = std::move(it->second.queue.front());
  it->second.queue.pop_front();
  // Copies no more than the buffer holds but returns the full length, so the caller can detect a
  // cut: a 100-byte datagram read into 60 bytes copies 60 and returns 100.
  const size_t n = d.bytes.size() < static_cast<size_t>(size) ? d.bytes.size() : size;
  std::memcpy(buffer, d.bytes.data(), n);
  *from = d.from;
  return static_cast<int>(d.bytes.size());
}

int fake_net::send(int socket, const void* buffer, int size, const sockaddr_in& to, int* error) {
  if (send_error_) {
    *error = send_error_;
    return -1;
  }
  auto it = hub_.sockets.find(socket);
  if (it == hub_.sockets.end()) {
    *error = 10038;
    return -1;
  }
  datagram d{};
  d.from.sin_family = AF_INET;
  d.from.sin_addr.s_addr = it->second.address;
  d.from.sin_port = it->second.port;
  d.to = to;
  d.bytes.assign(static_cast<const char*>(buffer), static_cast<size_t>(size));
  // Recording comes before the tap, so datagrams the tap drops are in the record too, and one it
  // duplicates is there once.
  if (hub_.record) hub_.sent.push_back(d);
  // The tap's count decides delivery: 0 loses the datagram, 2 queues it twice. The sender gets 0
  // either way, as a real sender would not learn of the loss.
  const int copies = hub_.tap ? hub_.tap(d) : 1;
  for (int i = 0; i < copies; ++i) hub_.inject(d.from, d.to, d.bytes);
  return 0;
}

int lossy_net::send(int socket, const void* buffer, int size, const sockaddr_in& to, int* error) {
  // The roll lies in 0 to 99, so a drop_ of 10 loses rolls 0 to 9, 0 loses none and 100 loses all.
  // A drop reports success, leaving recovery to the layer above.
  const int roll = static_cast<int>(rng_() % 100);
  if (roll < drop_) {
    ++dropped_;
    return 0;
  }
  const int rc = inner_->send(socket, buffer, size, to, error);
  // The second draw happens only after a successful send, so the random sequence depends on the
  // send results as well as on the seed. The duplicate's own result is ignored.
  if (rc == 0 && static_cast<int>(rng_() % 100) < dup_) {
    ++duplicated_;
    inner_->send(socket, buffer, size, to, error);
  }
  return rc;
}

scaled_clock::scaled_clock(int scale) : scale_(scale), start_ns_(monotonic_ns()) {}

// Elapsed time is cut to whole milliseconds before scaling, so the clock moves in steps of scale_
// milliseconds. At scale 10, 250 ms of real time reads as 2500 + 1000 = 3500, that is 3 s and 500
// ms.
void scaled_clock::now(int* seconds, int* milliseconds) {
  // One second of start-up offset keeps every deadline clear of {0, 0}.
  const long long ms = (monotonic_ns() - start_ns_) / 1000000LL * scale_ + 1000;
  *seconds = static_cast<int>(ms / 1000);
  *milliseconds = static_cast<int>(ms % 1000);
}

uint16_t free_udp_port(const std::vector<std::string>& addresses) {
  try {
    return qdtest::free_ports(1, SOCK_DGRAM, addresses)[0];
  } catch (const std::runtime_error&) {
    return 0;
  }
}

std::string sealed(const std::string& bytes) {
  // Built on the first call and kept until the process ends, so that its counter goes on across
  // tests. If loading the key throws, the static stays uninitialised and the next call tries
  // again.
  static qdkey::sealer* sender = [] {
    qdkey::cluster_key key{};
    std::string error;
    if (!qdkey::load_key(&key, &error)) throw std::runtime_error(error);
    return new qdkey::sealer(key, qdkey::kLabelMessaging);
  }();
  qdkey::trailer t{};
  sender->seal(0, bytes.data(), bytes.size(), &t);
  return bytes + std::string(reinterpret_cast<const char*>(&t), sizeof t);
}

PrmMsgHeader header_of(const std::string& bytes) {
  PrmMsgHeader h{};
  // Input shorter than a header leaves the remaining fields zero.
  std::memcpy(&h, bytes.data(), bytes.size() < sizeof h ? bytes.size() : sizeof h);
  return h;
}

cluster::cluster(int count, const char* svc) : service(svc) {
  g_cluster = this;
  std::vector<std::vector<uint32_t>> addresses;
  for (int i = 0; i < count; ++i)
    addresses.push_back({ip(("127.0.0." + std::to_string(i + 2)).c_str())});
  nodes.resize(count);
  for (int i = 0; i < count; ++i) {
    node& n = nodes[i];
    n.instance = qdrm_instance_new();
    n.topology = std::make_unique<static_topology>(static_cast<short>(i), addresses);
    n.net = std::make_unique<fake_net>(hub, addresses[i][0]);
    // The three seams are set while this node's instance is selected. They take raw pointers, so
    // the objects behind them must outlive the instance.
    with(i, [&] {
      qdrm_net_set(n.net.get());
      qdrm_topology_set(n.topology.get());
      qdrm_clock_set(&clock);
    });
  }
}

cluster::~cluster() {
  // Deselects first so that no instance is current while it is deleted. The nodes' network and
  // topology objects are members, destroyed only after this body, so they still exist when the
  // instances go.
  qdrm_instance_select(nullptr);
  for (node& n : nodes) qdrm_instance_delete(n.instance);
  g_cluster = nullptr;
  g_active = -1;
}

// Calls may nest: the outer node and instance are saved and put back, so a callback after an inner
// call is again credited to the outer node.
void cluster::with(int i, const std::function<void()>& fn) {
  const int previous_active = g_active;
  qdrm_instance* previous = qdrm_instance_select(nodes[i].instance);
  g_active = i;
  fn();
  g_active = previous_active;
  qdrm_instance_select(previous);
}

int cluster::init(int i, int interval, int limit) {
  int rc = 0;
  with(i, [&] {
    PrmSet(interval, limit, 0, 0);
    rc = PrmInit(service.c_str(), cluster_callback, &nodes[i].sock);
  });
  return rc;
}

void cluster::pump(int max_rounds) {
  char buffer[70000];
  // Reading one datagram can make a node send another to a node already served in this round,
  // hence the repeated rounds. The bound also ends the loop when a datagram waits at a socket that
  // no node reads.
  for (int round = 0; round < max_rounds && hub.any_pending(); ++round) {
    for (size_t i = 0; i < nodes.size(); ++i) {
      node& n = nodes[i];
      while (hub.pending(n.sock)) {
        with(static_cast<int>(i), [&] {
          const int rc = PrmRecv(n.sock, buffer, sizeof buffer, 0);
          if (rc == PRM_RECV_DELIVERED) {
            // A delivered message lies in the buffer as header, then data; the data's length comes
            // from the header.
            const PrmMsgHeader h = header_of(std::string(buffer, PRM_HEADER_SIZE));
            n.delivered.push_back(
                delivery{h.src, std::string(buffer + PRM_HEADER_SIZE, h.length), h});
          } else {
            n.recv_results.push_back(rc);
          }
        });
      }
    }
  }
}

void cluster::tick(long long ms) {
  // The clock moves first so that PrmRetry sees the new time on every node; pump then delivers
  // what the retries sent. By default a fresh clock goes from 1000 to 2100 ms.
  clock.advance_ms(ms);
  for (size_t i = 0; i < nodes.size(); ++i) with(static_cast<int>(i), [] { PrmRetry(); });
  pump();
}

int cluster::send(int from, int to, const std::string& data, int handle, unsigned long options) {
  int rc = 0;
  with(from,
       [&] { rc = PrmSendTo(to, data.data(), static_cast<int>(data.size()), handle, options); });
  return rc;
}

}  // namespace qdrm_test
