// The console core in process: texts and message records, the transition
// table, the model records, topology files and the start-up check, and the
// document with its fabrics driven through a recording main window and a
// recording client (no network).
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "meshpanel/agent_api.h"
#include "meshpanel/fabric_doc.h"
#include "meshpanel/meshpanel_os.h"
#include "meshpanel/settings.h"
#include "meshpanel/texts.h"
#include "qdtest_seam.h"
#include "qdwin/node.h"

namespace {

using namespace meshpanel;

// --- Texts ---------------------------------------------------------------------------

fsd::MessageRecord record(uint32_t id, std::vector<std::pair<uint32_t, std::string>> args, int argc = -1) {
  fsd::MessageRecord r;
  r.id = id;
  // A caller can claim more arguments than it passes: the "count above 4" case fills four slots
  // but sets argc to 5. The default of -1 counts the arguments given.
  r.argc = argc < 0 ? static_cast<uint32_t>(args.size()) : static_cast<uint32_t>(argc);
  // A record has four argument slots, so a longer list is cut here rather than written past the
  // array.
  for (size_t i = 0; i < args.size() && i < 4; ++i) {
    r.args[i].kind = args[i].first;
    // Kind 3 is a single character, so just the first byte of the text is stored.
    if (args[i].first == 3) {
      r.args[i].value[0] = static_cast<unsigned char>(args[i].second[0]);
    } else if (args[i].first < 3 || args[i].first > 5) {
      // Kinds outside 3 to 5 are stored as numbers, unknown ones such as 9 included. Their text
      // must therefore be decimal, since stoul throws on anything else.
      uint32_t v = static_cast<uint32_t>(std::stoul(args[i].second));
      std::memcpy(r.args[i].value, &v, 4);
    } else {
      // At most 32 bytes are copied and no NUL is added, which lets a text of 32 characters fill
      // its slot completely, as one of the cases below needs.
      std::memcpy(r.args[i].value, args[i].second.data(), std::min<size_t>(32, args[i].second.size()));
    }
  }
  return r;
}

// Each case pairs a record with the exact text wanted. A mismatch in number or kind of arguments
// replaces the whole message by the "could not be found" text instead of giving a partly filled
// one: 2002 has one %d, so two integers or one string both fail.
TEST(MessageText, ArgumentKindsAgainstPlaceholders) {
  const std::string missing2002 = "The description for message id (2002) could not be found or as an invalid parameter.";
  struct Case {
    const char* what;
    fsd::MessageRecord r;
    std::string want;
  } cases[] = {
      {"one integer", record(2002, {{1, "5"}}), "Node number 5 is already offline."},
      {"kind 2 integer", record(2002, {{2, "7"}}), "Node number 7 is already offline."},
      {"unknown kind as an integer", record(2002, {{9, "8"}}), "Node number 8 is already offline."},
      {"two arguments for one placeholder", record(2002, {{1, "5"}, {1, "6"}}), missing2002},
      {"an integer for %s", record(2050, {{1, "1"}, {1, "2"}, {1, "3"}}),
       "The description for message id (2050) could not be found or as an invalid parameter."},
      {"a string for %d", record(2002, {{4, "5"}}), missing2002},
      {"a count above 4", record(2058, {{4, "a"}, {4, "b"}, {4, "c"}, {4, "d"}}, 5),
       "The description for message id (2058) could not be found or as an invalid parameter."},
      {"strings and a character", record(5001, {{4, "SW1"}, {4, "1234"}, {1, "2"}, {3, "A"}}),
       "Mervox Solvane Tarn Switch SW1 with serial number 1234 has a failure in fan 2 on side A."},
      {"a value without NUL stays in its 32 bytes", record(2055, {{4, std::string(32, 'x')}, {4, "y"}}),
       "Could not communicate over the switch. " + std::string(32, 'x') + " y"},
      {"no text for the id", record(1999, {}),
       "The description for message id (1999) could not be found or as an invalid parameter."},
      {"kind 5 in English", record(2055, {{5, "eng"}, {4, "y"}}), "Could not communicate over the switch. eng y"},
  };
  // The language is a global setting. It is set before the comparisons with English texts and put
  // back at the end, because later tests compare English texts too.
  SetLanguage(kLangEnglish);
  for (const Case& c : cases) EXPECT_EQ(MessageText(c.r), c.want) << c.what;
  SetLanguage(kLangFrench);
  EXPECT_EQ(MessageText(record(2055, {{5, "eng"}, {4, "y"}})).find("eng"), std::string::npos)
      << "kind 5 is empty outside English";
  SetLanguage(kLangEnglish);
}

// Language 9 is the English reference here. Translations must differ from it in wording but agree
// in placeholders, since Format and MessageText fill the arguments by position and a swapped pair
// would put values in the wrong places.
TEST(Texts, LanguagesAndMissingIds) {
  for (int lang : {7, 10, 12, 16, 17}) {
    ASSERT_NE(LoadStringIn(lang, 2002), nullptr) << lang;
    EXPECT_NE(std::string(LoadStringIn(lang, 2002)), LoadStringIn(9, 2002)) << "a translation of " << lang;
    EXPECT_NE(std::string(LoadStringIn(lang, 2002)).find("%d"), std::string::npos);
    // The texts only the trace and the log show are translated too.
    for (uint32_t id : {61281u, 61331u, 61342u, 61376u, 61432u, 62100u, 62104u, 62108u})
      EXPECT_STRNE(LoadStringIn(lang, id), LoadStringIn(9, id)) << "id " << id << " language " << lang;
  }
  EXPECT_STREQ(LoadStringIn(3, 2002), LoadStringIn(9, 2002)) << "another language is English";
  // Every translation keeps the English placeholders, in their order.
  auto placeholders = [](const char* t) {
    // Collects the character after each percent sign, so "%s and %d" gives "sd". The increment
    // inside the loop skips that character, which makes "%%" count once, as a single '%'.
    std::string p;
    for (const char* c = t; *c; ++c)
      if (*c == '%' && c[1]) p += *++c;
    return p;
  };
  for (int lang : {7, 10, 12, 16, 17}) {
    // The range is scanned blindly; ids without an English text are passed over, so new texts are
    // covered without a list to maintain.
    for (uint32_t id = 1; id < 70000; ++id) {
      if (const char* en = LoadStringIn(9, id)) {
        EXPECT_EQ(placeholders(LoadStringIn(lang, id)), placeholders(en)) << "id " << id << " language " << lang;
      }
    }
  }
  EXPECT_EQ(LoadString(424242), nullptr);
  EXPECT_EQ(Format("%s failed with error code %d", {"connect", 10061}), "connect failed with error code 10061");
  // The integer 7 is accepted for %s and written as "7"; the two placeholders after it have no
  // argument left.
  EXPECT_EQ(Format("%s and %d and %s", {7}), "7 and  and ") << "missing arguments write nothing";
  // A string given for %d is written as 0, and "%%" becomes one percent sign without using up an
  // argument.
  EXPECT_EQ(Format("%d%%", {"x"}), "0%");
}

TEST(Texts, ToAnsiRefusesWhatCodePage1252Lacks) {
  // Room for 16 characters and the NUL. The two length checks below sit on either side of that
  // limit: 16 letters fit, 17 do not.
  char buf[17];
  // Six UTF-8 bytes become three: the two-byte é turns into E9 and the three-byte euro sign into
  // 80. The result is 1 for success and 0 for refusal, not a length.
  EXPECT_EQ(ToAnsi(kProtocolCodePage, "F\xC3\xA9" "\xE2\x82\xAC", buf, sizeof buf), 1);  // "Fé€"
  EXPECT_EQ(std::string(buf), "F\xE9\x80");
  EXPECT_EQ(FromAnsi(buf), "F\xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ(ToAnsi(kProtocolCodePage, "\xE3\x83\x8E\xE3\x83\xBC\xE3\x83\x89", buf, sizeof buf), 0);  // katakana
  EXPECT_EQ(ToAnsi(kProtocolCodePage, std::string(17, 'a'), buf, sizeof buf), 0) << "no room for the NUL";
  EXPECT_EQ(ToAnsi(kProtocolCodePage, std::string(16, 'a'), buf, sizeof buf), 1);
  // C3 announces a two-byte sequence, but the text ends after it.
  EXPECT_EQ(ToAnsi(kProtocolCodePage, "\xC3", buf, sizeof buf), 0) << "malformed UTF-8";
}

// --- The transition table ------------------------------------------------------------

TEST(FabricStateMachine, TwentyThreeTransitionsFromSixStates) {
  // These are the columns of the table below, in the same order; rows are transitions 1 to 23.
  // Changing the order here without the table shifts every expectation.
  const int states[6] = {1, 3, 5, 6, 7, 8};
  // "-" is 0 (kept, unexpected), "=" is -1 (kept).
  const int want[23][6] = {
      {3, 0, 3, 3, 0, 0},   {0, 5, 0, 0, 0, 0},   {7, 7, 7, 7, 0, 7},  {0, 0, 0, 0, 6, 0},
      {-1, 0, 0, 0, 5, 0},  {-1, -1, -1, 5, 5, 5}, {-1, 5, -1, -1, 0, 0}, {7, 0, 7, 0, 0, 7},
      {0, 0, 0, 0, 8, 0},   {0, 0, 0, 0, 5, 0},   {0, 0, 0, 7, 0, 0},  {0, 0, 0, 0, 8, 0},
      {0, 0, 0, 0, 5, 0},   {0, 0, 0, 0, 0, 7},   {5, 0, -1, 5, 5, 5}, {0, 0, 0, 0, 1, 0},
      {0, 0, 0, 0, 0, 7},   {0, 0, 0, 0, 5, 0},   {0, 0, 0, 0, 1, 0},  {0, 0, 0, 0, 8, 0},
      {5, -1, -1, 5, 5, 5}, {0, 0, 0, 0, 1, 0},   {0, 0, 0, 0, 8, 0},
  };
  for (int t = 1; t <= 23; ++t) {
    for (int c = 0; c < 6; ++c) {
      bool expected = false;
      const int got = TransitionTarget(t, states[c], &expected);
      const int w = want[t - 1][c];
      // Both 0 and -1 keep the state, so the return value alone can't tell them apart. From state
      // 1, transition 2 (0) and transition 5 (-1) both return 1, but only the second reports
      // itself as expected.
      EXPECT_EQ(got, w > 0 ? w : states[c]) << "transition " << t << " from " << states[c];
      EXPECT_EQ(expected, w != 0) << "transition " << t << " from " << states[c];
    }
  }
  // A number past the last transition leaves the state as it was, and the out parameter may be
  // left off.
  EXPECT_EQ(TransitionTarget(24, 5), 5);
}

// --- Model records --------------------------------------------------------------------

fsd::NodeEntry entry(uint32_t type, uint32_t number, uint32_t fenced, const char* name) {
  fsd::NodeEntry e;
  e.type = type;
  e.number = number;
  e.fenced = fenced;
  // The adapter number matches the "[1]" that follows the node name in the expected display names.
  e.adapternum = 1;
  fsd::set_text(e.name, name);
  return e;
}

// Follows one monitor from empty, through a stored status, to pending marks and an oversized
// count. Reads by index never fail: an index without a node gives -1, kNone or an empty text.
TEST(FabricMonitor, BoundsAndPendingRoles) {
  FabricMonitor m;
  EXPECT_EQ(m.NodeCount(), 0);
  EXPECT_EQ(m.FabricName(), "");
  EXPECT_EQ(m.PrimaryName(), "");
  EXPECT_EQ(m.PrimaryNumber(), kNone);
  fsd::MeshmgrResponse r;
  // The three entries have types 1, 2 and 3; the first two are the ones PrimaryName and BackupName
  // find. Entry 1 is fenced and entry 2 is not, which matters for the pending roles below.
  r.node_count = 3;
  r.nodes[0] = entry(1, 2, 0, "node02");
  r.nodes[1] = entry(2, 3, 1, "node03");
  r.nodes[2] = entry(3, 4, 0, "node04");
  m.Store(r);
  EXPECT_EQ(m.Role(15), -1);
  EXPECT_EQ(m.Number(15), kNone);
  EXPECT_EQ(m.NodeName(15), "");
  EXPECT_EQ(m.PrimaryName(), "node02 [1]");
  EXPECT_EQ(m.BackupName(), "node03 [1]");
  m.MarkPending(1);
  m.MarkPending(2);
  // A pending mark hides the stored role. The fenced entry 1 shows 0x1000 and the unfenced entry 2
  // shows 0x1001.
  EXPECT_EQ(m.Role(1), 0x1000);
  EXPECT_EQ(m.Role(2), 0x1001);
  m.ClearPending(1);
  m.ClearPending(2);
  m.ClearPending(0);
  // Clearing doesn't bring the old role back: entry 1 was stored with type 2 and comes out as 3.
  // Entry 0 was never pending, so clearing it changes nothing and it stays 1.
  EXPECT_EQ(m.Role(1), 3);
  EXPECT_EQ(m.Role(2), 3);
  EXPECT_EQ(m.Role(0), 1);
  r.node_count = 5000;  // the console reads the entries 0 to 13 only
  m.Store(r);
  // The count is clamped to 14 instead of the record being refused, so index 13 is the last one
  // readable and 14 already gives -1.
  EXPECT_EQ(m.NodeCount(), 14);
  EXPECT_EQ(m.Role(14), -1);
  unsigned char links[48];
  EXPECT_TRUE(m.LinkStates(links, sizeof links));
  // The caller's size is checked against the 48 bytes needed; one byte less is refused.
  EXPECT_FALSE(m.LinkStates(links, 47));
}

std::vector<unsigned char> hello_bytes(const std::string& computer, const std::string& fabric, uint16_t flags = 0,
                                       uint32_t snn = 0, const std::string& topology = "",
                                       const std::string& chip1 = "", uint32_t timed = 0) {
  // Builds the encoded form of a hello response, as the document and HelloResponse take it, so the
  // tests run through the real decoding as well.
  fsd::HelloResponse h;
  h.flags = flags;
  h.port = 4000;
  h.exaddr = 0x7F000002;
  h.number = 1;
  h.snn = snn;
  h.timed = timed;
  fsd::set_text(h.computername, computer);
  fsd::set_text(h.fabric, fabric);
  // The definition is filled in only when its flag is set. Without the flag, the topology and
  // chip1 arguments have no effect.
  if (flags & fsd::kHelloHasSfd) {
    fsd::set_text(h.sfd.fabricname, fabric);
    fsd::set_text(h.sfd.topologyname, topology);
    fsd::set_text(h.sfd.chip1data, chip1);
    h.sfd.switchboard1 = 1;
    // The start test later expects this same stamp, 4242, in the definition it sends, to show that
    // an unchanged definition keeps it.
    h.sfd.stamp = 4242;
  }
  std::vector<unsigned char> b(fsd::kHelloResponseSize);
  fsd::encode_hello_response(h, b.data());
  return b;
}

TEST(HelloResponse, DisplayNameAndFlags) {
  HelloResponse h(hello_bytes("node01", "F1", fsd::kHelloPrimary | fsd::kHelloHasSfd, 1, "NODE8CHIP1").data());
  EXPECT_EQ(h.DisplayName(), "node01 [1]");
  EXPECT_TRUE(h.IsReachablePrimary());
  EXPECT_EQ(h.TopologyFileName(), "NODE8CHIP1.TOP");
  // Without a computer name there is no display name at all, not a lone " [1]".
  EXPECT_EQ(HelloResponse(hello_bytes("", "F1").data()).DisplayName(), "");
  // Names that fill their fields without a NUL end at the field's end.
  std::vector<unsigned char> full = hello_bytes("x", "F1");
  // The offsets are those of the encoded record. Fabric (48 to 67) and primary (68 to 87) touch,
  // so a reader that looked only for a NUL would run from the F's into the P's.
  std::memset(full.data() + 16, 'N', 20);  // computername
  std::memset(full.data() + 48, 'F', 20);  // fabric, then primary
  std::memset(full.data() + 68, 'P', 20);
  HelloResponse filled(full.data());
  EXPECT_EQ(filled.DisplayName(), std::string(20, 'N') + " [1]");
  EXPECT_EQ(filled.FabricName(), std::string(20, 'F'));
  // Same flag and a node number, but with timed set to 1 the primary no longer counts as
  // reachable.
  EXPECT_FALSE(HelloResponse(hello_bytes("n", "F1", fsd::kHelloPrimary, 1, "", "", 1).data()).IsReachablePrimary());
}

// The responder ring at its edges: the first sender goes to slot 0, the
// eleventh (fill index 10) back to slot 0, the twelfth to slot 1.
TEST(ResponderRing, WrapsAtIndexTenToSlotZero) {
  ResponderRing ring;
  // Asking for address 0 must fail, or an unused slot would look like a responder already seen.
  EXPECT_FALSE(ring.Holds(0));  // empty slots match nothing
  for (uint32_t a = 1; a <= 10; ++a) ring.Record(0x7F000000u + a);
  // The fill index is left at 10, one past the last slot, and wraps only on the next Record. That
  // call writes slot 0 and leaves the index at 1, not 0.
  EXPECT_EQ(ring.fill, 10);
  EXPECT_EQ(ring.slot[0], 0x7F000001u);
  EXPECT_EQ(ring.slot[9], 0x7F00000Au);
  ring.Record(0x7F00000Bu);
  EXPECT_EQ(ring.fill, 1);
  EXPECT_EQ(ring.slot[0], 0x7F00000Bu);
  EXPECT_FALSE(ring.Holds(0x7F000001u));  // the oldest is gone
  EXPECT_TRUE(ring.Holds(0x7F000002u));
  ring.Record(0x7F00000Cu);
  EXPECT_EQ(ring.slot[1], 0x7F00000Cu);
  EXPECT_FALSE(ring.Holds(0x7F000002u));
  EXPECT_TRUE(ring.Holds(0x7F00000Au));
}

// --- Topology files ---------------------------------------------------------------------

class Topology : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = qdwin::instance_dir() + "/app";
    ::mkdir(dir_.c_str(), 0755);
    ::mkdir((dir_ + "/top").c_str(), 0755);
    exe_ = dir_ + "/meshpanel";
    // The topology directory is found from the executable's path, as "top" beside it, so replacing
    // this one call points the code at the test's own files. exe_ is static so that the lambda
    // needs no capture.
    os_->executable_path = [] { return exe_; };
  }
  void write(const std::string& name, const std::string& text) {
    // Binary mode keeps the "\r\n" of some test lines as written. The temporary stream closes at
    // the end of the statement, so the file is complete before anything reads it.
    std::ofstream(dir_ + "/top/" + name, std::ios::binary) << text;
  }
  static std::string exe_;
  std::string dir_;
  qdtest::scoped_os<meshpanel_os_calls> os_{meshpanel_os, meshpanel_reset_os};
};
std::string Topology::exe_;

