// The protocol engine: per node a queue, a send window of one message,
// 16-bit sequence numbers compared modulo 2^16, synchronisation,
// acknowledgement and retransmission at the interval up to the limit.
#include <arpa/inet.h>

#include <cstring>

#include "qdpl.h"
#include "qdrm_internal.h"
#include "qdrm_trace.h"

namespace {

// Moves messages between nodes over datagrams that may be lost, repeated or reordered. prm_enq
// queues a message per node, prm_kick takes it into that node's window and sends it, and
// prm_receive_step acts on what the peer returns. When a deadline passes without an answer, the
// next prm_kick repeats the send or reports failure through the callback. Sequenced data flows
// once a node has gone from unsynced through syncing to synced. Deadlines are set from and
// compared with s.now, so prm_read_clock has to refresh it before these steps.
bool unlimited(const qdrm_instance& s) { return s.limit == PRM_UNLIMITED; }

// (a - b) as a signed 16-bit number.
int seq_diff(uint16_t a, uint16_t b) { return static_cast<int16_t>(static_cast<uint16_t>(a - b)); }

void call_back(qdrm_instance& s, const PrmResult& r) {
  if (s.callback) s.callback(r);
}

// Appending at the tail keeps the retry list in order of deadline as long as the interval is
// unchanged and the clock does not go back.
void arm(qdrm_instance& s, prm_node& n) {
  // Arming a listed node moves it to the end.
  prm_disarm(s, n);
  n.deadline.sec = s.now.sec + s.interval;
  n.deadline.usec = s.now.usec;
  n.listed = true;
  n.rnext = nullptr;
  n.rprev = s.retry_tail;
  if (s.retry_tail)
    s.retry_tail->rnext = &n;
  else
    s.retry_head = &n;
  s.retry_tail = &n;
}

void empty_window(qdrm_instance& s, prm_node& n) {
  n.inflight = 0;
  n.retry = 0;
  n.msg = nullptr;
  prm_disarm(s, n);
}

// Takes the head of the queue into the window.
int take_next(qdrm_instance& s, prm_node& n) {
  prm_trace_step(kPrmTrTakeNext);
  prm_qentry* e = n.qhead;
  if (!e) {
    PrmErrno = PRM_E_QUEUE_EMPTY;
    return prm_trace_step_exit(kPrmTrTakeNext, -1);
  }
  n.qhead = e->next;
  if (n.qhead)
    n.qhead->prev = nullptr;
  else
    n.qtail = nullptr;
  --n.qlen;
  // The reference that prm_enq counted for the entry passes to the window, so refcnt stays the
  // same and just the entry is freed.
  n.msg = e->msg;
  n.inflight = 1;
  qdpl_free(e);
  return prm_trace_step_exit(kPrmTrTakeNext, 0);
}

void unlink_entry(prm_node& n, prm_qentry* e) {
  if (e->prev)
    e->prev->next = e->next;
  else
    n.qhead = e->next;
  if (e->next)
    e->next->prev = e->prev;
  else
    n.qtail = e->prev;
  --n.qlen;
}

// Finishes a message that gets no acknowledgement, right after its send or when there is no route.
// It drops this node's reference and may free m, so the caller must not use m afterwards.
void complete_unreliable(qdrm_instance& s, prm_node& n, prm_msg* m) {
  prm_trace_step(kPrmTrCompleteUnreliable);
  --m->refcnt;
  // The result is copied out before the message can be freed.
  const PrmResult r{m->multicast ? -1 : n.node, m->handle, 0, 0, m->refcnt};
  if (m->flag == PRM_FLAG_UNACKED && n.msg == m) {
    // The receiver does not acknowledge: it accepts the next message through
    // the resynchronisation number.
    empty_window(s, n);
    // Example: number 7 was sent and next_seq is 8. The next message then carries seq 8 and resync
    // 8, and a receiver that missed 7 and still expects it jumps to 8.
    n.oldest_unacked = n.next_seq;
    n.resync = n.next_seq;
  }
  // A multicast is reported once, with node -1, when its last reference goes; a message to one
  // node is reported here directly.
  const bool report = !m->multicast || m->refcnt == 0;
  if (m->refcnt == 0) prm_free_msg(s, m);
  if (report) call_back(s, r);
  prm_trace_step_exit(kPrmTrCompleteUnreliable, 0);
}

void ack_accepted(qdrm_instance& s, prm_node& n) {
  prm_trace_step(kPrmTrAckAccepted);
  prm_msg* m = n.msg;
  --m->refcnt;
  const PrmResult r{n.node, m->handle, 0, 0, m->refcnt};
  if (m->refcnt == 0) prm_free_msg(s, m);
  n.oldest_unacked = n.next_seq;
  // One below the next number, so the next message does not match its own resync and the receiver
  // takes it in strict order: with next_seq 8 it carries seq 8 and resync 7.
  n.resync = static_cast<uint16_t>(n.next_seq - 1);
  empty_window(s, n);
  // The callback comes last, when the window is free and the numbers have moved on.
  call_back(s, r);
  prm_trace_step_exit(kPrmTrAckAccepted, 0);
}

// Leaves the message in the window with its reference. Disarming clears the deadline, so prm_kick
// does not report it again; the node stays blocked until prm_abandon_window empties the window.
void report_failure(qdrm_instance& s, prm_node& n, int error, uint32_t id) {
  prm_trace_step(id);
  prm_disarm(s, n);
  const PrmResult r{n.node, n.msg->handle, -1, error, n.msg->refcnt};
  call_back(s, r);
  prm_trace_step_exit(id, 0);
}

// Starts queued messages while the window is free.  An unacknowledged
// message leaves the window as soon as it is sent, so the next one follows
// at once instead of waiting for another send to this node.
void send_queued(qdrm_instance& s, prm_node& n) {
  // An acknowledged message keeps inflight at 1 and so ends the loop after one send.
  while (n.inflight == 0 && n.qhead && n.state == kPrmSynced) {
    take_next(s, n);
    prm_send_step(s, PRM_TYPE_DATA, false, n, n.msg);
  }
}

// Accepts data number `seq`: acknowledged data moves the expected number on
// through the acknowledgement; unacknowledged data moves it on silently, so
// a duplicate of it is recognised as old.
void accept_data(qdrm_instance& s, prm_node& n, const PrmMsgHeader& h) {
  if (h.flags & PRM_FLAG_UNACKED)
    ++n.expected;
  else
    prm_send_step(s, PRM_TYPE_ACK, false, n, nullptr);
}

}  // namespace

