// Child program of the file tests.
//   open PATH ACCESS SHARE DISPOSITION READY
//       opens the file; exits with the Windows error on failure; on success
//       creates the file READY and waits (at most 60 s) to be killed, or,
//       with READY "-", closes and exits 0
//   delete PATH            exits with the error of delete_file (0: deleted)
//   move FROM TO FLAGS     exits with the error of move_file (0: moved)
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "qdwin/errors.h"
#include "qdwin/file.h"

namespace {
int code(bool ok) { return ok ? 0 : static_cast<int>(qdwin::get_last_error() & 0xFF); }
uint32_t num(const char* s) { return static_cast<uint32_t>(strtoul(s, nullptr, 0)); }
}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && strcmp(argv[1], "open") == 0) {
    qdwin::fhandle h = qdwin::create_file(argv[2], num(argv[3]), num(argv[4]), num(argv[5]), false);
    if (!h) return code(false);
    if (strcmp(argv[6], "-") == 0) return code(qdwin::close_handle(h));
    const int fd = open(argv[6], O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return 254;
    close(fd);
    for (int i = 0; i < 600; ++i) usleep(100000);
    return 0;
  }
  if (argc == 3 && strcmp(argv[1], "delete") == 0) return code(qdwin::delete_file(argv[2]));
  if (argc == 5 && strcmp(argv[1], "move") == 0)
    return code(qdwin::move_file(argv[2], argv[3], num(argv[4])));
  return 255;
}
