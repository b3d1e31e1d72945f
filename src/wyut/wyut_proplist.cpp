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

// Walks a list to the value entry of name: 0 with *value, 1168, or 13.
DWORD find(const void* list, DWORD length, const wchar_t* name, const CLUSPROP_VALUE** value) {
  if (!list || !name) return ERROR_INVALID_PARAMETER;
  auto* p = static_cast<const uint8_t*>(list);
  if (length < 4) return ERROR_INVALID_DATA;
  DWORD n = rd(p);
  size_t at = 4;
  size_t want = std::wcslen(name);
  for (DWORD i = 0; i < n; ++i) {
    if (at + 8 > length || rd(p + at) != CLUSPROP_SYNTAX_NAME) return ERROR_INVALID_DATA;
    DWORD bytes = rd(p + at + 4);
    if (bytes > length - at - 8 || clusprop_padded(bytes) > length - at - 8) return ERROR_INVALID_DATA;
    const uint8_t* text = p + at + 8;
    bool match = bytes == (want + 1) * sizeof(wchar_t) &&
                 std::memcmp(text, name, want * sizeof(wchar_t)) == 0;
    at += 8 + clusprop_padded(bytes);
    const CLUSPROP_VALUE* first = nullptr;
    // Value entries up to the property's end mark.
    for (;;) {
      if (at + 4 > length) return ERROR_INVALID_DATA;
      if (rd(p + at) == CLUSPROP_SYNTAX_ENDMARK) {
        at += 4;
        break;
      }
      if (at + 8 > length) return ERROR_INVALID_DATA;
      DWORD vbytes = rd(p + at + 4);
      if (vbytes > length - at - 8 || clusprop_padded(vbytes) > length - at - 8) return ERROR_INVALID_DATA;
      if (!first) first = reinterpret_cast<const CLUSPROP_VALUE*>(p + at);
      at += 8 + clusprop_padded(vbytes);
    }
    if (match && first) {
      *value = first;
      return 0;
    }
  }
  return ERROR_NOT_FOUND;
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

DWORD wyut_proplist_search(const void* list, DWORD length, LPCWSTR name,
                           const CLUSPROP_VALUE** value) {
  if (!value) return ERROR_INVALID_PARAMETER;
  return find(list, length, name, value);
}

DWORD wyut_proplist_get(const void* list, DWORD length, LPCWSTR name, DWORD* syntax, void* data,
                        DWORD* size) {
  const CLUSPROP_VALUE* v = nullptr;
  if (!size) return ERROR_INVALID_PARAMETER;
  if (DWORD rc = find(list, length, name, &v)) return rc;
  if (syntax) *syntax = v->Syntax;
  DWORD room = *size;
  *size = v->cbLength;
  if (!data || room < v->cbLength) return ERROR_MORE_DATA;
  std::memcpy(data, reinterpret_cast<const uint8_t*>(v) + 8, v->cbLength);
  return 0;
}

DWORD wyut_proplist_replace_dw(void* list, DWORD length, LPCWSTR name, DWORD value) {
  const CLUSPROP_VALUE* v = nullptr;
  if (DWORD rc = find(list, length, name, &v)) return rc;
  if (v->Syntax != CLUSPROP_SYNTAX_LIST_VALUE_DWORD || v->cbLength != 4) return ERROR_INVALID_PARAMETER;
  std::memcpy(const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(v)) + 8, &value, 4);
  return 0;
}

}  // extern "C"
