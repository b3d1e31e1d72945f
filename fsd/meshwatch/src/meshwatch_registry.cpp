// The switch service's registry settings (meshwatch_registry.h).
#include "fsd/meshwatch_registry.h"

#include <cstring>
#include <string>

#include "fsd/meshwatch_trace.h"
#include "qdwin/registry.h"

namespace fsd {
namespace {

using namespace qdwin;

constexpr const char* kParameters = "SYSTEM\\CurrentControlSet\\Services\\MERVOX_VR2_PCI\\meshmgr Parameters";
constexpr const char* kServiceKey = "SYSTEM\\CurrentControlSet\\Services\\MERVOX_VR2_PCI";
constexpr const char* kEventLog = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application";

void failed(const char* function, const std::string& name, long code) {
  TraceMessage(16, function, kTraceStringNumber, name.c_str(), code);
}

// Slots count from 0, so slot 0 with "Required" gives the parameters path followed by
// \Adapter0\Required. CreateMeshwatchKeys makes only Adapter0 and Adapter1, so for another slot
// the open fails unless something else made the key.
std::string adapter_key(int slot, const char* part) {
  return std::string(kParameters) + "\\Adapter" + std::to_string(slot) + "\\" + part;
}

long open_key(const std::string& path, REGSAM sam, HKEY* key) {
  return RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, sam, key);
}

long set_dword(HKEY key, const char* name, uint32_t v) {
  return RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
}

// The stored length counts the NUL: "abc" is written as 4 bytes. CreateMeshwatchKeys and
// CreateRegistryEventLogKeys store their paths without it, so a reader cannot count on finding
// one.
long set_string(HKEY key, const char* name, const char* text) {
  return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                        static_cast<DWORD>(std::strlen(text) + 1));
}

// Reads a string value of at most size bytes into out (NUL-terminated).
long get_string(HKEY key, const char* name, char* out, DWORD size) {
  DWORD got = size, type = 0;
  long rc = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(out), &got);
  if (rc != 0) {
    out[0] = '\0';
    return rc;
  }
  // The registry does not promise a terminator, so one is added here. A 16-character name stored
  // with its NUL fills a 17-byte buffer: got is 17, drops to 16, and out[16] becomes the NUL with
  // the name whole. A value that fills the buffer without a NUL loses its last byte.
  if (got >= size) got = size - 1;
  out[got] = '\0';
  return 0;
}

// One 32-bit value of AdapterN\Optional.
long set_optional(const char* function, int slot, const char* name, uint32_t value) {
  HKEY key = nullptr;
  std::string path = adapter_key(slot, "Optional");
  long rc = open_key(path, KEY_WRITE, &key);
  if (rc != 0) {
    failed(function, path, rc);
    return rc;
  }
  rc = set_dword(key, name, value);
  if (rc != 0) failed(function, name, rc);
  RegCloseKey(key);
  return rc;
}

}  // namespace

// Reads what it can and returns the code of the last failure, or 0 when each read worked. If the
// Required key does not open, the fields from it stay as the caller had them, so a caller that
// goes on regardless should pass a zeroed struct. SCAN_PERIOD is not read here.
long GetMeshwatchValues(int slot, MeshwatchValues* v) {
  const char* fn = "GetMeshwatchValues";
  HKEY key = nullptr;
  long rc = open_key(kParameters, KEY_READ, &key);
  if (rc != 0) {
    failed(fn, kServiceKey, rc);
    return rc;
  }
  // last is not cleared by later successes: INSTALLPATH failing with 2 and the rest succeeding
  // still returns 2.
  long last = get_string(key, "INSTALLPATH", v->INSTALLPATH, sizeof v->INSTALLPATH);
  if (last != 0) failed(fn, "INSTALLPATH", last);
  RegCloseKey(key);
  std::string path = adapter_key(slot, "Required");
  rc = open_key(path, KEY_READ, &key);
  if (rc != 0) {
    failed(fn, path, rc);
    return rc;
  }
  DWORD size = sizeof v->SWITCH_NODE_NUMBER, type = 0;
  rc = RegQueryValueExA(key, "SWITCH_NODE_NUMBER", nullptr, &type,
                        reinterpret_cast<BYTE*>(&v->SWITCH_NODE_NUMBER), &size);
  // An unreadable node number becomes 256 and the reads go on, but the result still carries the
  // error.
  if (rc != 0) {
    v->SWITCH_NODE_NUMBER = 256;
    last = rc;
  }
  // A name over 16 characters does not fit the 17 bytes: the read fails (234).
  if ((rc = get_string(key, "SWITCH_FABRIC_NAME", v->SWITCH_FABRIC_NAME, sizeof v->SWITCH_FABRIC_NAME)) != 0)
    last = rc;
  if ((rc = get_string(key, "TOP_FILE", v->TOP_FILE, sizeof v->TOP_FILE)) != 0) last = rc;
  RegCloseKey(key);
  return last;
}

