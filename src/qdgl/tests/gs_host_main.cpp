// qdgl_gs_host: the core wrapper's test host program, a replicated map
// server on one node (gs_host.h).  Usage: qdgl_gs_host <group> [timer base
// ms, default 1000].  It joins, prints "joined", then takes one command a
// line on standard input and answers on standard output:
//   propose <id> <text>   sends <text> on a proposer thread of its own;
//                         prints "outcome <id> <outcome text>" when done
//   repeat <id> <count> <bytes>   sends <count> requests "set r<i> v..."
//                         of <bytes> bytes each (without the NUL) one
//                         after the other on a proposer thread; prints
//                         "repeated <id> <approved> <ns>": how many were
//                         approved and the nanoseconds from the first
//                         send to the last outcome
//   state running|bidding|unknown   sets the proposal peer's state
//   get <k>               prints "value <k> <v>" from the local map
//   map                   prints "map <k>=<v> ..." (sorted)
//   count <text>          prints "count <n>": the texts the service read
//                         that equal <text> (the rest of the line)
//   find <part>           prints "found <n>": those that contain <part>
//   texts                 prints "text <first 100 bytes>" for each, then
//                         "texts end"
//   status                prints "status served=<n> warnings=<n>
//                         quorum=<0|1> enabled=<posts> size=<n> done=<0|1>"
//   quit | shutdown       leaves the group (quit(), shutdown())
//   exit                  ends the host (also at the end of input)
// "event shutdown" is printed once the wrapper has shut down (the daemon
// went or the host left).  Exit status 0, or 2 when joining failed.
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <list>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "gs_host.h"
#include "qdgl_gs_trc.h"

namespace {

std::mutex out_lock;

void say(const std::string& line) {
  std::lock_guard<std::mutex> l(out_lock);
  std::cout << line << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: qdgl_gs_host <group> [timer base ms]\n");
    return 1;
  }
  const unsigned long timer_base = argc > 2 ? std::stoul(argv[2]) : 1000;
  gshost::map_host host;
  try {
    host.start(argv[1], timer_base);
  } catch (const exc_t& e) {
    fprintf(stderr, "qdgl_gs_host: joining failed: code %lu\n", static_cast<unsigned long>(e.code));
    host.stop();
    return 2;
  }
  say("joined");

  std::atomic<bool> ending{false};
  std::thread watcher([&] {
    while (!ending.load()) {
      if (qdgl_gscb_state_machine::wait_for_shutdown(100)) {
        say("event shutdown");
        return;
      }
    }
  });
  std::list<std::thread> proposers;
  std::atomic<int> pending{0};

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "propose") {
      std::string id;
      in >> id;
      std::string text;
      std::getline(in, text);
      if (!text.empty() && text[0] == ' ') text.erase(0, 1);
      ++pending;
      proposers.emplace_back([&host, &pending, id, text] {
        try {
          say("outcome " + id + " " + host.propose(text));
        } catch (const exc_t& e) {
          say("outcome " + id + " exception " + std::to_string(e.code));
        }
        --pending;
      });
    } else if (command == "repeat") {
      std::string id;
      size_t count = 0, bytes = 0;
      in >> id >> count >> bytes;
      ++pending;
      proposers.emplace_back([&host, &pending, id, count, bytes] {
        size_t approved = 0;
        const auto first = std::chrono::steady_clock::now();
        try {
          for (size_t i = 0; i < count; ++i) {
            std::string text = "set r" + std::to_string(i) + " ";
            text.resize(std::max(bytes, text.size() + 1), 'v');
            approved += host.propose(text).rfind("approved ", 0) == 0;
          }
        } catch (const exc_t&) {}
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now() - first)
                            .count();
        say("repeated " + id + " " + std::to_string(approved) + " " + std::to_string(ns));
        --pending;
      });
    } else if (command == "state") {
      std::string s;
      in >> s;
      host.proposal().set_state(s == "running"   ? qdgl_gs_peer::RUNNING
                                : s == "bidding" ? qdgl_gs_peer::BIDDING
                                                 : qdgl_gs_peer::UNKNOWN);
    } else if (command == "get") {
      std::string k;
      in >> k;
      const auto m = host.map();
      const auto it = m.find(k);
      say("value " + k + " " + (it == m.end() ? std::string() : it->second));
    } else if (command == "map") {
      std::string text = "map";
      for (const auto& [k, v] : host.map()) text += " " + k + "=" + v;
      say(text);
    } else if (command == "count" || command == "find") {
      std::string text;
      std::getline(in, text);
      if (!text.empty() && text[0] == ' ') text.erase(0, 1);
      size_t n = 0;
      for (const auto& t : host.texts())
        n += command == "count" ? t == text : t.find(text) != std::string::npos;
      say((command == "count" ? "count " : "found ") + std::to_string(n));
    } else if (command == "texts") {
      for (const auto& t : host.texts()) say("text " + t.substr(0, 100));
      say("texts end");
    } else if (command == "status") {
      qdgl_gs_proposal& p = host.proposal();
      say("status served=" + std::to_string(host.served()) +
          " warnings=" + std::to_string(qdgl_gs_warning::warning().get()) +
          " quorum=" + std::to_string(p.has_quorum() ? 1 : 0) + " enabled=" +
          std::to_string(host.enabled_posts()) + " size=" + std::to_string(p.get_group_size()) +
          " done=" + std::to_string(host.service_done() ? 1 : 0));
    } else if (command == "quit") {
      host.proposal().quit();
    } else if (command == "shutdown") {
      try {
        host.proposal().shutdown();
      } catch (const exc_t& e) {
        say("shutdown failed " + std::to_string(e.code));
      }
    } else if (command == "exit") {
      break;
    } else if (!command.empty()) {
      say("unknown " + command);
    }
  }
  ending = true;
  watcher.join();
  if (pending.load() > 0) {
    // A request still waits in the wrapper (its group never answers): the
    // host ends without freeing what that thread uses.
    std::cout.flush();
    std::_Exit(0);
  }
  for (auto& t : proposers) t.join();
  host.stop();
  return 0;
}
