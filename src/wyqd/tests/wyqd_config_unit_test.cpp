// The configuration toolbox over an in-memory cluster registry bound in
// place of the Microsoft API: typed values and their wrong types, absent
// keys and values, multi-string lists and group membership, deletion of
// trees, the product-subtree questions, and every key closed again.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "wyqd_cluster_hive.h"
#include "qdgl_input.h"
#include "qdgl_output.h"
#include "wyqd_config_family.h"
#include "wyqd_config_util.h"
#include "wyqd_config_worker_api.h"
#include "wyqd_notify_manager.h"
#include "qdtest.h"
#include "wyqd_ha_command.h"
#include "wyqd_ms_api.h"

using namespace qdwin;

namespace {

// The registry: keys by full path ("" the root), values by name.
struct fake_value {
  // The type and the raw bytes as stored; for texts the bytes include the terminators.
  DWORD type;
  std::vector<BYTE> data;
};
// Shared by all tests of the file and cleared in SetUp. The sorted order gives enumeration a fixed
// sequence and lets exists() find a key's descendants with one lower_bound.
std::map<std::wstring, std::map<std::wstring, fake_value>> keys;
// Raised by handle() and lowered by the bound close function, so a nonzero count at the end of a
// test shows a leaked key.
int open_keys = 0;

// An HKEY here is a pointer to a heap string holding the full path, so just the values made by
// handle() may be passed in.
std::wstring path_of(HKEY k) { return *reinterpret_cast<std::wstring*>(k); }
// An empty side adds no separator: the root "" joined with "Tallowmere" gives "Tallowmere", not a
// path with a leading backslash.
std::wstring join(const std::wstring& a, const std::wstring& b) { return a.empty() ? b : b.empty() ? a : a + L"\\" + b; }
// Each call allocates a new string, even for a path already open; the bound close function deletes
// it.
HKEY handle(const std::wstring& p) {
  ++open_keys;
  return reinterpret_cast<HKEY>(new std::wstring(p));
}
// A key exists when it was made or a key below it was (the fixtures
// name leaves only).
bool exists(const std::wstring& p) {
  // With "Networks\net0" as the sole entry, "Networks" is not in the map, but lower_bound of
  // "Networks\" lands on "Networks\net0", which has that prefix, so the parent counts as existing.
  if (keys.count(p)) return true;
  auto it = keys.lower_bound(p + L"\\");
  return it != keys.end() && it->first.compare(0, p.size() + 1, p + L"\\") == 0;
}
// Names of the direct children, taken from the full paths of all keys below p. For p "A" and key
// "A\b\c" the prefix is 2 long and the next backslash is at 3, so the name is the 1 character "b".
std::vector<std::wstring> subkeys(const std::wstring& p) {
  std::vector<std::wstring> out;
  const std::wstring prefix = p.empty() ? L"" : p + L"\\";
  for (const auto& [k, v] : keys) {
    // The length test drops the root's own entry, which would otherwise match the empty prefix
    // when the root's children are listed.
    if (k.size() <= prefix.size() || k.compare(0, prefix.size(), prefix) != 0) continue;
    // For a leaf, find answers npos; the count is then far too large and substr stops at the end
    // of the string.
    std::wstring name = k.substr(prefix.size(), k.find(L'\\', prefix.size()) - prefix.size());
    if (out.empty() || out.back() != name) out.push_back(name);
  }
  return out;
}

// Binds the API pointers to lambdas over the map. The lambdas must capture nothing to convert to
// plain function pointers, which is why the registry and the counter live at namespace scope and
// not in the fixture.
struct FakeRegistry : ::testing::Test {
  void SetUp() override {
    keys.clear();
    keys[L""];
    open_keys = 0;
    wyqd_ms_cluster_key = handle(L"");
    // Reset again after the root handle was made: the root stays open for the whole test and must
    // not count as a leak.
    open_keys = 0;
    wy_MSClusterRegOpenKey = +[](HKEY k, LPCWSTR sub, REGSAM, HKEY* out) -> LONG {
      std::wstring p = join(path_of(k), sub);
      // 2 is ERROR_FILE_NOT_FOUND. The tests below expect this number to come through the toolbox
      // unchanged. *out is left alone.
      if (!exists(p)) return 2;
      *out = handle(p);
      return 0;
    };
    wy_MSClusterRegCloseKey = +[](HKEY k) -> LONG {
      --open_keys;
      delete reinterpret_cast<std::wstring*>(k);
      return 0;
    };
    // Creating an existing key opens it with its values kept, since the map's operator[] adds an
    // entry just when there is none. Parents are not checked here; a missing one shows up when the
    // toolbox opens it.
    wy_MSClusterRegCreateKey = +[](HKEY k, LPCWSTR sub, DWORD, REGSAM, const void*, HKEY* out, LPDWORD) -> LONG {
      std::wstring p = join(path_of(k), sub);
      keys[p];
      *out = handle(p);
      return 0;
    };
    wy_MSClusterRegDeleteKey = +[](HKEY k, LPCWSTR sub) -> LONG {
      std::wstring p = join(path_of(k), sub);
      if (!exists(p)) return 2;
      // 5 is ERROR_ACCESS_DENIED: a key with children cannot go, so deleting a tree has to work
      // from the leaves up.
      if (!subkeys(p).empty()) return 5;
      keys.erase(p);
      return 0;
    };
    wy_MSClusterRegDeleteValue = +[](HKEY k, LPCWSTR name) -> DWORD {
      // erase answers the number of values removed, so 1 becomes success and 0 becomes "not
      // found".
      return keys[path_of(k)].erase(name) ? 0 : 2;
    };
    wy_MSClusterRegSetValue = +[](HKEY k, LPCWSTR name, DWORD type, const BYTE* data, DWORD size) -> DWORD {
      // Type and data are both replaced, so writing a DWORD over a text changes the value's type.
      // The bytes are copied and the caller's buffer may go away.
      keys[path_of(k)][name] = fake_value{type, std::vector<BYTE>(data, data + size)};
      return 0;
    };
    wy_MSClusterRegQueryValue = +[](HKEY k, LPCWSTR name, LPDWORD type, BYTE* data, LPDWORD size) -> LONG {
      auto& values = keys[path_of(k)];
      auto it = values.find(name);
      if (it == values.end()) return 2;
      if (type) *type = it->second.type;
      const DWORD n = static_cast<DWORD>(it->second.data.size());
      // A null buffer asks for the size alone and succeeds, unlike a buffer that is too small.
      if (!data) {
        *size = n;
        return 0;
      }
      if (*size < n) {
        *size = n;
        // 234 is ERROR_MORE_DATA; *size already holds the bytes needed, so the caller can allocate
        // and ask again.
        return 234;
      }
      std::copy(it->second.data.begin(), it->second.data.end(), data);
      *size = n;
      return 0;
    };
    wy_MSClusterRegEnumValue = +[](HKEY k, DWORD index, LPWSTR name, LPDWORD chars, LPDWORD type, BYTE* data,
                                   LPDWORD size) -> DWORD {
      auto& values = keys[path_of(k)];
      // 259 is ERROR_NO_MORE_ITEMS, the normal end of an enumeration and not a failure.
      if (index >= values.size()) return 259;
      auto it = std::next(values.begin(), index);
      // On entry *chars counts the terminator, on return it does not: "Name" needs 5 going in and
      // comes back as 4.
      if (*chars <= it->first.size()) return 234;
      wcscpy(name, it->first.c_str());
      *chars = static_cast<DWORD>(it->first.size());
      if (type) *type = it->second.type;
      const DWORD n = static_cast<DWORD>(it->second.data.size());
      if (data && *size < n) {
        *size = n;
        return 234;
      }
      if (data) std::copy(it->second.data.begin(), it->second.data.end(), data);
      *size = n;
      return 0;
    };
    wy_MSClusterRegEnumKey = +[](HKEY k, DWORD index, LPWSTR name, LPDWORD chars, FILETIME*) -> LONG {
      // The list is rebuilt at each call, so indexes move when a child is deleted: once child 0 is
      // gone, the next one answers to index 0. A loop that deletes while counting up would skip
      // keys.
      std::vector<std::wstring> subs = subkeys(path_of(k));
      if (index >= subs.size()) return 259;
      if (*chars <= subs[index].size()) return 234;
      wcscpy(name, subs[index].c_str());
      *chars = static_cast<DWORD>(subs[index].size());
      return 0;
    };
  }
  void TearDown() override {
    EXPECT_EQ(0, open_keys);  // every key a routine opened is closed
    // Deleted directly and not through the close function, which would lower the counter for a
    // handle that was taken out of the count.
    delete reinterpret_cast<std::wstring*>(wyqd_ms_cluster_key);
    wyqd_ms_cluster_key = nullptr;
    // The pointers are process-wide, so they are cleared for later tests; ConfigUtil.UnboundApi
    // depends on finding them null.
    wy_MSClusterRegOpenKey = nullptr;
    wy_MSClusterRegCloseKey = nullptr;
    wy_MSClusterRegCreateKey = nullptr;
    wy_MSClusterRegDeleteKey = nullptr;
    wy_MSClusterRegDeleteValue = nullptr;
    wy_MSClusterRegSetValue = nullptr;
    wy_MSClusterRegQueryValue = nullptr;
    wy_MSClusterRegEnumKey = nullptr;
    wy_MSClusterRegEnumValue = nullptr;
  }
  // Writes straight into the map, creating the key when absent, so a fixture does not depend on
  // the routines being tested. The terminator is stored too: "alpha" takes 6 wide characters.
  static void set_sz(const std::wstring& path, const std::wstring& name, const std::wstring& text) {
    const BYTE* b = reinterpret_cast<const BYTE*>(text.c_str());
    keys[path][name] = fake_value{REG_SZ, std::vector<BYTE>(b, b + (text.size() + 1) * sizeof(wchar_t))};
  }
  // Like set_sz it bypasses the API. The 4 bytes are in the machine's own order, the way a
  // REG_DWORD is read back.
  static void set_dword(const std::wstring& path, const std::wstring& name, uint32_t v) {
    const BYTE* b = reinterpret_cast<const BYTE*>(&v);
    keys[path][name] = fake_value{REG_DWORD, std::vector<BYTE>(b, b + 4)};
  }
  // Turns a value array into wide strings, so that a failed comparison covers order, duplicates
  // and length at once.
  static std::vector<std::wstring> texts(const qdgl_value_array& a) {
    std::vector<std::wstring> out;
    for (unsigned i = 0; i < a.get_size(); ++i) out.push_back(wyqd_wide(a[i]));
    return out;
  }
  // Wraps the array in a single value, the form the list routines take; some of them are also
  // called with one plain text value.
  static qdgl_value list(std::initializer_list<const wchar_t*> items) {
    qdgl_value_array a;
    for (const wchar_t* s : items) a += wyqd_uni_value(s);
    return qdgl_value(a);
  }
  // An absent value and an empty list both come back as an empty vector, so tests that must tell
  // them apart also look at the map with count().
  static std::vector<std::wstring> read(const std::wstring& path, const std::wstring& name) {
    qdgl_value_array a;
    EXPECT_EQ(0u, wyqd_config_multi_sz_get(path, name, &a));
    return texts(a);
  }
};

using V = std::vector<std::wstring>;

TEST_F(FakeRegistry, MultiStringsAbsentWrongTypeEmpty) {
  const std::wstring k = L"Tallowmere\\Property\\Groups\\g";
  // The key is made without values, so the two reads below cover a missing key and a missing value
  // separately.
  keys[k];
  // An absent key or value reads as the empty list, untouched.
  qdgl_value_array a;
  // An element put in beforehand shows whether a read that finds nothing clears the caller's
  // array.
  a += wyqd_uni_value(L"kept");
  EXPECT_EQ(0u, wyqd_config_multi_sz_get(L"No\\Such", L"Contains", &a));
  EXPECT_EQ(0u, wyqd_config_multi_sz_get(k, L"Contains", &a));
  EXPECT_EQ(V{L"kept"}, texts(a));
  set_sz(k, L"Text", L"x");
  EXPECT_EQ(WYQD_RC_GENERAL_FAILURE, wyqd_config_multi_sz_get(k, L"Text", &a));
  // Round trip, order kept, an empty element ends nothing written.
  EXPECT_EQ(0u, wyqd_config_multi_sz_set(k, L"L", list({L"b", L"a", L"b"})));
  EXPECT_EQ(REG_MULTI_SZ, keys[k][L"L"].type);
  // The second "b" must survive: the list is stored as given, neither sorted nor made unique.
  EXPECT_EQ((V{L"b", L"a", L"b"}), read(k, L"L"));
  // An empty list deletes with _set (also when absent), is kept by _put.
  EXPECT_EQ(0u, wyqd_config_multi_sz_set(k, L"L", list({})));
  EXPECT_FALSE(keys[k].count(L"L"));
  EXPECT_EQ(0u, wyqd_config_multi_sz_set(k, L"L", list({})));
  EXPECT_EQ(0u, wyqd_config_multi_sz_put(k, L"P", list({})));
  // Asserted and not just expected, because the next line's operator[] would itself create a
  // missing value.
  ASSERT_TRUE(keys[k].count(L"P"));
  // An empty multi-string is nothing but the closing terminator, one wide character.
  EXPECT_EQ(sizeof(wchar_t), keys[k][L"P"].data.size());
  EXPECT_EQ(V{}, read(k, L"P"));
  // A value in a missing key: the key's code.
  EXPECT_EQ(2u, wyqd_config_multi_sz_set(L"No\\Such", L"L", list({L"a"})));
}

// Membership is kept in two places: the ordered Contains value in the group's product key, and one
// subkey per resource under List\GroupResources. Both are checked after each step.
TEST_F(FakeRegistry, MembershipListsTwiceRemovesAll) {
  const std::wstring g = L"g-1", gk = L"Tallowmere\\Property\\Groups\\g-1",
                     lk = L"Tallowmere\\List\\GroupResources\\g-1";
  keys[gk];
  keys[lk];
  EXPECT_EQ(0u, wyqd_config_group_add_resources(list({L"A", L"B"}), g));
  // A second add appends again, so Contains becomes A, B, A, while the existing subkey A is merely
  // opened and stays single.
  EXPECT_EQ(0u, wyqd_config_group_add_resources(wyqd_uni_value(L"A"), g));
  EXPECT_EQ((V{L"A", L"B", L"A"}), read(gk, L"Contains"));
  EXPECT_EQ((std::vector<std::wstring>{L"A", L"B"}), subkeys(lk));
  // One removal drops both occurrences of A, which leaves the value and the subkeys in agreement
  // again.
  EXPECT_EQ(0u, wyqd_config_group_remove_resources(wyqd_uni_value(L"A"), g));
  EXPECT_EQ(V{L"B"}, read(gk, L"Contains"));
  EXPECT_EQ(std::vector<std::wstring>{L"B"}, subkeys(lk));
  // Removing what is not there succeeds; the last removal deletes Contains.
  EXPECT_EQ(0u, wyqd_config_group_remove_resources(list({L"A", L"B"}), g));
  EXPECT_FALSE(keys[gk].count(L"Contains"));
  EXPECT_TRUE(subkeys(lk).empty());
  // A group without its list key: the creation's code, Contains untouched.
  EXPECT_EQ(2u, wyqd_config_group_add_resources(list({L"C"}), L"gone"));
}

TEST_F(FakeRegistry, TypedValuesAndStates) {
  const std::wstring sg = L"Tallowmere\\State\\Groups\\g";
  keys[sg];
  // Starts at neither 0 nor 1, so the 1 seen after a failure must have been written by the
  // routine.
  int out = 7;
  // No State value: 2, the answer stays 1.
  EXPECT_EQ(2u, wyqd_config_group_is_online(L"g", &out));
  EXPECT_EQ(1, out);
  EXPECT_EQ(2u, wyqd_config_group_is_offline(L"missing", &out));
  EXPECT_EQ(1, out);
  // 0 is the cluster API's online state for a group and 1 its offline state.
  EXPECT_EQ(0u, wyqd_config_dword_set(sg, L"State", 0));
  EXPECT_EQ(0u, wyqd_config_group_is_online(L"g", &out));
  EXPECT_EQ(1, out);
  // The offline question is the telling one: its 0 can only come from the stored state, whereas a
  // 1 is also what a failed read leaves. Callers have to look at the return code before the
  // answer.
  EXPECT_EQ(0u, wyqd_config_group_is_offline(L"g", &out));
  EXPECT_EQ(0, out);
  // Wrong types: 0x20000004, the out value untouched.
  set_sz(sg, L"Text", L"");  // 4 bytes: read, then refused by type
  uint32_t v = 99;
  EXPECT_EQ(WYQD_RC_GENERAL_FAILURE, wyqd_config_dword_get(sg, L"Text", &v));
  EXPECT_EQ(99u, v);
  std::wstring node = L"unset";
  EXPECT_EQ(2u, wyqd_config_group_node_get(L"g", &node));
  EXPECT_EQ(L"unset", node);
  // The text "-1" stands in Node for a group without an owner, the same value a newly created
  // group gets.
  EXPECT_EQ(0u, wyqd_config_sz_set(sg, L"Node", L"-1"));
  // Two characters and the terminator: the setter must store the terminator as part of the value.
  EXPECT_EQ((2 + 1) * sizeof(wchar_t), keys[sg][L"Node"].data.size());
  EXPECT_EQ(0u, wyqd_config_group_node_get(L"g", &node));
  EXPECT_EQ(L"-1", node);
  // The same value name now holds a number; the getter must refuse it and keep the text read
  // before.
  set_dword(sg, L"Node", 5);
  EXPECT_EQ(WYQD_RC_GENERAL_FAILURE, wyqd_config_group_node_get(L"g", &node));
  EXPECT_EQ(L"-1", node);
  // The cluster name.
  std::wstring name = L"unset";
  EXPECT_EQ(2u, wyqd_config_cluster_name_get(&name));
  set_sz(L"Tallowmere\\Property", L"ClusterName", L"alpha");
  EXPECT_EQ(0u, wyqd_config_cluster_name_get(&name));
  EXPECT_EQ(L"alpha", name);
  set_dword(L"Tallowmere\\Property", L"ClusterName", 1);
  EXPECT_EQ(WYQD_RC_GENERAL_FAILURE, wyqd_config_cluster_name_get(&name));
  std::wstring text;
  // A negative number keeps its sign, so an owner of -1 can be stored as text.
  EXPECT_EQ(0u, wyqd_config_int_to_text(-17, &text));
  EXPECT_EQ(L"-17", text);
}

TEST_F(FakeRegistry, KeysCreatedAndDeletedAbsentIsSuccess) {
  keys[L"Tallowmere\\List"];
  EXPECT_EQ(0u, wyqd_config_key_create(L"Tallowmere\\List", L"Groups"));
  EXPECT_EQ(0u, wyqd_config_key_create(L"Tallowmere\\List", L"Groups"));  // exists: opened
  // The parent has to be opened before the child is made, and its code 2 is what comes back.
  EXPECT_EQ(2u, wyqd_config_key_create(L"No\\Parent", L"x"));
  // Two levels and two branches: c must go before b, and both b and d before a. A deletion that
  // handled one level or one branch would be stopped by the registry's 5.
  keys[L"Tallowmere\\List\\Groups\\a\\b\\c"];
  keys[L"Tallowmere\\List\\Groups\\a\\b"];
  keys[L"Tallowmere\\List\\Groups\\a\\d"];
  keys[L"Tallowmere\\List\\Groups\\a"];
  set_dword(L"Tallowmere\\List\\Groups\\a\\b\\c", L"V", 1);
  // A key with subkeys is not deleted alone; its tree is.
  EXPECT_EQ(5u, wyqd_config_key_delete(L"Tallowmere\\List\\Groups", L"a"));
  EXPECT_EQ(0u, wyqd_config_key_delete_tree(L"Tallowmere\\List\\Groups", L"a"));
  // The parent key itself must remain, with no children left.
  EXPECT_EQ(std::vector<std::wstring>{}, subkeys(L"Tallowmere\\List\\Groups"));
  EXPECT_EQ(0u, wyqd_config_key_delete_tree(L"Tallowmere\\List\\Groups", L"a"));
  // An absent key counts as deleted, so a repeated deletion succeeds.
  EXPECT_EQ(0u, wyqd_config_key_delete(L"Tallowmere\\List\\Groups", L"a"));
  EXPECT_EQ(0u, wyqd_config_value_delete(L"Tallowmere\\List", L"Absent"));
  // The tolerance covers the value and not its key: with the key missing, the code of the failed
  // open is returned.
  EXPECT_EQ(2u, wyqd_config_value_delete(L"No\\Such", L"Absent"));
}

TEST_F(FakeRegistry, InternalNetworksAndNodes) {
  const std::wstring n = L"Tallowmere\\Property\\Networks";
  // Roles as in the cluster API: 0 none, 1 internal, 2 client, 3 both. Those that include internal
  // use, 1 and 3, must be picked.
  for (int role = 0; role <= 3; ++role) set_dword(n + L"\\net" + std::to_wstring(role), L"Role", role);
  qdgl_value_array nets;
  // An element already in the array shows that results are appended and the array is not cleared
  // first.
  nets += wyqd_uni_value(L"first");
  EXPECT_EQ(0u, wyqd_config_internal_networks(&nets));
  EXPECT_EQ((V{L"first", L"net1", L"net3"}), texts(nets));
  set_sz(n + L"\\net4", L"Role", L"");  // 4 bytes of another type
  // 13 is ERROR_INVALID_DATA: one network with a Role of the wrong type fails the whole question
  // and is not skipped.
  EXPECT_EQ(13u, wyqd_config_internal_networks(&nets));
  keys.erase(n + L"\\net4");
  // A network without a Role fails too, with the registry's own 2, so the two causes can be told
  // apart.
  keys[n + L"\\net5"];  // no Role at all
  EXPECT_EQ(2u, wyqd_config_internal_networks(&nets));

  qdgl_value_array nodes;
  EXPECT_EQ(2u, wyqd_config_node_list(&nodes));  // no Nodes key
  // The ids come back in the order the registry enumerates them, here the map's sorted order.
  for (const wchar_t* id : {L"2", L"3", L"4"}) keys[std::wstring(L"Tallowmere\\Property\\Nodes\\") + id];
  EXPECT_EQ(0u, wyqd_config_node_list(&nodes));
  EXPECT_EQ((V{L"2", L"3", L"4"}), texts(nodes));
}

// The product subtree's records over the same registry, with the
// notification manager's trace lines of this test.
struct Subtree : FakeRegistry {
  void SetUp() override {
    // Runs first because it clears the registry; keys added before it would be lost.
    FakeRegistry::SetUp();
    dir_ = qdtest::node_dir("config_subtree") + "/";
    // A trace left by an earlier run would put foreign lines into log(), whose text is compared
    // exactly.
    std::remove((dir_ + "wyqd.trc").c_str());
    wyqd_trace_open(dir_ + "wyqd.trc");
    wyqd_notify_manager::create();
    // The parents a group creation writes under must exist, since the routines do not make them.
    // r1 is a resource with no PossibleOwners value yet.
    for (const wchar_t* k : {L"Tallowmere\\List\\Groups", L"Tallowmere\\List\\GroupNodes",
                             L"Tallowmere\\List\\GroupResources", L"Tallowmere\\List\\ResourceNodes\\r1",
                             L"Tallowmere\\State\\Groups", L"Tallowmere\\Property\\Groups",
                             L"Tallowmere\\Property\\Resources\\r1"})
      keys[k];
    // Three nodes, the set that stands for "all nodes" when a resource names no owners.
    for (const wchar_t* id : {L"2", L"3", L"4"}) keys[std::wstring(L"Tallowmere\\Property\\Nodes\\") + id];
  }
  void TearDown() override {
    // Undone in the reverse order of SetUp: the manager goes while the trace is still open, and
    // the registry last.
    wyqd_notify_manager::destroy();
    wyqd_trace_open("");
    FakeRegistry::TearDown();
  }
  // "Notify <generator> <texts>" lines, without their time and mark.
  std::string log() {
    std::ifstream f(dir_ + "wyqd.trc");
    std::string line, out;
    // The time takes the first 12 characters and " Notify " the next 8, so the text starts at 20.
    // A line must be longer than that to count, which drops traces that are not notifications or
    // carry no text.
    while (std::getline(f, line))
      if (line.size() > 20 && line.compare(12, 8, " Notify ") == 0) out += line.substr(20) + "\n";
    return out;
  }
  std::string dir_;
};

TEST_F(Subtree, GroupCreatedAndDeletedTwice) {
  // One call fills five places: three keys under List, plus the State and Property keys checked
  // below.
  EXPECT_EQ(0u, wyqd_config_subtree_create_group(L"g1", L"G1"));
  EXPECT_EQ(1u, keys.count(L"Tallowmere\\List\\Groups\\g1"));
  EXPECT_EQ(1u, keys.count(L"Tallowmere\\List\\GroupNodes\\g1"));
  EXPECT_EQ(1u, keys.count(L"Tallowmere\\List\\GroupResources\\g1"));
  // Preset to 9 so that the 1 below, offline, must have been read from the new group's key.
  uint32_t state = 9;
  EXPECT_EQ(0u, wyqd_config_dword_get(L"Tallowmere\\State\\Groups\\g1", L"State", &state));
  EXPECT_EQ(1u, state);
  std::wstring node;
  EXPECT_EQ(0u, wyqd_config_group_node_get(L"g1", &node));
  EXPECT_EQ(L"-1", node);
  // operator[] would make a missing key here, so the check for Name is what proves that the
  // creation wrote it. The reference is used before the deletion below erases the entry.
  auto& group = keys[L"Tallowmere\\Property\\Groups\\g1"];
  // A new group has a name but neither Contains nor PreferredOwners; the absent values stand for
  // empty lists.
  EXPECT_TRUE(group.count(L"Name"));
  EXPECT_FALSE(group.count(L"Contains"));
  EXPECT_FALSE(group.count(L"PreferredOwners"));
  EXPECT_EQ(0u, wyqd_config_subtree_delete_group(L"g1", L"G1"));
  EXPECT_EQ(0u, keys.count(L"Tallowmere\\Property\\Groups\\g1"));
  EXPECT_EQ(0u, keys.count(L"Tallowmere\\State\\Groups\\g1"));
  // Its keys gone: success, notified again.
  EXPECT_EQ(0u, wyqd_config_subtree_delete_group(L"g1", L"G1"));
  // The whole log is compared, which fixes the order and also shows that a deletion finding
  // nothing still notifies.
  EXPECT_EQ("created_group g1 G1\ndeleted_group g1 G1\ndeleted_group g1 G1\n", log());
  // A failing step: no notification.
  keys.erase(L"Tallowmere\\List\\Groups");
  EXPECT_EQ(2u, wyqd_config_subtree_create_group(L"g2", L"G2"));
  EXPECT_EQ(std::string::npos, log().find("g2"));
}

TEST_F(Subtree, PossibleOwnersAndPreferredOwners) {
  const std::wstring r = L"Tallowmere\\Property\\Resources\\r1";
  // Without PossibleOwners: every node but the one removed.
  EXPECT_EQ(0u, wyqd_config_subtree_remove_resource_node(L"r1", L"3", 0));
  EXPECT_EQ((V{L"2", L"4"}), read(r, L"PossibleOwners"));
  // The last ones removed: an empty value stays.
  EXPECT_EQ(0u, wyqd_config_subtree_remove_resource_node(L"r1", L"2", 0));
  EXPECT_EQ(0u, wyqd_config_subtree_remove_resource_node(L"r1", L"4", 0));
  // An absent value means all nodes, so deleting it with the last owner would make every node an
  // owner again. The empty value has to stay.
  EXPECT_TRUE(keys[r].count(L"PossibleOwners"));
  EXPECT_EQ(V{}, read(r, L"PossibleOwners"));
  // Adding one already listed: once, at the end.
  EXPECT_EQ(0u, wyqd_config_subtree_add_resource_node(L"r1", L"4"));
  EXPECT_EQ(0u, wyqd_config_subtree_add_resource_node(L"r1", L"2"));
  // From the empty list the adds give 4, then 4 2; adding 4 again takes out the old entry and
  // appends it, giving 2 4.
  EXPECT_EQ(0u, wyqd_config_subtree_add_resource_node(L"r1", L"4"));
  EXPECT_EQ((V{L"2", L"4"}), read(r, L"PossibleOwners"));
  // The keys come out sorted, so this shows which nodes are listed and says nothing about their
  // order.
  EXPECT_EQ((std::vector<std::wstring>{L"2", L"4"}), subkeys(L"Tallowmere\\List\\ResourceNodes\\r1"));
  // Preferred owners in order; an empty list deletes the value.
  keys[L"Tallowmere\\Property\\Groups\\g"];
  qdgl_value_array nodes;
  nodes += wyqd_uni_value(L"4");
  nodes += wyqd_uni_value(L"2");
  EXPECT_EQ(0u, wyqd_config_subtree_set_group_node_list(L"g", nodes));
  // 4 before 2 is the caller's preference, and the value is where that order is kept; subkeys
  // could not hold it.
  EXPECT_EQ((V{L"4", L"2"}), read(L"Tallowmere\\Property\\Groups\\g", L"PreferredOwners"));
  EXPECT_EQ(0u, wyqd_config_subtree_set_group_node_list(L"g", qdgl_value_array()));
  EXPECT_FALSE(keys[L"Tallowmere\\Property\\Groups\\g"].count(L"PreferredOwners"));
  // Clearing the list removes the node keys below the group's key but keeps that key.
  EXPECT_EQ(1u, keys.count(L"Tallowmere\\List\\GroupNodes\\g"));
  EXPECT_TRUE(subkeys(L"Tallowmere\\List\\GroupNodes\\g").empty());
  EXPECT_EQ("", log());  // none of these notifies
}

TEST_F(Subtree, PriorityOrderNamesAndClusterRename) {
  const std::wstring n = L"Tallowmere\\Property\\Networks\\";
  // All start at 9, a number the ordering below does not assign, so a network it leaves out is
  // recognisable.
  for (const wchar_t* id : {L"a", L"b", L"c", L"d"}) set_dword(n + id, L"Priority", 9);
  set_sz(L"Tallowmere\\Property", L"ClusterName", L"alpha");
  qdgl_value_array order;
  for (const wchar_t* id : {L"c", L"a", L"b"}) order += wyqd_uni_value(id);
  // Priorities are the positions in the list counted from 1: c 1, a 2, b 3. d is not named and
  // keeps 9.
  EXPECT_EQ(0u, wyqd_config_subtree_set_network_priority_order(order));
  uint32_t p = 0;
  const std::pair<const wchar_t*, uint32_t> want[] = {{L"c", 1}, {L"a", 2}, {L"b", 3}, {L"d", 9}};
  for (const auto& [id, priority] : want) {
    EXPECT_EQ(0u, wyqd_config_dword_get(n + id, L"Priority", &p));
    EXPECT_EQ(priority, p);
  }
  EXPECT_EQ(0u, wyqd_config_subtree_set_network_name(L"a", L"Public"));
  // A rename whose MSCS step stored nothing changes nothing.
  EXPECT_EQ(0u, wyqd_config_subtree_set_cluster_name(L"beta", 0));
  std::wstring name;
  EXPECT_EQ(0u, wyqd_config_cluster_name_get(&name));
  EXPECT_EQ(L"alpha", name);
  // One cluster line for each of the three networks written, carrying the cluster's name, and then
  // the single line of the network rename.
  EXPECT_EQ("cluster_property  alpha\ncluster_property  alpha\ncluster_property  alpha\n"
            "network_property a Public\n",
            log());
}

// A step failing midway ends the routine: what the steps before it wrote
// and notified stays, nothing after it is done.
TEST_F(Subtree, WorkerFailingMidwayKeepsWhatItWrote) {
  const std::wstring n = L"Tallowmere\\Property\\Networks\\";
  for (const wchar_t* id : {L"a", L"b"}) set_dword(n + id, L"Priority", 9);
  set_sz(L"Tallowmere\\Property", L"ClusterName", L"alpha");
  qdgl_value_array order;
  // "gone" has no key, so the routine writes a as 1, fails on the second entry with 2 and does not
  // reach b, which keeps 9.
  for (const wchar_t* id : {L"a", L"gone", L"b"}) order += wyqd_uni_value(id);
  EXPECT_EQ(2u, wyqd_config_subtree_set_network_priority_order(order));
  uint32_t p = 0;
  EXPECT_EQ(0u, wyqd_config_dword_get(n + L"a", L"Priority", &p));
  EXPECT_EQ(1u, p);
  EXPECT_EQ(0u, wyqd_config_dword_get(n + L"b", L"Priority", &p));
  EXPECT_EQ(9u, p);
  // Just the write that succeeded was notified, so the log agrees with the registry after the
  // failure.
  EXPECT_EQ("cluster_property  alpha\n", log());
  // A group without its product key: the node keys are written, then
  // PreferredOwners fails.
  qdgl_value_array nodes;
  nodes += wyqd_uni_value(L"2");
  nodes += wyqd_uni_value(L"3");
  // The group's key under List\GroupNodes was not there before; the routine makes it and both node
  // keys before the step that fails.
  EXPECT_EQ(2u, wyqd_config_subtree_set_group_node_list(L"g-gone", nodes));
  EXPECT_EQ((std::vector<std::wstring>{L"2", L"3"}), subkeys(L"Tallowmere\\List\\GroupNodes\\g-gone"));
}

TEST_F(Subtree, KeyCopyValuesAndSubkeys) {
  set_sz(L"Resources\\m1", L"Name", L"R1");
  set_dword(L"Resources\\m1", L"Flags", 5);
  set_sz(L"Resources\\m1\\Parameters", L"Address", L"10.0.0.1");
  keys[L"Resources\\m1\\Parameters\\Deep"];
  // The destination comes first in the call and the source second. The destination is made
  // beforehand with no values.
  keys[L"Copy"];
  EXPECT_EQ(0u, wyqd_config_key_copy(L"Copy", L"Resources\\m1"));
  // Raw bytes are compared, so a lost or doubled terminator would show as well as a changed text.
  EXPECT_EQ(keys[L"Resources\\m1"][L"Name"].data, keys[L"Copy"][L"Name"].data);
  EXPECT_EQ(REG_DWORD, keys[L"Copy"][L"Flags"].type);
  EXPECT_EQ(keys[L"Resources\\m1\\Parameters"][L"Address"].data, keys[L"Copy\\Parameters"][L"Address"].data);
  // A subkey without values must be copied too, although there is nothing to write into it.
  EXPECT_EQ(1u, keys.count(L"Copy\\Parameters\\Deep"));
  // A missing source answers 2.
  EXPECT_EQ(2u, wyqd_config_key_copy(L"Copy", L"Resources\\none"));
}

// Gives what a writer puts on a stream as text. Expected messages are built through it as well, so
// the tests do not depend on how the stream spells its values.
template <class F>
std::string text_of(F write) {
  qdgl_ntarray_of<char, 0> out;
  qdgl_output_str stream(out);
  write(stream);
  // Flushed before the array is read, because text still held by the stream would be missing from
  // the result.
  stream.flush();
  return std::string(static_cast<const char*>(out));
}

// One vote: the proposal's values after the header as text; the vote
// message and the returned code.
std::string vote(int command, const std::string& values, int* rc) {
  std::basic_string<unsigned short> id = {'c', '1'};
  // Sequence number 4 is what the worker's side must read back from the message further down.
  const wyqd_ha_command header(command, 4, qdgl_client_id(id, 1));
  qdgl_input_str in(values.c_str());
  // The header goes in as an argument, so the input holds just the values that follow it, as for a
  // proposal whose header was already read.
  return text_of([&](qdgl_output& o) { *rc = wyqd_process_config_voter(in, o, header); });
}

// The codes every voter refuses or votes without MSCS, and the worker's
// reading of the approved message after the header.
TEST_F(Subtree, VoterAndWorkerWithoutMscs) {
  int rc = 0;
  // A refusal is the code alone, with no header behind it; comparing the whole text shows that
  // nothing else was written.
  const std::string refused = text_of([](qdgl_output& o) { o << static_cast<int>(WYQD_RC_INVALID_COMMAND); });
  for (int code : {WYQD_CMD_SET_CLUSTER_NAME, 0x107000B, 0x1070012}) {
    EXPECT_EQ(refused, vote(code, "\"x\" 5024 ", &rc)) << std::hex << code;
    EXPECT_EQ(static_cast<int>(WYQD_RC_INVALID_COMMAND), rc);
  }
  // Resource types without the bound functions: 0x206E0000 alone.
  const std::string unbound = text_of([](qdgl_output& o) { o << static_cast<int>(WYQD_RC_MS_API_NULL); });
  EXPECT_EQ(unbound, vote(WYQD_CMD_DELETE_CLUSTER_RESOURCE_TYPE, "\"IP Address\" ", &rc));
  EXPECT_EQ(static_cast<int>(WYQD_RC_MS_API_NULL), rc);
  // A subtree without the types' keys: every worker would fail, refused
  // before MSCS is asked.
  EXPECT_EQ(text_of([](qdgl_output& o) { o << 2; }),
            vote(WYQD_CMD_CREATE_CLUSTER_RESOURCE_TYPE, "\"T\" \"D\" \"x.dll\" 5000 60000 ", &rc));
  EXPECT_EQ(2, rc);
  // With both parents present the same proposal passes the subtree check and fails at the next
  // one, the unbound functions. The pair of results fixes the order of the checks.
  keys[L"Tallowmere\\List\\ResourceTypes"];
  keys[L"Tallowmere\\Property\\ResourceTypes"];
  EXPECT_EQ(unbound, vote(WYQD_CMD_CREATE_CLUSTER_RESOURCE_TYPE, "\"T\" \"D\" \"x.dll\" 5000 60000 ", &rc));
  // Owner lists vote 0 untouched: the header, then the values unchanged.
  qdgl_value_array nodes;
  nodes += wyqd_uni_value(L"2");
  nodes += wyqd_uni_value(L"4");
  const std::string values =
      text_of([&](qdgl_output& o) { o << wyqd_uni_value(L"g") << qdgl_value(nodes); });
  keys[L"Tallowmere\\List\\GroupNodes"];
  keys[L"Tallowmere\\Property\\Groups\\g"];
  // An accepted vote consists of 0, the header and the values, and is itself the message the
  // worker gets.
  const std::string message = vote(WYQD_CMD_SET_CLUSTER_GROUP_NODE_LIST, values, &rc);
  EXPECT_EQ(0, rc);
  qdgl_input_str in(message.c_str());
  // Code and header are read off in the order they were written, which leaves the input standing
  // at the values, where the worker starts.
  EXPECT_EQ(0, wyqd_read_int(in));
  wyqd_ha_command header(in);
  EXPECT_EQ(WYQD_CMD_SET_CLUSTER_GROUP_NODE_LIST, header.getCommand());
  EXPECT_EQ(4, header.getSequenceNo());
  keys[L"Tallowmere\\Property\\Groups\\g"];
  // The same input goes on to the worker, so this covers the whole path from proposal through vote
  // to registry.
  EXPECT_EQ(0, wyqd_process_config_worker(in, WYQD_CMD_SET_CLUSTER_GROUP_NODE_LIST));
  EXPECT_EQ((V{L"2", L"4"}), read(L"Tallowmere\\Property\\Groups\\g", L"PreferredOwners"));
  // The worker's own codes: unknown ones refused unread; the rename only
  // with 5024.
  qdgl_input_str none("");
  // The empty input would give a reader nothing to read, so the command has to be judged before
  // any argument.
  EXPECT_EQ(static_cast<int>(WYQD_RC_INVALID_COMMAND), wyqd_process_config_worker(none, 0x107000B));
  set_sz(L"Tallowmere\\Property", L"ClusterName", L"alpha");
  // The rename carries the MSCS code after the name. 0 is sent here in place of 5024,
  // ERROR_RESOURCE_PROPERTIES_STORED.
  const std::string approved = text_of([](qdgl_output& o) { o << wyqd_uni_value(L"beta") << 0; });
  qdgl_input_str rename(approved.c_str());
  // Returns 0 although nothing is renamed, so the unchanged name below is the actual check.
  EXPECT_EQ(0, wyqd_process_config_worker(rename, WYQD_CMD_SET_CLUSTER_NAME));
  std::wstring name;
  EXPECT_EQ(0u, wyqd_config_cluster_name_get(&name));
  EXPECT_EQ(L"alpha", name);
  // An argument of the wrong kind throws out of the voter.
  EXPECT_ANY_THROW(vote(WYQD_CMD_SET_CLUSTER_NETWORK_PRIORITY_ORDER, "5 ", &rc));
}

// Without the bound functions every routine answers WYQD_RC_MS_API_NULL,
// and the open routines a null handle with that status.
TEST(ConfigUtil, UnboundApi) {
  // This test does not use the fixture, so the API pointers are null: either not yet bound or
  // cleared by a TearDown.
  uint32_t status = 0;
  EXPECT_EQ(nullptr, wyqd_config_ms_group_open(L"G", &status));
  EXPECT_EQ(WYQD_RC_MS_API_NULL, status);
  EXPECT_EQ(nullptr, wyqd_config_ms_node_open(L"2", &status));
  EXPECT_EQ(WYQD_RC_MS_API_NULL, status);
  // The missing function is reported even for a null handle, so the binding is tested ahead of the
  // argument.
  EXPECT_EQ(WYQD_RC_MS_API_NULL, wyqd_config_ms_group_close(nullptr));
  EXPECT_EQ(WYQD_RC_MS_API_NULL, wyqd_config_ms_resource_delete(nullptr));
  EXPECT_EQ(WYQD_RC_MS_API_NULL, wyqd_config_key_create(L"Tallowmere", L"x"));
  EXPECT_EQ(WYQD_RC_MS_API_NULL, wyqd_config_key_delete_tree(L"Tallowmere", L"x"));
  // Preset to 5 to show that a failing count leaves the caller's number alone.
  uint32_t count = 5;
  EXPECT_EQ(WYQD_RC_MS_API_NULL, wyqd_config_ms_possible_owner_count(nullptr, &count));
  EXPECT_EQ(5u, count);
}

}  // namespace