void prm_seal(qdrm_instance& s, char* d, int size) {
  qdkey::trailer t{};
  if (s.sealer) s.sealer->seal(0, d, static_cast<size_t>(size), &t);
  // The trailer is written even without a sealer, so the datagram's length does not depend on it.
  // memcpy needs no alignment at the end of data of arbitrary length.
  std::memcpy(d + size, &t, sizeof t);
}

bool prm_passed(const qdrm_instance& s, const prm_time& d) {
  if (d.sec == 0 && d.usec == 0) return false;
  // A deadline equal to the present time has not passed yet: one of 12 s 500000 us passes from 12
  // s 500001 us on.
  return d.sec < s.now.sec || (d.sec == s.now.sec && d.usec < s.now.usec);
}

void prm_read_clock(qdrm_instance& s) {
  int sec = 0, ms = 0;
  s.clock->now(&sec, &ms);
  s.now.sec = sec;
  s.now.usec = static_cast<long>(ms) * 1000;
}

// Can be called for a node that is not listed; its deadline is cleared all the same.
void prm_disarm(qdrm_instance& s, prm_node& n) {
  n.deadline = {};
  if (!n.listed) return;
  if (n.rprev)
    n.rprev->rnext = n.rnext;
  else
    s.retry_head = n.rnext;
  if (n.rnext)
    n.rnext->rprev = n.rprev;
  else
    s.retry_tail = n.rprev;
  n.listed = false;
  n.rnext = n.rprev = nullptr;
}

void prm_reset(qdrm_instance& s) {
  for (prm_node& n : s.nodes) {
    // Only the entries are freed here. Several queues may share one message, so messages are freed
    // once each through the list of all messages below.
    for (prm_qentry* e = n.qhead; e;) {
      prm_qentry* next = e->next;
      qdpl_free(e);
      e = next;
    }
  }
  for (prm_msg* m = s.all_head; m;) {
    prm_msg* next = m->all_next;
    qdpl_free(m);
    m = next;
  }
  s.all_head = s.all_tail = nullptr;
  s.retry_head = s.retry_tail = nullptr;
  // Zero is a valid start: unsynced, sequence numbers 0, empty queue and window, not listed. Only
  // the node numbers must be put back.
  std::memset(static_cast<void*>(s.nodes), 0, sizeof s.nodes);
  for (int i = 0; i < PRM_NODES; ++i) s.nodes[i].node = static_cast<short>(i);
}

