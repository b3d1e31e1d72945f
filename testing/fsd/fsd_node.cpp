/*
 * Sets up switch nodes as directories with their own environment, and plays a console that talks
 * to the service over UDP and TCP. A node's constructor makes the directory tree; its other
 * methods then run tools there, fill its registry or build the command that starts the service.
 * The console binds one UDP socket for its lifetime and opens a new TCP connection for each
 * command. Setup failures throw, while a failed command connection gives an empty answer.
 */
#include "fsd_node.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "fsd/meshwatch_registry.h"
#include "qdtest.h"
#include "qdwin/node.h"
#include "qdwin/registry.h"

namespace fsdtest {

// The result is meant for switch_node_options::fabric_dir of each node that is to share it.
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
  // At most two devices are made, whatever adapters says; with 1 only mervoxvr20 exists.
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

// The output passes through one file in the node's directory, so runs on the same node must not
// overlap.
int switch_node::meshmgrctl(int slot, const std::vector<std::string>& args, std::string* out) const {
  std::vector<std::string> a = {"-a" + std::to_string(slot)};
  a.insert(a.end(), args.begin(), args.end());
  std::string file = instance_ + "/meshmgrctl.out";
  int rc = qdtest::run_to_file(qdtest::bin("meshmgrctl"), "meshmgrctl", a, file, env(), 10000);
  *out = qdtest::read_file(file);
  return rc;
}

std::string switch_node::install_service(uint32_t node_number, const std::string& fabric1) const {
  // The registry calls below run in this process, so QD_INSTANCE_DIR is pointed at the node for
  // their duration and put back at the end. This changes the environment of the whole process, so
  // other threads must not depend on it meanwhile.
  const std::string saved = qdwin::instance_dir();
  std::string install = qdtest::bin("meshwatch");
  // Drops the program's name and keeps its directory: /x/bin/meshwatch becomes /x/bin.
  install = install.substr(0, install.rfind('/'));
  ::setenv("QD_INSTANCE_DIR", instance_.c_str(), 1);
  // Failures are noted here instead of returned at once, so that each of them still reaches the
  // line that restores the environment.
  std::string failed;
  qdwin::HKEY key = nullptr;
  if (qdwin::RegCreateKeyExA(qdwin::HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services", 0, nullptr, 0,
                             qdwin::KEY_ALL_ACCESS, nullptr, &key, nullptr) != 0) {
    failed = "the Services key";
  } else {
    // Only the key's existence matters, so the handle is closed before the service's own keys are
    // made.
    qdwin::RegCloseKey(key);
    if (fsd::CreateMeshwatchKeys(install.c_str()) != 0) failed = "CreateMeshwatchKeys";
  }
  for (int slot = 0; slot < 2 && failed.empty(); ++slot) {
    fsd::MeshwatchValues v{};
    v.SWITCH_NODE_NUMBER = node_number;
    v.SCAN_PERIOD = 120;
    // Only slot 0 gets a fabric name. A name too long for the field is cut, still with its NUL.
    std::snprintf(v.SWITCH_FABRIC_NAME, sizeof v.SWITCH_FABRIC_NAME, "%s", slot == 0 ? fabric1.c_str() : "");
    std::snprintf(v.TOP_FILE, sizeof v.TOP_FILE, "NODE8CHIP1");
    char value[64] = {};
    if (fsd::SetMeshwatchValues(slot, v, value) != 0) failed = value;
  }
  ::setenv("QD_INSTANCE_DIR", saved.c_str(), 1);
  return failed;
}

// Settings and paths go into the shell command unquoted, so they must hold no spaces or shell
// characters. With exec the shell is replaced, so the started process becomes meshwatch itself and
// signals reach it directly.
std::vector<std::string> switch_node::service_argv(int divisor) const {
  std::string command = "cd " + instance_ + " && exec env";
  for (const std::string& e : env()) command += " " + e;
  command += " QD_NODE_OWN_NETNS=1 QD_MESHWATCH_TIME_DIVISOR=" + std::to_string(divisor) + " " +
             qdtest::bin("meshwatch") + " -debug";
  return {"/bin/sh", "-c", command};
}

namespace {

sockaddr_in sockaddr_of(const std::string& dotted, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = ::inet_addr(dotted.c_str());
  a.sin_port = htons(port);
  return a;
}

// Also true on a hang-up or socket error, which the caller's next read then reports. A timeout and
// a failed poll both give false.
bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}

}  // namespace

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Moves on by one character, so overlapping matches count: "aa" occurs twice in "aaa". An empty
  // what gives 0.
  for (size_t at = text.find(what); !what.empty() && at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

test_console::test_console(const std::string& address) : address_(address) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = sockaddr_of(address, 0);
  // Without SO_BROADCAST the system refuses a hello sent to 255.255.255.255.
  int on = 1;
  if (fd_ < 0 || ::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0 ||
      ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    throw std::runtime_error("cannot bind a console socket on " + address);
  // The socket was bound to port 0, so the kernel chose the port; it is read back here because
  // hello() has to announce it.
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

test_console::~test_console() {
  if (fd_ >= 0) ::close(fd_);
}

// Sent from the bound socket, so replies to the sender's address arrive in receive().
void test_console::datagram(const std::string& to, uint16_t port, const std::string& bytes) {
  sockaddr_in a = sockaddr_of(to, port);
  ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

void test_console::hello(const std::string& to, uint16_t port, uint32_t origin) {
  fsd::HelloRequest h;
  h.port = port_;
  h.origin = origin;
  unsigned char out[fsd::kHelloRequestSize];
  fsd::encode_hello_request(h, out);
  datagram(to, port, std::string(reinterpret_cast<char*>(out), sizeof out));
}

std::vector<std::string> test_console::receive(int ms, size_t max, std::vector<uint16_t>* from_ports) {
  std::vector<std::string> got;
  // The wait starts anew for each datagram: with ms 100 and max 50 a call can take nearly 5
  // seconds.
  while (got.size() < max && readable(fd_, ms)) {
    char buf[2048];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    // Only an error ends the loop; an empty datagram is kept as an empty string.
    if (n < 0) break;
    got.emplace_back(buf, static_cast<size_t>(n));
    // Ports are appended without clearing the vector, so it must start empty for its indexes to
    // match the result's.
    if (from_ports) from_ports->push_back(ntohs(from.sin_port));
  }
  return got;
}

std::string test_console::command(const std::string& to, uint16_t port, const fsd::FsdRequest& r,
                                  size_t bytes) const {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Binding to the console's address with port 0 makes the peer see the same host as for the UDP
  // traffic, from a fresh port.
  sockaddr_in me = sockaddr_of(address_, 0), there = sockaddr_of(to, port);
  std::string got;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&there), sizeof there) != 0) {
    if (fd >= 0) ::close(fd);
    return got;
  }
  unsigned char out[fsd::kFsdRequestSize];
  fsd::encode_fsd_request(r, out);
  ::send(fd, out, bytes < sizeof out ? bytes : sizeof out, MSG_NOSIGNAL);
  // Half-closes after a short request: the peer sees that no more bytes will come, yet can still
  // answer.
  if (bytes < fsd::kFsdRequestSize) ::shutdown(fd, SHUT_WR);
  // Reads on past one response, so a test can notice surplus bytes. It ends when the peer closes
  // or 15 seconds pass without data.
  while (got.size() < 2 * fsd::kFsdResponseSize && readable(fd, 15000)) {
    char buf[2048];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got;
}

}  // namespace fsdtest
