// qdccmgr: the daemon manager's program (see qdccmgr.h).  Its whole 32-bit
// status is its exit code for a parent that started it through winproc (the
// NT service tests it for 0x20090000); a shell sees qdcc_exit_status of it.
#include "qdccmgr.h"
#include "qdwin/winproc.h"

int main(int argc, char** argv) { qdwin::exit_process(qdccmgr_main(argc, argv)); }