// The file mixes node lines ("x"), a board-to-board cable ("to"), a board outside the chosen ones
// (99), both line endings and a line that is cut short. Reading must take what it can and pass
// over the rest.
TEST_F(Topology, FileLinesBoardsAndLookups) {
  write("two.top",
        "# comment\n#  SIGNATURE  two.top \n#   DESCRIPTION   Two boards  \n"
        "s 15 3 x 7 0 E1-S1-BH-J5 to E1-N1\r\n"
        "s 1 2 x 9 0 E1-S1-BH-J2 to E1-N2\n"
        "s 1 7 to 15 7 E1-S1-BH-J8 to E1-S2-BH-J6\n"
        "s 99 1 x 4 0 E1-S1-BH-J1 to E1-N9\n"
        "s 1 2 3\n");
  TopologyFileInfo info = ReadTopologyFile(dir_ + "/top/two.top");
  EXPECT_EQ(info.signature, "two.top");
  EXPECT_EQ(info.description, "Two boards");
  // Board numbers are listed once each, in order of first appearance, not sorted; 1 occurs on
  // several lines but appears once.
  EXPECT_EQ(info.boards, (std::vector<int>{15, 1, 99}));
  FabricTopology t;
  // The boards 1 and 15 are paired by position with the names "SWD1/a" and "SWD1/C".
  ASSERT_TRUE(t.SetTopAnnotedTopology(77, "C:\\x\\TWO.TOP", {"SWD1/a", "SWD1/C"}, {1, 15}, 1));
  // The directory given by the caller is dropped and the file is looked up in the local "top"
  // directory. The lookup ignores case: the file on disk is two.top, while the path keeps the
  // spelling passed in.
  EXPECT_EQ(t.path, dir_ + "/top/TWO.TOP");
  // Both names have the part before the slash in common, so they form one drawer with two sides, 0
  // and 1.
  ASSERT_EQ(t.drawers.size(), 1u);
  ASSERT_EQ(t.drawers[0]->boards.size(), 2u);
  EXPECT_EQ(t.drawers[0]->boards[0]->side, 0);
  EXPECT_EQ(t.drawers[0]->boards[1]->side, 1);
  // A label is the side's letter and the jack number: node 7 is on board 15, the second side, at
  // J5, hence B5.
  EXPECT_EQ(t.JackLabelOf(7), "B5");
  EXPECT_EQ(t.PortOf(7), 3);
  EXPECT_EQ(t.PortOf(4), -1) << "a jack of an unknown board is ignored";
  // The board name is matched without regard to case, as it was given as "SWD1/a"; the jack label
  // on the next line is not.
  EXPECT_EQ(t.SwitchNodeOf("SWD1/A", "A2"), 9u);
  EXPECT_EQ(t.SwitchNodeOf("SWD1/A", "a2"), kNone) << "labels compare with regard to case";
  ASSERT_EQ(t.wiringTexts.size(), 1u);
  EXPECT_EQ(t.wiringTexts[0], "Attach a cable from drawer SWD1 jack A8 to drawer SWD1 jack B6.");
  EXPECT_EQ(t.drawers[0]->boards[1]->links.size(), 1u);
  EXPECT_NE(t.WiringInstructions().find("Nodes may be connected to these switch board jacks:\r\nDrawer: SWD1 JackLabel: B5 "),
            std::string::npos);
  std::string board, jack;
  EXPECT_FALSE(t.BoardAndJackOf(kNone, &board, &jack));
  EXPECT_TRUE(t.BoardAndJackOf(9, &board, &jack));
  EXPECT_EQ(board + " " + jack, "SWD1/A A2");
  FabricTopology one;
  ASSERT_TRUE(one.SetTopAnnotedTopology(1, "two.top", {"A"}, {1}, 0)) << "a board name of one character";
  EXPECT_EQ(one.drawers[0]->name, "");
  EXPECT_FALSE(one.SetTopAnnotedTopology(2, "missing.top", {}, {}, 1));
  EXPECT_EQ(one.stamp, 1u) << "a missing file leaves the topology";
  // The flag goes from 0 to 1 here although the load failed, and the later successful call with 0
  // can't clear it. Ageing relies on it: a fabric marked this way is not put back to "not
  // configured".
  EXPECT_EQ(one.administratorSet, 1) << "a failed attempt sets it too, while it is 0";
  ASSERT_TRUE(one.SetTopAnnotedTopology(3, "two.top", {"A"}, {1}, 0));
  EXPECT_EQ(one.administratorSet, 1) << "then it stays";
}

