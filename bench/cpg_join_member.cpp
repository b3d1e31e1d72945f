// cpg_join_member: many Corosync CPG clients for the join benchmark's
// reference (supp_join_bench), run in the namespace of its one corosync.
// CPG tells members apart by node and process id, so each client is a
// child process of its own with one handle, commanded by this process over
// a pipe.  This process answers on standard output, a line at a time, and
// takes commands on standard input:
//   "open N"            starts N clients (1 to 200), each initialized on
//                       corosync; answers "opened N"
//   "join RUN GROUP K"  clients 1 to K each call cpg_join(GROUP) at once and
//                       dispatch until they have had a configuration change
//                       of K members; answers "joined RUN T_FIRST T_LAST"
//                       (CLOCK_MONOTONIC nanoseconds: the earliest client's
//                       time just before its cpg_join, the latest client's
//                       K-member configuration change)
//   "reset"             every client that joined finalizes its handle (which
//                       leaves its group) and initializes a new one;
//                       "opened N"
//   "quit" (or end of input) ends the clients and itself.
// A failure answers "error TEXT".  Every wait is bounded (60 s a command).
#include <corosync/cpg.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace {

constexpr int kMaxClients = 200;
constexpr long long kCommandNs = 60LL * 1000000000LL;

long long now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// Reads one line from fd into *line before deadline (nanoseconds); buffer
// keeps what came after it.  False on a timeout, an error or the end.
bool read_line(int fd, std::string* buffer, std::string* line, long long deadline) {
  for (;;) {
    const size_t nl = buffer->find('\n');
    if (nl != std::string::npos) {
      *line = buffer->substr(0, nl);
      buffer->erase(0, nl + 1);
      return true;
    }
    const long long left = (deadline - now_ns()) / 1000000;
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char chunk[256];
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer->append(chunk, static_cast<size_t>(n));
  }
}

