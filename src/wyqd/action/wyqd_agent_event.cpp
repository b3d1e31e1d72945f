// wyqd_agent_event.cpp: the thirteen senders and the agent name.
#include "wyqd_agent_event.h"

#include <stdio.h>
#include <stdlib.h>

#include <mutex>
#include <string>

#include "wyqd_cluster_hive.h"
#include "wyqd_ha_command.h"
#include "wyqd_qdql.h"
#include "wyrsagent.h"
#include "wyrsagent_wire.h"

// Calls use once, and only if the table has exactly one row. True means that use ran, not that it
// found what it looked for; each failure is printed and gives false. The row is valid only during
// the call.
bool wyqd_wyrs_environment_read(const std::function<void(qdql_cursor*)>& use) {
  char* path = nullptr;
  uint32_t rc = qdcf_get_db_name(2, &path);
  if (rc != 0) {
    printf("Unable to get db name: rc %d\n", static_cast<int>(rc));
    return false;
  }
  qdql_context* db = nullptr;
  rc = qdql_database_open(&db, path, wyqd_qdql_existing, wyqd_qdql_cluster_scope);
  // The path is needed only for the open, so it is freed before the result is looked at and no
  // return below can leak it.
  qdpl_free(path);
  if (rc != 0) {
    printf("Unable to open db: rc %d\n", static_cast<int>(rc));
    return false;
  }
  bool read = false;
  qdql_relation* table = nullptr;
  rc = qdql_table_new(&table, db, "select * from wyrs_environment");
  if (rc != 0) {
    printf("Call qdql_table_new failed: rc %d\n", static_cast<int>(rc));
  } else {
    unsigned int rows = 0;
    // A successful query may still leave table null; that counts as empty, and the delete below is
    // guarded for the same reason.
    if (!table || qdql_table_size(table, &rows) != 0) {
      printf("Empty table\n");
    } else if (rows == 0) {
      printf("No rows\n");
    } else if (rows > 1) {
      printf("Too many rows in table\n");
    } else {
      qdql_cursor* row = nullptr;
      rc = qdql_row_iter_new(&row, table);
      if (rc != 0) {
        printf("qdql_row_iter_new failed: rc %d\n", static_cast<int>(rc));
      } else {
        use(row);
        read = true;
        qdql_row_iter_delete(row);
      }
    }
    // Released in the reverse order of opening: the cursor, then the table, then the database they
    // came from.
    if (table) qdql_table_delete(table);
  }
  qdql_database_close(db);
  return read;
}

namespace {

// send_event passes this flag before it reads g_agent_name, so the name is loaded once for all
// sending threads. A load that falls back to the default counts as done and is not repeated.
std::once_flag g_name_once;
std::string g_agent_name;

// Sends one event; no_reply is the event's code for a missing answer.
uint32_t send_event(const char* operation, const char* event, const wchar_t* entry,
                    uint32_t no_reply) {
  // Null is refused, but an empty entry is sent.
  if (!entry) return WYQD_RC_INVALID_PARAMETER;
  const std::wstring w = entry;
  // Only control characters are refused here. Blanks must pass, since the entry for a group's
  // online or move holds two words; wyqd_agent_entry_word is the stricter check for single words.
  for (wchar_t c : w)
    if (c < 0x20 || c == 0x7F) return WYQD_RC_INVALID_PARAMETER;
  const std::string text = wyqd_narrow(w);
  printf("%s: %s\n", operation, text.c_str());
  // Moving G1 to N2 gives "deferredevent LOCAL_GROUP_MOVE wyrsclsm G1 N2". The limit applies to
  // this whole line, so a longer event name leaves less room for the entry.
  const std::string message = std::string("deferredevent ") + event + " wyrsclsm " + text;
  if (message.size() > static_cast<size_t>(WYQD_AGENT_MAX_MESSAGE)) {
    printf("Event message too long (%zu characters)\n", message.size());
    fflush(stdout);
    return WYQD_RC_INVALID_PARAMETER;
  }
  // The first event loads the name; events of other threads wait for it.
  std::call_once(g_name_once, wyqd_agent_name_load);
  // Flushed before the send, so that the line is already out while this thread waits for the
  // answer.
  printf("Sending: %s\n", message.c_str());
  fflush(stdout);
  AgentReply* reply = SendAgentMessage(message.c_str(), "127.0.0.1", g_agent_name.c_str());
  if (!reply) {
    printf("No reply received\n");
    fflush(stdout);
    return no_reply;
  }
  const int32_t rc = agent_get32(reply->rc);
  if (rc != 0) {
    // Ends the text at the buffer's last place, so that printing it cannot run on if the answer
    // came without a terminator.
    reply->text[kAgentMaxText] = 0;
    printf("%s\n", reply->text);
    fflush(stdout);
  }
  // The reply belongs to this function once it is returned, and rc was copied out of it above.
  free(reply);
  return static_cast<uint32_t>(rc);
}

// The one row's agent_name, or "" (each failure printed).
std::string read_agent_name() {
  std::string name;
  wyqd_wyrs_environment_read([&](qdql_cursor* row) {
    const char* v = nullptr;
    if (qdql_row_iter_get_char(row, "agent_name", &v) != 0 || !v)
      printf("Unable to get the agent name\n");
    else
      name = v;  // copied: the selection is freed after the call
  });
  return name;
}

}  // namespace

