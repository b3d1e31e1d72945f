// wyqd_hive_seed.cpp: the hive seeder (wyqd_hive_seed.h).
#include "wyqd_hive_seed.h"

#include <stdlib.h>

#include <sstream>
#include <string>
#include <vector>

#include "qdwin/node.h"
#include "qdwin/registry.h"

using namespace qdwin;

namespace {

// Turns a text description into registry keys and values below HKEY_LOCAL_MACHINE\Cluster, one
// command a line. wyqd_hive_seed first creates the fixed subtree with defaults(), then hands each
// line to line(), which splits it into words and calls the seeder's writers. The seeder's rc holds
// the first error and turns later writes into no-ops, so one command may make several writes and
// be checked once at its end. wyqd_hive_seed_hosts builds such a description from the hosts list
// when no nodes are recorded yet.
std::wstring wide(const std::string& s) {
  std::wstring w;
  // UTF-8 to code points (the descriptions are ASCII or UTF-8 text).
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length, and 0x7F >> n keeps its payload bits. For C3 A9, n
    // is 2, C3 & 1F is 3, and (3 << 6) | 29 hex gives E9. A sequence cut off by the end of the
    // string stops at the last byte present.
    int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    uint32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (int k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
    w.push_back(static_cast<wchar_t>(cp));
    i += n;
  }
  return w;
}

std::wstring full(const std::string& path) {
  // Paths in a description are relative to Cluster, and "." stands for Cluster itself.
  return path == "." || path.empty() ? std::wstring(L"Cluster") : L"Cluster\\" + wide(path);
}

struct seeder {
  // Zero or the first Windows error. The writers return early once it is set; exists, subkeys and
  // parameters_of neither check nor change it.
  uint32_t rc = 0;

  void key(const std::wstring& path) {
    if (rc != 0) return;
    HKEY k = nullptr;
    // Opens the key if it is already there, so seeding twice is harmless to existing content, and
    // creates missing parents on the way.
    rc = static_cast<uint32_t>(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0,
                                               KEY_ALL_ACCESS, nullptr, &k, nullptr));
    if (rc == 0) RegCloseKey(k);
  }
  void set(const std::wstring& path, const std::wstring& name, DWORD type, const void* data,
           size_t size) {
    if (rc != 0) return;
    HKEY k = nullptr;
    // Creates the key as well, so a value line needs no key line before it.
    rc = static_cast<uint32_t>(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0,
                                               KEY_ALL_ACCESS, nullptr, &k, nullptr));
    if (rc != 0) return;
    rc = static_cast<uint32_t>(RegSetValueExW(k, name.c_str(), 0, type,
                                              static_cast<const BYTE*>(data), static_cast<DWORD>(size)));
    // Closed whether or not the value was stored; rc keeps the result of the store.
    RegCloseKey(k);
  }
  void sz(const std::wstring& path, const std::wstring& name, const std::wstring& text,
          DWORD type = REG_SZ) {
    set(path, name, type, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
  }
  void dw(const std::wstring& path, const std::wstring& name, DWORD v) {
    set(path, name, REG_DWORD, &v, sizeof v);
  }
  void multi(const std::wstring& path, const std::wstring& name,
             const std::vector<std::wstring>& texts) {
    std::wstring all;
    // Each text carries its own terminator and one more ends the list: "a" and "b" become a, 0, b,
    // 0, 0, five characters. An empty list is a single terminator.
    for (const auto& t : texts) all += t + L'\0';
    all += L'\0';
    set(path, name, REG_MULTI_SZ, all.data(), all.size() * sizeof(wchar_t));
  }
  bool exists(const std::wstring& path, const wchar_t* value = nullptr) {
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &k) != 0) return false;
    bool found = true;
    // Without a value name, opening the key is proof enough.
    if (value) found = RegQueryValueExW(k, value, nullptr, nullptr, nullptr, nullptr) == 0;
    RegCloseKey(k);
    return found;
  }
  std::vector<std::wstring> subkeys(const std::wstring& path) {
    std::vector<std::wstring> names;
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &k) != 0) return names;
    // The bound ends the loop even if the enumeration never reports its end.
    for (DWORD i = 0; i < 100000; ++i) {
      wchar_t name[260] = {0};
      // Reset on each pass, because the call replaces it with the length of the name it returned.
      DWORD chars = 260;
      // Any error ends the list, the normal end of the enumeration included; a key that cannot be
      // opened gives an empty list.
      if (RegEnumKeyExW(k, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != 0) break;
      names.push_back(name);
    }
    RegCloseKey(k);
    return names;
  }
  void delete_tree(const std::wstring& path) {
    if (rc != 0) return;
    // Children go first, since RegDeleteKeyW refuses a key that has subkeys. The names are
    // collected in full beforehand, so deleting does not disturb an enumeration. A path that does
    // not exist sets rc.
    for (const auto& s : subkeys(path)) delete_tree(path + L"\\" + s);
    if (rc == 0) rc = static_cast<uint32_t>(RegDeleteKeyW(HKEY_LOCAL_MACHINE, path.c_str()));
  }
  // The Parameters key of MSCS's resource named name ("" when none).
  std::wstring parameters_of(const std::wstring& name) {
    for (const auto& r : subkeys(L"Cluster\\Resources")) {
      const std::wstring p = L"Cluster\\Resources\\" + r;
      HKEY k = nullptr;
      if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, p.c_str(), 0, KEY_READ, &k) != 0) continue;
      wchar_t text[260] = {0};
      // One character is held back, so the zeroed buffer stays terminated even if the stored text
      // has no terminator.
      DWORD size = sizeof text - sizeof(wchar_t);
      LONG e = RegQueryValueExW(k, L"Name", nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size);
      RegCloseKey(k);
      // The match is exact, case included. The Parameters key is not checked for; writing to the
      // path creates it.
      if (e == 0 && name == text) return p + L"\\Parameters";
    }
    return L"";
  }

  void defaults() {
    const std::wstring t = L"Cluster\\Tallowmere";
    for (const wchar_t* k : {L"Groups", L"Resources", L"Nodes", L"Networks", L"NetworkInterfaces"})
      key(t + L"\\Property\\" + k);
    for (const wchar_t* k : {L"Groups", L"Resources", L"Nodes"}) key(t + L"\\List\\" + k);
    for (const wchar_t* k : {L"Groups", L"NetworkInterfaces", L"Networks", L"Nodes", L"Resources"})
      key(t + L"\\State\\" + k);
    // Written only when absent, so seeding a hive again keeps its time stamp. rc is tested here
    // because exists() would run regardless of it.
    if (rc == 0 && !exists(t, L"TimeStamp")) dw(t, L"TimeStamp", 0);
  }
};