TEST_F(Topology, StartupCheckAndList) {
  std::string arg;
  // The same code covers an empty directory and, below, one whose only file has a bad signature.
  // The argument names the directory in the first case.
  EXPECT_EQ(CheckTopologies(&arg), 61316u) << "no topology file";
  EXPECT_EQ(arg, dir_ + "/top");
  write("BAD.TOP", "# SIGNATURE other.top\n");
  EXPECT_EQ(CheckTopologies(&arg), 61316u);
  std::vector<std::string> bad;
  // The bad file's name reaches the caller through the callback, with the vector passed as its
  // context pointer; the file itself is left out of the returned list.
  ListTopologies([](void* ctx, const std::string& f) { static_cast<std::vector<std::string>*>(ctx)->push_back(f); },
                 &bad);
  EXPECT_EQ(bad, std::vector<std::string>{"BAD.TOP"});
  EXPECT_EQ(FormatId(61381, {bad[0]}), "The topology BAD.TOP has a bad signature.");
  // The signature must match the file's own name, but case is ignored: stop.top is accepted and
  // then reported as STOP.TOP.
  write("stop.top", "# SIGNATURE STOP.TOP\n");
  EXPECT_EQ(CheckTopologies(&arg), 61315u) << "a missing bitmap";
  EXPECT_EQ(arg, dir_ + "/top/STOP.BMP") << "exactly .TOP is replaced";
  write("STOP.BMP", "BM");
  // BAD.TOP is still in the directory, so one usable topology is enough for the check to pass.
  EXPECT_EQ(CheckTopologies(&arg), 0u);
  std::vector<TopologyEntry> list = ListTopologies(nullptr, nullptr);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "STOP.TOP");
  EXPECT_EQ(list[0].bitmap_path, dir_ + "/top/STOP.BMP");
  // Without an executable path there is no directory to look in, which has its own code.
  os_->executable_path = [] { return std::string(); };
  EXPECT_EQ(CheckTopologies(&arg), 61314u);
}