prm_msg* prm_alloc_msg(qdrm_instance& s, const char* data, int length, int handle,
                       unsigned long options, bool multicast) {
  prm_trace_step(kPrmTrAllocMsg);
  const size_t size = offsetof(prm_msg, hdr) + PRM_HEADER_SIZE + static_cast<size_t>(length) +
                      static_cast<size_t>(kPrmTrailerSize);
  if (size > 0x7fffffff) {
    PrmErrno = PRM_E_NO_MEMORY_ENGINE;
    prm_trace_step_exit(kPrmTrAllocMsg, -1);
    return nullptr;
  }
  auto* m = static_cast<prm_msg*>(qdpl_malloc(static_cast<int>(size)));
  if (!m) {
    PrmErrno = PRM_E_NO_MEMORY_ENGINE;
    prm_trace_step_exit(kPrmTrAllocMsg, -1);
    return nullptr;
  }
  // The data and the trailer room stay uninitialised: the data is copied next and prm_seal writes
  // the trailer before a send. refcnt starts at 0 and counts from prm_enq on.
  std::memset(static_cast<void*>(m), 0, offsetof(prm_msg, hdr) + PRM_HEADER_SIZE);
  if (length > 0) std::memcpy(m->data(), data, static_cast<size_t>(length));
  m->handle = handle;
  m->length = length;
  m->multicast = multicast;
  m->need_route = (options & PRM_OPT_NEED_ROUTE) != 0;
  // The whole mask must match, and this test comes first, so it wins over PRM_OPT_UNACKED when
  // both are given.
  if ((options & PRM_OPT_DATAGRAM) == PRM_OPT_DATAGRAM)
    m->flag = PRM_FLAG_UNSEQUENCED;
  else if (options & PRM_OPT_UNACKED)
    m->flag = PRM_FLAG_UNACKED;
  m->hdr.flags = m->flag;
  m->hdr.applHandle = handle;
  m->hdr.length = length;
  m->all_prev = s.all_tail;
  if (s.all_tail)
    s.all_tail->all_next = m;
  else
    s.all_head = m;
  s.all_tail = m;
  prm_trace_step_exit(kPrmTrAllocMsg, 0);
  return m;
}

// Does not look at refcnt: the caller makes sure that no queue entry still points to m and clears
// a window that does.
void prm_free_msg(qdrm_instance& s, prm_msg* m) {
  prm_trace_step(kPrmTrFreeMsg);
  if (m->all_prev)
    m->all_prev->all_next = m->all_next;
  else
    s.all_head = m->all_next;
  if (m->all_next)
    m->all_next->all_prev = m->all_prev;
  else
    s.all_tail = m->all_prev;
  qdpl_free(m);
  prm_trace_step_exit(kPrmTrFreeMsg, 0);
}

int prm_enq(qdrm_instance& s, prm_node& n, prm_msg* m, bool urgent) {
  const uint32_t id = urgent ? kPrmTrEnqUrgentMsg : kPrmTrEnqMsg;
  prm_trace_step(id);
  auto* e = static_cast<prm_qentry*>(qdpl_malloc(sizeof(prm_qentry)));
  if (!e) {
    PrmErrno = PRM_E_NO_MEMORY_ENGINE;
    return prm_trace_step_exit(id, -1);
  }
  e->urgent = urgent ? 1 : 0;
  e->msg = m;
  // Urgent entries go in front of the first non-urgent one.
  prm_qentry* before = nullptr;
  // Urgent entries keep their own order: U2 added to U1 N1 gives U1 U2 N1. Without a non-urgent
  // entry the new one goes to the tail.
  if (urgent)
    for (prm_qentry* q = n.qhead; q; q = q->next)
      if (!q->urgent) {
        before = q;
        break;
      }
  if (before) {
    e->next = before;
    e->prev = before->prev;
    if (before->prev)
      before->prev->next = e;
    else
      n.qhead = e;
    before->prev = e;
  } else {
    e->next = nullptr;
    e->prev = n.qtail;
    if (n.qtail)
      n.qtail->next = e;
    else
      n.qhead = e;
    n.qtail = e;
  }
  ++n.qlen;
  // Counted only after success, so a failed call leaves the message as it was.
  ++m->refcnt;
  return prm_trace_step_exit(id, 0);
}

