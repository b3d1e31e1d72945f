// Child program of the general library's multi-process tests.
//   throw FILE          sends standard error to FILE and throws an exception
//                       that nobody catches
//   hold MUTEX EVENT    takes the named mutex, posts the named event, then
//                       waits (at most 60 s) to be killed
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "qdgl_exc.h"
#include "qdgl_sync.h"

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "throw") == 0) {
    const int fd = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || dup2(fd, 2) < 0) return 2;
    throw exc_does_not_exist_t("test_child.cpp", 12, "exc_does_not_exist");
  }
  if (argc == 4 && strcmp(argv[1], "hold") == 0) {
    qdgl_sync_lock_shared lock(argv[2], qdgl_action_open);
    lock.request();
    qdgl_sync_sema_shared ready(argv[3], qdgl_action_open);
    ready.post();
    for (int i = 0; i < 600; ++i) usleep(100000);
    return 0;
  }
  return 2;
}
