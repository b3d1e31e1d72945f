// wyqd_gs_service.cpp: the vote function, the running member's handling of
// client requests and the join protocol.
#include "wyqd_gs_service.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "qdgl_exc.h"
#include "qdgl_thread.h"
#include "qdgl_utf.h"
#include "qdgl_value.h"
#include "wyqd_action_family.h"
#include "wyqd_agent_event.h"
#include "wyqd_connect_family.h"
#include "wyqd_control_cache.h"
#include "wyqd_control_family.h"
#include "wyqd_dcrp.h"
#include "wyqd_dcrp_mscs.h"
#include "wyqd_dcrp_stream.h"
#include "wyqd_dispatch.h"
#include "wyqd_ha_rpc_client.h"
#include "wyqd_ha_server_manager.h"
#include "wyqd_internal_state.h"
#include "wyqd_notify_family.h"
#include "wyqd_notify_manager.h"
#include "wyqd_qdql.h"
#include "wyqd_query_family.h"
#include "wyqd_arbitration.h"
#include "wyqd_quorum.h"
#include "wyqd_registry_family.h"
#include "wyqd_shutdown.h"
#include "wyqd_state_family.h"
#include "wyqd_config_family.h"
#include "wyqd_trace.h"

namespace {

constexpr unsigned kStack = 1024u * 1024u;
// How long the oldest member waits for a joiner's answer: a minute, and
// the time a loaded node takes to write each key and value it was sent
// (each is a registry commit of its own there, a few ms on an idle node).
constexpr int kPtpWaitSeconds = 60;
constexpr uint64_t kPtpMsPerRecord = 10;
// How long a stream waits for the hive that this node's MSCS start has
// unmounted (until clussvc mounts it again).
constexpr auto kHiveWait = std::chrono::seconds(120);

// The division drops the fraction of a second: 12345 records give 60 + 123 = 183 seconds, and
// fewer than 100 records add nothing.
int ptp_wait_seconds(uint64_t records) {
  return kPtpWaitSeconds + static_cast<int>(records * kPtpMsPerRecord / 1000);
}

// The hive for a stream to another node, or false when this node's MSCS
// start keeps it away for longer than kHiveWait.
bool hold_hive(std::unique_lock<std::timed_mutex>& hive) {
  // The lock passed in must not be held already, since a timed lock on a std::unique_lock that
  // owns its mutex throws. On success the caller's object owns the hive and gives it back at
  // unlock or at the end of its scope.
  if (hive.try_lock_for(kHiveWait)) return true;
  wyqd_trace("The Cluster hive stayed away (MSCS starting)");
  return false;
}

int g_last_rc = 0;            // the last voter's code (dispatch thread only)
// Lets take_lock and release_lock be called more than once for one request: the second call sees
// the flag and does nothing.
bool g_holds_lock = false;    // the dispatch thread holds qdgl_gs_lock
std::atomic<bool> g_proposer_started{false};
// The oldest member as this daemon last saw it before it synchronised: the
// only sender a join stream is taken from.
std::atomic<int32_t> g_sync_source{-1};
// This member rejected a join with its stream (dispatch thread only).
bool g_rejected_join = false;

// The argument is evaluated twice, once for the trace and once as the value, so it must have no
// side effects: a call such as replicating_ptp inside it would stream twice.
#define VOTE(v) (wyqd_trace_vote(__FILE__, __LINE__, (v)), (v))

wyqd_internal_state& state() { return wyqd_internal_state::wyqd_state(); }

// Gives -1 for a missing or empty list. The first entry of the current providers is what oldest_of
// takes as the oldest member, so the list's order decides who streams to a joiner.
int32_t first_of(const gvk_provider_list_t* l) {
  return l && l->gs_count > 0 ? l->gs_providers[0].gs_provider_id : -1;
}
uint32_t count_of(const gvk_provider_list_t* l) { return l ? l->gs_count : 0; }
int phase_of(qdgl_gs_notif& n) { return n.get_proposal() ? n.get_proposal()->gs_phase_number : 1; }
int32_t proposer_of(qdgl_gs_notif& n) {
  return n.get_proposal() ? n.get_proposal()->gs_proposed_by.gs_provider_id : -1;
}
int32_t oldest_of(qdgl_gs_notif& n) {
  return n.get_proposal() ? first_of(n.get_proposal()->gs_current_providers) : -1;
}
int32_t me(qdgl_gs_peer& peer) { return peer.get_gs().get_id(); }

// Held from a command's vote to its approved or rejected notification, so the worker phase runs
// under the same hold as the voter phase. A scope guard cannot do this, because the two arrive as
// separate calls.
void take_lock() {
  if (g_holds_lock) return;
  wyqd_trace("_SEMA wyqd_gs_service qdgl_gs_lock::lock().request n-phase notification");
  qdgl_gs_lock::lock().request();
  g_holds_lock = true;
}
void release_lock(const char* what) {
  if (!g_holds_lock) return;
  wyqd_trace("_SEMA wyqd_gs_service qdgl_gs_lock::lock().release %s", what);
  g_holds_lock = false;
  qdgl_gs_lock::lock().release();
}

[[noreturn]] void fatal(qdgl_gs_peer& peer, uint32_t code, const char* what) {
  // The lock is given back first, because wyqd_shutdown does not return and no later notification
  // would release it.
  release_lock(what);
  peer.quit_without_wait();
  wyqd_shutdown(code);
}

std::string node_address_of(int32_t provider) {
  // The node number is the upper half of the provider id: 0x00030001 gives node 3. The shift is
  // done on the unsigned value, and the cast to int16_t gives the upper half its sign back.
  int node = static_cast<int16_t>(static_cast<uint32_t>(provider) >> 16);
  return static_cast<const char*>(qdgl_gs_environ::peer_info(nullptr).get_ip_addr(node));
}

// ---- the RUNNING proposer and the registry sender -----------------------

void running_proposer(void*) {
  try {
    // MSCS has to be up before RUNNING is proposed: synced_i and synced_j reject the proposal on a
    // member whose started_mscs_get is still false.
    if (wyqd_dcrp_mscs_bring_up() != 0) {
      wyqd_trace("Failed to start MSCS");
      wyqd_shutdown(WYQD_SHUTDOWN_MSCS_START_FAIL);
    }
    // A rejected RUNNING is proposed again about 100 ms later, until the dispatch thread sets
    // wyqd_server_ready. The second test skips the last sleep once the daemon is ready.
    while (!state().wyqd_server_ready) {
      wyqd_trace("Broadcast RUNNING request . . .");
      qdgl_gs_peer_request r(qdgl_gs_peer::peer());
      r << WY_INTERNALRUNNING;
      r.end_of_request();
      if (!state().wyqd_server_ready) qdgl_sleep(100);
    }
  } catch (...) {
    // An exception once the daemon is ready is only traced. Earlier it ends the process, since
    // g_proposer_started keeps a second proposer from starting.
    wyqd_trace("Exception caught");
    if (!state().wyqd_server_ready) {
      wyqd_trace("Server is still not ready after DCRP");
      wyqd_shutdown(WYQD_SHUTDOWN_NOT_READY);
    }
  }
}

// A member's RUNNING proposal after a rejected join (on a thread of its own).
void resume_running(void*) {
  try {
    qdgl_gs_peer_request r(qdgl_gs_peer::peer());
    r << WY_INTERNALRUNNING;
    r.end_of_request();
    wyqd_trace("RUNNING after a rejected join: group state %c", qdgl_gs_peer::peer().get_state());
  } catch (...) {
    wyqd_trace("RUNNING after a rejected join failed");
  }
}

void start_running_proposer() {
  if (g_proposer_started.exchange(true)) return;
  qdgl_pl_thread t(running_proposer, nullptr, kStack);
}

void send_registry(void* argument) {
  int32_t provider = static_cast<int32_t>(reinterpret_cast<intptr_t>(argument));
  wyqd_trace("new node id = %d", static_cast<int16_t>(static_cast<uint32_t>(provider) >> 16));
  try {
    std::string address = node_address_of(provider);
    std::unique_lock<std::timed_mutex> hive(wyqd_dcrp_hive_lock(), std::defer_lock);
    if (!hold_hive(hive)) return;
    wyqd_ha_rpc_client c(static_cast<const char*>(state().local_comm), address.c_str(), false);
    wyqd_ha_rpc_client_request r(WY_INTERNALSYNCCONFIG, c);
    uint64_t records = 0;
    uint32_t rc = wyqd_dcrp_stream_out_ntreg(L"Cluster", r, &records);
    // The hive is released before the wait for the answer, so a slow joiner does not hold up this
    // node's MSCS start.
    hive.unlock();
    c.get_socket().doSelectWait(ptp_wait_seconds(records));
    if (rc != 0) {
      wyqd_trace("stream out rc = %x(%d)", rc, static_cast<int>(rc));
      r.quit_without_wait();
      return;
    }
    r.end_of_request();
    qdgl_value v;
    r >> v;
    if (!v.is_int() || v.as_int() != 0) wyqd_trace("New memebr rc = %x(%d)", v.is_int() ? v.as_int() : -1, v.is_int() ? v.as_int() : -1);
  } catch (...) {
    wyqd_trace("stream out rc = %x(%d)", WYQD_RC_INTERNAL_ERROR, static_cast<int>(WYQD_RC_INTERNAL_ERROR));
  }
}

// ---- the oldest member's stream to a joiner -----------------------------

qdgl_gs_vote_value replicating_ptp(qdgl_gs_peer& peer, int32_t joiner) {
  try {
    std::string address = node_address_of(joiner);
    wyqd_trace("Streaming the Cluster hive to node %d", static_cast<int16_t>(static_cast<uint32_t>(joiner) >> 16));
    // The hive goes whole or not at all: not while this node's MSCS start
    // has it unmounted (the joiner would take a part of it for the whole).
    std::unique_lock<std::timed_mutex> hive(wyqd_dcrp_hive_lock(), std::defer_lock);
    // Attempt 0 and up to 20 retries, with a one-second sleep before each retry. Attempt 20 cannot
    // take the continue below, so the loop does not run out without a return.
    for (int attempt = 0; attempt <= 20; ++attempt) {
      if (!hold_hive(hive)) return VOTE(QDGL_GS_VOTE_REJECT);
      wyqd_ha_rpc_client c(static_cast<const char*>(state().local_comm), address.c_str(), false);
      wyqd_ha_rpc_client_request r(WY_INTERNALSYNCCONFIG, c);
      // Notify manager, server manager, control cache, registry: wyqd_internal_sync_config reads
      // them in this order, and changing one side alone would make the joiner misread the stream.
      int rc = wyqd_notify_manager::getSelf().stream_out(r);
      if (rc != 0) wyqd_trace("Error in Streaming out Notify Manager rc=%x(%d)", rc, rc);
      if (rc == 0) {
        rc = wyqd_ha_server_manager::getSelf().stream_out(r);
        if (rc != 0) wyqd_trace("Error in stream out HA Server Manager rc=%x(%d)", rc, rc);
      }
      if (rc == 0) wyqd_control_cache::cache().stream_out(r);
      uint64_t records = 0;
      uint32_t reg = rc == 0 ? wyqd_dcrp_stream_out_ntreg(L"Cluster", r, &records) : 0;
      hive.unlock();
      // Only code 2 during STARTUP is tried again. The hive was unlocked just above, so this
      // node's MSCS start can use it during the sleep. The next attempt opens a new connection and
      // sends the managers again from the beginning.
      if (reg == 2 && peer.get_state() == qdgl_gs_peer::STARTUP && attempt < 20) {
        // A retried stream starts a new request.
        wyqd_trace("Retry %d stream out cluster hive", attempt + 1);
        r.quit_without_wait();
        qdgl_sleep(1000);
        continue;
      }
      // The joiner answers once it has written all of it.
      c.get_socket().doSelectWait(ptp_wait_seconds(records));
      wyqd_trace("Streamed %llu records of the Cluster hive", static_cast<unsigned long long>(records));
      if (reg != 0) wyqd_trace("Failed in streaming out NT Reg rc=%d", static_cast<int>(reg));
      if (rc != 0 || reg != 0) {
        r.quit_without_wait();
        return VOTE(QDGL_GS_VOTE_REJECT);
      }
      r.end_of_request();
      qdgl_value v;
      // This keeps the vote waiting until the joiner has stored everything. 0 from
      // wyqd_internal_sync_config approves the join, another number rejects it, and an exception
      // ends in the rejection after the catch.
      r >> v;
      if (!v.is_int()) throw exc_assertion_failed_t(__FILE__, __LINE__, "assertion failed: value.is_int()");
      if (v.as_int() != 0) {
        wyqd_trace("Failed to stream out rc=%x(%d)", v.as_int(), v.as_int());
        return VOTE(QDGL_GS_VOTE_REJECT);
      }
      return VOTE(QDGL_GS_VOTE_APPROVE);
    }
  } catch (...) {
    wyqd_trace("Exception caught in replicating_ptp");
  }
  return VOTE(QDGL_GS_VOTE_REJECT);
}

// The oldest member's answer to a join: the stream, remembered when it
// failed so that this member leads the others back to RUNNING.
qdgl_gs_vote_value stream_to_joiner(qdgl_gs_peer& peer, int32_t joiner) {
  qdgl_gs_vote_value v = replicating_ptp(peer, joiner);
  // join_protocol reads this at the rejected notification to pick the one member that proposes
  // RUNNING.
  g_rejected_join = v == QDGL_GS_VOTE_REJECT;
  return v;
}

// ---- join protocol -------------------------------------------------------

qdgl_gs_vote_value join_protocol(qdgl_gs_peer& peer, qdgl_gs_notif& n) {
  const gvk_proposal_t* p = n.get_proposal();
  int32_t joiner = p ? first_of(p->gs_changing_providers) : -1;
  wyqd_trace("wyqd_gs_protocol_type=%d wyqd_gs_changing_provider_id=%dwyqd_gs_local_provider_id=%d",
             static_cast<int>(n.get_protocol_type()), joiner, me(peer));
  try {
    if (n.get_notif_type() == GVK_N_PHASE_NOTIFICATION) {
      // With no current members there is nobody to take a registry from, so the founder opens the
      // bidding.
      if (count_of(p ? p->gs_current_providers : nullptr) == 0) {
        peer.set_state(qdgl_gs_peer::BIDDING);
        wyqd_trace("First member set group state to BIDDING");
        return VOTE(QDGL_GS_VOTE_APPROVE);
      }
      bool oldest = oldest_of(n) == me(peer);
      // A join to a running group takes two phases: in phase 1 the members propose SYNCING and
      // vote CONTINUE, in phase 2 the oldest streams while the others approve. In SYNCING or
      // STARTUP the group state needs no change, so the oldest streams in phase 1 already.
      if (phase_of(n) == 1) {
        switch (peer.get_state()) {
          case qdgl_gs_peer::SYNCING:
          case qdgl_gs_peer::STARTUP:
            return oldest ? stream_to_joiner(peer, joiner) : VOTE(QDGL_GS_VOTE_APPROVE);
          case qdgl_gs_peer::BIDDING:
            return VOTE(QDGL_GS_VOTE_APPROVE);
          case qdgl_gs_peer::RUNNING: {
            gvk_provider_t who{joiner};
            peer.set_state(qdgl_gs_peer::SYNCING, who);
            return VOTE(QDGL_GS_VOTE_CONTINUE);
          }
          default:
            throw exc_invalid_state_t(__FILE__, __LINE__, "exc_invalid_state");
        }
      }
      if (oldest) {
        if (peer.get_state() != qdgl_gs_peer::SYNCING)
          throw exc_assertion_failed_t(__FILE__, __LINE__,
                                       "assertion failed: qdgl_gs_peer::SYNCING == wyqd_gs_group_state");
        return stream_to_joiner(peer, joiner);
      }
      return VOTE(QDGL_GS_VOTE_APPROVE);
    }
    if (n.get_notif_type() == GVK_APPROVED_NOTIFICATION) {
      // The founder's own join may come without a first phase.
      if (joiner == me(peer) && count_of(p ? p->gs_current_providers : nullptr) <= 1 &&
          peer.get_state() == qdgl_gs_peer::UNKNOWN) {
        peer.set_state(qdgl_gs_peer::BIDDING);
        wyqd_trace("First member set group state to BIDDING");
      }
      // The members that were serving go on hold once the joiner is in; hold takes them back to
      // READY when RUNNING is approved.
      if (peer.get_state() == qdgl_gs_peer::SYNCING && peer.get_stage() == qdgl_gs_peer::READY) {
        peer.set_stage(qdgl_gs_peer::HOLD);
        wyqd_trace("local state = HOLD");
      }
    }
    if (n.get_notif_type() == GVK_REJECTED_NOTIFICATION && joiner != me(peer) &&
        (peer.get_stage() == qdgl_gs_peer::READY || peer.get_stage() == qdgl_gs_peer::HOLD)) {
      // The joiner did not take the stream, and the group's state is still
      // SYNCING: the oldest, whose stream failed, proposes RUNNING, which
      // every member takes as the group running again.
      wyqd_trace("Join rejected, the members resume with RUNNING");
      // READY with the group still SYNCING routes the coming RUNNING message to syncing_member;
      // left in HOLD, the member would go to hold instead.
      peer.set_stage(qdgl_gs_peer::READY);
      // The flag is set only on the member that streamed, so one RUNNING is proposed and not one
      // from each member. The thread lets this notification return its vote without waiting for
      // that proposal.
      if (g_rejected_join) qdgl_pl_thread t(resume_running, nullptr, kStack);
    }
    // Cleared after the test above has used it, so that one failed stream does not mark a later
    // join.
    if (n.get_notif_type() != GVK_N_PHASE_NOTIFICATION) g_rejected_join = false;
    return VOTE(QDGL_GS_VOTE_APPROVE);
  } catch (...) {
    wyqd_trace("exception caught");
    return VOTE(QDGL_GS_VOTE_REJECT);
  }
}

void become_ready(qdgl_gs_peer& peer);

// ---- failure protocol -------------------------------------------------------

qdgl_gs_vote_value failure_protocol(qdgl_gs_peer& peer, qdgl_gs_notif& n) {
  wyqd_trace("wyqd_gs_notif_type=%d ", static_cast<int>(n.get_notif_type()));
  char st = peer.get_state(), sg = peer.get_stage();
  switch (n.get_notif_type()) {
    // The vote depends on stage and group state. HOLD in SYNCING or STARTUP, and READY in SYNCING,
    // propose RUNNING and approve. The unsynchronised stages approve in SYNCING and reject in
    // STARTUP. Every other pairing approves.
    case GVK_N_PHASE_NOTIFICATION:
      if (st == qdgl_gs_peer::SYNCING || st == qdgl_gs_peer::STARTUP) {
        // A failure ends the join in progress (its protocol is rejected):
        // a member that served before takes the group back to RUNNING, the
        // READY ones too, or the next join found SYNCING left over, was
        // streamed twice and failed.
        if (sg == qdgl_gs_peer::HOLD || (sg == qdgl_gs_peer::READY && st == qdgl_gs_peer::SYNCING)) {
          wyqd_trace("Recover, proposing RUNNING");
          peer.set_state(qdgl_gs_peer::RUNNING);
          return VOTE(QDGL_GS_VOTE_APPROVE);
        }
        if (sg != qdgl_gs_peer::READY) {
          wyqd_trace("A member failed! But DCRP has not completed yet!");
          // A joiner of a running group does not hold the others up: its
          // synchronisation is over with the join, and when its copy is
          // done it finds the group RUNNING, fails it and starts again
          // (34) to join anew.  Refusing the failure left the survivors
          // waiting for the whole copy of a source that had died.
          if (st == qdgl_gs_peer::SYNCING) return VOTE(QDGL_GS_VOTE_APPROVE);
          return VOTE(QDGL_GS_VOTE_REJECT);
        }
      }
      return VOTE(QDGL_GS_VOTE_APPROVE);
    case GVK_APPROVED_NOTIFICATION:
      if (sg == qdgl_gs_peer::HOLD || sg == qdgl_gs_peer::READY) {
        // Only a member that served before resumes (an unsynchronised
        // daemon is not made ready by another's failure).
        peer.set_stage(qdgl_gs_peer::READY);
        wyqd_trace("local state = READY");
        state().wyqd_server_ready = true;
        peer.startup();
      }
      return VOTE(QDGL_GS_VOTE_APPROVE);
    default:
      wyqd_trace("At least one new member is still DCRPing");
      return VOTE(QDGL_GS_VOTE_APPROVE);
  }
}

// A member that leaves of its own accord (its daemon shuts down): the
// holding members resume as on a failure, so that a joiner that gives up
// while the others hold for it never leaves them on hold; nothing is
// refused.
qdgl_gs_vote_value leave_protocol(qdgl_gs_peer& peer, qdgl_gs_notif& n) {
  wyqd_trace("wyqd_gs_notif_type=%d (leave)", static_cast<int>(n.get_notif_type()));
  const char st = peer.get_state(), sg = peer.get_stage();
  // Unlike a failure, a leave changes nothing for a READY member, even with the group in SYNCING.
  if (sg != qdgl_gs_peer::HOLD) return VOTE(QDGL_GS_VOTE_APPROVE);
  if (n.get_notif_type() == GVK_N_PHASE_NOTIFICATION) {
    if (st == qdgl_gs_peer::SYNCING || st == qdgl_gs_peer::STARTUP) {
      wyqd_trace("Recover, proposing RUNNING");
      peer.set_state(qdgl_gs_peer::RUNNING);
    }
  } else if (n.get_notif_type() == GVK_APPROVED_NOTIFICATION) {
    become_ready(peer);
  }
  return VOTE(QDGL_GS_VOTE_APPROVE);
}

// ---- provider-message handlers ----------------------------------------------

qdgl_gs_vote_value running_member(qdgl_gs_peer& peer, qdgl_gs_notif& n) {
  if (n.get_notif_type() == GVK_N_PHASE_NOTIFICATION) {
    int cmd = 0;
    try {
      qdgl_gs_peer_reply reply(peer, QDGL_GS_LOG_NONE);
      qdgl_value first;
      reply >> first;
      if (first.is_int() && first.as_int() == WY_INTERNALREQUEST) {
        try {
          qdgl_value who;
          reply >> who;
          gvk_provider_t p{who.as_int()};
          reply.set_state(qdgl_gs_peer::SYNCING, p);
          return VOTE(QDGL_GS_VOTE_CONTINUE);
        } catch (...) {
          wyqd_trace("exception caught");
          return VOTE(QDGL_GS_VOTE_APPROVE);
        }
      }
      if (first.is_int() && first.as_int() == WY_INTERNALRUNNING) {
        // The approved branch reads these two back as group_rc and command, and on finding RUNNING
        // with 0 it returns before any worker is called.
        reply << 0ul << WY_INTERNALRUNNING;
        g_last_rc = 0;
        return VOTE(QDGL_GS_VOTE_APPROVE);
      }
      if (!first.is_int()) {
        wyqd_trace("Communication broken at Voter level");
        fatal(peer, WYQD_TERMINATE_LOGIC, "n-phase notification");
      }
      cmd = first.as_int();
      wyqd_ha_command header(cmd, reply);
      if (!header.isConnectionOkay()) {
        wyqd_trace("Communication broken at Voter level");
        fatal(peer, WYQD_TERMINATE_LOGIC, "n-phase notification");
      }
      take_lock();
      try {
        // A group without quorum applies nothing: every member of it has
        // the same view and votes the same code.
        if (!wyqd_quorum_held() && wyqd_quorum_applies(cmd)) {
          // The refusal is written as the group's code, so at the approved notification it equals
          // g_last_rc, is not 0, and the worker phase is skipped.
          reply.consume_request();
          reply << static_cast<unsigned long>(WYQD_RC_NO_QUORUM);
          g_last_rc = static_cast<int>(WYQD_RC_NO_QUORUM);
        } else {
          g_last_rc = wyqd_voter_dispatch(reply, reply, header);
        }
      } catch (...) {
        wyqd_trace("Exception caught in dispatch where cmd:%d", cmd);
        g_last_rc = static_cast<int>(WYQD_RC_INTERNAL_ERROR);
      }
      uint32_t rc = static_cast<uint32_t>(g_last_rc);
      if (rc == WYQD_RC_NO_QUORUM) {
        wyqd_trace("cmd:%d refused without quorum", cmd);
      } else if (rc == 1722 || rc == 1727 || rc == WYQD_RC_GENERAL_FAILURE) {
        wyqd_trace("Terminating Node due to fatal error last_rc = %x(%d)", rc, g_last_rc);
        fatal(peer, WYQD_TERMINATE_FATAL_RC, "n-phase notification");
      }
      if (rc != 0 && rc != WYQD_RC_NO_QUORUM) {
        wyqd_trace("Voter routine returns rc=%x(%d)", rc, g_last_rc);
        // Another failing code may come from a dead cluster service. If MSCS was started and fails
        // the aliveness test, the daemon ends; if it is alive, the code is an ordinary result that
        // the group can agree on.
        if (state().started_mscs_get()) {
          uint32_t alive = wyqd_dcrp_is_mscs_alive_1();
          if (alive != 0) {
            wyqd_trace("MSCS aliveness failure! rc = %x(%d)", alive, static_cast<int>(alive));
            fatal(peer, WYQD_TERMINATE_MSCS_DEAD, "n-phase notification");
          }
        }
      }
      wyqd_trace("cmd:%d last_rc = %d (%x)", cmd, g_last_rc, rc);
    } catch (const exc_t& e) {
      wyqd_trace("fatal exception caught where error = %d (%x)", static_cast<int>(e.code), e.code);
      fatal(peer, WYQD_TERMINATE_LOGIC, "n-phase notification");
    } catch (...) {
      wyqd_trace("fatal unknown exception caught(worker phase)");
      fatal(peer, WYQD_TERMINATE_LOGIC, "n-phase notification");
    }
    // Approval here means that the members agree on the result, not that the command succeeded:
    // with MSCS alive a voter code of 5 is approved too, and the worker phase is then skipped
    // because group_rc is not 0.
    return VOTE(QDGL_GS_VOTE_APPROVE);
  }
  if (n.get_notif_type() == GVK_APPROVED_NOTIFICATION) {
    try {
      qdgl_gs_peer_reply reply(peer, QDGL_GS_LOG_ALL);
      // The whole message is copied before the reads below begin, because command_executed gets
      // the full text and not just what is left after the command.
      std::string text = reply.get_input_buffer();
      while (!text.empty() && text.back() == '\0') text.pop_back();
      qdgl_value group_rc;
      reply >> group_rc;
      if (group_rc.is_int()) {
        int grc = group_rc.as_int();
        wyqd_trace("approved notification, group_rc = %d (%x)", grc, grc);
        qdgl_value command;
        reply >> command;
        bool running = command.is_int() && command.as_int() == WY_INTERNALRUNNING;
        // This member voted one code and the group approved another, so its data has parted from
        // the others'. With g_last_rc 5 and a group code of 0 it would have to apply a command
        // that failed in its own voter phase. It terminates instead.
        if (!running && grc != g_last_rc) {
          wyqd_trace("last_rc (%x) != group_rc.as_int() (%x)", g_last_rc, grc);
          fatal(peer, WYQD_TERMINATE_LOGIC, "approved notification");
        }
        // The RUNNING vote returned before take_lock, so there is no lock to release on this path.
        if (running && grc == 0) return VOTE(QDGL_GS_VOTE_APPROVE);
        if (grc == 0 && command.is_int()) {
          int cmd = command.as_int();
          wyqd_ha_command header(cmd, reply);
          wyqd_ha_server_manager::getSelf().command_executed(header, text);
          int final_rc;
          try {
            final_rc = wyqd_worker_dispatch(reply, cmd);
          } catch (...) {
            wyqd_trace("exception caught during dispatch_worker_routine");
            final_rc = static_cast<int>(WYQD_RC_INTERNAL_ERROR);
          }
          wyqd_trace("WorkerPhase Cmd:0x%X final_rc= (%x)", cmd, final_rc);
          int family = wyqd_family_of(cmd);
          // The timestamp counts successful commands outside families 0, 5 and 8. bidding compares
          // it, so members must raise it for the same commands: one that stands at 7 against
          // another's 9 loses the bid and takes the other's registry.
          if (final_rc == 0 && family != 0 && family != 5 && family != 8)
            wyqd_dcrp_timestamp::timestamp().inc(1);
          wyqd_trace("approved notification, final_rc = %d (%x)", final_rc, final_rc);
          // A worker failure leaves this member's data behind the agreed result, which is
          // tolerated only while cc_enabled is false.
          if (final_rc != 0 && state().cc_enabled) {
            wyqd_trace("shutdown due to internal logic error");
            fatal(peer, WYQD_TERMINATE_LOGIC, "approved notification");
          }
        }
      } else if (!group_rc.is_null()) {
        wyqd_trace("First item in reply buffer is neither  return code nor an integer!");
        wyqd_trace("shutdown due to internal logic error");
        fatal(peer, WYQD_TERMINATE_LOGIC, "approved notification");
      }
    } catch (const exc_t& e) {
      // Traced and not passed on, so that release_lock below is still reached.
      wyqd_trace("exception caught with error = %x(%d)", e.code, static_cast<int>(e.code));
    } catch (...) {
      wyqd_trace("unknown exception caught");
    }
    release_lock("approved notification exc");
    return VOTE(QDGL_GS_VOTE_APPROVE);
  }
  // A rejected proposal is dropped: no worker runs, and only the lock taken at the vote is given
  // back.
  release_lock("rejected notification");
  return VOTE(QDGL_GS_VOTE_APPROVE);
}

// Elects the member with the highest registry timestamp. Take A at 7 and B at 9, with A's bid
// proposed. In phase 1 A finds its own bid and continues, while B overbids with its id and 9. In
// phase 2 B finds its own bid and continues, while A notes that it needs replication and approves.
// An empty message in phase 3 then makes B propose STARTUP.
qdgl_gs_vote_value bidding(qdgl_gs_peer& peer, qdgl_gs_notif& n) {
  wyqd_trace("wyqd_gs_notif_type=%d wyqd_gs_group_state=%c", static_cast<int>(n.get_notif_type()),
             peer.get_state());
  if (n.get_notif_type() != GVK_N_PHASE_NOTIFICATION) return VOTE(QDGL_GS_VOTE_APPROVE);
  wyqd_internal_state& s = state();
  try {
    const gvk_proposal_t* p = n.get_proposal();
    // A lone member wins without comparing timestamps and goes straight to STARTUP.
    if (count_of(p ? p->gs_current_providers : nullptr) == 1) {
      s.bid_winner = proposer_of(n);
      peer.set_state(qdgl_gs_peer::STARTUP);
      return VOTE(QDGL_GS_VOTE_APPROVE);
    }
    qdgl_gs_peer_reply reply(peer, QDGL_GS_LOG_NONE);
    qdgl_value first;
    reply >> first;
    int phase = phase_of(n);
    uint32_t local = wyqd_dcrp_timestamp::timestamp().peek();
    if (first.is_null()) {
      if (s.bid_winner == me(peer)) {
        peer.set_state(qdgl_gs_peer::STARTUP);
        return VOTE(phase == 2 ? QDGL_GS_VOTE_APPROVE : QDGL_GS_VOTE_CONTINUE);
      }
      // An equal registry needs no replication.
      if (phase > 2 && local != s.bid_timestamp) s.needs_replication = true;
      return VOTE(QDGL_GS_VOTE_APPROVE);
    }
    if (first.as_int() != WY_INTERNALBIDDING)
      throw exc_assertion_failed_t(__FILE__, __LINE__, "assertion failed: command == WY_INTERNALBIDDING");
    qdgl_value who, stamp;
    reply >> who >> stamp;
    // Recorded even on a member about to overbid, because the empty message that settles the
    // bidding carries neither value.
    s.bid_winner = who.as_int();
    s.bid_timestamp = static_cast<uint32_t>(stamp.as_int());
    if (s.bid_winner == me(peer)) {
      wyqd_trace("Standing winner of WY_INTERNALBIDDING at phase %d", phase);
      return VOTE(QDGL_GS_VOTE_CONTINUE);
    }
    // Strictly less: with equal timestamps the standing bid is kept, so two members at 9 do not
    // overbid each other in turn.
    if (s.bid_timestamp < local) {
      wyqd_trace("Potential winner of WY_INTERNALBIDDING at phase %d", phase);
      reply << WY_INTERNALBIDDING << me(peer) << static_cast<unsigned long>(local);
      return VOTE(QDGL_GS_VOTE_CONTINUE);
    }
    if (phase == 1 && local < s.bid_timestamp) {
      wyqd_trace("Definite loser of WY_INTERNALBIDDING at phase %d request replication", phase);
      s.needs_replication = true;
      // In phase 1 the loser repeats the winner's bid unchanged and asks for another phase, which
      // lets a member with a higher timestamp still overbid and shows the winner its bid again.
      reply << WY_INTERNALBIDDING << s.bid_winner << static_cast<unsigned long>(s.bid_timestamp);
      return VOTE(QDGL_GS_VOTE_CONTINUE);
    }
    if (local != s.bid_timestamp) s.needs_replication = true;
    return VOTE(QDGL_GS_VOTE_APPROVE);
  } catch (...) {
    wyqd_trace("exception caught");
    return VOTE(QDGL_GS_VOTE_REJECT);
  }
}

// Replaces the registry from in (a backup first, restored on failure).
bool replace_registry(qdgl_input& in) {
  std::string hive = static_cast<const char*>(qdgl_uni_to_qdgl_str(state().local_quorum));
  // The order is backup, mark, stream: a mark set before the backup was complete would make the
  // next start restore a partial one. A failure in the first two steps returns before the stream
  // has touched the registry.
  if (wyqd_dcrp_save_cluster_hive(hive) != 0) {
    wyqd_trace("Failed to save the Cluster hive");
    return false;
  }
  // A daemon killed in the middle finds the mark at its next start and
  // puts the backup back.
  if (wyqd_dcrp_join_mark(hive) != 0) return false;
  uint32_t rc = 0;
  try {
    rc = wyqd_dcrp_main_util(in);
  } catch (...) {
    // A stream cut short (its sender gone) or refused.
    rc = WYQD_RC_INTERNAL_ERROR;
  }
  if (rc != 0) {
    wyqd_trace("wyqd_dcrp_main_util rc = %x(%d)", rc, static_cast<int>(rc));
    // The mark goes only when the backup is back in place. After a failed restore it stays, so the
    // next start tries again.
    if (wyqd_dcrp_restore_cluster_hive(hive) == 0) wyqd_dcrp_join_unmark(hive);
    return false;
  }
  // The stream is complete here, so the mark goes before the next step: if the persistent state
  // cannot be set up, the function fails but the new registry stays.
  wyqd_dcrp_join_unmark(hive);
  rc = wyqd_dcrp_init_mscs_persistent_state();
  if (rc != 0) {
    wyqd_trace("wyqd_dcrp_init_mscs_persistent_state returns %x(%d)", rc, static_cast<int>(rc));
    return false;
  }
  return true;
}

// The registry copy at the first start, sent as a group message and not over RPC. At an empty
// message the winner of the bidding appends its hive while voting. At the approved notification
// the members whose timestamp differs store it, and those that agree skip it. A synchronised
// member then starts the proposer, which brings up MSCS and asks for RUNNING.
qdgl_gs_vote_value startup_stream(qdgl_gs_peer& peer, qdgl_gs_notif& n) {
  wyqd_trace("wyqd_gs_group_state=%c", peer.get_state());
  wyqd_internal_state& s = state();
  bool winner = s.bid_winner == me(peer);
  if (n.get_notif_type() == GVK_N_PHASE_NOTIFICATION) {
    qdgl_gs_peer_reply reply(peer, QDGL_GS_LOG_NONE);
    qdgl_value first;
    reply >> first;
    if (first.is_null()) {
      if (winner) {
        reply << WY_INTERNALSYNCCONFIG;
        uint32_t rc = wyqd_dcrp_stream_out_ntreg("Cluster", reply);
        if (rc != 0 || wyqd_dcrp_init_mscs_persistent_state() != 0) fatal(peer, WYQD_SHUTDOWN_CONFIG_RETRIEVE_FAIL, "n-phase notification");
        wyqd_trace("Streaming out my cluster hive");
      }
      return VOTE(QDGL_GS_VOTE_APPROVE);
    }
    if (!winner) {
      wyqd_trace("This is probably the last WYQDD");
      return VOTE(QDGL_GS_VOTE_REJECT);
    }
    return VOTE(QDGL_GS_VOTE_APPROVE);
  }
  if (n.get_notif_type() == GVK_APPROVED_NOTIFICATION) {
    qdgl_gs_peer_reply reply(peer, QDGL_GS_LOG_ALL);
    qdgl_value first;
    reply >> first;
    uint32_t local = wyqd_dcrp_timestamp::timestamp().peek();
    // A loser at 7 under a bid of 9 stores the stream; a loser already at 9 ignores it and takes
    // the last branch.
    if (!first.is_null() && !winner && local != s.bid_timestamp) {
      if (!first.is_int() || first.as_int() != WY_INTERNALSYNCCONFIG) {
        wyqd_trace("assertion failed: WY_INTERNALSYNCCONFIG == command");
        fatal(peer, WYQD_SHUTDOWN_CONFIG_RETRIEVE_FAIL, "approved notification");
      }
      if (!replace_registry(reply)) fatal(peer, WYQD_SHUTDOWN_CONFIG_RETRIEVE_FAIL, "approved notification");
      s.needs_replication = false;
      peer.set_stage(qdgl_gs_peer::SYNCEDI);
      start_running_proposer();
    } else if (s.needs_replication && local != s.bid_timestamp) {
      // A copy was needed but none was stored. The stage stays INIT and no proposer starts, so
      // this daemon does not count as synchronised.
      wyqd_trace("WYQDD sender failed unexpectedly! retry DCRP");
      s.needs_replication = false;
    } else {
      s.needs_replication = false;
      if (wyqd_dcrp_init_mscs_persistent_state() != 0) fatal(peer, WYQD_SHUTDOWN_CONFIG_RETRIEVE_FAIL, "approved notification");
      wyqd_trace("To set local state to SYNCEDI");
      peer.set_stage(qdgl_gs_peer::SYNCEDI);
      wyqd_trace("To start MSCS");
      start_running_proposer();
    }
    return VOTE(QDGL_GS_VOTE_APPROVE);
  }
  wyqd_trace("BIDDING rejected");
  return VOTE(QDGL_GS_VOTE_APPROVE);
}

// A member still at INIT while the group is SYNCING or RUNNING has no synchronised registry to
// judge by, so it approves what is voted. It ends only when a proposal is rejected while
// get_sync_id names this member.
qdgl_gs_vote_value late_joiner(qdgl_gs_peer& peer, qdgl_gs_notif& n) {
  if (n.get_notif_type() == GVK_N_PHASE_NOTIFICATION && phase_of(n) > 1 &&
      peer.get_state() == qdgl_gs_peer::SYNCING) {
    gvk_provider_t who{proposer_of(n)};
    peer.set_state(qdgl_gs_peer::SYNCING, who);
  }
  if (n.get_notif_type() == GVK_REJECTED_NOTIFICATION && peer.get_sync_id() == me(peer)) {
    peer.quit_without_wait();
    wyqd_shutdown(WYQD_SHUTDOWN_CONFIG_RETRIEVE_ABORT);
  }
  return VOTE(QDGL_GS_VOTE_APPROVE);
}

// A serving member while another is being synchronised. An empty message is the request for the
// registry: the oldest sends the hive from another thread, so the vote is not kept waiting.
// RUNNING ends the synchronisation. Exceptions are traced and the vote still approves.
qdgl_gs_vote_value syncing_member(qdgl_gs_peer& peer, qdgl_gs_notif& n) {
  wyqd_trace("wyqd_gs_group_state=%c wyqd_gs_local_state=%c", peer.get_state(), peer.get_stage());
  try {
    if (n.get_notif_type() == GVK_N_PHASE_NOTIFICATION) {
      gvk_provider_t who{proposer_of(n)};
      peer.set_state(qdgl_gs_peer::SYNCING, who);
      qdgl_gs_peer_reply reply(peer, QDGL_GS_LOG_NONE);
      qdgl_value first;
      reply >> first;
      if (first.is_null()) {
        if (oldest_of(n) == me(peer))
          qdgl_pl_thread t(send_registry, reinterpret_cast<void*>(static_cast<intptr_t>(who.gs_provider_id)), kStack);
      } else if (first.is_int() && first.as_int() == WY_INTERNALRUNNING) {
        peer.set_state(qdgl_gs_peer::RUNNING);
      } else {
        throw exc_assertion_failed_t(__FILE__, __LINE__, "assertion failed: WY_INTERNALRUNNING == cmd.as_int()");
      }
    } else if (n.get_notif_type() == GVK_APPROVED_NOTIFICATION) {
      peer.set_stage(qdgl_gs_peer::HOLD);
      wyqd_trace("local state = HOLD");
    }
  } catch (...) {
    wyqd_trace("exception caught");
  }
  return VOTE(QDGL_GS_VOTE_APPROVE);
}

// A held member takes any voted message as the end of the synchronisation, without reading it, and
// proposes RUNNING. HOLD is entered only from READY, so the daemon was made ready earlier and
// become_ready is not needed here.
qdgl_gs_vote_value hold(qdgl_gs_peer& peer, qdgl_gs_notif& n) {
  wyqd_trace("wyqd_gs_notif_type=%d wyqd_gs_local_state=%c", static_cast<int>(n.get_notif_type()),
             peer.get_stage());
  switch (n.get_notif_type()) {
    case GVK_N_PHASE_NOTIFICATION:
      peer.set_state(qdgl_gs_peer::RUNNING);
      return VOTE(QDGL_GS_VOTE_APPROVE);
    case GVK_APPROVED_NOTIFICATION:
      peer.set_stage(qdgl_gs_peer::READY);
      wyqd_trace("local state = READY");
      return VOTE(QDGL_GS_VOTE_APPROVE);
    default:
      wyqd_trace("Not all new WYQDD are ready yet.");
      return VOTE(QDGL_GS_VOTE_APPROVE);
  }
}

// The flag has readers on other threads: wyqd_server_dispatch, which then admits families other
// than 0, and running_proposer, whose loop ends. The stage is set first so that they act for a
// READY member.
void become_ready(qdgl_gs_peer& peer) {
  peer.set_stage(qdgl_gs_peer::READY);
  wyqd_trace("local state = READY");
  state().wyqd_server_ready = true;
  peer.startup();
}

// A joiner of a running group that has its copy. While the group is SYNCING it rejects RUNNING
// until its own MSCS is up, and the proposer's repeats get through later. Once the state is
// RUNNING, the approved notification makes it ready and a rejected one ends the daemon.
qdgl_gs_vote_value synced_j(qdgl_gs_peer& peer, qdgl_gs_notif& n) {
  if (peer.get_state() == qdgl_gs_peer::SYNCING) {
    if (n.get_notif_type() == GVK_N_PHASE_NOTIFICATION) {
      if (!state().started_mscs_get()) {
        wyqd_trace("Some other WYQDD proposed RUNNING but local WYQDD is not ready!");
        return VOTE(QDGL_GS_VOTE_REJECT);
      }
      return VOTE(QDGL_GS_VOTE_APPROVE);
    }
    return VOTE(QDGL_GS_VOTE_APPROVE);
  }
  switch (n.get_notif_type()) {
    case GVK_N_PHASE_NOTIFICATION:
      return VOTE(QDGL_GS_VOTE_APPROVE);
    case GVK_APPROVED_NOTIFICATION:
      become_ready(peer);
      return VOTE(QDGL_GS_VOTE_APPROVE);
    default:
      wyqd_trace("Transmission of Managers FAILED\n");
      peer.quit_without_wait();
      wyqd_shutdown(WYQD_SHUTDOWN_CONFIG_RETRIEVE_FAIL);
  }
}

// The same wait for a member of the first start-up. In STARTUP only phase 1 is judged by its
// message: RUNNING is rejected until MSCS is up here, so the group does not start before its
// slowest member.
qdgl_gs_vote_value synced_i(qdgl_gs_peer& peer, qdgl_gs_notif& n) {
  if (peer.get_state() == qdgl_gs_peer::STARTUP) {
    if (n.get_notif_type() != GVK_N_PHASE_NOTIFICATION || phase_of(n) != 1)
      return VOTE(QDGL_GS_VOTE_APPROVE);
    qdgl_gs_peer_reply reply(peer, QDGL_GS_LOG_NONE);
    qdgl_value cmd;
    reply >> cmd;
    if (cmd.is_int() && cmd.as_int() == WY_INTERNALRUNNING) {
      wyqd_trace("WY_INTERNALRUNNING");
      if (state().started_mscs_get()) {
        peer.set_state(qdgl_gs_peer::RUNNING);
        return VOTE(QDGL_GS_VOTE_APPROVE);
      }
      return VOTE(QDGL_GS_VOTE_REJECT);
    }
    if (cmd.is_int() && cmd.as_int() == WY_INTERNALBIDDING) {
      // A bid that was waiting behind the start-up: everyone is synchronised
      // by the same stream already.
      wyqd_trace("WY_INTERNALBIDDING");
      return VOTE(QDGL_GS_VOTE_APPROVE);
    }
    return VOTE(QDGL_GS_VOTE_REJECT);
  }
  if (n.get_notif_type() == GVK_APPROVED_NOTIFICATION) {
    uint32_t rc = wyqd_dcrp_status_init("Tallowmere\\State");
    if (rc != 0) {
      wyqd_trace("wyqd_dcrp_status_init returns %x(%d)", rc, static_cast<int>(rc));
      peer.quit_without_wait();
      wyqd_shutdown(WYQD_SHUTDOWN_STATUS_INIT_FAIL);
    }
    // Comes last, because it admits clients, and the status data must be set up before they are
    // served.
    become_ready(peer);
  }
  return VOTE(QDGL_GS_VOTE_APPROVE);
}

// Routes a message by this member's stage and the group's state. A first start passes through
// bidding, startup_stream, synced_i and running_member. A joiner of a running group passes through
// late_joiner, synced_j and running_member, while the members already there wait in hold. A
// pairing outside the table, such as READY with STARTUP, ends the daemon.
qdgl_gs_vote_value provider_message(qdgl_gs_peer& peer, qdgl_gs_notif& n) {
  char sg = peer.get_stage(), st = peer.get_state();
  using P = qdgl_gs_peer;
  if (sg == P::HOLD) {
    if (st != P::SYNCING && st != P::RUNNING)
      throw exc_assertion_failed_t(__FILE__, __LINE__,
                                   "assertion failed: wyqd_gs_group_state == qdgl_gs_peer::SYNCING || "
                                   "wyqd_gs_group_state == qdgl_gs_peer::RUNNING");
    return hold(peer, n);
  }
  if (sg == P::INIT && st == P::BIDDING) return bidding(peer, n);
  if (sg == P::INIT && st == P::STARTUP) return startup_stream(peer, n);
  if (sg == P::INIT && (st == P::RUNNING || st == P::SYNCING)) return late_joiner(peer, n);
  if (sg == P::READY && st == P::RUNNING) return running_member(peer, n);
  if (sg == P::READY && st == P::SYNCING) return syncing_member(peer, n);
  if (sg == P::SYNCEDI && (st == P::STARTUP || st == P::RUNNING)) return synced_i(peer, n);
  if (sg == P::SYNCEDJ && (st == P::SYNCING || st == P::RUNNING)) return synced_j(peer, n);
  wyqd_trace("Should not execute (Local State) stage %c state %c", sg, st);
  peer.quit_without_wait();
  wyqd_shutdown(WYQD_SHUTDOWN_BAD_STATE);
}

// The joiner after a failed stream: RUNNING proposed (bounded), then 34.
void failed_sync(void*) {
  wyqd_trace("Problem in DCRP, others go on");
  // An exception from the proposal is only traced, so the shutdown at the end is reached either
  // way.
  try {
    qdgl_gs_peer_request r(qdgl_gs_peer::peer());
    r << WY_INTERNALRUNNING;
    r.end_of_request();
    qdgl_value v;
    r >> v;
    if (!v.is_null()) wyqd_trace("Unexpected return result");
  } catch (...) {
    wyqd_trace("RPC connection code threw exception");
  }
  // The process ends with 34; the start-up semaphore stays unposted, or
  // the join driver's own shutdown (64) could come first.
  wyqd_shutdown(WYQD_SHUTDOWN_CONFIG_RETRIEVE_FAIL);
}

bool from_oldest_member(wyqd_ha_rpc_server_request& request) {
  int32_t oldest = g_sync_source.load();
  if (oldest < 0) return false;
  std::string from = request.peer_address();
  try {
    // The two addresses are compared as text, so both must be written in the same form. A failed
    // lookup counts as a different sender.
    return !from.empty() && from == node_address_of(oldest);
  } catch (...) {
    return false;
  }
}

bool lists(const gvk_provider_list_t* l, int32_t provider) {
  if (l == nullptr || l->gs_providers == nullptr) return false;
  for (uint32_t i = 0; i < l->gs_count; ++i)
    if (l->gs_providers[i].gs_provider_id == provider) return true;
  return false;
}

void restart_daemon(void*) {
  // Not a node shutdown: daemon control starts the daemon again, which
  // joins and takes the group's registry.
  wyqd_shutdown(WYQD_SHUTDOWN_CONSISTENCY_FAIL);
}

// This daemon missed votes that the group decided without it: its registry
// may lack them, so it leaves and starts again (once).
std::atomic<bool> g_leaving{false};

void leave_and_restart(qdgl_gs_peer& peer) {
  // A time-limit announcement and an approved expel can both lead here; the exchange lets only the
  // first one act.
  if (g_leaving.exchange(true)) return;
  // Clients are turned away first, then the group is left. The process ends on another thread, so
  // the caller can still return its vote.
  state().wyqd_server_ready = false;
  peer.quit_without_wait();
  qdgl_pl_thread t(restart_daemon, nullptr, kStack);
}

void expel_late(void* argument) {
  // This thread owns the vector that time_limit_exceeded allocated. The delete stands after the
  // catch, so it is reached when expel throws too.
  std::vector<int32_t>* late = static_cast<std::vector<int32_t>*>(argument);
  try {
    const int rc = qdgl_gs_peer::peer().expel(*late);
    if (rc != 0) wyqd_trace("expel rc = %x(%d)", static_cast<unsigned>(rc), rc);
  } catch (...) {
    wyqd_trace("expel of the members that missed the vote time limit failed");
  }
  delete late;
}

// The group decided a proposal without the votes of late (a time-limit
// announcement).  The late member leaves and restarts; every other member
// asks for its expel before its next proposal (the first expel proposed
// puts it out, later ones find it gone), so that later proposals do not
// wait for it again.
void time_limit_exceeded(qdgl_gs_peer& peer, const std::vector<int32_t>& late) {
  const int32_t self = me(peer);
  for (int32_t p : late)
    wyqd_trace("member %d (node %d) did not vote within the time limit", p,
               static_cast<int16_t>(static_cast<uint32_t>(p) >> 16));
  if (std::find(late.begin(), late.end(), self) != late.end()) {
    wyqd_trace("This daemon did not vote within the time limit: it leaves the group");
    leave_and_restart(peer);
    return;
  }
  wyqd_trace("expel of %u members that missed the vote time limit", static_cast<unsigned>(late.size()));
  // Two ways for the same expel: with this daemon's next request, or from the thread started
  // below. The thread gets a heap copy because it may outlive the caller's list.
  peer.request_expel(late);
  // When no request of this daemon follows soon, the expel goes on its own.
  qdgl_pl_thread t(expel_late, new std::vector<int32_t>(late), kStack);
}

// The resource services' shared disk (wyrs_environment: use_qdpa_partition
// and qdpa_partition_name, the device "\\.\" + name) decides at exactly
// half; without it nothing does.
void load_arbitration() {
  int use = 0;
  std::string name;
  // The name is copied into a std::string inside the callback, so it does not depend on the row's
  // pointer afterwards. A switch that cannot be read counts as 0.
  wyqd_wyrs_environment_read([&](qdql_cursor* row) {
    if (qdql_row_iter_get_bool(row, "use_qdpa_partition", &use) != 0) use = 0;
    const char* v = nullptr;
    if (qdql_row_iter_get_char(row, "qdpa_partition_name", &v) == 0 && v) name = v;
  });
  if (use != 1 || name.empty()) {
    // The empty name turns arbitration off, even if an earlier call had set a disk.
    wyqd_arbitration_configure("");
    return;
  }
  const std::string disk = "\\\\.\\" + name;
  wyqd_arbitration_configure(disk);
  wyqd_trace("partition arbitration: the shared disk %s decides at exactly half", disk.c_str());
}

}  // namespace

