// qdtsd: stand-in for the node's topology services daemon.
//
//   qdtsd [-f FILE] [-cc]
//
// With -cc it runs under daemon control: it registers (qdcc.h), reports
// ready once it serves and ends on daemon control's stop (1 when it cannot
// register).
// Serves the topology client library (qdts) of the node's processes on the
// local server named in its configuration file (see qdtsd_conf.h): the
// configuration reply, route replies, control replies, subscriptions with
// their node and adapter membership events, configuration updates, and the
// two shared-memory segments with the routes to the live nodes.
//
// Membership comes from real liveness: every interval the daemon sends a
// heartbeat datagram from each of its node's adapters (UDP, bound to the
// adapter's address and the configured port) to a few adapters of the same
// network on the other nodes: the network's live adapters make a ring, and
// each beats to the places 1, 2, 4, ... after its own (qdtsd::ring_targets),
// so that a node sends and gets about log2 N beats an interval, not N; and
// to two of the adapters it counts dead, in turn, so that one coming up is
// heard.  Each beat relays the freshest beat its sender knows of every
// adapter it heard from within the detection time (qdtsd::relay_entry), so
// the news of an adapter's life reaches every node within log2 N relays.  The
// daemon wakes once an interval: it takes the beats that came, judges, and
// sends.  An adapter of which no fresher beat arrived, directly or relayed,
// for `missed` intervals is dead; a node is alive while one of its adapters
// is (isolated nodes are dead whatever others relay of them).
// The daemon's own node and adapters are always alive.  A beat of a newer
// epoch than the one known of its adapter (its topology daemon started
// again, as daemon control does with the node's daemons) is that adapter's
// death and return: the next judgement counts it dead, the one after alive
// again, so that the node's death and join reach the clients even when the
// restart was quicker than the detection time.  A beat is taken only
// when its source is the configured address of the adapter it names and the
// heartbeat port, and only with the trailer of node traffic (qdkey.h): a MAC
// under the cluster key over the beat and the receiving adapter's address,
// with the sending socket's epoch and counter; beats that fail it, repeat a
// counter or come from an older epoch are dropped, counted and noted in
// "qdtsd.log" at most once a minute per adapter.  Without the node's cluster
// key the daemon does not start.  The port is bound without address reuse;
// when it is taken the start-up error names it and its holder.
//
// Control requests (code 90, text data; see qdtsctl) let tests change the
// liveness: "stop" / "start" the node's heartbeats ("stop A ..." / "start
// A ..." only those of the node's adapters numbered A), "isolate N ..." drops
// the beats to and from those nodes, "heal" ends all isolation, "reload"
// reads the configuration file again and sends it to every client as an
// update (the number of nodes and adapters per node must stay).
//
// Every request is also noted in "<log dir>/qdtsd_requests.log" (code,
// message length, header word 3, client id and, for subscriptions, the
// record's fields), and membership changes in "<log dir>/qdtsd.log".
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "port_holder.h"
#include "qdcc.h"
#include "qdcf.h"
#include "qdkey.h"
#include "qdpl.h"
#include "qdpl_session.h"
#include "qdtsd_conf.h"
#include "qdwin/node.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int kMessageSize = 99504;
constexpr int kHeaderSize = 76;
constexpr int kControlCode = 90;
using qdtsd::beat_datagram;
using qdtsd::kBeatMagic;

long long monotonic_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int32_t get32(const char* p, int off) {
  int32_t v;
  memcpy(&v, p + off, 4);
  return v;
}
void put32(char* p, int off, int32_t v) { memcpy(p + off, &v, 4); }

void log_line(const std::string& file, const std::string& text) {
  static std::mutex lock;
  std::lock_guard<std::mutex> g(lock);
  FILE* f = fopen((qdwin::log_dir() + "/" + file).c_str(), "a");
  if (!f) return;
  fprintf(f, "%s\n", text.c_str());
  fclose(f);
}

// A start-up failure: on standard error and in qdtsd.log, which is appended
// to and so keeps the reason across daemon control's restart (a component
// of daemon control has no standard error of its own).
void start_failed(const char* format, ...) __attribute__((format(printf, 1, 2)));
void start_failed(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  fprintf(stderr, "qdtsd: %s\n", text);
  log_line("qdtsd.log", "start failed (pid " + std::to_string(getpid()) + "): " + text);
}

struct subscription {
  std::string name;
  int kind = 0;               // 0/1 nodes, 2/3/5 adapters
  std::vector<bool> members;  // node or adapter numbers subscribed
};

struct client {
  qdpl_session session = nullptr;
  std::mutex write_lock;
  std::vector<subscription> subs;  // guarded by the daemon's state lock
  bool configured = false;         // got the configuration
  ~client() {
    if (session) qdpl_session_delete(session);
  }
  bool send(const char* msg) {
    std::lock_guard<std::mutex> g(write_lock);
    qdpl_outmsg out;
    void* data;
    if (qdpl_outmsg_new(&out, session, kMessageSize, &data) != 0) return false;
    memcpy(data, msg, kMessageSize);
    const bool ok = qdpl_write_block(out) == 0;
    qdpl_outmsg_delete(out);
    return ok;
  }
};

