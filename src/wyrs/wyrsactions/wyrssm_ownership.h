// wyrssm_ownership.h: the ownership protocols SYNC, GET and GIVE, as every
// node runs them (the router of wyrssm_gs.h calls these by the first word
// of the state value; the text after the word is the group-ownership
// machine's name, the group UUID).
//
//   protocol  phase     this node                       events to the group's machine
//   SYNC      n-phase   no entry / not in sync: approve
//                       in sync: approve with a copy of the record
//                       holding the proposer (68 bytes)
//             approved  proposer: takes the message (exactly 68 bytes;   SYNC_APPROVED
//                       none: the default record), else SYNC_COLLIDE     (SYNC_COLLIDE)
//                       other in-sync nodes record the proposer          NODEUP
//             rejected  proposer                                         SYNC_COLLIDE
//             collided  proposer                                         SYNC_COLLIDE
//   GET       n-phase   not in sync: approve; in sync: get_pending = 1   GET_START_MINE /
//                       (the machine votes); not queued: reject          GET_START
//             approved  owner record = proposer; in sync: owner          GET_APPROVED
//             rejected  in sync: get_pending = 0                         GET_DENIED
//             collided  proposer                                         GET_COLLIDE
//   GIVE      approved  owner record -1, owner -1 (ends the giver's wait)
//             collided  proposer's wait returns 16, it proposes again
//
// A SYNC vote does not change the voter's record: a SYNC that another
// voter rejects leaves the proposer in no node's record.  The record
// takes the proposer only when the SYNC is approved.  A SYNC message of
// any length but the record's is no record: the proposer syncs again.
//
// All on the dispatch thread; the gostate fields under the table lock.
#pragma once

#include "wyrssm_entry.h"

// The vote message of an in-sync node: its record with the proposer in the
// first free synced slot (unchanged when it is there already or all eight
// are taken).
gostate wyrssm_sync_vote_record(const gostate& mine, int proposer);
// The record a new node takes from a SYNC message: false when the message
// is not exactly one record; locked_by -1 and -2 both arrive as -2.
bool wyrssm_sync_adopt(const void* message, int length, gostate* out);
// The record of the first node to hold a group: unowned, unlocked, count
// 0, now (local), reserved -1, synced [me, -1 ...].
gostate wyrssm_default_gostate(int me);
// Adds node to the record's first free synced slot (traced); false when
// it is there already or no slot is free.
bool wyrssm_add_synced_node(gostate* record, int node);
