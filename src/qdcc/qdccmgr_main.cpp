// qdccmgr: the daemon manager's program (see qdccmgr.h).
#include "qdccmgr.h"
#include "qdcc_exit.h"

int main(int argc, char** argv) { return qdcc_exit_status(qdccmgr_main(argc, argv)); }
