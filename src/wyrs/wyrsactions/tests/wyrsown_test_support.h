// Test support of the ownership actions' tests over wyrssm_fakes.h.
#pragma once

#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "wyrssm_fakes.h"
#include "wyrssm_propose.h"

namespace wyrsown_test {

// Ends every protocol this node proposes at once (as its approval would:
// the submission event set), so that a report or message returns.
class protocols_end {
 public:
  protocols_end()
      : thread_([this] {
          while (!stop_) {
            wyrssm_submission_event_set();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  ~protocols_end() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The results reported to requesters so far ("RC wyrsclsm <record>"
// messages): the record's first words, node, instance, handle and rc, and
// with last_error the fifth.
inline std::vector<std::string> reports(bool last_error = true) {
  std::vector<std::string> out;
  for (const auto& c : wyrssm_test::the_gvk().of("message")) {
    if (c.text.rfind("RC wyrsclsm ", 0) != 0) continue;
    std::istringstream words(c.text.substr(12));
    std::string w, text;
    for (int i = 0; i < (last_error ? 5 : 4) && words >> w; ++i) text += (i ? " " : "") + w;
    out.push_back(text);
  }
  return out;
}

}  // namespace wyrsown_test
