// wyqd_comm.cpp: the comm family, batches of resource state changes
// applied and notified on every node while voting.
#include <deque>

#include "qdgl_exc.h"
#include "qdgl_value.h"
#include "wyqd_cluster_hive.h"
#include "wyqd_ms_api.h"
#include "wyqd_notify_manager.h"
#include "wyqd_registry_family.h"
#include "wyqd_state_family.h"
#include "wyqd_trace.h"

using namespace qdwin;

namespace {

// Carries batches of state records from a client to the cluster registry. wyqd_process_comm
// forwards the request to the group; the voter parses the whole batch, then stores and notifies
// record by record, and the worker just checks the command. Storing goes through the wy_MSCluster
// function pointers and wyqd_ms_cluster_key, which must be set beforehand, or a record with a
// valid type yields WYQD_RC_MS_API_NULL.
constexpr uint32_t kReadWrite = 0x2001F;  // KEY_READ | KEY_WRITE

std::string text(const std::wstring& w) { return wyqd_narrow(w); }

std::string code_text(uint32_t rc) { return text(wyqd_wide(error_message(rc))); }

// Stores the record's state when it differs; the record's code.
uint32_t apply(const wygb_state_changed& r) {
  std::wstring path;
  // Done before the pointers are checked, so a bad object type is refused the same way whether or
  // not they are set.
  uint32_t rc = wyqd_comm_state_key_path(r, &path);
  if (rc != 0) return rc;
  if (!wy_MSClusterRegOpenKey || !wy_MSClusterRegQueryValue || !wy_MSClusterRegSetValue ||
      !wy_MSClusterRegCloseKey || !wyqd_ms_cluster_key)
    return WYQD_RC_MS_API_NULL;
  HKEY key = nullptr;
  rc = static_cast<uint32_t>(wy_MSClusterRegOpenKey(wyqd_ms_cluster_key, path.c_str(), kReadWrite, &key));
  if (rc != 0) {
    wyqd_trace("WY ClusterRegOpenKey FAILED Key:%s at %s rc=%d\n%s\n", text(path).c_str(), "State",
               static_cast<int>(rc), code_text(rc).c_str());
    return rc;
  }
  // stored is a DWORD, hence size 4; it stays 0 in the traces below if the query leaves it
  // unwritten.
  DWORD stored = 0, type = 0, size = 4;
  rc = static_cast<uint32_t>(
      wy_MSClusterRegQueryValue(key, L"State", &type, reinterpret_cast<BYTE*>(&stored), &size));
  // A failed query ends in its code without a write, so a State value that cannot be read is not
  // created here. The key is still closed below.
  if (rc != 0) {
    wyqd_trace("WY ClusterRegQueryValue FAILED Key:%s at %s rc=%d\n%s\n", text(path).c_str(), "State",
               static_cast<int>(rc), code_text(rc).c_str());
  } else if (static_cast<int>(stored) != r.getState() && r.doesWYQDUpdateRegistry()) {
    // Reached when the stored state differs and the record allows registry updates: stored 2 with
    // a new state of 3 writes 3, while stored 3 writes nothing and leaves rc at 0.
    DWORD state = static_cast<DWORD>(r.getState());
    rc = wy_MSClusterRegSetValue(key, L"State", REG_DWORD, reinterpret_cast<const BYTE*>(&state), 4);
    if (rc != 0)
      wyqd_trace("WY ClusterRegSetValue FAILED Key:%s at %s Value:%d rc=%d\n%s\n", text(path).c_str(),
                 "State", static_cast<int>(stored), static_cast<int>(rc), code_text(rc).c_str());
  }
  // Kept apart from rc, so a failed close is traced but does not change the record's result.
  uint32_t closed = static_cast<uint32_t>(wy_MSClusterRegCloseKey(key));
  if (closed != 0)
    wyqd_trace("WY ClusterRegCloseKey FAILED Key:%s at %s Value:%d rc=%d\n%s\n", text(path).c_str(),
               "State", static_cast<int>(stored), static_cast<int>(closed), code_text(closed).c_str());
  return rc;
}

}  // namespace

uint32_t wyqd_comm_state_key_path(const wygb_state_changed& record, std::wstring* path) {
  const wchar_t* base;
  switch (record.getObjectType()) {
    case wygb_state_changed::Resource: base = L"Tallowmere\\State\\Resources"; break;
    case wygb_state_changed::Group: base = L"Tallowmere\\State\\Groups"; break;
    case wygb_state_changed::Node: base = L"Tallowmere\\State\\Nodes"; break;
    case wygb_state_changed::Network: base = L"Tallowmere\\State\\Networks"; break;
    case wygb_state_changed::NetworkInterface: base = L"Tallowmere\\State\\NetworkInterfaces"; break;
    default:
      // One bad record is refused, not fatal: every node would vote it.
      wyqd_trace("Bad Type:%d\n", static_cast<int>(record.getObjectType()));
      return WYQD_RC_INVALID_PARAMETER;
  }
  *path = std::wstring(base) + L"\\" + wyqd_wide(record.getObjectUUID());
  return 0;
}

