// meshmgrctl -a0|-a1 COMMAND [ARGS]: steers the node's running switch
// manager stand-in of that adapter (meshmgr_ctl.h), or its next start.
//
//   state                          "connected" or "unconnected"
//   requests                       the requests it got, one line each
//   message TYPE [COMPLETION [COMMAND [SEQ]]]   sends any message (codes
//                                  by number or name: NODECHANGE, FAIL ...)
//   error ID [ARG...]              an ERROR message with that record id and
//                                  up to 4 arguments (numbers: integers)
//   abort                          an ABORT message
//   bytes N                        one write of N bytes (a message cut or
//                                  padded with zeros)
//   exit CODE                      ends it with the 32-bit exit code
//   heartbeats on|off              starts or stops its heartbeats
//   late MS                        answers each request MS later
//   answer success|fail|notprimary the completion of its answers
//   never-connect | connect        the next meshmgr of the adapter never
//                                  connects to the service (or does again)
//
// Prints the answer without its "ok"; exit 0, or 1 with the error on
// standard error, 2 for a bad command line.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "meshmgr_ctl.h"

int main(int argc, char** argv) {
  if (argc < 3 || (std::strcmp(argv[1], "-a0") != 0 && std::strcmp(argv[1], "-a1") != 0)) {
    std::fprintf(stderr, "usage: meshmgrctl -a0|-a1 COMMAND [ARGS]\n");
    return 2;
  }
  int slot = argv[1][2] - '0';
  std::string verb = argv[2];
  if (verb == "never-connect" || verb == "connect") {
    std::string path = meshmgr::noconnect_path(slot);
    if (verb == "connect") {
      ::unlink(path.c_str());
      return 0;
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      std::fprintf(stderr, "meshmgrctl: cannot write %s\n", path.c_str());
      return 1;
    }
    ::close(fd);
    return 0;
  }
  std::string line;
  for (int i = 2; i < argc; ++i) {
    if (std::strpbrk(argv[i], " \t\r\n")) {
      std::fprintf(stderr, "meshmgrctl: an argument holds a blank: %s\n", argv[i]);
      return 2;
    }
    line += (i > 2 ? " " : "") + std::string(argv[i]);
  }
  if (line.size() > meshmgr::kMaxCtlLine) {
    std::fprintf(stderr, "meshmgrctl: command too long\n");
    return 2;
  }
  std::string error;
  std::string answer = meshmgr::ctl_call(slot, line, &error);
  if (answer.rfind("ok", 0) == 0) {
    std::string rest = answer.substr(2);
    if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
    if (!rest.empty() && rest != "\n") std::fputs(rest.c_str(), stdout);
    return 0;
  }
  std::fprintf(stderr, "meshmgrctl: %s", error.empty() ? answer.c_str() : (error + "\n").c_str());
  return 1;
}
