// Property lists: appends through a whole-or-nothing growth of the buffer,
// and a bounded walk of a list for the readers.
//
// Invariants:
//   1. Between calls a record either is all zero or holds a buffer of *room
//      bytes whose first *length bytes are a whole list of *count
//      properties (its count word equal to *count).
//   2. An append writes only after its room is secured; a failure before
//      that returns with the record untouched (1 holds).
//   3. A walk never reads past the length it was given.
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "qdwin/errors.h"
#include "wytr.h"
#include "wyut.h"
#include "wyut_os.h"

using namespace qdwin;

namespace {

// Error texts of this library: event 4 under the error bit.
constexpr wytr_event kError{0x06040000u};
constexpr uint32_t kAppendId = 0x17010100u;

wyut_os_calls real_calls() { return {&std::realloc, &std::free}; }

DWORD rd(const uint8_t* p) {
  DWORD v;
  std::memcpy(&v, p, 4);
  return v;
}
void wr(uint8_t* p, DWORD v) { std::memcpy(p, &v, 4); }

// Appends one entry (syntax, data) at *at, padded.
void put_entry(uint8_t* base, size_t* at, DWORD syntax, const void* data, DWORD bytes) {
  wr(base + *at, syntax);
  wr(base + *at + 4, bytes);
  std::memset(base + *at + 8, 0, clusprop_padded(bytes));
  if (bytes) std::memcpy(base + *at + 8, data, bytes);
  *at += 8 + clusprop_padded(bytes);
}

DWORD trace_failure(DWORD rc, const wchar_t* name) {
  if (trcevents & 0x8u)
    kError(kAppendId, "Property append failed, RC:%u, the list kept as it was (%ls)\n", unsigned(rc),
           name ? name : L"(null)");
  return rc;
}

size_t text_chars(const wchar_t* s) {
  size_t n = 0;
  while (n <= kWyutMaxText && s[n]) ++n;
  return n;
}

DWORD append(void** buffer, DWORD* room, DWORD* length, DWORD* count, const wchar_t* name,
             DWORD syntax, const void* data, DWORD bytes) {
  if (!buffer || !room || !length || !count) return ERROR_INVALID_PARAMETER;
  bool empty = *buffer == nullptr;
  if (empty ? (*room || *length || *count)
            : (*length < 4 || *length > *room || rd(static_cast<uint8_t*>(*buffer)) != *count))
    return trace_failure(ERROR_INVALID_PARAMETER, name);
  if (!name || text_chars(name) > kWyutMaxText) return trace_failure(ERROR_INVALID_PARAMETER, name);
  DWORD name_bytes = DWORD((text_chars(name) + 1) * sizeof(wchar_t));
  size_t used = empty ? 4 : *length;
  size_t need = used + 8 + clusprop_padded(name_bytes) + 8 + clusprop_padded(bytes) + 4;
  if (need > 0x7FFFFFFFu) return trace_failure(ERROR_INVALID_PARAMETER, name);
  uint8_t* base = static_cast<uint8_t*>(*buffer);
  DWORD new_room = *room;
  if (need > *room) {
    new_room = DWORD(need < 256 ? 256 : need * 2 > 0x7FFFFFFFu ? need : need * 2);
    void* grown = wyut_os().realloc(*buffer, new_room);
    if (!grown) return trace_failure(ERROR_NOT_ENOUGH_MEMORY, name);
    base = static_cast<uint8_t*>(grown);
    *buffer = grown;
    *room = new_room;
    if (empty) wr(base, 0);
  }
  size_t at = used;
  put_entry(base, &at, CLUSPROP_SYNTAX_NAME, name, name_bytes);
  put_entry(base, &at, syntax, data, bytes);
  wr(base + at, CLUSPROP_SYNTAX_ENDMARK);
  at += 4;
  *length = DWORD(at);
  *count += 1;
  wr(base, *count);
  return 0;
}

// One property of a list: its name entry's text and first value entry.
struct property_at {
  const uint8_t* name = nullptr;  // the name's characters
  DWORD name_bytes = 0;
  const CLUSPROP_VALUE* value = nullptr;  // null: the property has none
  size_t next = 0;                        // offset of the next property
};

// Reads the property at offset at of a list of length bytes: 0, or 13
// when it is not whole within the length.
DWORD read_property(const uint8_t* p, DWORD length, size_t at, property_at* out) {
  if (at + 8 > length || rd(p + at) != CLUSPROP_SYNTAX_NAME) return ERROR_INVALID_DATA;
  DWORD bytes = rd(p + at + 4);
  if (bytes > length - at - 8 || clusprop_padded(bytes) > length - at - 8) return ERROR_INVALID_DATA;
  out->name = p + at + 8;
  out->name_bytes = bytes;
  out->value = nullptr;
  at += 8 + clusprop_padded(bytes);
  // Value entries up to the property's end mark.
  for (;;) {
    if (at + 4 > length) return ERROR_INVALID_DATA;
    if (rd(p + at) == CLUSPROP_SYNTAX_ENDMARK) {
      out->next = at + 4;
      return 0;
    }
    if (at + 8 > length) return ERROR_INVALID_DATA;
    DWORD vbytes = rd(p + at + 4);
    if (vbytes > length - at - 8 || clusprop_padded(vbytes) > length - at - 8) return ERROR_INVALID_DATA;
    if (!out->value) out->value = reinterpret_cast<const CLUSPROP_VALUE*>(p + at);
    at += 8 + clusprop_padded(vbytes);
  }
}

// Walks a list to the value entry of name: 0 with *value, 259, or 13.
DWORD find(const void* list, DWORD length, const wchar_t* name, const CLUSPROP_VALUE** value) {
  if (!list || !name) return ERROR_INVALID_PARAMETER;
  auto* p = static_cast<const uint8_t*>(list);
  if (length < 4) return ERROR_INVALID_DATA;
  DWORD n = rd(p);
  size_t at = 4;
  size_t want = std::wcslen(name);
  for (DWORD i = 0; i < n; ++i) {
    property_at prop;
    if (DWORD rc = read_property(p, length, at, &prop)) return rc;
    at = prop.next;
    bool match = prop.name_bytes == (want + 1) * sizeof(wchar_t) &&
                 std::memcmp(prop.name, name, want * sizeof(wchar_t)) == 0;
    if (match && prop.value) {
      *value = prop.value;
      return 0;
    }
  }
  return ERROR_NO_MORE_ITEMS;
}

// The registry type of a value syntax (the readers' "type").
DWORD type_of(DWORD syntax) {
  switch (syntax) {
    case CLUSPROP_SYNTAX_LIST_VALUE_SZ: return REG_SZ;
    case CLUSPROP_SYNTAX_LIST_VALUE_EXPAND_SZ: return REG_EXPAND_SZ;
    case CLUSPROP_SYNTAX_LIST_VALUE_MULTI_SZ: return REG_MULTI_SZ;
    case CLUSPROP_SYNTAX_LIST_VALUE_DWORD: return REG_DWORD;
    default: return REG_BINARY;
  }
}

}  // namespace

