// ntreg: the node registry from the command line, for tests and the demo.
//
//   ntreg query   KEY [/v NAME] [/s]
//   ntreg add     KEY [/v NAME] [/t TYPE] [/d DATA]
//   ntreg delete  KEY [/v NAME]
//   ntreg save    KEY FILE
//   ntreg load    ROOT\NAME FILE
//   ntreg unload  ROOT\NAME
//   ntreg restore KEY FILE [/force]
//   ntreg hold    KEY READY-FILE
//
// KEY is [\\NODE\]ROOT[\path], ROOT one of HKLM, HKU, HKCU, HKCR or their
// long names.  query prints the key (without the node), its values and,
// with /s, every key below, in the order the registry enumerates them, so
// that two nodes' trees compare as text.  The hive commands enable the
// backup and restore privileges first.  hold opens the key, creates
// READY-FILE and keeps the key open until it is killed (at most 10 min).
// Exit code 0, or 1 with the Windows
// error number on standard error.
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qdwin/errors.h"
#include "qdwin/registry.h"
#include "qdwin/security.h"

namespace {

using namespace qdwin;

int fail(const char* what, LONG rc) {
  std::fprintf(stderr, "ntreg: %s: error %d\n", what, int(rc));
  return 1;
}

int usage() {
  std::fprintf(stderr,
               "usage: ntreg query KEY [/v NAME] [/s] | add KEY [/v NAME] [/t TYPE] [/d DATA] |\n"
               "       delete KEY [/v NAME] | save KEY FILE | load KEY FILE | unload KEY |\n"
               "       restore KEY FILE [/force] | hold KEY READY-FILE\n");
  return 2;
}

// A KEY argument as parse_key splits it: "\\N1\hklm\Software\X" gives host "\\N1" with its
// backslashes, root_name "HKEY_LOCAL_MACHINE" and path "Software\X".
struct key_name {
  std::string host;   // "" for this node
  HKEY root = nullptr;
  std::string root_name;
  std::string path;   // below the root
};

// False for a node without a root or for an unknown root name; *k may then be partly filled and
// must not be used.
bool parse_key(std::string text, key_name* k) {
  if (text.rfind("\\\\", 0) == 0) {
    // The search starts behind the two leading backslashes, so it finds the one that ends the
    // node's name.
    size_t slash = text.find('\\', 2);
    if (slash == std::string::npos) return false;
    k->host = text.substr(0, slash);
    text = text.substr(slash + 1);
  }
  // Without a backslash slash is npos: substr(0, npos) then takes the whole text as the root, and
  // the path stays empty, which means the root key itself.
  size_t slash = text.find('\\');
  std::string root = text.substr(0, slash);
  k->path = slash == std::string::npos ? "" : text.substr(slash + 1);
  for (char& c : root) c = char(std::toupper(static_cast<unsigned char>(c)));
  struct { const char* a; const char* b; HKEY h; } roots[] = {
      {"HKLM", "HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
      {"HKU", "HKEY_USERS", HKEY_USERS},
      {"HKCU", "HKEY_CURRENT_USER", HKEY_CURRENT_USER},
      {"HKCR", "HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
  };
  // The long name is kept whichever form was typed, so query prints the same text for HKLM and
  // HKEY_LOCAL_MACHINE.
  for (auto& r : roots)
    if (root == r.a || root == r.b) {
      k->root = r.h;
      k->root_name = r.b;
      return true;
    }
  return false;
}

// The root of the key's node.
LONG connect(const key_name& k, HKEY* root) {
  return RegConnectRegistryA(k.host.empty() ? nullptr : k.host.c_str(), k.root, root);
}

// Null for a type without a name here. parse_type searches this same table for /t, so a name added
// for a number up to 11 is understood there too.
const char* type_name(DWORD t) {
  switch (t) {
    case REG_NONE: return "REG_NONE";
    case REG_SZ: return "REG_SZ";
    case REG_EXPAND_SZ: return "REG_EXPAND_SZ";
    case REG_BINARY: return "REG_BINARY";
    case REG_DWORD: return "REG_DWORD";
    case REG_DWORD_BIG_ENDIAN: return "REG_DWORD_BIG_ENDIAN";
    case REG_LINK: return "REG_LINK";
    case REG_MULTI_SZ: return "REG_MULTI_SZ";
    case REG_RESOURCE_LIST: return "REG_RESOURCE_LIST";
    case REG_QWORD: return "REG_QWORD";
    default: return nullptr;
  }
}

std::string show_data(DWORD type, const std::string& d) {
  char buf[32];
  if (type == REG_SZ || type == REG_EXPAND_SZ) return std::string(d.c_str());
  if (type == REG_MULTI_SZ) {
    std::string out;
    size_t i = 0;
    // The empty string ends the list. The six bytes a,0,b,c,0,0 give items at 0 and 2, then stop
    // at 5, and print as a\0bc with a literal backslash and zero, the separator add_data splits
    // at.
    while (i < d.size() && d[i] != '\0') {
      std::string item(d.c_str() + i);
      if (!out.empty()) out += "\\0";
      out += item;
      i += item.size() + 1;
    }
    return out;
  }
  // A REG_DWORD of another length falls through to the hex dump, so the copy below always has its
  // four bytes.
  if (type == REG_DWORD && d.size() == 4) {
    uint32_t v;
    std::memcpy(&v, d.data(), 4);
    std::snprintf(buf, sizeof buf, "0x%x", v);
    return buf;
  }
  std::string out;
  for (unsigned char c : d) {
    std::snprintf(buf, sizeof buf, "%02X", c);
    out += buf;
  }
  return out;
}

// Prints value number index. A value that only filters out also returns 0, so that query's loop
// goes on to the next index; the end of the values comes back as ERROR_NO_MORE_ITEMS. found is set
// and never cleared, so one match anywhere in a recursive query is enough.
LONG print_value(HKEY key, DWORD index, const std::string& only, bool* found) {
  std::vector<char> name(16384);
  DWORD name_chars = DWORD(name.size());
  DWORD type = 0;
  DWORD size = 0;
  // The first call passes no data buffer and learns only the size; the second fetches the data.
  LONG rc = RegEnumValueA(key, index, name.data(), &name_chars, nullptr, &type, nullptr, &size);
  if (rc != 0) return rc;
  std::string data(size, '\0');
  // The count is both input and output: the first call left the name's length in it, and without
  // this reset the second would be told the buffer is only that long.
  name_chars = DWORD(name.size());
  rc = RegEnumValueA(key, index, name.data(), &name_chars, nullptr, &type,
                     reinterpret_cast<BYTE*>(data.data()), &size);
  if (rc != 0) return rc;
  // The value may have become shorter between the two calls.
  data.resize(size);
  std::string n(name.data(), name_chars);
  if (!only.empty() && strcasecmp(only.c_str(), n.c_str()) != 0) return 0;
  *found = true;
  char tbuf[32];
  const char* t = type_name(type);
  // Type 9, for example, prints as REG_0x9; for such a type /t takes the plain number.
  if (t == nullptr) {
    std::snprintf(tbuf, sizeof tbuf, "REG_0x%X", type);
    t = tbuf;
  }
  std::printf("    %s    %s    %s\n", n.empty() ? "(Default)" : n.c_str(), t, show_data(type, data).c_str());
  return 0;
}

// Prints one key and, with recurse, its subtree, parents before children. shown is the path
// printed so far and grows by one name per level; key stays the caller's to close.
LONG query(HKEY key, const std::string& shown, const std::string& only, bool recurse, bool* found,
           int depth) {
  std::printf("%s\n", shown.c_str());
  LONG rc = 0;
  // The loop can only end with a nonzero rc, so running out of values is the good outcome and any
  // other code is a real failure.
  for (DWORD i = 0; rc == 0; ++i) rc = print_value(key, i, only, found);
  if (rc != LONG(ERROR_NO_MORE_ITEMS)) return rc;
  std::printf("\n");
  // Bounds the recursion: a key at depth 513 still prints its values, but nothing below it is
  // visited.
  if (!recurse || depth > 512) return 0;
  for (DWORD i = 0;; ++i) {
    // A key name has at most 255 characters, which leaves room for the null. chars is set anew in
    // every round because the call overwrites it with the name's length.
    char name[256];
    DWORD chars = sizeof name;
    rc = RegEnumKeyExA(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr);
    if (rc == LONG(ERROR_NO_MORE_ITEMS)) return 0;
    if (rc != 0) return rc;
    HKEY sub;
    if ((rc = RegOpenKeyExA(key, name, 0, KEY_READ, &sub)) != 0) return rc;
    rc = query(sub, shown + "\\" + name, only, true, found, depth + 1);
    // Closed before rc is looked at, so a failure deep in the tree leaves no handle open on the
    // way up.
    RegCloseKey(sub);
    if (rc != 0) return rc;
  }
}

// Data of ntreg add /t type /d text as the bytes RegSetValueEx takes.
bool add_data(DWORD type, const std::string& text, std::string* out) {
  if (type == REG_SZ || type == REG_EXPAND_SZ) {
    *out = text + '\0';
  } else if (type == REG_MULTI_SZ) {
    out->clear();
    size_t i = 0;
    // For the four characters a\0b the first round takes "a" and moves i to 3, the second takes
    // "b" and moves i past the end. With the closing null the bytes are a,0,b,0,0. Empty text
    // skips the loop and gives the closing null alone.
    while (i <= text.size() && !text.empty()) {
      size_t j = text.find("\\0", i);
      if (j == std::string::npos) j = text.size();
      *out += text.substr(i, j - i) + '\0';
      i = j + 2;
    }
    *out += '\0';
  } else if (type == REG_DWORD) {
    char* end = nullptr;
    // Base 0 reads 16, 0x10 and 020 as the same number.
    unsigned long v = std::strtoul(text.c_str(), &end, 0);
    if (text.empty() || *end != '\0' || v > 0xFFFFFFFFul) return false;
    auto d = uint32_t(v);
    out->assign(reinterpret_cast<const char*>(&d), 4);
  } else {
    // Every other type, REG_QWORD included, is given as pairs of hex digits, the form show_data
    // prints: 0AFF becomes the two bytes 0A and FF.
    if (text.size() % 2 != 0) return false;
    out->clear();
    for (size_t i = 0; i < text.size(); i += 2) {
      char* end = nullptr;
      std::string byte = text.substr(i, 2);
      long v = std::strtol(byte.c_str(), &end, 16);
      if (*end != '\0') return false;
      *out += char(v);
    }
  }
  return true;
}

// Enables SeBackupPrivilege and SeRestorePrivilege in the process's token.
bool enable_hive_privileges() {
  token_handle token = nullptr;
  if (!OpenProcessToken(current_process(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return false;
  bool ok = true;
  for (const char* name : {SE_BACKUP_NAME, SE_RESTORE_NAME}) {
    TOKEN_PRIVILEGES tp{};
    tp.PrivilegeCount = 1;
    tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    // AdjustTokenPrivileges also returns true when the token does not hold the privilege; only the
    // last error tells, so it has to be 0 as well.
    ok = ok && LookupPrivilegeValue(nullptr, name, &tp.Privileges[0].Luid) &&
         AdjustTokenPrivileges(token, false, &tp, 0, nullptr, nullptr) && get_last_error() == 0;
  }
  close_handle(token);
  return ok;
}

// Takes a name exactly as type_name spells it, or else a number: REG_DWORD gives 4, and so does
// 0x4.
bool parse_type(const std::string& t, DWORD* type) {
  for (DWORD i = 0; i <= 11; ++i)
    if (type_name(i) && t == type_name(i)) {
      *type = i;
      return true;
    }
  char* end = nullptr;
  unsigned long v = std::strtoul(t.c_str(), &end, 0);
  if (t.empty() || *end != '\0') return false;
  *type = DWORD(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  std::string cmd = argv[1];
  key_name k;
  if (!parse_key(argv[2], &k)) return usage();
  std::string value, type_text = "REG_SZ", data_text, file;
  bool has_value = false, recurse = false, force = false;
  for (int i = 3; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "/v" || a == "/t" || a == "/d") && i + 1 < argc) {
      std::string v = argv[++i];
      if (a == "/v") {
        value = v;
        has_value = true;
      } else if (a == "/t") {
        type_text = v;
      } else {
        data_text = v;
      }
    } else if (a == "/ve") {
      // /ve selects the key's default value, whose name is the empty string; has_value is what
      // tells this from no value option at all.
      has_value = true;
    } else if (a == "/s") {
      recurse = true;
    } else if (a == "/force") {
      force = true;
    } else if (a == "/f") {
    } else if (file.empty()) {
      file = a;
    } else {
      return usage();
    }
  }
  HKEY root;
  LONG rc = connect(k, &root);
  if (rc != 0) return fail("connect", rc);
  if ((cmd == "load" || cmd == "unload" || cmd == "save" || cmd == "restore") && !enable_hive_privileges())
    return fail("privileges", LONG(get_last_error()));
  // load and unload pass the root and the name of the mount point and must come before the key is
  // opened below: for load there is no such key yet, and an open handle inside a hive would keep
  // it from being unloaded.
  if (cmd == "load") {
    if (file.empty()) return usage();
    rc = RegLoadKeyA(root, k.path.c_str(), file.c_str());
    return rc ? fail("load", rc) : 0;
  }
  if (cmd == "unload") {
    rc = RegUnLoadKeyA(root, k.path.c_str());
    return rc ? fail("unload", rc) : 0;
  }
  HKEY key;
  if (cmd == "add") {
    // Opens the key when it exists and creates it otherwise, so add without a value option just
    // makes sure that the key is there.
    rc = RegCreateKeyExA(root, k.path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (rc != 0) return fail("add", rc);
    if (has_value) {
      DWORD type;
      std::string data;
      if (!parse_type(type_text, &type) || !add_data(type, data_text, &data)) return usage();
      rc = RegSetValueExA(key, value.c_str(), 0, type, reinterpret_cast<const BYTE*>(data.data()),
                          DWORD(data.size()));
    }
    RegCloseKey(key);
    return rc ? fail("add", rc) : 0;
  }
  // A whole key is deleted by its path from the root; delete with a value name goes on to open the
  // key and removes only that value.
  if (cmd == "delete" && !has_value) {
    rc = RegDeleteKeyA(root, k.path.c_str());
    return rc ? fail("delete", rc) : 0;
  }
  rc = RegOpenKeyExA(root, k.path.c_str(), 0, KEY_ALL_ACCESS, &key);
  if (rc != 0) return fail(cmd.c_str(), rc);
  if (cmd == "query") {
    bool found = false;
    std::string shown = k.root_name + (k.path.empty() ? "" : "\\" + k.path);
    rc = query(key, shown, has_value ? (value.empty() ? std::string() : value) : std::string(), recurse,
               &found, 0);
    // A named value that no visited key holds gives error 2 (file not found), although the walk
    // itself succeeded. With /s one key that has it is enough.
    if (rc == 0 && has_value && !found) rc = LONG(2);
  } else if (cmd == "delete") {
    rc = RegDeleteValueA(key, value.c_str());
  } else if (cmd == "save") {
    // Without a file name the answer is 87 (invalid parameter), and no registry call is made.
    rc = file.empty() ? LONG(87) : RegSaveKeyA(key, file.c_str(), nullptr);
  } else if (cmd == "hold") {
    if (file.empty()) return usage();
    FILE* ready = std::fopen(file.c_str(), "w");
    if (ready == nullptr) return fail("hold", 3);
    std::fclose(ready);
    // 6000 waits of 100 ms make the 10 minutes. key stays open all the while, which is the purpose
    // of the command.
    for (int i = 0; i < 6000; ++i) usleep(100000);
  } else if (cmd == "restore") {
    // REG_FORCE_RESTORE lets the restore go ahead even while handles are open at or below the key.
    rc = file.empty() ? LONG(87) : RegRestoreKeyA(key, file.c_str(), force ? DWORD(REG_FORCE_RESTORE) : 0);
  } else {
    RegCloseKey(key);
    return usage();
  }
  RegCloseKey(key);
  return rc ? fail(cmd.c_str(), rc) : 0;
}
