// Test support of the group services client library.
//
// GvkNode lays out a node as the daemon's tests do: the stand-in database
// daemon with the qdgs_environment rows of the cluster database (local_comm
// "qdgs_local"; 0, 1 or 2 rows).  ScriptedDaemon listens on the node's
// endpoint in place of qdgsd: it reads the client's requests (to be
// compared byte by byte with golden bodies) and sends notifications built
// as the daemon builds them (Note and its field helpers), or drops the
// session.
//
// Threads: one test thread drives a ScriptedDaemon; the client calls may
// run on other threads.  Every wait is bounded.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qdpl_session.h"
#include "qdql_class.h"
#include "qdqld_testnode.h"
#include "qdwin/node.h"

namespace gvktest {

// Little-endian byte strings.
class Bytes {
 public:
  Bytes& u8(uint32_t v) {
    s_.push_back(static_cast<char>(v));
    return *this;
  }
  Bytes& u16(uint32_t v) { return u8(v).u8(v >> 8); }
  Bytes& u32(uint32_t v) { return u16(v).u16(v >> 16); }
  Bytes& raw(const std::string& b) {
    s_ += b;
    return *this;
  }
  // n bytes: the text, NUL-padded (cut at n).
  Bytes& name(const std::string& t, size_t n) {
    std::string f = t.substr(0, n);
    f.resize(n, '\0');
    return raw(f);
  }
  Bytes& zeros(size_t n) { return raw(std::string(n, '\0')); }
  const std::string& str() const { return s_; }
  operator std::string() const { return s_; }

