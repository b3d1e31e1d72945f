// The hive helpers over an in-memory cluster registry behind the bound
// API pointers: unbound results, the one retry of a large read, subtree
// delete and key copy at every depth with names and data beyond the first
// buffers, and the first error of a copy as its result.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <functional>
#include <string>
#include <vector>

#include "wyqd_cluster_hive.h"
#include "wyqd_fake_clusapi.h"
#include "wyqd_ha_command.h"
#include "wyqd_ms_api.h"

using namespace qdwin;

namespace {

// A plain test without the Hive fixture, since that one's registry would bind the pointers this
// test needs null. Arguments are filled in as for a real call, with a non-null key, so that the
// missing API is the reason for the code and not a bad parameter.
TEST(HiveUnbound, EveryRegistryHelperGivesTheNullPointerCode) {
  wchar_t name[260] = {0};
  uint32_t chars = 260, type = 0, size = 4, count = 0;
  DWORD data = 0;
  void* block = reinterpret_cast<void*>(1);
  HKEY key = reinterpret_cast<HKEY>(1);
  // Each call is wrapped in a function without arguments so that helpers with different signatures
  // fit one table. The lambdas capture by reference and share the variables above, so they must
  // run while this test's locals exist.
  const std::vector<std::pair<const char*, std::function<uint32_t()>>> rows = {
      {"key_get", [&] { return wyqd_cluster_key_get(L"a", KEY_READ, &key); }},
      {"key_get_free", [&] { return wyqd_cluster_key_get_free(key); }},
      {"subkey_count", [&] { return wyqd_cluster_key_subkey_count(key, &count); }},
      {"value_get", [&] { return wyqd_cluster_value_get(L"a", KEY_READ, L"v", &type, &data, &size); }},
      {"value_get_any", [&] { return wyqd_cluster_value_get_any(L"a", KEY_READ, L"v", &type, &block, &size); }},
      {"value_set", [&] { return wyqd_cluster_value_set(L"a", L"v", KEY_WRITE, REG_DWORD, &data, 4); }},
      {"create_value_set", [&] { return wyqd_cluster_key_create_value_set(L"a", 0, KEY_ALL_ACCESS, nullptr, L"v", REG_DWORD, &data, 4); }},
      {"key_create", [&] { return wyqd_cluster_key_create(L"", KEY_WRITE, L"a", 0, KEY_ALL_ACCESS, nullptr, nullptr, &type); }},
      {"key_delete", [&] { return wyqd_cluster_key_delete(L"", L"a", KEY_ALL_ACCESS); }},
      {"value_delete", [&] { return wyqd_cluster_value_delete(L"a", KEY_ALL_ACCESS, L"v"); }},
      {"delete_tree", [&] { return wyqd_cluster_key_delete_tree(L"", L"a"); }},
      {"key_copy", [&] { return wyqd_cluster_key_copy(L"a", L"b"); }},
      {"copy_values", [&] { return wyqd_cluster_key_copy_values(key, key); }},
      {"copy_tree", [&] { return wyqd_cluster_key_copy_tree(key, key, name, 96); }},
      {"value_enum", [&] { return wyqd_cluster_value_enum(L"a", KEY_READ, 0, name, &chars, &type, &data, &size); }},
      {"key_enum", [&] { return wyqd_cluster_key_enum(L"a", KEY_READ, 0, name, &chars, nullptr); }},
      {"subkey_enum", [&] { return wyqd_cluster_subkey_enum(key, 0, name, &chars); }},
      {"subkey_enum_alloc", [&] { wchar_t* n = nullptr; return wyqd_cluster_subkey_enum_alloc(key, 0, &n, &chars); }},
      {"queryinfo", [&] { return wyqd_cluster_key_queryinfo(L"a", KEY_READ, &count, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr); }},
  };
  for (const auto& [what, call] : rows) EXPECT_EQ(WYQD_RC_MS_API_NULL, call()) << what;
  // It was set to a non-null value above, so value_get_any clears its output even when it cannot
  // call the API. A caller can then test the pointer after a failure.
  EXPECT_EQ(nullptr, block);
}

// Holding the registry as a member is enough: the hive helpers reach it through the bound API
// pointers, and each test starts with an empty one.
class Hive : public ::testing::Test {
 protected:
  wyqd_fake_clusapi api_;
};

TEST_F(Hive, ValueOfAnySizeTakesOneQueryUpTo594BytesAndTwoAbove) {
  // 594 and 595 are the two sides of the first buffer's limit: 594 bytes are answered by the first
  // query, while 595 needs a second one with a larger buffer. Zero and 5000 check the far ends.
  for (uint32_t bytes : {0u, 594u, 595u, 5000u}) {
    api_.put(L"K", L"v", REG_BINARY, std::vector<uint8_t>(bytes, 0x5A));
    // The call count runs on across the loop, so the queries of one read are the difference from
    // this value.
    const int before = api_.calls("QueryValue");
    void* data = nullptr;
    uint32_t type = 0, size = 0;
    ASSERT_EQ(0u, wyqd_cluster_value_get_any(L"K", KEY_READ, L"v", &type, &data, &size)) << bytes;
    EXPECT_EQ(bytes <= 594 ? 1 : 2, api_.calls("QueryValue") - before) << bytes;
    EXPECT_EQ(bytes, size);
    EXPECT_EQ(uint32_t{REG_BINARY}, type);
    // The last byte shows that the data arrived to its end. For a size of 0 the pointer is not
    // followed.
    EXPECT_TRUE(bytes == 0 || static_cast<uint8_t*>(data)[bytes - 1] == 0x5A);
    // The caller owns the returned data and gives it back with this helper, also when the size is
    // 0.
    wyqd_cluster_value_free(data);
  }
  // A non-null start shows that a failed read clears the pointer, so there is nothing to free
  // afterwards.
  void* data = reinterpret_cast<void*>(1);
  uint32_t type = 0, size = 0;
  EXPECT_EQ(2u, wyqd_cluster_value_get_any(L"K", KEY_READ, L"missing", &type, &data, &size));
  EXPECT_EQ(nullptr, data);
  EXPECT_EQ(0u, api_.open_handles());
}

TEST_F(Hive, SubtreeDeleteGoesDeepestFirstAndAMissingKeyGives2) {
  // The tree has two levels below a and a second branch, b2, and both T and Other must survive the
  // delete.
  api_.put_dword(L"T\\a\\b\\c", L"x", 1);
  api_.put_dword(L"T\\a\\b2", L"y", 2);
  api_.put_dword(L"T\\a", L"z", 3);
  api_.put_dword(L"Other", L"w", 4);
  EXPECT_EQ(0u, wyqd_cluster_key_delete_tree(L"T", L"a"));
  EXPECT_EQ(nullptr, api_.find(L"T\\a"));
  EXPECT_NE(nullptr, api_.find(L"T"));
  EXPECT_NE(nullptr, api_.find(L"Other"));
  EXPECT_EQ(2u, wyqd_cluster_key_delete_tree(L"T", L"a"));
  EXPECT_EQ(0u, api_.open_handles());
  // A subkey that will not go leaves its parent: the final delete's 5.
  api_.put_dword(L"U\\a\\b", L"x", 1);
  // The counter lives in the lambda, which is why it is mutable. Because of the && it moves only
  // on DeleteKey, so only the first delete, the one of b, is refused by the hook; later ones reach
  // the registry, where a still has its subkey.
  api_.fail = [n = 0](const char* op) mutable -> uint32_t {
    return std::string(op) == "DeleteKey" && n++ == 0 ? 5 : 0;
  };
  EXPECT_EQ(5u, wyqd_cluster_key_delete_tree(L"U", L"a"));
  EXPECT_EQ(0u, api_.open_handles());
}

// A 5000-byte value, 120- and 110-character names and a key two levels down each go past what a
// single fixed buffer or a one-level copy would carry.
TEST_F(Hive, CopyCarriesLargeValuesLongNamesAndEveryDepth) {
  const std::wstring long_name(120, L'n');
  api_.put(L"S", L"big", REG_BINARY, std::vector<uint8_t>(5000, 0xA5));
  api_.put_dword(L"S", L"after", 7);
  api_.put_sz(L"S", long_name, L"text");
  // The empty value name is the key's default value. Here it sits on the deepest key, below the
  // one with the long name.
  api_.put_sz(L"S\\" + std::wstring(110, L'k') + L"\\deep", L"", L"default");
  api_.put_dword(L"S\\x", L"d", 9);
  // The target has to exist already. The copy opens it and does not create it, as the last case of
  // this test shows with its 2.
  api_.make(L"D");
  ASSERT_EQ(0u, wyqd_cluster_key_copy(L"S", L"D"));
  auto* d = api_.find(L"D");
  ASSERT_NE(nullptr, d);
  auto* big = wyqd_fake_clusapi::find_value(*d, L"big");
  ASSERT_NE(nullptr, big);
  EXPECT_EQ(std::vector<uint8_t>(5000, 0xA5), big->data);
  EXPECT_NE(nullptr, wyqd_fake_clusapi::find_value(*d, L"after"));
  EXPECT_NE(nullptr, wyqd_fake_clusapi::find_value(*d, long_name));
  auto* deep = api_.find(L"D\\" + std::wstring(110, L'k') + L"\\deep");
  ASSERT_NE(nullptr, deep);
  EXPECT_NE(nullptr, wyqd_fake_clusapi::find_value(*deep, L""));
  EXPECT_NE(nullptr, api_.find(L"D\\x"));
  EXPECT_EQ(0u, api_.open_handles());
  // A missing target is the open's error.
  EXPECT_EQ(2u, wyqd_cluster_key_copy(L"S", L"Nowhere"));
  EXPECT_EQ(0u, api_.open_handles());
}

// S has a value of its own and a subkey chain, so a copy has to pass through each of the three
// operations that are made to fail.
TEST_F(Hive, FirstFailingStepOfACopyIsItsResult) {
  api_.put_dword(L"S", L"v", 1);
  api_.put_dword(L"S\\a\\b", L"w", 2);
  for (const char* step : {"SetValue", "CreateKey", "EnumValue"}) {
    api_.make(L"D");
    // The hook fails each call of the chosen operation with 1016 and lets the others through. step
    // is captured by value, so the hook keeps its own copy of the pointer.
    api_.fail = [step](const char* op) -> uint32_t { return std::string(op) == step ? 1016 : 0; };
    EXPECT_EQ(1016u, wyqd_cluster_key_copy(L"S", L"D")) << step;
    // The hook must go before the clean-up below, which needs the registry to work normally.
    api_.fail = nullptr;
    EXPECT_EQ(0u, api_.open_handles()) << step;
    // A failed copy can leave part of its work in D. Deleting the key lets the next step start
    // from an empty target.
    EXPECT_EQ(0u, wyqd_cluster_key_delete_tree(L"", L"D"));
  }
}

TEST_F(Hive, EnumerationsEndWith259AndHandOutNothing) {
  api_.make(L"E\\only");
  HKEY key = nullptr;
  ASSERT_EQ(0u, wyqd_cluster_key_get(L"E", KEY_READ, &key));
  wchar_t* name = nullptr;
  uint32_t chars = 0;
  // On success the helper allocates the name and the caller frees it. The count leaves out the
  // terminator: "only" gives 4.
  ASSERT_EQ(0u, wyqd_cluster_subkey_enum_alloc(key, 0, &name, &chars));
  EXPECT_EQ(std::wstring(L"only"), std::wstring(name, chars));
  wyqd_cluster_value_free(name);
  // name still holds the freed pointer here. At the end of the enumeration the helper sets it to
  // null, so it must not be freed again.
  EXPECT_EQ(259u, wyqd_cluster_subkey_enum_alloc(key, 1, &name, &chars));
  EXPECT_EQ(nullptr, name);
  wchar_t buffer[260];
  // The count is the buffer's room on entry and may be changed by the call, so it is set to 260
  // again before each use.
  chars = 260;
  EXPECT_EQ(259u, wyqd_cluster_subkey_enum(key, 1, buffer, &chars));
  EXPECT_EQ(0u, wyqd_cluster_key_get_free(key));
  chars = 260;
  uint32_t type = 0, size = 0;
  // E has a subkey but no values, so index 0 is already past the end for values. For subkeys that
  // is index 1.
  EXPECT_EQ(259u, wyqd_cluster_value_enum(L"E", KEY_READ, 0, buffer, &chars, &type, nullptr, &size));
  chars = 260;
  EXPECT_EQ(259u, wyqd_cluster_key_enum(L"E", KEY_READ, 1, buffer, &chars, nullptr));
  DWORD v = 3;
  // Opens or creates the key and sets the value in one call. E\new did not exist, and no handle is
  // handed to the caller, so the helper has to close its own.
  EXPECT_EQ(0u, wyqd_cluster_key_create_value_set(L"E\\new", 0, KEY_ALL_ACCESS, nullptr, L"n",
                                                  REG_DWORD, &v, 4));
  EXPECT_NE(nullptr, api_.find(L"E\\new"));
  EXPECT_EQ(0u, api_.open_handles());
}

}  // namespace
