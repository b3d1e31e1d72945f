// A wrapper's host program on a node of the harness (gsd_cluster.h), for
// the wrapper tests and benchmarks over real daemons: commanded through a
// FIFO (the harness gives clients no standard input), answering into a
// file that the caller polls line by line.
//
// Threads: the caller's one thread.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "gsd_cluster.h"
#include "qdtest.h"

namespace wrapper_host {

constexpr int kWaitMs = 60000;  // the default wait for an answer

struct Host {
  int node = 0;
  pid_t pid = -1;
  int in = -1;  // the FIFO, held open for reading and writing
  std::string out;

  Host() = default;
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  ~Host() {
    if (in >= 0) close(in);
  }
  // Writes one command line; false when the FIFO took less.
  bool Send(const std::string& line) const {
    const std::string l = line + "\n";
    size_t at = 0;
    for (int i = 0; at < l.size() && i < 10000; ++i) {
      const ssize_t w = write(in, l.data() + at, l.size() - at);
      if (w <= 0) return false;
      at += static_cast<size_t>(w);
    }
    return at == l.size();
  }
  // The lines of its output so far.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    const std::string all = qdtest::read_file(out);
    size_t at = 0;
    while (at < all.size()) {
      const size_t end = all.find('\n', at);
      if (end == std::string::npos) break;  // a line still being written
      lines.push_back(all.substr(at, end - at));
      at = end + 1;
    }
    return lines;
  }
  // The first line after the first skip lines that starts with prefix,
  // waiting up to ms; "" when none came.
  std::string Await(const std::string& prefix, int ms = kWaitMs, size_t skip = 0) const {
    std::string found;
    (void)qdtest::wait_until(
        [&] {
          const auto lines = Lines();
          for (size_t i = skip; i < lines.size(); ++i)
            if (lines[i].rfind(prefix, 0) == 0) {
              found = lines[i];
              return true;
            }
          return false;
        },
        ms);
    return found;
  }
  // Sends a command and returns its answer line (starting with prefix).
  std::string Ask(const std::string& command, const std::string& prefix, int ms = kWaitMs) const {
    const size_t skip = Lines().size();
    if (!Send(command)) return "";
    return Await(prefix, ms, skip);
  }
  // Kills the host with SIGKILL and reaps it; its exit status.
  int Kill() {
    if (pid <= 0) return -1;
    kill(pid, SIGKILL);
    const int status = qdtest::wait_child(pid, kWaitMs);
    pid = -1;
    return status;
  }
};

// Starts program (a test binary) with args on node n as host h, tag naming
// its FIFO and output under the node's log directory; h.pid stays -1 when
// it did not start.  env: NAME=VALUE words set for it alone.
inline void Launch(gsd_cluster::cluster& c, int n, const std::string& tag,
                   const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& env, Host& h) {
  h.node = n;
  const std::string base = c.log_dir(n) + "/" + tag;
  const std::string fifo = base + ".in";
  h.out = base + ".out";
  (void)unlink(fifo.c_str());
  if (mkfifo(fifo.c_str(), 0600) != 0) return;
  h.in = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  std::vector<std::string> sh = {"-c", "exec env \"$@\" < \"" + fifo + "\"", "sh"};
  sh.insert(sh.end(), env.begin(), env.end());
  sh.push_back(qdtest::test_bin(program));
  sh.insert(sh.end(), args.begin(), args.end());
  h.pid = c.start_client(n, "/bin/sh", sh, h.out);
}

// Waits up to ms until node n's daemon, which had exited before times,
// has exited again with a status of the name server (10 to 15: it left its
// domain for a better one, as the side that lost a partition does when it
// heals).
inline bool LeftDomain(const gsd_cluster::cluster& c, int n, size_t before, int ms) {
  return qdtest::wait_until(
      [&] {
        const std::vector<int> e = c.exits(n);
        return e.size() > before && e.back() >= 10 && e.back() <= 15;
      },
      ms);
}

inline std::unique_ptr<Host> Start(gsd_cluster::cluster& c, int n, const std::string& tag,
                                   const std::string& program, const std::vector<std::string>& args,
                                   const std::vector<std::string>& env = {}) {
  auto h = std::make_unique<Host>();
  Launch(c, n, tag, program, args, env, *h);
  return h;
}

}  // namespace wrapper_host
