// The daemon's process exit and its trace-stream lock.
#include "GsdExit.h"

#include "qdgsd_exit_os.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>

#include "TraceStream.h"

namespace {

std::mutex& TraceLock() {
  static std::mutex* lock = new std::mutex;  // never destroyed
  return *lock;
}

thread_local bool tHeld = false;
std::atomic<bool> gExiting{false};

// How long an exiting thread waits for the main thread to finish its line.
constexpr int kExitLockWaitMs = 2000;

void RealProcessEnd(int code) { _exit(code); }

}  // namespace

qdgsd_exit_os_calls& qdgsd_exit_os() {
  static qdgsd_exit_os_calls calls = {RealProcessEnd};
  return calls;
}

void qdgsd_exit_reset_os() { qdgsd_exit_os() = {RealProcessEnd}; }

void TraceStreamLockTake() {
  if (tHeld) return;
  TraceLock().lock();
  tHeld = true;
}

void TraceStreamLockGive() {
  if (!tHeld) return;
  tHeld = false;
  TraceLock().unlock();
}

bool TraceStreamLockTakeFor(int ms) {
  if (tHeld) return true;
  // Polled, so that every way of taking the lock is a plain lock or
  // try_lock (which thread checkers follow).
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!TraceLock().try_lock()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  tHeld = true;
  return true;
}

bool TraceStreamLockHeld() { return tHeld; }

void GsdExit(int code) {
  if (gExiting.exchange(true)) {
    // Another thread is ending the process already.
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  bool locked = TraceStreamLockTakeFor(kExitLockWaitMs);
  if (locked) traceStreamExitroutine();
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  qdgsd_exit_os().processEnd(code);
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));  // a test's end may return
}