long GetRegistryFencedState(int adapter, int* fenced) {
  const char* fn = "GetRegistryFencedState";
  HKEY key = nullptr;
  // adapter counts from 1 here while the keys count from 0: 1 reads Adapter0, and any other number
  // reads Adapter1.
  std::string path = adapter_key(adapter == 1 ? 0 : 1, "Optional");
  long rc = open_key(path, KEY_READ, &key);
  if (rc != 0) {
    failed(fn, path, rc);
    return rc;
  }
  uint32_t v = 0;
  DWORD size = sizeof v, type = 0;
  rc = RegQueryValueExA(key, "FENCED_STATE", nullptr, &type, reinterpret_cast<BYTE*>(&v), &size);
  RegCloseKey(key);
  // On failure *fenced is left untouched, so the caller must test the result before using it;
  // answer_hello does so with &&.
  if (rc != 0) {
    failed(fn, "FENCED_STATE", rc);
    return rc;
  }
  *fenced = v != 0 ? 1 : 0;
  return 0;
}

long SetAdapterFencedState(int slot, int state) {
  if (state != 0 && state != 1) return -1;
  // A failed write is reported with its code (it used to pass as success).
  return set_optional("SetAdapterFencedState", slot, "FENCED_STATE", static_cast<uint32_t>(state));
}

long SetDebugFlag(int slot, uint32_t value) { return set_optional("SetDebugFlag", slot, "DEBUG_FLAG", value); }

long setNoRecoveryModeInRegistry(int slot, uint32_t value) {
  return set_optional("setNoRecoveryModeInRegistry", slot, "NO_RECOVERY_MODE_FLAG", value);
}

long SetFabricName(int slot, const char* name) {
  HKEY key = nullptr;
  std::string path = adapter_key(slot, "Required");
  long rc = open_key(path, KEY_WRITE, &key);
  if (rc != 0) {
    failed("SetFabricName", path, rc);
    return rc;
  }
  // The length is not checked here: GetMeshwatchValues can read back at most 16 characters, so the
  // caller has to enforce that, as serve does before calling.
  rc = set_string(key, "SWITCH_FABRIC_NAME", name);
  if (rc != 0) failed("SetFabricName", "SWITCH_FABRIC_NAME", rc);
  RegCloseKey(key);
  return rc;
}

long SetMeshwatchValues(int slot, const MeshwatchValues& v, char* failed_name) {
  const char* fn = "SetMeshwatchValues";
  HKEY key = nullptr;
  std::string path = adapter_key(slot, "Required");
  long rc = open_key(path, KEY_WRITE, &key);
  if (rc != 0) {
    failed(fn, path, rc);
    return rc;
  }
  const char* name = "SWITCH_NODE_NUMBER";
  rc = set_dword(key, name, v.SWITCH_NODE_NUMBER);
  // name follows the value being written, since it is assigned within each call. The first failure
  // stops the rest: if SCAN_PERIOD fails, the node number is already stored, the two strings are
  // not written, and name still says SCAN_PERIOD.
  if (rc == 0) rc = set_dword(key, name = "SCAN_PERIOD", v.SCAN_PERIOD);
  if (rc == 0) rc = set_string(key, name = "SWITCH_FABRIC_NAME", v.SWITCH_FABRIC_NAME);
  if (rc == 0) rc = set_string(key, name = "TOP_FILE", v.TOP_FILE);
  if (rc != 0) {
    failed(fn, std::strcmp(name, "TOP_FILE") == 0 ? "" : name, rc);
    // failed_name may be null; otherwise it needs 19 bytes for the longest name,
    // SWITCH_NODE_NUMBER or SWITCH_FABRIC_NAME, with its NUL. It is not set when the key itself
    // failed to open.
    if (failed_name) std::strcpy(failed_name, name);
  }
  RegCloseKey(key);
  return rc;
}

