// wyqd_dcrp_join.cpp: the join driver, its bidding and wait steps and the
// bidding thread (wyqd_dcrp_join.h).
#include "wyqd_dcrp_join.h"

#include "qdgl_exc.h"
#include "qdgl_thread.h"
#include "wygl_gs_peer.h"
#include "wyqd_dcrp.h"
#include "wyqd_ha_command.h"
#include "wyqd_internal_state.h"
#include "wyqd_shutdown_codes.h"
#include "wyqd_trace.h"
#include "wyqd_upcalls.h"

namespace {

using P = qdgl_gs_peer;
constexpr uint32_t kErrors = 0x8u;
constexpr uint32_t kInfo = 0x400u;
constexpr uint32_t kDetail = 0x40000u;
constexpr unsigned kStack = 1024u * 1024u;

struct traced {
  const char* name;
  uint32_t trace_class;
  traced(const char* n, uint32_t c = 0x1000u) : name(n), trace_class(c) {
    wyqd_trace_point(trace_class, name, true);
  }
  ~traced() { wyqd_trace_point(trace_class, name, false); }
};

const char* state_name(char state) {
  switch (state) {
    case P::STARTUP: return "STARTUP";
    case P::SYNCING: return "SYNCING";
    case P::RUNNING: return "RUNNING";
    case P::BIDDING: return "BIDDING";
    default: return "UNKNOWN";
  }
}

bool ready() { return wyqd_internal_state::wyqd_state().wyqd_server_ready; }

[[noreturn]] void should_not_execute() {
  throw exc_should_not_execute_t(__FILE__, __LINE__, "exc_should_not_execute");
}

// Steps 3 and 4 of both steps: the start-up semaphore, then readiness.
void wait_for_startup() {
  P::peer().startup_pending();
  if (!ready())
    throw exc_assertion_failed_t(__FILE__, __LINE__, "assertion failed: wyqd_server_ready == true");
}

void bidding_thread(void* argument) {
  traced t("wyqd_dcrp_bidding_thread", 0x10000u);
  const long timeout = *static_cast<const long*>(argument);
  qdgl_sleep(static_cast<int>(timeout));
  P& peer = P::peer();
  // After a failed proposal the thread waits longer each time (up to
  // 3.2 s), in 100 ms slices that see readiness and the quit.
  int backoff = 100;
  for (;;) {
    const char state = peer.get_state(), stage = peer.get_stage();
    if (ready() || peer.quitting() || (state != P::BIDDING && stage != P::INIT)) break;
    // The bidding is decided (STARTUP) or not yet begun: a bid now would
    // meet the winner's stream, so the thread waits for the stage.
    if (state != P::BIDDING) {
      qdgl_sleep(100);
      continue;
    }
    try {
      wyqd_trace_in(kDetail, "Initiate WY_INTERNALBIDDING");
      qdgl_gs_peer_request bid(peer);
      bid << WY_INTERNALBIDDING << static_cast<int>(peer.get_gs().get_id())
          << static_cast<unsigned long>(wyqd_dcrp_timestamp::timestamp().peek());
      bid.end_of_request();
      backoff = 100;
    } catch (const exc_t& e) {
      wyqd_trace_in(kDetail, "WY_INTERNALBIDDING proposal failed: %s", e.text);
      for (int slept = 0; slept < backoff && !ready() && !peer.quitting(); slept += 100) qdgl_sleep(100);
      backoff = backoff < 3200 ? backoff * 2 : 3200;
    }
  }
}

long join_bidding(long* quorum_timeout) {
  traced t("wyqd_dcrp_join_bidding");
  wyqd_trace_in(kDetail, "wyqd_gs_local_state=%d quorum_timeout = %ld", P::peer().get_stage(),
                *quorum_timeout);
  {
    // The thread's object is released at once; the thread ends on its own.
    qdgl_pl_thread bidder(bidding_thread, quorum_timeout, kStack);
  }
  wait_for_startup();
  return 0;
}

long join_wait() {
  traced t("wyqd_dcrp_join_wait");
  wyqd_trace_in(kDetail, "wyqd_gs_group_state=%d wyqd_gs_local_state=%d", P::peer().get_state(),
                P::peer().get_stage());
  wait_for_startup();
  return 0;
}

long joined() {
  wyqd_trace_in(kInfo, "JOIN completeed successfully!");
  return 0;
}

[[noreturn]] void not_ready(const char* text) {
  wyqd_trace_in(kInfo, "%s", text);
  wyqd_upcall_shutdown(WYQD_SHUTDOWN_NOT_READY);
}

}  // namespace

long wyqd_dcrp_join(long quorum_timeout_ms) {
  traced t("wyqd_dcrp_join");
  wyqd_trace_in(kDetail, "wyqd_quorum_timeout = %ld", quorum_timeout_ms);
  // The bidding thread reads the time-out through this address while the
  // driver waits here.
  static long held_timeout = 0;
  held_timeout = quorum_timeout_ms;
  P& peer = P::peer();
  for (;;) {
    const char stage = peer.get_stage(), state = peer.get_state();
    switch (stage) {
      case P::INIT:
        if (state == P::BIDDING) {
          wyqd_trace_in(kDetail, "local state = INIT group state = BIDDING");
          join_bidding(&held_timeout);
        } else if (state == P::STARTUP || state == P::SYNCING || state == P::RUNNING) {
          wyqd_trace_in(kDetail, "local state = INIT group state = %s", state_name(state));
          join_wait();
        } else if (state == P::UNKNOWN) {
          // Joined, but the group has not told this member its state yet
          // (a newcomer before its synchronisation): the next pass decides.
          qdgl_sleep(50);
        } else {
          wyqd_trace_in(kDetail, "unexpected group state %c", state);
          should_not_execute();
        }
        break;
      case P::SYNCEDI:
      case P::SYNCEDJ:
        wyqd_trace_in(kDetail, "local state = SYNCEDI or SYNCEDJ");
        if (state == P::STARTUP || state == P::SYNCING) {
          wyqd_trace_in(kDetail, "group state is STARTUP or SYNCING");
          join_wait();
          if (ready()) return joined();
          not_ready("!wyqd_server_ready");
        }
        if (state == P::RUNNING) {
          wyqd_trace_in(kDetail, "group state = RUNNING");
          if (ready()) return joined();
          // The group's RUNNING is applied on this node's callback thread,
          // which makes it READY next (or shuts it down): wait for that.
          join_wait();
          if (ready()) return joined();
          not_ready("group state RUNNING and !wyqd_server_ready");
        }
        if (state == P::BIDDING) {
          wyqd_trace_in(kDetail, "group state is BIDDING");
          should_not_execute();
        }
        wyqd_trace_in(kDetail, "unexpected group state %c", state);
        should_not_execute();
      case P::READY:
      case P::HOLD:
        if (ready()) return joined();
        not_ready("!wyqd_server_ready");
      default:
        wyqd_trace_in(kErrors, "Invalid local state %c", stage);
        should_not_execute();
    }
  }
}
