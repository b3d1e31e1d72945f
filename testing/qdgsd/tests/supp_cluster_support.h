// What the client-connection tests over real daemons share: the daemons of
// their domains and the control-channel command to a node's daemon.
//
// Threads: the test's thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "driver_client.h"
#include "gsd_cluster.h"
#include "qdtest.h"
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

// A provider id in the short form of the notices.
inline std::string Id(uint16_t instance, uint16_t node) {
  return supp_client::u16(instance) + supp_client::u16(node);
}

}  // namespace supp_cluster
