// The exported interface of qdrm: initialisation, sends, the receive path
// with its datagram checks, retransmission, purge, give-up and try-again.
#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "port_holder.h"
#include "qdlg.h"
#include "qdpl.h"
#include "qdrm_internal.h"
#include "qdrm_trace.h"
#include "qdwin/winsock.h"

// Runs the messaging calls against one current instance, which prm_self creates on first use and
// qdrm_instance_select can swap. PrmInit must succeed before a send is accepted: it loads the
// cluster key, binds the socket and sets the initialised flag last. A sequenced send becomes a
// reference-counted record that is put on the destination node's queue and then started by
// prm_kick, while a datagram goes straight to prm_send_step. PrmRecv passes a datagram through its
// checks in a fixed order before the protocol step sees it. PrmRetry, PrmPurge, PrmGiveUp and
// PrmTryAgain work on the same node table and record list, without a lock, so they belong on the
// one thread that changes state.
int PrmErrno = 0;

namespace {

// Stays null until prm_self first runs. qdrm_instance_delete refuses this instance, so once made
// it lasts as long as the process.
qdrm_instance* g_default = nullptr;
// The instance that the calls below act on. Null means that nothing has been created yet;
// afterwards it is either g_default or an instance chosen by qdrm_instance_select.
qdrm_instance* g_current = nullptr;

void use_default_seams(qdrm_instance& s) {
  s.net = qdrm_net_default();
  s.topology = qdrm_topology_default();
  s.clock = qdrm_clock_default();
}

qdrm_instance* make_instance() {
  // The allocation does not throw, so failure comes back as null: qdrm_instance_new hands that to
  // its caller, while prm_self aborts.
  auto* s = new (std::nothrow) qdrm_instance;
  if (!s) return nullptr;
  std::memset(static_cast<void*>(s->nodes), 0, sizeof s->nodes);  // no queues yet
  prm_reset(*s);
  use_default_seams(*s);
  return s;
}

// The text converts to 1025..32767 as a decimal integer (leading blanks and
// a sign allowed, as atoi reads it).
bool numeric_port(const char* text, uint16_t* port) {
  // Conversion stops at the first character that is not a digit, and text without a leading number
  // gives 0. Both 0 and a number outside the range, such as "80", return false, and
  // service_to_port then looks the text up as a service name. An overflowing number saturates and
  // fails the range test too.
  const long v = std::strtol(text, nullptr, 10);
  if (v < 1025 || v > 32767) return false;
  *port = htons(static_cast<uint16_t>(v));
  return true;
}

int service_to_port(qdrm_instance& s, const char* service, uint16_t* port) {
  if (prm_trace_entry_on()) prm_trace_entry_text(kPrmTrServiceToPort)("%s %s", service, "udp");
  if (numeric_port(service, port)) return prm_trace_exit(kPrmTrServiceToPort, 0);
  int error = 0;
  // The service database is asked only when the text is not a usable number. PrmErrno takes the
  // lookup's error for the trace; PrmInit then replaces it with PRM_E_NO_SUCH_SERVICE.
  if (!s.net->service_port(service, port, &error)) {
    PrmErrno = error;
    PRM_FAIL(kPrmTrServiceToPort, "getservbyname %d", error);
    return prm_trace_exit(kPrmTrServiceToPort, -1);
  }
  return prm_trace_exit(kPrmTrServiceToPort, 0);
}

int open_udp_socket(qdrm_instance& s) {
  prm_trace_entry(kPrmTrOpenUdpSocket);
  int error = 0, step = 0;
  const int sock = s.net->open(s.port, &error, &step);
  if (sock < 0) {
    PrmErrno = error;
    static const char* const texts[] = {"Socket %d", "Setsockopt: %d", "Bind %d"};
    // step tells which stage failed, counted from 1, and picks the text: step 3 gives texts[2],
    // the bind. A value outside 1 to 3 falls back to the first text, so the index stays within the
    // table.
    PRM_FAIL(kPrmTrOpenUdpSocket, texts[step >= 1 && step <= 3 ? step - 1 : 0], error);
    const std::string address = qdwin::node_address();
    s.init_failure = "cannot bind UDP port " + std::to_string(ntohs(s.port)) + " on " + address +
                     ": Windows Sockets error " + std::to_string(error);
    // Only a bind that failed because the address is in use has a holder worth looking up. When
    // none is found, the message ends in "(address in use)" without a name.
    if (step == 3 && error == 10048) {  // WSAEADDRINUSE
      const std::string holder =
          qdkey::udp_port_holder(qdwin::inet_addr(address.c_str()), ntohs(s.port));
      s.init_failure += " (address in use" + (holder.empty() ? "" : ", held by " + holder) + ")";
    }
    return prm_trace_exit(kPrmTrOpenUdpSocket, -1);
  }
  s.sock = sock;
  return prm_trace_exit(kPrmTrOpenUdpSocket, 0);
}

// Checks shared by PrmSendTo and PrmMcastTo; 0 or -1.
int check_message(qdrm_instance& s, const char* data, int length, uint32_t id) {
  // A null data pointer is accepted for length 0, which makes an empty message legal.
  if (!s.initialised || length < 0 || (length > 0 && !data)) {
    PrmErrno = PRM_E_INVALID_ARGUMENT;
    return -1;
  }
  // The header and the library's own trailer count against the datagram limit. With a limit of
  // 1000 bytes, the longest message is 1000 - 56 - 32 = 912 bytes. This refusal is traced but does
  // not set PrmErrno, unlike the one above.
  if (static_cast<long>(length) + PRM_HEADER_SIZE + kPrmTrailerSize > s.max_datagram) {
    PRM_FAIL(id, "Message length %ld too big for UDP maximum datagram %d",
             static_cast<long>(length), s.max_datagram);
    return -1;
  }
  return 0;
}

bool valid_node(int node) { return node >= 0 && node <= PRM_MAX_NODE; }

// Checks of PrmGiveUp and PrmTryAgain; the node, or null.
prm_node* window_of(qdrm_instance& s, const PrmResult& key, uint32_t id) {
  // The range is checked before the number indexes the node table, and the window is checked
  // before n.msg is followed, because n.msg is meaningful only while a message is in flight. Keep
  // that order.
  if (!valid_node(key.node)) {
    PrmErrno = PRM_E_NODE_RANGE;
    PRM_FAIL(id, "PrmGetNodeCB %d", key.node);
    return nullptr;
  }
  prm_node& n = s.nodes[key.node];
  if (n.inflight == 0) {
    PrmErrno = PRM_E_WINDOW_EMPTY;
    PRM_FAIL(id, "SendWindow empty %d", key.node);
    return nullptr;
  }
  // The handle must match, so that a caller acting on an old result cannot hit a different message
  // that has since moved into the window.
  if (n.msg->handle != key.applHandle) {
    PrmErrno = PRM_E_HANDLE;
    PRM_FAIL(id, "Not same ApplHandle %d", key.applHandle);
    return nullptr;
  }
  return &n;
}

// Drops a received datagram that fails a check; counted, -1 with 1005.
int drop(uint32_t* counter) {
  ++*counter;
  PrmErrno = PRM_E_BAD_MESSAGE;
  return PRM_RECV_BAD;
}

constexpr unsigned long kPrmLogDropped = 0x2A030001;

// Drops a datagram of node `sender` that failed its authentication: counted,
// and noted in the node's log at most once a minute per sender.
int drop_unauthentic(qdrm_instance& s, int sender, bool replay) {
  // Uses s.now, so the caller must have read the clock; PrmRecv does so after its wait. The time
  // is passed in milliseconds: 12 s and 345678 us become 12345. The totals in the note add 1 to
  // the counter concerned because drop() increments it only afterwards.
  uint32_t* counter = replay ? &s.drops.replayed : &s.drops.badMac;
  unsigned long count = 0;
  if (s.notes.count(sender, static_cast<long long>(s.now.sec) * 1000 + s.now.usec / 1000, &count))
    qdlg_log_write(kPrmLogDropped,
                   "node messaging: dropped %lu datagram(s) from node %d since the last note, the "
                   "latest %s (MAC failures %u, replays %u in all)",
                   count, sender,
                   replay ? "a replay of an earlier one"
                          : "failing the cluster key's MAC (forged, or that node's cluster key "
                            "differs from ours)",
                   s.drops.badMac + (replay ? 0 : 1), s.drops.replayed + (replay ? 1 : 0));
  return drop(counter);
}

// Loads the cluster key and makes the instance's sealer and verifier.
bool load_cluster_key(qdrm_instance& s) {
  // Runs before PrmInit opens the socket, so an unusable key ends the start with no new socket
  // bound. The sealer serves outgoing datagrams and the opener checks incoming ones.
  qdkey::cluster_key key{};
  std::string error;
  if (!qdkey::load_key(&key, &error)) {
    PRM_FAIL(kPrmTrInit, "%s", error.c_str());
    s.init_failure = error;
    return false;
  }
  s.sealer = std::make_unique<qdkey::sealer>(key, qdkey::kLabelMessaging);
  s.opener = std::make_unique<qdkey::mac_key>(key);
  std::memset(key.bytes, 0, sizeof key.bytes);
  // Like every node state, what was taken from each sender starts afresh.
  s.guards.assign(PRM_NODES, qdkey::replay_guard{});
  s.notes = {};
  return s.sealer->ok() && s.opener->ok();
}

}  // namespace