// --- The document -------------------------------------------------------------------------

struct Recorder final : MainWindow, DocumentObserver {
  void post(unsigned) override {}
  void send(unsigned, const void*, size_t) override {}
  void set_timer(unsigned, unsigned) override {}
  void kill_timer(unsigned) override {}
  void EndBusy() override { ++busy_ends; }
  void WakeDiscovery() override { ++wakes; }
  int MessageBox(const std::string& text, const std::string&, int) override {
    // Every box is answered with OK at once, so no test waits for a user.
    boxes.push_back(text);
    return kIdOk;
  }
  void OnUpdate(int hint, const ItemDescriptor* item, const CMessage* m) override {
    hints.push_back(hint);
    // Messages are expected to carry a " - " before their wording. What comes before it is cut
    // off, so that tests compare the wording alone.
    if (m) messages.push_back(m->text.substr(m->text.find(" - ") + 3));
  }
  std::vector<std::string> boxes, messages;
  std::vector<int> hints;
  int busy_ends = 0, wakes = 0;
};

// One command as the client was asked to send it. The entries are built by position, so the order
// of the fields must match the braces in FakeClient.
struct Sent {
  // The command number: 3 start, 5 and 7 monitor on and off, 9 status, 11 name, 13 stop, 15
  // quiesce, 17 fence, 19 unfence. An answer carries this number plus one as its id.
  int type;
  int primary, adapter, backup_adapter, primary_port;
  std::string backup;
  fsd::Sfd sfd;
  std::vector<uint32_t> nodes;
};