class daemon_state {
 public:
  daemon_state(const qdtsd::conf& c, std::string conf_path, const qdkey::cluster_key& key)
      : _conf(c), _conf_path(std::move(conf_path)), _key(key), _opener(key) {
    const int a = c.adapter_count();
    _guards.resize(a);
    _last_seen.assign(a, clock_type::time_point::min());
    _fresh.assign(a, stamp{});
    _restarted.assign(a, false);
    _probe_from = c.my_node;  // the nodes coming up together try different ones first
    _adapter_alive.assign(a, false);
    _node_alive.assign(c.nodes, false);
    _isolated.assign(c.nodes, false);
    _adapter_stopped.assign(a, false);
    for (int i = 0; i < a; ++i)
      if (c.configured(i) && c.adapters[i].node == c.my_node) _adapter_alive[i] = true;
    _node_alive[c.my_node] = true;
  }

  bool open_segments();
  bool open_sockets();
  void serve(qdpl_server server);
  void heartbeat_loop();
  void stop() { _stopping = true; }

 private:
  void build_config(char* msg, int type);
  void handle(const std::shared_ptr<client>& cl, const char* req, int length);
  void control(const std::shared_ptr<client>& cl, const std::string& text);
  void reply_status(const std::shared_ptr<client>& cl, int status);
  void evaluate();
  void write_routes_locked();
  void send_event_locked(client& cl, const subscription& s, int type, const std::vector<bool>& set);
  void new_group_locked(client& cl, const subscription& s);
  void reader(std::shared_ptr<client> cl);
  // Takes every beat waiting on the sockets (at most kDrainMax a socket).
  void drain_beats();
  static constexpr int kDrainMax = 4096;

  // The freshest beat known of an adapter: its socket's epoch, then its
  // number.
  struct stamp {
    uint64_t epoch = 0;
    uint32_t beat = 0;
    bool older_than(const stamp& o) const {
      return epoch < o.epoch || (epoch == o.epoch && beat < o.beat);
    }
  };
  // Takes a beat's news of adapter a (under the lock): true when fresher.
  bool take_news_locked(int a, const stamp& s, clock_type::time_point now);
  // The adapters that local adapter a beats to now.
  std::vector<int> targets_locked(int a);
  // The entries a beat relays now.
  std::vector<qdtsd::relay_entry> relays_locked(clock_type::time_point now);

  qdtsd::conf _conf;
  std::string _conf_path;
  std::mutex _lock;  // everything below
  std::vector<clock_type::time_point> _last_seen;  // when a fresher beat came
  std::vector<stamp> _fresh;
  std::vector<bool> _restarted;  // a newer epoch came: dead at the next judgement
  int _relay_from = 0;               // where the next beat's entries start, past kMaxRelayEntries
  static constexpr int kProbes = 2;  // dead adapters beaten to an interval
  int _probe_from = 0;               // the next of them
  std::vector<bool> _adapter_alive, _node_alive, _isolated;
  bool _beats_stopped = false;
  std::vector<bool> _adapter_stopped;  // local adapters whose beats are held
  std::vector<std::shared_ptr<client>> _clients;
  std::vector<int> _sockets;  // one per local adapter
  std::vector<int> _socket_adapter;
  qdpl_mem _config_mem = nullptr, _route_mem = nullptr;
  void* _config_seg = nullptr;
  void* _route_seg = nullptr;
  std::atomic<bool> _stopping{false};
  uint32_t _beat_seq = 0;
  // Authentication: a sealer per local socket (heartbeat thread), the
  // verifier, per adapter what was taken and the drop notes (receive thread).
  qdkey::cluster_key _key;
  std::vector<std::unique_ptr<qdkey::sealer>> _sealers;
  qdkey::mac_key _opener;
  std::vector<qdkey::replay_guard> _guards;
  qdkey::drop_notes _notes;
  unsigned long _dropped_mac = 0, _dropped_replay = 0;

 public:
  bool key_ok() const { return _opener.ok(); }
  void drop_beat(int adapter, bool replay);
};

void daemon_state::drop_beat(int adapter, bool replay) {
  ++(replay ? _dropped_replay : _dropped_mac);
  unsigned long count = 0;
  if (!_notes.count(adapter, monotonic_ms(), &count)) return;
  log_line("qdtsd.log",
           "heartbeats of node " + std::to_string(_conf.adapters[adapter].node) + " adapter " +
               std::to_string(adapter) + ": " + std::to_string(count) +
               " dropped since the last note, the latest " +
               (replay ? "a replay of an earlier beat"
                       : "failing the cluster key's MAC (forged, or that node's cluster key "
                         "differs from ours)") +
               "; in all " + std::to_string(_dropped_mac) + " MAC failures, " +
               std::to_string(_dropped_replay) + " replays");
}

