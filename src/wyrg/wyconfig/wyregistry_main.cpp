// wyregistry: the cluster registry tool (the product subtree built while
// the Microsoft cluster service runs on every node).
#include "wyconfig_program.h"
#include "wyconfig_tools.h"

int main(int, char**) { wyconfig_exit(wyregistry_main()); }
