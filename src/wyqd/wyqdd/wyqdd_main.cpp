// wyqdd: the cluster service daemon (wyqdd_startup.h).
#include "wyqdd_startup.h"

int main(int argc, char** argv) { return wyqdd_start(argc, argv, wyqdd_hooks{}); }
