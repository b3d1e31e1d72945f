/*
 * Turns named, typed values into the bytes of a cluster property list and reads such bytes back,
 * converting names between UTF-8 and wide text on the way. A list is a count followed by the
 * properties, each of them a name entry, a value entry and an end mark. Both directions share the
 * two maps between registry types and syntax words, so a change to one map needs the same change
 * in the other. The reader moves one offset through the list and checks lengths against the bytes
 * left before it copies. No state is kept between calls.
 */
#include "clus_proplist.h"

#include <cstring>

#include "qdwin/cluster.h"

namespace mscs {

using namespace qdwin;

namespace {

void put_dword(std::string& out, uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }

// The length word holds the size without padding, so a reader can tell the data from the zero
// bytes that fill it up to clusprop_padded().
void put_entry(std::string& out, uint32_t syntax, const std::string& data) {
  put_dword(out, syntax);
  put_dword(out, uint32_t(data.size()));
  out += data;
  out.append(clusprop_padded(uint32_t(data.size())) - data.size(), '\0');
}

// A type without a case here is written as binary, so it comes back from proplist_parse() as
// REG_BINARY and not as the type it had.
uint32_t syntax_of(uint32_t type) {
  switch (type) {
    case REG_SZ: return CLUSPROP_SYNTAX_LIST_VALUE_SZ;
    case REG_EXPAND_SZ: return CLUSPROP_SYNTAX_LIST_VALUE_EXPAND_SZ;
    case REG_MULTI_SZ: return CLUSPROP_SYNTAX_LIST_VALUE_MULTI_SZ;
    case REG_DWORD: return CLUSPROP_SYNTAX_LIST_VALUE_DWORD;
    default: return CLUSPROP_SYNTAX_LIST_VALUE_BINARY;
  }
}

bool type_of(uint32_t syntax, uint32_t* type) {
  switch (syntax) {
    case CLUSPROP_SYNTAX_LIST_VALUE_SZ: *type = REG_SZ; return true;
    case CLUSPROP_SYNTAX_LIST_VALUE_EXPAND_SZ: *type = REG_EXPAND_SZ; return true;
    case CLUSPROP_SYNTAX_LIST_VALUE_MULTI_SZ: *type = REG_MULTI_SZ; return true;
    case CLUSPROP_SYNTAX_LIST_VALUE_DWORD: *type = REG_DWORD; return true;
    case CLUSPROP_SYNTAX_LIST_VALUE_BINARY: *type = REG_BINARY; return true;
    default: return false;
  }
}

// Reads one entry's head and data at *at; false when the bytes end first.
bool get_entry(const std::string& list, size_t* at, uint32_t* syntax, std::string* data) {
  // The test subtracts because *at never passes list.size(): it moves on only after the bytes it
  // skips were found to be there.
  if (list.size() - *at < 4) return false;
  std::memcpy(syntax, list.data() + *at, 4);
  *at += 4;
  // An end mark has no length or data after it, so *data stays as it was. The caller must look at
  // the syntax to tell a mark from an entry.
  if (*syntax == CLUSPROP_SYNTAX_ENDMARK) return true;
  if (list.size() - *at < 4) return false;
  uint32_t len;
  std::memcpy(&len, list.data() + *at, 4);
  *at += 4;
  // The raw length is tested as well as the padded one, so the check still holds if rounding up a
  // length near the 32-bit limit wraps to a small number. A last entry that lacks its padding is
  // refused too.
  if (len > list.size() - *at || clusprop_padded(len) > list.size() - *at) return false;
  data->assign(list, *at, len);
  *at += clusprop_padded(len);
  return true;
}

}  // namespace

std::string wide_bytes(const std::string& utf8) {
  std::string out;
  size_t i = 0;
  while (i < utf8.size()) {
    unsigned char c = utf8[i];
    uint32_t cp = c;
    // The lead byte gives the number of bytes that follow and how many of its own bits count. For
    // C3 A9, more is 1, C3 & 1F is 3, and 3 << 6 | 29 gives E9.
    int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    if (more) cp = c & (0x3F >> more);
    ++i;
    for (int k = 0; k < more && i < utf8.size(); ++k, ++i) cp = cp << 6 | (uint8_t(utf8[i]) & 0x3F);
    wchar_t w = wchar_t(cp);
    out.append(reinterpret_cast<const char*>(&w), sizeof w);
  }
  // The terminator is part of the returned bytes, so empty text still gives one wide unit.
  wchar_t z = 0;
  out.append(reinterpret_cast<const char*>(&z), sizeof z);
  return out;
}

std::string utf8_of_wide(const wchar_t* w, size_t chars) {
  std::string out;
  // Stops at the first zero even when chars is larger, so a terminator counted in chars does not
  // reach the result.
  for (size_t i = 0; i < chars && w[i] != 0; ++i) {
    uint32_t cp = uint32_t(w[i]);
    if (cp < 0x80) {
      out += char(cp);
    } else if (cp < 0x800) {
      // The reverse of wide_bytes(): E9 gives C0 | 3 = C3 here, then 80 | 29 = A9.
      out += char(0xC0 | cp >> 6);
      out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += char(0xE0 | cp >> 12);
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    } else {
      out += char(0xF0 | cp >> 18);
      out += char(0x80 | ((cp >> 12) & 0x3F));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

std::string proplist_build(const std::vector<property>& props) {
  std::string out;
  put_dword(out, uint32_t(props.size()));
  for (const property& p : props) {
    put_entry(out, CLUSPROP_SYNTAX_NAME, wide_bytes(p.name));
    put_entry(out, syntax_of(p.type), p.data);
    put_dword(out, CLUSPROP_SYNTAX_ENDMARK);
  }
  return out;
}

// On failure *out may hold the properties read before the bad one, so its content counts only when
// 0 is returned.
uint32_t proplist_parse(const std::string& list, std::vector<property>* out) {
  out->clear();
  if (list.size() < 4) return ERROR_INVALID_PARAMETER;
  uint32_t count;
  std::memcpy(&count, list.data(), 4);
  // Every property takes at least 28 bytes (two heads, a terminator, the mark).
  if (count > (list.size() - 4) / 28) return ERROR_INVALID_PARAMETER;
  size_t at = 4;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t syntax = 0, type = 0;
    std::string name, data;
    if (!get_entry(list, &at, &syntax, &name) || syntax != CLUSPROP_SYNTAX_NAME) return ERROR_INVALID_PARAMETER;
    size_t chars = name.size() / sizeof(wchar_t);
    // Copying into a vector gives aligned wide units, and the extra one keeps the buffer from
    // being empty when the name has no bytes.
    std::vector<wchar_t> w(chars + 1, 0);
    std::memcpy(w.data(), name.data(), chars * sizeof(wchar_t));
    if (chars == 0 || w[chars - 1] != 0) return ERROR_INVALID_PARAMETER;
    if (!get_entry(list, &at, &syntax, &data) || !type_of(syntax, &type)) return ERROR_INVALID_PARAMETER;
    uint32_t mark = 1;
    std::string none;
    if (!get_entry(list, &at, &mark, &none) || mark != CLUSPROP_SYNTAX_ENDMARK) return ERROR_INVALID_PARAMETER;
    // A number must have exactly four bytes, so that users of the property can read it as a 32-bit
    // value without a check of their own.
    if (type == REG_DWORD && data.size() != 4) return ERROR_INVALID_PARAMETER;
    out->push_back({utf8_of_wide(w.data(), chars), type, data});
  }
  return 0;
}

}  // namespace mscs
