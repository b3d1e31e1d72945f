// Client program of the pipe tests.
//   pipe_client NAME ACCESS OP...
//     ACCESS  r, w or rw
//     wN      writes one message of N bytes (byte i is (N + i) & 0xFF)
//     rN      reads one message of up to N bytes; prints "N ERROR" (bytes
//             read, the error or 0) on a line of its own
//     ready:F creates the file F
//     hold    waits (at most 60 s) to be killed
//   Exits 0, or with the low byte of the Windows error of the open or of the
//   first write that failed.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qdwin/errors.h"
#include "qdwin/file.h"
#include "qdwin/pipe.h"

using namespace qdwin;

int main(int argc, char** argv) {
  if (argc < 3) return 100;
  const std::string a = argv[2];
  const uint32_t access = (a.find('r') != std::string::npos ? GENERIC_READ : 0u) |
                          (a.find('w') != std::string::npos ? GENERIC_WRITE : 0u);
  fhandle h = create_file(argv[1], access, 0, OPEN_EXISTING, false);
  if (!h) return static_cast<int>(get_last_error() & 0xFF);
  for (int i = 3; i < argc; ++i) {
    const std::string op = argv[i];
    if (op[0] == 'w') {
      const uint32_t n = static_cast<uint32_t>(atoi(op.c_str() + 1));
      std::vector<unsigned char> bytes(n);
      for (uint32_t k = 0; k < n; ++k) bytes[k] = static_cast<unsigned char>((n + k) & 0xFF);
      uint32_t done = 0;
      if (!write_file(h, bytes.data(), n, &done)) return static_cast<int>(get_last_error() & 0xFF);
    } else if (op.rfind("ready:", 0) == 0) {
      const int fd = ::open(op.c_str() + 6, O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) ::close(fd);
    } else if (op[0] == 'r') {
      std::vector<char> buf(static_cast<size_t>(atoi(op.c_str() + 1)));
      uint32_t done = 0;
      const bool ok = read_file(h, buf.data(), static_cast<uint32_t>(buf.size()), &done);
      std::printf("%u %u\n", done, ok ? 0u : get_last_error());
      std::fflush(stdout);
    } else if (op == "hold") {
      ::sleep(60);
    } else {
      return 101;
    }
  }
  close_handle(h);
  return 0;
}
