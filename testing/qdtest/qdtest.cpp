/*
 * Runs and supervises child processes for tests, and supplies the ports, node directories, keys,
 * files and environment they need. Programs go through start(), which merges the environment,
 * forks, runs a setup step in the child and executes; plain functions go through fork_child().
 * Exit codes come back through wait_child(), which also puts an end to a child that overruns its
 * time. The children that talk to the test do so over pipes or a ready file, and closing a pipe
 * end is itself a signal there. One cluster key is shared by the node directories that a process
 * sets up.
 */
#include "qdtest.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "qdkey.h"
#include "qdwin/node.h"
#include "qdwin/winsock.h"

extern char** environ;

namespace qdtest {

namespace {

// The test process's cluster key: its instance directory's, else a new one
// written there.
const qdkey::cluster_key& test_cluster_key() {
  // Set up once, on first use, so later calls see the same key. If the initializer throws, the
  // static stays unset and the next call tries again.
  static const qdkey::cluster_key key = [] {
    qdkey::cluster_key k{};
    std::string error;
    const char* dir = std::getenv("QD_INSTANCE_DIR");
    if (dir && *dir && qdkey::load_key(&k, &error)) return k;
    if (!qdkey::new_key(&k)) throw std::runtime_error("no random bytes for a cluster key");
    if (dir && *dir) qdkey::write_key(dir, k, &error);
    return k;
  }();
  return key;
}

// A test process's instance directory is a node set up for it, so it has
// the key from the start.
[[maybe_unused]] const bool g_instance_keyed = [] {
  // Runs during static initialization, before main() and so before a test can start a daemon in
  // this directory.
  const char* dir = std::getenv("QD_INSTANCE_DIR");
  if (dir && *dir) test_cluster_key();
  return true;
}();

}  // namespace

bool write_cluster_key(const std::string& dir) {
  std::string error;
  return qdkey::write_key(dir, test_cluster_key(), &error);
}

pid_t fork_child(const std::function<int()>& fn) {
  pid_t pid = fork();
  // _exit skips the exit handlers and the stdio buffers copied from the parent, which would
  // otherwise run or be flushed twice.
  if (pid == 0) _exit(fn());
  return pid;
}

int as_user(uid_t uid, const std::function<int()>& fn, int timeout_ms) {
  const pid_t pid = fork_child([&]() -> int {
    // The order matters: after setuid to an ordinary user the process may no longer change its
    // groups. The uid serves as group id too, and 125 reports that the switch failed.
    if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) return 125;
    return fn();
  });
  return wait_child(pid, timeout_ms);
}

// A handshake over two pipes: the child runs hold, reports 'y' or 'n' on ready, then blocks on go
// until release() lets it run then. The constructor returns only after the report, so the test can
// act while the child holds its state.
user_child::user_child(uid_t uid, const std::function<bool()>& hold, const std::function<int()>& then) {
  int ready[2], go[2];
  if (pipe(ready) != 0) return;
  if (pipe(go) != 0) {
    close(ready[0]);
    close(ready[1]);
    return;
  }
  pid_ = fork_child([&]() -> int {
    close(ready[0]);
    // If the child kept its own copy of the write end, its read below would never see the end of
    // the pipe.
    close(go[1]);
    char b = 'n';
    // No switch is tried when uid is already the effective user, so that case works without
    // privileges.
    if (uid != geteuid() && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)) {
      if (write(ready[1], &b, 1) != 1) return 126;
      return 125;
    }
    b = hold() ? 'y' : 'n';
    if (write(ready[1], &b, 1) != 1) return 126;
    // The end of the pipe reads as 0 and is the go-ahead; only an error gives 126.
    if (read(go[0], &b, 1) < 0) return 126;
    return then();
  });
  // With the parent's copy closed, a child that dies before reporting makes the read below return
  // 0, and ok_ becomes false instead of the test hanging.
  close(ready[1]);
  close(go[0]);
  go_ = go[1];
  char b = 0;
  ok_ = pid_ > 0 && read(ready[0], &b, 1) == 1 && b == 'y';
  close(ready[0]);
}

user_child::~user_child() { release(); }

// May be called repeatedly: the first call ends the wait and reaps the child, later ones return
// the stored status. The destructor relies on this.
int user_child::release(int timeout_ms) {
  if (go_ >= 0) {
    close(go_);  // the child's read ends
    go_ = -1;
  }
  if (pid_ > 0) {
    status_ = wait_child(pid_, timeout_ms);
    pid_ = -1;
  }
  return status_;
}