bool daemon_state::open_segments() {
  char* names[2] = {nullptr, nullptr};
  if (qdcf_get_name(qdcf_name_object, _conf.config_segment.c_str(), &names[0]) != 0 ||
      qdcf_get_name(qdcf_name_object, _conf.route_segment.c_str(), &names[1]) != 0) {
    qdpl_free(names[0]);
    start_failed("cannot name the segments %s and %s (qdcf_get_name)", _conf.config_segment.c_str(),
                 _conf.route_segment.c_str());
    return false;
  }
  const qdpl_rc r1 =
      qdpl_mem_shared_new(&_config_mem, &_config_seg, names[0], 0, qdtsd::kConfigSegmentSize);
  const qdpl_rc r2 = qdpl_mem_shared_new(&_route_mem, &_route_seg, names[1], 0,
                                         _conf.nodes * qdtsd::kRouteEntrySize);
  qdpl_free(names[0]);
  qdpl_free(names[1]);
  if (r1 || r2) {
    start_failed("cannot create the segments %s and %s (0x%lx, 0x%lx)",
                 _conf.config_segment.c_str(), _conf.route_segment.c_str(), r1, r2);
    return false;
  }
  // A segment left by clients of an earlier daemon is taken over: its
  // sequence number goes on rising.
  put32(static_cast<char*>(_config_seg), 8, _conf.nodes);
  std::lock_guard<std::mutex> g(_lock);
  write_routes_locked();
  return true;
}

bool daemon_state::open_sockets() {
  for (int a = 0; a < _conf.adapter_count(); ++a) {
    if (!_conf.configured(a) || _conf.adapters[a].node != _conf.my_node) continue;
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) {
      start_failed("cannot make a heartbeat socket: %s", strerror(errno));
      return false;
    }
    // No address reuse: nothing else of the node binds the heartbeat port,
    // and no process of another user may bind it beside the daemon.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(_conf.port));
    sa.sin_addr.s_addr = _conf.adapters[a].address;
    if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      const int e = errno;
      std::string holder;
      if (e == EADDRINUSE)
        holder = qdkey::udp_port_holder(sa.sin_addr.s_addr, static_cast<uint16_t>(_conf.port));
      char address[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &sa.sin_addr, address, sizeof address);
      start_failed("cannot bind the heartbeat port %d: %s (on %s%s%s)", _conf.port,
              strerror(e), address, holder.empty() ? "" : ", held by ", holder.c_str());
      close(s);
      return false;
    }
    _sealers.push_back(std::make_unique<qdkey::sealer>(_key, qdkey::kLabelHeartbeat));
    _sockets.push_back(s);
    _socket_adapter.push_back(a);
  }
  return true;
}

void daemon_state::build_config(char* msg, int type) {
  memset(msg, 0, kMessageSize);
  put32(msg, 0, type);
  const int16_t my = static_cast<int16_t>(_conf.my_node);
  memcpy(msg + 60, &my, 2);
  int configured = 0;
  for (int a = 0; a < _conf.adapter_count(); ++a) configured += _conf.configured(a);
  put32(msg, 64, _conf.nodes);
  put32(msg, 68, _conf.per_node);
  put32(msg, 72, configured);
  put32(msg, 76, static_cast<int32_t>(_conf.networks.size()));
  char* entry = msg + 80;
  for (int a = 0; a < _conf.adapter_count(); ++a, entry += 16) {
    const auto& ad = _conf.adapters[a];
    memcpy(entry, &ad.address, 4);
    const int16_t net = static_cast<int16_t>(ad.network);
    memcpy(entry + 4, &net, 2);
    if (_conf.configured(a)) memcpy(entry + 6, ad.type.c_str(), ad.type.size() + 1);
  }
  for (const auto& n : _conf.networks) {
    memcpy(entry, n.name.c_str(), n.name.size() + 1);
    memcpy(entry + 48, n.type.c_str(), n.type.size() + 1);
    entry += 64;
  }
}

void daemon_state::write_routes_locked() {
  std::vector<qdtsd::route> routes(_conf.nodes);
  std::vector<bool> valid(_conf.nodes, false);
  for (int n = 0; n < _conf.nodes; ++n) {
    if (!_node_alive[n]) continue;
    for (int c = 0; c < _conf.per_node; ++c) {
      const int a = n * _conf.per_node + c;
      if (_conf.configured(a) && _adapter_alive[a]) {
        routes[n].count = 1;
        routes[n].address[0] = _conf.adapters[a].address;
        valid[n] = true;
        break;
      }
    }
  }
  qdtsd::write_routes(_config_seg, _route_seg, _conf.nodes, routes, valid);
}

