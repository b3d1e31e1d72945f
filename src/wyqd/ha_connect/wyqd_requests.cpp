// wyqd_requests.cpp: see wyqd_requests.h.
#include "wyqd_requests.h"

#include <string.h>

namespace {

using row = wyqd_request_row;

// The .def file is expanded here into one entry per request; an internal one gets INTERNAL glued
// to its name, as in the header's constants.
constexpr row kRows[] = {
#define WYQD_REQUEST(name, code) {#name, code},
#define WYQD_INTERNAL(name, code) {"INTERNAL" #name, code},
#include "wyqd_requests.def"
#undef WYQD_REQUEST
#undef WYQD_INTERNAL
};

}  // namespace

const wyqd_request_row* wyqd_request_rows(unsigned* count) {
  *count = sizeof kRows / sizeof kRows[0];
  return kRows;
}

const char* wyqd_command_name(int code) {
  for (const row& r : kRows)
    if (r.code == code) return r.name;
  return nullptr;
}

int wyqd_command_code(const char* name) {
  // Only one prefix is cut, so WY_INTERNALSYNCCONFIG loses three characters and matches the row
  // INTERNALSYNCCONFIG.
  if (!name) return -1;
  if (strncmp(name, "WYQD_CMD_", 9) == 0)
    name += 9;
  else if (strncmp(name, "WY_", 3) == 0)
    name += 3;
  for (const row& r : kRows)
    if (strcmp(r.name, name) == 0) return r.code;
  return -1;
}
