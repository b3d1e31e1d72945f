// The daemon-control test node.
#include "qdcc_node.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "qdcc_os.h"
#include "qdqld_testnode.h"
#include "qdtest.h"
#include "qdwin/node.h"

namespace qdcc_test {

// Matches don't overlap, since the search resumes after the end of each match: "aa" in "aaaa"
// counts 2, not 3.
int occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
    ++n;
  return n;
}

// The order matters: the databases and install/bin must exist before configure, which writes the
// tables and adds the component links.
qdcc_node::qdcc_node(const settings& s) : dir_(qdwin::instance_dir()) {
  db_ = std::make_unique<qdqld_test::test_node>();
  const std::string bin = dir_ + "/install/bin/";
  qdwin::make_dirs(bin);
  qdwin::make_dirs(dir_ + "/components");
  qdwin::make_dirs(dir_ + "/log");
  // Errors end in ec and are ignored on purpose: a missing directory such as /trc just gives an
  // empty loop.
  std::error_code ec;
  // A fresh node: nothing of an earlier node of the same test is read.
  for (const char* d : {"/log", "/components", "/trc"})
    for (const auto& e : std::filesystem::directory_iterator(dir_ + d, ec))
      std::filesystem::remove_all(e.path(), ec);
  // install/bin is not emptied above, so a link from an earlier node makes this call fail and
  // simply stays in use.
  std::filesystem::create_symlink(qdtest::bin("qdccd"), bin + "qdccd", ec);
  // Both names lead to one program, which picks its log file by the name it was started as.
  for (const char* cmd : {"qdtrc", "net"})
    std::filesystem::create_symlink(qdtest::test_bin("qdcc_test_command"), bin + cmd, ec);
  configure(s);
}

// db_ is destroyed only after this body, so the node's database object outlives the stop command.
// The exit status is ignored because the block, read afterwards, shows what is left.
qdcc_node::~qdcc_node() {
  manager({"stop"}, nullptr, 20000);
  QDCC_CONFIG b;
  if (!block(&b)) return;
  // The descriptor is opened before the program is checked, so the kill hits the very process that
  // was checked even if the pid is reused in between. A pid that can't be opened is skipped.
  auto end = [](uint32_t pid, const std::string& program) {
    const int fd = qdcc_os().open_pid(pid);
    if (fd >= 0 && qdcc_os().runs_program(fd, pid, program)) qdcc_os().kill(fd);
    if (fd >= 0) ::close(fd);
  };
  // The controller goes first, so that it is not there to react when the components end.
  end(b.controller_pid, qdtest::bin("qdccd"));
  for (uint32_t i = 0; i < b.count && i < QDCC_MAX_COMPONENTS; ++i)
    end(b.components[i].pid, qdtest::test_bin("qdcc_test_component"));
}

// May be called again with other settings: links are only added, those of dropped components stay,
// and an existing link is no error.
void qdcc_node::configure(const settings& s) {
  settings_ = s;
  std::error_code ec;
  for (const component& c : s.components)
    std::filesystem::create_symlink(qdtest::test_bin("qdcc_test_component"),
                                    dir_ + "/install/bin/" + c.program, ec);
  write_tables(db_->computer_db(), db_->cluster_db(), s);
}

// The component reads its words once, as it starts, so a change counts from its next start. The
// key is the program name, not the component id.
void qdcc_node::behave(const std::string& program, const std::string& words) const {
  qdtest::write_file(dir_ + "/components/" + program, words + "\n");
}

std::vector<std::string> qdcc_node::env() const {
  return {"QD_INSTANCE_DIR=" + dir_, "QD_INSTALL_DIR=" + dir_ + "/install"};
}

pid_t qdcc_node::manager_async(const std::vector<std::string>& words) const {
  return qdtest::spawn(qdtest::bin("qdccmgr"), words, env());
}

// Every call uses the same qdccmgr.out, so calls must not overlap. The file is read even after a
// failure or timeout, so *out can hold partial output.
int qdcc_node::manager(const std::vector<std::string>& words, std::string* out,
                       int timeout_ms) const {
  const std::string path = dir_ + "/qdccmgr.out";
  const int status =
      qdtest::run_to_file(qdtest::bin("qdccmgr"), "qdccmgr", words, path, env(), timeout_ms);
  if (out) *out = qdtest::read_file(path);
  return status;
}

bool qdcc_node::block(QDCC_CONFIG* copy) const { return read_block(copy); }

// 0 stands both for no block and for an id that the block doesn't list.
uint32_t qdcc_node::pid_of(const std::string& id) const {
  QDCC_CONFIG b;
  return block(&b) ? component_pid(b, id) : 0;
}

std::string qdcc_node::log() const { return file("log/qdlg.log"); }
std::string qdcc_node::file(const std::string& relative) const {
  return qdtest::read_file(dir_ + "/" + relative);
}
int qdcc_node::count(const std::string& text) const { return occurrences(log(), text); }

// Pids come in log order, one per matching line: with "ready 812" and, after a restart, "ready
// 840", the step "ready" gives {812, 840}.
std::vector<uint32_t> qdcc_node::steps(const std::string& program, const std::string& step) const {
  std::istringstream in(file("components/" + program + ".log"));
  std::vector<uint32_t> out;
  std::string s;
  uint32_t pid;
  while (in >> s >> pid)
    if (s == step) out.push_back(pid);
  return out;
}

}  // namespace qdcc_test
