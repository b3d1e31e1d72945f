// A resource services node for tests.
#include "wyrs_node.h"

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "qdql_class.h"
#include "qdqld_testnode.h"
#include "qdtest.h"
#include "wyrsagent.h"

namespace wyrs_test {
namespace {

const auto kExisting = static_cast<qdql_action_requested>(18);

// A cookie of 20 random letters.
std::string random_cookie() {
  std::ifstream urandom("/dev/urandom", std::ios::binary);
  std::string c;
  // On a successful read get() gives an int from 0 to 255, so the remainder is 0 to 25 and the sum
  // a lower-case letter: byte 200 gives 200 - 182 = 18, 's'.
  for (int i = 0; i < 20; ++i) c.push_back(static_cast<char>('a' + urandom.get() % 26));
  return c;
}

void write_secret(const std::string& path, const std::string& text) {
  qdtest::write_file(path, text);
  chmod(path.c_str(), 0600);
}

// The wyrs_environment row(s), the topology of two computers and the
// computer row.
void write_rows(const qdqld_test::test_node& db, const node_config& c, int n) {
  qdql_context cluster(db.cluster_db().c_str(), kExisting, qdql_process_scope);
  // Old rows go first, so the table ends up with just the rows inserted below, however often the
  // node is laid out.
  cluster.exec("delete from wyrs_environment where 1=1");
  const int rows = c.two_rows ? 2 : 1;
  // Every column set but the initial file when there is none.
  const char* columns =
      "agent_name, debug_flags, qdgs_group_name, wait_for_qdgs_timeout, shutdown_timeout, "
      "qdpa_hb_interval, qdpa_join_timeout, qdpa_leave_timeout, qdpa_partition_name, "
      "use_qdpa_partition, shutdown_timeout_go_sm, shutdown_timeout_cl_sm, "
      "shutdown_timeout_gs_sm, shutdown_timeout_rg_sm, panic";
  // With two_rows set, both passes insert identical values.
  for (int i = 0; i < rows; ++i) {
    const std::string statement =
        std::string("insert into wyrs_environment ( ") + columns +
        (c.initial_smd.empty() ? "" : ", initial_smd_file") +
        " ) values ( %s, %s, %s, %d, %d, %d, %d, %d, %s, %b, %d, %d, %d, %d, %b" +
        (c.initial_smd.empty() ? " )" : ", %s )");
    // Values match the column list by position, so a new column needs its name, its conversion and
    // its value at the same place. initial_smd comes last because its column and %s are the
    // optional ones; when it is empty, the argument is still passed but no conversion reads it.
    cluster.exec(statement.c_str(), c.agent.c_str(), c.debug_flags.c_str(), "WYRSGS_GROUP", 10000,
                 c.shutdown_timeout, 1000, 10000, 60000, "PhysicalDrive1", 0, 90000, 30000, 10000,
                 30000, 0, c.initial_smd.c_str());
  }
  cluster.exec("delete from qd_topology where 1=1");
  for (int id = 1; id <= 2; ++id)
    cluster.exec("insert into qd_topology ( computer_id, network_name, priority, ip_address ) "
                 "values ( %d, %s, %d, %s )",
                 id, "net", 1, ("127.0.0." + std::to_string(id)).c_str());
  // The computer database has its own wyrs_environment, filled here with a state instead of the
  // cluster's settings.
  qdql_context computer(db.computer_db().c_str(), kExisting, qdql_process_scope);
  computer.exec("delete from qd_computer where 1=1");
  computer.exec("insert into qd_computer ( id ) values ( %d )", n);
  computer.exec("delete from wyrs_environment where 1=1");
  computer.exec("insert into wyrs_environment ( state ) values ( %s )", "down");
}

void copy_smd_files(const std::string& to) {
  mkdir(to.c_str(), 0700);
  // If the source directory can't be opened, the node keeps an empty smd directory and
  // construction goes on.
  DIR* d = opendir(smd_source_dir().c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    // The length test comes first because size() - 4 would wrap around for shorter names. It also
    // skips a file called just ".smd"; "a.smd", with five characters, is copied.
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".smd") == 0)
      qdtest::write_file(to + "/" + name, qdtest::read_file(smd_source_dir() + "/" + name));
  }
  closedir(d);
}

}  // namespace

std::string smd_source_dir() { return WYRS_SMD_DIR; }

wyrs_node::wyrs_node(int n, uint16_t port, const node_config& config)
    : n_(n), port_(port), config_(config) {
  // Nodes lie side by side in the directory the process started in.
  static const std::string base = getenv("QD_INSTANCE_DIR") ? getenv("QD_INSTANCE_DIR") : ".";
  // An earlier node has left its own directory in this variable. Restoring the base first keeps
  // node2 beside node1 instead of inside it.
  setenv("QD_INSTANCE_DIR", base.c_str(), 1);
  dir_ = qdtest::node_dir("node" + std::to_string(n));
  address_ = "127.0.0." + std::to_string(n);
  setenv("QD_INSTANCE_DIR", dir_.c_str(), 1);
  setenv("QD_NODE_ADDRESS", address_.c_str(), 1);
  std::string services;
  if (config_.with_database) {
    db_ = std::make_unique<qdqld_test::test_node>();
    write_rows(*db_, config_, n);
    services = qdtest::read_file(db_->services_file());
  }
  // The agent's line follows the database's own entries; agent "wyrsl" on port 7000 adds "wyrsl
  // 7000/tcp".
  services += config_.agent + " " + std::to_string(port_) + "/tcp\n";
  qdtest::write_file(dir_ + "/services", services);
  use();
  copy_smd_files(dir_ + "/smd");
  mkdir((dir_ + "/trc").c_str(), 0700);
  mkdir((dir_ + "/ha").c_str(), 0700);
  write_secret(dir_ + "/ha/default.cookie", random_cookie() + "\n");
}

