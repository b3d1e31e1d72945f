// ntnoded: the node's server (registry), for the node of QD_INSTANCE_DIR.
//
//   ntnoded [READY-FILE]
//
// Listens on the node's socket (qdwin/ntnoded_endpoint.h), creates
// READY-FILE once it serves, and serves until SIGTERM or SIGINT.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "ntnode_server.h"
#include "qdwin/node.h"

int main(int argc, char** argv) {
  std::string instance = qdwin::instance_dir();
  if (instance.empty() || argc > 2) {
    std::fprintf(stderr, "usage: QD_INSTANCE_DIR=<node> ntnoded [ready-file]\n");
    return 2;
  }
  if (!ntnode::server_start(instance)) return 1;
  if (argc == 2) {
    int fd = ::open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
  }
  ntnode::server_run();
  return 0;
}