struct FakeClient final : FabricClient {
  int next(Sent s) {
    // A command is recorded even when it is made to fail, so a test can see what was tried.
    sent.push_back(s);
    // A failed send returns -3 and uses up no sequence number. Successful ones count from 1.
    return fail ? -3 : ++seq;
  }
  int StartFabric(uint16_t, uint32_t, int primary, int adapter, const fsd::Sfd* sfd, const char* backup,
                  int backup_adapter, int primary_port) override {
    // A null backup name is recorded as an empty text. The definition is copied, so it must not be
    // null.
    return next({3, primary, adapter, backup_adapter, primary_port, backup ? backup : "", *sfd, {}});
  }
  int Monitor(int start, uint16_t, uint32_t, int adapter) override {
    return next({start ? 5 : 7, 0, adapter, 0, 0, "", {}, {}});
  }
  int GetFabricStatus(uint16_t, uint32_t, int adapter) override { return next({9, 0, adapter, 0, 0, "", {}, {}}); }
  int ConfigureFabricName(uint16_t, uint32_t, const char* name, int adapter) override {
    return next({11, 0, adapter, 0, 0, name, {}, {}});
  }
  int StopFabric(uint16_t, uint32_t, int a) override { return next({13, 0, a, 0, 0, "", {}, {}}); }
  int QuiesceFabric(uint16_t, uint32_t, int a) override { return next({15, 0, a, 0, 0, "", {}, {}}); }
  int Fence(uint16_t, uint32_t, int a, const uint32_t* n, int c) override {
    // The node numbers are copied, so the record does not depend on the caller's array.
    return next({17, 0, a, 0, 0, "", {}, std::vector<uint32_t>(n, n + c)});
  }
  int UnFence(uint16_t, uint32_t, int a, const uint32_t* n, int c) override {
    return next({19, 0, a, 0, 0, "", {}, std::vector<uint32_t>(n, n + c)});
  }
  std::vector<Sent> sent;
  // The number of the latest command sent. Tests build their answers with it, as the document
  // matches an answer to its command by this number.
  int seq = 0;
  bool fail = false;
};

std::vector<unsigned char> answer(int seq, int type, uint32_t primary, uint32_t status = 0,
                                  const std::vector<fsd::NodeEntry>& nodes = {}, const char* fabric = "F1") {
  fsd::FsdResponse r;
  r.id = static_cast<uint16_t>(type + 1);
  // The cast lets a test pass a negative number such as -5, which goes into the record as its
  // unsigned bit pattern.
  r.Seq = static_cast<uint32_t>(seq);
  r.status = status;
  r.message.primary = primary;
  fsd::set_text(r.message.switchfabric_name, fabric);
  r.message.node_count = static_cast<uint32_t>(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) r.message.nodes[i] = nodes[i];
  std::vector<unsigned char> b(fsd::kFsdResponseSize);
  fsd::encode_fsd_response(r, b.data());
  return b;
}

// Builds an encoded fabric event. The index names the affected node within the fabric's status,
// not the node's number.
std::vector<unsigned char> event(uint32_t type, const char* fabric, uint32_t primary = 0, uint32_t index = 0) {
  fsd::MeshmgrResponse m;
  m.msgtype = type;
  m.primary = primary;
  m.node_index = index;
  fsd::set_text(m.switchfabric_name, fabric);
  std::vector<unsigned char> b(fsd::kFabricEventRecordSize);
  fsd::encode_event_record(m, b.data());
  return b;
}

