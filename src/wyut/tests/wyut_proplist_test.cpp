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

// Builds small property lists through the append calls and checks them from both sides: word by
// word against a hand-written layout, and through search, get and replace. Each test owns a
// record, whose four zeroed fields are the state that successive appends carry forward and whose
// destructor frees the buffer, even when an ASSERT leaves the test early. Copying a record would
// free the same buffer twice, so helpers take it by reference. One test swaps the process-wide
// allocation table and must restore it before any append that has to succeed.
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
  // length counts bytes; every entry is padded to 4, so the division drops nothing.
  std::vector<DWORD> w(r.length / 4);
  std::memcpy(w.data(), r.buffer, w.size() * 4);
  return w;
}

// The wide text of n characters as the list holds it: wchar_t words, padded.
void push_text(std::vector<DWORD>& w, const wchar_t* s) {
  // One DWORD per character matches the list only where wchar_t is 4 bytes; texts then need no
  // padding of their own.
  for (; *s; ++s) w.push_back(DWORD(*s));
  w.push_back(0);
}

TEST(WyutProplist, AppendsBuildThePublishedLayout) {
  record r;
  ASSERT_EQ(r.sz(L"Name", L"G1"), 0u);
  ASSERT_EQ(r.dw(L"PersistentState", 1), 0u);
  // The leading word is the property count. The whole list comes to 36 words: 1 for the count, 13
  // for Name and 22 for PersistentState.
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

  // Starts at neither 0 nor 1, so the 1 checked below must come from the search.
  DWORD found = 7;
  auto* v = static_cast<CLUSPROP_VALUE*>(wyut_proplist_search(r.buffer, r.length, L"PersistentState", &found));
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(found, 1u);
  EXPECT_EQ(v->Syntax, CLUSPROP_SYNTAX_LIST_VALUE_DWORD);
  // The first name differs from a stored one only in case, which must count as absent.
  for (const wchar_t* absent : {L"persistentstate", L"Nothing"}) {
    EXPECT_EQ(wyut_proplist_search(r.buffer, r.length, absent, &found), nullptr);
    EXPECT_EQ(found, 0u);
    EXPECT_EQ(get_last_error(), 259u);
  }

  void* threshold = wyut_proplist_search(r.buffer, r.length, L"FailoverThreshold", &found);
  EXPECT_EQ(wyut_proplist_replace_dw(threshold, 3), 0u);
  // The value of Name is text, so writing a number over it is refused.
  EXPECT_EQ(wyut_proplist_replace_dw(wyut_proplist_search(r.buffer, r.length, L"Name", &found), 3), 87u);
  EXPECT_EQ(wyut_proplist_replace_dw(nullptr, 3), 87u);

  // The walk: every property in order, then 259; 234 keeps the position.
  const void* at = nullptr;
  DWORD type = 0, chars = 260, bytes = 4096;
  wchar_t name[260];
  unsigned char value[4096];
  ASSERT_EQ(wyut_proplist_get(r.buffer, r.length, &at, &type, name, &chars, value, &bytes), 0u);
  EXPECT_EQ(std::wstring(name), L"Name");
  EXPECT_EQ(type, 1u);
  EXPECT_EQ(std::wstring(reinterpret_cast<wchar_t*>(value)), L"Cluster Group");
  const void* second = at;
  chars = 2;
  // Both sizes are in and out: the previous call left the size of its own value here, so they are
  // set again before each read.
  bytes = 4096;
  EXPECT_EQ(wyut_proplist_get(r.buffer, r.length, &at, &type, name, &chars, value, &bytes), 234u);
  EXPECT_EQ(chars, 16u);  // "PersistentState" and its terminator
  EXPECT_EQ(at, second);
  // Only chars needs raising for the retry; bytes now holds the 4 that the number needs.
  chars = 260;
  ASSERT_EQ(wyut_proplist_get(r.buffer, r.length, &at, &type, name, &chars, value, &bytes), 0u);
  EXPECT_EQ(std::wstring(name), L"PersistentState");
  EXPECT_EQ(type, 4u);
  chars = 260;
  bytes = 4096;
  ASSERT_EQ(wyut_proplist_get(r.buffer, r.length, &at, &type, name, &chars, value, &bytes), 0u);
  DWORD number = 0;
  std::memcpy(&number, value, 4);
  EXPECT_EQ(number, 3u);  // replaced in place
  EXPECT_EQ(wyut_proplist_get(r.buffer, r.length, &at, &type, name, &chars, value, &bytes), 259u);
  // A position inside a property is refused.
  const void* inside = static_cast<const unsigned char*>(second) + 4;
  EXPECT_EQ(wyut_proplist_get(r.buffer, r.length, &inside, &type, name, &chars, value, &bytes), 87u);

  // A list cut short anywhere is refused, never read past its length.
  for (DWORD cut = 0; cut < r.length; cut += 4) {
    // The property sought is the last one, so even a cut that loses just the final end mark must
    // give 13, not the 259 of an absent name.
    EXPECT_EQ(wyut_proplist_search(r.buffer, cut, L"FailoverThreshold", &found), nullptr) << cut;
    EXPECT_EQ(get_last_error(), 13u) << cut;
  }
}

TEST(WyutProplist, FailedAppendsLeaveTheListWhole) {
  record r;
  ASSERT_EQ(r.sz(L"Name", L"G1"), 0u);
  std::vector<DWORD> before = words(r);
  const DWORD room = r.room, length = r.length, count = r.count;
  void* buffer = r.buffer;

  std::wstring too_long(kWyutMaxText + 1, L'x');
  // Replaced only after the first append, so there is already a list to preserve.
  wyut_os().realloc = [](void*, size_t) -> void* { return nullptr; };
  struct {
    const char* what;
    DWORD rc;
  } cases[] = {{"no memory", 0}, {"null name", 87}, {"null text", 87}, {"long text", 87}};
  std::wstring big(400, L'y');  // needs more room than the first allocation
  cases[0].rc = r.sz(L"Description", big.c_str());
  // EXPECT, not ASSERT: a mismatch must still reach the reset below, or later tests would inherit
  // the failing realloc.
  EXPECT_EQ(cases[0].rc, 8u);
  wyut_reset_os();
  // From here memory is available again, so a refusal can only come from the arguments.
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
  DWORD found = 0;
  EXPECT_NE(wyut_proplist_search(r.buffer, r.length, L"PersistentState", &found), nullptr);
  EXPECT_NE(wyut_proplist_search(r.buffer, r.length, L"Name", &found), nullptr);
  // One property before the failures plus one after: the failed appends were not counted.
  EXPECT_EQ(r.count, 2u);

  // A record that is not a list of wyut's is refused as well.
  record bad;
  // A new record is all zero; a length of 12 without a buffer contradicts that.
  bad.length = 12;
  EXPECT_EQ(bad.dw(L"X", 1), 87u);
  EXPECT_EQ(bad.buffer, nullptr);
  wyut_proplist_free(nullptr);
}

}  // namespace