// Leaves windows alone and does not free m, even when its count reaches 0; both are left to the
// caller.
void prm_withdraw(qdrm_instance& s, prm_msg* m) {
  prm_trace_step(kPrmTrPurgeQueue);
  for (prm_node& n : s.nodes) {
    for (prm_qentry* e = n.qhead; e;) {
      prm_qentry* next = e->next;
      if (e->msg == m) {
        unlink_entry(n, e);
        --m->refcnt;
        qdpl_free(e);
      }
      e = next;
    }
  }
  prm_trace_step_exit(kPrmTrPurgeQueue, 0);
}

// Fills in the header, finds the route, seals and sends, then arms the node or finishes the
// message. m is needed for data only. Without a route it still returns 0.
int prm_send_step(qdrm_instance& s, int type, bool retransmit, prm_node& n, prm_msg* m) {
  prm_trace_step(kPrmTrSendStep);
  struct {
    PrmMsgHeader h;
    char trailer[kPrmTrailerSize];
  } control{};
  PrmMsgHeader* h = type == PRM_TYPE_DATA ? &m->hdr : &control.h;
  h->src = s.my_node;
  h->dst = n.node;
  h->type = static_cast<uint8_t>(type);
  switch (type) {
    case PRM_TYPE_DATA:
      h->zero = 0;
      if (retransmit) {
        // The window holds one message, so the oldest unacknowledged number is that message's own.
        h->seq = n.oldest_unacked;
      } else {
        n.retry = 0;
        h->seq = (m->flag & PRM_FLAG_UNSEQUENCED) ? 0 : n.next_seq++;
      }
      h->resync = n.resync;
      h->ack = 0;
      break;
    // An acknowledgement names the next number expected: accepting 7 sends 8, and a repeat sends 8
    // again without moving on.
    case PRM_TYPE_ACK: h->ack = retransmit ? n.expected : ++n.expected; break;
    case PRM_TYPE_SYNC_REQUEST:
      if (!retransmit) n.retry = 0;
      break;
    case PRM_TYPE_SYNC_REPLY:
      // The peer takes seq as the number it expects from this node and ack as the next number it
      // sends.
      h->seq = n.oldest_unacked;
      h->ack = n.expected;
      break;
    default:
      PrmErrno = PRM_E_INTERNAL;
      PRM_FAIL(kPrmTrSendStep, "Switch (MsgType) %d", type);
      return prm_trace_step_exit(kPrmTrSendStep, -1);
  }

  const bool data = type == PRM_TYPE_DATA;
  const bool unsequenced = data && (m->flag & PRM_FLAG_UNSEQUENCED);
  const bool self_finishing = data && (m->flag & (PRM_FLAG_UNSEQUENCED | PRM_FLAG_UNACKED));
  short count = 0;
  const bool route = s.topology->ip_route(n.node, n.route, &count) && count > 0;
  // An acknowledgement or synchronisation reply is simply dropped here; the peer's retransmission
  // asks for it again.
  if (!route) {
    n.route_count = 0;
    if (self_finishing) {
      complete_unreliable(s, n, m);
    } else if (data || type == PRM_TYPE_SYNC_REQUEST) {
      // Armed like a lost datagram.  A synchronisation request that sequenced
      // data from the node started is armed as well, so that it is retried
      // once a route appears instead of leaving the node synchronising.
      n.no_route = true;
      if (!unlimited(s)) ++n.retry;
      arm(s, n);
    }
    return prm_trace_step_exit(kPrmTrSendStep, 0);
  }
  n.route_count = count > 11 ? 11 : count;
  n.dest = {};
  n.dest.sin_family = AF_INET;
  n.dest.sin_port = s.port;
  // The datagram goes to the last address of the route.
  n.dest.sin_addr.s_addr = n.route[n.route_count - 1];
  int rc = 0;
  int error = 0;
  const int size = PRM_HEADER_SIZE + (data ? m->length : 0);
  // Each transmission is sealed anew: a retransmission is a new datagram.
  prm_seal(s, reinterpret_cast<char*>(h), size);
  // A failed send still arms the node below, so sequenced data and synchronisation requests are
  // retried like a lost datagram.
  if (s.net->send(s.sock, h, size + kPrmTrailerSize, n.dest, &error) != 0) {
    PrmErrno = error;
    PRM_FAIL(kPrmTrSendStep, "Sendto %d", error);
    rc = PRM_RECV_SOCKET;
  }
  if ((data && !unsequenced) || type == PRM_TYPE_SYNC_REQUEST) {
    if (!unlimited(s)) ++n.retry;
    arm(s, n);
  }
  // Must stay last, because it may free m.
  if (self_finishing) complete_unreliable(s, n, m);
  return prm_trace_step_exit(kPrmTrSendStep, rc);
}

