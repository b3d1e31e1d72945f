// qdccd: the daemon controller's program (see qdcc_daemon.h).
#include "qdcc_daemon.h"
#include "qdwin/winproc.h"

// The 32-bit status code is the exit code (a shell sees its low byte).
int main(int argc, char** argv) {
  qdwin::exit_process(static_cast<uint32_t>(qdcc_daemon_main(argc, argv)));
}
