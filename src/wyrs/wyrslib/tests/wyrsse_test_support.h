// The engine's test fixture: the engine core without the agent socket, the
// agent's timer table for delayed events, the test actions' record, and
// .smd files written into the test's instance directory.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "qdwin/node.h"
#include "wyrs_engine.h"

namespace wyrsse_test {

inline std::string record() {
  void* h = dlopen(qdwin::library_path("wyrsse_test_actions.dll").c_str(), RTLD_NOW);
  auto fn = h ? reinterpret_cast<std::string (*)()>(dlsym(h, "wyrsse_test_record")) : nullptr;
  return fn ? fn() : std::string("(no test actions)");
}

inline std::string write_smd(const std::string& name, const std::string& text) {
  const std::string path = qdwin::instance_dir() + "/" + name;
  std::ofstream(path) << text;
  return path;
}

// Polls until done() holds, at most ms; true when it held.
inline bool eventually(const std::function<bool()>& done, int ms = 5000) {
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

class Engine : public ::testing::Test {
 protected:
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
  // Runs the agent's due timers for ms (the main loop's part in a test).
  static void run_timers(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      SetSelectTimeout(2000);
      MainLoop();
    }
  }
};

}  // namespace wyrsse_test
