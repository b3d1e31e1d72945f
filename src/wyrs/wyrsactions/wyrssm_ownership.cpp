// wyrssm_ownership.cpp: the SYNC, GET and GIVE protocols (wyrssm_ownership.h).
#include "wyrssm_ownership.h"

#include <stdlib.h>
#include <string.h>

#include <string>

#include "wyrs_failover.h"
#include "wyrssm_gs.h"
#include "wyrssm_names.h"
#include "wyrssm_os.h"
#include "wyrssm_propose.h"
#include "wyrssm_records.h"
#include "wyrssm_trace.h"

namespace {

// Keeps this node's view of who owns a group in step with its peers by handling the notifications
// of three group-wide protocols. The handlers are reached through the kSync, kGet and kGive tables
// registered below them. SYNC hands a newcomer the ownership record inside a vote, GET moves
// ownership to its proposer, and GIVE clears it. A null state pointer in an entry means this node
// is not in sync for that group; its own approved SYNC fills it. State is read and changed under
// wyrssm_table_guard, and an entry that was looked up is given back with wyrssm_put_entry.
int proposer_of(const gvk_proposal_t* p) { return p ? wyrssm_provider_node(p->gs_proposed_by) : 0; }

// The answer is a snapshot: the lock is released on return, so a caller that goes on to change a
// field takes the guard again.
bool in_sync(wyrssm_entry* e) {
  wyrssm_table_guard hold;
  return e->state != nullptr;
}

// A failed queueing of an event the machine must see: the fatal exit.
void send_or_exit(const char* event, const char* group, const char* trace_text, const char* log_text) {
  if (wyrssm_send_event(event, group, nullptr) == 0) return;
  wyrssm_trace("%s", trace_text);
  wyrssm_log(0x02780001, "%s", log_text);
  wyrssm_fatal_exit(0);
}

// ---- SYNC ---------------------------------------------------------------

void sync_n_phase(const gvk_n_phase_notification_t* n, const char* group) {
  int proposer = proposer_of(n->gs_proposal);
  wyrssm_trace("N_PHASE callback for %s\n", group);
  wyrssm_trace("Initiated by node %d.", proposer);
  wyrssm_entry* e = wyrssm_get_entry(group);
  // A node without an entry has no record to offer but still votes, because the protocol is
  // waiting for its voters.
  if (!e) {
    wyrssm_trace("Entry not found - voting APPROVE\n");
    wyrsgssm_vote(WYRSSM_VOTE_APPROVE);
    return;
  }
  gostate copy{};
  bool synced = false;
  {
    // The record is copied under the lock so that the vote can be cast without holding it.
    // locked_by comes from wyrssm_locked_by, since sync_approved stores that field as unowned and
    // applies the real lock separately.
    wyrssm_table_guard hold;
    if (e->state) {
      synced = true;
      copy = *e->state;
      copy.locked_by = wyrssm_locked_by(e);
    }
  }
  if (synced) {
    wyrssm_trace("Voting with state\n");
    // The vote carries the record as it will stand after approval. With synced nodes {1, -1, ...}
    // and proposer 2, the message holds {1, 2, -1, ...}, so node 2 finds itself listed when it
    // adopts it.
    gostate vote = wyrssm_sync_vote_record(copy, proposer);
    gvk_provider_message_t m{};
    m.gs_length = sizeof vote;
    m.gs_message = reinterpret_cast<char*>(&vote);
    wyrsgssm_vote_with(WYRSSM_VOTE_APPROVE, nullptr, &m, 0);
  } else {
    wyrssm_trace("Voting without state\n");
    wyrsgssm_vote(WYRSSM_VOTE_APPROVE);
  }
  wyrssm_put_entry(e);
}

void sync_approved(const gvk_approved_notification_t* n, const char* group) {
  int proposer = proposer_of(n->gs_proposal);
  wyrssm_trace("APPROVED SYNC callback for %s\n", group);
  wyrssm_trace("Initiated by node %d.", proposer);
  wyrssm_entry* e = wyrssm_get_entry(group);
  if (!e) {
    wyrssm_trace("No such entry\n");
    return;
  }
  // Someone else's SYNC: an in-sync node now makes the same change to its own record that it put
  // in its vote copy, then tells its machine with NODEUP, passing the node number as text.
  if (proposer != wyrssm_my_node()) {
    bool synced;
    {
      wyrssm_table_guard hold;
      synced = e->state != nullptr;
      if (synced) wyrssm_add_synced_node(e->state, proposer);
    }
    if (synced) {
      wyrssm_trace("Node already in sync\n");
      char node[16];
      snprintf(node, sizeof node, "%d", proposer);
      wyrssm_send_event("NODEUP", group, node);
    } else {
      wyrssm_trace("Not in sync but not my request\n");
    }
    wyrssm_put_entry(e);
    return;
  }
  // This node's own SYNC: take the record over.
  const gvk_provider_message_t* m = n->gs_proposal ? n->gs_proposal->gs_provider_message : nullptr;
  gostate record{};
  if (m && m->gs_length > 0 && m->gs_message) {
    wyrssm_trace("Setting state\n");
    wyrssm_trace("Message length %d\n", m->gs_length);
    wyrssm_trace("gosm length %d\n", static_cast<int>(sizeof(gostate)));
    // A message of the wrong size is not used in part. The entry is released first, then
    // SYNC_COLLIDE makes the machine treat the attempt as a collision.
    if (!wyrssm_sync_adopt(m->gs_message, m->gs_length, &record)) {
      wyrssm_trace("SYNC message of %d bytes is no ownership record - syncing again\n", m->gs_length);
      wyrssm_put_entry(e);
      send_or_exit("SYNC_COLLIDE", group, "Unable to send SYNC_COLLIDE event\n", "Unable to send SYNC_COLLIDE event\n");
      return;
    }
  } else {
    // No voter attached a record, so this node starts one with itself as the first synced node.
    wyrssm_trace("No data - using defaults\n");
    record = wyrssm_default_gostate(wyrssm_my_node());
  }
  // Owner and locker are taken out of the record before it is stored, then applied through
  // wyrssm_set_owner and wyrssm_lock_for_node. Those calls come after the state is in place.
  int owner = record.owner;
  int locker = record.locked_by;
  record.owner = -1;
  record.locked_by = WYRSSM_LOCK_UNOWNED;
  {
    wyrssm_table_guard hold;
    // State left from an earlier SYNC is overwritten in place; memory is allocated just when there
    // is none.
    if (!e->state) e->state = static_cast<gostate*>(malloc(sizeof(gostate)));
    if (e->state) *e->state = record;
  }
  if (owner != -1) wyrssm_set_owner(group, owner);
  wyrssm_trace("Setting owner to %d\n", owner);
  std::wstring uuid = wyrssm_widen(group);
  wyrssm_set_group_owner_record(uuid.c_str(), owner);
  // Real lockers are positive node numbers. The unowned marker is negative and skips this step,
  // and wyrssm_sync_adopt has already turned a local lock into that marker.
  if (locker > 0) {
    wyrssm_trace("Initial state is locked by %d\n", locker);
    wyrssm_lock_for_node(group, locker);
  }
  wyrssm_put_entry(e);
  send_or_exit("SYNC_APPROVED", group, "Unable to send SYNC_APPROVED event\n", "Unable to send SYNC_APPROVED event\n");
}

void sync_rejected(const gvk_rejected_notification_t* n, const char* group) {
  wyrssm_trace("REJECTED callback for %s\n", group);
  // The notification reaches other nodes too. They ignore it, as their records were not touched
  // during the vote.
  if (proposer_of(n->gs_proposal) != wyrssm_my_node()) return;
  wyrssm_trace("My protocol was rejected - treat as a collision\n");
  send_or_exit("SYNC_COLLIDE", group, "Unable to send COLLIDE_SYNC event\n", "Unable to send SYNC_COLLIDE event\n");
}

void sync_collided(const gvk_delayed_error_notification_t*, const char* group) {
  wyrssm_trace("Sending a SYNC_COLLIDE event to %s\n", group);
  send_or_exit("SYNC_COLLIDE", group, "Unable to send SYNC_COLLIDE event\n", "Unable to send SYNC_COLLIDE event\n");
}

// ---- GET ----------------------------------------------------------------

void get_n_phase(const gvk_n_phase_notification_t* n, const char* group) {
  int proposer = proposer_of(n->gs_proposal);
  wyrssm_trace("N_PHASE GET callback for %s from %d\n", group, proposer);
  wyrssm_entry* e = wyrssm_get_entry(group);
  if (!e) {
    wyrssm_trace("No state machine %s, voting APPROVE\n", group);
    wyrsgssm_vote(WYRSSM_VOTE_APPROVE);
    return;
  }
  bool synced;
  {
    wyrssm_table_guard hold;
    synced = e->state != nullptr;
    // The flag is set before the event is queued, so that reject_waiting_get can find a GET that
    // waits for this node's vote while the machine is busy proposing.
    if (synced) e->get_pending = 1;
  }
  if (!synced) {
    wyrssm_trace("Group %s not in sync, voting APPROVE\n", group);
    wyrsgssm_vote(WYRSSM_VOTE_APPROVE);
    wyrssm_put_entry(e);
    return;
  }
  const char* event = "GET_START";
  // The machine gets a different event for its own GET than for a peer's, so it can tell the two
  // apart when it decides its vote.
  if (proposer == wyrssm_my_node()) {
    wyrssm_trace("Sending GET_START_MINE");
    event = "GET_START_MINE";
  }
  // When the event is queued no vote is cast here; the machine votes later through one of the
  // exported vote actions. If queueing fails nobody else would vote, so this handler rejects the
  // GET itself.
  if (wyrssm_send_event(event, group, nullptr) != 0) {
    wyrssm_trace("Message couldn't be delivered. Vote REJECT.");
    wyrsgssm_vote(WYRSSM_VOTE_REJECT);
    wyrssm_table_guard hold;
    e->get_pending = 0;
  }
  wyrssm_put_entry(e);
}

void get_approved(const gvk_approved_notification_t* n, const char* group) {
  int proposer = proposer_of(n->gs_proposal);
  wyrssm_trace("APPROVED GET callback for %s from node %d\n", group, proposer);
  std::wstring uuid = wyrssm_widen(group);
  // The group owner record is updated before the entry lookup, so nodes with no entry or no state
  // for the group also learn the new owner.
  wyrssm_set_group_owner_record(uuid.c_str(), proposer);
  wyrssm_entry* e = wyrssm_get_entry(group);
  if (!e) return;
  if (in_sync(e)) {
    {
      wyrssm_table_guard hold;
      e->get_pending = 0;
    }
    // GET_APPROVED is sent after the owner has been set, so the machine finds the new owner in
    // place when it handles the event. If setting the owner fails, no event is sent.
    if (wyrssm_set_owner(group, proposer) == 0 && wyrssm_send_event("GET_APPROVED", group, nullptr) != 0) {
      wyrssm_trace("Unable to queue GET event\n");
      wyrssm_log(0x02780001, "Unable to queue GET event\n");
      wyrssm_put_entry(e);
      wyrssm_fatal_exit(0);
    }
  }
  wyrssm_put_entry(e);
}

void get_rejected(const gvk_rejected_notification_t* n, const char* group) {
  wyrssm_trace("REJECTED callback for %s\n", group);
  wyrssm_trace("UUID %s initiated by node %d.", group, proposer_of(n->gs_proposal));
  wyrssm_entry* e = wyrssm_get_entry(group);
  if (!e) {
    wyrssm_trace("UUID %s not present\n", group);
    return;
  }
  // Ownership did not change, so the pending mark is cleared and the machine is told. A node that
  // is not in sync set no mark and has nothing to undo.
  if (in_sync(e)) {
    {
      wyrssm_table_guard hold;
      e->get_pending = 0;
    }
    if (wyrssm_send_event("GET_DENIED", group, nullptr) != 0) {
      wyrssm_trace("Unable to queue GET_DENIED event for %s\n", group);
      wyrssm_log(0x02780001, "Unable to queue GET_DENIED event\n");
      wyrssm_put_entry(e);
      wyrssm_fatal_exit(0);
    }
  }
  wyrssm_put_entry(e);
}

void get_collided(const gvk_delayed_error_notification_t*, const char* group) {
  wyrssm_trace("Sending a GET_COLLIDE event to %s\n", group);
  send_or_exit("GET_COLLIDE", group, "Unable to send GET_COLLIDE event\n", "Unable to send GET_COLLIDE event\n");
}

// ---- GIVE ---------------------------------------------------------------

void give_n_phase(const gvk_n_phase_notification_t*, const char* group) {
  // One phase: nothing is voted.  A two-phase GIVE from a peer is approved.
  wyrsgssm_vote(WYRSSM_VOTE_APPROVE);
}

void give_approved(const gvk_approved_notification_t* n, const char* group) {
  wyrssm_trace("APPROVED GIVE callback for %s from node %d\n", group, proposer_of(n->gs_proposal));
  std::wstring uuid = wyrssm_widen(group);
  wyrssm_set_group_owner_record(uuid.c_str(), -1);
  // Setting the owner to -1 is what the giver waits for in wyrsgssm_giveup after it has proposed
  // the GIVE.
  if (wyrssm_set_owner(group, -1) != 0) wyrssm_trace("Unable to set owner\n");
}

void give_collided(const gvk_delayed_error_notification_t*, const char* group) {
  wyrssm_trace("Collided GIVE event for %s\n", group);
  // Wakes the waiting giver without the group having become unowned; its loop in wyrsgssm_giveup
  // then proposes the GIVE again.
  wyrssm_give_up_wait(group);
}

const wyrssm_state_protocol kSync = {"SYNC", sync_n_phase, sync_approved, sync_rejected, sync_collided};
const wyrssm_state_protocol kGet = {"GET", get_n_phase, get_approved, get_rejected, get_collided};
// GIVE has no rejected handler: wyrsgssm_giveup proposes it with one phase, so no vote is taken on
// it.
const wyrssm_state_protocol kGive = {"GIVE", give_n_phase, give_approved, nullptr, give_collided};

}  // namespace

