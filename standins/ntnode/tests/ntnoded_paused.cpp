// ntnoded with its seams set from the command line, for the tests that
// fail a commit or kill the server inside a transaction:
//
//   ntnoded_paused commit-fails READY-FILE
//   ntnoded_paused pause CALL MARK-FILE READY-FILE
//
// commit-fails: every commit fails.  pause: inside the first transaction
// of CALL ("restore", "set", ...), MARK-FILE is created and the server
// sleeps there (up to 60 s) so that the test can kill it.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "ntnode_server.h"
#include "ntnoded_os.h"
#include "qdwin/node.h"

namespace {

std::string g_call, g_mark;

void touch(const char* path) {
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
}

void pause_in(const char* call) {
  if (g_call != call) return;
  touch(g_mark.c_str());
  for (int i = 0; i < 600; ++i) usleep(100000);
}

int failing_commit(sqlite3*) { return SQLITE_IOERR; }

}  // namespace

int main(int argc, char** argv) {
  const char* ready = nullptr;
  if (argc == 3 && std::strcmp(argv[1], "commit-fails") == 0) {
    ntnoded_os().commit = failing_commit;
    ready = argv[2];
  } else if (argc == 5 && std::strcmp(argv[1], "pause") == 0) {
    g_call = argv[2];
    g_mark = argv[3];
    ntnoded_os().in_transaction = pause_in;
    ready = argv[4];
  } else {
    return 2;
  }
  if (!ntnode::server_start(qdwin::instance_dir())) return 1;
  touch(ready);
  ntnode::server_run();
  return 0;
}
