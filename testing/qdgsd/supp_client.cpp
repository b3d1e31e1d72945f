/*
 * Carries blocks between a test and a daemon endpoint over one qdpl session, and builds and
 * decodes the bytes in them. The body builders are pure string functions over the little-endian
 * word helpers; their result goes through the request sender, which adds the header, or straight
 * into the block writer when the framing itself is to be wrong. Replies come back as a type word
 * plus raw body, which the query decoder reduces to text. Session and socket number are set
 * together at connection and cleared together at close, after which reads and writes fail without
 * touching qdpl.
 */
#include "supp_client.h"

#include <dirent.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <linux/sockios.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>

namespace supp_client {

namespace {

// The open descriptors of this process.
std::set<int> OwnDescriptors() {
  // An unreadable listing yields the empty set, the same as no descriptors.
  std::set<int> fds;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return fds;
  const int own = dirfd(d);  // the listing's own, closed again below
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd != own) fds.insert(fd);
  }
  closedir(d);
  return fds;
}

// Whether fd is a socket connected to an endpoint whose path ends in tail.
bool ConnectedTo(int fd, const std::string& tail) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  sockaddr_un peer{};
  socklen_t len = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return false;
  // A path that fills sun_path has no terminating NUL, so the length is bounded by the array.
  const std::string path(peer.sun_path, strnlen(peer.sun_path, sizeof peer.sun_path));
  return path.size() >= tail.size() &&
         path.compare(path.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

client::client(const std::string& endpoint) {
  // Must be taken before the session opens: the socket is found as a descriptor that is new since
  // then and whose peer path fits the endpoint. If none is found, the session still works and only
  // unread() answers -1.
  const std::set<int> before = OwnDescriptors();
  if (qdpl_session_client_new(&session_, endpoint.c_str(), 0, 5000, 0) != 0) {
    session_ = nullptr;
    return;
  }
  const std::string tail = "/qdpl-" + endpoint + ".sock";
  for (int fd : OwnDescriptors())
    if (!before.count(fd) && ConnectedTo(fd, tail)) fd_ = fd;
}

client::~client() { close(); }

// May be called repeatedly, and the destructor relies on that. The socket number is only
// forgotten, since it belongs to the session; keeping it could make unread() query an unrelated
// descriptor that reused the number.
void client::close() {
  if (session_) qdpl_session_delete(session_);
  session_ = nullptr;
  fd_ = -1;
}

bool client::write_block(const std::string& bytes) {
  if (!session_) return false;
  qdpl_outmsg out = nullptr;
  void* data = nullptr;
  if (qdpl_outmsg_new(&out, session_, static_cast<int>(bytes.size()), &data) != 0) return false;
  if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
  const bool ok = qdpl_write_block(out) == 0;
  qdpl_outmsg_delete(out);
  return ok;
}

// The length field leaves out the header: a 12-byte query body gives a 16-byte block announcing
// 12.
bool client::send(uint16_t type, const std::string& body) {
  return write_block(u16(type) + u16(static_cast<uint16_t>(body.size())) + body);
}

client::read_result client::read(notice* n, int timeout_ms) {
  if (!session_) return read_result::failed;
  qdpl_inmsg in = nullptr;
  void* data = nullptr;
  int length = 0;
  const qdpl_rc rc = qdpl_read_timed_block(&in, session_, &data, &length, nullptr, timeout_ms);
  if (rc == QDPL_RC_TIMEOUT) return read_result::timed_out;
  if (rc == QDPL_RC_CLOSED) return read_result::closed;
  if (rc != 0) return read_result::failed;
  read_result result = read_result::failed;
  if (length >= 4) {
    const auto* p = static_cast<const unsigned char*>(data);
    // The top byte is widened before its shift, because 0x80 << 24 would overflow a signed int.
    n->type = p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
    n->body.assign(reinterpret_cast<const char*>(p) + 4, static_cast<size_t>(length - 4));
    result = read_result::notice;
  }
  qdpl_inmsg_delete(in);
  return result;
}

// The timeout applies to each read, so skipped notices prolong the call, up to 64 reads. Skipped
// notices are lost, and after false n may hold the last of them.
bool client::read_type(uint32_t type, notice* n, int timeout_ms) {
  for (int tries = 0; tries < 64; ++tries) {
    if (read(n, timeout_ms) != read_result::notice) return false;
    if (n->type == type) return true;
  }
  return false;
}

long client::unread() const {
  if (fd_ < 0) return -1;
  int queued = 0;
  if (ioctl(fd_, SIOCOUTQ, &queued) != 0) return -1;
  return queued;
}

std::string u16(uint16_t v) {
  return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
}

std::string u32(uint32_t v) {
  return u16(static_cast<uint16_t>(v)) + u16(static_cast<uint16_t>(v >> 16));
}

// Text of width bytes or more fills the field with no NUL at its end.
std::string field(const std::string& text, size_t width) {
  std::string f = text.substr(0, width);
  f.resize(width, '\0');
  return f;
}

// Both lengths sit in the nine fixed words, ahead of the two strings: with script "ab", the script
// starts at byte 36 and the directory at 38.
std::string init_body(const init_request& r) {
  return u32(r.pid) + u32(r.responsiveness_type) + u32(r.interval) + u32(r.time_limit) +
         u32(r.counter_location) + u32(r.counter_length) +
         u32(static_cast<uint32_t>(r.script.size())) + u32(r.version) +
         u32(static_cast<uint32_t>(r.directory.size())) + r.script + r.directory;
}

std::string join_body(uint32_t token, const std::string& group, uint16_t instance,
                      const std::string& name) {
  // version, size, client version, batch, membership phases (N), reflection
  // phases (1), default vote (approve), merge, two time limits
  std::string b = u32(token) + u16(1) + u16(40) + u16(2) + u16(0) + u16(2) + u16(1) + u16(1) +
                  u16(0) + u16(0) + u16(0);
  // The fixed part before this is 24 bytes, so the group lies at 24, the instance at 88, the name
  // at 90, and the body is always 108 bytes.
  return b + field(group, 32) + field("", 32) + u16(instance) + field(name, 16) + u16(0);
}

std::string proposal_header(uint32_t token, uint16_t sequence, uint32_t number, uint16_t instance,
                            uint16_t node, uint32_t phases, uint32_t time_limit) {
  return u32(token) + u16(sequence) + u16(0) + u32(number) + u16(instance) + u16(node) +
         u32(phases) + u32(time_limit);
}

// The claimed count is written unchecked against ids, so 1000 claimed with two ids announces far
// more words than follow.
std::string expel_body(uint32_t token, uint32_t claimed_n, const std::vector<uint32_t>& ids,
                       const std::string& flag) {
  std::string b = proposal_header(token, 0, 1, 1, 1, 1, 0) + u32(0) + u32(claimed_n);
  for (uint32_t id : ids) b += u32(id);
  return b + u32(static_cast<uint32_t>(flag.size())) + flag;
}

// Nothing is padded: with state "abc" the message length starts at byte 31, unaligned.
std::string vote_body(uint32_t token, uint16_t sequence, uint32_t number, uint32_t vote,
                      uint32_t default_vote, const std::string& state, const std::string& message) {
  return u32(token) + u16(sequence) + u16(0) + u32(number) + u32(0) + u32(vote) +
         u32(default_vote) + u32(static_cast<uint32_t>(state.size())) + state +
         u32(static_cast<uint32_t>(message.size())) + message;
}

std::string query_body(uint32_t detail, uint32_t target, uint32_t mask) {
  return u32(detail) + u32(target) + u32(mask);
}

// The minimum of 21 is the 20 bytes before the text plus at least one byte of it.
std::string query_text(const notice& n) {
  // u32 1, detail, target, mask, u32 0, then the text and its NUL.
  if (n.type != 1 || n.body.size() < 21) return "";
  const std::string text = n.body.substr(20);
  return text.substr(0, text.find('\0'));
}

// For the calling process itself, the count includes the descriptor opened for this listing.
int descriptor_count(pid_t pid) {
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return -1;
  int n = 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

// The number is read past the six-character label, and atol stops at the unit. A process without
// that line, such as a zombie, gives -1.
long resident_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

}  // namespace supp_client