// Exceptions end here, so a notification that throws neither changes the vote nor stops the rest
// of the batch.
void wyqd_comm_notify_state(const wygb_state_changed& record) {
  try {
    wyqd_notify_manager& m = wyqd_notify_manager::getSelf();
    const auto uuid = record.getObjectUUID();
    const auto name = record.getObjectName();
    switch (record.getObjectType()) {
      case wygb_state_changed::Resource: m.resource_state(uuid, name); break;
      case wygb_state_changed::Group: m.group_state(uuid, name); break;
      case wygb_state_changed::Node: m.node_state(uuid, name); break;
      case wygb_state_changed::Network: m.network_state(uuid, name); break;
      case wygb_state_changed::NetworkInterface: m.netinterface_state(uuid, name); break;
      default: wyqd_trace("Bad Type:%d\n", static_cast<int>(record.getObjectType())); break;
    }
  } catch (...) {
    wyqd_trace("In catch ERROR\n");
  }
}

int wyqd_process_comm(wyqd_ha_rpc_server_request& request, const wyqd_ha_command& header) {
  if (header.getCommand() != WYQD_CMD_RS_STATE_CHANGED) {
    request.consume_request();
    // This family writes its codes as unsigned long, where the registry family writes an int.
    request << static_cast<unsigned long>(WYQD_RC_INVALID_COMMAND);
    return static_cast<int>(WYQD_RC_INVALID_COMMAND);
  }
  return wyqd_group_forward(request, header);
}

int wyqd_process_comm_voter(qdgl_input& in, qdgl_output& out, const wyqd_ha_command& header) {
  if (header.getCommand() != WYQD_CMD_RS_STATE_CHANGED) {
    out << static_cast<unsigned long>(WYQD_RC_INVALID_COMMAND);
    return static_cast<int>(WYQD_RC_INVALID_COMMAND);
  }
  qdgl_value count;
  in >> count;
  // The count comes from the client. Zero or a negative number reads no records, and the vote then
  // succeeds with nothing applied.
  const int n = count.as_int();
  std::deque<wygb_state_changed> records;
  try {
    // All records are parsed before the first is applied; merging the two loops would leave part
    // of a short batch stored.
    for (int i = 0; i < n; ++i) records.emplace_back(in);
  } catch (const exc_t& e) {
    // A batch shorter than its count is the client's error, alike on every
    // node: refused whole, nothing applied (not the fatal 0x20000004).
    wyqd_trace("Catch in Voter ERROR exc rc=%d\n", static_cast<int>(e.code));
    out << static_cast<unsigned long>(WYQD_RC_INVALID_PARAMETER);
    return static_cast<int>(WYQD_RC_INVALID_PARAMETER);
  }
  uint32_t result = 0;
  try {
    for (const wygb_state_changed& r : records) {
      uint32_t rc = apply(r);
      // Runs whatever apply returned, so listeners are told of a state even when it was unchanged
      // or could not be stored.
      wyqd_comm_notify_state(r);
      // A failing record does not stop the batch, and the last non-zero code wins: 0, 5, 0 gives
      // 5, and 5, 2 gives 2. Records already stored stay stored.
      if (rc != 0) result = rc;
    }
  } catch (const exc_t& e) {
    // Unlike an error code, an exception ends the loop, so the records after it are neither stored
    // nor notified.
    result = e.code;
    wyqd_trace("Catch in Voter ERROR exc rc=%d\n", static_cast<int>(e.code));
  } catch (...) {
    result = WYQD_RC_GENERAL_FAILURE;
    wyqd_trace("ERROR catch\n");
  }
  out << static_cast<unsigned long>(result);
  // The header follows on success without the records, since the worker does not read its input.
  if (result == 0) out << header;
  return static_cast<int>(result);
}

int wyqd_process_comm_worker(qdgl_input&, int command) {
  return command == WYQD_CMD_RS_STATE_CHANGED ? 0 : static_cast<int>(WYQD_RC_INVALID_COMMAND);
}

void wyqd_comm_family_install() {
  wyqd_family_table_set(WYQD_FAMILY_COMM,
                        {wyqd_process_comm, wyqd_process_comm_voter, wyqd_process_comm_worker});
}
