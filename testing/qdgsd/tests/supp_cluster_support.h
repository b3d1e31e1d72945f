// What the client-connection tests over real daemons share: the daemons of
// their domains, the control-channel command to a node's daemon, the wait
// for a node's domain, raw clients that have sent their init, gvkwatch
// clients started one at a time, the lines of their output, and the
// fixtures that wait for the domain and keep raw clients.
//
// Threads: the test's thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "driver_client.h"
#include "gsd_cluster.h"
#include "gsd_cluster_fixture.h"
#include "qdtest.h"
#include "qdwin/node.h"
#include "supp_client.h"

namespace supp_cluster {

constexpr int kSettle = 240000;  // formation and settling on a loaded machine
constexpr int kEvent = 60000;
// TRACE_DEBUG (0x1000) and TRACE_DEBUG3 (0x4000) on top of the harness's
// levels: the client layer writes its client records there.
constexpr int kLogLevel = 1567 | 0x1000 | 0x4000;

// A domain of nodes name-server test daemons at the client layer's levels.
inline gsd_cluster::options Daemons(int nodes) {
  gsd_cluster::options o;
  o.nodes = nodes;
  o.daemon = qdtest::test_bin("qdgsd_nstest");
  o.log_level = kLogLevel;
  o.start_timeout_ms = kSettle;
  return o;
}

// One command to node n's daemon; its reply, "" when it failed.
inline std::string Command(gsd_cluster::cluster& c, int n, const std::string& text,
                           int timeout_ms = 30000) {
  std::string reply;
  qdgsd_driver::call_result rc = qdgsd_driver::call_result::failed;
  c.as_node(n, [&] {
    rc = qdgsd_driver::command(qdgsd_driver::kDefaultControlName, text, &reply, timeout_ms);
  });
  return rc == qdgsd_driver::call_result::ok && reply.rfind("ok", 0) == 0 ? reply : "";
}

// Waits until node n's daemon has its domain; false when it had none
// within kSettle.
inline bool DomainEstablished(gsd_cluster::cluster& c, int n) {
  return qdtest::wait_until(
      [&] { return Command(c, n, "query 1").find("Domain Established by ") != std::string::npos; },
      kSettle);
}

// Sends a raw client's init; false when it has no session or the send
// failed.
inline bool Initialize(supp_client::client& c) {
  if (!c.ok()) return false;
  supp_client::init_request init;
  init.pid = static_cast<uint32_t>(getpid());
  init.directory = "/";
  return c.send(supp_client::kInit, supp_client::init_body(init));
}

// A raw client of node n that has sent its init; null when it could not
// connect or send.
inline std::unique_ptr<supp_client::client> Initialized(gsd_cluster::cluster& c, int n) {
  std::unique_ptr<supp_client::client> raw;
  c.as_node(n, [&] { raw = std::make_unique<supp_client::client>(); });
  if (!Initialize(*raw)) return nullptr;
  return raw;
}

// Lets group root (gid 0) through every directory from path up to the
// test's instance directory, so that a client of another user with that
// group reaches the node's endpoint (mode 0660).
inline void LetGroupThrough(std::string path) {
  for (int i = 0; i < 16 && path.size() > 1; ++i) {
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) chmod(path.c_str(), (st.st_mode & 07777) | S_IXGRP);
    if (path.rfind(qdwin::instance_dir(), 0) != 0 || path == qdwin::instance_dir()) break;
    path = path.substr(0, path.rfind('/'));
  }
}

// What the daemon logs for each client whose init it took.
constexpr char kInitialized[] = "Initialized supplicant!";

// Starts gvkwatch on node with args, its output in file, once the node's
// previous client is initialised (clients that read the node's
// configuration at the same moment may miss it), and waits until the
// daemon has initialised it.  Its pid in *pid (not above 0 when it did not
// start); false when it did not start or was not initialised in time.
inline bool StartWatch(gsd_cluster::cluster& c, int node, const std::vector<std::string>& args,
                       const std::string& file, pid_t* pid) {
  const int initialized = c.count(node, "qdgsd.log", kInitialized);
  *pid = c.start_client(node, qdtest::bin("gvkwatch"), args, file);
  if (*pid <= 0) return false;
  return c.wait_log(node, "qdgsd.log", kInitialized, kEvent, initialized + 1);
}