wyut_os_calls& wyut_os() {
  static wyut_os_calls calls = real_calls();
  return calls;
}
void wyut_reset_os() { wyut_os() = real_calls(); }

extern "C" {

DWORD wyut_proplist_sz(void** buffer, DWORD* room, DWORD* length, DWORD* count, LPCWSTR name,
                       LPCWSTR text) {
  if (!text || text_chars(text) > kWyutMaxText) return trace_failure(ERROR_INVALID_PARAMETER, name);
  return append(buffer, room, length, count, name, CLUSPROP_SYNTAX_LIST_VALUE_SZ, text,
                DWORD((text_chars(text) + 1) * sizeof(wchar_t)));
}

DWORD wyut_proplist_dw(void** buffer, DWORD* room, DWORD* length, DWORD* count, LPCWSTR name,
                       DWORD value) {
  return append(buffer, room, length, count, name, CLUSPROP_SYNTAX_LIST_VALUE_DWORD, &value, 4);
}

void wyut_proplist_free(void* buffer) {
  if (buffer) wyut_os().free(buffer);
}

void* wyut_proplist_search(const void* list, DWORD length, LPCWSTR name, DWORD* found) {
  if (found) *found = 0;
  const CLUSPROP_VALUE* v = nullptr;
  if (!found) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (DWORD rc = find(list, length, name, &v)) {
    set_last_error(rc);
    return nullptr;
  }
  *found = 1;
  return const_cast<CLUSPROP_VALUE*>(v);
}

DWORD wyut_proplist_get(const void* list, DWORD length, const void** position, LPDWORD type,
                        LPWSTR name, LPDWORD name_chars, void* value, LPDWORD value_bytes) {
  if (!list || !position || !type || !name_chars || !value_bytes) return ERROR_INVALID_PARAMETER;
  auto* p = static_cast<const uint8_t*>(list);
  if (length < 4) return ERROR_INVALID_DATA;
  // The position is the offset of the next property, kept as a pointer
  // into the list; null is the first.
  size_t at = *position ? size_t(static_cast<const uint8_t*>(*position) - p) : 4;
  if (*position && (static_cast<const uint8_t*>(*position) < p + 4 || at > length))
    return ERROR_INVALID_PARAMETER;
  // Past the last property (by the list's count, or its end).
  size_t seen = 0;
  for (size_t walk = 4; walk < at; ++seen) {
    property_at prop;
    if (DWORD rc = read_property(p, length, walk, &prop)) return rc;
    walk = prop.next;
    if (walk > at) return ERROR_INVALID_PARAMETER;
  }
  if (seen >= rd(p)) return ERROR_NO_MORE_ITEMS;
  property_at prop;
  if (DWORD rc = read_property(p, length, at, &prop)) return rc;
  DWORD chars = prop.name_bytes / DWORD(sizeof(wchar_t));
  DWORD vbytes = prop.value ? prop.value->cbLength : 0;
  bool fits = chars <= *name_chars && vbytes <= *value_bytes && (value || vbytes == 0);
  DWORD room_chars = *name_chars;
  *name_chars = chars;
  *value_bytes = vbytes;
  if (!fits || room_chars == 0) return ERROR_MORE_DATA;
  std::memcpy(name, prop.name, prop.name_bytes);
  name[chars - (chars ? 1 : 0)] = 0;
  *type = prop.value ? type_of(prop.value->Syntax) : REG_NONE;
  if (vbytes) std::memcpy(value, reinterpret_cast<const uint8_t*>(prop.value) + 8, vbytes);
  *position = p + prop.next;
  return 0;
}

DWORD wyut_proplist_replace_dw(void* value, DWORD v) {
  auto* entry = static_cast<CLUSPROP_VALUE*>(value);
  if (!entry || entry->Syntax != CLUSPROP_SYNTAX_LIST_VALUE_DWORD || entry->cbLength != 4)
    return ERROR_INVALID_PARAMETER;
  std::memcpy(reinterpret_cast<uint8_t*>(entry) + 8, &v, 4);
  return 0;
}

}  // extern "C"
