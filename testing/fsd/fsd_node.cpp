#include "fsd_node.h"

#include <stdexcept>

#include "qdtest.h"
#include "qdwin/node.h"

namespace fsdtest {

std::string shared_fabric_dir() {
  std::string dir = qdwin::instance_dir() + "/fabric";
  if (!qdwin::make_dirs(dir)) throw std::runtime_error("cannot make " + dir);
  return dir;
}

switch_node::switch_node(const std::string& name, const std::string& address,
                         const switch_node_options& options)
    : name_(name), address_(address), instance_(qdtest::node_dir(name)), options_(options) {
  bool ok = qdwin::make_dirs(instance_ + "/dev") && qdwin::make_dirs(instance_ + "/top") &&
            qdwin::make_dirs(instance_ + "/log") &&
            qdtest::write_file(instance_ + "/hostname", name + "\n");
  for (int i = 0; i < options_.adapters && i < 2; ++i) {
    ok = ok && qdtest::write_file(instance_ + "/dev/mervoxvr2" + std::to_string(i), "");
  }
  if (!ok) throw std::runtime_error("cannot make the switch node " + instance_);
}

std::vector<std::string> switch_node::env() const {
  std::vector<std::string> e = {"QD_INSTANCE_DIR=" + instance_, "QD_NODE_ADDRESS=" + address_,
                                "QD_MESHMGR_HEARTBEAT_MS=" + std::to_string(options_.heartbeat_ms)};
  if (!options_.fabric_dir.empty()) e.push_back("QD_MESHMGR_FABRIC_DIR=" + options_.fabric_dir);
  return e;
}

int switch_node::meshmgrctl(int slot, const std::vector<std::string>& args, std::string* out) const {
  std::vector<std::string> a = {"-a" + std::to_string(slot)};
  a.insert(a.end(), args.begin(), args.end());
  std::string file = instance_ + "/meshmgrctl.out";
  int rc = qdtest::run_to_file(qdtest::bin("meshmgrctl"), "meshmgrctl", a, file, env(), 10000);
  *out = qdtest::read_file(file);
  return rc;
}

}  // namespace fsdtest