class Document : public Topology {
 protected:
  void SetUp() override {
    // Must come first: it creates the directory that write() puts files into.
    Topology::SetUp();
    // Hello responses in these tests name this topology, so it must exist before the first one
    // arrives. It places node 2 at port 0 and node 3 at port 5 of board 1.
    write("NODE8CHIP1.TOP", "# SIGNATURE NODE8CHIP1.TOP\ns 1 0 x 2 0 E1-S1-BH-J1 to E1-N1\ns 1 5 x 3 0 E1-S1-BH-J2 to E1-N2\n");
    doc_.AddObserver(&rec_);
  }
  // F1 with primary node02 (snn 2) and its status in state 8, monitored.
  FabricObject* monitored() {
    doc_.OnHelloPacket(hello_bytes("node02", "F1", 0x9000, 2, "NODE8CHIP1", "SWD1/A").data());
    FabricObject* f = doc_.FindFabric("F1");
    EXPECT_EQ(f->state, kPending);
    // The status answer must carry the sequence number of the query that the primary's hello set
    // off; it ends the pending state.
    doc_.OnCommandComplete(answer(client_.seq, 9, 1, 0, nodes_).data());
    EXPECT_EQ(f->state, kActiveNotMonitored);
    ItemDescriptor d;
    d.SetFabric(f);
    // Selecting the fabric is what starts the monitoring: the document sends command 5 by itself
    // and waits again until it is answered.
    doc_.SetSelection(d);
    EXPECT_EQ(client_.sent.back().type, 5) << "Monitor";
    EXPECT_EQ(f->pendingCmd, 8);
    doc_.OnCommandComplete(answer(client_.seq, 5, 1, 0, nodes_).data());
    EXPECT_EQ(f->state, kActiveMonitored);
    return f;
  }
  Recorder rec_;
  FakeClient client_;
  // Declared after the recorder and the client because it keeps pointers to both: it is built
  // after them and destroyed before them.
  CFabricDoc doc_{&rec_, &client_};
  std::vector<fsd::NodeEntry> nodes_ = {entry(1, 2, 0, "node02"), entry(3, 3, 0, "node03"), entry(3, 4, 0, "node04")};
};

TEST_F(Document, HellosMakeFabricsAndUnassignedNodes) {
  doc_.OnHelloPacket(hello_bytes("node09", "").data());
  // Hint 7 announces a change among the unassigned nodes. The next hello, for a fabric not yet
  // known, gives 3 and then 5.
  EXPECT_EQ(rec_.hints, std::vector<int>{7});
  doc_.OnHelloPacket(hello_bytes("node03", "F1").data());
  EXPECT_EQ(rec_.hints, (std::vector<int>{7, 3, 5}));
  // Fabric names are looked up without regard to case.
  FabricObject* f = doc_.FindFabric("f1");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->state, kNotConfigured);
  doc_.OnHelloPacket(hello_bytes("node04", "F1", fsd::kHelloHasSfd, 4, "NODE8CHIP1", "SWD1/A").data());
  EXPECT_EQ(f->state, kNotActive) << "a node reports a definition";
  EXPECT_EQ(f->topology.loaded, 1);
  // No node has claimed to be the primary, so there is nobody to ask for a status and no command
  // goes out.
  EXPECT_TRUE(client_.sent.empty());
  // The node moves to F2: F1 keeps node04.
  doc_.OnHelloPacket(hello_bytes("node03", "F2").data());
  EXPECT_EQ(f->helloResponses.items.size(), 1u);
  EXPECT_NE(doc_.FindFabric("F2"), nullptr);
  // Silent nodes age out: F2 goes at the second pass, with its message.
  // An unassigned node's new answer keeps its age: it leaves at the second
  // pass though it answers, and comes back with its next answer.
  EXPECT_EQ(doc_.CleanUpHelloResponse(), 0);
  EXPECT_EQ(doc_.unassigned().items.size(), 1u);
  doc_.OnHelloPacket(hello_bytes("node09", "").data());
  // The repeated answer updates the entry that is there instead of adding a second one.
  EXPECT_EQ(doc_.unassigned().items.size(), 1u);
  EXPECT_EQ(doc_.CleanUpHelloResponse(), 0);
  EXPECT_EQ(doc_.unassigned().items.size(), 0u);
  doc_.OnHelloPacket(hello_bytes("node09", "").data());
  EXPECT_EQ(doc_.unassigned().items.size(), 1u);
  // Two passes without any answer between them are enough to empty both the fabrics and the
  // unassigned nodes.
  doc_.CleanUpHelloResponse();
  doc_.CleanUpHelloResponse();
  EXPECT_EQ(doc_.FindFabric("F2"), nullptr);
  EXPECT_EQ(doc_.fabrics().size(), 0u);
  EXPECT_NE(std::find(rec_.messages.begin(), rec_.messages.end(),
                      "Remove fabric F2 because we are unable to reach any nodes of that fabric."),
            rec_.messages.end());
  // The only node of F4 moves to F5: F4 goes with its message.
  doc_.OnHelloPacket(hello_bytes("node10", "F4").data());
  doc_.OnHelloPacket(hello_bytes("node10", "F5").data());
  EXPECT_EQ(doc_.FindFabric("F4"), nullptr);
  EXPECT_NE(doc_.FindFabric("F5"), nullptr);
  EXPECT_EQ(rec_.messages.back(), "Remove fabric F4 because we are unable to reach any nodes of that fabric.");
  // A completion code other than 0 is dropped.
  std::vector<unsigned char> bad = hello_bytes("node05", "F3");
  // The completion code sits at byte 12 of the encoded record and is set there directly, as
  // hello_bytes has no parameter for it.
  bad[12] = 1;
  EXPECT_EQ(doc_.OnHelloPacket(bad.data()), 0);
  EXPECT_EQ(doc_.FindFabric("F3"), nullptr);
}

TEST_F(Document, OnePrimaryHelloAndNoneQueriedWhilePending) {
  doc_.OnHelloPacket(hello_bytes("node02", "F1", 0x9000, 2, "NODE8CHIP1", "SWD1/A").data());
  FabricObject* f = doc_.FindFabric("F1");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->state, kPending) << "status query 10 to the primary";
  // The count is taken after the first query, so the comparison below shows that the second
  // primary's hello sent nothing.
  const size_t sent = client_.sent.size();
  doc_.OnHelloPacket(hello_bytes("node03", "F1", 0x9000, 3, "NODE8CHIP1", "SWD1/A").data());
  EXPECT_EQ(client_.sent.size(), sent) << "no status query while pending";
  ASSERT_EQ(f->helloResponses.items.size(), 1u) << "the second primary replaces the first";
  ASSERT_NE(f->PrimaryHello(), nullptr);
  EXPECT_EQ(f->PrimaryHello()->DisplayName(), "node03 [1]");
}

