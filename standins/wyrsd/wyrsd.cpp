// wyrsd: the resource services daemon's stand-in.  It loads the
// configuration holder "wyrsch.dll" (the installation's lib/libwyrsch.so)
// by name, as the product's daemon does, runs wyrsch_main with its own
// arguments ("-cc" first under daemon control) and exits with its result.
// The engine's threads may still run at that point: standard output and
// error are flushed and the process leaves without running destructors.
#include <stdio.h>
#include <unistd.h>

#include "qdwin/errors.h"
#include "qdwin/library.h"

namespace {

[[noreturn]] void leave(int code) {
  fflush(stdout);
  fflush(stderr);
  _exit(code);
}

}  // namespace

int main(int argc, char** argv) {
  qdwin::hmodule holder = qdwin::load_library("wyrsch.dll");
  if (!holder) {
    fprintf(stderr, "wyrsd: cannot load wyrsch.dll (%s): error %lu\n",
            qdwin::library_path("wyrsch.dll").c_str(), static_cast<unsigned long>(qdwin::get_last_error()));
    leave(1);
  }
  using entry = int (*)(int, char**);
  auto main_of_holder = reinterpret_cast<entry>(qdwin::get_proc_address(holder, "wyrsch_main"));
  if (!main_of_holder) {
    fprintf(stderr, "wyrsd: wyrsch.dll has no wyrsch_main\n");
    leave(1);
  }
  leave(main_of_holder(argc, argv));
}