// An agent_name that is missing, unreadable or empty leads to the same default, so g_agent_name is
// never empty after this call.
void wyqd_agent_name_load() {
  std::string name = read_agent_name();
  if (!name.empty()) {
    printf("Using agent_name %s\n", name.c_str());
  } else {
    printf("Defaulting g_wyrs_agent_name to wyrsl\n");
    name = "wyrsl";
  }
  fflush(stdout);
  g_agent_name = name;
}

// The pointer leads into g_agent_name: it gives "" before the first load, and a later load may
// invalidate it.
const char* wyqd_agent_name() { return g_agent_name.c_str(); }

namespace {

// The events by command: the operation's progress text, the event and the
// code when no answer comes.
struct event_row {
  int command;
  const char* operation;
  const char* event;
  // Where this is kParam, the caller gets the same code for a missing answer as for a refused
  // entry; only the printed lines tell them apart.
  uint32_t no_reply;
};
constexpr uint32_t kParam = WYQD_RC_INVALID_PARAMETER;
// The table is the single place that ties a command to its event. A code without a row, such as
// 0x1070001, is answered with the parameter error and nothing is sent.
const event_row kEvents[] = {
    {0x1060000, "Online group", "LOCAL_GROUP_ONLINE", kParam},
    {0x1060001, "Move group", "LOCAL_GROUP_MOVE", WYQD_RC_AGENT_NO_REPLY},
    {0x1060002, "Online resource", "LOCAL_RESOURCE_ONLINE", kParam},
    {0x1060003, "Offline group", "LOCAL_GROUP_OFFLINE", kParam},
    {0x1060004, "Fail resource", "LOCAL_RESOURCE_FAIL", kParam},
    {0x1060005, "Offline resource", "LOCAL_RESOURCE_OFFLINE", kParam},
    {0x1060006, "Pause node", "LOCAL_NODE_PAUSE", WYQD_RC_AGENT_NO_REPLY},
    {0x1060007, "Resume node", "LOCAL_NODE_RESUME", WYQD_RC_AGENT_NO_REPLY},
    {0x1060008, "Evict node", "LOCAL_NODE_EVICT", WYQD_RC_AGENT_NO_REPLY},
    {0x1070000, "Start group", "LOCAL_GROUP_START", WYQD_RC_AGENT_NO_REPLY},
    {0x1070002, "Change resource group", "LOCAL_RESOURCE_CHANGE_GROUP", kParam},
    {WYQD_AGENT_GROUP_LOCK, "Lock group", "LOCAL_GROUP_LOCK", kParam},
    {WYQD_AGENT_GROUP_UNLOCK, "Unlock group", "LOCAL_GROUP_UNLOCK", kParam},
};

// For 0x1060006 and the entry N1 this sends LOCAL_NODE_PAUSE with N1, and returns
// WYQD_RC_AGENT_NO_REPLY if no answer comes.
uint32_t send_row(int command, const wchar_t* entry) {
  for (const event_row& r : kEvents)
    if (r.command == command) return send_event(r.operation, r.event, entry, r.no_reply);
  return WYQD_RC_INVALID_PARAMETER;
}

}  // namespace

// One sender per event.
#define WYQD_AGENT_SENDER(name, command) \
  uint32_t name(const wchar_t* entry) { return send_row(command, entry); }
// Each command given here must have its row in kEvents, or the sender compiles but only returns
// the parameter error.
WYQD_AGENT_SENDER(wyqd_agent_group_online, 0x1060000)
WYQD_AGENT_SENDER(wyqd_agent_group_move, 0x1060001)
WYQD_AGENT_SENDER(wyqd_agent_resource_online, 0x1060002)
WYQD_AGENT_SENDER(wyqd_agent_group_offline, 0x1060003)
WYQD_AGENT_SENDER(wyqd_agent_resource_fail, 0x1060004)
WYQD_AGENT_SENDER(wyqd_agent_resource_offline, 0x1060005)
WYQD_AGENT_SENDER(wyqd_agent_node_pause, 0x1060006)
WYQD_AGENT_SENDER(wyqd_agent_node_resume, 0x1060007)
WYQD_AGENT_SENDER(wyqd_agent_node_evict, 0x1060008)
WYQD_AGENT_SENDER(wyqd_agent_group_start, 0x1070000)
WYQD_AGENT_SENDER(wyqd_agent_resource_change_group, 0x1070002)
WYQD_AGENT_SENDER(wyqd_agent_group_lock, WYQD_AGENT_GROUP_LOCK)
WYQD_AGENT_SENDER(wyqd_agent_group_unlock, WYQD_AGENT_GROUP_UNLOCK)
#undef WYQD_AGENT_SENDER

uint32_t wyqd_agent_event_send(int command, const wchar_t* entry) { return send_row(command, entry); }

// Tells whether the text stays one word when the engine splits the event: "G-1" does, "G 1" does
// not. Null and empty give false, so a caller that accepts an empty text must test for it first.
bool wyqd_agent_entry_word(const wchar_t* text) {
  if (!text || !*text) return false;
  for (const wchar_t* p = text; *p; ++p) {
    const wchar_t c = *p;
    // The last range covers the control characters from 0x80 to 0x9F; letters above it, such as
    // 0xE4, are accepted.
    if (c <= 0x20 || c == 0x7F || c == L'"' || c == L'\'' || (c >= 0x80 && c < 0xA0)) return false;
  }
  return true;
}
