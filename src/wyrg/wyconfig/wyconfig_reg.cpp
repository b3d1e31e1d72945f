// wyconfig_reg.cpp: text values as the registry holds them.
#include "wyconfig_reg.h"

#include <cstring>

using qdwin::BYTE;

namespace {

void put_chars(std::vector<BYTE>* out, const std::wstring& text) {
  // Appends at the old end and counts the terminating zero, so "ab" adds 3 * sizeof(wchar_t)
  // bytes.
  size_t at = out->size();
  out->resize(at + (text.size() + 1) * sizeof(wchar_t), 0);
  std::memcpy(out->data() + at, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
}

std::wstring chars_of(const std::vector<BYTE>& data) {
  // The division drops trailing bytes that do not fill a whole character.
  std::wstring all(data.size() / sizeof(wchar_t), L'\0');
  if (!all.empty()) std::memcpy(all.data(), data.data(), all.size() * sizeof(wchar_t));
  return all;
}

}  // namespace

std::vector<BYTE> wyconfig_sz_bytes(const std::wstring& text) {
  std::vector<BYTE> out;
  put_chars(&out, text);
  return out;
}

std::vector<BYTE> wyconfig_multi_sz_bytes(const std::vector<std::wstring>& items) {
  std::vector<BYTE> out;
  for (const std::wstring& item : items) put_chars(&out, item);
  // The lone zero that closes the list; no items at all give just this one. An empty item would
  // look the same and end the list early when read back.
  put_chars(&out, L"");
  return out;
}

std::vector<std::wstring> wyconfig_multi_sz_items(const std::vector<BYTE>& data) {
  std::vector<std::wstring> items;
  std::wstring all = chars_of(data);
  size_t at = 0;
  while (at < all.size()) {
    size_t end = all.find(L'\0', at);
    // Data without a final zero still yields its last item; at then passes the end and the loop
    // stops.
    if (end == std::wstring::npos) end = all.size();
    if (end == at) break;  // the empty string that ends the list
    items.push_back(all.substr(at, end - at));
    at = end + 1;
  }
  return items;
}

std::wstring wyconfig_sz_text(const std::vector<BYTE>& data) {
  std::wstring all = chars_of(data);
  // Anything behind the first zero is dropped; text without a zero is taken whole.
  size_t end = all.find(L'\0');
  return end == std::wstring::npos ? all : all.substr(0, end);
}