long CreateMeshwatchKeys(const char* install_dir) {
  const char* fn = "CreateMeshwatchKeys";
  HKEY services = nullptr;
  long rc = open_key("System\\CurrentControlSet\\Services", KEY_ALL_ACCESS, &services);
  if (rc != 0) {
    failed(fn, "System\\CurrentControlSet\\Services", rc);
    return rc;
  }
  // Each key created or opened below the one before; the first failure ends it.
  const char* chain[][2] = {{"", "MERVOX_VR2_PCI"},
                            {"MERVOX_VR2_PCI", "meshmgr Parameters"},
                            {"MERVOX_VR2_PCI\\meshmgr Parameters", "Adapter0"},
                            {"MERVOX_VR2_PCI\\meshmgr Parameters\\Adapter0", "Required"},
                            {"MERVOX_VR2_PCI\\meshmgr Parameters\\Adapter0", "Optional"},
                            {"MERVOX_VR2_PCI\\meshmgr Parameters", "Adapter1"},
                            {"MERVOX_VR2_PCI\\meshmgr Parameters\\Adapter1", "Required"},
                            {"MERVOX_VR2_PCI\\meshmgr Parameters\\Adapter1", "Optional"}};
  for (size_t i = 0; i < sizeof chain / sizeof chain[0]; ++i) {
    // An empty parent gives the bare name; entry 3 gives MERVOX_VR2_PCI\meshmgr
    // Parameters\Adapter0\Required. Each path starts from services, so no handle from an earlier
    // round is needed.
    std::string sub = chain[i][0][0] ? std::string(chain[i][0]) + "\\" + chain[i][1] : chain[i][1];
    HKEY k = nullptr;
    // RegCreateKeyExA opens a key that is already there and keeps its values, so running this
    // again over an existing setup works; after a failure the keys made so far remain.
    rc = RegCreateKeyExA(services, sub.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
    if (rc != 0) {
      if (i + 1 < sizeof chain / sizeof chain[0]) failed(fn, chain[i][1], rc);
      RegCloseKey(services);
      return rc;
    }
    RegCloseKey(k);
  }
  RegCloseKey(services);
  HKEY params = nullptr;
  rc = open_key(kParameters, KEY_WRITE, &params);
  if (rc != 0) {
    failed(fn, "meshmgr Parameters", rc);
    return rc;
  }
  // INSTALLPATH is kept without its NUL.
  rc = RegSetValueExA(params, "INSTALLPATH", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(install_dir),
                      static_cast<DWORD>(std::strlen(install_dir)));
  if (rc != 0) failed(fn, "INSTALLPATH", rc);
  RegCloseKey(params);
  return rc;
}

long CreateRegistryEventLogKeys(const char* message_file) {
  const char* fn = "CreateRegistryEventLogKeys";
  HKEY app = nullptr, src = nullptr;
  long rc = open_key(kEventLog, KEY_ALL_ACCESS, &app);
  if (rc != 0) {
    failed(fn, kEventLog, rc);
    return rc;
  }
  rc = RegCreateKeyExA(app, kServiceName, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &src, nullptr);
  RegCloseKey(app);
  if (rc != 0) {
    failed(fn, kServiceName, rc);
    return rc;
  }
  rc = RegSetValueExA(src, "EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(message_file),
                      static_cast<DWORD>(std::strlen(message_file)));
  if (rc != 0) failed(fn, message_file, rc);
  rc = set_dword(src, "TypesSupported", 7);
  if (rc != 0) failed(fn, "TypesSupported", rc);
  RegCloseKey(src);
  return rc;
}

long DeleteRegistryEventLogKeys() {
  HKEY app = nullptr;
  long rc = open_key(kEventLog, KEY_ALL_ACCESS, &app);
  if (rc != 0) {
    failed("DeleteRegistryEventLogKeys", kEventLog, rc);
    return rc;
  }
  HKEY src = nullptr;
  // The five values go first, their results ignored because some may be absent:
  // CreateRegistryEventLogKeys writes only two of them. If the key does not open, the deletion
  // below is still tried and its code is what the caller gets.
  if (RegOpenKeyExA(app, kServiceName, 0, KEY_ALL_ACCESS, &src) == 0) {
    for (const char* v : {"EventMessageFile", "CategoryMessageFile", "ParameterMessageFile", "CategoriesCount",
                          "TypesSupported"})
      RegDeleteValueA(src, v);
    RegCloseKey(src);
  }
  rc = RegDeleteKeyA(app, kServiceName);
  RegCloseKey(app);
  return rc;
}

}  // namespace fsd
