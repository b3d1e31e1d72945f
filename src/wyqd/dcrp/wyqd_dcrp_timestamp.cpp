// wyqd_dcrp_timestamp.cpp: the registry time stamp, the REG_DWORD
// "TimeStamp" of HKLM\Cluster\Tallowmere, and the entry and exit records
// of the replication functions.
//
// The instance holds no key between calls: a key held open for the life
// of the process would make the hive's unmount fail (the bring-up of MSCS
// unmounts it), so every read and write opens "Cluster\Tallowmere" for
// itself.
#include <string.h>

#include <atomic>

#include "qdgl_exc.h"
#include "qdwin/registry.h"
#include "wyqd_dcrp.h"
#include "wyqd_dcrp_trace.h"
#include "wyqd_trace.h"
#include "wytr.h"

using namespace qdwin;

wyqd_dcrp_traced::wyqd_dcrp_traced(uint32_t nn, const char* function)
    : hook_(0x69010000u | (nn << 8)), function_(function) {
  if (trcevents & 0x1000u) {
    wytr_event{hook_}(0x65000000u, "Entry %s", function_);
    wyqd_trace("Entry %s", function_);
  }
}

wyqd_dcrp_traced::~wyqd_dcrp_traced() {
  if (!done_) exit(0xFFFFFFFFu);
}

uint32_t wyqd_dcrp_traced::exit(uint32_t rc) {
  done_ = true;
  if (trcevents & 0x3000u) {
    wytr_event{hook_ + 1}(0x65000000u, "Exit %s rc = %d", function_, static_cast<int>(rc));
    wyqd_trace("Exit %s rc = %d", function_, static_cast<int>(rc));
  }
  return rc;
}

namespace {

constexpr const char* kKey = "Cluster\\Tallowmere";

[[noreturn]] void fail(const char* text) { throw exc_assertion_failed_t(__FILE__, __LINE__, text); }

// "TimeStamp" through a key opened with access; the open's and the read's
// failures throw the given texts.
uint32_t read_stamp(REGSAM access, const char* open_text, const char* read_text) {
  HKEY key = nullptr;
  LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, access, &key);
  if (rc != 0 || key == nullptr) fail(open_text);
  DWORD value = 0, type = 0, size = sizeof value;
  rc = RegQueryValueExA(key, "TimeStamp", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  RegCloseKey(key);
  if (rc != 0 || size != sizeof value) fail(read_text);
  return value;
}

}  // namespace

wyqd_dcrp_timestamp::wyqd_dcrp_timestamp() {
  HKEY key = nullptr;
  LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_ALL_ACCESS, &key);
  if (rc != 0 || key == nullptr) fail("assertion failed: rc == ERROR_SUCCESS && _hKey");
  RegCloseKey(key);
  get();
}

wyqd_dcrp_timestamp& wyqd_dcrp_timestamp::timestamp() {
  // A failed construction throws and is tried again on the next call.
  static wyqd_dcrp_timestamp* t = new wyqd_dcrp_timestamp();
  return *t;
}

uint32_t wyqd_dcrp_timestamp::get() {
  cached_ = read_stamp(KEY_ALL_ACCESS, "assertion failed: rc == ERROR_SUCCESS",
                       "assertion failed: rc == ERROR_SUCCESS");
  wyqd_trace("timestamp = %d", static_cast<int>(cached_));
  return cached_;
}

uint32_t wyqd_dcrp_timestamp::peek() {
  return read_stamp(KEY_READ, "assertion failed: rc1 == ERROR_SUCCESS && hKey",
                    "assertion failed: rc2 == ERROR_SUCCESS");
}

void wyqd_dcrp_timestamp::set(uint32_t value) {
  wyqd_trace("timestamp = %d", static_cast<int>(value));
  HKEY key = nullptr;
  LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_ALL_ACCESS, &key);
  if (rc == 0) {
    DWORD v = value;
    rc = RegSetValueExA(key, "TimeStamp", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
    RegCloseKey(key);
  }
  if (rc != 0) {
    wyqd_trace("rc %d, GetLastError %d\n", static_cast<int>(rc), static_cast<int>(get_last_error()));
    fail("assertion failed: rc == ERROR_SUCCESS");
  }
  cached_ = value;
}

namespace {
std::atomic<bool> g_stale{false};
}  // namespace

void wyqd_dcrp_timestamp_stale() { g_stale.store(true); }

void wyqd_dcrp_timestamp::inc(uint32_t delta) {
  wyqd_trace("delta = %d", static_cast<int>(delta));
  // From the cache, unless a replaced hive brought its own stamp.
  if (g_stale.exchange(false)) get();
  set(cached_ + delta);
}