pid_t wyrs_node::db_pid() const { return db_ ? db_->pid() : 0; }

// Clearing pid_ makes the destructor skip wyrsd, and giving up db_ without deleting it means the
// database object's destructor never runs. Afterwards pid() and db_pid() return 0.
void wyrs_node::release() {
  pid_ = 0;
  (void)db_.release();  // its daemon runs on; the process leaves without it
}

wyrs_node::~wyrs_node() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    qdtest::wait_child(pid_, 5000);
  }
  if (db_) {
    // Another node may have been used last, so the environment is switched back before the
    // database is stopped.
    use();
    db_->kill();
  }
}

std::vector<std::string> wyrs_node::env() const {
  std::vector<std::string> e = {"QD_INSTANCE_DIR=" + dir_, "QD_NODE_ADDRESS=" + address_,
                                "QD_SERVICES_FILE=" + dir_ + "/services",
                                "QD_WYRS_TIME_DIVISOR=" + std::to_string(config_.time_divisor)};
  for (std::string& v : qdtest::qdcc_double_env(dir_ + "/qdcc")) e.push_back(std::move(v));
  if (config_.cancel_bound_ms > 0)
    e.push_back("QD_WYRS_CANCEL_BOUND_MS=" + std::to_string(config_.cancel_bound_ms));
  return e;
}

// The environment belongs to the whole process and the last node used wins, so start() and ask()
// call this first.
void wyrs_node::use() const {
  setenv("QD_INSTANCE_DIR", dir_.c_str(), 1);
  setenv("QD_NODE_ADDRESS", address_.c_str(), 1);
  setenv("QD_SERVICES_FILE", (dir_ + "/services").c_str(), 1);
}

bool wyrs_node::start(bool expect_serving) {
  use();
  // The database is started before wyrsd, and wyrsd isn't spawned if that fails.
  if (db_ && !db_->start()) return false;
  std::vector<std::string> args;
  if (config_.under_cc) args.push_back("-cc");
  args.insert(args.end(), config_.args.begin(), config_.args.end());
  pid_ = qdtest::spawn(qdtest::bin("wyrsd"), args, env());
  if (pid_ <= 0) return false;
  if (!expect_serving) return true;
  // If this times out, pid_ stays set, so terminate() or the destructor can still end the process.
  return qdtest::wait_until([&] { return ask("listsms").ok; }, 10000);
}

reply wyrs_node::ask(const std::string& text) {
  use();
  reply r;
  AgentReply* a = SendAgentMessage(text.c_str(), "127.0.0.1", config_.agent.c_str());
  // errno is saved at once, as later calls could change it. It stands only when there is no reply;
  // otherwise the reply's own error replaces it.
  r.error = errno;
  if (!a) return r;
  r.ok = true;
  r.rc = agent_get32(a->rc);
  r.error = agent_get32(a->error);
  r.text = a->text;
  // The caller owns the reply, and its text has been copied into r by now.
  free(a);
  return r;
}

int wyrs_node::terminate(int timeout_ms) {
  if (pid_ <= 0) return -1;
  kill(pid_, QDCC_DOUBLE_STOP_SIGNAL);  // daemon control's stop request
  return wait_exit(timeout_ms);
}

int wyrs_node::wait_exit(int timeout_ms) {
  // Also covers a wyrsd that was never started or whose exit was already collected.
  if (pid_ <= 0) return -1;
  const int rc = qdtest::wait_child(pid_, timeout_ms);
  pid_ = 0;
  return rc;
}

std::string wyrs_node::trace() const {
  return qdtest::read_file(dir_ + "/trc/" + config_.agent + ".trc");
}
std::string wyrs_node::qdcc() const { return qdtest::read_file(dir_ + "/qdcc"); }
std::string wyrs_node::qdlg() const { return qdtest::read_file(dir_ + "/log/qdlg.log"); }
std::string wyrs_node::wyrs_trace() const { return qdtest::read_file(dir_ + "/log/wyrs_trace.log"); }
std::string wyrs_node::actions() const { return qdtest::read_file(dir_ + "/wyrs_actions.log"); }

// text is one of the file readers, as in wait_for(&wyrs_node::actions, "act_ok"). Each poll reads
// the whole file again, so text written before the call matches too.
bool wyrs_node::wait_for(std::string (wyrs_node::*text)() const, const std::string& what,
                         int timeout_ms) const {
  return qdtest::wait_until([&] { return (this->*text)().find(what) != std::string::npos; },
                            timeout_ms);
}

}  // namespace wyrs_test