void daemon_state::send_event_locked(client& cl, const subscription& s, int type,
                                     const std::vector<bool>& set) {
  std::vector<char> msg(kMessageSize, 0);
  put32(msg.data(), 0, type);
  memcpy(msg.data() + 24, s.name.c_str(), s.name.size() + 1);
  if (type >= 5) {
    for (int n = 0; n < _conf.nodes; ++n) put32(msg.data(), 60 + 4 * n, set[n] ? 1 : 0);
  } else {
    int k = 0;
    int leader = -1;
    for (int a = 0; a < _conf.adapter_count(); ++a) {
      if (!set[a]) continue;
      if (leader < 0) leader = a;
      memcpy(msg.data() + 64 + 8 * k, &_conf.adapters[a].address, 4);
      put32(msg.data(), 64 + 8 * k + 4, _conf.adapters[a].instance);
      ++k;
    }
    put32(msg.data(), 60, k - 1);
    if (type == 4) {
      // The leader is the lowest-numbered member; a group without members
      // names this node's first adapter of the subscription's set, if any.
      if (leader < 0)
        for (int a = 0; a < _conf.adapter_count() && leader < 0; ++a)
          if (s.members[a]) leader = a;
      if (leader >= 0) memcpy(msg.data() + 4, &_conf.adapters[leader].address, 4);
      put32(msg.data(), 16, 1);  // group identifier
      put32(msg.data(), 20, 0);  // stable
    }
  }
  cl.send(msg.data());
}

void daemon_state::new_group_locked(client& cl, const subscription& s) {
  const bool nodes = s.kind <= 1;
  std::vector<bool> set(nodes ? _conf.nodes : _conf.adapter_count());
  for (size_t i = 0; i < set.size(); ++i)
    set[i] = s.members[i] && (nodes ? _node_alive[i] : _adapter_alive[i]);
  send_event_locked(cl, s, nodes ? 7 : 4, set);
}

void daemon_state::reply_status(const std::shared_ptr<client>& cl, int status) {
  std::vector<char> msg(kMessageSize, 0);
  put32(msg.data(), 0, 10);
  put32(msg.data(), 56, status);
  cl->send(msg.data());
}

void daemon_state::handle(const std::shared_ptr<client>& cl, const char* req, int length) {
  const int code = get32(req, 8);
  const int word3 = get32(req, 12);
  const char* data = req + kHeaderSize;
  const int data_length = length - kHeaderSize;
  std::string note = "code " + std::to_string(code) + " length " + std::to_string(length) +
                     " word3 " + std::to_string(word3) + " client " +
                     std::to_string(get32(req, 64));
  if (code == 29 && data_length == 820) {
    char name[33] = {};
    memcpy(name, data + 12, 32);
    note += " kind " + std::to_string(get32(data, 0)) + " option " +
            std::to_string(get32(data, 8)) + " name " + name + " count " +
            std::to_string(get32(data, 44));
  } else if (code == 30 && data_length > 0) {
    note += " name " + std::string(data, strnlen(data, static_cast<size_t>(data_length)));
  }
  log_line("qdtsd_requests.log", note);

  switch (code) {
    case 21: {
      std::vector<char> msg(kMessageSize);
      std::lock_guard<std::mutex> g(_lock);
      build_config(msg.data(), 0);
      cl->configured = true;
      cl->send(msg.data());
      return;
    }
    case 29: {
      if (data_length != 820) return;
      subscription s;
      char name[32];
      memcpy(name, data + 12, 32);
      if (!memchr(name, '\0', 32)) return;
      s.name = name;
      s.kind = get32(data, 0);
      const bool nodes = s.kind <= 1;
      const int size = nodes ? _conf.nodes : _conf.adapter_count();
      s.members.assign(size, false);
      const unsigned char* map = reinterpret_cast<const unsigned char*>(data + 48);
      for (int i = 0; i < size; ++i) {
        const bool all = s.kind == 1 || s.kind == 3;
        const bool configured = nodes ? true : _conf.configured(i);
        s.members[i] = all ? configured : (map[i / 8] & (0x80 >> (i % 8))) != 0;
      }
      if (nodes && s.kind == 1)
        for (int n = 0; n < size; ++n) {
          bool any = false;
          for (int c = 0; c < _conf.per_node; ++c) any |= _conf.configured(n * _conf.per_node + c);
          s.members[n] = any;
        }
      std::lock_guard<std::mutex> g(_lock);
      for (auto it = cl->subs.begin(); it != cl->subs.end(); ++it)
        if (it->name == s.name) {
          cl->subs.erase(it);
          break;
        }
      cl->subs.push_back(s);
      new_group_locked(*cl, cl->subs.back());
      return;
    }
    case 30: {
      const std::string name(data,
                             strnlen(data, static_cast<size_t>(data_length > 0 ? data_length : 0)));
      std::lock_guard<std::mutex> g(_lock);
      for (auto it = cl->subs.begin(); it != cl->subs.end(); ++it)
        if (it->name == name) {
          cl->subs.erase(it);
          break;
        }
      return;
    }
    case 31: {
      std::vector<char> msg(kMessageSize, 0);
      put32(msg.data(), 0, 8);
      std::lock_guard<std::mutex> g(_lock);
      if (word3 >= 0 && word3 < _conf.nodes && _node_alive[word3]) {
        for (int c = 0; c < _conf.per_node; ++c) {
          const int a = word3 * _conf.per_node + c;
          if (_conf.configured(a) && _adapter_alive[a]) {
            put32(msg.data(), 56, 1);
            memcpy(msg.data() + 60, &_conf.adapters[a].address, 4);
            break;
          }
        }
      }
      cl->send(msg.data());
      return;
    }
    case 34:
    case 35:
    case 37: reply_status(cl, 0); return;
    case kControlCode:
      control(cl, std::string(
                      data, strnlen(data, static_cast<size_t>(data_length > 0 ? data_length : 0))));
      return;
    default: return;  // reports and adapter requests: noted only
  }
}

