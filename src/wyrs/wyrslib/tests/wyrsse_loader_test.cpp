// The definition loader: a table of good and bad definitions, names, paths
// and the table's bounds.
#include <errno.h>

#include "wyrsse_test_support.h"

namespace {
using wyrsse_test::Engine;
using wyrsse_test::write_smd;

// Feeds definition texts and paths to SM_LoadStateMachine and checks the result, errno, the
// reports on stderr and what the machine table then holds. Most tests go through load(), which
// writes the text to a file, captures both output streams around the call and hands back the errno
// of the load; they then look at the outcome with FindMachine, FindState and SmTable. The Engine
// fixture starts and shuts the core down around each test, and the expected counts and slot
// numbers rest on an empty table at the start. The last test checks the argument parser alone and
// needs no engine.
class Loader : public Engine {
 protected:
  // Loads text as a file; the result, errno and what went to stderr.
  int load(const std::string& text, const char* name = nullptr, std::string* err = nullptr,
           std::string* out = nullptr) {
    // Each call truncates and rewrites the same t.smd, and the stream is closed inside write_smd,
    // so the loader finds the whole text on disk.
    const std::string path = write_smd("t.smd", text);
    // Empties the stdio buffer first, so that text printed earlier cannot land in the captured
    // output.
    fflush(stdout);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    // Cleared after the captures are set up, so that an errno left by them cannot pass for the
    // loader's.
    errno = 0;
    const int r = SM_LoadStateMachine(path.c_str(), name);
    // Taken at once: flushing and reading the captures back may change errno before the caller
    // looks at it.
    const int e = errno;
    fflush(stdout);
    const std::string o = testing::internal::GetCapturedStdout();
    const std::string s = testing::internal::GetCapturedStderr();
    if (err) *err = s;
    if (out) *out = o;
    // Put back last, so a test can check errno right after load() as if it had called the loader
    // itself.
    errno = e;
    return r;
  }
  // Null when no machine has the name; the tests use it to prove absence as well as presence.
  static SmMachine* only(const char* name) { return FindMachine(name); }
};

// The two states point at each other and have neither timeout nor action, so a machine made from
// this stays in s1 until a GO arrives.
const char kTwoStates[] =
    "beginmachine name = m1\n"
    "beginstate name = s1 event = GO -> s2 endstate\n"
    "beginstate name = s2 event = GO -> s1 endstate\n"
    "endmachine\n";

// One row of the good table: the text must load as exactly one machine, and the named state must
// hold these values.
struct Good {
  const char* what;
  const char* text;
  const char* state;   // a state to look at
  const char* action;  // its action text
  // The number as stored: "timeout = 10s" gives 10, and a row without the statement expects 0.
  int timeout;
  int max_entries;
};

// Loads and unloads one row after the other, then tries a state name longer than a token can be.
TEST_F(Loader, GoodDefinitionsAndWhatTheyStore) {
  // 140 characters against a limit of 127: the state must be found under the first 127, with the
  // last 13 dropped.
  const std::string long_name(140, 'N');
  const std::string long_state = "beginmachine name = m1 beginstate name = " + long_name + " endstate endmachine";
  // The action rows show how the text is trimmed: blanks at both ends and a # comment go, and a
  // line break after the equals sign is skipped. Of "go" E "a b" the first and the last quote are
  // lost and the inner two stay, which leaves go" E "a b as the stored text.
  const Good cases[] = {
      {"upper-case names, a later state, no initialstate",
       "beginmachine name = M_1\nbeginstate name = S1 event = GO -> S2 endstate\n"
       "beginstate name = S2 endstate endmachine",
       "S1", "", 0, 0},
      {"timeout = 10s", "beginmachine name = m beginstate name = s timeout = 10s -> s endstate endmachine", "s",
       "", 10, 0},
      {"maxentries without digits is 0",
       "beginmachine name = m beginstate name = s maxentries = x -> s endstate endmachine", "s", "", 0, 0},
      {"action with a comment",
       "beginmachine name = m beginstate name = s\naction =   deliver -p 5 EV m1 m2   # c\nendstate endmachine",
       "s", "deliver -p 5 EV m1 m2", 0, 0},
      {"action text on the next line",
       "beginmachine name = m beginstate name = s\naction =\n   record next  \nendstate endmachine", "s",
       "record next", 0, 0},
      {"quoted action words keep their quotes in the text",
       "beginmachine name = m beginstate name = s action = \"go\" E \"a b\"\nendstate endmachine", "s",
       "go\" E \"a b", 0, 0},
      {"comments of both kinds, CR LF line ends",
       "/* a\r\n comment */ beginmachine # line\r\nname = m /* x */ beginstate name = s\r\n"
       "maxentries = 2 -> s endstate endmachine\r\n",
       "s", "", 0, 2},
      {"a second machine block is never read",
       "beginmachine name = m beginstate name = s endstate endmachine beginmachine garbage ,,,", "s", "", 0, 0},
      {"two name statements: the first wins",
       "beginmachine name = m name = other beginstate name = s endstate endmachine", "s", "", 0, 0},
  };
  for (const Good& c : cases) {
    SCOPED_TRACE(c.what);
    std::string err;
    ASSERT_EQ(load(c.text, nullptr, &err), 0) << err;
    auto machines = SmMachines();
    ASSERT_EQ(machines.size(), 1u);
    // A raw pointer borrowed from the smart pointer in machines, which stays in scope until the
    // end of this pass and so past the unload.
    SmMachine* m = machines[0].second.get();
    SmState* s = FindState(m, c.state);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->action, c.action);
    EXPECT_EQ(s->timeout, c.timeout);
    EXPECT_EQ(s->max_entries, c.max_entries);
    // No row has an initialstate statement, so the first state defined must have become the
    // initial one.
    EXPECT_EQ(m->initial_state, m->states.front().get());
    // Needed before the next row: most rows name their machine m, and the size check above expects
    // a single machine.
    ASSERT_EQ(SM_UnloadMachine(m), 0);
  }
  // A token over 127 characters keeps its first 127.
  ASSERT_EQ(load(long_state), 0);
  EXPECT_NE(FindState(only("m1"), long_name.substr(0, 127).c_str()), nullptr);
}

