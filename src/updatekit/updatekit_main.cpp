// The service pack installer's program (updatekit.h).
#include "updatekit.h"

int main(int argc, char** argv) { return updatekit_main(argc, argv); }
