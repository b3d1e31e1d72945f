// The engine's test fixture: the engine core without the agent socket, the
// agent's timer table for delayed events, the test actions' record, and
// .smd files written into the test's instance directory.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "qdwin/node.h"
#include "qdtest_seam.h"
#include "wyrs_engine.h"
#include "wyrsse_os.h"

namespace wyrsse_test {

// Second-based waits run ten times faster; a given-up action may run on for
// 400 ms.  Set before the engine first reads them.
inline const int kEnvironment = (setenv("QD_WYRS_TIME_DIVISOR", "10", 1),
                                 setenv("QD_WYRS_CANCEL_BOUND_MS", "400", 1), 0);

// Whether the record holds the line (a line's start).
inline bool recorded(const std::string& line);

inline std::string record() {
  void* h = dlopen(qdwin::library_path("wyrsse_test_actions.dll").c_str(), RTLD_NOW);
  auto fn = h ? reinterpret_cast<std::string (*)()>(dlsym(h, "wyrsse_test_record")) : nullptr;
  return fn ? fn() : std::string("(no test actions)");
}

inline bool recorded(const std::string& line) {
  const std::string r = "\n" + record();
  return r.find("\n" + line) != std::string::npos;
}

inline std::string write_smd(const std::string& name, const std::string& text) {
  const std::string path = qdwin::instance_dir() + "/" + name;
  std::ofstream(path) << text;
  return path;
}

// Polls until done() holds, at most ms; true when it held.  The bound only
// catches a wedged engine: a passing test never waits it out, and on a
// loaded host (the whole suite in parallel on two processors, sanitizers)
// one step of a machine can take seconds, so it is generous.
inline bool eventually(const std::function<bool()>& done, int ms = 20000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

inline std::string state_of(const char* machine) {
  SmMachineRef m = FindMachineRef(machine);
  SmState* s = m ? m->current_state.load() : nullptr;
  return s ? s->name : "[NULL]";
}

// The process ends a test sees instead of taking: the last code given.
inline std::atomic<int> exit_code{-100};

class Engine : public ::testing::Test {
 protected:
  // The engine's seam is in place before the engine's threads start and
  // back after they end.
  Engine() {
    exit_code = -100;
    os_->exit_process = [](int code) { exit_code = code; };
  }
  qdtest::scoped_os<wyrsse_os_calls> os_{wyrsse_os, wyrsse_reset_os};
  void SetUp() override {
    ASSERT_EQ(CreateCallbackTables(), 0);
    ASSERT_EQ(SM_InitializeCore(), 0);
    clear_record();
  }
  void TearDown() override { SM_ShutdownCore(); }
  static void clear_record() {
    void* h = dlopen(qdwin::library_path("wyrsse_test_actions.dll").c_str(), RTLD_NOW);
    auto fn = h ? reinterpret_cast<void (*)()>(dlsym(h, "wyrsse_test_clear")) : nullptr;
    if (fn) fn();
  }
  // Runs the agent's main loop (its timers) on this thread for ms.
  static void run_timers(int ms) {
    const timeval stop{ms / 1000, (ms % 1000) * 1000};
    AddTimer("wyrsse-test-stop", 0, &stop, [](void*) {
      ExitMainLoop(0);
      return 0;
    }, nullptr);
    RunMainLoop();
  }
};

}  // namespace wyrsse_test
