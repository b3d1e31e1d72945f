// A switch node for the switch service's benchmarks: a scratch node
// (bench_node) with one adapter, its registry server ntnoded, the
// service's values written as -install writes them, and meshwatch -debug
// running with its switch manager stand-in; the command port read from
// its log.  The node is 127.0.0.71, consoles use 127.0.0.72.  Failures end
// the program.  Lines for the simulated service processor (encldrvctl -i)
// give the node its enclosures.
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench_node.h"
#include "bench_udp.h"
#include "fsd/fsd_protocol.h"
#include "fsd/meshwatch_registry.h"
#include "fsd_node.h"
#include "qdtest.h"
#include "qdwin/node.h"
#include "qdwin/registry.h"

constexpr const char* kSwitchNode = "127.0.0.71";
constexpr const char* kSwitchConsole = "127.0.0.72";

// One exchange with the node's command port on a new connection from the
// console's address: false when the answer was not 1004 bytes.
inline bool switch_exchange(uint16_t port, const void* out, size_t out_size) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in me = address_of(kSwitchConsole, 0), to = address_of(kSwitchNode, port);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    if (fd >= 0) ::close(fd);
    return false;
  }
  ::send(fd, out, out_size, MSG_NOSIGNAL);
  char in[2048];
  size_t got = 0;
  for (ssize_t n; (n = ::recv(fd, in + got, sizeof in - got, 0)) > 0;) got += static_cast<size_t>(n);
  ::close(fd);
  return got == fsd::kFsdResponseSize;
}

class switch_bench_node {
 public:
  explicit switch_bench_node(const std::vector<std::string>& enclosure_lines = {}) : scratch_("fsd_bench") {
    auto die = [](const char* why) {
      std::fprintf(stderr, "switch bench: %s\n", why);
      std::exit(1);
    };
    if (!scratch_.ok()) die("no scratch node");
    node_ = std::make_unique<fsdtest::switch_node>("NODE1", kSwitchNode, fsdtest::switch_node_options{1, "", 60000});
    const std::string inst = node_->instance();
    const uint16_t discovery = qdtest::free_port(SOCK_DGRAM, kSwitchNode);
    qdtest::write_file(inst + "/services", "meshwatch " + std::to_string(discovery) + "/udp\n");
    std::string init;
    for (const std::string& l : enclosure_lines) init += l + "\n";
    if (!init.empty() && (!qdwin::make_dirs(inst + "/run") || !qdtest::write_file(inst + "/run/encldrv.init", init)))
      die("cannot write the enclosure lines");
    registry_ = std::make_unique<qdtest::held_child>(qdtest::bin("ntnoded"), std::vector<std::string>{},
                                                     inst + "/ntnoded.ready", node_->env());
    if (!registry_->ok()) die("ntnoded did not start");
    const std::string saved = qdwin::instance_dir();
    setenv("QD_INSTANCE_DIR", inst.c_str(), 1);
    qdwin::HKEY key = nullptr;
    std::string install = qdtest::bin("meshwatch");
    install = install.substr(0, install.rfind('/'));
    if (qdwin::RegCreateKeyExA(qdwin::HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services", 0, nullptr, 0,
                               qdwin::KEY_ALL_ACCESS, nullptr, &key, nullptr) != 0 ||
        fsd::CreateMeshwatchKeys(install.c_str()) != 0)
      die("cannot write the service's keys");
    qdwin::RegCloseKey(key);
    for (int slot = 0; slot < 2; ++slot) {
      fsd::MeshwatchValues v{};
      v.SWITCH_NODE_NUMBER = 1;
      v.SCAN_PERIOD = 120;
      std::snprintf(v.TOP_FILE, sizeof v.TOP_FILE, "NODE8CHIP1");
      char failed[64];
      if (fsd::SetMeshwatchValues(slot, v, failed) != 0) die("cannot write the service's values");
    }
    setenv("QD_INSTANCE_DIR", saved.c_str(), 1);
    std::vector<std::string> env = node_->env();
    env.push_back("QD_SERVICES_FILE=" + inst + "/services");
    pid_ = qdtest::spawn("/bin/sh", {"-c", "cd " + inst + " && exec " + qdtest::bin("meshwatch") + " -debug >/dev/null"},
                         env);
    const std::string log = inst + "/log/MESHWTCH.LOG";
    if (!qdtest::wait_until([&] { return qdtest::read_file(log).find("Receiving on port") != std::string::npos; },
                            20000))
      die("meshwatch did not start");
    const std::string text = qdtest::read_file(log);
    const size_t at = text.find("Commands will be sent to port ");
    command_port_ = static_cast<uint16_t>(std::atoi(text.c_str() + at + 30));
  }
  ~switch_bench_node() {
    if (pid_ > 0) {
      ::kill(pid_, SIGINT);  // the debug mode's Ctrl+C: the service ends its switch manager
      qdtest::wait_child(pid_, 20000);
    }
  }
  uint16_t command_port() const { return command_port_; }
  const fsdtest::switch_node& node() const { return *node_; }

 private:
  bench_node scratch_;
  std::unique_ptr<fsdtest::switch_node> node_;
  std::unique_ptr<qdtest::held_child> registry_;
  pid_t pid_ = -1;
  uint16_t command_port_ = 0;
};
