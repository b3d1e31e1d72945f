// The state of one qdrm instance and the protocol engine's steps, shared by
// the interface (qdrm_api.cpp) and the engine (qdrm_engine.cpp).
//
// Single-threaded: everything here is touched only by the thread that makes
// the library's calls.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qdkey.h"
#include "qdrm.h"
#include "qdrm_seams.h"

static_assert(sizeof(PrmMsgHeader) == PRM_HEADER_SIZE, "the header is 56 bytes");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the header is sent as it lies in memory, little-endian");

// A (seconds, microseconds) pair; {0, 0} is "none".
struct prm_time {
  long sec = 0;
  long usec = 0;
};

// One message: bookkeeping, then the header immediately followed by the data
// and room for the trailer (one allocation; sent with one call from hdr).
struct prm_msg {
  prm_msg* all_next;
  prm_msg* all_prev;
  int handle;
  int refcnt;
  int length;
  bool multicast;
  bool need_route;
  uint8_t flag;  // PRM_FLAG_UNSEQUENCED, PRM_FLAG_UNACKED or 0
  PrmMsgHeader hdr;
  char* data() { return reinterpret_cast<char*>(&hdr) + PRM_HEADER_SIZE; }
};

struct prm_qentry {
  int urgent;
  prm_msg* msg;
  prm_qentry* next;
  prm_qentry* prev;
};

enum : int { kPrmUnsynced = 0, kPrmSyncing = 1, kPrmSynced = 2 };

struct prm_node {
  short node;
  int state;
  uint16_t next_seq;
  uint16_t expected;
  uint16_t oldest_unacked;
  uint16_t resync;
  bool no_route;
  sockaddr_in dest;
  uint32_t route[11];
  short route_count;
  prm_qentry* qhead;
  prm_qentry* qtail;
  int qlen;
  // Send window.
  int inflight;
  int retry;
  prm_time deadline;
  prm_msg* msg;
  // Retry list.
  bool listed;
  prm_node* rnext;
  prm_node* rprev;
};

struct qdrm_instance {
  prm_node nodes[PRM_NODES];
  prm_msg* all_head = nullptr;
  prm_msg* all_tail = nullptr;
  prm_node* retry_head = nullptr;
  prm_node* retry_tail = nullptr;
  bool initialised = false;
  short my_node = -1;
  uint16_t port = 0;  // network order
  int sock = -1;
  int max_datagram = 0;
  PrmCallback callback = nullptr;
  prm_time now;
  int interval = 0;  // kept across PrmInit
  int limit = 0;
  PrmDropCounts drops = {};
  qdrm_net* net = nullptr;
  qdrm_topology* topology = nullptr;
  qdrm_clock* clock = nullptr;
  // Authentication (made by PrmInit from the cluster key): the own epoch
  // and counter, per sender what was taken, the notes of drops.
  std::unique_ptr<qdkey::sealer> sealer;
  std::unique_ptr<qdkey::mac_key> opener;
  std::vector<qdkey::replay_guard> guards;  // PRM_NODES, by sender node
  qdkey::drop_notes notes;
  std::vector<char> scratch;  // one received datagram with its trailer
  std::string init_failure;   // why the last PrmInit failed, in words
};

// Every datagram ends in the trailer after its header and data.
constexpr int kPrmTrailerSize = static_cast<int>(qdkey::kTrailerSize);

// Seals the datagram of `size` bytes at d (room for the trailer after it).
void prm_seal(qdrm_instance& s, char* d, int size);

// The current instance (never null).
qdrm_instance& prm_self();

// Engine steps (qdrm_engine.cpp).
void prm_reset(qdrm_instance& s);  // frees every message, zeroes the nodes
void prm_read_clock(qdrm_instance& s);
prm_msg* prm_alloc_msg(qdrm_instance& s, const char* data, int length, int handle,
                       unsigned long options, bool multicast);
void prm_free_msg(qdrm_instance& s, prm_msg* m);
int prm_enq(qdrm_instance& s, prm_node& n, prm_msg* m, bool urgent);
// Removes every entry of m from every queue (its count falls with each).
void prm_withdraw(qdrm_instance& s, prm_msg* m);
int prm_send_step(qdrm_instance& s, int type, bool retransmit, prm_node& n, prm_msg* m);
int prm_kick(qdrm_instance& s, int node);
int prm_receive_step(qdrm_instance& s, const char* buffer);
// Empties the window of n after its message was given up or purged and
// lets the protocol go on (state 1 becomes 0; in state 2 the peer is told to
// restart at the next number).
void prm_abandon_window(qdrm_instance& s, prm_node& n);
void prm_disarm(qdrm_instance& s, prm_node& n);
bool prm_passed(const qdrm_instance& s, const prm_time& deadline);
