// gscluster: a test cluster on this machine for people, built on the
// multi-node harness (gsd_cluster.h).
//
//   gscluster up N DIR [--daemon PROGRAM] [--interval MS] [--missed K]
//                      [--first-address A] [--netns] [-- DAEMON-ARGS...]
//       lays out N nodes (1 to 8) in DIR on 127.0.0.A to 127.0.0.(A+N-1)
//       (A 1 by default) and starts each node's qdqld, qdtsd and daemon
//       (qdgsd of this build unless --daemon), then leaves a supervisor
//       process in the background that holds them; exit 0 once all serve.
//       --netns (root): each node in a network namespace of its own
//       (gsd_cluster.h's namespace mode); "down", or SIGTERM to the
//       supervisor (DIR/gscluster.pid), kills every process in them and
//       deletes them
//   gscluster down DIR                  stops everything (the logs stay)
//   gscluster kill DIR NODE [--node]    kill -9 of the node's daemon (with
//                                       --node its qdtsd too: a node death)
//   gscluster stop DIR NODE             SIGSTOP of the daemon; cont: SIGCONT
//   gscluster cont DIR NODE
//   gscluster restart DIR NODE          starts a stopped qdtsd again and the
//                                       daemon as a new incarnation
//   gscluster partition DIR A,B C,D... [--data | --topology]
//   gscluster heal DIR [--data | --topology]
//   gscluster link DIR FROM TO [drop=P] [dup=P] [delay=MS] [jitter=MS]
//                               [reorder=P] [hold=MS]   (FROM, TO: N or '*')
//   gscluster status DIR                the nodes, addresses and processes
//   gscluster logs DIR [NODE [FILE]]    prints the logs (all, one node's,
//                                       one file)
//
// The supervisor takes commands through the FIFO DIR/gscluster.fifo (mode
// 0600 in a directory of mode 0700) and answers each in DIR/.reply.<pid of
// the asking gscluster>.  Its own messages go to DIR/gscluster.log.
// Exit codes: 0 done, 1 failed, 2 usage.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gsd_cluster.h"
#include "netns_cluster.h"
#include "qdtest.h"

namespace {

const char kUsage[] =
    "usage: gscluster up N DIR [--daemon PROGRAM] [--interval MS] [--missed K]\n"
    "                          [--first-address A] [--netns] [-- DAEMON-ARGS...]\n"
    "       gscluster down|status DIR\n"
    "       gscluster kill DIR NODE [--node]\n"
    "       gscluster stop|cont|restart DIR NODE\n"
    "       gscluster partition DIR A,B C,D... [--data|--topology]\n"
    "       gscluster heal DIR [--data|--topology]\n"
    "       gscluster link DIR FROM TO [drop=P] [dup=P] [delay=MS] [jitter=MS] [reorder=P] "
    "[hold=MS]\n"
    "       gscluster logs DIR [NODE [FILE]]\n";

constexpr size_t kMaxCommand = 4000;  // one atomic FIFO write

int usage() {
  fputs(kUsage, stderr);
  return 2;
}

bool small_number(const std::string& s, int low, int high, int* out) {
  if (s.empty() || s.size() > 6 || s.find_first_not_of("0123456789") != std::string::npos)
    return false;
  *out = std::stoi(s);
  return *out >= low && *out <= high;
}

std::vector<std::string> words_of(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string word; in >> word;) w.push_back(word);
  return w;
}

std::string fifo_path(const std::string& dir) { return dir + "/gscluster.fifo"; }

// ---- the supervisor ----

