// The compatibility wrapper's test host: a replicated map of strings.
//
// Requests are value texts: "set" key value, "get" key, "dump", "fill" n
// (a reply of n bytes with its NUL, so that it travels in pieces) and
// "throw", whose vote function throws; "running" (see publish_running).  The vote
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

#include <stdarg.h>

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
  std::vector<int32_t> failed;  // changing providers of approved failure leaves
  uint32_t members = 0;         // current providers of the last approval
};

// The process's map (take qdgl_gs_lock::lock() around uses).  Make it,
// and the lock, before the peer, so that both outlive the peer at exit.
map_state& state();

// The request text of the words (values in text form, no NUL).
std::string text_of(const std::vector<std::string>& words);

// The words of a "set" of key whose request text with its NUL is size
// bytes (or the shortest such text).
std::vector<std::string> set_of_size(const std::string& key, unsigned long size);

// The vote function of the host.
qdgl_gs_vote_value vote(qdgl_gs_peer& peer, qdgl_gs_notif& notif);

// One request: its words out, the outcome's words back.  Throws what
// end_of_request throws.
std::vector<std::string> request(qdgl_gs_peer& peer, const std::vector<std::string>& words);

// The host's start-up after join() (see above).
void start(qdgl_gs_peer& peer);

// Makes RUNNING the group's state value: a "running" request whose vote
// function sets the letter and replies nothing, so that the vote proposes
// the letter.  The first member calls it after start(); without it each
// later protocol's first phase would give the members the group's older
// value.  Throws what end_of_request throws.
void publish_running(qdgl_gs_peer& peer);

// The data of a trace record as text: the arguments of trcwriterec after
// its value word (a length, then that many bytes).
inline std::string record_text(va_list ap) {
  const int len = va_arg(ap, int);
  std::string text;
  if (len > 0) text.assign(static_cast<const char*>(va_arg(ap, const void*)), len);
  return text;
}

}  // namespace wygs_host