// A fabric of state 5 whose nodes no longer report a definition goes back
// to state 3 (transition 1), at once or at the ageing pass that takes the
// last configured node; one that the administrator configured never does.
TEST_F(Document, WithoutADefinitionBackToNotConfigured) {
  auto configured = [&](const char* node, const char* fabric) {
    doc_.OnHelloPacket(hello_bytes(node, fabric, fsd::kHelloHasSfd, 4, "NODE8CHIP1", "SWD1/A").data());
  };
  auto plain = [&](const char* node, const char* fabric) { doc_.OnHelloPacket(hello_bytes(node, fabric).data()); };
  configured("node04", "F1");
  plain("node05", "F2");
  FabricObject* f1 = doc_.FindFabric("F1");
  FabricObject* f2 = doc_.FindFabric("F2");
  ASSERT_TRUE(f1 && f2);
  EXPECT_EQ(f1->state, kNotActive);
  // F2 gets its definition from the administrator while its node reports none; F1 gets its own
  // from a node. The same plain hellos then separate the two.
  ASSERT_TRUE(f2->Configure("NODE8CHIP1.TOP", {"SWD1/A"}, {1}, 0));
  EXPECT_EQ(f2->state, kNotActive) << "the administrator's configuration";
  plain("node04", "F1");
  plain("node05", "F2");
  EXPECT_EQ(f1->state, kNotConfigured) << "its only node lost its definition";
  EXPECT_EQ(f2->state, kNotActive) << "administratorSet";
  // F3: a configured node that falls silent beside one without a definition.
  configured("node06", "F3");
  plain("node07", "F3");
  FabricObject* f3 = doc_.FindFabric("F3");
  ASSERT_NE(f3, nullptr);
  EXPECT_EQ(f3->state, kNotActive);
  // Each pass ages all nodes, then node04, node05 and node07 answer again. Only node06 stays
  // silent; it survives the first pass and is dropped at the second, taking F3's last definition
  // with it.
  for (int pass = 1; pass <= 2; ++pass) {
    EXPECT_EQ(doc_.CleanUpHelloResponse(), 0);
    plain("node07", "F3");
    plain("node05", "F2");
    plain("node04", "F1");
    EXPECT_EQ(f3->state, pass == 1 ? kNotActive : kNotConfigured) << "pass " << pass;
  }
  EXPECT_EQ(f3->helloResponses.items.size(), 1u);
  EXPECT_EQ(f2->state, kNotActive);
}

TEST_F(Document, TopologyListLogsABadSignature) {
  write("BAD.TOP", "# SIGNATURE other.top\n");
  std::vector<TopologyEntry> list = doc_.Topologies();
  // The good file from the fixture is listed although the fixture wrote no bitmap for it; the bad
  // one is left out and logged.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "NODE8CHIP1.TOP");
  ASSERT_FALSE(rec_.messages.empty());
  EXPECT_EQ(rec_.messages.back(), "The topology BAD.TOP has a bad signature.");
}

TEST_F(Document, MonitorStartFenceAndTheirAnswers) {
  FabricObject* f = monitored();
  EXPECT_EQ(f->statusSeen, 1);
  // Once a status has come, following the fabric again asks for its status
  // (pending kind 8 all the same).
  f->state = kActiveNotMonitored;
  f->StartMonitor();
  EXPECT_EQ(client_.sent.back().type, 9);
  EXPECT_EQ(f->pendingCmd, 8);
  EXPECT_EQ(f->state, kPending);
  doc_.OnCommandComplete(answer(client_.seq, 9, 1, 0, nodes_).data());
  EXPECT_EQ(f->state, kActiveMonitored);
  // Start with the default backup: no backup name, backup adapter 0, the
  // stored stamp kept for an unchanged definition.
  ASSERT_TRUE(f->Configure("NODE8CHIP1.TOP", {"SWD1/A"}, {1}, 0));
  f->startFabricName = "F1";
  f->startPrimary = "node02 [1]";
  f->startSwitchNode = 2;
  EXPECT_EQ(doc_.Start(f), 0);
  // The reference points into the client's vector and holds only until the next command is
  // recorded, so all checks on it come before the fence.
  const Sent& s = client_.sent.back();
  EXPECT_EQ(s.type, 3);
  EXPECT_EQ(s.backup, "");
  EXPECT_EQ(s.backup_adapter, 0);
  EXPECT_EQ(s.primary, 2);
  // Derived from the topology: node 2 is on the line with port 0.
  EXPECT_EQ(s.primary_port, 0);
  EXPECT_EQ(s.sfd.stamp, 4242u);
  EXPECT_EQ(std::string(fsd::text_of(s.sfd.topologyname)), "NODE8CHIP1");
  EXPECT_EQ(std::string(fsd::text_of(s.sfd.chip1data)), "SWD1/A");
  // The pending kind depends on the state the start came from: 6 here, from a monitored fabric,
  // and 5 further down, from one that is not active.
  EXPECT_EQ(f->pendingCmd, 6);
  EXPECT_EQ(f->state, kPending);
  doc_.OnCommandComplete(answer(client_.seq, 3, 1, 0, nodes_).data());
  EXPECT_EQ(f->state, kActiveMonitored);
  EXPECT_EQ(rec_.messages.back(), "StartFabric SUCCESS.");
  EXPECT_EQ(f->startPrimary, "node02 [1]") << "kept after a start";
  // Fence two secondaries: pending roles, then the answer's status.
  const uint32_t two[2] = {3, 4};
  EXPECT_EQ(doc_.Fence(f, two, 2), 0);
  // Roles are read by index and Fence takes node numbers: nodes 3 and 4 are the entries 1 and 2 of
  // the status.
  EXPECT_EQ(f->status.Role(1), 0x1001);
  EXPECT_EQ(f->status.Role(2), 0x1001);
  std::vector<fsd::NodeEntry> fenced = {entry(1, 2, 0, "node02"), entry(3, 3, 1, "node03"), entry(3, 4, 1, "node04")};
  doc_.OnCommandComplete(answer(client_.seq, 17, 1, 0, fenced).data());
  EXPECT_EQ(f->status.Fenced(1), 1u);
  EXPECT_EQ(rec_.messages.back(), "Offline SUCCESS.");
  // A Monitor answer while a start is pending is not valid: recovered.
  f->state = kNotActive;
  EXPECT_EQ(doc_.Start(f), 0);
  EXPECT_EQ(f->pendingCmd, 5);
  // The sequence number is right but the type is 5 where 3 was sent. The start is reported as
  // failed and the fabric returns to the state it had before.
  doc_.OnCommandComplete(answer(client_.seq, 5, 1).data());
  EXPECT_EQ(rec_.messages.back(), "StartFabric FAILED.");
  EXPECT_EQ(f->state, kNotActive);
  // A start that cannot be sent clears the start parameters.
  client_.fail = true;
  f->startPrimary = "node02 [1]";
  // Result 2 says the command could not be sent. Unlike the successful start above, this one
  // forgets the chosen primary, so it must be chosen again before a new try.
  EXPECT_EQ(doc_.Start(f), 2);
  EXPECT_EQ(f->startPrimary, "");
  EXPECT_EQ(f->startSwitchNode, kNone);
}

