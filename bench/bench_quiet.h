// Standard output to /dev/null while a benchmark runs: the receiver of the
// broadcast service writes a line for every datagram it reads.  The
// reporter writes between benchmarks, outside such a scope.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

class quiet_stdout {
 public:
  quiet_stdout() {
    std::fflush(stdout);
    saved_ = dup(1);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null, 1);
    close(null);
  }
  ~quiet_stdout() {
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
  }
  quiet_stdout(const quiet_stdout&) = delete;
  quiet_stdout& operator=(const quiet_stdout&) = delete;

 private:
  int saved_;
};
