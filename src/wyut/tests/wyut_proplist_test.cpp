// Property lists: the published layout of what the appends build, the
// readers over it, and failed appends that leave a whole list behind.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "wyut.h"
#include "wyut_os.h"

using namespace qdwin;

namespace {

struct record {
  void* buffer = nullptr;
  DWORD room = 0, length = 0, count = 0;
  ~record() { wyut_proplist_free(buffer); }
  DWORD sz(const wchar_t* name, const wchar_t* text) {
    return wyut_proplist_sz(&buffer, &room, &length, &count, name, text);
  }
  DWORD dw(const wchar_t* name, DWORD v) {
    return wyut_proplist_dw(&buffer, &room, &length, &count, name, v);
  }
};

std::vector<DWORD> words(const record& r) {
  std::vector<DWORD> w(r.length / 4);
  std::memcpy(w.data(), r.buffer, w.size() * 4);
  return w;
}

// The wide text of n characters as the list holds it: wchar_t words, padded.
void push_text(std::vector<DWORD>& w, const wchar_t* s) {
  for (; *s; ++s) w.push_back(DWORD(*s));
  w.push_back(0);
}

TEST(WyutProplist, AppendsBuildThePublishedLayout) {
  record r;
  ASSERT_EQ(r.sz(L"Name", L"G1"), 0u);
  ASSERT_EQ(r.dw(L"PersistentState", 1), 0u);
  std::vector<DWORD> want{2};
  want.insert(want.end(), {CLUSPROP_SYNTAX_NAME, 5 * sizeof(wchar_t)});
  push_text(want, L"Name");
  want.insert(want.end(), {CLUSPROP_SYNTAX_LIST_VALUE_SZ, 3 * sizeof(wchar_t)});
  push_text(want, L"G1");
  want.push_back(CLUSPROP_SYNTAX_ENDMARK);
  want.insert(want.end(), {CLUSPROP_SYNTAX_NAME, 16 * sizeof(wchar_t)});
  push_text(want, L"PersistentState");
  want.insert(want.end(), {CLUSPROP_SYNTAX_LIST_VALUE_DWORD, 4, 1, CLUSPROP_SYNTAX_ENDMARK});
  EXPECT_EQ(words(r), want);
  EXPECT_EQ(r.count, 2u);
  EXPECT_LE(r.length, r.room);
}

TEST(WyutProplist, SearchGetAndReplace) {
  record r;
  ASSERT_EQ(r.sz(L"Name", L"Cluster Group"), 0u);
  ASSERT_EQ(r.dw(L"PersistentState", 1), 0u);
  ASSERT_EQ(r.dw(L"FailoverThreshold", 10), 0u);

  const CLUSPROP_VALUE* v = nullptr;
  ASSERT_EQ(wyut_proplist_search(r.buffer, r.length, L"PersistentState", &v), 0u);
  EXPECT_EQ(v->Syntax, CLUSPROP_SYNTAX_LIST_VALUE_DWORD);
  EXPECT_EQ(wyut_proplist_search(r.buffer, r.length, L"persistentstate", &v), 1168u);
  EXPECT_EQ(wyut_proplist_search(r.buffer, r.length, L"Nothing", &v), 1168u);

  EXPECT_EQ(wyut_proplist_replace_dw(r.buffer, r.length, L"FailoverThreshold", 3), 0u);
  EXPECT_EQ(wyut_proplist_replace_dw(r.buffer, r.length, L"Name", 3), 87u);  // not a number
  DWORD syntax = 0, value = 0, size = 4;
  ASSERT_EQ(wyut_proplist_get(r.buffer, r.length, L"FailoverThreshold", &syntax, &value, &size), 0u);
  EXPECT_EQ(value, 3u);

  wchar_t text[4];
  size = sizeof text;
  EXPECT_EQ(wyut_proplist_get(r.buffer, r.length, L"Name", &syntax, text, &size), 234u);
  EXPECT_EQ(size, 14 * sizeof(wchar_t));
  EXPECT_EQ(syntax, CLUSPROP_SYNTAX_LIST_VALUE_SZ);

  // A list cut short anywhere is refused, never read past its length.
  for (DWORD cut = 0; cut < r.length; cut += 4)
    EXPECT_EQ(wyut_proplist_search(r.buffer, cut, L"FailoverThreshold", &v), 13u) << cut;
}

TEST(WyutProplist, FailedAppendsLeaveTheListWhole) {
  record r;
  ASSERT_EQ(r.sz(L"Name", L"G1"), 0u);
  std::vector<DWORD> before = words(r);
  const DWORD room = r.room, length = r.length, count = r.count;
  void* buffer = r.buffer;

  std::wstring too_long(kWyutMaxText + 1, L'x');
  wyut_os().realloc = [](void*, size_t) -> void* { return nullptr; };
  struct {
    const char* what;
    DWORD rc;
  } cases[] = {{"no memory", 0}, {"null name", 87}, {"null text", 87}, {"long text", 87}};
  std::wstring big(400, L'y');  // needs more room than the first allocation
  cases[0].rc = r.sz(L"Description", big.c_str());
  EXPECT_EQ(cases[0].rc, 8u);
  wyut_reset_os();
  cases[1].rc = r.dw(nullptr, 1);
  cases[2].rc = r.sz(L"Description", nullptr);
  cases[3].rc = r.sz(L"Description", too_long.c_str());
  for (auto& c : cases) {
    EXPECT_NE(c.rc, 0u) << c.what;
    EXPECT_EQ(r.buffer, buffer) << c.what;
    EXPECT_EQ(r.room, room) << c.what;
    EXPECT_EQ(r.length, length) << c.what;
    EXPECT_EQ(r.count, count) << c.what;
    EXPECT_EQ(words(r), before) << c.what;
  }
  // The list still takes appends and reads whole.
  ASSERT_EQ(r.dw(L"PersistentState", 0), 0u);
  const CLUSPROP_VALUE* v = nullptr;
  EXPECT_EQ(wyut_proplist_search(r.buffer, r.length, L"PersistentState", &v), 0u);
  EXPECT_EQ(wyut_proplist_search(r.buffer, r.length, L"Name", &v), 0u);
  EXPECT_EQ(r.count, 2u);

  // A record that is not a list of wyut's is refused as well.
  record bad;
  bad.length = 12;
  EXPECT_EQ(bad.dw(L"X", 1), 87u);
  EXPECT_EQ(bad.buffer, nullptr);
  wyut_proplist_free(nullptr);
}

}  // namespace
