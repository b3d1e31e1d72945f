// The seams between qdrm and the outside: the UDP socket layer, the
// topology client (own node number, routes, addresses of nodes) and the
// clock.  Tests replace them to drop, duplicate or forge datagrams, to run
// several nodes in one process, or to let time pass faster.
//
// qdrm keeps its state in an instance; the exported Prm* calls use the
// current one.  A process normally has only the default instance; a test may
// create more and select one before each call, so that several nodes live in
// one process.  Each instance has its own seams (the defaults until
// replaced).  Replace seams and select instances only between calls of the
// library, on the thread that makes them; a seam object must outlive every
// instance that uses it.
//
// Every seam call is made on the thread that called the library.
//
// Unlike every other module, qdrm does not keep its outside calls in one
// process-wide table (<module>_os(), <module>_reset_os(), overridden in tests
// by qdtest::scoped_os): the multi-node tests run several nodes in one
// process, each with its own sockets, topology and clock, so the seams belong
// to the instance.  A test replaces them with qdtest::scoped_seam, or
// deletes the instance, before the seam objects go.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "qdrm.h"

// Sockets.  Errors are Windows Sockets numbers.
class qdrm_net {
 public:
  virtual ~qdrm_net() = default;
  // Starts Windows Sockets 1.1: 0 and the largest UDP datagram in bytes, or
  // the Windows Sockets error.
  virtual int startup(int* max_datagram) = 0;
  virtual void cleanup() = 0;
  // The port (network order) of a "udp" service name: true, or false with
  // *error.  A name made only of digits is a name, not a port, and is found
  // only when listed.
  virtual bool service_port(const char* name, uint16_t* port, int* error) = 0;
  // An IPv4 UDP socket with address reuse (SO_REUSEPORT: only for the same
  // effective user), bound to the node's address and
  // the port (network order): the socket, or -1 with *error and *step (1
  // socket, 2 setsockopt, 3 bind).
  virtual int open(uint16_t port, int* error, int* step) = 0;
  virtual void close(int socket) = 0;
  // 1 readable, 0 timed out, -1 with *error (PRM_UNLIMITED: for ever).
  virtual int wait_readable(int socket, int seconds, int* error) = 0;
  // One datagram into buffer: its full length (more than size when it was
  // cut) and the sender, or -1 with *error.
  virtual int receive(int socket, void* buffer, int size, sockaddr_in* from, int* error) = 0;
  // One datagram that is queued already, without waiting: as receive, or -1
  // with *error kWouldBlock when none is queued.  The default asks
  // wait_readable with no time and then receive; a seam that reads the
  // socket itself does it in one step.
  virtual int receive_queued(int socket, void* buffer, int size, sockaddr_in* from, int* error) {
    const int ready = wait_readable(socket, 0, error);
    if (ready < 0) return -1;
    if (ready == 0) {
      *error = kWouldBlock;
      return -1;
    }
    return receive(socket, buffer, size, from, error);
  }
  static constexpr int kWouldBlock = 10035;  // WSAEWOULDBLOCK
  // One datagram of `size` bytes: 0, or -1 with *error.
  virtual int send(int socket, const void* buffer, int size, const sockaddr_in& to, int* error) = 0;
};

// The topology client as qdrm sees it.
class qdrm_topology {
 public:
  virtual ~qdrm_topology() = default;
  // The own node number: true, or false with the topology client's error.
  virtual bool my_node(short* node, int* error) = 0;
  // The node's IP route: up to 11 addresses (network order) and their
  // count; false when there is none.
  virtual bool ip_route(short node, uint32_t addresses[11], short* count) = 0;
  // Whether `address` (network order) is configured for the node.
  virtual bool node_has_address(short node, uint32_t address) = 0;
};

// The engine's clock: time since the platform layer started.
class qdrm_clock {
 public:
  virtual ~qdrm_clock() = default;
  virtual void now(int* seconds, int* milliseconds) = 0;
};

// The defaults: POSIX sockets on the node's address (QD_NODE_ADDRESS), the
// topology client, the platform layer's clock.
qdrm_net* qdrm_net_default();
qdrm_topology* qdrm_topology_default();
qdrm_clock* qdrm_clock_default();

// Seams of the current instance; each set returns the previous one (null
// restores the default).
qdrm_net* qdrm_net_set(qdrm_net* net);
qdrm_topology* qdrm_topology_set(qdrm_topology* topology);
qdrm_clock* qdrm_clock_set(qdrm_clock* clock);

// Instances.  new: a fresh instance with the default seams and library
// settings of its own, not initialised (null when out of memory).  select:
// makes it current and returns the previous one (null: the default
// instance).  delete: frees one that is not current, with its messages and
// socket; the default instance cannot be deleted.
struct qdrm_instance;
qdrm_instance* qdrm_instance_new();
qdrm_instance* qdrm_instance_select(qdrm_instance* instance);
void qdrm_instance_delete(qdrm_instance* instance);
