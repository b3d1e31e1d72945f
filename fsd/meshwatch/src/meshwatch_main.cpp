// meshwatch: the switch service and its own installer.
#include "fsd/meshwatch_service.h"

int main(int argc, char** argv) { return fsd::meshwatch_main(argc, argv); }