WYRSSM_STATE_PROTOCOL(kSync);
WYRSSM_STATE_PROTOCOL(kGet);
WYRSSM_STATE_PROTOCOL(kGive);

// Slots fill from the front and -1 marks a free one, so the scan can stop at the first -1. With
// {1, 3, -1, ...}, adding 2 writes slot 2 and returns true, while adding 3 stops at slot 1 and
// returns false. A full table is left as it is.
bool wyrssm_add_synced_node(gostate* record, int node) {
  for (int i = 0; i < WYRSSM_SYNCED_SLOTS; ++i) {
    if (record->synced_node[i] == node) {
      wyrssm_trace("Warning - this node's state is already synced\n");
      return false;
    }
    if (record->synced_node[i] == -1) {
      record->synced_node[i] = node;
      return true;
    }
    wyrssm_trace("go_state->synced_node[%d] = %d\n", i, record->synced_node[i]);
  }
  return false;
}

gostate wyrssm_sync_vote_record(const gostate& mine, int proposer) {
  gostate vote = mine;
  // The result can be ignored: when the proposer is already listed or no slot is free, the
  // unchanged copy is still the record to send.
  wyrssm_add_synced_node(&vote, proposer);
  return vote;
}

bool wyrssm_sync_adopt(const void* message, int length, gostate* out) {
  // The exact length is checked before the copy, so memcpy cannot read past a short message. On
  // false, out is not written.
  if (!message || length != static_cast<int>(sizeof(gostate))) return false;
  memcpy(out, message, sizeof(gostate));
  // A local lock has meaning just on the node that sent the record, so it must not arrive here as
  // a lock of this node.
  if (out->locked_by == WYRSSM_LOCK_LOCAL) out->locked_by = WYRSSM_LOCK_UNOWNED;
  return true;
}

gostate wyrssm_default_gostate(int me) {
  gostate g{};
  g.owner = -1;
  g.locked_by = WYRSSM_LOCK_UNOWNED;
  g.failover_count = 0;
  wyrssm_systemtime now = wyrssm_local_now();
  // The field is filled with raw bytes, so a size mismatch has to stop the build and not corrupt
  // the record.
  static_assert(sizeof now == sizeof g.creation_time, "creation time is a SYSTEMTIME");
  memcpy(g.creation_time, &now, sizeof now);
  g.reserved1 = -1;
  g.reserved2 = -1;
  for (int i = 0; i < WYRSSM_SYNCED_SLOTS; ++i) g.synced_node[i] = -1;
  g.synced_node[0] = me;
  return g;
}