// Prefixes end in a backslash so that callers append the rest directly. M is the tree right under
// Cluster, which the mscs side writes; the other three belong to the product side.
const std::wstring P = L"Cluster\\Tallowmere\\Property\\";
const std::wstring L_ = L"Cluster\\Tallowmere\\List\\";
const std::wstring S = L"Cluster\\Tallowmere\\State\\";
const std::wstring M = L"Cluster\\";

std::vector<std::wstring> split(const std::string& s, char at) {
  std::vector<std::wstring> out;
  // Empty input is an empty list, not a list of one empty text. Otherwise empty pieces are kept:
  // "a,,b" gives three.
  if (s.empty()) return out;
  size_t from = 0;
  for (;;) {
    size_t to = s.find(at, from);
    out.push_back(wide(s.substr(from, to == std::string::npos ? std::string::npos : to - from)));
    if (to == std::string::npos) break;
    from = to + 1;
  }
  return out;
}

std::vector<BYTE> hex(const std::string& digits) {
  std::vector<BYTE> bytes;
  // Takes two digits at a time, so "0aff" gives 0A and FF. The digits must be written without
  // spaces, and an odd last digit is dropped.
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    bytes.push_back(static_cast<BYTE>(strtoul(digits.substr(i, 2).c_str(), nullptr, 16)));
  return bytes;
}

