// The core wrapper's test host: a replicated map server.  It joins a group
// through qdgl_gs, runs a service thread that reads every text the wrapper
// hands it on the callback peer and answers it, and lets any number of
// proposer threads send requests through the proposal peer.
//
// Requests (text; the wrapper adds the NUL):
//   "set <k> <v>"  map[k] = v, reply "ok"
//   "get <k>"      reply "value <v>" (empty v when k is not set)
//   "reply <n>"    reply of n bytes with its NUL ('r' repeated)
//   anything else  reply "len <bytes of the request with its NUL>"
// Every n_phase text that does not start a message (joins, leaves, later
// phases) is answered with an empty reply and approve; outcomes and other
// texts with a blocking end.  An "approved" text commits the proposal
// peer's cluster state (set_state()); "shutdown" and "leave local" end the
// service thread.  A text broken off by the wrapper's abort is dropped and
// the outcome that follows is read from the same stream.
//
// Threads: start() and stop() on one thread; propose() on any; the
// observers (texts, map, counts) on any.  Every wait of the observers is
// bounded.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qdgl_gs_peer.h"
#include "qdgl_gscb.h"

namespace gshost {

// The cluster-enabled semaphore, counting its posts.
class counting_sema : public qdgl_sync_sema_shared {
 public:
  explicit counting_sema(const std::string& name)
      : qdgl_sync_sema_shared(name.c_str(), qdgl_action_create_or_open) {}
  void post() override {
    ++posts;
    qdgl_sync_sema_shared::post();
  }
  std::atomic<int> posts{0};
};

class map_host {
 public:
  map_host() : enabled_("qdgl_gs_host_enabled_" + std::to_string(getpid())) {}
  ~map_host() { stop(); }

  // Makes the callback peer, joins the group (throws what the wrapper
  // throws) and starts the service thread.
  void start(const char* group, unsigned long timer_base_ms) {
    qdgl_gs_callback::callback();
    service_ = std::thread([this] { serve(); });
    qdgl_gs_proposal::qdgl_group(group, timer_base_ms, &enabled_);
  }

  // Ends the service thread (a text of its own when it still serves).
  void stop() {
    if (!service_.joinable()) return;
    if (!service_done_.load()) {
      qdgl_gs_peer_request q(qdgl_gs_callback::callback(), qdgl_gs_peer_request::blocking);
      static_cast<qdgl_output&>(q) << "exit";
      q.end_of_request();
    }
    service_.join();
  }

  // Sends one request and returns the outcome text the proposer reads.
  std::string propose(const std::string& text) {
    qdgl_gs_peer_request q(proposal(), qdgl_gs_peer_request::non_blocking);
    for (char c : text) q.put_char(c);
    q.end_of_request();
    std::string out;
    for (size_t i = 0; i < (1u << 20); ++i) {
      const char c = q.get_char();
      if (c == '\0') break;
      out.push_back(c);
    }
    return out;
  }

  static qdgl_gs_proposal& proposal() {
    return qdgl_gs_proposal::qdgl_group(nullptr, 1000, nullptr);
  }