bool wyqd_gs_service_leaving() { return g_leaving.load(); }

void wyqd_gs_service_configure(qdgl_gs_peer& peer) {
  load_arbitration();
  wyqd_quorum_configure(state().node_count);
  peer.set_time_limit_routine(time_limit_exceeded);
}

// The receiving end of replicating_ptp, run while the oldest member's vote waits for the answer.
// It loads the managers and the registry, sets the stage, starts the proposer, and answers 0 or a
// failing code.
int wyqd_internal_sync_config(wyqd_ha_rpc_server_request& request) {
  qdgl_gs_peer& peer = qdgl_gs_peer::peer();
  wyqd_internal_state& s = state();
  // Only a daemon being synchronised takes a stream, and only from the
  // oldest member.
  const char st = peer.get_state();
  if (s.wyqd_server_ready || peer.get_stage() != qdgl_gs_peer::INIT ||
      (st != qdgl_gs_peer::SYNCING && st != qdgl_gs_peer::STARTUP) || !from_oldest_member(request)) {
    wyqd_trace("WY_INTERNALSYNCCONFIG refused: stage %c, state %c, from %s", peer.get_stage(), st,
               request.peer_address().c_str());
    request.consume_request();
    request << static_cast<unsigned long>(WYQD_RC_INVALID_COMMAND);
    return static_cast<int>(WYQD_RC_INVALID_COMMAND);
  }
  int rc = 0;
  try {
    rc = wyqd_notify_manager::getSelf().reset(request);
    if (rc == 0) rc = wyqd_ha_server_manager::getSelf().reset(request);
    if (rc == 0) wyqd_control_cache::cache().stream_in(request);
    if (rc != 0) {
      wyqd_trace("FAILED wyqd_internal_sync_managers rc = %x(%d)", rc, rc);
    } else if (!replace_registry(request)) {
      rc = static_cast<int>(WYQD_RC_INTERNAL_ERROR);
    } else {
      wyqd_trace("Everything went fine with DCRP rc= %x(%d)", rc, rc);
    }
  } catch (...) {
    wyqd_trace("wyqd_dcrp_main_util et.al. threw exception");
    rc = static_cast<int>(WYQD_RC_INTERNAL_ERROR);
  }
  // Whatever a failed step left unread is dropped before the answer is written.
  request.consume_request();
  if (rc != 0) {
    // The reply goes first; the proposal and the shutdown follow on a
    // thread of their own.
    request << rc;
    qdgl_pl_thread t(failed_sync, nullptr, kStack);
    return rc;
  }
  // The state is read again because the failure or leave of another member can move the group to
  // RUNNING while the copy is written. The join is then over: the daemon answers an error and
  // failed_sync ends it. Otherwise SYNCING leads to synced_j and STARTUP to synced_i.
  if (peer.get_state() == qdgl_gs_peer::SYNCING) {
    peer.set_stage(qdgl_gs_peer::SYNCEDJ);
  } else if (peer.get_state() == qdgl_gs_peer::STARTUP) {
    peer.set_stage(qdgl_gs_peer::SYNCEDI);
  } else {
    wyqd_trace("Invalid group state");
    request << static_cast<int>(WYQD_RC_INTERNAL_ERROR);
    qdgl_pl_thread t(failed_sync, nullptr, kStack);
    return static_cast<int>(WYQD_RC_INTERNAL_ERROR);
  }
  // The stage is set before the proposer starts and before the 0 goes out, so this member is
  // already routed to synced_i or synced_j when its RUNNING is voted.
  start_running_proposer();
  request << 0;
  return 0;
}

