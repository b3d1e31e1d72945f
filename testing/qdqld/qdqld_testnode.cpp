// A node with its database daemon for tests.
#include "qdqld_testnode.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <fstream>
#include <iterator>

#include "qdgl_exc.h"
#include "qdql_class.h"
#include "qdql_tables.h"
#include "qdtest.h"
#include "qdwin/node.h"
#include "qdwin/winsock.h"

namespace qdqld_test {
namespace {

const auto kCreate = static_cast<qdql_action_requested>(qdql_create_action | qdql_keep_action);

// One connection attempt to the node's own address, closed at once whatever the result; success
// shows that something listens on port, which is what start() polls for.
bool accepts(uint16_t port) {
  const qdwin::socket_t s = qdwin::socket(AF_INET, SOCK_STREAM, 0);
  if (s == qdwin::INVALID_SOCKET) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = qdwin::inet_addr(qdwin::node_address().c_str());
  const bool ok = qdwin::connect(s, a) == 0;
  qdwin::closesocket(s);
  return ok;
}

// Whether the process is stopped by a signal (state T in /proc).
bool is_stopped(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may contain spaces or parentheses itself, so the
  // search runs from the end: in "41 (a) b) T 1" the last ')' is followed by a space and then the
  // state T. For a process that is gone there is no text, and the answer is false.
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'T';
}

}  // namespace

test_node::test_node(const node_settings& settings) : settings_(settings), port_(0), pid_(0) {
  const std::string base = qdwin::instance_dir();
  config_dir_ = base + "/config";
  qdwin::make_dirs(config_dir_);
  cluster_db_ = config_dir_ + "/qdcluster.cfg";
  computer_db_ = config_dir_ + "/qdcomputer.cfg";
  {
    qdql_context meta((config_dir_ + "/qdmeta.cfg").c_str(), kCreate, qdql_process_scope);
    qdql_tables_create(meta, qdql_config_meta);
    // Empties the table first, so an instance directory used before still ends with one row.
    meta.exec("delete from meta_configuration where 1=1");
    meta.exec(
        "insert into meta_configuration ( computer_configuration_name, cluster_configuration_name "
        ") "
        "values ( %s, %s )",
        "qdcomputer.cfg", "qdcluster.cfg");
  }
  {
    qdql_context computer(computer_db_.c_str(), kCreate, qdql_process_scope);
    qdql_tables_create(computer, qdql_config_computer);
  }
  {
    qdql_context cluster(cluster_db_.c_str(), kCreate, qdql_process_scope);
    qdql_tables_create(cluster, qdql_config_cluster);
  }
  // Writes to qdql_environment through a context of its own, so the cluster tables must exist by
  // now.
  set_settings(settings);
  port_ = qdtest::free_port();
  services_file_ = base + "/services";
  {
    std::ofstream f(services_file_);
    f << settings_.service << " " << port_ << "/tcp\n";
  }
  // qdtest::spawn hands this process's environment to the child, so the variable has to be set
  // before start().
  setenv("QD_SERVICES_FILE", services_file_.c_str(), 1);
}

test_node::~test_node() {
  if (running()) kill();
}

void test_node::set_settings(const node_settings& settings) {
  settings_ = settings;
  qdql_context cluster(cluster_db_.c_str(), static_cast<qdql_action_requested>(18),
                       qdql_process_scope);
  cluster.exec("delete from qdql_environment where 1=1");
  cluster.exec(
      "insert into qdql_environment ( local_comm, server_connect_retry_count, "
      "server_connect_retry_timeout, "
      "tidy_interval, prefix ) values ( %s, %d, %d, %d, %s )",
      settings.service.c_str(), settings.retry_count, settings.retry_pause_ms, 60, "test");
}

bool test_node::start(int timeout_ms) {
  if (running()) return true;
  pid_ = qdtest::spawn(qdtest::bin("qdqld"), {"foreground"});
  if (pid_ <= 0) {
    pid_ = 0;
    return false;
  }
  bool ended = false;
  const bool up = qdtest::wait_until(
      [&] {
        int status;
        // Once waitpid has reaped the child, pid_ names no process of ours. That is why ended is
        // tested before up below, and pid_ is cleared without a kill.
        if (waitpid(pid_, &status, WNOHANG) == pid_) ended = true;  // reaped: give up
        return ended || accepts(port_);
      },
      timeout_ms);
  if (ended) {
    pid_ = 0;
    return false;
  }
  if (!up) {
    kill();
    return false;
  }
  return true;
}

int test_node::stop(int timeout_ms) {
  if (!running()) return -1;
  ::kill(pid_, SIGTERM);
  // wait_child kills a daemon that outlasts timeout_ms and returns -1, so pid_ can be cleared
  // either way. A daemon that dies of the SIGTERM itself gives 128 + 15 = 143.
  const int rc = qdtest::wait_child(pid_, timeout_ms);
  pid_ = 0;
  return rc;
}

bool test_node::suspend(int timeout_ms) {
  if (!running() || ::kill(pid_, SIGSTOP) != 0) return false;
  const pid_t pid = pid_;
  // The stop may take effect after kill() has returned, so the state is polled. pid_ stays set,
  // which leaves the daemon to kill() or the destructor.
  return qdtest::wait_until([pid] { return is_stopped(pid); }, timeout_ms);
}

void test_node::kill() {
  if (!running()) return;
  ::kill(pid_, SIGKILL);
  qdtest::wait_child(pid_, 10000);
  pid_ = 0;
}

}  // namespace qdqld_test
