// wyqd_api_request.h: one request of a family's client routine over a
// record's connection, with the boundary every client routine shares.
//
// wyqd_api_request(record, command, &reply_code, write, read):
//   - 0x20000000 when the record has no connection (the NOCLUSTER record);
//   - sends the header and what write(request) puts, reads the reply code
//     into *reply_code and, when it is 0, calls read(request);
//   - an exc_t gives its code (0x20030027 for a reply value of the wrong
//     kind or size), any other exception 0x206E0001; else 0.
// The request holds the connection's lock from start to end, so threads
// of one record take turns.
#pragma once

#include "qdgl_exc.h"
#include "wyqd_clusapi.h"
#include "wyqd_ha_rpc_client.h"
#include "wyqd_trace.h"

// Runs fn (returning a status) with the boundary of a client routine: an
// exc_t gives its code, any other exception 0x206E0001.
template <class Fn>
uint32_t wyqd_api_guard(Fn fn) {
  try {
    return fn();
  } catch (exc_t& e) {
    wyqd_api_trace_rc("Exception", __FILE__, __LINE__, e.code);
    return e.code;
  } catch (...) {
    wyqd_api_trace_rc("Exception", __FILE__, __LINE__, WYQD_API_EXCEPTION);
    return WYQD_API_EXCEPTION;
  }
}

// The same, read(request, reply_code) called whatever the reply code (the
// replies that carry values after a non-zero code: 234 with a size).
template <class Write, class Read>
uint32_t wyqd_api_request_all(wyqd_record* record, int command, uint32_t* reply_code, Write write,
                              Read read) {
  if (!record || !record->ha_rpc_client || !reply_code) {
    wyqd_api_trace_rc("Initial", __FILE__, __LINE__, WYQD_API_INVALID_PARAMETER);
    return WYQD_API_INVALID_PARAMETER;
  }
  return wyqd_api_guard([&]() -> uint32_t {
    wyqd_ha_rpc_client_request r(command, *record->ha_rpc_client);
    write(r);
    r.end_of_request();
    *reply_code = static_cast<uint32_t>(wyqd_api_read_int(r));
    if (*reply_code != 0) wyqd_api_trace_rc("Received", __FILE__, __LINE__, *reply_code);
    return read(r, *reply_code);
  });
}

template <class Write, class Read>
uint32_t wyqd_api_request(wyqd_record* record, int command, uint32_t* reply_code, Write write,
                          Read read) {
  return wyqd_api_request_all(record, command, reply_code, write,
                              [&](qdgl_input& in, uint32_t code) -> uint32_t {
                                return code == 0 ? read(in) : 0u;
                              });
}

// A request without reply values.
inline uint32_t wyqd_api_no_reply(qdgl_input&) { return 0; }
