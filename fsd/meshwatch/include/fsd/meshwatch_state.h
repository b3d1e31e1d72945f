// The switch service's process-wide state, which its stages share: the
// stop flag, the found adapters with their status buffers and own
// addresses (under the status lock), the command and discovery ports, the
// computer name, and the scaling of the service's long waits.
//
// Threads: every thread of the service.  Fields marked "status lock" are
// read and written only under status_lock; the atomics anywhere; the rest
// is written once at start-up before the threads that read it start.
//
// Invariants:
//   1. stopping goes false -> true once (ServiceExit) and never back.
//   2. An adapter's found flag is set at start-up only; the command
//      server may clear it (its first status query failed), never set it.
//   3. command_port is 0 until the command listener is bound; no hello is
//      answered before.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

#include "fsd/fsd_protocol.h"

namespace fsd {

struct adapter_state {
  std::atomic<bool> found{false};
  MeshmgrResponse status;           // status lock: the adapter's latest status
  uint32_t own_switch = 0;          // status lock: first octet most significant
  uint32_t own_external = 0;        // status lock
};

struct service_state {
  std::atomic<bool> stopping{false};    // invariant 1
  std::recursive_mutex status_lock;     // both adapters' status buffers
  std::recursive_mutex party_lock;      // both registration tables
  adapter_state adapters[2];            // adapter 1 in slot 0
  std::atomic<int> found_count{0};
  std::atomic<uint16_t> command_port{0};  // invariant 3, host order
  std::atomic<uint16_t> discovery_port{0};  // host order, set by the receiver
  char computer_name[16] = {};
  bool enclosure_active = false;  // the alert object found an enclosure (meshwatch_alerts.h)
};

service_state& mw();

// A product wait of ms milliseconds, divided by QD_MESHWATCH_TIME_DIVISOR
// (1 to 1000; tests only), at least 1 ms.
long scaled_ms(long ms);

// Sleeps ms (already scaled) in slices, returning early once stopping.
void sleep_unless_stopping(long ms);

// The adapter's traced names: "one"/"two" and "One"/"Two".
inline const char* adapter_word(int slot) { return slot == 0 ? "one" : "two"; }
inline const char* adapter_Word(int slot) { return slot == 0 ? "One" : "Two"; }

// "a.b.c.d" of an address held first octet most significant.
const char* dotted_text(uint32_t address, char out[16]);

}  // namespace fsd