struct Bad {
  const char* what;
  const char* text;
  // Matched as a substring, so a row can give a whole line with its line number or just the
  // message.
  const char* report;  // in stderr
};

// Each row must fail with its own report, followed by the general abort message, and leave the
// table empty.
TEST_F(Loader, BadDefinitionsFailAndLeaveNoMachine) {
  // The x and fifty w's make 51 words, one more than an action may have.
  std::string many = "beginmachine name = m beginstate name = s action = x";
  for (int i = 0; i < 50; ++i) many += " w";
  many += "\nendstate endmachine";
  const Bad cases[] = {
      {"keyword in mixed case", "beginmachine name = m BeginState name = s endstate endmachine",
       "SMDL abort, line 0: syntax error."},
      {"a quoted string", "beginmachine name = \"m\" beginstate name = s endstate endmachine", "syntax error"},
      {"a comma", "beginmachine name = m, beginstate name = s endstate endmachine", "syntax error"},
      {"an empty file", "", "syntax error"},
      {"an empty state", "beginmachine name = m beginstate endstate endmachine", "syntax error"},
      {"an empty group", "beginmachine name = m eventgroup = g endeventgroup endmachine", "syntax error"},
      {"an illegal character", "beginmachine name = m beginstate name = s; endstate endmachine",
       "syntax error"},
      {"an open comment", "beginmachine name = m /* beginstate name = s endstate endmachine", "syntax error"},
      {"a bad library path", "beginmachine name = m library = a+b beginstate name = s endstate endmachine",
       "syntax error"},
      {"unknown next state", "beginmachine name = m\nbeginstate name = s\nevent = E -> nowhere endstate endmachine",
       "SMDL abort, line 2: Unknown state name."},
      {"unknown group next state",
       "beginmachine name = m eventgroup = g event = E -> nowhere endeventgroup beginstate name = s endstate "
       "endmachine",
       "Unknown state name"},
      {"unknown group", "beginmachine name = m beginstate name = s eventgroup = g endstate endmachine",
       "Unknown event group name"},
      {"undefined initial state", "beginmachine name = m initialstate = x beginstate name = s endstate endmachine",
       "Undefined state"},
      {"undefined timeout state", "beginmachine name = m beginstate name = s timeout = 2 -> x endstate endmachine",
       "Undefined state"},
      {"a machine without states", "beginmachine name = m endmachine", "Undefined state"},
      {"a redundant state name",
       "beginmachine name = m beginstate name = s endstate beginstate name = s endstate endmachine",
       "Redundant state name."},
      {"an unnamed state", "beginmachine name = m beginstate majorstate = x endstate endmachine",
       "Unnamed state encountered."},
      {"an unnamed machine", "beginmachine beginstate name = s endstate endmachine", "State machine name undefined."},
      {"over 50 words in an action", many.c_str(), "Too many words in action text"},
      {"an action library outside the installation and the node",
       "beginmachine name = m library = /usr/lib/x86_64-linux-gnu/libc.so.6\nbeginstate name = s endstate "
       "endmachine",
       "Unable to load action library"},
  };
  // The checks in this loop are EXPECTs, so one failing row does not hide the rows after it.
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.what);
    std::string err;
    EXPECT_EQ(load(c.text, nullptr, &err), -1);
    EXPECT_NE(err.find(c.report), std::string::npos) << err;
    EXPECT_NE(err.find("SM_LoadStateMachine: SMDL error - load aborted."), std::string::npos) << err;
    // A refused definition must not leave a half-built machine in a slot; the next row also relies
    // on this.
    EXPECT_EQ(SmTable().count, 0);
  }
}

