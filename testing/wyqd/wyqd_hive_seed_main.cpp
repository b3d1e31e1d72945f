// wyqd_hive_seed [--hosts] [FILE]: lays this node's mounted cluster hive
// (HKLM\Cluster) from the description in FILE or on standard input
// (wyqd_hive_seed.h); --hosts then lays the product's keys of every node of
// the hosts table as an installed cluster has them (wyqd_hive_seed_hosts).
// Exit status 0, or the error, named on stderr.
#include <stdio.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "wyqd_hive_seed.h"

int main(int argc, char** argv) {
  const bool hosts = argc > 1 && std::string(argv[1]) == "--hosts";
  if (hosts) {
    --argc;
    ++argv;
  }
  if (argc > 2) {
    fprintf(stderr, "usage: wyqd_hive_seed [--hosts] [FILE]\n");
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
  if (rc == 0 && hosts) rc = wyqd_hive_seed_hosts(&error);
  if (rc != 0) fprintf(stderr, "wyqd_hive_seed: %s\n", error.c_str());
  return static_cast<int>(rc);
}
