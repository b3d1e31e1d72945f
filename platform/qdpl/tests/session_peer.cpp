// Peer process of the session and console tests.
//
//   qdpl_session_peer echo NAME COUNT   connect to server NAME, send back each
//                                       of COUNT messages, then close
//   qdpl_session_peer console FILE      enable both console events with a
//                                       handler that exits 40 + kind, create
//                                       FILE, wait at most 20 s (exit 1)
//   qdpl_session_peer disabled          enable and disable kind 1, then
//                                       raise SIGINT (the default action ends
//                                       the process; exit 3 if it survives)
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qdpl_session.h"

namespace {

int Echo(const char* name, int count) {
  qdpl_session s = nullptr;
  if (qdpl_session_client_new(&s, name, 0, 5000, 0) != QDPL_RC_OK) return 2;
  for (int i = 0; i < count; ++i) {
    qdpl_inmsg in = nullptr;
    void* data = nullptr;
    int length = 0;
    if (qdpl_read_block(&in, s, &data, &length, nullptr) != QDPL_RC_OK) return 3;
    qdpl_outmsg out = nullptr;
    void* area = nullptr;
    if (qdpl_outmsg_new(&out, s, length, &area) != QDPL_RC_OK) return 4;
    std::memcpy(area, data, static_cast<size_t>(length));
    qdpl_rc rc = qdpl_write_block(out);
    qdpl_outmsg_delete(out);
    qdpl_inmsg_delete(in);
    if (rc != QDPL_RC_OK) return 5;
  }
  qdpl_session_delete(s);
  return 0;
}

void ExitWithKind(int kind) { std::exit(40 + kind); }

int Console(const char* file) {
  if (qdpl_exception_enable(QDPL_EXCEPTION_CTRLC, ExitWithKind) != QDPL_RC_OK) return 2;
  if (qdpl_exception_enable(QDPL_EXCEPTION_CTRLBREAK, ExitWithKind) != QDPL_RC_OK) return 3;
  int fd = open(file, O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return 4;
  close(fd);
  for (int i = 0; i < 200; ++i) usleep(100 * 1000);
  return 1;
}

int Disabled() {
  if (qdpl_exception_enable(QDPL_EXCEPTION_CTRLC, ExitWithKind) != QDPL_RC_OK) return 1;
  if (qdpl_exception_disable(QDPL_EXCEPTION_CTRLC) != QDPL_RC_OK) return 2;
  raise(SIGINT);
  return 3;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "echo") == 0) return Echo(argv[2], std::atoi(argv[3]));
  if (argc == 3 && std::strcmp(argv[1], "console") == 0) return Console(argv[2]);
  if (argc == 2 && std::strcmp(argv[1], "disabled") == 0) return Disabled();
  std::fprintf(stderr,
               "usage: qdpl_session_peer echo NAME COUNT | console FILE | disabled\n");
  return 64;
}