void daemon_state::control(const std::shared_ptr<client>& cl, const std::string& text) {
  std::vector<std::string> w;
  {
    size_t i = 0;
    while (i < text.size()) {
      while (i < text.size() && text[i] == ' ') ++i;
      size_t j = i;
      while (j < text.size() && text[j] != ' ') ++j;
      if (j > i) w.push_back(text.substr(i, j - i));
      i = j;
    }
  }
  int status = 0;
  if (w.empty()) {
    status = 1;
  } else if ((w[0] == "stop" || w[0] == "start") && w.size() > 1) {
    // Only the adapters named, each one of this node's.
    std::lock_guard<std::mutex> g(_lock);
    for (size_t i = 1; i < w.size(); ++i) {
      const int a = atoi(w[i].c_str());
      if (a >= 0 && a < _conf.adapter_count() && _conf.configured(a) &&
          _conf.adapters[a].node == _conf.my_node)
        _adapter_stopped[a] = w[0] == "stop";
      else
        status = 1;
    }
  } else if (w[0] == "stop" || w[0] == "start") {
    std::lock_guard<std::mutex> g(_lock);
    _beats_stopped = w[0] == "stop";
  } else if (w[0] == "isolate") {
    std::lock_guard<std::mutex> g(_lock);
    for (size_t i = 1; i < w.size(); ++i) {
      const int n = atoi(w[i].c_str());
      if (n >= 0 && n < _conf.nodes && n != _conf.my_node)
        _isolated[n] = true;
      else
        status = 1;
    }
  } else if (w[0] == "heal") {
    std::lock_guard<std::mutex> g(_lock);
    _isolated.assign(_conf.nodes, false);
  } else if (w[0] == "reload") {
    qdtsd::conf fresh;
    std::string error;
    if (!qdtsd::read_conf(_conf_path, &fresh, &error) || fresh.nodes != _conf.nodes ||
        fresh.per_node != _conf.per_node || fresh.my_node != _conf.my_node) {
      status = 1;
    } else {
      std::lock_guard<std::mutex> g(_lock);
      _conf.networks = fresh.networks;
      _conf.adapters = fresh.adapters;
      std::vector<char> msg(kMessageSize);
      build_config(msg.data(), 9);
      for (auto& c : _clients)
        if (c->configured) c->send(msg.data());
    }
  } else {
    status = 1;
  }
  log_line("qdtsd.log", "control \"" + text + "\" status " + std::to_string(status));
  reply_status(cl, status);
}

void daemon_state::reader(std::shared_ptr<client> cl) {
  while (!_stopping) {
    qdpl_inmsg msg;
    void* data;
    int length = 0;
    if (qdpl_read_block(&msg, cl->session, &data, &length, nullptr) != 0) break;
    if (length >= kHeaderSize) handle(cl, static_cast<const char*>(data), length);
    qdpl_inmsg_delete(msg);
  }
  std::lock_guard<std::mutex> g(_lock);
  for (auto it = _clients.begin(); it != _clients.end(); ++it)
    if (*it == cl) {
      _clients.erase(it);
      break;
    }
}

