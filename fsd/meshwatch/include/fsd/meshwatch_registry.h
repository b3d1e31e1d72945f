// The switch service's registry settings: below
// HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\MERVOX_VR2_PCI the key
// "meshmgr Parameters" (INSTALLPATH) with, per adapter N (0 for adapter 1,
// 1 for adapter 2), AdapterN\Required (SWITCH_NODE_NUMBER, SCAN_PERIOD,
// SWITCH_FABRIC_NAME, TOP_FILE) and AdapterN\Optional (FENCED_STATE,
// DEBUG_FLAG, NO_RECOVERY_MODE_FLAG); and the event-log source
// ...\EventLog\Application\MERVOX_VR2_PCI.
//
// Every failure is traced with message 16 naming the key or value; results
// are Win32 codes (0 success) unless said otherwise.  Any thread may call;
// each caller reads into its own record (the functions keep no state).
#pragma once
#include <cstdint>

namespace fsd {

inline constexpr const char* kServiceName = "MERVOX_VR2_PCI";
inline constexpr const char* kDisplayName = "Mervox VR2 Switch Manager Service";

// One adapter's values, fields in their order.
struct MeshwatchValues {
  char INSTALLPATH[128];
  uint32_t SWITCH_NODE_NUMBER;
  uint32_t SCAN_PERIOD;
  char SWITCH_FABRIC_NAME[17];
  char TOP_FILE[128];
};

// Fills the record of slot 0 or 1.  A missing SWITCH_NODE_NUMBER reads as
// 256, a missing name as empty; each missing value (or a fabric name over
// 16 characters) makes the result nonzero: the last error remembered.
long GetMeshwatchValues(int slot, MeshwatchValues* values);

// *fenced = FENCED_STATE != 0 of adapter 1 or 2; unchanged on failure.
long GetRegistryFencedState(int adapter, int* fenced);

// state 0 or 1 (else -1, nothing written); the write's code is the result.
long SetAdapterFencedState(int slot, int state);
long SetDebugFlag(int slot, uint32_t value);
long setNoRecoveryModeInRegistry(int slot, uint32_t value);
long SetFabricName(int slot, const char* name);

// Writes SWITCH_NODE_NUMBER, SCAN_PERIOD, SWITCH_FABRIC_NAME, TOP_FILE in this
// order; on failure failed_name (at least 32 bytes) gets the value's name.
long SetMeshwatchValues(int slot, const MeshwatchValues& values, char* failed_name);

// Creates the key tree and sets INSTALLPATH to install_dir.
long CreateMeshwatchKeys(const char* install_dir);
long CreateRegistryEventLogKeys(const char* message_file);
long DeleteRegistryEventLogKeys();

}  // namespace fsd
