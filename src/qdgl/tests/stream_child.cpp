// Child program of the file, stream and shared-memory tests.  Exits 0 on
// success, or with the low byte of the status code of the exception thrown.
//   open FILE ACC DENY            opens the existing FILE and closes it
//   hold-output FILE READY        writes FILE through an output stream,
//                                 creates READY, then waits (at most 60 s)
//                                 to be killed
//   rename FROM TO [force]        renames FROM to TO
//   mem-hold NAME SIZE BYTE READY creates or opens the shared block, fills it
//                                 with BYTE, creates READY, waits to be killed
//   mem-peek NAME SIZE            opens the shared block; exits with its first byte
//   std-file-closed               closes descriptor 2; exits with the status of
//                                 qdgl_file::std_error()
//   std-error-closed              closes descriptor 2, writes through the
//                                 standard error stream and has an exception
//                                 report itself; 0 when both return
//   std-error-to FILE             sends descriptor 2 to FILE, writes "first "
//                                 through the standard error stream, then has
//                                 an exception report itself
//   std-error-at-exit FILE        sends descriptor 2 to FILE; a thread has
//                                 exception reports until the process ends,
//                                 and the process returns from main while
//                                 it writes
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "qdgl_file.h"
#include "qdgl_mem.h"
#include "qdgl_output.h"

namespace {

void ready(const char* path) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd >= 0) close(fd);
}

void wait_to_be_killed() {
  for (int i = 0; i < 600; ++i) usleep(100000);
}

int run(int argc, char** argv) {
  const char* what = argv[1];
  if (argc == 5 && strcmp(what, "open") == 0) {
    qdgl_file f(argv[2], qdgl_file::action_open_existing,
                static_cast<qdgl_file::access_requested_indicator>(atoi(argv[3])),
                static_cast<qdgl_file::access_denied_indicator>(atoi(argv[4])));
    return 0;
  }
  if (argc == 4 && strcmp(what, "hold-output") == 0) {
    qdgl_output_file out(argv[2], qdgl_output_file::mode_overwrite);
    out << "held";
    out.flush();
    ready(argv[3]);
    wait_to_be_killed();
    return 0;
  }
  if ((argc == 4 || argc == 5) && strcmp(what, "rename") == 0) {
    if (argc == 5)
      qdgl_file::rename(argv[2], argv[3], qdgl_file::force);
    else
      qdgl_file::rename(argv[2], argv[3]);
    return 0;
  }
  if (argc == 6 && strcmp(what, "mem-hold") == 0) {
    const unsigned size = static_cast<unsigned>(atoi(argv[3]));
    qdgl_mem_shared m(argv[2], size, qdgl_action_create_or_open);
    memset(m.get_address(), atoi(argv[4]), size);
    ready(argv[5]);
    wait_to_be_killed();
    return 0;
  }
  if (argc == 4 && strcmp(what, "mem-peek") == 0) {
    qdgl_mem_shared m(argv[2], static_cast<unsigned>(atoi(argv[3])), qdgl_action_open);
    return *static_cast<unsigned char*>(m.get_address());
  }
  if (argc == 2 && strcmp(what, "std-file-closed") == 0) {
    close(2);
    qdgl_file::std_error();
    return 0;
  }
  if (argc == 2 && strcmp(what, "std-error-closed") == 0) {
    close(2);
    qdgl_output_file& err = qdgl_output_file::std_error();
    err << "lost";
    err.flush();
    exc_t::be_quiet(false);
    try {
      throw exc_timeout_t("stream_child.cpp", 1, "exc_timeout");
    } catch (const exc_timeout_t&) {}
    return &err == &qdgl_output_file::std_error() ? 0 : 1;
  }
  if (argc == 3 && strcmp(what, "std-error-to") == 0) {
    const int fd = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || dup2(fd, 2) < 0) return 253;
    qdgl_output_file::std_error() << "first ";
    exc_t::be_quiet(false);
    try {
      throw exc_timeout_t("stream_child.cpp", 2, "exc_timeout");
    } catch (const exc_timeout_t&) {}
    return 0;
  }
  if (argc == 3 && strcmp(what, "std-error-at-exit") == 0) {
    const int fd = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || dup2(fd, 2) < 0) return 253;
    exc_t::be_quiet(false);
    static std::atomic<int> reports{0};
    std::thread([] {
      for (int i = 0; i < 1000000; ++i) {
        try {
          throw exc_timeout_t("stream_child.cpp", 3, "exc_timeout");
        } catch (const exc_timeout_t&) {}
        ++reports;
      }
    }).detach();
    // The exit's flush of the stream meets the thread in mid-report.
    for (int i = 0; i < 2000 && reports < 50; ++i) usleep(1000);
    return reports >= 50 ? 0 : 252;
  }
  return 255;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 255;
  exc_t::be_quiet(true);
  try {
    return run(argc, argv);
  } catch (const exc_t& e) {
    return static_cast<int>(e.code & 0xFF) == 0 ? 254 : static_cast<int>(e.code & 0xFF);
  }
}
