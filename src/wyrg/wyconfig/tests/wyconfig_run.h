// wyconfig_run: a program of the build run by a test, with its 32-bit
// exit code and its standard output.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "qdtest.h"
#include "qdwin/winproc.h"

// A program of the build run as this process's node (its environment):
// its 32-bit exit code (0xDEADBEEF when it did not start or end within
// 4 minutes), *out its standard output (kept in out_file).
inline uint32_t wyconfig_run(const std::string& out_file, const std::string& program,
                             const std::vector<std::string>& args, std::string* out = nullptr) {
  int fd = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int saved = ::dup(1);
  std::fflush(stdout);
  ::dup2(fd, 1);
  ::close(fd);
  std::vector<std::string> argv{qdtest::bin(program)};
  argv.insert(argv.end(), args.begin(), args.end());
  qdwin::process_handle h = qdwin::create_process_argv(argv, nullptr, nullptr, 0);
  ::dup2(saved, 1);
  ::close(saved);
  uint32_t code = 0xDEADBEEF;
  if (h) {
    if (qdwin::wait_process(h, 240000) == 0) qdwin::get_exit_code_process(h, &code);
    qdwin::close_process(h);
  }
  if (out) *out = qdtest::read_file(out_file);
  return code;
}