void daemon_state::serve(qdpl_server server) {
  while (!_stopping) {
    auto cl = std::make_shared<client>();
    if (qdpl_session_server_new(&cl->session, server) != 0) {
      cl->session = nullptr;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    {
      std::lock_guard<std::mutex> g(_lock);
      _clients.push_back(cl);
    }
    std::thread([this, cl] { reader(cl); }).detach();
  }
}

void daemon_state::evaluate() {
  std::lock_guard<std::mutex> g(_lock);
  const auto now = clock_type::now();
  const auto limit =
      std::chrono::milliseconds(static_cast<long long>(_conf.interval_ms) * _conf.missed);
  const int adapters = _conf.adapter_count();
  std::vector<bool> adapter_alive(adapters, false), node_alive(_conf.nodes, false);
  // A restart of a node's topology daemon seen while the node counted alive:
  // every adapter of the node is dead this once.
  std::vector<bool> restarted(_conf.nodes, false);
  for (int a = 0; a < adapters; ++a) {
    if (_conf.configured(a) && _restarted[a] && _node_alive[_conf.adapters[a].node])
      restarted[_conf.adapters[a].node] = true;
    _restarted[a] = false;
  }
  for (int a = 0; a < adapters; ++a) {
    if (!_conf.configured(a)) continue;
    const int n = _conf.adapters[a].node;
    adapter_alive[a] =
        n == _conf.my_node || (!_isolated[n] && !restarted[n] &&
                               _last_seen[a] != clock_type::time_point::min() &&
                               now - _last_seen[a] < limit);
    if (adapter_alive[a]) node_alive[n] = true;
  }
  node_alive[_conf.my_node] = true;
  if (adapter_alive == _adapter_alive && node_alive == _node_alive) return;
  std::vector<bool> node_died(_conf.nodes), node_joined(_conf.nodes);
  std::vector<bool> ad_died(adapters), ad_joined(adapters);
  for (int n = 0; n < _conf.nodes; ++n) {
    node_died[n] = _node_alive[n] && !node_alive[n];
    node_joined[n] = !_node_alive[n] && node_alive[n];
    if (node_died[n] || node_joined[n])
      log_line("qdtsd.log",
               std::string("node ") + std::to_string(n) + (node_died[n] ? " died" : " joined"));
  }
  for (int a = 0; a < adapters; ++a) {
    ad_died[a] = _adapter_alive[a] && !adapter_alive[a];
    ad_joined[a] = !_adapter_alive[a] && adapter_alive[a];
  }
  _adapter_alive = adapter_alive;
  _node_alive = node_alive;
  write_routes_locked();
  for (auto& cl : _clients) {
    for (const auto& s : cl->subs) {
      const bool nodes = s.kind <= 1;
      for (int pass = 0; pass < 2; ++pass) {
        const auto& changed =
            nodes ? (pass ? node_joined : node_died) : (pass ? ad_joined : ad_died);
        std::vector<bool> set(changed.size());
        bool any = false;
        for (size_t i = 0; i < set.size(); ++i) {
          set[i] = changed[i] && s.members[i];
          any |= set[i];
        }
        if (any) send_event_locked(*cl, s, nodes ? (pass ? 6 : 5) : (pass ? 3 : 2), set);
      }
    }
  }
}

bool daemon_state::take_news_locked(int a, const stamp& s, clock_type::time_point now) {
  if (!_fresh[a].older_than(s)) return false;
  if (_fresh[a].epoch != 0 && _fresh[a].epoch < s.epoch) _restarted[a] = true;
  _fresh[a] = s;
  _last_seen[a] = now;
  return true;
}

std::vector<int> daemon_state::targets_locked(int a) {
  // The ring of the network's live adapters (and this one); the others
  // are tried a few at a time, in turn, so that a node that comes up is
  // heard.
  std::vector<int> ring, dead;
  int self = -1;
  for (int b = 0; b < _conf.adapter_count(); ++b) {
    if (!_conf.configured(b) || _conf.adapters[b].network != _conf.adapters[a].network) continue;
    const int node = _conf.adapters[b].node;
    if (b == a) self = static_cast<int>(ring.size());
    if (b == a || (node != _conf.my_node && _adapter_alive[b]))
      ring.push_back(b);
    else if (node != _conf.my_node && !_isolated[node])
      dead.push_back(b);
  }
  std::vector<int> out;
  for (int place : qdtsd::ring_targets(static_cast<int>(ring.size()), self)) {
    const int b = ring[static_cast<size_t>(place)];
    if (_conf.adapters[b].node != _conf.my_node && !_isolated[_conf.adapters[b].node])
      out.push_back(b);
  }
  for (size_t i = 0; i < dead.size() && i < static_cast<size_t>(kProbes); ++i)
    out.push_back(dead[(static_cast<size_t>(_probe_from) + i) % dead.size()]);
  if (!dead.empty())
    _probe_from = static_cast<int>((static_cast<size_t>(_probe_from) + kProbes) % dead.size());
  return out;
}

std::vector<qdtsd::relay_entry> daemon_state::relays_locked(clock_type::time_point now) {
  const auto limit =
      std::chrono::milliseconds(static_cast<long long>(_conf.interval_ms) * _conf.missed);
  std::vector<qdtsd::relay_entry> all;
  for (int a = 0; a < _conf.adapter_count(); ++a) {
    // Our own adapters speak for themselves (a held one must stay silent).
    if (!_conf.configured(a) || _conf.adapters[a].node == _conf.my_node ||
        _isolated[_conf.adapters[a].node] || _fresh[a].epoch == 0 || now - _last_seen[a] >= limit)
      continue;
    all.push_back({static_cast<uint32_t>(a), _fresh[a].beat, _fresh[a].epoch});
  }
  if (all.size() <= static_cast<size_t>(qdtsd::kMaxRelayEntries)) return all;
  // More than a beat holds: a window that moves on each interval.
  std::vector<qdtsd::relay_entry> window;
  for (int i = 0; i < qdtsd::kMaxRelayEntries; ++i)
    window.push_back(all[(static_cast<size_t>(_relay_from) + static_cast<size_t>(i)) % all.size()]);
  _relay_from =
      static_cast<int>((static_cast<size_t>(_relay_from) + qdtsd::kMaxRelayEntries) % all.size());
  return window;
}

void daemon_state::heartbeat_loop() {
  const auto interval = std::chrono::milliseconds(_conf.interval_ms);
  auto next = clock_type::now();
  std::vector<unsigned char> datagram;
  while (!_stopping) {
    // One wake an interval: the beats that came meanwhile, the verdicts,
    // then this interval's beats.
    drain_beats();
    evaluate();
    std::vector<std::pair<int, sockaddr_in>> sends;
    std::vector<qdtsd::relay_entry> relays;
    {
      std::lock_guard<std::mutex> g(_lock);
      if (!_beats_stopped) {
        for (size_t k = 0; k < _sockets.size(); ++k) {
          if (_adapter_stopped[_socket_adapter[k]]) continue;
          for (int a : targets_locked(_socket_adapter[k])) {
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(static_cast<uint16_t>(_conf.port));
            sa.sin_addr.s_addr = _conf.adapters[a].address;
            sends.push_back({static_cast<int>(k), sa});
          }
        }
        if (!sends.empty()) relays = relays_locked(clock_type::now());
      }
    }
    ++_beat_seq;
    // words, entries, trailer; the MAC covers the first two.
    const size_t body = sizeof(uint32_t[4]) + relays.size() * sizeof(qdtsd::relay_entry);
    datagram.assign(body + sizeof(qdkey::trailer), 0);
    for (const auto& [k, sa] : sends) {
      const uint32_t words[4] = {kBeatMagic, static_cast<uint32_t>(_conf.my_node),
                                 static_cast<uint32_t>(_socket_adapter[k]), _beat_seq};
      memcpy(datagram.data(), words, sizeof words);
      if (!relays.empty())
        memcpy(datagram.data() + sizeof words, relays.data(),
               relays.size() * sizeof(qdtsd::relay_entry));
      qdkey::trailer trailer{};
      _sealers[static_cast<size_t>(k)]->seal(sa.sin_addr.s_addr, datagram.data(), body, &trailer);
      memcpy(datagram.data() + body, &trailer, sizeof trailer);
      sendto(_sockets[k], datagram.data(), datagram.size(), MSG_DONTWAIT,
             reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    }
    next += interval;
    const auto now = clock_type::now();
    if (next < now) next = now;
    std::this_thread::sleep_until(next);
  }
}

void daemon_state::drain_beats() {
  // The address each socket was bound to, which the beats' MACs name (a
  // reload does not move the sockets).
  std::vector<uint32_t> own_address;
  {
    std::lock_guard<std::mutex> g(_lock);
    for (int a : _socket_adapter) own_address.push_back(_conf.adapters[a].address);
  }
  for (size_t k = 0; k < _sockets.size(); ++k) {
    for (int burst = 0; burst < kDrainMax; ++burst) {
      alignas(8) unsigned char datagram[qdtsd::kMaxBeatBytes];
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      const ssize_t n = recvfrom(_sockets[k], datagram, sizeof datagram, MSG_TRUNC | MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &fl);
      if (n < 0) break;
      // Four words, whole entries, the trailer.
      constexpr ssize_t kPlain = sizeof(beat_datagram);
      if (n < kPlain || n > qdtsd::kMaxBeatBytes ||
          (n - kPlain) % static_cast<ssize_t>(sizeof(qdtsd::relay_entry)) != 0)
        continue;
      uint32_t beat[4];
      memcpy(beat, datagram, sizeof beat);
      if (beat[0] != kBeatMagic) continue;
      const size_t body = static_cast<size_t>(n) - sizeof(qdkey::trailer);
      qdkey::trailer trailer;
      memcpy(&trailer, datagram + body, sizeof trailer);
      const uint32_t node = beat[1], a = beat[2];
      if (node >= static_cast<uint32_t>(_conf.nodes) ||
          a >= static_cast<uint32_t>(_conf.adapter_count()))
        continue;
      std::lock_guard<std::mutex> g(_lock);
      // Only the configured address of the adapter named, from the
      // heartbeat port, may speak for it.
      if (!_conf.configured(a) || _conf.adapters[a].node != static_cast<int>(node) ||
          _conf.adapters[a].address != from.sin_addr.s_addr ||
          from.sin_port != htons(static_cast<uint16_t>(_conf.port)) || _isolated[node] ||
          static_cast<int>(node) == _conf.my_node)
        continue;
      // Only with the cluster key, once per beat.
      if (!_opener.verify(qdkey::kLabelHeartbeat, own_address[k], datagram, body, trailer)) {
        drop_beat(static_cast<int>(a), false);
        continue;
      }
      const auto verdict = _guards[a].admit(trailer.epoch, trailer.counter);
      if (verdict == qdkey::replay_guard::replayed || verdict == qdkey::replay_guard::old_epoch) {
        drop_beat(static_cast<int>(a), true);
        continue;
      }
      const auto now = clock_type::now();
      take_news_locked(static_cast<int>(a), stamp{trailer.epoch, beat[3]}, now);
      _last_seen[a] = now;
      // The news it relays, of others than us and those we cut off.
      for (size_t at = sizeof beat; at < body; at += sizeof(qdtsd::relay_entry)) {
        qdtsd::relay_entry e;
        memcpy(&e, datagram + at, sizeof e);
        if (e.adapter >= static_cast<uint32_t>(_conf.adapter_count()) ||
            !_conf.configured(static_cast<int>(e.adapter)))
          continue;
        const int other = _conf.adapters[e.adapter].node;
        if (other == _conf.my_node || _isolated[other]) continue;
        take_news_locked(static_cast<int>(e.adapter), stamp{e.epoch, e.beat}, now);
      }
    }
  }
}

// Why the daemon ends: 0 not yet, else the stop that came first.
enum stop_reason : int { kRunning, kControlStop, kCtrlBreak, kCtrlC };
std::atomic<int> g_stop{kRunning};
std::mutex g_stop_lock;
std::condition_variable g_stop_cv;

// Called on daemon control's watcher and the console's event thread.
void request_stop(int why) {
  int none = kRunning;
  g_stop.compare_exchange_strong(none, why);
  std::lock_guard<std::mutex> g(g_stop_lock);
  g_stop_cv.notify_all();
}

const char* stop_text(int why) {
  return why == kControlStop ? "daemon control's stop"
         : why == kCtrlBreak ? "CTRL-BREAK (SIGTERM)"
                             : "CTRL-C (SIGINT)";
}

// A fatal signal leaves a line in qdtsd.log before the default action (a
// component's standard error is /dev/null): only write(2) on a descriptor
// opened at the start.
int g_fatal_log = -1;

void on_fatal_signal(int sig) {
  if (g_fatal_log >= 0) {
    char line[64] = "qdtsd ended by fatal signal ";
    size_t n = strlen(line);
    if (sig >= 10) line[n++] = static_cast<char>('0' + sig / 10);
    line[n++] = static_cast<char>('0' + sig % 10);
    line[n++] = '\n';
    if (write(g_fatal_log, line, n) < 0) {}
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

void note_fatal_signals() {
  g_fatal_log = open((qdwin::log_dir() + "/qdtsd.log").c_str(),
                     O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  for (int sig : {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL}) signal(sig, on_fatal_signal);
}

}  // namespace

int main(int argc, char** argv) {
  std::string path = qdtsd::default_conf_path();
  bool under_control = false;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "-f") == 0 && i + 1 < argc)
      path = argv[++i];
    else if (strcmp(argv[i], "-cc") == 0)
      under_control = true;
    else {
      fprintf(stderr, "usage: qdtsd [-f FILE] [-cc]\n");
      return 2;
    }
  }
  qdtsd::conf conf;
  std::string error;
  if (!qdtsd::read_conf(path, &conf, &error)) {
    start_failed("%s: %s", path.c_str(), error.c_str());
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  note_fatal_signals();
  qdkey::cluster_key key{};
  if (!qdkey::load_key(&key, &error)) {
    start_failed("%s", error.c_str());
    return 1;
  }
  auto* state = new daemon_state(conf, path, key);  // lives until the process ends
  memset(key.bytes, 0, sizeof key.bytes);
  if (!state->key_ok()) {
    start_failed("cannot use the cluster key");
    return 1;
  }
  if (under_control) {
    const qdcc_rc rc = qdcc_service_alive([] { request_stop(kControlStop); });
    if (rc != QDCC_RC_OK) {
      start_failed("qdcc_service_alive failed (0x%x): daemon control did not take the component",
                   static_cast<unsigned>(rc));
      return 1;
    }
  }
  if (!state->open_segments() || !state->open_sockets()) return 1;
  qdpl_server server;
  const qdpl_rc rc = qdpl_server_new(&server, conf.server.c_str(), 0, 0, 0, 0, 0, 0, 0);
  if (rc != 0) {
    start_failed("cannot serve \"%s\" (its local server in %s): 0x%lx", conf.server.c_str(),
                 qdwin::run_dir().c_str(), rc);
    return 1;
  }
  qdpl_exception_enable(QDPL_EXCEPTION_CTRLBREAK, [](int) { request_stop(kCtrlBreak); });
  qdpl_exception_enable(QDPL_EXCEPTION_CTRLC, [](int) { request_stop(kCtrlC); });
  std::thread([state] { state->heartbeat_loop(); }).detach();
  std::thread([state, server] { state->serve(server); }).detach();
  log_line("qdtsd.log", "serving \"" + conf.server + "\" as node " + std::to_string(conf.my_node));
  if (under_control && qdcc_service_ready() != QDCC_RC_OK) {
    start_failed("qdcc_service_ready failed");
    return 1;
  }
  {
    std::unique_lock<std::mutex> g(g_stop_lock);
    g_stop_cv.wait(g, [] { return g_stop.load() != kRunning; });
  }
  log_line("qdtsd.log",
           "stopping (pid " + std::to_string(getpid()) + "): " + stop_text(g_stop.load()));
  state->stop();
  // The segments and sessions go with the process.
  _exit(0);
}
