// linkdepd: the IP dependency services and their installer.
#include "fsd/linkdepd.h"

int main(int argc, char** argv) { return fsd::linkdepd_main(argc, argv); }
