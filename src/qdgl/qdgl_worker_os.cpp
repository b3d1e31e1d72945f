// Starting, ending and keeping the worker threads of the task doer and the
// timer.
#include "qdgl_worker_os.h"

#include <chrono>
#include <system_error>
#include <utility>
#include <vector>

#include "qdwin/errors.h"

QDGL_NAMESPACE_BEGIN

namespace {

bool start_thread(std::thread* thread, void (*function)(void*), void* argument) {
  try {
    *thread = std::thread(function, argument);
    return true;
  } catch (const std::system_error& e) {
    qdwin::set_last_error(qdwin::error_from_errno(e.code().value()));
  } catch (...) {
    qdwin::set_last_error(qdwin::ERROR_NOT_ENOUGH_MEMORY);
  }
  return false;
}

qdgl_worker_os_calls real_calls() { return {start_thread}; }

// The kept workers.  Made on first use, so it goes at exit before the
// objects that were made earlier (the platform's among them).
struct orphanage {
  ~orphanage() {
    std::lock_guard<std::mutex> g(m);
    for (auto& o : kept) {
      if (o.first.get_id() == std::this_thread::get_id()) {
        o.first.detach();  // exit called by the worker itself
      } else if (o.second->wait(2000)) {
        o.first.join();
      } else {
        o.first.detach();
      }
    }
  }
  std::mutex m;
  std::vector<std::pair<std::thread, std::shared_ptr<qdgl_worker_done>>> kept;
};

orphanage& orphans() {
  static orphanage o;
  return o;
}

}  // namespace

qdgl_worker_os_calls& qdgl_worker_os() {
  static qdgl_worker_os_calls calls = real_calls();
  return calls;
}

void qdgl_worker_reset_os() { qdgl_worker_os() = real_calls(); }

void qdgl_worker_done::set() {
  std::lock_guard<std::mutex> g(m_);
  done_ = true;
  cv_.notify_all();
}

bool qdgl_worker_done::wait(long ms) {
  std::unique_lock<std::mutex> g(m_);
  if (ms < 0) {
    cv_.wait(g, [this] { return done_; });
    return true;
  }
  return cv_.wait_for(g, std::chrono::milliseconds(ms), [this] { return done_; });
}

void qdgl_worker_orphan(std::thread&& thread, std::shared_ptr<qdgl_worker_done> done) {
  orphanage& o = orphans();
  std::lock_guard<std::mutex> g(o.m);
  // Those already done are joined now, so the list stays short.
  for (size_t i = 0; i < o.kept.size();) {
    if (o.kept[i].second->wait(0)) {
      o.kept[i].first.join();
      o.kept.erase(o.kept.begin() + static_cast<long>(i));
    } else {
      ++i;
    }
  }
  try {
    o.kept.emplace_back(std::move(thread), std::move(done));
  } catch (...) {
    thread.detach();
  }
}

QDGL_NAMESPACE_END
