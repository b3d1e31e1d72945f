// wyqd_requests.h: the constants and the name table of every request of
// the cluster service, made from the one table wyqd_requests.def.
//
// wyqd_command_name(code): the row's name ("CLUSTER_REG_SET_VALUE",
// "INTERNALSYNCCONFIG"), null for a code of no row.  wyqd_command_code
// (name): the row's code, with or without its "WYQD_CMD_" / "WY_" prefix,
// -1 for a name of no row.  Tools and tests name requests this way.
//
// Threads: any (the table is constant).
#pragma once

#define WYQD_REQUEST(name, code) constexpr int WYQD_CMD_##name = code;
#define WYQD_INTERNAL(name, code) constexpr int WY_INTERNAL##name = code;
#include "wyqd_requests.def"
#undef WYQD_REQUEST
#undef WYQD_INTERNAL

// One row of the table, and the whole table in its order.
struct wyqd_request_row {
  const char* name;
  int code;
};
const wyqd_request_row* wyqd_request_rows(unsigned* count);

const char* wyqd_command_name(int code);
int wyqd_command_code(const char* name);
