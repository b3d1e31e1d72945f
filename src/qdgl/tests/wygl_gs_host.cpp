// wygl_gs_host: the compatibility wrapper's test host, one per node.
//
//   wygl_gs_host GROUP COMPUTER_ID [TIMER_BASE_MS]
//
// Joins GROUP through the process's peer, starts up (see wygl_gs_host.h),
// prints "ready <state> <stage>" and then serves one command per line of its
// standard input, printing one answer line each:
//   set K V | get K | dump | fill N   a replicated request: "ok" and the
//                                     reply words ("fatal" when it failed)
//   send ID WORDS...   the request WORDS on a thread of its own; when it
//                      returns: "reply ID ok WORDS..." or "reply ID fatal"
//   show               "<state> <stage> <keys> <applied>"
//   applied            "applied <n> <set,k,v;...>" in the order applied
//   map                "map k=v ..." (keys in order)
//   members            "members <current providers> failed <ids,...>"
//   hold | ready       the stage HOLD, or READY and startup()
//   pending            startup_pending() on a thread; "started" when it returns
//   repeat ID WORDS... the request WORDS again and again on a thread of its
//                      own until one fails (at most 100000 times); then
//                      "repeat ID <requests ok> <the failed one's answer>"
//   down               "down shutdown" once the dispatch thread has quit the
//                      client library (a quit, or the loss of the daemon),
//                      else "down serving"
//   bench ID COUNT SIZE  COUNT "set" requests one after the other, each text
//                      SIZE bytes with its NUL, on a thread of its own; then
//                      "bench ID <requests ok> <first ns> <end ns>"
//                      (CLOCK_MONOTONIC)
//   quit               leaves the loop; the process ends
// A start-up failure exits with 1.
//
// With WYGL_GS_HOST_TRACE naming a file, the wrapper's info texts and each
// vote the host casts ("vote <value> <piece length>") are appended to it;
// without it the process's trace records are dropped.
#include <dlfcn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "trc.h"
#include "wygl_gs_host.h"

namespace {

std::mutex g_out_lock;
FILE* g_trace = nullptr;  // set before the peer is made
std::mutex g_trace_lock;

long long now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

void say(const std::string& line) {
  std::lock_guard<std::mutex> l(g_out_lock);
  std::cout << line << std::endl;
}

void note(const std::string& text) {
  if (g_trace == nullptr) return;
  std::lock_guard<std::mutex> l(g_trace_lock);
  fprintf(g_trace, "%s\n", text.c_str());
  fflush(g_trace);
}

std::string joined(const std::vector<std::string>& words, const char* gap = " ") {
  std::string line;
  for (const std::string& w : words) line += (line.empty() ? "" : gap) + w;
  return line;
}

std::string answer(qdgl_gs_peer& peer, const std::vector<std::string>& words) {
  try {
    const std::string reply = joined(wygs_host::request(peer, words));
    return reply.empty() ? "ok" : "ok " + reply;
  } catch (const exc_t&) {
    return "fatal";
  }
}

// Answers the commands that are no request; false for a request.
bool local_command(qdgl_gs_peer& peer, const std::vector<std::string>& w) {
  const std::string& c = w[0];
  if (c == "show") {
    qdgl_sync_monitor hold(qdgl_gs_lock::lock());
    std::ostringstream line;
    line << static_cast<char>(peer.get_state()) << " " << static_cast<char>(peer.get_stage()) << " "
         << wygs_host::state().data.size() << " " << wygs_host::state().applied.size();
    say(line.str());
  } else if (c == "applied") {
    qdgl_sync_monitor hold(qdgl_gs_lock::lock());
    std::vector<std::string> sets;
    for (std::string s : wygs_host::state().applied) {
      for (char& ch : s)
        if (ch == ' ') ch = ',';
      sets.push_back(s);
    }
    say("applied " + std::to_string(sets.size()) + " " + joined(sets, ";"));
  } else if (c == "map") {
    qdgl_sync_monitor hold(qdgl_gs_lock::lock());
    std::string line = "map";
    for (const auto& [k, v] : wygs_host::state().data) line += " " + k + "=" + v;
    say(line);
  } else if (c == "members") {
    qdgl_sync_monitor hold(qdgl_gs_lock::lock());
    std::vector<std::string> ids;
    for (int32_t id : wygs_host::state().failed) ids.push_back(std::to_string(id));
    say("members " + std::to_string(wygs_host::state().members) + " failed " +
        (ids.empty() ? "-" : joined(ids, ",")));
  } else if (c == "hold") {
    peer.set_stage(qdgl_gs_peer::HOLD);
    say("held");
  } else if (c == "ready") {
    peer.set_stage(qdgl_gs_peer::READY);
    peer.startup();
    say("readied");
  } else if (c == "pending") {
    std::thread([&peer] {
      peer.startup_pending();
      say("started");
    }).detach();
  } else if (c == "repeat" && w.size() > 2) {
    const std::string id = w[1];
    const std::vector<std::string> words(w.begin() + 2, w.end());
    std::thread([&peer, id, words] {
      unsigned long ok = 0;
      std::string last = "ok";
      for (; ok < 100000 && (last = answer(peer, words)).rfind("ok", 0) == 0; ++ok) {}
      say("repeat " + id + " " + std::to_string(ok) + " " + last);
    }).detach();
  } else if (c == "down") {
    say(peer.wait_for_quit(0) ? "down shutdown" : "down serving");
  } else if (c == "bench" && w.size() == 4) {
    const std::string id = w[1];
    const unsigned long count = strtoul(w[2].c_str(), nullptr, 10);
    const std::vector<std::string> words =
        wygs_host::set_of_size("b" + id, strtoul(w[3].c_str(), nullptr, 10));
    std::thread([&peer, id, count, words] {
      const long long first = now_ns();
      unsigned long ok = 0;
      for (unsigned long i = 0; i < count; ++i) ok += answer(peer, words) == "ok ok";
      say("bench " + id + " " + std::to_string(ok) + " " + std::to_string(first) + " " +
          std::to_string(now_ns()));
    }).detach();
  } else if (c == "send" && w.size() > 2) {
    const std::string id = w[1];
    const std::vector<std::string> words(w.begin() + 2, w.end());
    std::thread([&peer, id, words] { say("reply " + id + " " + answer(peer, words)); }).detach();
  } else {
    return false;
  }
  return true;
}

}  // namespace

