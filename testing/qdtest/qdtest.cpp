#include "qdtest.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "qdwin/node.h"

extern char** environ;

namespace qdtest {

pid_t fork_child(const std::function<int()>& fn) {
  pid_t pid = fork();
  if (pid == 0) _exit(fn());
  return pid;
}

int as_user(uid_t uid, const std::function<int()>& fn, int timeout_ms) {
  const pid_t pid = fork_child([&]() -> int {
    if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) return 125;
    return fn();
  });
  return wait_child(pid, timeout_ms);
}

namespace {

// fork and execve of program with args and env on top of ours; the child
// first runs setup (in the child, before the exec).
pid_t start(const std::string& program, const std::vector<std::string>& args,
            const std::vector<std::string>& env, const std::function<void()>& setup) {
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  for (const auto& kv : env) {
    std::string key = kv.substr(0, kv.find('='));
    for (auto it = envs.begin(); it != envs.end();)
      it = it->compare(0, key.size() + 1, key + "=") == 0 ? envs.erase(it) : it + 1;
    envs.push_back(kv);
  }
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (setup) setup();
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  return pid;
}

}  // namespace

pid_t spawn(const std::string& program, const std::vector<std::string>& args,
            const std::vector<std::string>& env) {
  return start(program, args, env, nullptr);
}

line_child::line_child(const std::string& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& env) {
  int to_child[2], from_child[2];
  if (pipe2(to_child, O_CLOEXEC) != 0) return;
  if (pipe2(from_child, O_CLOEXEC) != 0) {
    close(to_child[0]);
    close(to_child[1]);
    return;
  }
  pid_ = start(program, args, env, [&] {
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
  });
  close(to_child[0]);
  close(from_child[1]);
  in_ = to_child[1];
  out_ = from_child[0];
  if (pid_ <= 0) close_input();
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
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char chunk[4096];
    const ssize_t n = read(out_, chunk, sizeof chunk);
    if (n <= 0) return ended;
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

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
  return d;
}

std::string bin(const std::string& name) { return qdwin::install_dir() + "/bin/" + name; }

std::string test_bin(const std::string& name) {
  const char* t = std::getenv("QD_TEST_BIN");
  return std::string(t ? t : (qdwin::install_dir() + "/tests").c_str()) + "/" + name;
}

}  // namespace qdtest