// One line; false when it cannot be read.
bool line(seeder& w, const std::string& text) {
  std::istringstream in(text);
  std::string verb;
  in >> verb;
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  // A line with no side word writes to both trees.
  bool product = true, mscs = true;
  auto side = [&](size_t fixed) {
    // Only a word beyond the fixed ones can name a side, so "node 1 mscs" is a node called mscs,
    // while "node 1 NODE1 mscs" writes the mscs tree alone.
    if (words.size() > fixed && (words.back() == "product" || words.back() == "mscs")) {
      (words.back() == "product" ? mscs : product) = false;
      words.pop_back();
    }
  };
  if (verb == "cluster" && words.size() == 1) {
    w.sz(L"Cluster", L"ClusterName", wide(words[0]));
    // The name is held twice: in ClusterName and in the parameters of the resource called "Cluster
    // Name". Without such a resource, the second write is skipped and the line still succeeds.
    const std::wstring p = w.parameters_of(L"Cluster Name");
    if (!p.empty()) w.sz(p, L"Name", wide(words[0]));
  } else if (verb == "address" && words.size() == 1) {
    const std::wstring p = w.parameters_of(L"Cluster IP Address");
    if (!p.empty()) w.sz(p, L"Address", wide(words[0]));
  } else if (verb == "stamp" && words.size() == 1) {
    // Base 0 accepts decimal, 0x for hexadecimal and a leading 0 for octal, so "010" is 8.
    w.dw(L"Cluster\\Tallowmere", L"TimeStamp", static_cast<DWORD>(strtoul(words[0].c_str(), nullptr, 0)));
  } else if (verb == "node") {
    side(2);
    if (words.size() != 2) return false;
    const std::wstring id = wide(words[0]), name = wide(words[1]);
    if (product) {
      w.sz(P + L"Nodes\\" + id, L"NodeName", name);
      w.sz(P + L"Nodes\\" + id, L"NodeId", id);
      w.key(L_ + L"Nodes\\" + id);
      w.key(S + L"Nodes\\" + id);
    }
    if (mscs) w.sz(M + L"Nodes\\" + id, L"NodeName", name);
  } else if (verb == "network") {
    side(2);
    if (words.size() != 2) return false;
    const std::wstring id = wide(words[0]), address = wide(words[1]);
    // Pass 0 writes the product's tree and pass 1 the mscs one; only the latter gets a Role.
    for (int k = 0; k < 2; ++k) {
      if (!(k == 0 ? product : mscs)) continue;
      const std::wstring p = (k == 0 ? P : M) + L"Networks\\" + id;
      w.sz(p, L"Name", L"net " + address);
      w.sz(p, L"Address", address);
      if (k == 1) w.dw(p, L"Role", 3);
    }
    if (product) w.key(S + L"Networks\\" + id);
  } else if (verb == "interface") {
    side(4);
    if (words.size() != 4) return false;
    const std::wstring id = wide(words[0]);
    for (int k = 0; k < 2; ++k) {
      if (!(k == 0 ? product : mscs)) continue;
      const std::wstring p = (k == 0 ? P : M) + L"NetworkInterfaces\\" + id;
      w.sz(p, L"Name", L"interface " + id);
      w.sz(p, L"Node", wide(words[1]));
      w.sz(p, L"Network", wide(words[2]));
      w.sz(p, L"Address", wide(words[3]));
    }
    if (product) w.key(S + L"NetworkInterfaces\\" + id);
  } else if (verb == "group") {
    side(2);
    // The optional third word is the list of contained resources. side() has already removed a
    // trailing side word, so "group g1 web mscs" has no list.
    if (words.size() != 2 && words.size() != 3) return false;
    const std::wstring id = wide(words[0]), name = wide(words[1]);
    const std::vector<std::wstring> contains = words.size() == 3 ? split(words[2], ',') : std::vector<std::wstring>{};
    if (product) {
      w.sz(P + L"Groups\\" + id, L"Name", name);
      // Skipped for an empty list, so a later line without one leaves an earlier list in place;
      // the mscs side below is always rewritten.
      if (!contains.empty()) w.multi(P + L"Groups\\" + id, L"Contains", contains);
      w.key(L_ + L"Groups\\" + id);
      w.key(S + L"Groups\\" + id);
    }
    if (mscs) {
      w.sz(M + L"Groups\\" + id, L"Name", name);
      w.multi(M + L"Groups\\" + id, L"Contains", contains);
      w.dw(M + L"Groups\\" + id, L"PersistentState", 1);
    }
  } else if (verb == "resource") {
    side(2);
    if (words.size() != 2) return false;
    const std::wstring id = wide(words[0]), name = wide(words[1]);
    if (product) {
      w.sz(P + L"Resources\\" + id, L"Name", name);
      w.key(L_ + L"Resources\\" + id);
      w.key(S + L"Resources\\" + id);
    }
    if (mscs) {
      w.sz(M + L"Resources\\" + id, L"Name", name);
      w.sz(M + L"Resources\\" + id, L"Type", L"Generic Application");
      w.dw(M + L"Resources\\" + id, L"PersistentState", 1);
    }
  } else if (verb == "key" && words.size() == 1) {
    w.key(full(words[0]));
  } else if (verb == "delete" && words.size() == 1) {
    // Takes the whole subtree; "delete ." removes Cluster itself.
    w.delete_tree(full(words[0]));
  } else if (verb == "value" && words.size() >= 3) {
    // The data is the rest of the line after the type word.
    const std::wstring path = full(words[0]), name = words[1] == "-" ? L"" : wide(words[1]);
    const std::string& type = words[2];
    // Searches for the path, then the name after it, then the type after that, so an equal word
    // earlier on is passed over. In "value A\sz sz sz hi" the path ends at 10, the name is found
    // at 11 and the type at 14, which leaves " hi". Cutting from the raw text keeps the spaces
    // inside the data.
    size_t at = text.find(type, text.find(words[1], text.find(words[0]) + words[0].size()) + words[1].size());
    std::string data = at == std::string::npos ? "" : text.substr(at + type.size());
    // Only the one separating space goes; further spaces are part of the data.
    if (!data.empty() && data[0] == ' ') data.erase(0, 1);
    if (type == "sz" || type == "expand") {
      w.sz(path, name, wide(data), type == "sz" ? REG_SZ : REG_EXPAND_SZ);
    } else if (type == "dword") {
      w.dw(path, name, static_cast<DWORD>(strtoul(data.c_str(), nullptr, 0)));
    } else if (type == "binary") {
      const std::vector<BYTE> bytes = hex(data);
      w.set(path, name, REG_BINARY, bytes.data(), bytes.size());
    } else if (type == "multi") {
      // Texts are separated by "|", and "-" writes an empty list.
      w.multi(path, name, data == "-" ? std::vector<std::wstring>{} : split(data, '|'));
    } else if (type.rfind("type", 0) == 0 && type.size() > 4) {
      const std::vector<BYTE> bytes = hex(data);
      w.set(path, name, static_cast<DWORD>(atoi(type.c_str() + 4)), bytes.data(), bytes.size());
    } else {
      return false;
    }
  } else {
    return false;
  }
  return true;
}

}  // namespace

