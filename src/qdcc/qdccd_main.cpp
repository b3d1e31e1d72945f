// qdccd: the daemon controller's program (see qdcc_daemon.h).
#include "qdcc_daemon.h"
#include "qdcc_exit.h"

int main(int argc, char** argv) {
  return qdcc_exit_status(static_cast<uint32_t>(qdcc_daemon_main(argc, argv)));
}
