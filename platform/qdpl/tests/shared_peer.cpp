// Peer process of the shared lock and semaphore tests.
//
//   qdpl_shared_peer hold NAME READY     take lock NAME, create READY, sleep
//                                        (at most 20 s; the test kills it)
//   qdpl_shared_peer post VALUE COUNT    post semaphore VALUE COUNT times
//   qdpl_shared_peer newsem READY        create a semaphore, write its value
//                                        into READY, sleep (at most 20 s)
// Exit 0 when done, another code names the step that failed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qdpl_shared.h"

namespace {

bool write_ready(const char* path, const std::string& text) {
  std::string tmp = std::string(path) + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) return false;
  std::fputs(text.c_str(), f);
  std::fclose(f);
  return std::rename(tmp.c_str(), path) == 0;
}

int sleep_long() {
  for (int i = 0; i < 200; ++i) usleep(100 * 1000);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "hold") == 0) {
    qdpl_lock_shared lock;
    if (qdpl_lock_shared_new(&lock, argv[2], 0) != QDPL_RC_OK) return 2;
    if (qdpl_lock_shared_req_block(lock) != QDPL_RC_OK) return 3;
    if (!write_ready(argv[3], "held")) return 4;
    return sleep_long();
  }
  if (argc == 4 && std::strcmp(argv[1], "post") == 0) {
    qdpl_sem_shared sem = static_cast<qdpl_sem_shared>(std::strtoul(argv[2], nullptr, 10));
    for (int i = 0; i < std::atoi(argv[3]); ++i)
      if (qdpl_sem_shared_post(sem) != QDPL_RC_OK) return 2;
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "newsem") == 0) {
    qdpl_sem_shared sem = 0;
    if (qdpl_sem_shared_new(&sem, "peer", 0) != QDPL_RC_OK) return 2;
    if (!write_ready(argv[2], std::to_string(sem))) return 3;
    return sleep_long();
  }
  std::fprintf(stderr, "usage: qdpl_shared_peer hold NAME READY | post VALUE COUNT | newsem READY\n");
  return 64;
}
