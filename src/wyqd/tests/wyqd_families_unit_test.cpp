// The request families' checks that need no cluster: which registry paths
// the worker mirrors and where, the action texts refused before any event,
// the comm record paths, the hive helpers without the Microsoft API and an
// enumeration over a stand-in API whose subkey vanishes while it is read.
#include <gtest/gtest.h>

#include <string>

#include "wyqd_action_family.h"
#include "wyqd_agent_event.h"
#include "wyqd_cluster_hive.h"
#include "wyqd_ha_command.h"
#include "wyqd_ms_api.h"
#include "wyqd_query_family.h"
#include "wyqd_registry_family.h"
#include "wyqd_state_family.h"

namespace {

// Two separate answers are checked for each path: whether the worker skips it, and whether it is
// mirrored and under what remaining path. Neither follows from the other:
// Tallowmere\Property\Groups is both, Tallowmere\State\Nodes\2 is skipped only, and
// Tallowmere\Property\Parameters is mirrored only.
TEST(RegistryMirror, WholeComponentsWithoutCase) {
  struct row {
    const wchar_t* path;
    bool skipped;
    bool mirrored;
    const wchar_t* mscs;
  };
  // Matching ignores case, but the remainder keeps the caller's spelling, so "groups\\g" stays in
  // lower case. A doubled backslash counts as one separator. Property itself is mirrored with an
  // empty remainder. GroupsX is a different component from Groups, so it is mirrored without being
  // skipped.
  const row rows[] = {
      {L"Tallowmere\\Property", false, true, L""},
      {L"Tallowmere\\Property\\Parameters", false, true, L"Parameters"},
      {L"tallowmere\\property\\Quorum\\Sub", false, true, L"Quorum\\Sub"},
      {L"Tallowmere\\Property\\Groups", true, true, L"Groups"},
      {L"Tallowmere\\Property\\groups\\g", true, true, L"groups\\g"},
      {L"Tallowmere\\Property\\\\Groups\\g", true, true, L"Groups\\g"},
      {L"Tallowmere\\Property\\ResourceTypes\\IP Address", true, true, L"ResourceTypes\\IP Address"},
      {L"Tallowmere\\Property\\NetworkInterfaces\\i", true, true, L"NetworkInterfaces\\i"},
      {L"Tallowmere\\State\\Nodes\\2", true, false, L""},
      // Text prefixes that are other keys.
      {L"Tallowmere\\PropertyResources\\r", false, false, L""},
      {L"Tallowmere\\PropertyX", false, false, L""},
      {L"Tallowmere\\Property\\GroupsX", false, true, L"GroupsX"},
      {L"Tallowmere\\StateX", false, false, L""},
      {L"Tallowmere\\List\\x", false, false, L""},
      {L"Tallowmere", false, false, L""},
      {L"", false, false, L""},
  };
  for (const row& r : rows) {
    const std::string name = wyqd_narrow(r.path);
    EXPECT_EQ(r.skipped, wyqd_registry_worker_skips_path(r.path)) << name;
    // Starting from "unset" proves that the call writes the remainder, even where the right one is
    // empty. For paths that are not mirrored the content is left open, so callers must look at the
    // result first.
    std::wstring mscs = L"unset";
    EXPECT_EQ(r.mirrored, wyqd_registry_mirror_path(r.path, &mscs)) << name;
    if (r.mirrored) {
      EXPECT_EQ(std::wstring(r.mscs), mscs) << name;
    }
  }
}

// The sizes are signed, so a negative one has to be refused along with the huge one. Zero is
// valid. The test leaves the exact upper bound open, somewhere from 4096 to below 0x7FFFFFFF.
TEST(RegistrySizes, ClientSizesAreBounded) {
  EXPECT_TRUE(wyqd_client_size_ok(0));
  EXPECT_TRUE(wyqd_client_size_ok(4096));
  EXPECT_FALSE(wyqd_client_size_ok(-1));
  EXPECT_FALSE(wyqd_client_size_ok(0x7FFFFFFF));
}

// Texts the engine would split differently, or that do not fit, are
// refused before the agent is asked (no agent listens here).
TEST(ActionEvent, RefusedTextsSendNothing) {
  // Lengths at the point of refusal: 78 characters alone, or 39 + 38 = 77 for a pair, which is 78
  // with one character between them. The strings are declared ahead of the table because its rows
  // keep pointers into them.
  const std::wstring long78(78, L'g'), group39(39, L'g'), node38(38, L'n');
  struct row {
    int command;
    const wchar_t* first;
    const wchar_t* second;
    uint32_t rc;
  };
  // A space, either kind of quote, a tab or a newline in either text is refused, and so is a null
  // where the command needs that text. The last row has good texts but an unknown command, which
  // gives the command code instead of the parameter code.
  const row rows[] = {
      {0x1060000, L"a b", L"N", WYQD_RC_INVALID_PARAMETER},
      {0x1060000, L"G", L"N\"", WYQD_RC_INVALID_PARAMETER},
      {0x1060001, L"G", L"it's", WYQD_RC_INVALID_PARAMETER},
      {0x1060001, L"G", nullptr, WYQD_RC_INVALID_PARAMETER},
      {0x1060002, L"R\t1", L"", WYQD_RC_INVALID_PARAMETER},
      {0x1060003, L"G\n", L"", WYQD_RC_INVALID_PARAMETER},
      {0x1060004, nullptr, L"", WYQD_RC_INVALID_PARAMETER},
      {0x1060005, long78.c_str(), L"", WYQD_RC_INVALID_PARAMETER},
      {0x1060000, group39.c_str(), node38.c_str(), WYQD_RC_INVALID_PARAMETER},
      {0x1060009, L"G", L"N", WYQD_RC_INVALID_COMMAND},
  };
  for (const row& r : rows)
    EXPECT_EQ(r.rc, wyqd_action_request_event(r.command, r.first, r.second)) << std::hex << r.command;
  // Commands without an event.
  EXPECT_EQ(WYQD_RC_INVALID_PARAMETER, wyqd_agent_event_send(0x1070001, L"G"));
  // The command is one that the table above uses, so here it is the null text that is refused.
  EXPECT_EQ(WYQD_RC_INVALID_PARAMETER, wyqd_agent_event_send(0x1060000, nullptr));
  // A message over 511 characters is refused whole.
  const std::wstring long500(500, L'g');
  // The 500 letters alone are below 511, so the limit applies to the whole message built from them
  // and not to the argument.
  EXPECT_EQ(WYQD_RC_INVALID_PARAMETER, wyqd_agent_event_send(0x90000, long500.c_str()));
}

TEST(CommRecord, KeyPathByObjectType) {
  using sc = wygb_state_changed;
  const sc::wide uuid = wyqd_uni(L"u-1");
  const struct {
    int type;
    const wchar_t* path;
  } rows[] = {{0, L"Tallowmere\\State\\Resources\\u-1"}, {1, L"Tallowmere\\State\\Groups\\u-1"},
              {2, L"Tallowmere\\State\\Nodes\\u-1"},     {3, L"Tallowmere\\State\\Networks\\u-1"},
              {4, L"Tallowmere\\State\\NetworkInterfaces\\u-1"}};
  for (const auto& r : rows) {
    std::wstring path;
    EXPECT_EQ(0u, wyqd_comm_state_key_path(sc(static_cast<sc::ObjectType>(r.type), uuid), &path));
    EXPECT_EQ(std::wstring(r.path), path);
  }
  // Type 7 is outside the enumeration and reaches the function through the cast. The preset text
  // shows that a refused call leaves the caller's path untouched.
  std::wstring path = L"unchanged";
  EXPECT_EQ(WYQD_RC_INVALID_PARAMETER, wyqd_comm_state_key_path(sc(static_cast<sc::ObjectType>(7), uuid), &path));
  EXPECT_EQ(L"unchanged", path);
}

// This relies on the API pointers being null, so a test in this program that binds them has to
// clear them again.
TEST(ClusterHive, UnboundApiAnswersMsApiNull) {
  uint32_t type = 0, size = 4, count = 0;
  qdwin::HKEY key = nullptr;
  EXPECT_EQ(WYQD_RC_MS_API_NULL, wyqd_cluster_key_get(L"Tallowmere", 0x20019, &key));
  EXPECT_EQ(WYQD_RC_MS_API_NULL, wyqd_cluster_value_get(L"Tallowmere", 0x20019, L"TimeStamp", &type, &count, &size));
  EXPECT_EQ(WYQD_RC_MS_API_NULL, wyqd_cluster_value_set(L"Tallowmere", L"X", 0xF003F, 4, &count, 4));
  EXPECT_EQ(WYQD_RC_MS_API_NULL, wyqd_cluster_key_delete(L"Tallowmere", L"X", 0xF003F));
  // The API is still unbound here, so getting the parameter code shows that arguments are checked
  // ahead of the pointers.
  EXPECT_EQ(WYQD_RC_INVALID_PARAMETER, wyqd_cluster_key_get(nullptr, 0x20019, &key));
  EXPECT_EQ(WYQD_RC_INVALID_PARAMETER, wyqd_cluster_value_get(L"Tallowmere", 0x20019, L"X", &type, &count, nullptr));
}

TEST(ClusterHive, TextRoundTrip) {
  // The text mixes a backslash, a letter that takes two UTF-8 bytes and a character outside the
  // basic plane, which takes four bytes in UTF-8 and two units in UTF-16.
  const std::wstring w = L"a\\b \u00e9\U0001F600";
  EXPECT_EQ(w, wyqd_wide(wyqd_uni(w)));
  EXPECT_EQ("a\\b \xc3\xa9\xf0\x9f\x98\x80", wyqd_narrow(w));
}

// A stand-in for the bound API: the key holds three subkeys by its count,
// but every index past the first has vanished (259) when it is read.
TEST(ClusterHive, SubkeyVanishingMidEnumeration) {
  // Static because the lambdas below become plain function pointers and so cannot capture; they
  // can still use static variables. The counter goes up on each open and down on each close.
  static int opened = 0;
  // The handles are just distinct non-null numbers. The functions below hand them back or ignore
  // them and do not look behind them.
  static qdwin::HKEY root = reinterpret_cast<qdwin::HKEY>(0x1000);
  static qdwin::HKEY nodes = reinterpret_cast<qdwin::HKEY>(0x2000);
  wy_MSClusterRegOpenKey = +[](qdwin::HKEY, qdwin::LPCWSTR, qdwin::REGSAM, qdwin::HKEY* result) -> qdwin::LONG {
    ++opened;
    *result = nodes;
    return 0;
  };
  wy_MSClusterRegCloseKey = +[](qdwin::HKEY) -> qdwin::LONG {
    --opened;
    return 0;
  };
  wy_MSClusterRegQueryInfoKey = +[](qdwin::HKEY, qdwin::LPDWORD subkeys, qdwin::LPDWORD, qdwin::LPDWORD,
                                    qdwin::LPDWORD, qdwin::LPDWORD, qdwin::LPDWORD, qdwin::FILETIME*) -> qdwin::LONG {
    *subkeys = 3;
    return 0;
  };
  // The count of characters leaves out the terminator: the name "2" sets 1. Index 0 succeeds and
  // later ones give 259, the Windows code for no more items, although the count promised three.
  wy_MSClusterRegEnumKey = +[](qdwin::HKEY, qdwin::DWORD index, qdwin::LPWSTR name, qdwin::LPDWORD chars,
                               qdwin::FILETIME*) -> qdwin::LONG {
    if (index > 0) return 259;
    name[0] = L'2';
    name[1] = 0;
    *chars = 1;
    return 0;
  };
  wyqd_ms_cluster_key = root;
  wyqd_query_list items;
  // The error is passed on, yet the subkey read before it stays in the list. A caller that gets an
  // error can therefore hold a partial list.
  EXPECT_EQ(259u, wyqd_query_enum_array_add_subkeys(L"Tallowmere\\Property\\Nodes", 1, 0, &items));
  ASSERT_EQ(1u, items.size());
  EXPECT_EQ(L"2", items[0].name);
  EXPECT_EQ(0, opened);  // the key closed again
  // These pointers are global and outlive the test. Left set, they would make later tests in the
  // same process see a bound API.
  wyqd_ms_cluster_key = nullptr;
  wy_MSClusterRegOpenKey = nullptr;
  wy_MSClusterRegCloseKey = nullptr;
  wy_MSClusterRegQueryInfoKey = nullptr;
  wy_MSClusterRegEnumKey = nullptr;
}

}  // namespace
