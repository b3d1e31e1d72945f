// MVQD: the product's NT service program (mvqd.h).
#include "mvqd.h"

int main(int argc, char** argv) {
  if (int rc = mvqd::init_log()) return rc;
  return mvqd::main_command(argc, argv);
}