// Runs one command against the cluster; the reply text ("ok ..." or
// "error ...").
std::string execute(gsd_cluster::cluster& c, const std::vector<std::string>& w, bool* quit) {
  auto node_arg = [&](size_t i, int* n) {
    return i < w.size() && small_number(w[i], 1, c.size(), n);
  };
  auto path_arg = [&](size_t from) {
    for (size_t i = from; i < w.size(); ++i) {
      if (w[i] == "--data") return gsd_cluster::fault_path::data;
      if (w[i] == "--topology") return gsd_cluster::fault_path::topology;
    }
    return gsd_cluster::fault_path::both;
  };
  auto result = [](bool ok, const std::string& what) {
    return std::string(ok ? "ok " : "error ") + what;
  };
  const std::string& verb = w[0];
  int n = 0;
  if (verb == "down") {
    c.down();
    *quit = true;
    return "ok the cluster is down";
  }
  if (verb == "status") {
    std::ostringstream out;
    out << "ok " << c.size() << " nodes in " << c.directory() << ", messaging port "
        << c.messaging_port() << ", heartbeat port " << c.heartbeat_port() << "\n";
    for (int i = 1; i <= c.size(); ++i) {
      out << "node " << i << " " << c.address(i) << " daemon " << c.daemon_pid(i) << " qdtsd "
          << c.topology_pid(i);
      if (c.namespaces()) out << " namespace " << c.namespaces()->name(i);
      out << "\n";
    }
    return out.str();
  }
  if (verb == "kill" && node_arg(1, &n)) {
    bool ok = c.kill_daemon(n);
    if (w.size() > 2 && w[2] == "--node") ok = c.kill_topology(n) && ok;
    return result(ok, "node " + std::to_string(n) + " killed");
  }
  if (verb == "stop" && node_arg(1, &n))
    return result(c.stop_daemon(n), "node " + std::to_string(n) + " stopped");
  if (verb == "cont" && node_arg(1, &n))
    return result(c.continue_daemon(n), "node " + std::to_string(n) + " continues");
  if (verb == "restart" && node_arg(1, &n)) {
    const bool ok = c.start_topology(n) && c.restart_daemon(n);
    return result(
        ok, "node " + std::to_string(n) + " restarted as pid " + std::to_string(c.daemon_pid(n)));
  }
  if (verb == "partition") {
    std::vector<std::vector<int>> sides;
    for (size_t i = 1; i < w.size(); ++i) {
      if (w[i].rfind("--", 0) == 0) continue;
      std::vector<int> side;
      std::stringstream list(w[i]);
      for (std::string item; std::getline(list, item, ',');) {
        if (!small_number(item, 1, c.size(), &n)) return "error bad node \"" + item + "\"";
        side.push_back(n);
      }
      sides.push_back(side);
    }
    if (sides.size() < 2) return "error a partition has two sides or more";
    return result(c.partition(sides, path_arg(1)), "partitioned");
  }
  if (verb == "heal") return result(c.heal(path_arg(1)), "healed");
  if (verb == "link" && w.size() >= 3) {
    // The shim's own parser checks the rule.
    std::string line = "link";
    for (size_t i = 1; i < w.size(); ++i) line += " " + w[i];
    gsd_net_table t;
    std::string error;
    if (!gsd_net_table_parse(line + "\n", &t, &error) || t.rules.size() != 1)
      return "error " + error;
    const auto& r = t.rules[0];
    return result(c.set_link(r.from, r.to, r.fault), "link set");
  }
  if (verb == "kill" || verb == "stop" || verb == "cont" || verb == "restart")
    return "error no node \"" + (w.size() > 1 ? w[1] : std::string()) + "\" in " +
           std::to_string(c.size()) + " nodes";
  return "error unknown command \"" + verb + "\"";
}

void reply(const std::string& dir, const std::string& asker, const std::string& text) {
  int pid = 0;
  if (!small_number(asker, 1, 99999999, &pid)) return;
  const std::string path = dir + "/.reply." + std::to_string(pid);
  if (qdtest::write_file(path + ".new", text + "\n")) rename((path + ".new").c_str(), path.c_str());
}

