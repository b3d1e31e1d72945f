// The gvkwatch command against the scripted daemon: it joins, prints the
// notifications decoded and votes as told.
#include "gvk_test_client.h"
#include "qdtest.h"
#include "qdwin/node.h"

using namespace gvktest;

namespace {

// The daemon takes gvkwatch's connection and its first request, the set-up.
void ReadSetUp(ScriptedDaemon& d) {
  ASSERT_TRUE(d.Accept());
  uint16_t type;
  std::string body;
  ASSERT_TRUE(d.Next(&type, &body));
  EXPECT_EQ(type, 1);
}

TEST(GvkWatch, JoinsPrintsAndVotes) {
  GvkNode node(1);
  ASSERT_TRUE(node.Start());
  ScriptedDaemon d;
  ASSERT_TRUE(d.listening());
  qdtest::line_child watch(qdtest::bin("gvkwatch"),
                           {"-j", "grpA", "-i", "5", "-v", "reject", "-n", "2", "-t", "10"});
  ASSERT_TRUE(watch.started());
  std::string line;
  ASSERT_EQ(watch.next_line(line, 10000), qdtest::line_child::got_line);
  EXPECT_EQ(line, "init rc=0");
  ASSERT_NO_FATAL_FAILURE(ReadSetUp(d));
  ASSERT_EQ(watch.next_line(line, 10000), qdtest::line_child::got_line);
  EXPECT_EQ(line, "join grpA rc=0 token=0");
  JoinParams s;
  s.local = "gvkwatch";
  s.refl_phases = 1;
  s.limit = 0;
  EXPECT_TRUE(d.Expect(2, JoinBody(0, s)));
  const uint32_t me = 0x00030005;
  ASSERT_TRUE(d.Send(ProtocolNote(3, 0, GVK_JOIN, 0, 0xF, 0,
                                  TokenField(1, 1) + PhaseField(2, 1) + ProposerField(me) +
                                      ProvidersField(0x10, {0x00010001}))));
  EXPECT_TRUE(d.Expect(10, Head(0, 1, 1, me).u32(3).u32(0).u32(0).u32(0)));
  ASSERT_EQ(watch.next_line(line, 10000), qdtest::line_child::got_line);
  EXPECT_EQ(line,
            "n-phase token=0 protocol=1 summary=0x0 phase=1 proposer=0x00030005 "
            "current=[0x00010001] changing=-");
  ASSERT_EQ(watch.next_line(line, 10000), qdtest::line_child::got_line);
  EXPECT_EQ(line, "vote 3 rc=0");
  ASSERT_TRUE(
      d.Send(ProtocolNote(5, 0, GVK_JOIN, 2, 0x21, 0,
                          TokenField(2, 0) + ProposerField(me) + ProvidersField(0x20, {me}))));
  ASSERT_EQ(watch.next_line(line, 10000), qdtest::line_child::got_line);
  EXPECT_EQ(line,
            "rejected token=0 protocol=1 summary=0x2 phase=0 proposer=0x00030005 current=- "
            "changing=[0x00030005]");
  EXPECT_EQ(qdtest::wait_child(watch.pid(), 10000), 0);
}

// -p 1 and -b: the join goes out one-phase and lets the group batch joins;
// a phase count other than 1 or n is refused.
TEST(GvkWatch, JoinsOnePhaseAndBatched) {
  GvkNode node(1);
  ASSERT_TRUE(node.Start());
  ScriptedDaemon d;
  ASSERT_TRUE(d.listening());
  qdtest::line_child watch(qdtest::bin("gvkwatch"),
                           {"-j", "grpB", "-p", "1", "-b", "-n", "1", "-t", "2"});
  ASSERT_TRUE(watch.started());
  ASSERT_NO_FATAL_FAILURE(ReadSetUp(d));
  JoinParams s;
  s.group = "grpB";
  s.instance = 1;
  s.local = "gvkwatch";
  s.batch = GVK_BATCH_JOINS;
  s.phases = GVK_ONE_PHASE;
  s.limit = 0;
  EXPECT_TRUE(d.Expect(2, JoinBody(0, s)));
  EXPECT_EQ(qdtest::wait_child(watch.pid(), 20000), 0);

  qdtest::line_child bad(qdtest::bin("gvkwatch"), {"-j", "grpB", "-p", "3"});
  ASSERT_TRUE(bad.started());
  EXPECT_EQ(qdtest::wait_child(bad.pid(), 10000), 2);
}

// A query alone ends once its snapshot came (the idle time -t is far off).
TEST(GvkWatch, QueryAloneEndsAfterItsSnapshot) {
  GvkNode node(1);
  ASSERT_TRUE(node.Start());
  ScriptedDaemon d;
  ASSERT_TRUE(d.listening());
  qdtest::line_child watch(qdtest::bin("gvkwatch"), {"-q", "1", "-t", "60"});
  ASSERT_TRUE(watch.started());
  ASSERT_NO_FATAL_FAILURE(ReadSetUp(d));
  EXPECT_TRUE(d.Expect(12, Bytes().u32(1).u32(1).u32(0x7F)));
  ASSERT_TRUE(d.Send(QueryNote(1, 1, 0x7F, "the snapshot")));
  std::string line;
  for (const char* want : {"init rc=0", "query rc=0", "query detail=1", "the snapshot"}) {
    ASSERT_EQ(watch.next_line(line, 10000), qdtest::line_child::got_line) << want;
    EXPECT_EQ(line, want);
  }
  EXPECT_EQ(qdtest::wait_child(watch.pid(), 20000), 0);

  // A daemon that takes the query and never answers (a stopped one): the
  // client ends after its idle time, saying so.
  qdtest::line_child silent(qdtest::bin("gvkwatch"), {"-q", "1", "-t", "1"});
  ASSERT_TRUE(silent.started());
  ASSERT_TRUE(d.Accept());
  uint16_t type;
  std::string body;
  ASSERT_TRUE(d.Next(&type, &body));
  EXPECT_TRUE(d.Expect(12, Bytes().u32(1).u32(1).u32(0x7F)));
  EXPECT_EQ(qdtest::wait_child(silent.pid(), 20000), 1);
}

// --help: the usage on standard output, exit 0.  A daemon that cannot be
// reached: the node tried and the variables a client of a node needs.
TEST(GvkWatch, HelpAndTheNodeItCouldNotReach) {
  const std::string out = qdwin::instance_dir() + "/gvkwatch.out";
  const std::string watch = qdtest::bin("gvkwatch");
  const std::string nowhere = qdwin::instance_dir() + "/no-daemon-here";
  struct Case {
    std::vector<std::string> args;
    bool fails;
    std::vector<std::string> says;
  };
  const std::vector<std::string> unset = {"-u", "QD_INSTANCE_DIR", "-u", "QD_NODE_ADDRESS",
                                          "-u", "QD_SERVICES_FILE"};
  auto with = [&](std::vector<std::string> env, const std::vector<std::string>& args) {
    env.push_back(watch);
    env.insert(env.end(), args.begin(), args.end());
    return env;
  };
  const Case cases[] = {
      {{watch, "--help"}, false, {"usage: gvkwatch", "-q detail"}},
      {with(unset, {"-q", "1"}),
       true,
       {"gvkwatch: cannot reach a group services daemon (return code ",
        "QD_INSTANCE_DIR is not set", "QD_NODE_ADDRESS", "QD_SERVICES_FILE"}},
      {with({"-u", "QD_SERVICES_FILE", "QD_INSTANCE_DIR=" + nowhere, "QD_NODE_ADDRESS=127.0.0.1"},
            {"-q", "1"}),
       true,
       {"gvkwatch: cannot reach the group services daemon of the node in " + nowhere,
        "QD_NODE_ADDRESS=127.0.0.1 QD_SERVICES_FILE=unset"}},
  };
  for (const Case& c : cases) {
    const int rc = qdtest::run_to_file("/usr/bin/env", "env", c.args, out, {}, 20000);
    const std::string text = qdtest::read_file(out);
    EXPECT_EQ(rc != 0, c.fails) << text;
    for (const std::string& s : c.says)
      EXPECT_NE(text.find(s), std::string::npos) << s << "\n" << text;
  }
}

}  // namespace