// The trace client's record writer, in place of the library's: the texts
// of the info records go to the trace file.
extern "C" void trcwriterec(uint32_t hook, uint32_t id, uint32_t value, ...) {
  (void)id;
  (void)value;
  if (g_trace == nullptr || ((hook >> 16) & 0xFF) != 0x04) return;
  va_list ap;
  va_start(ap, value);
  const std::string text = wygs_host::record_text(ap);
  va_end(ap);
  note(text);
}

// Each vote of the host, noted before the client library's call.
extern "C" int32_t gvk_vote(int32_t token, int32_t vote_value, const gvk_state_value_t* state,
                            const gvk_provider_message_t* message, int32_t default_vote) {
  using vote_fn = int32_t (*)(int32_t, int32_t, const gvk_state_value_t*,
                              const gvk_provider_message_t*, int32_t);
  static const vote_fn real = reinterpret_cast<vote_fn>(dlsym(RTLD_NEXT, "gvk_vote"));
  note("vote " + std::to_string(vote_value) + " " +
       std::to_string(message != nullptr ? message->gs_length : 0));
  return real != nullptr ? real(token, vote_value, state, message, default_vote) : GVK_FAILED;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: wygl_gs_host GROUP COMPUTER_ID [TIMER_BASE_MS]\n");
    return 2;
  }
  const int computer_id = atoi(argv[2]);
  const unsigned long timer_base = argc > 3 ? strtoul(argv[3], nullptr, 10) : 1000;
  if (const char* file = getenv("WYGL_GS_HOST_TRACE")) {
    g_trace = fopen(file, "a");
    if (g_trace == nullptr) {
      fprintf(stderr, "wygl_gs_host: cannot open %s\n", file);
      return 1;
    }
    trcevents = trcevents | 0x8u;
  }
  try {
    wygs_host::state();
    qdgl_gs_lock::lock();
    qdgl_gs_trc_exp::quiet_termination();
    qdgl_gs_peer& peer =
        qdgl_gs_peer::peer(argv[1], timer_base, wygs_host::vote, 1, computer_id, 8, nullptr);
    peer.join();
    const bool alone = peer.get_state() == qdgl_gs_peer::BIDDING;
    wygs_host::start(peer);
    if (alone) wygs_host::publish_running(peer);
    say(std::string("ready ") + static_cast<char>(peer.get_state()) + " " +
        static_cast<char>(peer.get_stage()));
    std::string line;
    while (std::getline(std::cin, line)) {
      std::istringstream in(line);
      std::vector<std::string> words;
      for (std::string w; in >> w;) words.push_back(w);
      if (words.empty()) continue;
      if (words[0] == "quit") break;
      if (!local_command(peer, words)) say(answer(peer, words));
    }
    // The caller quits once it has read the answers it waits for: the
    // threads that gave them are done with the wrapper, and taking their
    // answer lock orders that work before the exit's (the order runs
    // through the caller, where a thread checker cannot see it).
    { std::lock_guard<std::mutex> answered(g_out_lock); }
    peer.quit();
  } catch (const exc_t& e) {
    fprintf(stderr, "wygl_gs_host: %s (%u)\n", e.text, static_cast<unsigned>(e.code));
    return 1;
  }
  return 0;
}