// The background process: brings the cluster up, tells the parent through
// fd, then serves the FIFO until "down".
int supervise(const gsd_cluster::options& o, int fd) {
  gsd_cluster::cluster c(o);
  auto tell = [fd](const std::string& text) {
    const std::string line = text + "\n";
    if (write(fd, line.data(), line.size()) < 0) { /* the parent is gone */
    }
  };
  if (!c.up()) {
    tell("error " + c.error());
    return 1;
  }
  const std::string fifo = fifo_path(o.directory);
  unlink(fifo.c_str());
  if (mkfifo(fifo.c_str(), 0600) != 0) {
    tell("error cannot make " + fifo);
    return 1;
  }
  // Read and write, so that the FIFO never reads end-of-file between clients.
  const int in = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  if (in < 0) {
    tell("error cannot open " + fifo);
    return 1;
  }
  qdtest::write_file(o.directory + "/gscluster.pid", std::to_string(getpid()) + "\n");
  tell("ok");
  close(fd);
  std::string pending;
  for (bool quit = false; !quit;) {
    char chunk[4096];
    const ssize_t got = read(in, chunk, sizeof chunk);
    if (got <= 0) continue;
    pending.append(chunk, static_cast<size_t>(got));
    for (size_t nl; !quit && (nl = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      const auto w = words_of(line);
      if (w.size() < 2 || line.size() > kMaxCommand) continue;
      std::cerr << "command: " << line << std::endl;
      const std::string answer =
          execute(c, std::vector<std::string>(w.begin() + 1, w.end()), &quit);
      std::cerr << answer << std::endl;
      reply(o.directory, w[0], answer);
    }
    if (pending.size() > kMaxCommand) pending.clear();
  }
  close(in);
  unlink(fifo.c_str());
  unlink((o.directory + "/gscluster.pid").c_str());
  return 0;
}

int up(const std::vector<std::string>& a) {
  if (a.size() < 2) return usage();
  gsd_cluster::options o;
  if (!small_number(a[0], 1, 8, &o.nodes)) return usage();
  o.directory = std::filesystem::absolute(a[1]).lexically_normal().string();
  while (!o.directory.empty() && o.directory.back() == '/') o.directory.pop_back();
  o.daemon = qdtest::bin("qdgsd");
  o.keep_directory = true;
  for (size_t i = 2; i < a.size(); ++i) {
    const bool has_value = i + 1 < a.size();
    if (a[i] == "--daemon" && has_value)
      o.daemon = std::filesystem::absolute(a[++i]).string();
    else if (a[i] == "--interval" && has_value && small_number(a[i + 1], 10, 60000, &o.interval_ms))
      ++i;
    else if (a[i] == "--missed" && has_value && small_number(a[i + 1], 1, 100, &o.missed))
      ++i;
    else if (a[i] == "--first-address" && has_value &&
             small_number(a[i + 1], 1, 254, &o.first_address))
      ++i;
    else if (a[i] == "--netns")
      o.netns = true;
    else if (a[i] == "--") {
      o.daemon_args.assign(a.begin() + static_cast<long>(i) + 1, a.end());
      break;
    } else
      return usage();
  }
  if (o.netns) {
    if (const std::string why = gsd_cluster::netns_unavailable(); !why.empty()) {
      fprintf(stderr, "gscluster: namespace mode: %s\n", why.c_str());
      return 1;
    }
  }
  if (qdtest::exists(fifo_path(o.directory))) {
    fprintf(stderr, "gscluster: a cluster runs in %s (or ran: gscluster down it)\n",
            o.directory.c_str());
    return 1;
  }
  std::error_code ec;
  std::filesystem::create_directories(o.directory, ec);
  if (ec || chmod(o.directory.c_str(), 0700) != 0) {
    fprintf(stderr, "gscluster: cannot use %s\n", o.directory.c_str());
    return 1;
  }
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return 1;
  const pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    close(p[0]);
    setsid();
    const int log = open((o.directory + "/gscluster.log").c_str(),
                         O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) dup2(null, 0);
    if (log >= 0) {
      dup2(log, 1);
      dup2(log, 2);
    }
    _exit(supervise(o, p[1]));
  }
  close(p[1]);
  std::string answer;
  char chunk[512];
  for (ssize_t got; (got = read(p[0], chunk, sizeof chunk)) > 0;) {
    answer.append(chunk, static_cast<size_t>(got));
    if (answer.find('\n') != std::string::npos) break;
  }
  close(p[0]);
  if (answer.rfind("ok", 0) != 0) {
    fprintf(stderr, "gscluster: %s\n", answer.empty() ? "the supervisor ended" : answer.c_str());
    qdtest::wait_child(child, 30000);
    return 1;
  }
  printf("gscluster: %d nodes up in %s on %s to %s%s\n", o.nodes, o.directory.c_str(),
         gsd_cluster::node_address(o.first_address, 1).c_str(),
         gsd_cluster::node_address(o.first_address, o.nodes).c_str(),
         o.netns ? ", each in a network namespace" : "");
  return 0;
}

