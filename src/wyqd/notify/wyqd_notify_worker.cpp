// wyqd_notify_worker.cpp: the notification family after the group's
// approval, on every node: a new port takes the uuid the group chose.
#include <string>

#include "qdgl_exc.h"
#include "wyqd_cluster_hive.h"
#include "wyqd_notify_family.h"
#include "wyqd_notify_manager.h"
#include "wyqd_trace.h"

// Applies the outcome of an approved notification request on this node and returns a result code;
// exceptions become codes too. Only port creation has work here: the approved uuid text is parsed
// and handed to the manager.
int wyqd_process_notify_worker(qdgl_input& in, int command) {
  try {
    switch (command) {
      case WYQD_CMD_CREATE_CLUSTER_NOTIFY_PORT: {
        const std::wstring text = wyqd_read_uni(in);
        const std::string narrow = wyqd_narrow(text);
        wyqd_trace("ChoosenUUID:%s:\n", narrow.c_str());
        GUID port{};
        const uint32_t rc = qdwin::UuidFromString(narrow.c_str(), &port);
        if (rc != 0) {
          wyqd_trace("ERROR UuidFromString rc=%d\n", static_cast<int>(rc));
          return static_cast<int>(WYQD_RC_GENERAL_FAILURE);
        }
        // The call names no earlier port, so it relies on the vote's creation having run on this
        // manager beforehand.
        return static_cast<int>(wyqd_notify_manager::getSelf().set_global_uuid_for_last_created_port(port));
      }
      // The vote already carried out these operations on the manager, so approval adds nothing.
      case WYQD_CMD_GET_CLUSTER_NOTIFY:
      case WYQD_CMD_REGISTER_CLUSTER_NOTIFY:
      case WYQD_CMD_CLOSE_CLUSTER_NOTIFY_PORT:
        return 0;
      default:
        return static_cast<int>(WYQD_RC_INVALID_COMMAND);
    }
  } catch (const exc_t& e) {
    wyqd_trace("Catch in Worker ERROR exc rc=%d\n", static_cast<int>(e.code));
    return static_cast<int>(e.code);
  } catch (...) {
    wyqd_trace("ERROR in catch\n");
    return static_cast<int>(WYQD_RC_GENERAL_FAILURE);
  }
}
