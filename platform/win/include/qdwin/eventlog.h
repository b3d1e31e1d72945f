// The event log: RegisterEventSource, ReportEvent, DeregisterEventSource.
//
// Each report is one line of the node's "<instance>/log/eventlog.jsonl",
// written with one append (lines of concurrent reporters never mix):
//
//   {"time":"2026-12-17T10:38:06.123Z","source":"MERVOXVR2_IP_1","type":1,
//    "category":0,"id":"0xC0000001","inserts":["0","3"],"data":"0a1b"}
//
// time in UTC; type and category as numbers; id in hexadecimal (upper-case
// digits, eight of them); inserts as JSON strings; data in lower-case
// hexadecimal ("" for none).  The file is made with mode 0600.
//
// Bounds (else ERROR_INVALID_PARAMETER, 87, and nothing written): a source
// name of 1 to 256 characters, at most 256 inserts of 32 KiB together, data
// of at most 64 KiB.
//
// Failures return null/false and set the last error (errors.h).  A handle
// may be used from several threads at once; DeregisterEventSource must not
// meet another call on the same handle.
#pragma once
#include <cstdint>

namespace qdwin {

enum : uint16_t {
  EVENTLOG_SUCCESS = 0x0000,
  EVENTLOG_ERROR_TYPE = 0x0001,
  EVENTLOG_WARNING_TYPE = 0x0002,
  EVENTLOG_INFORMATION_TYPE = 0x0004,
  EVENTLOG_AUDIT_SUCCESS = 0x0008,
  EVENTLOG_AUDIT_FAILURE = 0x0010,
};

struct event_source_object;
using event_source = event_source_object*;

// The source on a node: server null, "" or this node's name for this node,
// another node of the hosts table for its log ("\\NODE2" or "NODE2").
// ERROR_BAD_NETPATH (53) for an unknown node, RPC_S_SERVER_UNAVAILABLE
// (1722) for one whose node server does not answer; 87 for a bad name.
event_source RegisterEventSource(const char* server, const char* source_name);

// Writes one record.  user_sid is accepted and not recorded; strings holds
// num_strings inserts (none may be null), raw_data data_size bytes.
bool ReportEvent(event_source source, uint16_t type, uint16_t category, uint32_t event_id,
                 const void* user_sid, uint16_t num_strings, uint32_t data_size,
                 const char* const* strings, const void* raw_data);

// Closes the handle (null: ERROR_INVALID_HANDLE).
bool DeregisterEventSource(event_source source);

}  // namespace qdwin
