// The cluster key file and the MAC of node datagrams: HMAC-SHA-256 (RFC
// 2104) over libcrypto's SHA-256 with the key's inner and outer states
// computed once, so that a datagram costs its own blocks and the outer one
// (the generic MAC interface costs about as much again per call).
#define OPENSSL_SUPPRESS_DEPRECATED  // the SHA-256 block interface
#include "qdkey.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "qdwin/node.h"

namespace qdkey {

namespace {

// The files' names inside a node's tree; the one place they are spelt.
constexpr const char* kKeyFile = "cluster.key";
constexpr const char* kEpochFile = "cluster.epoch";  // the highest epoch given out

// Writes the value lowest byte first whatever the host's order, so the MAC input and the epoch
// file have one fixed layout: 0x1122334455667788 becomes 88 77 66 55 44 33 22 11.
void put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t wall_ns() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// A new epoch of the node's senders: the wall clock in nanoseconds, and
// above every epoch given out on the node before (kept in the node's epoch
// file), so that a clock set back between two incarnations does not make
// the new one look older than the last to the other nodes.
uint64_t next_epoch() {
  uint64_t epoch = wall_ns();
  const std::string dir = qdwin::instance_dir();
  // Without a directory, or a file that opens, the clock alone gives the epoch.
  if (dir.empty()) return epoch;
  const std::string path = dir + "/" + kEpochFile;
  // Opened without O_TRUNC, because the last epoch must still be there to read once the lock is
  // held.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return epoch;
  // The exclusive lock covers the read, the comparison and the write, so two processes starting
  // together cannot both build on the same last epoch. Closing the descriptor releases it.
  if (::flock(fd, LOCK_EX) == 0) {
    uint8_t last[8] = {};
    // A file just created is empty and reads short; the clock value then stands.
    if (::pread(fd, last, sizeof last, 0) == static_cast<ssize_t>(sizeof last)) {
      uint64_t before = 0;
      for (int i = 7; i >= 0; --i) before = (before << 8) | last[i];
      // With 5000 in the file and the clock at 4000 the new epoch is 5001; with the clock at 6000
      // it stays 6000.
      if (epoch <= before) epoch = before + 1;
    }
    put64(last, epoch);
    (void)!::pwrite(fd, last, sizeof last, 0);
  }
  ::close(fd);
  return epoch;
}

}  // namespace

std::string key_path(const std::string& dir) {
  return (dir.empty() ? qdwin::instance_dir() : dir) + "/" + kKeyFile;
}

bool load_key(cluster_key* key, std::string* error) {
  return load_key_file(key_path(), key, error);
}

bool load_key_file(const std::string& path, cluster_key* key, std::string* error) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the file type check below
  // then refuses it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    *error = errno == ENOENT ? "no cluster key: " + path
                             : "cannot open the cluster key " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  bool ok = false;
  // The checks look at the open descriptor and not at the path, so the file that was checked is
  // the one that is read, even if the path is replaced meanwhile. The first check to fail gives
  // the message.
  if (::fstat(fd, &st) != 0)
    *error = "cannot read the cluster key " + path + ": " + std::strerror(errno);
  else if (!S_ISREG(st.st_mode))
    *error = "the cluster key " + path + " is not a regular file";
  else if (st.st_uid != ::geteuid())
    *error = "the cluster key " + path + " is not owned by this user";
  else if (st.st_mode & 077)
    *error = "the cluster key " + path + " is open to other users (mode must be 0600)";
  else if (st.st_size != static_cast<off_t>(kKeySize))
    *error = "the cluster key " + path + " is not " + std::to_string(kKeySize) + " bytes";
  else if (::pread(fd, key->bytes, kKeySize, 0) != static_cast<ssize_t>(kKeySize))
    *error = "cannot read the cluster key " + path;
  else
    ok = true;
  ::close(fd);
  // A short read may have left part of a key in the buffer, so every failure after the open wipes
  // it.
  if (!ok) OPENSSL_cleanse(key->bytes, kKeySize);
  return ok;
}

// RAND_bytes reports failure as 0 or -1, so only 1 counts as success.
bool new_key(cluster_key* key) { return RAND_bytes(key->bytes, static_cast<int>(kKeySize)) == 1; }

// Writes the key to a temporary file beside the target and renames it into place, so a reader
// finds the old key or the new one whole. A leftover temporary file is removed first, since O_EXCL
// would refuse it.
bool write_key(const std::string& dir, const cluster_key& key, std::string* error) {
  const std::string path = key_path(dir);
  const std::string temp = path + ".new";
  ::unlink(temp.c_str());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    *error = "cannot create " + temp + ": " + std::strerror(errno);
    return false;
  }
  // fchmod sets the mode exactly, as the umask may have taken bits away at creation. The fsync
  // comes before the rename so that the final name does not reach the disk ahead of the bytes.
  const bool written = ::write(fd, key.bytes, kKeySize) == static_cast<ssize_t>(kKeySize) &&
                       ::fchmod(fd, 0600) == 0 && ::fsync(fd) == 0;
  ::close(fd);
  if (!written || ::rename(temp.c_str(), path.c_str()) != 0) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

struct mac_key::ctx {
  SHA256_CTX inner;  // after the key XOR ipad block
  SHA256_CTX outer;  // after the key XOR opad block
};

