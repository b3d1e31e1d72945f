// Child program of the beacon tests: holds the beacon NAME, posts the named
// event READY, and waits (at most 60 s) to be killed.
//   qdgl_test_beacon NAME READY
#include <unistd.h>

#include "qdgl_beacon.h"
#include "qdgl_sync.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  qdgl_beacon beacon(argv[1]);
  qdgl_sync_sema_shared ready(argv[2], qdgl_action_open);
  ready.post();
  for (int i = 0; i < 600; ++i) usleep(100000);
  return 0;
}