TEST_F(Document, LostPrimaryAndBadAnswers) {
  FabricObject* f = monitored();
  ItemDescriptor d;
  d.SetFabric(f);
  // The fabric is already monitored, so selecting it again sends nothing; the count of three
  // commands at the end depends on this.
  doc_.SetSelection(d);
  ASSERT_TRUE(doc_.RefreshSelection());
  EXPECT_EQ(f->pendingCmd, 11);
  // The service is gone: CONNECTERR, the box of the lost primary.
  doc_.OnCommandComplete(answer(client_.seq, 9, 0, fsd::kStatusConnectErr).data());
  ASSERT_FALSE(rec_.boxes.empty());
  EXPECT_EQ(rec_.boxes.back(),
            "We lost contact with the primary node02 [1] of the fabric F1. You could wait for the backup to take "
            "over or start the fabric with a new primary.");
  // The recovery took the fabric's last hello response: it is gone, and so
  // is the selection that named it.
  EXPECT_EQ(doc_.FindFabric("F1"), nullptr);
  EXPECT_EQ(doc_.Selection().type, ItemDescriptor::kRoot);
  // Sequence numbers nobody sent.
  doc_.OnCommandComplete(answer(-5, 9, 0).data());
  EXPECT_EQ(rec_.boxes.back(), "Receive a command complete with an invalid sequence number.");
  doc_.OnCommandComplete(answer(77, 9, 0).data());
  EXPECT_EQ(rec_.boxes.back(),
            "Receive a command complete with a sequence number that does not match with the previous command sent.");
  // The node is unknown, so the call returns 9 without sending. The box appears only when the
  // caller passes that result to ReportResult.
  EXPECT_EQ(doc_.AssignFabricName("node42 [1]", "F9"), 9);
  doc_.ReportResult(9);
  EXPECT_EQ(rec_.boxes.back(), "The hello response that we want assign a new fabric name does not exist anymore.");
  // The three are the status query and the monitor command from the fixture, and the refresh.
  EXPECT_EQ(client_.sent.size(), 3u) << "nothing more sent";
  EXPECT_EQ(CFabricDoc::ResultText(7, "", ""), "An unknown error 7 has occur.");
  EXPECT_EQ(CFabricDoc::ResultText(16, "F1", ""),
            "Switch administrator lost contact with the primary. You could restart the fabric or wait that the "
            "backup takeover.");
}

TEST_F(Document, Events) {
  FabricObject* f = monitored();
  EXPECT_EQ(doc_.OnEvent(event(fsd::kHeartbeat, "F1").data()), 15);
  EXPECT_EQ(f->state, kActiveMonitored);
  // ERROR 2002 with one integer 5, of a fabric the console does not know.
  fsd::MeshmgrResponse m;
  m.msgtype = fsd::kError;
  fsd::set_text(m.switchfabric_name, "F7");
  m.message = record(2002, {{1, "5"}});
  unsigned char rec[fsd::kFabricEventRecordSize];
  fsd::encode_event_record(m, rec);
  // An error event is logged even when its fabric is unknown; the abort that follows, for the same
  // unknown fabric, adds no message.
  EXPECT_EQ(doc_.OnEvent(rec), 0);
  EXPECT_EQ(rec_.messages.back(), "Node number 5 is already offline.");
  const size_t logged = rec_.messages.size();
  doc_.OnEvent(event(fsd::kAbort, "F7", 0, 1).data());
  EXPECT_EQ(rec_.messages.size(), logged) << "another event of an unknown fabric is traced only";
  m.message = record(2002, {{1, "5"}, {1, "6"}});
  fsd::encode_event_record(m, rec);
  doc_.OnEvent(rec);
  EXPECT_EQ(rec_.messages.back(), "The description for message id (2002) could not be found or as an invalid parameter.");
  // Rename event 11: F1 becomes F5, discovery woken.
  fsd::MeshmgrResponse r;
  r.msgtype = 11;
  fsd::set_text(r.switchfabric_name, "F5");
  // In this event the new name is in switchfabric_name and the old one in this field, from which
  // the document finds the fabric to rename.
  std::memcpy(r.unread193, "F1", 2);
  fsd::encode_event_record(r, rec);
  const int wakes = rec_.wakes;
  doc_.OnEvent(rec);
  EXPECT_EQ(rec_.wakes, wakes + 1);
  EXPECT_NE(doc_.FindFabric("F5"), nullptr);
  // ABORT with node_index 20: status node 0 (the primary, by its role).
  doc_.OnEvent(event(fsd::kAbort, "F5", 0, 20).data());
  EXPECT_NE(std::find(rec_.messages.begin(), rec_.messages.end(), "The primary node node02 [1] abort in the fabric F5."),
            rec_.messages.end());
  EXPECT_EQ(doc_.FindFabric("F5"), nullptr) << "its last hello response went with the node";
}

}  // namespace