// Sends one command to the supervisor of dir and prints its answer.
int ask(const std::string& dir, const std::vector<std::string>& words) {
  std::string line = std::to_string(getpid());
  for (const auto& w : words) line += " " + w;
  line += "\n";
  if (line.size() > kMaxCommand) return usage();
  const std::string reply_path = dir + "/.reply." + std::to_string(getpid());
  unlink(reply_path.c_str());
  const int out = open(fifo_path(dir).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (out < 0) {
    fprintf(stderr, "gscluster: no cluster runs in %s\n", dir.c_str());
    return 1;
  }
  const bool sent = write(out, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  close(out);
  if (!sent) return 1;
  std::string answer;
  const bool got = qdtest::wait_until(
      [&] {
        if (!qdtest::exists(reply_path)) return false;
        answer = qdtest::read_file(reply_path);
        return true;
      },
      180000);
  unlink(reply_path.c_str());
  if (!got) {
    fprintf(stderr, "gscluster: no answer from the cluster in %s\n", dir.c_str());
    return 1;
  }
  const bool ok = answer.rfind("ok", 0) == 0;
  fputs(answer.c_str(), ok ? stdout : stderr);
  return ok ? 0 : 1;
}

int logs(const std::string& dir, const std::vector<std::string>& a) {
  std::error_code ec;
  std::vector<std::string> nodes;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    if (e.is_directory(ec) && e.path().filename().string().rfind("node", 0) == 0)
      nodes.push_back(e.path().filename().string());
  std::sort(nodes.begin(), nodes.end());
  int n = 0;
  if (!a.empty()) {
    if (!small_number(a[0], 1, 8, &n)) return usage();
    nodes = {"node" + a[0]};
  }
  for (const auto& n : nodes) {
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(dir + "/" + n + "/log", ec))
      if (e.is_regular_file(ec)) files.push_back(e.path().filename().string());
    std::sort(files.begin(), files.end());
    if (a.size() > 1) files = {a[1]};
    for (const auto& f : files) {
      const std::string path = dir + "/" + n + "/log/" + f;
      if (f.find('/') != std::string::npos || !qdtest::exists(path)) {
        fprintf(stderr, "gscluster: no log %s\n", path.c_str());
        return 1;
      }
      printf("==== %s: %s ====\n%s", n.c_str(), f.c_str(), qdtest::read_file(path).c_str());
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc < 3) return usage();
  const std::string verb = argv[1];
  std::vector<std::string> rest(argv + 2, argv + argc);
  if (verb == "up") return up(rest);
  const std::string dir = std::filesystem::absolute(rest[0]).lexically_normal().string();
  rest.erase(rest.begin());
  if (verb == "logs") return logs(dir, rest);
  static const char* const kCommands[] = {"down",    "status",    "kill", "stop", "cont",
                                          "restart", "partition", "heal", "link"};
  for (const char* c : kCommands)
    if (verb == c) {
      rest.insert(rest.begin(), verb);
      return ask(dir, rest);
    }
  return usage();
}