 private:
  std::string s_;
};

inline uint32_t Provider(int instance, int node) {
  return (static_cast<uint32_t>(node & 0xFFFF) << 16) | (instance & 0xFFFF);
}

// One field of the field-tagged part: id, payload length, payload.
inline std::string Field(uint16_t id, const std::string& payload) {
  return Bytes().u16(id).u16(static_cast<uint32_t>(payload.size())).raw(payload);
}
inline std::string TokenField(uint32_t seq, uint32_t count) {
  return Field(0x0001, Bytes().u32(seq).u32(count));
}
inline std::string PhaseField(uint16_t phases, uint16_t phase) {
  return Field(0x0002, Bytes().u16(phases).u16(phase));
}
inline std::string ProposerField(uint32_t provider) { return Field(0x0004, Bytes().u32(provider)); }
inline std::string WhatChangedField(uint32_t w) { return Field(0x0008, Bytes().u32(w)); }
inline std::string ProvidersField(uint16_t id, const std::vector<uint32_t>& providers) {
  Bytes b;
  b.u32(static_cast<uint32_t>(providers.size()));
  for (uint32_t p : providers) b.u32(p);
  return Field(id, b);
}
inline std::string ValueField(uint16_t id, const std::string& value) {
  return Field(id, Bytes().u32(static_cast<uint32_t>(value.size())).raw(value));
}
inline std::string LeaveField(const std::vector<std::pair<uint32_t, uint32_t>>& entries) {
  Bytes b;
  b.u32(static_cast<uint32_t>(entries.size()));
  for (auto& e : entries) b.u32(e.first).u32(e.second);
  return Field(0x0040, b);
}
inline std::string ExpelField(uint32_t phase, const std::string& flag) {
  return Field(0x0080, Bytes().u32(phase).u32(static_cast<uint32_t>(flag.size())).raw(flag));
}
inline std::string SpecialField(uint32_t word, const std::string& data) {
  return Field(0x1000, Bytes().u32(static_cast<uint32_t>(data.size())).u32(word).raw(data));
}

// Bodies of the daemon's notifications.
inline std::string ProtocolNote(uint32_t type, int32_t token, uint32_t protocol, uint32_t summary,
                                uint32_t present, uint32_t cached, const std::string& fields,
                                uint32_t reserved = 0) {
  return Bytes()
      .u32(type)
      .u32(static_cast<uint32_t>(token))
      .u32(protocol)
      .u32(summary)
      .u32(reserved)
      .u32(present)
      .u32(cached)
      .raw(fields);
}
inline std::string AnnouncementNote(int32_t token, uint32_t summary,
                                    const std::vector<uint32_t>& providers) {
  Bytes b;
  b.u32(6)
      .u32(static_cast<uint32_t>(token))
      .u32(summary)
      .u32(static_cast<uint32_t>(providers.size()));
  for (uint32_t p : providers) b.u32(p);
  return b;
}
inline std::string SubscriptionNote(int32_t token, uint32_t kind, const std::string& fields) {
  return Bytes().u32(7).u32(static_cast<uint32_t>(token)).u32(kind).raw(fields);
}
inline std::string ResponsivenessNote(uint32_t type, uint32_t interval, uint32_t limit,
                                      uint32_t check0, uint32_t check1) {
  return Bytes().u32(0).u32(type).u32(interval).u32(limit).u32(0).u32(0).u32(check0).u32(check1);
}
inline std::string QueryNote(uint32_t detail, uint32_t target, uint32_t mask,
                             const std::string& text) {
  return Bytes().u32(1).u32(detail).u32(target).u32(mask).u32(0).raw(text).u8(0);
}
inline std::string DelayedErrorNote(int32_t token, uint32_t kind, uint32_t code,
                                    const std::string& request) {
  return Bytes().u32(2).u32(static_cast<uint32_t>(token)).u32(kind).u32(code).raw(request);
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The node's product log (qdlg_log_write entries).
inline std::string ProductLog() { return ReadAll(qdwin::log_dir() + "/qdlg.log"); }

// A node whose cluster database holds `rows` qdgs_environment rows.
class GvkNode {
 public:
  explicit GvkNode(int rows = 1, const std::string& local_comm = "qdgs_local") {
    qdql_context cluster(db_.cluster_db().c_str(), static_cast<qdql_action_requested>(18),
                         qdql_process_scope);
    cluster.exec("delete from qdgs_environment where 1=1");
    for (int i = 0; i < rows; i++) {
      cluster.exec(
          "insert into qdgs_environment ( logfile_names, remote_comm, local_comm, log_level, "
          "logfile_length ) values ( %s, %s, %s, %d, %d )",
          "qdgsd.log", "qdgs_remote", local_comm.c_str(), 1567, 5000);
    }
  }
  bool Start() { return db_.start(); }
  qdqld_test::test_node& db() { return db_; }

 private:
  qdqld_test::test_node db_;
};

class ScriptedDaemon {
 public:
  explicit ScriptedDaemon(const std::string& name = "qdgs_local") {
    ok_ = qdpl_server_new(&server_, name.c_str(), 0, 0, 0, 0, 0, 0, 0) == 0;
  }
  ~ScriptedDaemon() {
    Drop();
    if (ok_) qdpl_server_delete(server_);
  }
  bool listening() const { return ok_; }

  // Takes the next client (one that has connected already).
  bool Accept() {
    Drop();
    return qdpl_session_server_new(&session_, server_) == 0;
  }

  // The next request within ms: false on time-out or close.
  bool Next(uint16_t* type, std::string* body, int ms = 5000) {
    if (!session_) return false;
    qdpl_inmsg msg = nullptr;
    void* data = nullptr;
    int n = 0;
    if (qdpl_read_timed_block(&msg, session_, &data, &n, nullptr, ms) != 0) return false;
    const unsigned char* p = static_cast<const unsigned char*>(data);
    bool framed = n >= 4 && p[2] == 0 && p[3] == 0;
    *type = framed ? static_cast<uint16_t>(p[0] | (p[1] << 8)) : 0xFFFF;
    body->assign(static_cast<const char*>(data) + (n >= 4 ? 4 : 0), n >= 4 ? n - 4 : 0);
    qdpl_inmsg_delete(msg);
    return framed;
  }

  // The next request must be of that type with exactly those bytes.
  ::testing::AssertionResult Expect(uint16_t type, const std::string& body, int ms = 5000) {
    uint16_t t = 0;
    std::string b;
    if (!Next(&t, &b, ms)) return ::testing::AssertionFailure() << "no request of type " << type;
    if (t != type) return ::testing::AssertionFailure() << "type " << t << ", wanted " << type;
    if (b != body) {
      auto f = ::testing::AssertionFailure();
      f << "type " << type << ": " << b.size() << " bytes, wanted " << body.size();
      for (size_t i = 0; i < b.size() && i < body.size(); i++)
        if (b[i] != body[i]) {
          f << "; first difference at " << i;
          break;
        }
      return f;
    }
    return ::testing::AssertionSuccess();
  }

  // No request arrives within ms.
  bool Quiet(int ms = 100) {
    uint16_t t;
    std::string b;
    return !Next(&t, &b, ms);
  }

  // Sends a notification: its type, two zero bytes, the body.
  bool Send(uint16_t type, const std::string& body) {
    return SendRaw(Bytes().u16(type).u16(0).raw(body));
  }
  bool Send(const std::string& body) {
    uint16_t type =
        body.size() >= 2 ? static_cast<uint8_t>(body[0]) | (static_cast<uint8_t>(body[1]) << 8) : 0;
    return Send(type, body);
  }
  bool SendRaw(const std::string& bytes) {
    if (!session_) return false;
    qdpl_outmsg msg = nullptr;
    void* data = nullptr;
    if (qdpl_outmsg_new(&msg, session_, static_cast<int>(bytes.size()), &data) != 0) return false;
    memcpy(data, bytes.data(), bytes.size());
    bool ok = qdpl_write_block(msg) == 0;
    qdpl_outmsg_delete(msg);
    return ok;
  }

  // Closes the session (the client's reads then fail).
  void Drop() {
    if (session_) qdpl_session_delete(session_);
    session_ = nullptr;
  }

 private:
  bool ok_ = false;
  qdpl_server server_ = nullptr;
  qdpl_session session_ = nullptr;
};

}  // namespace gvktest
