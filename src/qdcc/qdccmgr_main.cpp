// qdccmgr: the daemon manager's program (see qdccmgr.h).
#include "qdccmgr.h"
#include "qdwin/winproc.h"

// The 32-bit status code is the exit code (a shell sees its low byte).
int main(int argc, char** argv) { qdwin::exit_process(qdccmgr_main(argc, argv)); }
