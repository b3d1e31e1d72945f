// The data-path fault shim: a qdrm network seam that applies the faults of
// a table file to every datagram this process sends.
#include "net_shim.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <time.h>

#include <unistd.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "qdrm_seams.h"
#include "qdwin/winsock.h"

namespace {

constexpr int kMaxNode = 2047;
// Bounds what one reload reads on the sending thread; a file of exactly 1048576 bytes is still
// taken.
constexpr size_t kMaxTableBytes = 1 << 20;

// The result is meaningful only on true. At most four digits reach atoi, so it cannot overflow:
// "2047" passes, "2048" fails the range test, and "-1" fails the digit test, so the wildcard's
// value comes only from "*".
bool parse_node(const std::string& word, int* node, bool wildcard) {
  if (wildcard && word == "*") {
    *node = -1;
    return true;
  }
  if (word.empty() || word.size() > 4 || word.find_first_not_of("0123456789") != std::string::npos)
    return false;
  *node = std::atoi(word.c_str());
  return *node <= kMaxNode;
}

// Seven digits at most keep atoi within int; limit then decides, so with limit 100 "100" passes
// and "101" does not.
bool parse_value(const std::string& text, int limit, int* value) {
  if (text.empty() || text.size() > 7 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  *value = std::atoi(text.c_str());
  return *value <= limit;
}

// Sets one field of *f and leaves the others, so a key repeated on a link line takes its last
// value. An unknown key, a missing '=' or a value out of range gives false.
bool parse_fault(const std::string& item, gsd_link_fault* f) {
  const size_t eq = item.find('=');
  if (eq == std::string::npos) return false;
  const std::string key = item.substr(0, eq), value = item.substr(eq + 1);
  int v = 0;
  if (key == "drop") return parse_value(value, 100, &f->drop);
  if (key == "dup") return parse_value(value, 100, &f->dup);
  if (key == "delay") return parse_value(value, 600000, &f->delay_ms);
  if (key == "jitter") return parse_value(value, 600000, &f->jitter_ms);
  if (key == "reorder") return parse_value(value, 100, &f->reorder);
  if (key == "hold") return parse_value(value, 600000, &f->hold_ms);
  // "cut=0" is accepted and clears the flag; "cut=2" fails the limit and falls through to the
  // false below.
  if (key == "cut" && parse_value(value, 1, &v)) {
    f->cut = v == 1;
    return true;
  }
  return false;
}

// The monotonic clock keeps due times valid when the wall clock is set. 12 s and 345678901 ns give
// 12345.
long long monotonic_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Atomic because the counts may be read on a thread other than the sending one. They are shared by
// every shim of the process.
struct counters {
  std::atomic<uint64_t> sent{0}, dropped{0}, cut{0}, duplicated{0}, delayed{0}, reloads{0};
};
counters g_counts;
std::atomic<bool> g_installed{false};

// Wraps the inner seam: receiving and port handling are forwarded unchanged, and only send and
// close act on the faults. The random generator and the look-at-file state belong to the sending
// thread without a lock; what the sender thread touches is under lock_.
class shim_net final : public qdrm_net {
 public:
  // Seeding from the process id gives the processes of one test different random sequences.
  shim_net(qdrm_net* inner, std::string path)
      : inner_(inner), path_(std::move(path)), rng_(static_cast<unsigned>(getpid()) ^ 0x5eed) {}

  int startup(int* max_datagram) override { return inner_->startup(max_datagram); }
  void cleanup() override { inner_->cleanup(); }
  bool service_port(const char* name, uint16_t* port, int* error) override {
    return inner_->service_port(name, port, error);
  }
  int open(uint16_t port, int* error, int* step) override {
    return inner_->open(port, error, step);
  }
  // Held datagrams go first, while the number still means this socket; a later open could get the
  // same number and send them as its own.
  void close(int socket) override {
    {
      std::lock_guard<std::mutex> g(lock_);
      std::erase_if(held_, [socket](const held& h) { return h.socket == socket; });
    }
    inner_->close(socket);
  }
  int wait_readable(int socket, int seconds, int* error) override {
    return inner_->wait_readable(socket, seconds, error);
  }
  int receive(int socket, void* buffer, int size, sockaddr_in* from, int* error) override {
    return inner_->receive(socket, buffer, size, from, error);
  }
  int receive_queued(int socket, void* buffer, int size, sockaddr_in* from, int* error) override {
    return inner_->receive_queued(socket, buffer, size, from, error);
  }

  // Order of the faults: cut, then drop, then duplication, then a delay drawn for each copy. A
  // cut, dropped or held datagram returns 0, so the caller does not learn of the fault.
  int send(int socket, const void* buffer, int size, const sockaddr_in& to, int* error) override {
    ++g_counts.sent;
    reload();
    gsd_link_fault f;
    {
      // The fault is copied out and the lock released at once, because hold() below takes the same
      // non-recursive mutex.
      std::lock_guard<std::mutex> g(lock_);
      f = fault_to(to.sin_addr.s_addr);
    }
    if (f.cut) {
      ++g_counts.cut;
      return 0;
    }
    if (roll(f.drop)) {
      ++g_counts.dropped;
      return 0;
    }
    const int copies = roll(f.dup) ? 2 : 1;
    if (copies == 2) ++g_counts.duplicated;
    int rc = 0;
    // Each copy draws its own jitter and reorder, so the two may arrive apart. With delay=50
    // jitter=20 a copy waits 50 to 70 ms, and 80 to 100 ms when reorder also picks it with
    // hold=30.
    for (int c = 0; c < copies; ++c) {
      int delay = f.delay_ms;
      if (f.jitter_ms > 0)
        delay += static_cast<int>(rng_() % static_cast<unsigned>(f.jitter_ms + 1));
      if (roll(f.reorder)) delay += f.hold_ms;
      if (delay <= 0) {
        const int r = inner_->send(socket, buffer, size, to, error);
        // Only the first copy's result is returned; if that copy is held, rc stays 0.
        if (c == 0) rc = r;
        continue;
      }
      ++g_counts.delayed;
      hold(socket, buffer, size, to, delay);
    }
    return rc;
  }

 private:
  struct held {
    long long due_ms;
    uint64_t order;
    int socket;
    sockaddr_in to;
    std::string bytes;
  };

  // The remainder is 0 to 99, so 30 is true for 0 to 29, 100 is true every time, and 0 is false
  // without drawing a number.
  bool roll(int percent) { return percent > 0 && static_cast<int>(rng_() % 100) < percent; }

  // The faults towards the node at address (network order); lock_ held.
  gsd_link_fault fault_to(uint32_t address) const {
    // Without this return, a sender of -1 would still match the rules whose FROM is '*'.
    if (self_ < 0) return {};
    auto it = by_address_.find(address);
    return it == by_address_.end() ? gsd_link_fault{} : table_.fault(self_, it->second);
  }

  // Called at the start of each send. It reads and parses without the lock and takes it only to
  // swap in the new table.
  void reload() {
    const long long now = monotonic_ms();
    // Skips the stat while the clock shows the same millisecond; looked_ lets the first call
    // through whatever the clock says.
    if (now - last_look_ms_ < 1 && looked_) return;
    last_look_ms_ = now;
    looked_ = true;
    struct stat st {};
    const bool present = ::stat(path_.c_str(), &st) == 0;
    const file_id id{present, present ? st.st_ino : 0, present ? st.st_mtim.tv_sec : 0,
                     present ? st.st_mtim.tv_nsec : 0, present ? st.st_size : 0};
    if (id == seen_) return;
    // Recorded before the file is judged, so a rejected file is reported once and not again until
    // it changes.
    seen_ = id;
    // Stays empty when the file is gone, so removing the file clears the faults.
    gsd_net_table fresh;
    if (present) {
      if (st.st_size > static_cast<off_t>(kMaxTableBytes)) {
        std::fprintf(stderr, "net shim: %s: larger than %zu bytes, ignored\n", path_.c_str(),
                     kMaxTableBytes);
        return;
      }
      std::ifstream in(path_, std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      std::string error;
      if (!gsd_net_table_parse(text.str(), &fresh, &error)) {
        std::fprintf(stderr, "net shim: %s: %s, ignored\n", path_.c_str(), error.c_str());
        return;
      }
    }
    const uint32_t mine = inet_addr(qdwin::node_address().c_str());
    std::lock_guard<std::mutex> g(lock_);
    // The table, the address map and self_ change together under the lock. If two nodes have the
    // same address, the higher number wins, since the map runs in ascending order.
    table_ = fresh;
    by_address_.clear();
    self_ = -1;
    for (const auto& [node, dotted] : table_.nodes) {
      const uint32_t a = inet_addr(dotted.c_str());
      by_address_[a] = node;
      if (a == mine) self_ = node;
    }
    ++g_counts.reloads;
  }

  void hold(int socket, const void* buffer, int size, const sockaddr_in& to, int delay_ms) {
    std::lock_guard<std::mutex> g(lock_);
    // The bytes are copied because the caller may reuse its buffer once send returns.
    held_.push_back(held{monotonic_ms() + delay_ms, next_order_++, socket, to,
                         std::string(static_cast<const char*>(buffer), static_cast<size_t>(size))});
    if (!sender_started_) {
      sender_started_ = true;
      std::thread([this] { send_held(); }).detach();
    }
    // Wakes the sender even when it is sleeping towards a later due time, since this datagram may
    // be due sooner.
    wake_.notify_one();
  }

  // The shim's sender thread: sends each held datagram when it is due, in
  // due order (ties in the order they were held).
  void send_held() {
    std::unique_lock<std::mutex> g(lock_);
    for (;;) {
      if (held_.empty()) {
        wake_.wait(g);
        continue;
      }
      auto first = held_.begin();
      for (auto it = held_.begin(); it != held_.end(); ++it)
        if (it->due_ms < first->due_ms || (it->due_ms == first->due_ms && it->order < first->order))
          first = it;
      const long long now = monotonic_ms();
      if (first->due_ms > now) {
        // The wait releases the lock, and a push or erase meanwhile can invalidate first, so the
        // loop searches again from the start.
        wake_.wait_for(g, std::chrono::milliseconds(first->due_ms - now));
        continue;
      }
      // Sent under the lock, so that close() cannot free the socket number
      // between the choice and the send.
      int error = 0;
      // The result is discarded: the caller's send has long returned 0.
      inner_->send(first->socket, first->bytes.data(), static_cast<int>(first->bytes.size()),
                   first->to, &error);
      held_.erase(first);
    }
  }

  // Identifies one state of the file. The inode tells apart a renamed-in table of equal size and
  // time; a missing file equals the initial value, so it causes no reload at the start.
  struct file_id {
    bool present = false;
    ino_t ino = 0;
    time_t sec = 0;
    long nsec = 0;
    off_t size = 0;
    bool operator==(const file_id&) const = default;
  };

  qdrm_net* inner_;
  std::string path_;
  std::mt19937 rng_;  // the qdrm thread's only
  long long last_look_ms_ = 0;
  bool looked_ = false;
  file_id seen_;
  std::mutex lock_;  // the table and the held datagrams
  gsd_net_table table_;
  std::map<uint32_t, int> by_address_;
  int self_ = -1;
  std::condition_variable wake_;
  std::vector<held> held_;
  uint64_t next_order_ = 0;
  bool sender_started_ = false;
};

}  // namespace

// Rules are replaced whole, not merged: after "link * * drop=10" and "link 1 2 delay=50", the pair
// 1 to 2 has the delay and no drop.
gsd_link_fault gsd_net_table::fault(int from, int to) const {
  gsd_link_fault f;
  for (const rule& r : rules)
    if ((r.from == -1 || r.from == from) && (r.to == -1 || r.to == to)) f = r.fault;
  return f;
}

// Writes only values that differ from the defaults, which the parser fills in again. hold is
// compared with its default of 30, so hold=0 is written out.
std::string gsd_net_table_format(const gsd_net_table& table) {
  std::ostringstream out;
  out << "# net shim table\n";
  for (const auto& [node, address] : table.nodes) out << "node " << node << " " << address << "\n";
  const gsd_link_fault none;
  for (const auto& r : table.rules) {
    out << "link " << (r.from < 0 ? std::string("*") : std::to_string(r.from)) << " "
        << (r.to < 0 ? std::string("*") : std::to_string(r.to));
    const gsd_link_fault& f = r.fault;
    if (f.drop) out << " drop=" << f.drop;
    if (f.dup) out << " dup=" << f.dup;
    if (f.delay_ms) out << " delay=" << f.delay_ms;
    if (f.jitter_ms) out << " jitter=" << f.jitter_ms;
    if (f.reorder) out << " reorder=" << f.reorder;
    if (f.hold_ms != none.hold_ms) out << " hold=" << f.hold_ms;
    if (f.cut) out << " cut=1";
    out << "\n";
  }
  return out.str();
}

// Builds a local table and moves it out only at the end, which keeps *out unchanged on failure. A
// repeated node line replaces the earlier address.
bool gsd_net_table_parse(const std::string& text, gsd_net_table* out, std::string* error) {
  gsd_net_table table;
  std::istringstream in(text);
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    // Counts blank and comment lines too, so the reported number matches an editor's.
    ++number;
    const size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    if (w.empty()) continue;
    const std::string where = "line " + std::to_string(number);
    if (w[0] == "node") {
      int node = 0;
      in_addr a{};
      if (w.size() != 3 || !parse_node(w[1], &node, false) ||
          inet_pton(AF_INET, w[2].c_str(), &a) != 1) {
        *error = where + ": expected \"node N ADDRESS\"";
        return false;
      }
      table.nodes[node] = w[2];
    } else if (w[0] == "link") {
      gsd_net_table::rule r;
      // Three words are enough: a link line without keys is a rule with no faults, which lifts
      // earlier rules for its pairs.
      if (w.size() < 3 || !parse_node(w[1], &r.from, true) || !parse_node(w[2], &r.to, true)) {
        *error = where + ": expected \"link FROM TO KEY=VALUE ...\"";
        return false;
      }
      for (size_t i = 3; i < w.size(); ++i)
        if (!parse_fault(w[i], &r.fault)) {
          *error = where + ": bad fault \"" + w[i] + "\"";
          return false;
        }
      table.rules.push_back(r);
    } else {
      *error = where + ": unknown entry \"" + w[0] + "\"";
      return false;
    }
  }
  *out = std::move(table);
  return true;
}

// Reads no table yet; the first send does. Each call puts a new shim over qdrm's default seam, not
// over an earlier shim.
bool gsd_net_shim_install() {
  const char* path = std::getenv(kGsdNetShimFileEnv);
  if (!path || !*path) return false;
  // Lives as long as the process (qdrm may send until the very end, and the
  // sender thread runs on); kept reachable here.
  static std::mutex lock;
  static auto* installed = new std::vector<shim_net*>;  // never destroyed
  auto* shim = new shim_net(qdrm_net_default(), path);
  {
    std::lock_guard<std::mutex> g(lock);
    installed->push_back(shim);
  }
  qdrm_net_set(shim);
  g_installed = true;
  return true;
}

// The counters are loaded one after another, so a reading taken during a send may not add up.
gsd_net_shim_counts gsd_net_shim_get_counts() {
  gsd_net_shim_counts c;
  if (!g_installed) return c;
  c.sent = g_counts.sent;
  c.dropped = g_counts.dropped;
  c.cut = g_counts.cut;
  c.duplicated = g_counts.duplicated;
  c.delayed = g_counts.delayed;
  c.reloads = g_counts.reloads;
  return c;
}
