// The gvkwatch command against the scripted daemon: it joins, prints the
// notifications decoded and votes as told.
#include "gvk_test_client.h"
#include "qdtest.h"

using namespace gvktest;

namespace {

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
  ASSERT_TRUE(d.Accept());
  uint16_t type;
  std::string body;
  ASSERT_TRUE(d.Next(&type, &body));
  EXPECT_EQ(type, 1);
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
  ASSERT_TRUE(d.Accept());
  uint16_t type;
  std::string body;
  ASSERT_TRUE(d.Next(&type, &body));
  EXPECT_EQ(type, 1);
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

}  // namespace
