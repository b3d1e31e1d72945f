// The replication stream's cluster pair over an in-memory cluster registry:
// the records of a small hive exactly, every carried type back with its type
// and bytes, the refusals (types, tags, depth, cut input, subkey names) and
// that a failing tree applies nothing after its failing step.
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "qdgl_exc.h"
#include "qdgl_input.h"
#include "qdgl_ntarray.h"
#include "qdgl_output.h"
#include "wyqd_cluster_hive.h"
#include "wyqd_dcrp.h"
#include "wyqd_dcrp_stream.h"
#include "wyqd_fake_clusapi.h"
#include "wyqd_ha_command.h"

using namespace qdwin;

namespace {

// Each test gets its own registry in api_, which the stream code reads and writes through the
// bound API. dump turns a key into text and load turns text into keys, so one's output can be fed
// to the other. The constructor keeps the exception setting it replaces, and the destructor puts
// it back, so the tests that provoke exceptions leave it as it was for the rest of the process.
class Stream : public ::testing::Test {
 protected:
  Stream() : was_quiet_(exc_t::be_quiet(true)) {}
  ~Stream() override { exc_t::be_quiet(was_quiet_); }
  std::string dump(const wchar_t* path, uint32_t* rc) {
    // The text must outlive the writer. The inner block flushes and ends the writer before the
    // array is read, and the conversion below takes the characters up to the first null.
    qdgl_ntarray_of<char, 0> text;
    {
      qdgl_output_str out(text);
      *rc = wyqd_dcrp_stream_out(path, out);
      out.flush();
    }
    return std::string(static_cast<const char*>(text));
  }
  // The prefix goes directly in front of the root name, so it brings its own backslash: "Dst\\"
  // with root "Src" gives Dst\Src. Exceptions pass through to the caller; other failures come back
  // as the code.
  uint32_t load(const wchar_t* prefix, const std::string& text) {
    qdgl_input_str in(text.c_str());
    return wyqd_dcrp_stream_in(prefix, in);
  }
  // The text of load's exception, "" when none.
  std::string refusal(const std::string& text) {
    // The code that load returns is dropped here, so a tree that ends with an error code but no
    // exception also gives "". Tests of codes call load themselves.
    try {
      load(L"", text);
    } catch (const exc_t& e) {
      return e.text;
    }
    return "";
  }
  bool was_quiet_;
  wyqd_fake_clusapi api_;
};

// The tags can be read off the expected text: 0 opens the root, 1 a subkey, 2 is a value, 3 closes
// a subkey and 4 ends the tree. Nodes\1 is two levels deep, so two 1 records are matched by two 3
// records before the 4.
TEST_F(Stream, SmallHiveIsNineRecordsInValueTextForm) {
  api_.put_sz(L"Cluster", L"ClusterName", L"alpha");
  api_.put_dword(L"Cluster", L"Flags", 5);
  api_.put_sz(L"Cluster\\Nodes\\1", L"NodeName", L"n1");
  uint32_t rc = 1;
  EXPECT_EQ(
      "0  \"Cluster\"  \r\n2  \"ClusterName\"  \"alpha\"  \r\n2  \"Flags\"  5  \r\n"
      "1  \"Nodes\"  \r\n1  \"1\"  \r\n2  \"NodeName\"  \"n1\"  \r\n3  \r\n3  \r\n4  \r\n",
      dump(L"Cluster", &rc));
  EXPECT_EQ(0u, rc);
  // One value for each special text form: binary is # and hex digits, a DWORD is written signed so
  // 0xFFFFFFFF becomes -1, a multi-string without data is (), and a quote inside a string is
  // doubled.
  api_.put(L"B", L"b", REG_BINARY, {0x0A, 0xFF});
  api_.put_dword(L"B", L"d", 0xFFFFFFFFu);
  api_.put(L"B", L"m", REG_MULTI_SZ, {});
  api_.put_sz(L"B\\e", L"q", L"say \"hi\"");
  EXPECT_EQ("0  \"B\"  \r\n2  \"b\"  #0aff \r\n2  \"d\"  -1  \r\n2  \"m\"  ()  \r\n"
            "1  \"e\"  \r\n2  \"q\"  \"say \"\"hi\"\"\"  \r\n3  \r\n4  \r\n",
            dump(L"B", &rc));
  EXPECT_EQ(0u, rc);
  // An empty key: its root and end only; a missing one writes nothing.
  api_.make(L"Empty");
  EXPECT_EQ("0  \"Empty\"  \r\n4  \r\n", dump(L"Empty", &rc));
  EXPECT_EQ("", dump(L"Missing", &rc));
  EXPECT_EQ(2u, rc);
  EXPECT_EQ(0u, api_.open_handles());
}

// The vector starts zeroed, so copying only the characters leaves the wanted number of terminators
// behind them. L"default" with one null gives 8 * sizeof(wchar_t) bytes. Nulls inside the text are
// copied too, since the length comes from size().
std::vector<uint8_t> wide_bytes(const std::wstring& w, size_t nuls) {
  std::vector<uint8_t> d((w.size() + nuls) * sizeof(wchar_t), 0);
  memcpy(d.data(), w.data(), w.size() * sizeof(wchar_t));
  return d;
}

TEST_F(Stream, EveryCarriedTypeComesBackWithItsTypeAndBytes) {
  struct row {
    const wchar_t* name;
    uint32_t type;
    std::vector<uint8_t> data;
  };
  // Built in steps because a wide string made from a literal stops at its first null. The result
  // is a, null, b; with the two nulls added below it is a complete list of two strings.
  std::wstring multi = L"a";
  multi.push_back(L'\0');
  multi += L"b";
  // The strings are chosen so that the type cannot be told from the text: a REG_SZ holds percent
  // signs and one REG_EXPAND_SZ has none. Guessing the type from the content would swap these two.
  // The other rows cover the unnamed value, characters of more than one UTF-16 unit, large and
  // empty binary, and a list that is one null only.
  const std::vector<row> rows = {
      {L"", REG_SZ, wide_bytes(L"default", 1)},
      {L"sz_percent", REG_SZ, wide_bytes(L"%SystemRoot%\\x", 1)},
      {L"expand_plain", REG_EXPAND_SZ, wide_bytes(L"plain", 1)},
      {L"expand", REG_EXPAND_SZ, wide_bytes(L"%Path%", 1)},
      {L"non_bmp \U0001F600", REG_SZ, wide_bytes(L"\U0001F600 \u00e9", 1)},
      {L"big", REG_BINARY, std::vector<uint8_t>(5000, 0x3C)},
      {L"empty_bin", REG_BINARY, {}},
      {L"dword", REG_DWORD, {0xFF, 0xFF, 0xFF, 0xFF}},
      {L"multi", REG_MULTI_SZ, wide_bytes(multi, 2)},
      {L"multi_empty", REG_MULTI_SZ, wide_bytes(L"", 1)},
  };
  for (const row& r : rows) api_.put(L"Src", r.name, r.type, r.data);
  // 99 characters is a subkey name the writer still accepts; the limits test below shows 100
  // refused with 234.
  api_.put_dword(L"Src\\" + std::wstring(99, L's'), L"v", 1);
  uint32_t rc = 1;
  const std::string text = dump(L"Src", &rc);
  ASSERT_EQ(0u, rc);
  // Nothing has made Dst before this, so the load has to create the parent as well as Src.
  ASSERT_EQ(0u, load(L"Dst\\", text));
  auto* dst = api_.find(L"Dst\\Src");
  ASSERT_NE(nullptr, dst);
  // The bytes are compared with the original rows rather than with a second dump, so an error made
  // the same way in both directions would still show.
  for (const row& r : rows) {
    auto* v = wyqd_fake_clusapi::find_value(*dst, r.name);
    ASSERT_NE(nullptr, v) << wyqd_narrow(r.name);
    EXPECT_EQ(r.type, v->type) << wyqd_narrow(r.name);
    EXPECT_EQ(r.data, v->data) << wyqd_narrow(r.name);
  }
  EXPECT_NE(nullptr, api_.find(L"Dst\\Src\\" + std::wstring(99, L's')));
  EXPECT_EQ(0u, api_.open_handles());
}

// A refused name gives 234, the Windows code for more data than the buffer takes, but the text
// must still close each key it opened so that a reader can follow it. The 99-character value name
// is there beside the 120-character one that fails.
TEST_F(Stream, WriterLimitsNamesAndTypesAndStaysBalanced) {
  api_.put_dword(L"L\\a", std::wstring(99, L'n'), 1);
  api_.put_dword(L"L\\a", std::wstring(120, L'n'), 2);
  uint32_t rc = 0;
  std::string text = dump(L"L", &rc);
  EXPECT_EQ(234u, rc);
  // The last ten characters are two records of five: the 3 that closes subkey a and the 4 that
  // ends the tree.
  EXPECT_EQ("3  \r\n4  \r\n", text.substr(text.size() - 10));
  api_.put_sz(L"S\\" + std::wstring(100, L'k'), L"v", L"x");
  text = dump(L"S", &rc);
  EXPECT_EQ(234u, rc);
  // The 100-character subkey is refused before its 1 record is written, so there is no 3 either.
  EXPECT_EQ("0  \"S\"  \r\n4  \r\n", text);
  for (uint32_t type : {0u, 8u}) {
    api_.put(L"T" + std::to_wstring(type), L"v", type, {1, 2});
    // Starts empty so that a dump that throws nothing fails the comparison below.
    std::string what;
    try {
      dump((L"T" + std::to_wstring(type)).c_str(), &rc);
    } catch (const exc_t& e) {
      what = e.text;
    }
    EXPECT_EQ("exc_not_implemented", what) << type;
  }
  // Also covers the two dumps left by an exception: the key handles must be closed while it
  // unwinds.
  EXPECT_EQ(0u, api_.open_handles());
}

TEST_F(Stream, ReaderRefusesMalformedStreams) {
  struct row {
    const char* text;
    const char* what;
  };
  // In order: a value where the root is due, an end of tree with subkey a still open, an unknown
  // tag, a second root inside a tree, and a tag 6 record.
  const row rows[] = {
      {"2  \"v\"  1  ", "assertion failed: value.as_int() == WYQD_DCRP_ROOT"},
      {"0  \"C\"  1  \"a\"  4  ", "assertion failed: depth == 0"},
      {"0  \"C\"  7  ", "exc_should_not_execute"},
      {"0  \"C\"  0  \"D\"  ", "exc_should_not_execute"},
      {"0  \"C\"  6  \"v\"  1  \"x\"  ", "exc_should_not_execute"},
  };
  for (const row& r : rows) EXPECT_EQ(r.what, refusal(r.text)) << r.text;
  // A 3 with no subkey open would step above the root. It raises another exception type than the
  // rows, so the type is checked and not the text.
  EXPECT_THROW(load(L"", "0  \"C\"  3  4  "), exc_out_of_range_t);
  EXPECT_EQ(0u, api_.open_handles());
}

TEST_F(Stream, FailingTreeAppliesNothingAfterItsFailingStep) {
  struct row {
    const char* text;
    uint32_t rc;
  };
  // In each row "before" stands ahead of the failing step and must be kept: a failed load does not
  // undo what it has already applied.
  const row rows[] = {
      // Cut before its end.
      {"0  \"C\"  2  \"before\"  1  1  \"k\"  2  \"after\"  1  ", WYQD_RC_STATE_READ_FAILED},
      // A subkey name that is a path, or empty.
      {"0  \"C\"  2  \"before\"  1  1  \"a\\b\"  2  \"after\"  1  3  4  ", WYQD_RC_INVALID_PARAMETER},
      {"0  \"C\"  2  \"before\"  1  1  \"\"  2  \"after\"  1  3  4  ", WYQD_RC_INVALID_PARAMETER},
      // A typed record of another type.
      {"0  \"C\"  2  \"before\"  1  5  \"after\"  4  \"x\"  4  ", WYQD_RC_INVALID_PARAMETER},
  };
  for (const row& r : rows) {
    EXPECT_EQ(r.rc, load(L"", r.text)) << r.text;
    auto* c = api_.find(L"C");
    ASSERT_NE(nullptr, c) << r.text;
    EXPECT_NE(nullptr, wyqd_fake_clusapi::find_value(*c, L"before")) << r.text;
    EXPECT_EQ(nullptr, wyqd_fake_clusapi::find_value(*c, L"after")) << r.text;
    // Taking the name a\b as a path would have created C\a on the way to b.
    EXPECT_EQ(nullptr, api_.find(L"C\\a")) << r.text;
    EXPECT_EQ(0u, api_.open_handles()) << r.text;
    // Without this the next row would find C and its "before" value left by this one.
    api_.root.subs.clear();
  }
  // A failing set ends the tree with its code; the second tree is not read.
  api_.fail = [](const char* op) -> uint32_t { return std::string(op) == "SetValue" ? 1016 : 0; };
  // Only SetValue fails, so root C can still be opened. Value v fails first, and the k and D that
  // follow it in the text must not appear.
  EXPECT_EQ(1016u, load(L"", "0  \"C\"  2  \"v\"  1  1  \"k\"  3  4  0  \"D\"  4  "));
  api_.fail = nullptr;
  EXPECT_EQ(nullptr, api_.find(L"C\\k"));
  EXPECT_EQ(nullptr, api_.find(L"D"));
  // Two good trees are both read; an end of subkeys goes back to the parent.
  EXPECT_EQ(0u, load(L"", "0  \"C\"  1  \"k\"  3  1  \"j\"  2  \"v\"  1  3  4  0  \"D\"  4  "));
  EXPECT_NE(nullptr, api_.find(L"C\\k"));
  EXPECT_NE(nullptr, api_.find(L"C\\j"));
  EXPECT_NE(nullptr, api_.find(L"D"));
  // Empty text is zero trees and succeeds, unlike a tree that is cut after its root.
  EXPECT_EQ(0u, load(L"", ""));
  EXPECT_EQ(0u, api_.open_handles());
}

// The root keys tell which kinds the cluster has, and the objects of each kind are reset beneath
// the state path. The starting values differ from the expected ones, or are absent, so a value
// left alone is noticed.
TEST_F(Stream, RecoveryStatusResetsEveryObjectOfTheKindsMscsHas) {
  for (const wchar_t* kind : {L"Groups", L"Resources", L"Nodes", L"Networks", L"NetworkInterfaces"})
    api_.make(kind);
  // Quorum has no key below State, yet the call must still return 0: root keys of other kinds are
  // passed over.
  api_.make(L"Quorum");
  const std::wstring state = L"Tallowmere\\State\\";
  for (const wchar_t* g : {L"g1", L"g2"}) api_.put_dword(state + L"Groups\\" + g, L"State", 4);
  for (const wchar_t* r : {L"r1", L"r2", L"r3"}) api_.put_sz(state + L"Resources\\" + r, L"Group", L"g1");
  api_.put_dword(state + L"Nodes\\1", L"State", 3);
  // Networks and interfaces start without a State value, so the reset has to create it and not
  // just change it.
  api_.make(state + L"Networks\\n");
  api_.make(state + L"NetworkInterfaces\\i");
  ASSERT_EQ(0u, wyqd_dcrp_status_init("Tallowmere\\State"));
  // The 64-bit result keeps -100, for a missing value or a wrong type or size, apart from each
  // possible DWORD: 0xFFFFFFFF comes back as 4294967295.
  auto dword_of = [&](const std::wstring& path, const wchar_t* name) -> int64_t {
    auto* k = api_.find(path);
    auto* v = k ? wyqd_fake_clusapi::find_value(*k, name) : nullptr;
    if (!v || v->type != REG_DWORD || v->data.size() != 4) return -100;
    uint32_t d;
    memcpy(&d, v->data.data(), 4);
    return d;
  };
  auto sz_of = [&](const std::wstring& path, const wchar_t* name) -> std::wstring {
    auto* k = api_.find(path);
    auto* v = k ? wyqd_fake_clusapi::find_value(*k, name) : nullptr;
    if (!v || v->type != REG_SZ) return L"<none>";
    return std::wstring(reinterpret_cast<const wchar_t*>(v->data.data()));
  };
  for (const wchar_t* g : {L"g1", L"g2"}) {
    EXPECT_EQ(1, dword_of(state + L"Groups\\" + g, L"State"));
    // Node is reset to the text "-1" in a REG_SZ, while State and Recache are DWORDs.
    EXPECT_EQ(L"-1", sz_of(state + L"Groups\\" + g, L"Node"));
    EXPECT_EQ(1, dword_of(state + L"Groups\\" + g, L"Recache"));
  }
  for (const wchar_t* r : {L"r1", L"r2", L"r3"}) {
    EXPECT_EQ(3, dword_of(state + L"Resources\\" + r, L"State"));
    EXPECT_EQ(L"-1", sz_of(state + L"Resources\\" + r, L"Node"));
    EXPECT_EQ(L"", sz_of(state + L"Resources\\" + r, L"Group"));
  }
  EXPECT_EQ(1, dword_of(state + L"Nodes\\1", L"State"));
  EXPECT_EQ(L"FAKECLUSTER", sz_of(state + L"Nodes\\1", L"SubClusterName"));
  EXPECT_EQ(3, dword_of(state + L"Networks\\n", L"State"));
  EXPECT_EQ(0, dword_of(state + L"NetworkInterfaces\\i", L"State"));
  EXPECT_EQ(0u, api_.open_handles());
  // A kind that MSCS has but the state subtree lacks: the open's 2.
  api_.root.subs.erase(L"Tallowmere");
  // Only Groups is made again while the root still lists all five kinds, so the kinds after it
  // have no state key to open.
  api_.make(state + L"Groups");
  EXPECT_EQ(2u, wyqd_dcrp_status_init("Tallowmere\\State"));
  EXPECT_EQ(0u, api_.open_handles());
}

}  // namespace