namespace {

// fork and execve of program with argv0 and args and env on top of ours; the
// child first runs setup (in the child, before the exec).
pid_t start(const std::string& program, const std::string& argv0,
            const std::vector<std::string>& args, const std::vector<std::string>& env,
            const std::function<void()>& setup) {
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  for (const auto& kv : env) {
    // The '=' is part of the comparison, so "A=1" replaces an inherited "A=0" but leaves "AB=2"
    // alone. Of two entries in env with the same name, the later wins.
    std::string key = kv.substr(0, kv.find('='));
    for (auto it = envs.begin(); it != envs.end();)
      it = it->compare(0, key.size() + 1, key + "=") == 0 ? envs.erase(it) : it + 1;
    envs.push_back(kv);
  }
  std::vector<char*> argv{const_cast<char*>(argv0.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (setup) setup();
    execve(program.c_str(), argv.data(), envp.data());
    // Reached only when execve fails. The caller still got a valid pid and learns of the failure
    // as exit code 127.
    _exit(127);
  }
  return pid;
}

}  // namespace

pid_t spawn(const std::string& program, const std::vector<std::string>& args,
            const std::vector<std::string>& env) {
  return start(program, program, args, env, nullptr);
}

int run_to_file(const std::string& program, const std::string& argv0,
                const std::vector<std::string>& args, const std::string& out_file,
                const std::vector<std::string>& env, int timeout_ms) {
  const pid_t pid = start(program, argv0, args, env, [&] {
    // Output and errors share one open file and thus one offset, so neither overwrites the other.
    const int fd = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
  });
  return pid > 0 ? wait_child(pid, timeout_ms) : -1;
}

line_child::line_child(const std::string& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& env) {
  int to_child[2], from_child[2];
  // Close-on-exec keeps the original pipe ends out of the program; the copies made by dup2 lose
  // the flag and survive as its descriptors 0 and 1. A stray write end left in a child would hide
  // the end of input.
  if (pipe2(to_child, O_CLOEXEC) != 0) return;
  if (pipe2(from_child, O_CLOEXEC) != 0) {
    close(to_child[0]);
    close(to_child[1]);
    return;
  }
  pid_ = start(program, program, args, env, [&] {
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
  });
  close(to_child[0]);
  close(from_child[1]);
  in_ = to_child[1];
  out_ = from_child[0];
  if (pid_ <= 0) close_input();
}

held_child::held_child(const std::string& program, std::vector<std::string> args,
                       const std::string& ready, const std::vector<std::string>& env) {
  ::unlink(ready.c_str());
  // The program gets the path as its last argument and shows readiness by creating that file; a
  // leftover one is removed first, as it would count at once.
  args.push_back(ready);
  pid_ = spawn(program, args, env);
  ok_ = wait_until([&] { return exists(ready); }, 10000);
}

held_child::~held_child() { stop(); }

void held_child::stop() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    wait_child(pid_, 10000);
    pid_ = -1;
  }
}

line_child::~line_child() {
  close_input();
  if (out_ >= 0) close(out_);
}

void line_child::close_input() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

bool line_child::send(const std::string& line) {
  const std::string l = line + "\n";
  return in_ >= 0 && write(in_, l.data(), l.size()) == static_cast<ssize_t>(l.size());
}

// The buffer is searched before the clock is checked, so a line already received is returned even
// with timeout_ms 0. With "a\nb" buffered, the call gives "a" and keeps "b" for the next one.
line_child::result line_child::next_line(std::string& line, int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const size_t nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return got_line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          end - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return timed_out;
    pollfd p{out_, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, and the deadline check above decides.
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char chunk[4096];
    const ssize_t n = read(out_, chunk, sizeof chunk);
    // Text left without a newline stays in buffer_ and is not handed out as a line.
    if (n <= 0) return ended;
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

// Polls every 5 ms and counts the sleeps, not the clock. Gives the exit code, or 128 plus the
// signal (SIGKILL: 137); -1 means the wait failed or the time ran out, and in the latter case the
// child is killed and reaped first.
int wait_child(pid_t pid, int timeout_ms) {
  for (int waited = 0;; waited += 5) {
    int status;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return -1;
    }
    if (r < 0 && errno != EINTR) return -1;
    if (waited >= timeout_ms) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    usleep(5000);
  }
}

// The time spent in pred is not counted, so a slow predicate stretches the wait. With timeout_ms
// 10 it is tried at 0, 5 and 10, and once more after the last sleep.
bool wait_until(const std::function<bool()>& pred, int timeout_ms) {
  for (int waited = 0; waited <= timeout_ms; waited += 5) {
    if (pred()) return true;
    usleep(5000);
  }
  return pred();
}

std::string node_dir(const std::string& name) {
  std::string d = qdwin::instance_dir() + "/" + name;
  qdwin::make_dirs(d);
  // An existing key is kept, so a repeated call for the same name changes nothing.
  if (!exists(qdkey::key_path(d))) write_cluster_key(d);
  return d;
}

std::string bin(const std::string& name) { return qdwin::install_dir() + "/bin/" + name; }

namespace {

// A socket of type bound to address and port (0: the kernel's pick), or -1.
int bound_socket(int type, const std::string& address, uint16_t port) {
  const int s = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) == 1 &&
      ::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0)
    return s;
  ::close(s);
  return -1;
}

