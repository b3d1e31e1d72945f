/*
 * Plays the server side of a topology service for tests: it writes configuration files, builds
 * fixed-size binary messages, and serves them from a thread or starts a separate daemon. The
 * fake_daemon thread accepts one session, records the requests, and answers code 21 with the
 * configuration and other codes from queued replies, while a test may send messages of its own.
 * _lock guards the session pointer, requests and replies. _write_lock, taken before _lock, keeps
 * the session alive during a write.
 */
#include "qdts_test_util.h"

#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "qdcf.h"
#include "qdkey.h"
#include "qdpl.h"
#include "qdtest.h"
#include "qdwin/node.h"

namespace qdts_test {
namespace {

constexpr int kMessageSize = 99504;

void write_file(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

std::string config_dir() {
  const std::string dir = qdwin::instance_dir() + "/config";
  mkdir(dir.c_str(), 0700);
  return dir;
}

// Names the two files that write_cluster_db() and write_computer_db() fill; both call this first,
// so either works alone.
void write_meta() {
  write_file(config_dir() + "/qdmeta.cfg",
             "meta_configuration ( computer_configuration_name CHAR, cluster_configuration_name "
             "CHAR ) {\r\n"
             "        computer_configuration_name = 'qdcomputer.cfg'\r\n"
             "        cluster_configuration_name = 'qdcluster.cfg';\r\n}\r\n;\r\n");
}

}  // namespace

uint32_t ip(const char* dotted) {
  in_addr a;
  inet_pton(AF_INET, dotted, &a);
  return a.s_addr;
}

// Copies in host byte order and works at unaligned offsets. The caller keeps offset + 4 within the
// buffer.
void put32(bytes& b, int offset, int32_t v) { memcpy(b.data() + offset, &v, 4); }
int32_t get32(const bytes& b, int offset) {
  int32_t v;
  memcpy(&v, b.data() + offset, 4);
  return v;
}

void write_settings(const std::string& server, const std::string& config_segment,
                    const std::string& route_segment) {
  write_meta();
  write_cluster_db("qdts_environment ( local_comm CHAR ) {\r\n        local_comm = '" + server +
                   "';\r\n}\r\n;\r\n");
  std::string cols, cells;
  if (!config_segment.empty()) {
    cols += "mem_shared_1_name CHAR";
    cells += "        mem_shared_1_name = '" + config_segment + "'\r\n";
  }
  if (!route_segment.empty()) {
    cols += std::string(cols.empty() ? "" : ", ") + "mem_shared_2_name CHAR";
    cells += "        mem_shared_2_name = '" + route_segment + "'\r\n";
  }
  // With both names empty an unrelated column stands in, so the record still has one and cells
  // still ends in a line end, which the insert below relies on.
  if (cols.empty()) {
    cols = "other CHAR";
    cells = "        other = 'x'\r\n";
  }
  // Puts the semicolon after the last value, before its closing two-byte line end.
  cells.insert(cells.size() - 2, ";");
  write_computer_db("qdts_environment ( " + cols + " ) {\r\n" + cells + "}\r\n;\r\n");
}

void write_cluster_db(const std::string& text) {
  write_meta();
  write_file(config_dir() + "/qdcluster.cfg", text);
}

void write_computer_db(const std::string& text) {
  write_meta();
  write_file(config_dir() + "/qdcomputer.cfg", text);
}

std::string object_name(const std::string& logical) {
  char* name = nullptr;
  if (qdcf_get_name(qdcf_name_object, logical.c_str(), &name) != 0) return "";
  std::string s = name;
  qdpl_free(name);
  return s;
}

uint32_t adapter_address(int a) {
  const std::string text = "127.0." + std::to_string(a / 200) + "." + std::to_string(a % 200 + 10);
  return ip(text.c_str());
}

// An 80-byte header, then 16 bytes for each adapter and 64 for each network. The header carries
// the counts as given, even when the records do not all fit; the loops stop at the last whole
// record.
bytes config_message(const topology_layout& s) {
  bytes m(kMessageSize, 0);
  put32(m, 0, s.type);
  const int16_t my = static_cast<int16_t>(s.my_node);
  memcpy(m.data() + 60, &my, 2);
  put32(m, 64, s.nodes);
  put32(m, 68, s.per_node);
  put32(m, 76, s.networks);
  const long adapters = static_cast<long>(s.nodes) * s.per_node;
  int configured = 0;
  long off = 80;
  for (long a = 0; a < adapters && off + 16 <= kMessageSize; ++a, off += 16) {
    bool missing = false;
    for (int x : s.missing) missing |= x == a;
    // A missing adapter keeps its slot and network number, but has this address, no type name and
    // no place in the configured count.
    const uint32_t address = missing ? 0xFFFFFFFFu : adapter_address(static_cast<int>(a));
    memcpy(m.data() + off, &address, 4);
    const int16_t net = static_cast<int16_t>(s.per_node ? a % s.per_node : 0);
    memcpy(m.data() + off + 4, &net, 2);
    if (!missing) {
      const std::string type = "en" + std::to_string(s.per_node ? a % s.per_node : 0);
      // The name field is the last 10 bytes of the 16-byte record, so a longer name is cut there.
      memcpy(m.data() + off + 6, type.c_str(), std::min<size_t>(type.size() + 1, 10));
      ++configured;
    }
  }
  // Known only after the loop: 2 nodes of 2 adapters with one missing give 3.
  put32(m, 72, configured);
  // Networks start right after the last adapter written: with 4 adapters at 80 + 4 * 16 = 144.
  for (int n = 0; n < s.networks && off + 64 <= kMessageSize; ++n, off += 64) {
    snprintf(m.data() + off, 48, "net%d", n);
    snprintf(m.data() + off + 48, 16, "ethernet");
  }
  return m;
}

// The name starts at 24 and the flags at 60, so a name of up to 35 characters fits with its
// terminator.
bytes node_event(int type, const std::string& name, const std::vector<int>& flags) {
  bytes m(kMessageSize, 0);
  put32(m, 0, type);
  memcpy(m.data() + 24, name.c_str(), name.size() + 1);
  for (size_t i = 0; i < flags.size(); ++i) put32(m, 60 + 4 * static_cast<int>(i), flags[i]);
  return m;
}

bytes adapter_event(int type, const std::string& name,
                    const std::vector<std::pair<uint32_t, int>>& members, uint32_t leader,
                    int group_id, int status) {
  bytes m(kMessageSize, 0);
  put32(m, 0, type);
  memcpy(m.data() + 4, &leader, 4);
  put32(m, 16, group_id);
  put32(m, 20, status);
  memcpy(m.data() + 24, name.c_str(), name.size() + 1);
  // The last member's index, not the count: 2 for three members, -1 for none.
  put32(m, 60, static_cast<int32_t>(members.size()) - 1);
  for (size_t i = 0; i < members.size(); ++i) {
    // Pairs take 8 bytes from 64 on, so member 2 has its address at 80 and its number at 84.
    memcpy(m.data() + 64 + 8 * i, &members[i].first, 4);
    put32(m, 64 + 8 * static_cast<int>(i) + 4, members[i].second);
  }
  return m;
}

bytes typed_message(int type, int status_word) {
  bytes m(kMessageSize, 0);
  put32(m, 0, type);
  put32(m, 56, status_word);
  return m;
}

fake_daemon::fake_daemon(const std::string& server, bytes config, int entries)
    : _name(server), _config(std::move(config)) {
  qdpl_mem_shared_new(&_config_mem, &_config_seg, object_name("default_config").c_str(), 0, 16);
  // The entry count follows the two sequence words that set_sequence() writes at 0 and 4.
  memcpy(static_cast<char*>(_config_seg) + 8, &entries, 4);
  if (entries > 0)
    qdpl_mem_shared_new(&_route_mem, &_route_seg, object_name("default_route").c_str(), 0,
                        entries * 52);
  qdpl_server_new(&_server, server.c_str(), 0, 0, 0, 0, 0, 0, 0);
  // Started last, since run() uses the server at once.
  _thread = std::thread([this] { run(); });
}

fake_daemon::~fake_daemon() {
  // Set before the connect below, so that run() accepts that client and then skips its loop.
  _drop = true;
  bool connected;
  {
    std::lock_guard<std::mutex> g(_lock);
    connected = _connected;
  }
  if (!connected) {
    // The acceptor still waits for a client: connect once to free it.
    qdpl_session s = nullptr;
    if (qdpl_session_client_new(&s, _name.c_str(), 0, 0, 0) == 0) qdpl_session_delete(s);
  }
  // The thread must be done before the server it uses is deleted. After drop_session() it is no
  // longer joinable.
  if (_thread.joinable()) _thread.join();
  if (_server) qdpl_server_delete(_server);
  if (_route_mem) qdpl_mem_shared_delete(_route_mem, 3);
  if (_config_mem) qdpl_mem_shared_delete(_config_mem, 3);
}

void fake_daemon::run() {
  qdpl_session s = nullptr;
  if (qdpl_session_server_new(&s, _server) != 0) return;
  {
    std::lock_guard<std::mutex> g(_lock);
    _session = s;
    _connected = true;
  }
  _cv.notify_all();
  while (!_drop) {
    qdpl_inmsg msg;
    void* data;
    int length = 0;
    // The 20 ms limit lets the loop notice _drop while the client is silent.
    const qdpl_rc rc = qdpl_read_timed_block(&msg, s, &data, &length, nullptr, 20);
    if (rc == QDPL_RC_TIMEOUT) continue;
    if (rc != 0) break;
    bytes req(static_cast<char*>(data), static_cast<char*>(data) + length);
    qdpl_inmsg_delete(msg);
    // A request too short to hold the code word at 8 counts as -1, and is still recorded.
    const int code = length >= 12 ? get32(req, 8) : -1;
    bytes reply;
    {
      std::lock_guard<std::mutex> g(_lock);
      _requests.push_back(req);
      if (code == 21) {
        reply = _config;
      } else {
        // The oldest queued reply for the code is used once and removed; with none left the
        // request gets no answer.
        for (auto it = _replies.begin(); it != _replies.end(); ++it)
          if (it->first == code) {
            reply = it->second;
            _replies.erase(it);
            break;
          }
      }
    }
    _cv.notify_all();
    // Outside the locked block, because send() takes _lock itself and would deadlock.
    if (!reply.empty()) send(reply);
  }
  // Only this thread reads the session, so only it may free it.
  std::lock_guard<std::mutex> w(_write_lock);
  // Same lock order as send(). A write in progress finishes first, and later ones find no session
  // and return false.
  std::lock_guard<std::mutex> g(_lock);
  _session = nullptr;
  qdpl_session_delete(s);
}

bool fake_daemon::send(const bytes& message) {
  std::lock_guard<std::mutex> w(_write_lock);
  qdpl_session s;
  {
    std::lock_guard<std::mutex> g(_lock);
    // _lock is held only for this read, so a slow write does not block requests() or reply_on().
    s = _session;
  }
  if (!s) return false;
  qdpl_outmsg out;
  void* data;
  if (qdpl_outmsg_new(&out, s, static_cast<int>(message.size()), &data) != 0) return false;
  memcpy(data, message.data(), message.size());
  const bool ok = qdpl_write_block(out) == 0;
  qdpl_outmsg_delete(out);
  return ok;
}

void fake_daemon::reply_on(int code, bytes message) {
  std::lock_guard<std::mutex> g(_lock);
  _replies.emplace_back(code, std::move(message));
}

// Waits for n requests in total since the start, not n new ones. After a timeout the copy returned
// holds fewer, so callers check its size.
std::vector<bytes> fake_daemon::requests(size_t n, int timeout_ms) {
  std::unique_lock<std::mutex> g(_lock);
  _cv.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return _requests.size() >= n; });
  return _requests;
}

