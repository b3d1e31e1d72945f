// wyqd_hive_seed [FILE]: lays this node's mounted cluster hive
// (HKLM\Cluster) from the description in FILE or on standard input
// (wyqd_hive_seed.h).  Exit status 0, or the error, named on stderr.
#include <stdio.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "wyqd_hive_seed.h"

int main(int argc, char** argv) {
  if (argc > 2) {
    fprintf(stderr, "usage: wyqd_hive_seed [FILE]\n");
    return 87;
  }
  std::stringstream text;
  if (argc == 2) {
    std::ifstream in(argv[1]);
    if (!in) {
      fprintf(stderr, "wyqd_hive_seed: cannot read %s\n", argv[1]);
      return 2;
    }
    text << in.rdbuf();
  } else {
    text << std::cin.rdbuf();
  }
  std::string error;
  uint32_t rc = wyqd_hive_seed(text.str(), &error);
  if (rc != 0) fprintf(stderr, "wyqd_hive_seed: %s\n", error.c_str());
  return static_cast<int>(rc);
}