qdrm_instance& prm_self() {
  // Creation is not guarded against two threads. A waiting thread needs the socket number from
  // PrmInit before it can call PrmRecv, and by then the instance exists.
  if (!g_current) {
    g_default = make_instance();
    if (!g_default) std::abort();  // the library cannot exist without its table
    g_current = g_default;
  }
  return *g_current;
}

qdrm_instance* qdrm_instance_new() { return make_instance(); }

qdrm_instance* qdrm_instance_select(qdrm_instance* instance) {
  // Makes sure that the default exists before it is compared or selected. The default is reported
  // as null, which is also the argument that selects it, so a caller can restore the earlier
  // choice by passing the returned value back.
  prm_self();
  qdrm_instance* previous = g_current == g_default ? nullptr : g_current;
  g_current = instance ? instance : g_default;
  return previous;
}

void qdrm_instance_delete(qdrm_instance* instance) {
  // The current instance is refused, so select another one before deleting. The socket is closed
  // through the instance's own net seam, which must therefore still exist at this point.
  if (!instance || instance == g_default || instance == g_current) return;
  prm_reset(*instance);
  if (instance->sock >= 0) instance->net->close(instance->sock);
  delete instance;
}

namespace {

// Replaces one seam of the current instance; null restores the default.
template <class T>
T* replace_seam(T* qdrm_instance::*field, T* seam, T* fallback) {
  // The change affects the current instance alone, so select the instance first. The previous
  // pointer is returned, even when it is the default, and passing it back undoes the change.
  // Nothing here deletes a seam: its owner must keep it alive while it is installed.
  qdrm_instance& s = prm_self();
  T* previous = s.*field;
  s.*field = seam ? seam : fallback;
  return previous;
}

}  // namespace

