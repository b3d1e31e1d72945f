// The compatibility wrapper's test host: a replicated map of strings.
//
// Requests are value texts: "set" key value, "get" key, "dump" (and
// "throw", whose vote function throws).  The vote
// function reads a completed request on every member, answers it ("ok",
// the value, or every key and value of the map) and applies a "set" when
// the protocol is approved, so that all members apply the requests in one
// order.  It drives the group state letters and the local stage:
//   - its own join approved while alone: state BIDDING 'B'; start() then
//     moves STARTUP 'S' -> RUNNING 'R' and the stage HOLD 'H' -> READY 'R';
//   - its own join approved with others: stage 'S' (loading); start()
//     loads the map with a "dump" request, then stage 'Y' (loaded) and
//     READY 'R';
//   - another member's join approved: state SYNCING '=' for that member,
//     back to RUNNING when its "dump" is approved.
// Threads: the vote function runs on the peer's dispatch thread under
// qdgl_gs_lock; the map is read by other threads under the same lock.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "wygl_gs_peer.h"

namespace wygs_host {

struct map_state {
  std::map<std::string, std::string> data;
  std::vector<std::string> applied;  // "set k v" in the order applied
  std::vector<std::string> pending;  // the words of the request being voted
  int rejected = 0;
};

// The process's map (take qdgl_gs_lock::lock() around uses).  Make it,
// and the lock, before the peer, so that both outlive the peer at exit.
map_state& state();

// The request text of the words (values in text form, no NUL).
std::string text_of(const std::vector<std::string>& words);

// The vote function of the host.
qdgl_gs_vote_value vote(qdgl_gs_peer& peer, qdgl_gs_notif& notif);

// One request: its words out, the outcome's words back.  Throws what
// end_of_request throws.
std::vector<std::string> request(qdgl_gs_peer& peer, const std::vector<std::string>& words);

// The host's start-up after join() (see above).
void start(qdgl_gs_peer& peer);

}  // namespace wygs_host
