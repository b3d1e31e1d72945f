// Property lists of the *Control calls (layout in qdwin/cluster.h): the
// service builds them from a key's values and reads the lists a set
// control carries.  Pure functions, any thread.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace mscs {

// One property: its name and its value as the registry holds it (type and
// the wide form's bytes: text in wchar_t with terminators).
struct property {
  std::string name;  // UTF-8
  uint32_t type;     // REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD, REG_BINARY
  std::string data;
};

// The list's bytes.
std::string proplist_build(const std::vector<property>& props);
// Reads a list: 0, or 87 (ERROR_INVALID_PARAMETER) when it is cut short,
// holds an unknown syntax, a name without its terminator or more entries
// than its bytes can hold.
uint32_t proplist_parse(const std::string& list, std::vector<property>* out);

// Wide text (wchar_t units, with the terminator) from UTF-8, and back.
std::string wide_bytes(const std::string& utf8);
std::string utf8_of_wide(const wchar_t* w, size_t chars);

}  // namespace mscs
