// encldrvctl: drives this node's simulated service processor (the driver
// stand-in loaded by the switch service).
//
//   encldrvctl COMMAND [ARG...]      sends the command to the open driver
//   encldrvctl -i COMMAND [ARG...]   adds it to the lines the driver runs
//                                    when it next opens (<run dir>/encldrv.init)
//
// The commands are those of the driver (encldrv.cpp): plug, device, unplug,
// rename, set, alert, fan, supply, power, temp, level, burst, stranger, status,
// corrupt, delay, sequence, impostor, event, requests, reset.
// Exit codes: 0 done (the driver's output printed), 1 refused by the
// driver, 2 usage or no driver open on this node.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "ctl_socket.h"
#include "qdwin/node.h"

int main(int argc, char** argv) {
  int first = 1;
  const bool at_open = argc > 1 && std::strcmp(argv[1], "-i") == 0;
  if (at_open) ++first;
  if (first >= argc) {
    std::fprintf(stderr, "usage: encldrvctl [-i] COMMAND [ARG...]\n");
    return 2;
  }
  std::string line;
  for (int i = first; i < argc; ++i) {
    if (!line.empty()) line += ' ';
    line += argv[i];
  }
  if (line.size() > standin::kMaxCtlLine || line.find('\n') != std::string::npos) {
    std::fprintf(stderr, "encldrvctl: a command is one line of at most %zu bytes\n", standin::kMaxCtlLine);
    return 2;
  }
  if (at_open) {
    const std::string path = qdwin::run_dir() + "/encldrv.init";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    line += '\n';
    if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      std::fprintf(stderr, "encldrvctl: cannot write %s\n", path.c_str());
      if (fd >= 0) ::close(fd);
      return 2;
    }
    ::close(fd);
    return 0;
  }
  std::string error;
  const std::string answer =
      standin::ctl_call(qdwin::run_dir() + "/encldrv.ctl", line, "open service-processor driver", &error);
  if (answer.empty()) {
    std::fprintf(stderr, "encldrvctl: %s\n", error.c_str());
    return 2;
  }
  if (answer.rfind("ok\n", 0) != 0) {
    std::fputs(answer.c_str(), stderr);
    return 1;
  }
  std::fputs(answer.c_str() + 3, stdout);
  return 0;
}
