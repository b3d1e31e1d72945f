// A core wrapper's map host (the program qdgl_gs_host) on a node of a
// harness cluster, commanded through a FIFO (the harness gives clients no
// standard input) and answering into a file that the caller polls: the
// multi-node tests and the benchmarks of the core wrapper use it.  The
// commands and their answers are the program's (src/qdgl/tests/
// gs_host_main.cpp).
//
// Failures: start() gives a host whose pid is -1 when the FIFO or the
// process could not be made; Send is false when the line could not be
// written; the waits return "" (Number: -1) when no answer came in time.
// Every wait is bounded.
//
// Threads: one thread uses a host.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "gsd_cluster.h"
#include "qdtest.h"

namespace gs_host_client {

class Host {
 public:
  int node = 0;
  pid_t pid = -1;
  int in = -1;  // the FIFO, held open for reading and writing
  std::string out;
  bool serving = true;  // false once its wrapper has shut down
  int wait_ms = 60000;  // how long Ask waits for its answer

  ~Host() {
    if (in >= 0) close(in);
  }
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
  std::string Await(const std::string& prefix, int ms = 60000, size_t skip = 0) const {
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
  std::string Ask(const std::string& command, const std::string& prefix) const {
    const size_t skip = Lines().size();
    if (!Send(command)) return "";
    return Await(prefix, wait_ms, skip);
  }
  // How many texts the service read equal text (find: contain it).
  size_t Count(const std::string& text) const { return Number("count ", text); }
  size_t Found(const std::string& part) const { return Number("found ", part); }
  size_t Number(const std::string& answer, const std::string& text) const {
    const std::string command = answer == "count " ? "count " : "find ";
    const std::string a = Ask(command + text, answer);
    return a.empty() ? static_cast<size_t>(-1) : std::stoul(a.substr(answer.size()));
  }
};

// Starts the host program on node n of c as a member of group with the
// timer base given; its FIFO and output file under the node's log
// directory, named with serial.
inline std::unique_ptr<Host> start(const gsd_cluster::cluster& c, int n, const std::string& group,
                                   const std::string& timer_base_ms, int serial) {
  auto h = std::make_unique<Host>();
  h->node = n;
  const std::string base = c.log_dir(n) + "/gshost." + std::to_string(serial);
  const std::string fifo = base + ".in";
  h->out = base + ".out";
  if (mkfifo(fifo.c_str(), 0600) != 0) return h;
  h->in = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  if (h->in < 0) return h;
  h->pid = c.start_client(n, "/bin/sh",
                          {"-c", "exec \"$0\" \"$@\" < \"" + fifo + "\"",
                           qdtest::test_bin("qdgl_gs_host"), group, timer_base_ms},
                          h->out);
  return h;
}

}  // namespace gs_host_client