  // Observers.
  std::vector<std::string> texts() const {
    std::lock_guard<std::mutex> l(m_);
    return texts_;
  }
  std::map<std::string, std::string> map() const {
    std::lock_guard<std::mutex> l(m_);
    return map_;
  }
  int served() const { return served_.load(); }
  int aborts() const { return aborts_.load(); }
  int enabled_posts() const { return enabled_.posts.load(); }
  bool service_done() const { return service_done_.load(); }
  // Waits up to ms until some text the service read satisfies pred.
  bool wait_text(const std::function<bool(const std::string&)>& pred, int ms = 10000) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, std::chrono::milliseconds(ms), [&] {
      for (const auto& t : texts_)
        if (pred(t)) return true;
      return false;
    });
  }
  // Waits up to ms until the service has read text t n times.
  bool wait_count(const std::string& t, size_t n, int ms = 10000) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, std::chrono::milliseconds(ms), [&] {
      size_t k = 0;
      for (const auto& s : texts_) k += s == t;
      return k >= n;
    });
  }
  bool wait_done(int ms = 10000) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, std::chrono::milliseconds(ms), [&] { return service_done_.load(); });
  }

 private:
  static bool starts(const std::string& t, const char* p) { return t.rfind(p, 0) == 0; }

  // One text up to its NUL (bounded).
  static std::string read_text(qdgl_input& in) {
    std::string t;
    for (size_t i = 0; i < (1u << 22); ++i) {
      const char c = in.get_char();
      if (c == '\0') break;
      t.push_back(c);
    }
    return t;
  }

  void record(const std::string& t) {
    std::lock_guard<std::mutex> l(m_);
    texts_.push_back(t);
    cv_.notify_all();
  }

  // The reply of a request that starts a message.
  std::string answer(const std::string& request) {
    std::lock_guard<std::mutex> l(m_);
    if (starts(request, "set ")) {
      const size_t sp = request.find(' ', 4);
      map_[request.substr(4, sp - 4)] = sp == std::string::npos ? "" : request.substr(sp + 1);
      return "ok";
    }
    if (starts(request, "get ")) return "value " + map_[request.substr(4)];
    if (starts(request, "reply ")) {
      const long n = std::stol(request.substr(6));
      return std::string(n > 1 ? static_cast<size_t>(n - 1) : 0, 'r');
    }
    return "len " + std::to_string(request.size() + 1);
  }

  // Handles one text; false when the service ends.
  bool handle(const std::string& t, qdgl_gs_peer_reply& r) {
    record(t);
    if (starts(t, "n_phase ")) {
      // "n_phase <phase> <how> <provider> <kind> ..."
      size_t pos = 0;
      std::vector<std::string> w;
      for (int i = 0; i < 5 && pos != std::string::npos; ++i) {
        const size_t sp = t.find(' ', pos);
        w.push_back(t.substr(pos, sp == std::string::npos ? std::string::npos : sp - pos));
        pos = sp == std::string::npos ? sp : sp + 1;
      }
      std::string reply;
      bool go_on = true;
      if (w.size() == 5 && w[1] == "1" && w[4] == "message") {
        reply = answer(pos == std::string::npos ? "" : t.substr(pos));
        ++served_;
      } else if (w.size() == 5 && w[1] == "1" && w[4] == "leave" &&
                 t.find(" leave local ") != std::string::npos) {
        go_on = false;
      }
      for (char c : reply) r.put_char(c);
      r.end_of_reply(GVK_VOTE_APPROVE, qdgl_gs_peer_reply::non_blocking);
      return go_on;
    }
    if (starts(t, "approved ")) proposal().set_state();
    r.end_of_reply(GVK_VOTE_APPROVE, qdgl_gs_peer_reply::blocking);
    return !(t == "shutdown" || t == "exit");
  }

  void serve() {
    qdgl_gs_callback& cb = qdgl_gs_callback::callback();
    bool go_on = true;
    while (go_on) {
      qdgl_gs_peer_reply r(cb, qdgl_gs_peer_reply::blocking);
      for (int texts = 0; go_on && texts < 4; ++texts) {
        try {
          go_on = handle(read_text(r), r);
          break;
        } catch (const exc_unexpected_end_of_input_t&) {
          ++aborts_;  // the outcome follows in the same stream
        }
      }
    }
    service_done_ = true;
    std::lock_guard<std::mutex> l(m_);
    cv_.notify_all();
  }

  counting_sema enabled_;
  std::thread service_;
  std::atomic<bool> service_done_{false};
  std::atomic<int> served_{0};
  std::atomic<int> aborts_{0};
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> texts_;
  std::map<std::string, std::string> map_;
};

}  // namespace gshost
