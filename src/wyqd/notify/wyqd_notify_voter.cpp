// wyqd_notify_voter.cpp: the notification family's vote on every node --
// the port operations themselves, on this node's manager.
#include <string>

#include "qdgl_exc.h"
#include "qdgl_value.h"
#include "wyqd_cluster_hive.h"
#include "wyqd_notify_family.h"
#include "wyqd_notify_manager.h"
#include "wyqd_trace.h"

namespace {

// The port uuid text as a GUID; false (traced) for text that is no uuid.
bool parse(const std::wstring& text, GUID* port) {
  // The conversion works on narrow characters, so the wide text from the request is narrowed
  // first; the trace reuses the same copy.
  const std::string narrow = wyqd_narrow(text);
  const uint32_t rc = qdwin::UuidFromString(narrow.c_str(), port);
  // Empty text fails even when the conversion reports 0. Callers for which an empty uuid is legal
  // must test for it before calling.
  if (rc == 0 && !text.empty()) return true;
  wyqd_trace("ERROR UuidFromString rc=%d\n%s", static_cast<int>(rc), narrow.c_str());
  return false;
}

// Each case reads its arguments in the order they were written, because the stream has no field
// names, and then runs the operation on this node's manager. On success the case itself writes 0,
// the header and any results. On failure it returns the code without writing, and
// wyqd_process_notify_voter puts that code into the vote.
uint32_t vote(qdgl_input& in, qdgl_output& out, const wyqd_ha_command& header) {
  wyqd_notify_manager& m = wyqd_notify_manager::getSelf();
  const qdgl_client_id& client = header.getClientID();
  GUID port{};
  switch (header.getCommand()) {
    case WYQD_CMD_CREATE_CLUSTER_NOTIFY_PORT: {
      const std::wstring text = wyqd_read_uni(in);
      const uint32_t filter = static_cast<uint32_t>(wyqd_read_int(in));
      const uint32_t key = static_cast<uint32_t>(wyqd_read_int(in));
      const uint32_t cluster = static_cast<uint32_t>(wyqd_read_int(in));
      const qdgl_client_id owner(in);
      // The owner is the requesting process: the header's id, which its
      // connection checked; the proposal's copy must name the same.
      if (!(owner == client)) return WYQD_RC_INVALID_PARAMETER;
      // Empty text is allowed in this command and reaches the manager as a null pointer; text that
      // is present must parse.
      if (!text.empty() && !parse(text, &port)) return WYQD_RC_INVALID_PARAMETER;
      GUID made{};
      uint32_t rc = m.CreateClusterNotifyPort(text.empty() ? nullptr : &port, filter, key, made, owner, cluster);
      if (rc != 0) return rc;
      std::string id;
      rc = qdwin::UuidToString(&made, &id);
      if (rc != 0) {
        wyqd_trace("ERROR UuidToString rc=%d\n", static_cast<int>(rc));
        return WYQD_RC_GENERAL_FAILURE;
      }
      // Widening character by character is enough, because uuid text is plain ASCII.
      out << 0 << header << wyqd_uni_value(std::wstring(id.begin(), id.end()));
      return 0;
    }
    case WYQD_CMD_GET_CLUSTER_NOTIFY: {
      const std::wstring text = wyqd_read_uni(in);
      (void)wyqd_read_int(in);  // the name length the serving node found
      // The sent event is read even though only its object is used, for the comparison with this
      // node's own event below.
      const wyqd_notification_event sent(in);
      if (!parse(text, &port)) return WYQD_RC_INVALID_PARAMETER;
      wyqd_notification_event mine;
      uint32_t rc = m.get_event(port, mine, 0, 1, client);
      if (rc == 234) {
        wyqd_trace("ERROR should never get rc=ERROR_MORE_DATA\n");
        return WYQD_RC_GENERAL_FAILURE;
      }
      if (rc != 0) return rc;
      // A vote counts as agreement only if both nodes are looking at the same object; otherwise
      // this node votes failure.
      if (mine.object != sent.object) {
        wyqd_trace("Event do not match Server:%s Voter:%s\n", wyqd_narrow(sent.object).c_str(),
                   wyqd_narrow(mine.object).c_str());
        return WYQD_RC_GENERAL_FAILURE;
      }
      // The reply is built from this node's event, not the sent one. The size counts characters
      // without a terminator, so a name "disk" gives 4.
      out << 0 << header << static_cast<int>(mine.notify_key) << static_cast<int>(mine.filter)
          << static_cast<int>(mine.name.size())
          << wyqd_uni_value(mine.name);
      return 0;
    }
    case WYQD_CMD_REGISTER_CLUSTER_NOTIFY: {
      const std::wstring text = wyqd_read_uni(in);
      const uint32_t filter = static_cast<uint32_t>(wyqd_read_int(in));
      const uint32_t key = static_cast<uint32_t>(wyqd_read_int(in));
      const std::wstring object = wyqd_read_uni(in);
      const uint32_t handle = static_cast<uint32_t>(wyqd_read_int(in));
      if (!parse(text, &port)) return WYQD_RC_INVALID_PARAMETER;
      const uint32_t rc = m.RegisterClusterNotify(port, filter, key, object, handle, client);
      if (rc == 0) out << 0 << header;
      return rc;
    }
    case WYQD_CMD_CLOSE_CLUSTER_NOTIFY_PORT: {
      const std::wstring text = wyqd_read_uni(in);
      if (!parse(text, &port)) return WYQD_RC_INVALID_PARAMETER;
      const uint32_t rc = m.CloseClusterNotifyPort(port, client);
      if (rc == 0) out << 0 << header;
      return rc;
    }
    default:
      return WYQD_RC_INVALID_COMMAND;
  }
}

}  // namespace

// No exception leaves this function: each becomes a result code, so the group still gets a vote.
int wyqd_process_notify_voter(qdgl_input& in, qdgl_output& out, const wyqd_ha_command& header) {
  uint32_t rc;
  try {
    rc = vote(in, out, header);
  } catch (const exc_t& e) {
    wyqd_trace("Catch in Voter ERROR exc rc=%d\n", static_cast<int>(e.code));
    rc = e.code;
  } catch (...) {
    wyqd_trace(header.getCommand() == WYQD_CMD_CREATE_CLUSTER_NOTIFY_PORT ? "ERROR in catch\n" : "ERROR catch\n");
    rc = WYQD_RC_GENERAL_FAILURE;
  }
  // A successful vote has already written its 0 in front of the results, so only a failure code is
  // added here.
  if (rc != 0) out << static_cast<int>(rc);
  return static_cast<int>(rc);
}
