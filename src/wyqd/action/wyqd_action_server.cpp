// wyqd_action_server.cpp: the action family's server routine and its event.
#include <string>

#include "qdgl_value.h"
#include "wyqd_action_family.h"
#include "wyqd_agent_event.h"
#include "wyqd_cluster_hive.h"
#include "wyqd_trace.h"

// Checks the texts and builds the event first, and sends only if rc is still 0, so a refused
// request never reaches the engine. A move of G1 to N2 sends the text "G1 N2".
uint32_t wyqd_action_request_event(int command, const wchar_t* first, const wchar_t* second) {
  // An empty text goes to the engine as it is (its entry names nothing).
  auto one_word = [](const wchar_t* text) { return !*text || wyqd_agent_entry_word(text); };
  if (!first) {
    wyqd_trace("\nERROR:-->invalid parameter, Line %d, File %s", __LINE__, "wyqd_action_server_api");
    return WYQD_RC_INVALID_PARAMETER;
  }
  uint32_t rc = 0;
  std::wstring event;
  // Each text is checked before the join, because the blank put between them must be the only one
  // the engine sees.
  if (command == WYQD_CMD_ONLINE_CLUSTER_GROUP || command == WYQD_CMD_MOVE_CLUSTER_GROUP) {
    if (!second)
      rc = WYQD_RC_INVALID_PARAMETER;
    else if (!one_word(first) || !one_word(second))
      rc = WYQD_RC_INVALID_PARAMETER;
    else
      event = std::wstring(first) + L" " + second;
  } else if (command > WYQD_CMD_MOVE_CLUSTER_GROUP && command <= WYQD_CMD_EVICT_CLUSTER_NODE) {
    // These commands take one object, so second is ignored here and may even be null.
    if (!one_word(first))
      rc = WYQD_RC_INVALID_PARAMETER;
    else
      event = first;
  } else {
    rc = WYQD_RC_INVALID_COMMAND;
  }
  // The limit counts the joining blank: two texts of 38 characters make 77 and pass, while 39 and
  // 38 make 78 and are refused.
  if (rc == 0 && event.size() > WYQD_ACTION_EVENT_CHARS) rc = WYQD_RC_INVALID_PARAMETER;
  if (rc != 0) {
    wyqd_trace("\nINFO:-->not calling wyrs_send_event, Line %d, File %s", __LINE__,
               "wyqd_action_server_api");
    return rc;
  }
  rc = wyqd_agent_event_send(command, event.c_str());
  // 997 goes back to the caller like any other code but is not traced as a failure.
  if (rc != 0 && rc != 997)
    wyqd_trace("\nERROR:-->wyrs_send_event() failure, rc = 0x%x, Line %d, File %s", rc, __LINE__,
               "wyqd_action_server_api");
  return rc;
}

int wyqd_process_action(wyqd_ha_rpc_server_request& request, const wyqd_ha_command& header) {
  const int cmd = header.getCommand();
  // The range check keeps other codes away from the event builder. The request is still consumed
  // and answered, without its texts being read.
  if (cmd < WYQD_CMD_ONLINE_CLUSTER_GROUP || cmd > WYQD_CMD_EVICT_CLUSTER_NODE) {
    wyqd_trace("\nERROR:-->invalid command = 0x%x, Line %d, File %s", cmd, __LINE__, "wyqd_action_server");
    request.consume_request();
    request << static_cast<int>(WYQD_RC_INVALID_COMMAND);
    return static_cast<int>(WYQD_RC_INVALID_COMMAND);
  }
  qdgl_value first, second;
  // Both texts are taken out before the request is consumed, and the reply is written only after
  // that.
  request >> first >> second;
  request.consume_request();
  const std::wstring a = wyqd_wide(first.as_unicharp());
  const std::wstring b = wyqd_wide(second.as_unicharp());
  // c_str() is never null, so an empty text arrives as "" and passes the word check.
  uint32_t rc = wyqd_action_request_event(cmd, a.c_str(), b.c_str());
  if (rc != 0 && rc != 997)
    wyqd_trace("\nERROR:-->wyqd_action_server_api failure, rc = 0x%x, Line %d, File %s", rc, __LINE__,
               "wyqd_action_server");
  request << static_cast<int>(rc);
  return static_cast<int>(rc);
}

void wyqd_action_family_install() {
  wyqd_family_table_set(WYQD_FAMILY_ACTION, {wyqd_process_action, nullptr, nullptr});
}
