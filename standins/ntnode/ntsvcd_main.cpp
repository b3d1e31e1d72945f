// ntsvcd: the node's service control manager, for the node of
// QD_INSTANCE_DIR (its registry served by the node's ntnoded).
//
//   ntsvcd [READY-FILE]
//
// Listens on <instance>/run/ntsvc.sock, creates READY-FILE once it serves,
// starts the auto-start services and serves until SIGTERM or SIGINT, when
// the service processes end with it.  QD_SVC_TIME_DIVISOR (1 to 1000)
// divides its time limits (tests).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "ntsvc_server.h"
#include "qdwin/node.h"

int main(int argc, char** argv) {
  std::string instance = qdwin::instance_dir();
  if (instance.empty() || argc > 2) {
    std::fprintf(stderr, "usage: QD_INSTANCE_DIR=<node> ntsvcd [ready-file]\n");
    return 2;
  }
  if (!ntnode::svc_server_start(instance)) return 1;
  if (argc == 2) {
    int fd = ::open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
  }
  ntnode::svc_server_run();
}