int prm_kick(qdrm_instance& s, int node) {
  prm_trace_step(kPrmTrKickProtocol);
  if (node < 0 || node > PRM_MAX_NODE) {
    PrmErrno = PRM_E_NODE_RANGE;
    PRM_FAIL(kPrmTrKickProtocol, "PrmGetNodeCB %d", node);
    return prm_trace_step_exit(kPrmTrKickProtocol, -1);
  }
  prm_node& n = s.nodes[node];
  if (n.inflight >= 1) {
    // The flag is cleared before the retry, and prm_send_step sets it again if there is still no
    // route. A message that needs a route fails here without waiting for the limit.
    if (n.no_route && prm_passed(s, n.deadline)) {
      n.no_route = false;
      if (n.msg->need_route) {
        report_failure(s, n, PRM_RESULT_NO_ROUTE, kPrmTrReportNoRoute);
        return prm_trace_step_exit(kPrmTrKickProtocol, 0);
      }
    }
    if (prm_passed(s, n.deadline)) {
      // The first send counts too: with a limit of 3, retry is 3 after the first send and two
      // repeats, and the next passed deadline reports failure.
      if (n.retry >= s.limit)
        report_failure(s, n, PRM_RESULT_LIMIT, kPrmTrReportLimit);
      else if (n.state == kPrmSyncing)
        prm_send_step(s, PRM_TYPE_SYNC_REQUEST, true, n, nullptr);
      else if (n.state == kPrmSynced)
        prm_send_step(s, PRM_TYPE_DATA, true, n, n.msg);
    }
    return prm_trace_step_exit(kPrmTrKickProtocol, 0);
  }
  switch (n.state) {
    case kPrmUnsynced:
      if (n.qhead) {
        // The message waits in the window during synchronisation, so a failure is reported for it,
        // and its data follows once the node is synced.
        take_next(s, n);
        prm_send_step(s, PRM_TYPE_SYNC_REQUEST, false, n, nullptr);
        n.state = kPrmSyncing;
      }
      break;
    case kPrmSyncing:
      // Syncing with an empty window comes from received data, not from a message of our own.
      if (prm_passed(s, n.deadline)) {
        if (n.retry >= s.limit) {
          if (n.qhead) {
            // A message queued meanwhile starts a new round with a fresh retry count; with an
            // empty queue the node falls back to unsynced.
            take_next(s, n);
            prm_send_step(s, PRM_TYPE_SYNC_REQUEST, false, n, nullptr);
          } else {
            prm_disarm(s, n);
            n.state = kPrmUnsynced;
          }
        } else {
          if (n.qhead) {
            take_next(s, n);
            // The waiting message gets the full number of attempts, not what the earlier requests
            // left over.
            n.retry = 0;
          }
          prm_send_step(s, PRM_TYPE_SYNC_REQUEST, true, n, nullptr);
        }
      }
      break;
    case kPrmSynced: send_queued(s, n); break;
    default:
      PrmErrno = PRM_E_STATE;
      PRM_FAIL(kPrmTrKickProtocol, "State is Unknown! %d", n.state);
      return prm_trace_step_exit(kPrmTrKickProtocol, -1);
  }
  return prm_trace_step_exit(kPrmTrKickProtocol, 0);
}

// Neither drops the message's reference nor frees it; that stays with the caller.
void prm_abandon_window(qdrm_instance& s, prm_node& n) {
  empty_window(s, n);
  if (n.state == kPrmSyncing) {
    n.state = kPrmUnsynced;
  } else if (n.state == kPrmSynced) {
    // The abandoned number is skipped: if 7 was given up, 8 goes out with resync 8, which the peer
    // accepts whether it received 7 or not.
    n.oldest_unacked = n.next_seq;
    n.resync = n.next_seq;
  }
}