// The provider id of instance on node as gvkwatch prints it.
inline std::string IdOf(int instance, int node) {
  char id[16];
  std::snprintf(id, sizeof id, "0x%04x%04x", node, instance);
  return id;
}

// The lines of text (its last one without a newline too) that begin with
// prefix and hold every one of parts.
inline std::vector<std::string> Lines(const std::string& text, const std::string& prefix,
                                      const std::vector<std::string>& parts = {}) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.rfind(prefix, 0) != 0) continue;
    bool all = true;
    for (const std::string& p : parts) all = all && line.find(p) != std::string::npos;
    if (all) lines.push_back(line);
  }
  return lines;
}

// Little-endian words of a notice body; all ones past its end.
inline uint32_t Word(const std::string& b, size_t at) {
  if (at + 4 > b.size()) return 0xFFFFFFFFu;
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}
inline uint16_t Half(const std::string& b, size_t at) {
  if (at + 2 > b.size()) return 0xFFFF;
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) |
                               (static_cast<unsigned char>(b[at + 1]) << 8));
}

// A protocol notice decoded: its fixed words and its fields by bit.
struct ProtocolNotice {
  uint32_t token = 0;
  uint32_t request = 0;
  uint32_t summary = 0;
  uint32_t mask = 0;
  std::map<uint32_t, std::string> fields;

  uint32_t WhatChanged() const { return Word(Field(0x8), 0); }
  std::string Proposer() const { return Field(0x4); }
  // The provider ids of a list field (32-bit count, 4 bytes each).
  std::vector<std::string> Providers(uint32_t bit) const {
    const std::string f = Field(bit);
    std::vector<std::string> ids;
    const uint32_t n = Word(f, 0);
    for (uint32_t i = 0; i < n && 4 + 4 * (i + 1) <= f.size() && i < 300; ++i)
      ids.push_back(f.substr(4 + 4 * i, 4));
    return ids;
  }
  std::string Field(uint32_t bit) const {
    auto it = fields.find(bit);
    return it == fields.end() ? "" : it->second;
  }
  // The bytes of a counted value field (32-bit length first).
  std::string Value(uint32_t bit) const {
    const std::string f = Field(bit);
    if (f.size() < 4 || Word(f, 0) > f.size() - 4) return "";
    return f.substr(4, Word(f, 0));
  }
};

// The types of the notices to a client.
constexpr uint32_t kDelayedError = 2;
constexpr uint32_t kNPhase = 3;
constexpr uint32_t kApproved = 4;
constexpr uint32_t kRejected = 5;
constexpr uint32_t kAnnouncement = 6;

// The words of the client protocol the tests read and write, for a test to
// take with `using namespace supp_cluster::wire`.
namespace wire {
// The request word of a protocol's notice: what the protocol is.
constexpr uint32_t kJoinRequest = 1;
constexpr uint32_t kFailureLeaveRequest = 2;
constexpr uint32_t kLeaveRequest = 3;
constexpr uint32_t kExpelRequest = 4;
constexpr uint32_t kStateChangeRequest = 5;
constexpr uint32_t kProviderMessageRequest = 6;
constexpr uint32_t kReflectionRequest = 8;
// The type of a subscriber's notice.
constexpr uint32_t kSubscriptionNotice = 7;
// A provider's vote.
constexpr uint32_t kVoteApprove = 1;
constexpr uint32_t kVoteContinue = 2;
constexpr uint32_t kVoteReject = 3;
// The fields of a notice (its mask bits).
constexpr uint32_t kTokenField = 0x1;
constexpr uint32_t kCurrentProviders = 0x10;
constexpr uint32_t kChangingProviders = 0x20;
constexpr uint32_t kLeaveInfo = 0x40;
constexpr uint32_t kCurrentState = 0x100;
constexpr uint32_t kProposedState = 0x200;
constexpr uint32_t kSourceState = 0x400;
constexpr uint32_t kMessageField = 0x800;
}  // namespace wire

