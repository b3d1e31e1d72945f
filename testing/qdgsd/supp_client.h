// A raw client of a group services daemon's client endpoint, for the tests
// and benchmarks of the daemon's client connections: it connects to the
// node's local_comm session as the client library does, writes any block
// (a request's 4-byte header and body, or arbitrary bytes) and reads the
// daemon's notices.  Builders below give the request bodies in the client
// protocol's layouts, so that a test can send well-formed, cut or hostile
// requests alike.
//
// A client is used by one thread at a time (a reader and a writer thread
// may work at once, as on any session).  Connecting needs the node's
// environment (QD_INSTANCE_DIR), for instance inside gsd_cluster's as_node;
// once connected the session does not depend on it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "gvk_wire.h"
#include "qdpl_session.h"

namespace supp_client {

// The endpoint name of the harness's nodes (qdgs_environment's local_comm).
constexpr const char* kEndpoint = "qdgs_local";

// Request kinds of the client protocol (gvk_wire.h).
enum request : uint16_t {
  kInit = KGS_INIT_MSG,
  kJoin = KGS_JOIN_MSG,
  kChangeState = KGS_CHANGE_STATE_MSG,
  kProviderMessage = KGS_PROVIDER_MSG_MSG,
  kLeave = KGS_LEAVE_MSG,
  kExpel = KGS_EXPEL_MSG,
  kMerge = KGS_MERGE_MSG,
  kSubscribe = KGS_SUBSCRIBE_MSG,
  kUnsubscribe = KGS_UNSUBSCRIBE_MSG,
  kVote = KGS_VOTE_MSG,
  kResponsiveness = KGS_RESPONSIVENESS_MSG,
  kQuery = KGS_QUERY_MSG,
};

// One notice: its type (the block's first 32-bit word) and the bytes that
// follow it.
struct notice {
  uint32_t type = 0;
  std::string body;
};

class client {
 public:
  enum class read_result { notice, timed_out, closed, failed };

  // Connects to the named endpoint of the calling process's node; ok()
  // says whether it did.
  explicit client(const std::string& endpoint = kEndpoint);
  client(const client&) = delete;
  client& operator=(const client&) = delete;
  ~client();

  bool ok() const { return session_ != nullptr; }
  // Writes bytes as one block; false when the session refused it.
  bool write_block(const std::string& bytes);
  // Writes one request: {type, body length} and the body.
  bool send(uint16_t type, const std::string& body);
  // Reads the next notice, waiting at most timeout_ms.
  read_result read(notice* n, int timeout_ms);
  // Reads notices until one of the type given comes (others are skipped);
  // false when none came in timeout_ms or the session ended.
  bool read_type(uint32_t type, notice* n, int timeout_ms);
  // Bytes written on the session that the daemon has not read yet (the
  // socket's send queue, kernel overhead included); -1 when unknown.
  long unread() const;
  // Closes the session (the daemon's reader sees the close).
  void close();

 private:
  qdpl_session session_ = nullptr;
  int fd_ = -1;  // the session's socket, for unread()
};

// ---- request bodies (little-endian, as on the wire) ----

struct init_request {
  uint32_t pid = 0;  // as the client declares it
  uint32_t responsiveness_type = 0;
  uint32_t interval = 0;
  uint32_t time_limit = 0;
  uint32_t counter_location = 0;
  uint32_t counter_length = 0;
  std::string script;  // L1 bytes as given (the library counts a NUL)
  uint32_t version = 2;
  std::string directory;  // L2 bytes as given
};
std::string init_body(const init_request& r);

// A join of provider token into group (32-byte name fields).
std::string join_body(uint32_t token, const std::string& group, uint16_t instance = 1,
                      const std::string& name = "prov");

// The proposal header of kinds 3 to 6.
std::string proposal_header(uint32_t token, uint16_t sequence, uint32_t number, uint16_t instance,
                            uint16_t node, uint32_t phases = 1, uint32_t time_limit = 0);

// An expel of n providers (ids as given, n words claimed) with flag text.
std::string expel_body(uint32_t token, uint32_t claimed_n, const std::vector<uint32_t>& ids,
                       const std::string& flag);

std::string vote_body(uint32_t token, uint16_t sequence, uint32_t number, uint32_t vote,
                      uint32_t default_vote, const std::string& state = "",
                      const std::string& message = "");

std::string query_body(uint32_t detail, uint32_t target = 1, uint32_t mask = 0);

// Little-endian words.
std::string u16(uint16_t v);
std::string u32(uint32_t v);
// A name field of width bytes (cut or NUL-padded).
std::string field(const std::string& text, size_t width);

// The text of a query notice ("" when n is not one).
std::string query_text(const notice& n);

// ---- observation of a daemon process ----

// Number of open descriptors of process pid (/proc/PID/fd), -1 when unknown.
int descriptor_count(pid_t pid);
// Resident memory of process pid in kB (VmRSS), -1 when unknown.
long resident_kb(pid_t pid);

}  // namespace supp_client
