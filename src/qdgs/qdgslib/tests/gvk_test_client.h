// The client side of the library's tests: callbacks that record what they
// were handed, golden request bodies written from the wire layouts, and a
// fixture with a node, a scripted daemon and an initialised library.
#pragma once

#include <unistd.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "gvk.h"
#include "gvk_test_support.h"

namespace gvktest {

// What the callbacks saw; `on_*` hooks run inside the callbacks.
struct Seen {
  // Guards the vectors only. The hooks, last and proposed_by are used without it, so a test should
  // touch those when no dispatch is running in another thread.
  std::mutex m;
  std::vector<uint32_t> types;  // notification types in order
  // Record adds one entry each to types, tokens, summaries and providers, so one index describes
  // one notification across the four. The other vectors grow only for certain notifications and
  // have their own numbering.
  std::vector<int32_t> tokens;
  std::vector<uint32_t> summaries;
  std::vector<uint32_t> kinds;                   // subscription kinds
  std::vector<std::vector<uint32_t>> providers;  // affected / changing / current lists
  std::vector<int32_t> codes;                    // delayed return codes
  std::vector<std::string> texts;                // query texts, names of failed joins
  // A shallow copy: the lists and texts it points to still belong to the library and may be
  // replaced by a later notification.
  gvk_proposal_t last{};
  uint32_t proposed_by = 0;
  std::function<void(const gvk_n_phase_notification_t*)> on_n_phase;
  std::function<void(const gvk_approved_notification_t*)> on_approved;
  std::function<void(const gvk_announcement_notification_t*)> on_announcement;
  std::function<void(const gvk_subscription_notification_t*)> on_subscription;
  std::function<void(const gvk_delayed_error_notification_t*)> on_delayed_error;
  int32_t responsiveness_answer = 1;
  // Empties the vectors only. Hooks, last, proposed_by and responsiveness_answer keep their
  // values, so whoever sets a hook must also remove it.
  void clear() {
    std::lock_guard<std::mutex> l(m);
    types.clear();
    tokens.clear();
    summaries.clear();
    kinds.clear();
    providers.clear();
    codes.clear();
    texts.clear();
  }
  size_t count() {
    std::lock_guard<std::mutex> l(m);
    return types.size();
  }
};

// The library's callbacks are plain functions without a context argument, so they reach their
// record through this single shared object.
inline Seen& seen() {
  static Seen s;
  return s;
}

// A null list gives an empty vector, so a test cannot tell a missing list from one with no
// entries.
inline std::vector<uint32_t> ListOf(const gvk_provider_list_t* l) {
  std::vector<uint32_t> v;
  if (l)
    for (uint32_t i = 0; i < l->gs_count; i++)
      v.push_back(static_cast<uint32_t>(l->gs_providers[i].gs_provider_id));
  return v;
}

// Takes the mutex itself, and std::mutex is not recursive, so a callback must have released its
// own lock before calling this.
inline void Record(uint32_t type, int32_t token, uint32_t summary, std::vector<uint32_t> list) {
  std::lock_guard<std::mutex> l(seen().m);
  seen().types.push_back(type);
  seen().tokens.push_back(token);
  seen().summaries.push_back(summary);
  seen().providers.push_back(std::move(list));
}

inline void OnNPhase(const gvk_n_phase_notification_t* n) {
  seen().last = *n->gs_proposal;
  seen().proposed_by = static_cast<uint32_t>(n->gs_proposal->gs_proposed_by.gs_provider_id);
  Record(n->gs_notification_type, n->gs_provider_token, n->gs_summary_code,
         ListOf(n->gs_proposal->gs_current_providers));
  // Runs after the entry is recorded and with the mutex free, so the hook may call count() or go
  // back into the library, for instance to vote.
  if (seen().on_n_phase) seen().on_n_phase(n);
}
// Records the changing providers, where the n-phase callback records the current ones, and leaves
// proposed_by as it was.
inline void OnApproved(const gvk_approved_notification_t* n) {
  seen().last = *n->gs_proposal;
  Record(n->gs_notification_type, n->gs_provider_token, n->gs_summary_code,
         ListOf(n->gs_proposal->gs_changing_providers));
  if (seen().on_approved) seen().on_approved(n);
}
inline void OnRejected(const gvk_rejected_notification_t* n) {
  Record(n->gs_notification_type, n->gs_provider_token, n->gs_summary_code,
         ListOf(n->gs_proposal->gs_changing_providers));
}
inline void OnAnnouncement(const gvk_announcement_notification_t* n) {
  Record(n->gs_notification_type, n->gs_provider_token, n->gs_summary_code,
         ListOf(n->gs_affected_providers));
  if (seen().on_announcement) seen().on_announcement(n);
}
inline void OnSubscription(const gvk_subscription_notification_t* n) {
  {
    // The inner block ends this lock before Record takes the same mutex.
    std::lock_guard<std::mutex> l(seen().m);
    seen().kinds.push_back(n->gs_subscription_kind);
    // Built from the stated length, so the data needs no terminating NUL and may contain one.
    if (n->gs_special_data)
      seen().texts.emplace_back(n->gs_special_data->gs_data, n->gs_special_data->gs_length);
  }
  // A subscription has no summary code; the 0 keeps the four parallel vectors aligned. The
  // changing list is used only when there is no current one.
  Record(
      n->gs_notification_type, n->gs_subscriber_token, 0,
      n->gs_current_providers ? ListOf(n->gs_current_providers) : ListOf(n->gs_changing_providers));
  if (seen().on_subscription) seen().on_subscription(n);
}
inline void OnDelayedError(const gvk_delayed_error_notification_t* n) {
  {
    std::lock_guard<std::mutex> l(seen().m);
    seen().codes.push_back(n->gs_delayed_return_code);
    // The failing request is an untyped pointer whose real type depends on the protocol, so it is
    // cast only for a join.
    if (n->gs_protocol_type == GVK_JOIN) {
      auto* r = static_cast<const gvk_join_request_t*>(n->gs_failing_request);
      seen().texts.push_back(r->gs_group_attributes->gs_group_name);
    }
  }
  // The protocol type takes the summary's place in the record.
  Record(n->gs_notification_type, n->gs_provider_token, n->gs_protocol_type, {});
  if (seen().on_delayed_error) seen().on_delayed_error(n);
}
inline void OnQuery(const gvk_query_notification_t* n) {
  {
    std::lock_guard<std::mutex> l(seen().m);
    seen().texts.push_back(n->gs_query_output);
  }
  // Query notifications are recorded under token 0, with the detail in the summary's place.
  Record(n->gs_notification_type, 0, n->gs_query_detail, {});
}
inline int32_t OnResponsiveness(const gvk_responsiveness_notification_t* n) {
  Record(n->gs_notification_type, 0, n->gs_responsiveness_interval, {});
  // The return value is the client's answer to the check, which a test can change beforehand.
  return seen().responsiveness_answer;
}

inline std::string Cwd() {
  char b[4096];
  return getcwd(b, sizeof b) ? b : "";
}

// The set-up body: 37 + d + w bytes.
inline std::string InitBody(uint32_t type, uint32_t interval, uint32_t limit, const char* script,
                            uint32_t version = 2) {
  std::string cwd = Cwd();
  // This length counts the script's NUL, while the directory's length further on leaves its NUL
  // out. Nine words make 36 bytes, and that uncounted NUL makes the 37.
  uint32_t d = script ? static_cast<uint32_t>(strlen(script)) + 1 : 0;
  Bytes b;
  // The pid is the caller's own, so the body matches only when gvk_init ran in this same process.
  b.u32(static_cast<uint32_t>(getpid())).u32(type).u32(interval).u32(limit).u32(0).u32(0);
  b.u32(d).u32(version).u32(static_cast<uint32_t>(cwd.size()));
  if (script) b.raw(script).u8(0);
  return b.raw(cwd).u8(0);
}

struct JoinParams {
  std::string group = "grpA";
  int16_t instance = 5;
  std::string local = "prov";
  uint32_t batch = 0, phases = 2, refl_phases = 1, default_vote = 1, merge = 0;
  uint16_t limit = 10, refl_limit = 0;
};

// The 108-byte join body.
inline std::string JoinBody(int32_t token, const JoinParams& s) {
  // The token and ten half-words make 24 bytes, the group name and the zeros after it 64 more,
  // then come 2 for the instance, 16 for the local name and 2 of padding: 108.
  Bytes b;
  b.u32(static_cast<uint32_t>(token)).u16(1).u16(40).u16(2).u16(s.batch).u16(s.phases);
  b.u16(s.refl_phases).u16(s.default_vote).u16(s.merge).u16(s.limit).u16(s.refl_limit);
  b.name(s.group, 32).zeros(32).u16(static_cast<uint16_t>(s.instance)).name(s.local, 16).zeros(2);
  return b;
}

// Head of the leave, expel, proposal and vote bodies.
inline Bytes Head(int32_t token, uint32_t seq, uint32_t count, uint32_t provider) {
  // Returned as Bytes and not as a string, so that the caller can append the rest of the body to
  // these 16 bytes.
  Bytes b;
  b.u32(static_cast<uint32_t>(token)).u32(seq).u32(count).u32(provider);
  return b;
}

// A join request whose strings live in its parameters.
struct JoinRequest {
  gvk_group_attributes_t attributes{};
  gvk_join_request_t request{};
  // The request points into this object's own attributes and params, so it must stay alive during
  // gvk_join, and a copy would still point into the original. params is declared last but is
  // already built when the body runs.
  explicit JoinRequest(const JoinParams& s) : params(s) {
    attributes = {1,
                  40,
                  2,
                  s.batch,
                  s.phases,
                  s.refl_phases,
                  s.default_vote,
                  s.merge,
                  s.limit,
                  s.refl_limit,
                  params.group.data(),
                  nullptr};
    request = {&attributes, s.instance, params.local.data(), OnNPhase,
               OnApproved,  OnRejected, OnAnnouncement,      nullptr};
  }
  JoinParams params;
};

// A node, a scripted daemon and the library initialised on it.
class GvkClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    seen().clear();
    // clear() leaves the hooks alone, so one left by an earlier test would otherwise run in this
    // one.
    seen().on_n_phase = nullptr;
    seen().on_approved = nullptr;
    seen().on_announcement = nullptr;
    seen().on_subscription = nullptr;
    seen().on_delayed_error = nullptr;
    seen().responsiveness_answer = 1;
    ASSERT_TRUE(node.Start());
    ASSERT_TRUE(daemon.listening());
  }
  // Runs before the members are destroyed, so the library ends its session while the daemon and
  // the node still exist.
  void TearDown() override { gvk_quit(); }

  // gvk_init with no responsiveness; the daemon takes the session and the
  // set-up body.
  void Init() {
    gvk_responsiveness_t r{GVK_NO_RESPONSIVENESS, 0, 0, nullptr, 0};
    int32_t desc = -1;
    ASSERT_EQ(gvk_init(&desc, 0, &r, nullptr, nullptr, OnDelayedError, OnQuery), 0);
    EXPECT_EQ(desc, 0);
    ASSERT_TRUE(daemon.Accept());
    ASSERT_TRUE(daemon.Expect(1, InitBody(0, 0, 0, nullptr)));
  }

  // Joins s.group; the daemon checks the join body.
  int32_t Join(const JoinParams& s = JoinParams()) {
    JoinRequest j(s);
    int32_t token = -1;
    // EXPECT is used because ASSERT cannot return from a function that has a value to give back.
    EXPECT_EQ(gvk_join(&token, &j.request), 0);
    EXPECT_TRUE(daemon.Expect(2, JoinBody(token, s)));
    return token;
  }

  // Drives a join to approval: the own provider becomes `me`, the group's
  // current token (seq, count).
  void Joined(int32_t token, uint32_t me, uint32_t seq = 1, uint32_t count = 2) {
    // The token must come from an earlier Join. The approval names me as proposer and as the only
    // provider in both the current and the changing list.
    ASSERT_TRUE(daemon.Send(ProtocolNote(
        4, token, GVK_JOIN, 1, 0x1F, 0,
        TokenField(seq, count) + PhaseField(2, 2) + ProposerField(me) + WhatChangedField(1) +
            ProvidersField(0x10, {me}) + ProvidersField(0x20, {me}))));
    // Waits for the message, so OnApproved has run and seen() holds the approval by the time this
    // returns.
    ASSERT_EQ(gvk_dispatch(1), 0);
  }

  // Declared before the daemon, so it is destroyed after it.
  GvkNode node;
  ScriptedDaemon daemon;
};

}  // namespace gvktest