uint32_t wyqd_hive_seed(const std::string& description, std::string* error) {
  seeder w;
  // Runs even for an empty description, which therefore still creates the fixed subtree.
  w.defaults();
  if (w.rc != 0) {
    if (error) *error = "the product's subtree: error " + std::to_string(w.rc);
    return w.rc;
  }
  std::istringstream in(description);
  int number = 0;
  for (std::string text; std::getline(in, text);) {
    // Counts blank and comment lines too, so the number in the error matches the description's own
    // lines.
    ++number;
    if (!text.empty() && text.back() == '\r') text.pop_back();
    size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos || text[first] == '#') continue;
    // A line that cannot be read is reported as 87, the Windows code for an invalid parameter.
    if (!line(w, text.substr(first))) w.rc = 87;
    if (w.rc != 0) {
      if (error) *error = "line " + std::to_string(number) + " \"" + text + "\": error " + std::to_string(w.rc);
      // Stops at the first failure; what earlier lines wrote stays in the registry.
      return w.rc;
    }
  }
  return 0;
}

uint32_t wyqd_hive_seed_hosts(std::string* error) {
  seeder w;
  // With any node already recorded, only the fixed subtree is completed and the hosts are not
  // read.
  if (!w.subkeys(P + L"Nodes").empty()) return wyqd_hive_seed("", error);
  std::string description;
  int i = 0;
  // Node numbers follow the order of the list from 1: hosts a and b give "node 1 a product" and
  // "node 2 b product". The mscs tree is left alone.
  for (const host_entry& h : read_hosts()) description += "node " + std::to_string(++i) + " " + h.name + " product\n";
  return wyqd_hive_seed(description, error);
}
