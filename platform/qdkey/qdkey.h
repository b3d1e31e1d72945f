// The cluster key and the authentication of node traffic.
//
// The cluster key is the one secret of a cluster: 32 random bytes, the same
// on every node, in a file of each node's tree (key_path()) that only the
// node's user may read (mode 0600).  Node set-up writes it (write_key); a
// daemon that speaks to other nodes loads it at start-up and does not start
// without it.  The key is never logged or shown.
//
// Every datagram between the nodes' daemons (heartbeats, node messaging)
// ends in a trailer: the sender's epoch and counter and a MAC, HMAC-SHA-256
// truncated to 16 bytes under the cluster key, over a label naming the kind
// of traffic, the receiver's address word, the datagram's bytes before the
// trailer, the epoch and the counter.  The epoch is fixed when the sending
// socket is made: the wall clock in nanoseconds, and above every epoch given
// out on the node before (the node's "cluster.epoch" file), so a restarted
// daemon's is higher even when the clock was set back; the counter rises by
// one with every datagram.  A receiver
// keeps per sender the highest epoch and a window of counters seen
// (replay_guard) and drops datagrams that fail the MAC or repeat or predate
// what it has seen.
//
// Threads: a mac_key, sealer or replay_guard is used by one thread at a
// time; distinct objects may be used on distinct threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace qdkey {

constexpr size_t kKeySize = 32;
constexpr size_t kMacSize = 16;

// The key file of the instance directory dir ("" : this node's).
std::string key_path(const std::string& dir = {});

struct cluster_key {
  uint8_t bytes[kKeySize];
};

// Reads the node's key (key_path()).  False with *error naming the path and
// why: "no cluster key: PATH" when the file is missing, else what is wrong
// with it (not a regular file, not the process's own, readable by others,
// not 32 bytes).
bool load_key(cluster_key* key, std::string* error);
bool load_key_file(const std::string& path, cluster_key* key, std::string* error);

// 32 random bytes from the system's generator; false when it fails.
bool new_key(cluster_key* key);

// Writes key as the key file of instance directory dir (mode 0600, replaced
// whole); false with *error.
bool write_key(const std::string& dir, const cluster_key& key, std::string* error);

// Labels of the two kinds of node traffic: a datagram of one kind never
// passes as one of the other.
constexpr uint32_t kLabelHeartbeat = 0x51444842;  // "QDHB"
constexpr uint32_t kLabelMessaging = 0x5144524d;  // "QDRM"

// The trailer at the end of every node datagram, little-endian on the wire.
struct trailer {
  uint64_t epoch;         // 0: the sender's epoch
  uint64_t counter;       // 8: this datagram's number in the epoch, from 1
  uint8_t mac[kMacSize];  // 16
};
static_assert(sizeof(trailer) == 32, "the trailer is 32 bytes");
constexpr size_t kTrailerSize = sizeof(trailer);

// The MAC function under one key.
class mac_key {
 public:
  explicit mac_key(const cluster_key& key);
  ~mac_key();
  mac_key(const mac_key&) = delete;
  mac_key& operator=(const mac_key&) = delete;
  bool ok() const { return ctx_ != nullptr; }
  // The MAC of (label, to, data, epoch, counter) into out; false when the
  // library fails (then out is zeroes).
  bool compute(uint32_t label, uint32_t to, const void* data, size_t size, uint64_t epoch,
               uint64_t counter, uint8_t out[kMacSize]);
  // Whether t carries the right MAC for data (compared in constant time).
  bool verify(uint32_t label, uint32_t to, const void* data, size_t size, const trailer& t);

 private:
  struct ctx;
  ctx* ctx_ = nullptr;
};

// The sending side: one epoch, a rising counter.
class sealer {
 public:
  sealer(const cluster_key& key, uint32_t label);
  bool ok() const { return mac_.ok(); }
  uint64_t epoch() const { return epoch_; }
  // Fills *t for data sent to the receiver's address word `to`.
  void seal(uint32_t to, const void* data, size_t size, trailer* t);

 private:
  mac_key mac_;
  uint32_t label_;
  uint64_t epoch_;
  uint64_t counter_ = 0;
};

// The receiving side's memory of one sender.
class replay_guard {
 public:
  enum verdict { fresh, new_epoch, replayed, old_epoch };
  // Judges (epoch, counter) of a datagram whose MAC was verified, and
  // remembers it when it is fresh or of a new epoch.
  verdict admit(uint64_t epoch, uint64_t counter);
  static constexpr uint64_t kWindow = 64;  // counters behind the highest still taken once

 private:
  bool any_ = false;
  uint64_t epoch_ = 0;
  uint64_t top_ = 0;
  uint64_t seen_ = 0;  // bit i: counter top_ - i seen
};

// Drops of node traffic, counted per sender and noted at most once a
// minute per sender: due() says when the next note is due and then returns
// the drops since the last one.
class drop_notes {
 public:
  // Counts one drop of sender's; true (with *count, the drops since the
  // last note, this one included) when a note is due.  now_ms: a monotonic
  // clock in milliseconds.
  bool count(int sender, long long now_ms, unsigned long* count);
  static constexpr long long kPeriodMs = 60000;

 private:
  struct entry {
    long long last = 0;
    bool noted = false;
    unsigned long pending = 0;
  };
  std::map<int, entry> senders_;
};

}  // namespace qdkey