qdrm_net* qdrm_net_set(qdrm_net* net) {
  return replace_seam(&qdrm_instance::net, net, qdrm_net_default());
}

qdrm_topology* qdrm_topology_set(qdrm_topology* topology) {
  return replace_seam(&qdrm_instance::topology, topology, qdrm_topology_default());
}

qdrm_clock* qdrm_clock_set(qdrm_clock* clock) {
  return replace_seam(&qdrm_instance::clock, clock, qdrm_clock_default());
}

extern "C" {

int PrmInit(const char* service, PrmCallback callback, int* socketOut) {
  prm_trace_entry(kPrmTrInit);
  qdrm_instance& s = prm_self();
  PrmErrno = 0;
  // Cleared first and set again only at the very end, so after a failure at any step in between
  // check_message refuses sends.
  s.initialised = false;
  s.init_failure.clear();
  prm_reset(s);
  s.drops = {};
  // Also supplies max_datagram, which sizes the receive buffer below and bounds the length of a
  // send. A failure is carried by the return value; PrmErrno stays as it was.
  const int wsa = s.net->startup(&s.max_datagram);
  if (wsa != 0) {
    PRM_FAIL(kPrmTrInit, "WSAStartup error %d", wsa);
    return prm_trace_exit(kPrmTrInit, wsa);
  }
  short me = -1;
  int error = 0;
  // The range is checked as well as the call's success, because the own number is compared with
  // destinations and with received headers.
  if (!s.topology->my_node(&me, &error) || !valid_node(me)) {
    PRM_FAIL(kPrmTrInit, "hb_get_my_node_number %d", error);
    PrmErrno = PRM_E_LOCAL_NODE;
    return prm_trace_exit(kPrmTrInit, PRM_E_LOCAL_NODE);
  }
  s.my_node = me;
  if (!service) {
    PrmErrno = PRM_E_INVALID_ARGUMENT;
    return prm_trace_exit(kPrmTrInit, PRM_E_INVALID_ARGUMENT);
  }
  uint16_t port = 0;
  if (service_to_port(s, service, &port) != 0) {
    PRM_FAIL(kPrmTrInit, "ServiceToPort %d", PrmErrno);
    PrmErrno = PRM_E_NO_SUCH_SERVICE;
    return prm_trace_exit(kPrmTrInit, PRM_E_NO_SUCH_SERVICE);
  }
  s.port = port;
  if (!callback) {
    PrmErrno = PRM_E_INVALID_ARGUMENT;
    return prm_trace_exit(kPrmTrInit, PRM_E_INVALID_ARGUMENT);
  }
  s.callback = callback;
  // Node traffic is authenticated under the cluster key: no key, no
  // messaging.  A new instance of the library is a new epoch.
  if (!load_cluster_key(s)) {
    PrmErrno = PRM_E_INIT_DATA;
    return prm_trace_exit(kPrmTrInit, PRM_E_INIT_DATA);
  }
  // PrmRecv reads into this buffer and takes its size as the room available, so it must be sized
  // before the first receive.
  s.scratch.resize(static_cast<size_t>(s.max_datagram) + 1);
  // The old socket has to go before the new one is opened: on a repeated PrmInit with the same
  // port and address, the old one would still hold them. If an earlier step fails, this point is
  // not reached and the old socket stays open.
  if (s.sock >= 0) {
    s.net->close(s.sock);
    s.sock = -1;
  }
  if (open_udp_socket(s) != 0) {
    PRM_FAIL(kPrmTrInit, "OpenUdpSocket %d", PrmErrno);
    PrmErrno = PRM_E_UDP_SOCKET;
    return prm_trace_exit(kPrmTrInit, PRM_E_UDP_SOCKET);
  }
  if (socketOut) *socketOut = s.sock;
  s.initialised = true;
  return prm_trace_exit(kPrmTrInit, 0);
}

int PrmTerm(void) {
  prm_trace_entry(kPrmTrTerm);
  qdrm_instance& s = prm_self();
  s.net->cleanup();
  return prm_trace_exit(kPrmTrTerm, 0);
}

int PrmSet(int interval, int limit, int spare1, int spare2) {
  if (prm_trace_entry_on())
    prm_trace_entry_text(kPrmTrSet)("%d %d %d %d", interval, limit, spare1, spare2);
  qdrm_instance& s = prm_self();
  if (interval < 1) {
    PrmErrno = PRM_E_INVALID_ARGUMENT;
    return prm_trace_exit(kPrmTrSet, 1);
  }
  // Stored before the limit is checked: PrmSet(5, 0, 0, 0) returns 1, yet the interval is now 5
  // and the limit is unchanged. The two spare arguments are only traced.
  s.interval = interval;
  if (limit < 1) {
    PrmErrno = PRM_E_INVALID_ARGUMENT;
    return prm_trace_exit(kPrmTrSet, 1);
  }
  s.limit = limit;
  return prm_trace_exit(kPrmTrSet, 0);
}

int PrmSendTo(int node, const char* data, int length, int applHandle, unsigned long options) {
  if (prm_trace_entry_on())
    prm_trace_entry_text(kPrmTrSendTo)("%d %d %d %lu", node, length, applHandle, options);
  qdrm_instance& s = prm_self();
  prm_read_clock(s);
  if (check_message(s, data, length, kPrmTrSendTo) != 0) return prm_trace_exit(kPrmTrSendTo, -1);
  // The record exists before the destination is checked, so each refusal below has to free it.
  // Once prm_enq has succeeded the record belongs to the queue, and a failing prm_kick must not
  // free it.
  prm_msg* m = prm_alloc_msg(s, data, length, applHandle, options, false);
  if (!m) {
    PrmErrno = PRM_E_NO_MEMORY;
    PRM_FAIL(kPrmTrSendTo, "PrmAllocMsg %d", PrmErrno);
    return prm_trace_exit(kPrmTrSendTo, -1);
  }
  if (node == s.my_node) {
    prm_free_msg(s, m);
    PrmErrno = PRM_E_SELF;
    PRM_FAIL(kPrmTrSendTo, "Cannot send to self %d", node);
    return prm_trace_exit(kPrmTrSendTo, -1);
  }
  if (!valid_node(node)) {
    prm_free_msg(s, m);
    PrmErrno = PRM_E_NODE_RANGE;
    PRM_FAIL(kPrmTrSendTo, "PrmGetNodeCB %d", node);
    return prm_trace_exit(kPrmTrSendTo, -1);
  }
  prm_node& n = s.nodes[node];
  if (m->flag == PRM_FLAG_UNSEQUENCED) {
    // The reference stands for the single destination of the datagram. The result of the send step
    // is not looked at, so the call returns 0 whatever the step reports.
    ++m->refcnt;
    prm_send_step(s, PRM_TYPE_DATA, false, n, m);
    return prm_trace_exit(kPrmTrSendTo, 0);
  }
  // PRM_OPT_DATAGRAM covers the top two bits, so the mask compares both at once: 0x60000000 gives
  // 0x40000000 and is urgent, while 0x80000000 is not. Both bits together mean a datagram, which
  // has already left above.
  const bool urgent = (options & PRM_OPT_DATAGRAM) == PRM_OPT_URGENT;
  if (prm_enq(s, n, m, urgent) != 0) {
    prm_free_msg(s, m);
    PrmErrno = PRM_E_ENQUEUE;
    PRM_FAIL(kPrmTrSendTo, "EnqMsg/EnqUrgentMsg %d", PrmErrno);
    return prm_trace_exit(kPrmTrSendTo, -1);
  }
  if (prm_kick(s, node) != 0) {
    PRM_FAIL(kPrmTrSendTo, "PrmKickProtocol %d", PrmErrno);
    return prm_trace_exit(kPrmTrSendTo, -1);
  }
  return prm_trace_exit(kPrmTrSendTo, 0);
}

int PrmMcastTo(const int* nodes, int count, const char* data, int length, int applHandle,
               unsigned long options) {
  prm_trace_entry(kPrmTrMcastTo);
  qdrm_instance& s = prm_self();
  prm_read_clock(s);
  // Tested before the pointer and the message, so an empty destination list succeeds even with
  // null nodes or before PrmInit.
  if (count == 0) return prm_trace_exit(kPrmTrMcastTo, 0);
  if (count < 0 || !nodes) {
    PrmErrno = PRM_E_INVALID_ARGUMENT;
    return prm_trace_exit(kPrmTrMcastTo, -1);
  }
  // Refused at once: an oversize message would otherwise fail in the socket
  // layer on every retransmission, for ever.
  if (check_message(s, data, length, kPrmTrMcastTo) != 0) return prm_trace_exit(kPrmTrMcastTo, -1);
  prm_msg* m = prm_alloc_msg(s, data, length, applHandle, options, true);
  if (!m) {
    PrmErrno = PRM_E_NO_MEMORY;
    PRM_FAIL(kPrmTrMcastTo, "PrmAllocMsg %d", PrmErrno);
    return prm_trace_exit(kPrmTrMcastTo, -1);
  }
  const bool datagram = m->flag == PRM_FLAG_UNSEQUENCED;
  const bool urgent = (options & PRM_OPT_DATAGRAM) == PRM_OPT_URGENT;
  // The whole list is validated, and sequenced messages are queued, before anything is sent. With
  // nodes 2, 3 and the own node, the record is queued for 2 and 3, the third entry fails with
  // PRM_E_SELF, and the withdrawal takes it out of both queues before it is freed.
  for (int i = 0; i < count; ++i) {
    int failure = 0;
    if (nodes[i] == s.my_node) {
      failure = PRM_E_SELF;
      PRM_FAIL(kPrmTrMcastTo, "Cannot send to self %d", nodes[i]);
    } else if (!valid_node(nodes[i])) {
      failure = PRM_E_NODE_RANGE;
      PRM_FAIL(kPrmTrMcastTo, "PrmGetNodeCB %d", nodes[i]);
    } else if (!datagram && prm_enq(s, s.nodes[nodes[i]], m, urgent) != 0) {
      failure = PRM_E_ENQUEUE;
      PRM_FAIL(kPrmTrMcastTo, "EnqMsg/EnqUrgentMsg %d", PrmErrno);
    }
    if (failure) {
      prm_withdraw(s, m);
      prm_free_msg(s, m);
      PrmErrno = failure;
      return prm_trace_exit(kPrmTrMcastTo, -1);
    }
  }
  if (datagram) {
    // Every destination holds the record before the first send, so that
    // the one report comes after the last.
    m->refcnt = count;
    for (int i = 0; i < count; ++i) prm_send_step(s, PRM_TYPE_DATA, false, s.nodes[nodes[i]], m);
    return prm_trace_exit(kPrmTrMcastTo, 0);
  }
  // Sending starts only now that the record is on every destination's queue. A kick that fails
  // ends the call with -1 but does not withdraw the message.
  for (int i = 0; i < count; ++i) {
    if (prm_kick(s, nodes[i]) != 0) {
      PRM_FAIL(kPrmTrMcastTo, "PrmKickProtocol %d", PrmErrno);
      return prm_trace_exit(kPrmTrMcastTo, -1);
    }
  }
  return prm_trace_exit(kPrmTrMcastTo, 0);
}

int PrmRecv(int socket, char* buffer, int size, int timeoutSeconds) {
  prm_trace_entry(kPrmTrRecv);
  qdrm_instance& s = prm_self();
  // The second test keeps a caller's -1 from matching an instance that has no socket.
  if (socket != s.sock || s.sock < 0) {
    PRM_FAIL(kPrmTrRecv, "Sockets on the receive do not match");
    return prm_trace_exit(kPrmTrRecv, -1);
  }
  int error = 0;
  sockaddr_in from{};
  // The datagram is read whole, trailer and all, into the instance's
  // buffer; the caller's buffer gets its header and data once it passed.
  char* const in = s.scratch.data();
  const int room = static_cast<int>(s.scratch.size());
  // A datagram that is queued already is read without a wait first.
  int got = buffer ? s.net->receive_queued(s.sock, in, room, &from, &error) : -1;
  // With a null buffer nothing has been read, so the wait always follows. With a buffer, only
  // "would block" leads to the wait; another error skips it and is reported after the clock has
  // been read.
  if (got < 0 && (!buffer || error == qdrm_net::kWouldBlock)) {
    const int ready = s.net->wait_readable(s.sock, timeoutSeconds, &error);
    if (ready < 0) {
      PrmErrno = error;
      PRM_FAIL(kPrmTrRecv, "Select %d", error);
      return prm_trace_exit(kPrmTrRecv, PRM_RECV_SOCKET);
    }
    if (ready == 0) return prm_trace_exit(kPrmTrRecv, PRM_RECV_TIMEOUT);
    if (!buffer) return prm_trace_exit(kPrmTrRecv, PRM_RECV_READY);
    got = s.net->receive(s.sock, in, room, &from, &error);
  }
  // Read after the wait, which may have lasted for ever, so that the drop notes and the protocol
  // step work with the present time.
  prm_read_clock(s);
  if (got < 0) {
    PrmErrno = error;
    PRM_FAIL(kPrmTrRecv, "Receive %d", error);
    return prm_trace_exit(kPrmTrRecv, PRM_RECV_SOCKET);
  }
  // The caller's size is compared without the trailer: for size 100, a datagram of 132 bytes fits
  // and one of 133 does not. This test also guarantees that the copy into buffer further down
  // stays within it.
  if (got > room || got - kPrmTrailerSize > size) {
    PRM_FAIL(kPrmTrRecv, "Receive too large %d", got - kPrmTrailerSize);
    return prm_trace_exit(kPrmTrRecv, PRM_RECV_TOO_LARGE);
  }
  // Guarantees the 56 header bytes and 32 trailer bytes that are copied out below; 88 bytes is an
  // empty message.
  if (got < PRM_HEADER_SIZE + kPrmTrailerSize)
    return prm_trace_exit(kPrmTrRecv, drop(&s.drops.shortDatagram));
  const int body = got - kPrmTrailerSize;
  PrmMsgHeader h;
  std::memcpy(&h, in, sizeof h);
  // The length field counts data alone. A datagram of 188 bytes has a body of 156 and must say
  // 100.
  if (h.length != body - PRM_HEADER_SIZE)
    return prm_trace_exit(kPrmTrRecv, drop(&s.drops.badLength));
  // The sender's number indexes the replay guards and goes to the topology lookup, so its range
  // has to be settled before either.
  if (!valid_node(h.src) || h.dst != s.my_node) {
    PRM_FAIL(kPrmTrRecv, "Invalid PRM message %d", h.src);
    return prm_trace_exit(kPrmTrRecv, drop(&s.drops.badHeader));
  }
  // Only the node's own address and the library's port may speak for it.
  if (from.sin_family != AF_INET || from.sin_port != s.port ||
      !s.topology->node_has_address(h.src, from.sin_addr.s_addr))
    return prm_trace_exit(kPrmTrRecv, drop(&s.drops.wrongSource));
  // And only with the cluster key, once per datagram.
  qdkey::trailer t;
  std::memcpy(&t, in + body, sizeof t);
  // The MAC comes before the replay guard, so a forged datagram cannot use up counters or move the
  // epoch of the node it names.
  if (!s.opener->verify(qdkey::kLabelMessaging, 0, in, static_cast<size_t>(body), t))
    return prm_trace_exit(kPrmTrRecv, drop_unauthentic(s, h.src, false));
  const auto verdict = s.guards[static_cast<size_t>(h.src)].admit(t.epoch, t.counter);
  if (verdict == qdkey::replay_guard::replayed || verdict == qdkey::replay_guard::old_epoch)
    return prm_trace_exit(kPrmTrRecv, drop_unauthentic(s, h.src, true));
  // The caller's buffer is untouched until the datagram has passed every check above. The trailer
  // is not copied.
  std::memcpy(buffer, in, static_cast<size_t>(body));
  const int result = prm_receive_step(s, buffer);
  // Counts what the protocol step itself rejects as malformed. Its other failures, such as
  // PRM_E_SEQUENCE, return -1 without being counted here.
  if (result == PRM_RECV_BAD && PrmErrno == PRM_E_BAD_MESSAGE) ++s.drops.badHeader;
  return prm_trace_exit(kPrmTrRecv, result);
}

int PrmRetry(void) {
  prm_trace_entry(kPrmTrRetry);
  qdrm_instance& s = prm_self();
  prm_read_clock(s);
  for (prm_node* n = s.retry_head; n;) {
    // Fetched before the kick, so the walk does not depend on where the kick leaves this node in
    // the list.
    prm_node* next = n->rnext;
    // Stopping at the first deadline still ahead relies on the list being kept in deadline order;
    // a node inserted out of order would be retried late.
    if (!prm_passed(s, n->deadline)) break;
    if (prm_kick(s, n->node) != 0) {
      PRM_FAIL(kPrmTrRetry, "PrmKickProtocol %d", PrmErrno);
      return prm_trace_exit(kPrmTrRetry, -1);
    }
    n = next;
  }
  return prm_trace_exit(kPrmTrRetry, 0);
}

int PrmPurge(int applHandle) {
  prm_trace_entry(kPrmTrPurge);
  qdrm_instance& s = prm_self();
  bool found = false;
  // Works in three passes: out of the queues, out of the windows, then the records are freed.
  // Handles need not be unique, so every record with this one is cancelled. The queues come first
  // so that a kick in the second pass cannot move a purged message into a window.
  for (prm_msg* m = s.all_head; m; m = m->all_next)
    if (m->handle == applHandle) {
      prm_withdraw(s, m);
      found = true;
    }
  for (prm_node& n : s.nodes) {
    if (n.inflight == 0 || n.msg->handle != applHandle) continue;
    found = true;
    // The window's reference is given up without freeing at zero, because the last pass frees the
    // record. Freeing it here as well would release it twice.
    --n.msg->refcnt;
    prm_abandon_window(s, n);
    if (prm_kick(s, n.node) != 0) {
      PRM_FAIL(kPrmTrPurge, "PrmKickProtocol %d", PrmErrno);
      return prm_trace_exit(kPrmTrPurge, -1);
    }
  }
  // Nothing holds a record of this handle any more.
  for (prm_msg* m = s.all_head; m;) {
    prm_msg* next = m->all_next;
    if (m->handle == applHandle) prm_free_msg(s, m);
    m = next;
  }
  if (!found) {
    PrmErrno = PRM_E_NO_SUCH_MESSAGE;
    return prm_trace_exit(kPrmTrPurge, -1);
  }
  return prm_trace_exit(kPrmTrPurge, 0);
}

int PrmGiveUp(PrmResult key, int all) {
  prm_trace_entry(kPrmTrGiveUp);
  qdrm_instance& s = prm_self();
  prm_read_clock(s);
  prm_node* n = window_of(s, key, kPrmTrGiveUp);
  if (!n) return prm_trace_exit(kPrmTrGiveUp, -1);
  // The queue first: the window's reference keeps its record alive while
  // queue entries of the same record are dropped.
  if (all == 1) {
    // Drops this node's entries one by one. A multicast record shared with other nodes survives
    // until its last reference is gone.
    while (n->qhead) {
      prm_qentry* e = n->qhead;
      n->qhead = e->next;
      prm_msg* q = e->msg;
      qdpl_free(e);
      if (--q->refcnt == 0) prm_free_msg(s, q);
    }
    n->qtail = nullptr;
    n->qlen = 0;
  }
  prm_msg* m = n->msg;
  // Other destinations of a multicast message may still hold the record, so it is freed only when
  // this was the last reference.
  if (--m->refcnt == 0) prm_free_msg(s, m);
  prm_abandon_window(s, *n);
  if (prm_kick(s, n->node) != 0) {
    PRM_FAIL(kPrmTrGiveUp, "PrmKickProtocol %d", PrmErrno);
    return prm_trace_exit(kPrmTrGiveUp, -1);
  }
  return prm_trace_exit(kPrmTrGiveUp, 0);
}

int PrmTryAgain(PrmResult key) {
  prm_trace_entry(kPrmTrTryAgain);
  qdrm_instance& s = prm_self();
  prm_read_clock(s);
  prm_node* n = window_of(s, key, kPrmTrTryAgain);
  if (!n) return prm_trace_exit(kPrmTrTryAgain, -1);
  n->retry = 0;
  // Until the two nodes are synchronised, the handshake is what has to be repeated, so a sync
  // request goes out and the message stays in the window. Once they are synchronised, the message
  // itself is sent again.
  const int rc = n->state == kPrmSynced
                     ? prm_send_step(s, PRM_TYPE_DATA, true, *n, n->msg)
                     : prm_send_step(s, PRM_TYPE_SYNC_REQUEST, true, *n, nullptr);
  if (rc != 0) {
    PRM_FAIL(kPrmTrTryAgain, "REXMIT %d", rc);
    PrmErrno = PRM_E_INTERNAL;
    return prm_trace_exit(kPrmTrTryAgain, -1);
  }
  return prm_trace_exit(kPrmTrTryAgain, 0);
}

int PrmWaiting(void) {
  qdrm_instance& s = prm_self();
  int waiting = 0;
  // Counts per destination: a multicast message still unfinished at three nodes adds 3.
  // Unsequenced datagrams enter neither a window nor a queue through these calls, so they do not
  // show up here.
  for (const prm_node& n : s.nodes) waiting += n.inflight + n.qlen;
  return waiting;
}

const char* PrmStrerror(int code) {
  prm_trace_entry(kPrmTrStrerror);
  // Indexed by code - 1000, so the order must follow the PRM_E_* numbers: 1005 reads texts[5],
  // "Bad PRM message". A new code needs its text in the matching place and the upper bound below
  // moved.
  static const char* const texts[] = {
      "Unknown PRM error",
      "PRM queue full",
      "PRM queue empty",
      "Local node not in configuration for PRM",
      "No PRM route to destination",
      "Bad PRM message",
      "Short PRM ICMP message",
      "No such PRM message",
      "No such PRM service",
      "Cannot send PRM message to self",
      "Cannot allocate PRM init data",
      "Cannot open PRM UDP socket",
      "Cannot open PRM ICMP socket",
      "Cannot allocate memory for PRM",
      "Cannot enqueue PRM message",
      "Destination node not in configuration for PRM",
      "Specified PRM handle does not exist",
      "PRM send window empty",
      "Bad PRM message seqence number receipt",
      "PRM time not set",
      "Unknown PRM state",
  };
  const char* text;
  // Testing for codes below 1000 first keeps the index from going negative. Codes above
  // PRM_E_STATE other than 1099 get the unknown text, including Windows Sockets errors such as
  // 10048 and the receive results 1021 to 1023.
  if (code < 1000)
    text = std::strerror(code);
  else if (code == PRM_E_INTERNAL)
    text = "Internal PRM error";
  else if (code <= PRM_E_STATE)
    text = texts[code - 1000];
  else
    text = texts[0];
  prm_trace_exit(kPrmTrStrerror, 0);
  return text;
}

// The pointer leads into the current instance's own string, so it also ends when that instance is
// deleted.
const char* PrmInitFailure(void) { return prm_self().init_failure.c_str(); }

void PrmGetDropCounts(PrmDropCounts* counts) {
  prm_trace_entry(kPrmTrDropCounts);
  // Copies the current instance's counters as they stand, without resetting them; PrmInit sets
  // them back to zero.
  if (counts) *counts = prm_self().drops;
  prm_trace_exit(kPrmTrDropCounts, 0);
}

}  // extern "C"
