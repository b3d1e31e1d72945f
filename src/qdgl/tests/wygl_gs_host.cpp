// wygl_gs_host: the compatibility wrapper's test host, one per node.
//
//   wygl_gs_host GROUP COMPUTER_ID [TIMER_BASE_MS]
//
// Joins GROUP through the process's peer, starts up (see wygl_gs_host.h),
// prints "ready <state> <stage>" and then serves one command per line of its
// standard input, printing one answer line each:
//   set K V | get K | dump   a replicated request: "ok" and the reply words
//   show                     "<state> <stage> <keys> <applied>"
//   quit                     leaves the loop; the process ends
// A failed request prints "fatal"; a start-up failure exits with 1.
#include <stdio.h>
#include <stdlib.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "wygl_gs_host.h"

namespace {

std::string joined(const std::vector<std::string>& words) {
  std::string line;
  for (const std::string& w : words) line += " " + w;
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: wygl_gs_host GROUP COMPUTER_ID [TIMER_BASE_MS]\n");
    return 2;
  }
  const int computer_id = atoi(argv[2]);
  const unsigned long timer_base = argc > 3 ? strtoul(argv[3], nullptr, 10) : 1000;
  try {
    wygs_host::state();
    qdgl_gs_lock::lock();
    qdgl_gs_trc_exp::quiet_termination();
    qdgl_gs_peer& peer =
        qdgl_gs_peer::peer(argv[1], timer_base, wygs_host::vote, 1, computer_id, 8, nullptr);
    peer.join();
    wygs_host::start(peer);
    std::cout << "ready " << static_cast<char>(peer.get_state()) << " "
              << static_cast<char>(peer.get_stage()) << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
      std::istringstream in(line);
      std::vector<std::string> words;
      for (std::string w; in >> w;) words.push_back(w);
      if (words.empty()) continue;
      if (words[0] == "quit") break;
      if (words[0] == "show") {
        qdgl_sync_monitor hold(qdgl_gs_lock::lock());
        std::cout << static_cast<char>(peer.get_state()) << " "
                  << static_cast<char>(peer.get_stage()) << " " << wygs_host::state().data.size()
                  << " " << wygs_host::state().applied.size() << std::endl;
        continue;
      }
      try {
        std::cout << "ok" << joined(wygs_host::request(peer, words)) << std::endl;
      } catch (const exc_t&) {
        std::cout << "fatal" << std::endl;
      }
    }
    peer.quit();
  } catch (const exc_t& e) {
    fprintf(stderr, "wygl_gs_host: %s (%u)\n", e.text, static_cast<unsigned>(e.code));
    return 1;
  }
  return 0;
}
