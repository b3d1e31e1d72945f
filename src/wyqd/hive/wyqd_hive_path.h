// wyqd_hive_path.h: the components of a key path below the cluster root
// (wyqd_cluster_hive.h's form: components separated by a backslash), for
// the registry family and the tests' stand-in of the Microsoft library.
#pragma once

#include <string>
#include <vector>

// The components of path in order, empty ones (a doubled, leading or
// trailing backslash) dropped.
inline std::vector<std::wstring> wyqd_path_components(const std::wstring& path) {
  std::vector<std::wstring> parts;
  std::wstring cur;
  for (wchar_t c : path) {
    if (c == L'\\') {
      if (!cur.empty()) parts.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) parts.push_back(cur);
  return parts;
}