// The buffer must hold at least a whole header, and h.src must be a valid index into nodes.
// PRM_RECV_DELIVERED tells the caller that the datagram carries data to hand on.
int prm_receive_step(qdrm_instance& s, const char* buffer) {
  prm_trace_step(kPrmTrReceiveStep);
  PrmMsgHeader h;
  std::memcpy(&h, buffer, sizeof h);
  prm_node& n = s.nodes[h.src];
  int result = PRM_RECV_CONSUMED;
  switch (h.type) {
    case PRM_TYPE_DATA: {
      if (h.flags & PRM_FLAG_UNSEQUENCED) {
        result = PRM_RECV_DELIVERED;
        break;
      }
      if (n.state == kPrmUnsynced) {
        // Without agreed numbers the data cannot be placed, so it is dropped; an acknowledged
        // message comes again from its sender.
        prm_send_step(s, PRM_TYPE_SYNC_REQUEST, false, n, nullptr);
        n.state = kPrmSyncing;
        break;
      }
      if (n.state != kPrmSynced || h.zero != 0) break;
      // With 8 expected, 7 gives -1 and is old, 8 gives 0, and 9 is a gap unless its resync is 9
      // too. Across the wrap, 0 against 65535 gives 1.
      const int d = seq_diff(h.seq, n.expected);
      if (d == 0) {
        accept_data(s, n, h);
        result = PRM_RECV_DELIVERED;
      } else if (d < 0) {
        // An old duplicate: repeat the current acknowledgement.
        if (!(h.flags & PRM_FLAG_UNACKED)) prm_send_step(s, PRM_TYPE_ACK, true, n, nullptr);
      } else if (h.seq == h.resync) {
        n.expected = h.seq;
        accept_data(s, n, h);
        result = PRM_RECV_DELIVERED;
      } else {
        PrmErrno = PRM_E_SEQUENCE;
        result = PRM_RECV_BAD;
      }
      break;
    }
    case PRM_TYPE_ACK:
      // For message 7 in the window, acknowledgement 8 is accepted, while a repeated 7 gives 0 and
      // is ignored.
      if (n.inflight == 0 || n.state != kPrmSynced || seq_diff(h.ack, n.oldest_unacked) <= 0) break;
      ack_accepted(s, n);
      // The window is free now, so the next queued message goes out at once.
      if (prm_kick(s, h.src) != 0) {
        PRM_FAIL(kPrmTrReceiveStep, "PrmKickProtocol %d", PrmErrno);
        result = PRM_RECV_BAD;
      }
      break;
    case PRM_TYPE_SYNC_REQUEST:
      // When nodes 3 and 5 ask each other at the same time, 3 ignores the request and 5 replies,
      // so one set of numbers results.
      if (n.state == kPrmSyncing && s.my_node < h.src) break;  // the higher node answers
      n.resync = static_cast<uint16_t>(n.next_seq - 1);
      // The reply goes before the data, because a peer that is still syncing drops sequenced data.
      prm_send_step(s, PRM_TYPE_SYNC_REPLY, false, n, nullptr);
      if (n.state == kPrmSyncing) {
        n.state = kPrmSynced;
        // Our own request is answered by this exchange.
        if (n.inflight)
          prm_send_step(s, PRM_TYPE_DATA, false, n, n.msg);
        else
          prm_disarm(s, n);
      } else {
        n.state = kPrmSynced;
      }
      send_queued(s, n);
      break;
    case PRM_TYPE_SYNC_REPLY:
      // A late or repeated reply must not set back the numbers of a synced node.
      if (n.state != kPrmSyncing) break;
      n.state = kPrmSynced;
      n.expected = h.seq;
      // Both take the peer's expected number, so the waiting message is sent under exactly that
      // number.
      n.next_seq = n.oldest_unacked = h.ack;
      n.resync = static_cast<uint16_t>(n.next_seq - 1);
      if (n.inflight)
        prm_send_step(s, PRM_TYPE_DATA, false, n, n.msg);
      else
        prm_disarm(s, n);
      send_queued(s, n);
      break;
    default:
      PrmErrno = PRM_E_BAD_MESSAGE;
      PRM_FAIL(kPrmTrReceiveStep, "Invalid PRM message %d", h.type);
      result = PRM_RECV_BAD;
  }
  return prm_trace_step_exit(kPrmTrReceiveStep, result);
}