// Call it only once a client has connected: run() does not look at _drop while it waits for the
// session.
void fake_daemon::drop_session() {
  _drop = true;
  if (_thread.joinable()) _thread.join();
}

// An entry is 8 + 11 * 4 = 52 bytes, so entry 2 starts at 104; i must be below the constructor's
// entries. All eleven words get the same value.
void fake_daemon::write_entry(int i, uint32_t seq, int16_t count, int16_t flag, uint32_t first) {
  char* e = route_segment() + 52 * i;
  memcpy(e, &seq, 4);
  memcpy(e + 4, &count, 2);
  memcpy(e + 6, &flag, 2);
  for (int k = 0; k < 11; ++k) memcpy(e + 8 + 4 * k, &first, 4);
}

void fake_daemon::set_sequence(uint32_t word0, uint32_t word1) {
  memcpy(config_segment(), &word0, 4);
  memcpy(config_segment() + 4, &word1, 4);
}

int free_udp_port() { return qdtest::free_ports(1, SOCK_DGRAM, {"127.0.0.1"})[0]; }

std::string standin_conf(const std::string& server, int my, int nodes, int per_node, int base,
                         int port, int interval_ms, int missed) {
  std::string t = "# stand-in topology of the test\nserver " + server + "\nmy_node " +
                  std::to_string(my) + "\nnodes " + std::to_string(nodes) + "\nadapters_per_node " +
                  std::to_string(per_node) + "\nport " + std::to_string(port) + "\ninterval_ms " +
                  std::to_string(interval_ms) + "\nmissed " + std::to_string(missed) + "\n";
  for (int c = 0; c < per_node; ++c)
    t += "network " + std::to_string(c) + " net" + std::to_string(c) + " ethernet\n";
  // Addresses count up through the nodes: with base 10 and 2 adapters per node, node 1's adapter 1
  // is 127.0.0.13. The sum has to stay within one octet.
  for (int n = 0; n < nodes; ++n)
    for (int c = 0; c < per_node; ++c)
      t += "adapter " + std::to_string(n) + " " + std::to_string(c) + " 127.0.0." +
           std::to_string(base + n * per_node + c) + " " + std::to_string(c) + " en" +
           std::to_string(c) + "\n";
  return t;
}

int start_standin(const std::string& dir, const std::string& text, const std::string& server) {
  write_file(dir + "/qdtsd.conf", text);
  // A key already in dir is kept, as write_cluster_key() would replace it.
  if (!qdtest::exists(qdkey::key_path(dir))) qdtest::write_cluster_key(dir);
  const pid_t pid = qdtest::spawn(qdtest::bin("qdtsd"), {}, {"QD_INSTANCE_DIR=" + dir});
  if (pid <= 0) return -1;
  // Ready once its server accepts sessions in that node.
  const std::string saved = qdwin::instance_dir();
  // The client call below finds its node through this process-wide variable, so other threads see
  // dir as well until it is put back.
  setenv("QD_INSTANCE_DIR", dir.c_str(), 1);
  const bool up = qdtest::wait_until(
      [&] {
        qdpl_session s;
        if (qdpl_session_client_new(&s, server.c_str(), 0, 0, 0) != 0) return false;
        qdpl_session_delete(s);
        return true;
      },
      10000);
  setenv("QD_INSTANCE_DIR", saved.c_str(), 1);
  return up ? pid : -1;
}

}  // namespace qdts_test
