// The compatibility test host's replicated map and vote function.
#include <stdlib.h>
#include <string.h>

#include "wygl_gs_host.h"

namespace wygs_host {

namespace {

// Reads string values until the text's end.
std::vector<std::string> read_words(qdgl_input& in) {
  std::vector<std::string> words;
  // The bound ends the loop even if the input keeps yielding strings; words past the 10000th stay
  // unread.
  for (int i = 0; i < 10000; ++i) {
    qdgl_value v;
    in >> v;
    if (!v.is_str()) break;
    words.emplace_back(static_cast<const char*>(v.as_str()));
  }
  return words;
}

void write_words(qdgl_output& out, const std::vector<std::string>& words) {
  for (const std::string& w : words) qdgl_value(w.c_str()).stream_out(out);
}

// Looks at the first entry only; a null or empty list gives -1.
int32_t first_provider(const gvk_provider_list_t* l) {
  return l != nullptr && l->gs_count > 0 && l->gs_providers ? l->gs_providers[0].gs_provider_id
                                                            : -1;
}

void on_join(qdgl_gs_peer& peer, qdgl_gs_notif& notif) {
  const gvk_proposal_t* p = notif.get_proposal();
  if (notif.get_notif_type() != GVK_APPROVED_NOTIFICATION || p == nullptr) return;
  const int32_t joiner = first_provider(p->gs_changing_providers);
  const uint32_t members = p->gs_current_providers ? p->gs_current_providers->gs_count : 0;
  if (joiner == peer.get_gs().get_id()) {
    // A joiner alone in the group, or with no member list (count 0), goes to BIDDING, which
    // start() takes on to RUNNING; with two or more members it gets stage 'S', and start() fetches
    // the map from the group instead.
    if (members <= 1)
      peer.set_state(qdgl_gs_peer::BIDDING);
    else
      peer.set_stage(static_cast<qdgl_gs_peer::stage>('S'));
  } else if (peer.get_state() == qdgl_gs_peer::RUNNING) {
    // A running member stays SYNCING for this joiner until vote() sees a "dump" approved.
    gvk_provider_t who{joiner};
    peer.set_state(qdgl_gs_peer::SYNCING, who);
  }
}

// The words with a last word of 'f's as long as makes their text with its
// NUL size bytes (or the shortest such text).
std::vector<std::string> padded(std::vector<std::string> words, unsigned long size) {
  words.emplace_back();
  // The empty last word is measured first so that its own framing counts: if the text with NUL
  // then takes 20 bytes, size 100 adds 80 'f's, while 20 or less adds none.
  const size_t empty = text_of(words).size() + 1;
  if (size > empty) words.back().assign(size - empty, 'f');
  return words;
}

}  // namespace

std::vector<std::string> set_of_size(const std::string& key, unsigned long size) {
  return padded({"set", key}, size);
}

map_state& state() {
  // Built at the first call and destroyed at exit in reverse order of construction, so a host
  // calls this before it makes the peer whose vote function uses the map.
  static map_state s;
  return s;
}

std::string text_of(const std::vector<std::string>& words) {
  qdgl_ntarray_of<char, 0> text;
  qdgl_output_str out(text);
  write_words(out, words);
  return std::string(static_cast<const char*>(text));
}

qdgl_gs_vote_value vote(qdgl_gs_peer& peer, qdgl_gs_notif& notif) {
  // Held for the whole vote, because start() changes the same map under this lock.
  qdgl_sync_monitor hold(qdgl_gs_lock::lock());
  map_state& s = state();
  if (notif.get_protocol_type() == GVK_JOIN) {
    on_join(peer, notif);
    return QDGL_GS_VOTE_APPROVE;
  }
  const gvk_proposal_t* p = notif.get_proposal();
  if (notif.get_notif_type() == GVK_APPROVED_NOTIFICATION && p != nullptr) {
    if (p->gs_current_providers != nullptr) s.members = p->gs_current_providers->gs_count;
    if (notif.get_protocol_type() == GVK_FAILURE_LEAVE)
      s.failed.push_back(first_provider(p->gs_changing_providers));
  }
  if (notif.get_protocol_type() != GVK_PROVIDER_MESSAGE) return QDGL_GS_VOTE_APPROVE;
  switch (notif.get_notif_type()) {
    case GVK_N_PHASE_NOTIFICATION: {
      unsigned size = 0;
      peer.get_gs().read(size);
      // A single byte is just the NUL of an empty text; returning here also leaves the pending
      // words untouched.
      if (size <= 1) return QDGL_GS_VOTE_APPROVE;  // nothing new to answer
      qdgl_gs_peer_reply reply(peer, QDGL_GS_LOG_NONE);
      // Kept until the protocol's outcome, since the approved case works from these words and does
      // not read the request again.
      s.pending = read_words(reply);
      const std::vector<std::string>& w = s.pending;
      if (w.size() == 3 && w[0] == "set") {
        // Only the answer is given here; the map changes once the group approves.
        write_words(reply, {"ok"});
      } else if (w.size() == 2 && w[0] == "get") {
        auto i = s.data.find(w[1]);
        // A missing key and a key with an empty value get the same reply, one empty word.
        write_words(reply, {i != s.data.end() ? i->second : ""});
      } else if (w.size() == 1 && w[0] == "running") {
        // No reply: the member's vote carries its state letter instead.
        peer.set_state(qdgl_gs_peer::RUNNING);
      } else if (w.size() == 2 && w[0] == "fill") {
        write_words(reply, padded({}, strtoul(w[1].c_str(), nullptr, 10)));
      } else if (w.size() == 1 && w[0] == "throw") {
        throw exc_invalid_operation_t(__FILE__, __LINE__, "exc_invalid_operation");
      } else if (w.size() == 1 && w[0] == "dump") {
        std::vector<std::string> all;
        // Keys and values alternate, the layout start() reads back in pairs.
        for (const auto& [k, v] : s.data) {
          all.push_back(k);
          all.push_back(v);
        }
        write_words(reply, all);
      } else {
        write_words(reply, {"error"});
        return QDGL_GS_VOTE_REJECT;
      }
      return QDGL_GS_VOTE_APPROVE;
    }
    case GVK_APPROVED_NOTIFICATION:
      if (s.pending.size() == 3 && s.pending[0] == "set") {
        s.data[s.pending[1]] = s.pending[2];
        s.applied.push_back("set " + s.pending[1] + " " + s.pending[2]);
      }
      if (s.pending.size() == 1 && s.pending[0] == "dump" &&
          peer.get_state() == qdgl_gs_peer::SYNCING)
        peer.set_state(qdgl_gs_peer::RUNNING);
      // Cleared so that a later approval cannot apply the same request twice.
      s.pending.clear();
      return QDGL_GS_VOTE_APPROVE;
    default:
      // Any other outcome, such as a rejection, drops the request with the map unchanged.
      ++s.rejected;
      s.pending.clear();
      return QDGL_GS_VOTE_APPROVE;
  }
}

std::vector<std::string> request(qdgl_gs_peer& peer, const std::vector<std::string>& words) {
  qdgl_gs_peer_request r(peer);
  write_words(r, words);
  r.end_of_request();
  return read_words(r);
}

void start(qdgl_gs_peer& peer) {
  if (peer.get_state() == qdgl_gs_peer::BIDDING) {
    // Requests are held through the state changes; READY followed by startup() lets them go.
    peer.set_stage(qdgl_gs_peer::HOLD);
    peer.set_state(qdgl_gs_peer::STARTUP);
    peer.set_state(qdgl_gs_peer::RUNNING);
    peer.set_stage(qdgl_gs_peer::READY);
    peer.startup();
    return;
  }
  const std::vector<std::string> all = request(peer, {"dump"});
  {
    // Taken only after request() has returned: vote() needs this lock to serve the dump, so
    // holding it earlier would block the request being waited for.
    qdgl_sync_monitor hold(qdgl_gs_lock::lock());
    for (size_t i = 0; i + 1 < all.size(); i += 2) state().data[all[i]] = all[i + 1];
  }
  peer.set_stage(static_cast<qdgl_gs_peer::stage>('Y'));
  peer.set_stage(qdgl_gs_peer::READY);
  peer.startup();
}

void publish_running(qdgl_gs_peer& peer) { (void)request(peer, {"running"}); }

}  // namespace wygs_host