bool write_line(int fd, const std::string& text) {
  const std::string line = text + "\n";
  return write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

// ---- one client (a child process) ------------------------------------------

struct client_state {
  cpg_handle_t handle = 0;
  int fd = -1;
  size_t expected = 0;  // members awaited, 0 when no join runs
  long long started = 0;
  int out = -1;
};
client_state g_client;

void on_deliver(cpg_handle_t, const cpg_name*, uint32_t, uint32_t, void*, size_t) {}

void on_confchg(cpg_handle_t, const cpg_name*, const cpg_address*, size_t members,
                const cpg_address*, size_t, const cpg_address*, size_t) {
  if (g_client.expected == 0 || members != g_client.expected) return;
  g_client.expected = 0;
  write_line(g_client.out,
             "joined " + std::to_string(g_client.started) + " " + std::to_string(now_ns()));
}

cpg_callbacks_t g_callbacks{on_deliver, on_confchg};

// corosync may still be starting: tries for up to 30 s.
bool client_open() {
  cs_error_t rc = CS_ERR_LIBRARY;
  for (int i = 0; i < 300; ++i) {
    rc = cpg_initialize(&g_client.handle, &g_callbacks);
    if (rc == CS_OK) break;
    usleep(100000);
  }
  return rc == CS_OK && cpg_fd_get(g_client.handle, &g_client.fd) == CS_OK;
}

std::string client_join(const std::string& group, size_t k) {
  cpg_name name{};
  name.length = static_cast<uint32_t>(std::min<size_t>(group.size(), CPG_MAX_NAME_LENGTH));
  std::memcpy(name.value, group.data(), name.length);
  g_client.expected = k;
  g_client.started = now_ns();
  const long long end = g_client.started + kCommandNs;
  cs_error_t rc;
  while ((rc = cpg_join(g_client.handle, &name)) == CS_ERR_TRY_AGAIN) {
    if (now_ns() > end) return "error join timed out";
    cpg_dispatch(g_client.handle, CS_DISPATCH_ALL);
    usleep(100);
  }
  return rc == CS_OK ? "" : "error cpg_join " + std::to_string(rc);
}

// The child's life: commands from in, answers to out.
int client_main(int in, int out) {
  g_client.out = out;
  if (!client_open()) {
    write_line(out, "error cpg_initialize");
    return 1;
  }
  write_line(out, "opened");
  std::string buffer;
  for (;;) {
    pollfd p[2] = {{in, POLLIN, 0}, {g_client.fd, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) continue;
    if (p[1].revents) {
      const cs_error_t rc = cpg_dispatch(g_client.handle, CS_DISPATCH_ALL);
      if (rc != CS_OK && rc != CS_ERR_TRY_AGAIN) {
        write_line(out, "error corosync went away");
        return 1;
      }
    }
    if (!p[0].revents) continue;
    char chunk[256];
    const ssize_t n = read(in, chunk, sizeof chunk);
    if (n <= 0) return 0;
    buffer.append(chunk, static_cast<size_t>(n));
    for (size_t nl; (nl = buffer.find('\n')) != std::string::npos;) {
      const std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      char group[CPG_MAX_NAME_LENGTH + 1] = {};
      unsigned k = 0;
      if (std::sscanf(line.c_str(), "join %128s %u", group, &k) == 2) {
        if (const std::string e = client_join(group, k); !e.empty()) write_line(out, e);
      } else if (line == "reset") {
        cpg_finalize(g_client.handle);
        g_client.expected = 0;
        write_line(out, client_open() ? "opened" : "error cpg_initialize");
      } else {
        return 0;
      }
    }
  }
}

// ---- the parent ------------------------------------------------------------

struct child {
  pid_t pid = -1;
  int to = -1, from = -1;
  std::string buffer;
};
std::vector<child> g_children;
size_t g_joined = 0;  // clients that joined since their last reset

void end_children() {
  for (child& c : g_children) {
    close(c.to);
    close(c.from);
  }
  for (child& c : g_children) {
    const long long end = now_ns() + 5000000000LL;
    while (waitpid(c.pid, nullptr, WNOHANG) == 0) {
      if (now_ns() > end) {
        kill(c.pid, SIGKILL);
        waitpid(c.pid, nullptr, 0);
        break;
      }
      usleep(1000);
    }
  }
  g_children.clear();
}

// The answers of clients 1 to k, each of which must start with expected.
bool collect(size_t k, const std::string& expected, std::vector<std::string>* answers,
             std::string* error) {
  const long long end = now_ns() + kCommandNs;
  for (size_t i = 0; i < k; ++i) {
    std::string line;
    if (!read_line(g_children[i].from, &g_children[i].buffer, &line, end)) {
      *error = "error client " + std::to_string(i + 1) + " did not answer";
      return false;
    }
    if (line.rfind(expected, 0) != 0) {
      *error = line;
      return false;
    }
    answers->push_back(line);
  }
  return true;
}

std::string open_clients(int n) {
  end_children();
  g_joined = 0;
  for (int i = 0; i < n; ++i) {
    int down[2], up[2];
    if (pipe(down) != 0) return "error pipe";
    if (pipe(up) != 0) return "error pipe";
    const pid_t pid = fork();
    if (pid < 0) return "error fork";
    if (pid == 0) {
      close(down[1]);
      close(up[0]);
      for (const child& c : g_children) {
        close(c.to);
        close(c.from);
      }
      _exit(client_main(down[0], up[1]));
    }
    close(down[0]);
    close(up[1]);
    g_children.push_back({pid, down[1], up[0], ""});
  }
  std::vector<std::string> answers;
  std::string error;
  if (!collect(g_children.size(), "opened", &answers, &error)) return error;
  return "opened " + std::to_string(n);
}

std::string join(unsigned run, const std::string& group, size_t k) {
  if (k == 0 || k > g_children.size()) return "error bad join";
  g_joined = std::max(g_joined, k);
  for (size_t i = 0; i < k; ++i)
    if (!write_line(g_children[i].to, "join " + group + " " + std::to_string(k)))
      return "error client " + std::to_string(i + 1) + " is gone";
  std::vector<std::string> answers;
  std::string error;
  if (!collect(k, "joined", &answers, &error)) return error;
  long long first = 0, last = 0;
  for (const std::string& a : answers) {
    long long s = 0, e = 0;
    if (std::sscanf(a.c_str(), "joined %lld %lld", &s, &e) != 2) return "error bad answer " + a;
    first = first == 0 ? s : std::min(first, s);
    last = std::max(last, e);
  }
  return "joined " + std::to_string(run) + " " + std::to_string(first) + " " + std::to_string(last);
}

std::string reset() {
  for (size_t i = 0; i < g_joined; ++i)
    if (!write_line(g_children[i].to, "reset")) return "error a client is gone";
  std::vector<std::string> answers;
  std::string error;
  if (!collect(g_joined, "opened", &answers, &error)) return error;
  g_joined = 0;
  return "opened " + std::to_string(g_children.size());
}

}  // namespace

int main() {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  signal(SIGPIPE, SIG_IGN);
  std::string line;
  while (std::getline(std::cin, line)) {
    unsigned run = 0;
    int n = 0;
    char group[CPG_MAX_NAME_LENGTH + 1] = {};
    if (std::sscanf(line.c_str(), "open %d", &n) == 1) {
      std::printf("%s\n", n < 1 || n > kMaxClients ? "error bad count" : open_clients(n).c_str());
    } else if (std::sscanf(line.c_str(), "join %u %128s %d", &run, group, &n) == 3) {
      std::printf("%s\n", join(run, group, static_cast<size_t>(std::max(n, 0))).c_str());
    } else if (line == "reset") {
      std::printf("%s\n", g_children.empty() ? "error no clients" : reset().c_str());
    } else if (line == "quit") {
      break;
    } else {
      std::printf("error unknown command\n");
    }
  }
  end_children();
  return 0;
}
