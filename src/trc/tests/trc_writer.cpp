// A trace writer for the multi-process tests.
//
//   trc_writer write COUNT ID [GOFILE COUNT2]
//       COUNT records (event 32, the given id, value = sequence number, text
//       "n=<seq>"); with GOFILE: creates GOFILE.ready, waits (at most 60 s)
//       until GOFILE exists, then writes COUNT2 more.
//   trc_writer hold READYFILE SECONDS
//       takes the buffer mutex, creates READYFILE and keeps the mutex for at
//       most SECONDS.
//   trc_writer one HOOK ID VALUE
//       writes one record with the text "one".
// Exit code 0, 2 for a bad command line, 3 when the buffer cannot be had.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "trc.h"

namespace {

uint32_t number(const char* s) { return static_cast<uint32_t>(std::strtoul(s, nullptr, 0)); }

void touch(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) ::close(fd);
}

void write_batch(uint32_t first, uint32_t count, uint32_t id) {
  for (uint32_t i = first; i < first + count; ++i) {
    char text[32];
    int n = std::snprintf(text, sizeof text, "n=%u", i);
    trcwriterec(0x02200000, id, i, n, text, 0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string mode = argv[1];
  if (mode == "write" && (argc == 4 || argc == 6)) {
    uint32_t count = number(argv[2]), id = number(argv[3]);
    write_batch(0, count, id);
    if (argc == 6) {
      std::string go = argv[4];
      touch(go + ".ready");
      for (int i = 0; i < 6000 && ::access(go.c_str(), F_OK) != 0; ++i) ::usleep(10000);
      write_batch(count, number(argv[5]), id);
    }
    return 0;
  }
  if (mode == "hold" && argc == 4) {
    if (!trcAttach(0, 0, nullptr) || trcSemP() != 0) return 3;
    touch(argv[2]);
    for (uint32_t i = 0; i < number(argv[3]) * 100; ++i) ::usleep(10000);
    trcSemV();
    return 0;
  }
  if (mode == "one" && argc == 5) {
    trcwriterec(number(argv[2]), number(argv[3]), number(argv[4]), 3, "one", 0);
    return 0;
  }
  return 2;
}
