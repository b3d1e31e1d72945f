// wyrssm_event.h: a manual-reset event of the library (created reset):
// signal() releases every waiter until reset(); any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

class wyrssm_event {
 public:
  void signal() {
    {
      std::lock_guard<std::mutex> l(m_);
      set_ = true;
    }
    cv_.notify_all();
  }
  void reset() {
    std::lock_guard<std::mutex> l(m_);
    set_ = false;
  }
  bool is_set() {
    std::lock_guard<std::mutex> l(m_);
    return set_;
  }
  void wait() {
    std::unique_lock<std::mutex> l(m_);
    cv_.wait(l, [this] { return set_; });
  }
  // Waits at most ms: true when the event is set.
  bool wait_for(long ms) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, std::chrono::milliseconds(ms), [this] { return set_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool set_ = false;
};
