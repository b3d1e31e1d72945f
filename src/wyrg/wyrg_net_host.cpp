// The node list: lines 3 and later of wyconfig.txt, read once per process,
// with one registry object per node.
#include <stdio.h>
#include <string.h>

#include <wctype.h>

#include <string>
#include <vector>

#include "qdcf.h"
#include "qdgl_exc.h"
#include "qdgl_value_array.h"
#include "qdpl.h"
#include "qdwin/node.h"
#include "qdwin/winsock.h"
#include "wyrg_internal.h"

namespace {

// Builds the process-wide node table from the configuration file and answers lookups by index or
// name. The constructor does all the reading; _list holds the names and _table the registry
// objects, filled in step so that one index fits both. A caller typically turns a name into an
// index with get_node_index and passes it to operator[]. The methods take _lock, and the
// constructor calls is_local_host while holding it, so the lock must allow re-entry by the same
// thread.
uint32_t nid(uint32_t ff) { return wyrg_id(WYRG_U_HOST, ff); }

std::vector<unsigned short> utf16(const std::wstring& w) {
  std::vector<unsigned short> u;
  for (wchar_t ch : w) {
    const auto c = static_cast<uint32_t>(ch);
    if (c >= 0x10000) {
      // Above 0xFFFF a character becomes a surrogate pair: 0x1F600 less 0x10000 is 0xF600, giving
      // 0xD83D and 0xDE00.
      u.push_back(static_cast<unsigned short>(0xD800 + ((c - 0x10000) >> 10)));
      u.push_back(static_cast<unsigned short>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      u.push_back(static_cast<unsigned short>(c));
    }
  }
  u.push_back(0);
  return u;
}

// Ignores case character by character: "NodeA" equals "nodea", but a differing length fails at
// once.
bool same_wide(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (towlower(static_cast<wint_t>(a[i])) != towlower(static_cast<wint_t>(b[i]))) return false;
  return true;
}

}  // namespace

wyrg_net_host& wyrg_net_host::host() {
  static wyrg_net_host* the = new wyrg_net_host();  // lives until the process ends
  return *the;
}

// A file that cannot be mapped or opened leaves no nodes, so size() is 0. A failed lookup of the
// configuration directory throws instead.
wyrg_net_host::wyrg_net_host() {
  wyrg_fn fn(nid(0x01));
  qdgl_sync_monitor hold(_lock);
  char* dir = nullptr;
  if (qdcf_get_name(qdcf_name_config, "wyconfig.txt", &dir) != 0)
    throw exc_assertion_failed_t(__FILE__, __LINE__,
                                 "assertion failed: 0 == qdcf_get_name(qdcf_name_config, \"wyconfig.txt\", &temp)");
  const std::string path = std::string(dir) + "\\wyconfig.txt";
  qdpl_free(dir);
  std::string mapped;
  FILE* f = qdwin::map_path(path, &mapped) == 0 ? fopen(mapped.c_str(), "r") : nullptr;
  if (!f) {
    wyrg_trace(WYRG_DETAIL, fn.id(), "file  %S open() failed ", wyrg_wide(path.c_str()).c_str());
    return;
  }
  int line = 0;
  for (;;) {
    char buf[260];
    memset(buf, 0, sizeof buf);
    if (!fgets(buf, sizeof buf, f)) break;
    // Only the line end goes: LF and a CR before it (a last line without
    // one keeps every character).
    size_t n = strlen(buf);
    if (n > 0 && buf[n - 1] == '\n') {
      buf[--n] = 0;
      if (n > 0 && buf[n - 1] == '\r') buf[--n] = 0;
    }
    if (++line < 3) continue;
    const std::wstring name = wyrg_wide(buf);
    const qdgl_value v(utf16(name).data());
    // The list starts as a null value, so the first name has to turn it into an array before
    // others can be appended.
    if (_list.is_null()) {
      qdgl_value_array a;
      a += v;
      _list = a;
    } else {
      _list += v;
    }
    wyrg_net_hkey* k = nullptr;
    // Creating the remote form connects to that node's registry at once, so an unreachable node
    // can delay this loop.
    if (is_local_host(name.c_str())) {
      wyrg_trace(WYRG_DETAIL, fn.id(), "is_local_host");
      k = new wyrg_net_hkey(name.c_str());
    } else {
      wyrg_trace(WYRG_DETAIL, fn.id(), "NOT is_local_host");
      k = new wyrg_net_hkey_remote(name.c_str());
    }
    _table.push_back(k);
  }
  fclose(f);
}

wyrg_net_host::~wyrg_net_host() {
  qdgl_sync_monitor hold(_lock);
  for (wyrg_net_hkey* k : _table) delete k;
  _table.clear();
}

qdgl_value& wyrg_net_host::get_list() {
  qdgl_sync_monitor hold(_lock);
  return _list;
}

// Returns the first match, so of two equal names the lower index wins. An unknown name throws
// rather than giving a marker value.
int wyrg_net_host::get_node_index(const wchar_t* name) {
  qdgl_sync_monitor hold(_lock);
  const qdgl_value_array& a = _list.as_value_array();
  const std::wstring want = name ? name : L"";
  for (unsigned i = 0; i < a.get_size(); ++i)
    if (same_wide(wyrg_wide(a[i].as_unicharp()), want)) return static_cast<int>(i);
  throw exc_does_not_exist_t(__FILE__, __LINE__, "exc_does_not_exist");
}

// Only this machine's own name is cut at the first dot: "node1.dom" is compared as "node1", so the
// argument must be the short name. If the host name cannot be read, the answer is false.
bool wyrg_net_host::is_local_host(const wchar_t* name) {
  qdgl_sync_monitor hold(_lock);
  char buf[260] = {};
  if (qdwin::gethostname(buf, sizeof buf) != 0) return false;
  if (char* dot = strchr(buf, '.')) *dot = 0;
  return same_wide(wyrg_wide(buf), name ? name : L"");
}

wyrg_net_hkey& wyrg_net_host::operator[](unsigned index) {
  qdgl_sync_monitor hold(_lock);
  if (index >= _table.size()) throw exc_domain_overflow_t(__FILE__, __LINE__, "exc_domain_overflow");
  return *_table[index];
}

unsigned wyrg_net_host::size() {
  qdgl_sync_monitor hold(_lock);
  return static_cast<unsigned>(_table.size());
}

std::wstring wyrg_net_host::name(unsigned index) {
  qdgl_sync_monitor hold(_lock);
  return wyrg_wide(_list.as_value_array()[index].as_unicharp());
}