// Claims port for this process's life through a lock file that every test
// process of this user shares, so two tests running at once never take the
// same port between the pick and the bind of the daemon they start (node
// messaging binds with SO_REUSEPORT, so a second bind would not fail).
// False when another live process holds it.
bool reserve_port(uint16_t port) {
  const std::string dir = "/tmp/qdtest-ports-" + std::to_string(::getuid());
  ::mkdir(dir.c_str(), 0700);
  const std::string path = dir + "/" + std::to_string(port);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return true;  // no registry: the bind check alone
  // The lock is the claim, not the file, which stays behind. A second open in this same process
  // conflicts as well, so one process does not get the same port twice.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  return true;  // the descriptor stays open: the claim ends with the process
}

}  // namespace

std::vector<uint16_t> free_ports(size_t count, int type,
                                 const std::vector<std::string>& addresses) {
  if (addresses.empty()) throw std::runtime_error("free_ports: no address");
  // Every socket stays bound until all ports are chosen, so the ports differ.
  std::vector<int> held;
  std::vector<uint16_t> ports;
  for (int tries = 0; ports.size() < count && tries < 100; ++tries) {
    const int first = bound_socket(type, addresses[0], 0);
    if (first < 0) break;
    // Rejected candidates stay bound too, so the kernel does not offer them again in the next
    // tries.
    held.push_back(first);
    sockaddr_in bound{};
    socklen_t n = sizeof bound;
    if (::getsockname(first, reinterpret_cast<sockaddr*>(&bound), &n) != 0) break;
    const uint16_t port = ntohs(bound.sin_port);
    bool everywhere = true;
    for (size_t i = 1; i < addresses.size() && everywhere; ++i) {
      const int s = bound_socket(type, addresses[i], port);
      everywhere = s >= 0;
      if (everywhere) held.push_back(s);
    }
    if (everywhere && reserve_port(port)) ports.push_back(port);
  }
  for (int s : held) ::close(s);
  if (ports.size() < count) throw std::runtime_error("free_ports: no free port");
  return ports;
}

uint16_t free_port(int type, const std::string& address) {
  return free_ports(1, type, {address.empty() ? qdwin::node_address() : address})[0];
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives "", the same as an empty one.
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  // Closing flushes the buffer, so a write error that shows only then is still seen by fail().
  out.close();
  return !out.fail();
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

env_guard::env_guard(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* v = std::getenv(name);
    // nullopt records an unset variable, which the destructor unsets again; one set to "" is
    // restored as "".
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
}

env_guard::~env_guard() {
  for (const auto& [name, value] : saved_) {
    if (value)
      setenv(name.c_str(), value->c_str(), 1);
    else
      unsetenv(name.c_str());
  }
}

std::string test_bin(const std::string& name) {
  const char* t = std::getenv("QD_TEST_BIN");
  return std::string(t ? t : (qdwin::install_dir() + "/tests").c_str()) + "/" + name;
}

}  // namespace qdtest

namespace qdtest {

std::vector<std::string> qdcc_double_env(const std::string& ready_file) {
  std::string path = qdwin::install_dir() + "/lib/qdcc_double";
  // The directory goes first so that the loader searches it before the inherited ones. An empty
  // old value is skipped, since a trailing colon would add the current directory to the search.
  if (const char* old = getenv("LD_LIBRARY_PATH"); old && *old) path += std::string(":") + old;
  return {"LD_LIBRARY_PATH=" + path, "QDCC_READY_FILE=" + ready_file};
}

}  // namespace qdtest