qdgl_gs_vote_value wyqd_gs_service(qdgl_gs_peer& peer, qdgl_gs_notif& notif) {
  wyqd_trace("wyqd_gs_service routine invoked ");
  // The sender check in wyqd_internal_sync_config relies on this value, and the stream can arrive
  // while the join is still being voted, so it is noted before any handler runs. After INIT it
  // stays as it was.
  if (peer.get_stage() == qdgl_gs_peer::INIT) {
    int32_t oldest = oldest_of(notif);
    if (oldest >= 0 && oldest != me(peer)) g_sync_source = oldest;
  }
  // Observed before the handlers, since running_member asks wyqd_quorum_held while voting on this
  // same notification.
  wyqd_quorum_observe(notif.get_protocol_type(), notif.get_notif_type(), notif.get_proposal());
  switch (notif.get_protocol_type()) {
    case GVK_JOIN:
      return join_protocol(peer, notif);
    case GVK_FAILURE_LEAVE:
      return failure_protocol(peer, notif);
    case GVK_LEAVE:
      return leave_protocol(peer, notif);
    case GVK_PROVIDER_MESSAGE:
      return provider_message(peer, notif);
    case GVK_EXPEL:
      // Only an approved expel that names this member counts; one still being voted changes
      // nothing.
      if (notif.get_notif_type() == GVK_APPROVED_NOTIFICATION && notif.get_proposal() &&
          lists(notif.get_proposal()->gs_changing_providers, me(peer))) {
        wyqd_trace("This daemon was expelled from the group: it missed a vote's time limit");
        leave_and_restart(peer);
      }
      return VOTE(QDGL_GS_VOTE_APPROVE);
    default:
      if (notif.get_protocol_type() < 1 || notif.get_protocol_type() > 9)
        wyqd_trace("Should not execute (Protocol type)");
      else
        wyqd_trace("Not implemented (Protocol type)");
      return VOTE(QDGL_GS_VOTE_APPROVE);
  }
}

// To be called before dispatching begins, as the hook and the family table are plain data without
// a lock.
void wyqd_gs_service_install() {
  wyqd_internal_sync_config_routine = wyqd_internal_sync_config;
  wyqd_connect_family_install();
  wyqd_query_family_install();
  wyqd_registry_family_install();
  wyqd_state_family_install();
  wyqd_action_family_install();
  wyqd_comm_family_install();
  wyqd_config_family_install();
  wyqd_control_family_install();
  wyqd_notify_family_install();
}
