/*
 * Runs child processes for tests, collects their results and polls for conditions, and builds
 * paths below the instance and install directories. A pid from fork_child or spawn goes to
 * wait_child, which reaps the child and turns its end into one number.
 */
#include "qdtest.h"

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "qdwin/node.h"

extern char** environ;

namespace qdtest {

pid_t fork_child(const std::function<int()>& fn) {
  pid_t pid = fork();
  // _exit skips the exit handlers and stdio buffers copied from the parent.
  if (pid == 0) _exit(fn());
  return pid;
}

pid_t spawn(const std::string& program, const std::vector<std::string>& args,
            const std::vector<std::string>& env) {
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  for (const auto& kv : env) {
    std::string key = kv.substr(0, kv.find('='));
    // Comparing with the "=" included drops an inherited "PATH=" entry but keeps "PATHS=".
    for (auto it = envs.begin(); it != envs.end();)
      it = it->compare(0, key.size() + 1, key + "=") == 0 ? envs.erase(it) : it + 1;
    envs.push_back(kv);
  }
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Taken only once envs is final, as these pointers refer into its strings.
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  return pid;
}

int wait_child(pid_t pid, int timeout_ms) {
  for (int waited = 0;; waited += 5) {
    int status;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      // A child killed by SIGKILL (9) gives 137.
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return -1;
    }
    if (r < 0 && errno != EINTR) return -1;
    if (waited >= timeout_ms) {
      kill(pid, SIGKILL);
      // Reaps the killed child, so no zombie remains.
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
  // A last check covers the final sleep.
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