// The block repeats its type word, then: token, request, summary, time
// limit, mask, left-out mask, then each present field as id, length and
// data.
inline bool Decode(const supp_client::notice& n, ProtocolNotice* out) {
  const std::string& b = n.body;
  if (b.size() < 28 || Word(b, 0) != n.type) return false;
  out->token = Word(b, 4);
  out->request = Word(b, 8);
  out->summary = Word(b, 12);
  out->mask = Word(b, 20);
  size_t at = 28;
  for (uint32_t bit = 1; bit <= 0x1000; bit <<= 1) {
    if (!(out->mask & bit)) continue;
    if (at + 4 > b.size()) return false;
    const uint16_t length = Half(b, at + 2);
    if (at + 4 + length > b.size()) return false;
    out->fields[bit] = b.substr(at + 4, length);
    at += 4 + length;
  }
  return true;
}

// A vote of provider token in the phase of raw notice n, whose protocol
// token field comes first; false when n has none or the send failed.
inline bool VoteOn(supp_client::client& c, uint32_t token, const supp_client::notice& n,
                   uint32_t vote) {
  if (!(Word(n.body, 20) & 0x1) || n.body.size() < 40) return false;
  return c.send(supp_client::kVote,
                supp_client::vote_body(token, static_cast<uint16_t>(Word(n.body, 32)),
                                       Word(n.body, 36), vote, 0));
}

// A provider id in the short form of the notices.
inline std::string Id(uint16_t instance, uint16_t node) {
  return supp_client::u16(instance) + supp_client::u16(node);
}

// The daemons of Config; every test starts once each node has its domain.
template <typename Config>
class DomainCluster : public GsdClusterFixture<Config> {
  using Base = GsdClusterFixture<Config>;

 protected:
  void SetUp() override {
    Base::SetUp();
    if (this->HasFatalFailure() || this->IsSkipped()) return;
    for (int n = 1; n <= Config::Options().nodes; ++n)
      ASSERT_TRUE(DomainEstablished(C(), n)) << "node " << n << " has no domain";
  }

  static gsd_cluster::cluster& C() { return Base::Cluster(); }
};

// DomainCluster with raw clients that stay connected until the daemons end
// (a client that leaves its group would go through the failure protocol).
template <typename Config>
class RawClientCluster : public DomainCluster<Config> {
  using Base = DomainCluster<Config>;

 public:
  static void TearDownTestSuite() {
    // The clients' sessions end after their daemons.
    Base::TearDownTestSuite();
    clients_.clear();
  }

 protected:
  using Base::C;

  // Keeps c until the daemons end.
  static supp_client::client* Keep(std::unique_ptr<supp_client::client> c) {
    clients_.push_back(std::move(c));
    return clients_.back().get();
  }

  // A raw client of node n that has sent its init, kept until the daemons
  // end.  Null when it could not connect.
  static supp_client::client* Initialized(int n = 1) {
    std::unique_ptr<supp_client::client> c = supp_cluster::Initialized(C(), n);
    return c ? Keep(std::move(c)) : nullptr;
  }

  // A raw client of node that has sent its init and joined group one-phase
  // as instance (token); its approved join notice in *joined.  Null on
  // failure.
  static supp_client::client* Joined(const std::string& group, uint16_t instance, uint32_t token,
                                     ProtocolNotice* joined, int node = 1) {
    std::unique_ptr<supp_client::client> c = supp_cluster::Initialized(C(), node);
    std::string join = supp_client::join_body(token, group, instance);
    join.replace(12, 2, supp_client::u16(1));  // one-phase
    if (!c || !c->send(supp_client::kJoin, join)) return nullptr;
    supp_client::client* raw = Keep(std::move(c));
    return Next(raw, kApproved, joined) ? raw : nullptr;
  }

  // The next notice of type on c, decoded; false when none came.
  static bool Next(supp_client::client* c, uint32_t type, ProtocolNotice* out) {
    supp_client::notice n;
    return c->read_type(type, &n, kEvent) && Decode(n, out);
  }

 private:
  inline static std::vector<std::unique_ptr<supp_client::client>> clients_;
};

}  // namespace supp_cluster