// The dump goes to stdout, unlike the error report, so this test reads the second captured stream.
TEST_F(Loader, TheTokenDumpNamesScanStateClassAndValue) {
  std::string err, out;
  // Keywords are matched by case, so BeginState is scanned as a plain identifier, and the dump
  // shows it as the token at which parsing stopped.
  ASSERT_EQ(load("beginmachine name = m BeginState", nullptr, &err, &out), -1);
  EXPECT_NE(out.find("Status: -1; Scan state: NORMAL; Token class: IDENTIFIER; Type/value: <<BeginState>>;"),
            std::string::npos)
      << out;
  ASSERT_EQ(load("beginmachine name = m ,", nullptr, &err, &out), -1);
  EXPECT_NE(out.find("Token class: OPERATOR; Type/value: <<COMMA>>;"), std::string::npos) << out;
}

TEST_F(Loader, NamesLoadNamesAndTheirConflicts) {
  // The second argument replaces the name in the file: the same text loads as a and as b, and no
  // m1 appears.
  ASSERT_EQ(load(kTwoStates, "a"), 0);
  ASSERT_EQ(load(kTwoStates, "b"), 0);
  EXPECT_NE(only("a"), nullptr);
  EXPECT_NE(only("b"), nullptr);
  EXPECT_EQ(only("m1"), nullptr);
  // -n of a name in use, and a file whose own name is in use.
  EXPECT_EQ(load(kTwoStates, "a"), -1);
  EXPECT_EQ(errno, EEXIST);
  // The name m1 is still free here, so the first load without a name works and only the repeat is
  // refused.
  ASSERT_EQ(load(kTwoStates), 0);
  EXPECT_EQ(load(kTwoStates), -1);
  EXPECT_EQ(errno, EEXIST);
  // That is a, b and m1: the two refused loads took no slot.
  EXPECT_EQ(SmTable().count, 3);
  // Polled, since the machine may not have entered its first state yet when the load returns;
  // state_of gives "[NULL]" until then.
  EXPECT_TRUE(wyrsse_test::eventually([] { return wyrsse_test::state_of("m1") == "s1"; }));
}

TEST_F(Loader, PathsOutsideTheNodeAndTheInstallationAreRefused) {
  testing::internal::CaptureStderr();
  // The file exists, so EACCES shows a refusal by location, while the missing relative name below
  // gives ENOENT.
  EXPECT_EQ(SM_LoadStateMachine("/etc/passwd", nullptr), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(SM_LoadStateMachine("nothing-here.smd", nullptr), -1);
  EXPECT_EQ(errno, ENOENT);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Unable to open SMDL file /etc/passwd"), std::string::npos) << err;
  // A link from the node's tree to outside it is followed, and refused.
  const std::string link = qdwin::instance_dir() + "/smd-link.smd";
  // symlink fails when the name exists, so this needs an instance directory without a link from an
  // earlier run.
  ASSERT_EQ(symlink("/etc/passwd", link.c_str()), 0);
  EXPECT_EQ(SM_LoadStateMachine(link.c_str(), nullptr), -1);
  EXPECT_EQ(errno, EACCES);
  // A relative path is taken from the definition directory.
  ASSERT_TRUE(qdwin::make_dirs(qdwin::instance_dir() + "/smd"));
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // load below reads it.
  std::ofstream(qdwin::instance_dir() + "/smd/cf.smd") << kTwoStates;
  EXPECT_EQ(SM_LoadStateMachine("cf.smd", "rel"), 0);
}

TEST_F(Loader, The257thMachineFindsNoSlot) {
  for (int i = 0; i < kSmMaxMachines; ++i)
    ASSERT_EQ(load(kTwoStates, ("m" + std::to_string(i)).c_str()), 0) << i;
  EXPECT_EQ(load(kTwoStates, "one_more"), -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(SmTable().count, kSmMaxMachines);
  // highest is an index, not a count: 256 machines fill slots 0 to 255.
  EXPECT_EQ(SmTable().highest, kSmMaxMachines - 1);
  // An unload frees the slot and lowers the highest index.
  ASSERT_EQ(SM_UnloadMachine(FindMachine("m255")), 0);
  EXPECT_EQ(SmTable().highest, kSmMaxMachines - 2);
  EXPECT_EQ(load(kTwoStates, "one_more"), 0);
  EXPECT_EQ(SmMachineSlot(FindMachine("one_more")), kSmMaxMachines - 1);
}

}  // namespace

namespace {

TEST(EngineArguments, LoadPathAndNameOrAUsageError) {
  char l[] = "-l", path[] = "cf.smd", n[] = "-n", name[] = "cf_sm", bad[] = "-x", joined[] = "-lcf.smd";
  // No program name comes first: CrackSMArgs takes the options from element 0 on.
  char* good[] = {l, path, n, name};
  EXPECT_EQ(CrackSMArgs(4, good), 0);
  char* glued[] = {joined};
  EXPECT_EQ(CrackSMArgs(1, glued), 0);
  char* missing[] = {l};
  char* unknown[] = {bad, path};
  // An option without its value and an unknown option must both end in EINVAL and the usage line.
  for (auto [argc, argv] : {std::pair<int, char**>{1, missing}, {2, unknown}}) {
    testing::internal::CaptureStderr();
    errno = 0;
    EXPECT_EQ(CrackSMArgs(argc, argv), -1);
    EXPECT_EQ(errno, EINVAL);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(" -A \"[-l loadfilepath -n loadname]\""), std::string::npos) << err;
  }
}

}  // namespace