mac_key::mac_key(const cluster_key& key) {
  auto* c = new ctx;
  uint8_t ipad[SHA256_CBLOCK], opad[SHA256_CBLOCK];
  std::memset(ipad, 0x36, sizeof ipad);
  std::memset(opad, 0x5c, sizeof opad);
  // The key is shorter than the 64-byte block. HMAC fills it up with zeros, and a zero XOR the pad
  // is the pad itself, so the remaining bytes stay as memset left them.
  for (size_t i = 0; i < kKeySize; ++i) {
    ipad[i] ^= key.bytes[i];
    opad[i] ^= key.bytes[i];
  }
  const bool ok = SHA256_Init(&c->inner) == 1 && SHA256_Update(&c->inner, ipad, sizeof ipad) == 1 &&
                  SHA256_Init(&c->outer) == 1 && SHA256_Update(&c->outer, opad, sizeof opad) == 1;
  OPENSSL_cleanse(ipad, sizeof ipad);
  OPENSSL_cleanse(opad, sizeof opad);
  if (!ok) {
    OPENSSL_cleanse(c, sizeof *c);
    delete c;
    return;
  }
  // Set only when both states are complete; compute and the destructor test it for null.
  ctx_ = c;
}

mac_key::~mac_key() {
  if (!ctx_) return;
  // The states are derived from the key, so they are wiped like the key itself before the memory
  // is given back.
  OPENSSL_cleanse(ctx_, sizeof *ctx_);
  delete ctx_;
}

// The MAC covers label, receiver, data, epoch and counter in that order, and out gets the first
// kMacSize bytes of the digest. On failure out is all zeros, and the result must be checked.
bool mac_key::compute(uint32_t label, uint32_t to, const void* data, size_t size, uint64_t epoch,
                      uint64_t counter, uint8_t out[kMacSize]) {
  std::memset(out, 0, kMacSize);
  if (!ctx_) return false;
  uint8_t head[8], tail[16];
  put32(head, label);
  put32(head + 4, to);
  put64(tail, epoch);
  put64(tail + 8, counter);
  // Works on a copy, so the stored state stays just past the key block and serves the next call.
  SHA256_CTX c = ctx_->inner;
  uint8_t digest[SHA256_DIGEST_LENGTH];
  if (SHA256_Update(&c, head, sizeof head) != 1 ||
      (size > 0 && SHA256_Update(&c, data, size) != 1) ||
      SHA256_Update(&c, tail, sizeof tail) != 1 || SHA256_Final(digest, &c) != 1)
    return false;
  c = ctx_->outer;
  if (SHA256_Update(&c, digest, sizeof digest) != 1 || SHA256_Final(digest, &c) != 1) return false;
  std::memcpy(out, digest, kMacSize);
  return true;
}

// Computes the MAC again from the trailer's own epoch and counter. CRYPTO_memcmp takes the same
// time wherever the bytes differ.
bool mac_key::verify(uint32_t label, uint32_t to, const void* data, size_t size, const trailer& t) {
  uint8_t want[kMacSize];
  if (!compute(label, to, data, size, t.epoch, t.counter, want)) return false;
  return CRYPTO_memcmp(want, t.mac, kMacSize) == 0;
}

// Each sealer draws its own epoch, which is why its counter can start over without repeating an
// earlier pair.
sealer::sealer(const cluster_key& key, uint32_t label)
    : mac_(key), label_(label), epoch_(next_epoch()) {}

void sealer::seal(uint32_t to, const void* data, size_t size, trailer* t) {
  uint8_t words[16];
  put64(words, epoch_);
  // Raised before use, so the first datagram carries counter 1.
  put64(words + 8, ++counter_);
  std::memcpy(&t->epoch, words, 8);
  std::memcpy(&t->counter, words + 8, 8);
  mac_.compute(label_, to, data, size, epoch_, counter_, t->mac);
}

// Bit i of seen_ stands for counter top_ - i of the current epoch. A higher epoch starts the
// window over, and a lower one is refused whatever its counter.
replay_guard::verdict replay_guard::admit(uint64_t epoch, uint64_t counter) {
  if (!any_ || epoch > epoch_) {
    const bool was = any_;
    any_ = true;
    epoch_ = epoch;
    top_ = counter;
    seen_ = 1;
    return was ? new_epoch : fresh;
  }
  if (epoch < epoch_) return old_epoch;
  if (counter > top_) {
    const uint64_t shift = counter - top_;
    // With top_ 5 and seen_ binary 1, counter 6 gives binary 11. A jump of the whole window or
    // more drops all the old bits; shifting a 64-bit value by 64 or more would be undefined.
    seen_ = shift >= kWindow ? 1 : (seen_ << shift) | 1;
    top_ = counter;
    return fresh;
  }
  const uint64_t back = top_ - counter;
  // A counter too far back to have a bit is refused as replayed, since nothing tells whether it
  // was seen.
  if (back >= kWindow || (seen_ & (1ull << back))) return replayed;
  seen_ |= 1ull << back;
  return fresh;
}

// The first drop of a sender is reported at once; later ones only add to pending until kPeriodMs
// has passed since the last report. *count is written only when the result is true, and includes
// the present drop.
bool drop_notes::count(int sender, long long now_ms, unsigned long* count) {
  entry& e = senders_[sender];
  ++e.pending;
  if (e.noted && now_ms - e.last < kPeriodMs) return false;
  e.noted = true;
  e.last = now_ms;
  *count = e.pending;
  e.pending = 0;
  return true;
}

}  // namespace qdkey
