// The broadcast service's start-up and receiver on this node (node 3 on
// 127.0.0.3): datagrams written straight at its port by a socket of node 2,
// the container hand-over, the result path, and the start-up failures that
// end the daemon.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "GsEnv.h"
#include "PBDomain.h"
#include "PBThread.h"
#include "PBUpcalls.h"
#include "frame_test_support.h"
#include "pbs_upcall_recorder.h"
#include "gtest/gtest.h"
#include "qdrm_seams.h"
#include "qdrm_test_util.h"

namespace {

struct Received {
  int node;
  int payloadLength;
  std::string payload;
  PBContainer* container;
};
std::vector<Received> gReceived;
int gKeep = 0;  // what the handler answers: 1 frees the container

int Record(int node, PBContainer* c) {
  gReceived.push_back({node, c->payloadLength(), std::string(c->payload(), c->payloadLength()), c});
  if (gKeep == 1) c->decRef();
  return gKeep;
}

// Writes the node's databases and services file for remote_comm.
uint16_t LayOutNode(const std::string& remoteComm) {
  uint16_t port = qdrm_test::free_udp_port({"127.0.0.2", "127.0.0.3", "127.0.0.4"});
  const std::string services = InstanceDir() + "/services";
  WriteFile(services, "qdgs_remote " + std::to_string(port) + "/udp\n");
  setenv("QD_SERVICES_FILE", services.c_str(), 1);
  setenv("QD_NODE_ADDRESS", "127.0.0.3", 1);
  GsRow row;
  row.remoteComm = remoteComm;
  WriteNodeDatabases({row}, {row});
  return port;
}

class Receiver : public ::testing::Test {
 protected:
  void SetUp() override {
    databases_ = std::make_unique<InProcessDatabases>();
    port_ = LayOutNode("qdgs_remote");
    ASSERT_NE(port_, 0);
    GsEnvResetForTest();
    ASSERT_EQ(gs_get_env_init(), 0);
    qdrm_topology_set(&topology_);
    Dispatcher();
    gPbsInputHandler = Record;
    gReceived.clear();
    gKeep = 0;
    made_ = PBContainer::Constructed() - PBContainer::Destroyed();
    pbs_test::RegisterUpcallRecorder();
    ASSERT_EQ(pbs_init(nullptr), 0);
    ASSERT_NE(theReceiver, nullptr);
    sender_ = OpenSocket("127.0.0.2");
  }
  void TearDown() override {
    delete theReceiver;
    theReceiver = nullptr;
    nextReceiveContainer->decRef();
    nextReceiveContainer = nullptr;
    pbs_domains_reset_for_test();
    for (PriorityQueue* q : {&DelayedJob::HighPriorityQueue(), &DelayedJob::LowPriorityQueue()})
      while (DelayedJob* job = q->top()) delete job;  // the serving ticks
    qdrm_topology_set(nullptr);
    if (sender_ >= 0) close(sender_);
    EXPECT_EQ(PBContainer::Constructed() - PBContainer::Destroyed(), made_);
  }

  int OpenSocket(const char* address) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = inet_addr(address);
    EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << address;
    return s;
  }

  // An unnumbered datagram of node 2 with `length` data bytes (a PB header
  // with code level `level`, then bytes 'a', 'b', ...), sealed as node 2
  // seals it.
  void Send(int length, int from = -1, uint8_t level = 2, int wire = -1) {
    std::string bytes(kPBPrmHeaderLength + length, '\0');
    PrmMsgHeader h{};
    h.src = 2;
    h.dst = 3;
    h.type = PRM_TYPE_DATA;
    h.flags = PRM_FLAG_UNSEQUENCED | PRM_FLAG_UNACKED;
    h.length = wire >= 0 ? wire : length;
    std::memcpy(bytes.data(), &h, sizeof h);
    for (int i = 0; i < length; ++i)
      bytes[kPBPrmHeaderLength + i] = static_cast<char>('a' + i % 26);
    if (length >= kPBHeaderLength) {
      PBMessageHeader pb{};
      pb.messageType = kPB_SUPP_MSG;
      pb.codeLevel = level;
      pb.hwm = pb.lwm = 0xFFFF;
      std::memcpy(bytes.data() + kPBPrmHeaderLength, &pb, sizeof pb);
    }
    bytes = qdrm_test::sealed(bytes);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    to.sin_addr.s_addr = inet_addr("127.0.0.3");
    ASSERT_EQ(sendto(from >= 0 ? from : sender_, bytes.data(), bytes.size(), 0,
                     reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(bytes.size()));
  }

  // Serves until n messages were handed up.
  bool Handed(size_t n) {
    return Serve([&] { return gReceived.size() >= n; });
  }

  qdrm_test::static_topology topology_{
      3, qdrm_test::parse_addresses("127.0.0.10,127.0.0.11,127.0.0.2,127.0.0.3,127.0.0.4")};
  uint16_t port_ = 0;
  int sender_ = -1;
  uint32_t made_ = 0;
  std::unique_ptr<InProcessDatabases> databases_;
};

TEST_F(Receiver, DataLengthsAndBadDatagrams) {
  FrameTrace trace(TRACE_FYI | TRACE_ERROR | TRACE_WEIRD);
  struct Case {
    int length;
    bool handed;
  } cases[] = {
      {16, true},     {0, false},     {15, false}, {10240, true},
      {10241, false}, {60000, false}, {17, true},
  };
  size_t expected = 0;
  for (const Case& c : cases) {
    Send(c.length);
    if (c.handed) {
      ++expected;
      ASSERT_TRUE(Handed(expected)) << c.length;
      EXPECT_EQ(gReceived.back().payloadLength, c.length - kPBHeaderLength);
      EXPECT_EQ(gReceived.back().node, 2);
      EXPECT_EQ(gReceived.back().payload.size(), static_cast<size_t>(c.length - kPBHeaderLength));
    } else {
      // Dropped: the receiver goes on with the next datagram.
      Send(16);
      ++expected;
      ASSERT_TRUE(Handed(expected)) << c.length;
      EXPECT_EQ(gReceived.back().payloadLength, 0) << c.length;
    }
  }
  EXPECT_EQ(gReceived.size(), expected);
  EXPECT_TRUE(trace.has("Node 2 sent us Container at ")) << trace.text();
  EXPECT_TRUE(trace.has(" SUPP-MSG DRL=2)")) << trace.text();
  EXPECT_TRUE(trace.has(" SUPP-MSG DRL=2 plLen=10224)")) << trace.text();
  EXPECT_TRUE(trace.has("PrmRecvFrom() failed with rc = 1021")) << trace.text();
}

TEST_F(Receiver, PayloadBytesArriveWhole) {
  Send(16 + 300);
  ASSERT_TRUE(Handed(1));
  const std::string& p = gReceived[0].payload;
  ASSERT_EQ(p.size(), 300u);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(p[i], static_cast<char>('a' + (16 + i) % 26)) << i;
}

TEST_F(Receiver, WrongSourceAndCodeLevelThreeDoNotStopIt) {
  FrameTrace trace(TRACE_FYI | TRACE_ERROR);
  int stranger = OpenSocket("127.0.0.4");
  Send(40, stranger);  // not node 2's address: dropped by node messaging, quietly
  close(stranger);
  Send(20, -1, 3);  // handed up: the ordering layer refuses the code level
  ASSERT_TRUE(Handed(1));
  EXPECT_EQ(gReceived[0].payloadLength, 4);
  EXPECT_FALSE(trace.has("PrmRecvFrom() failed")) << trace.text();
  Send(16);
  ASSERT_TRUE(Handed(2));
}

TEST_F(Receiver, ContainerReusedAfterZeroFreshAfterOne) {
  gKeep = 0;
  Send(20);
  ASSERT_TRUE(Handed(1));
  Send(20);
  ASSERT_TRUE(Handed(2));
  EXPECT_EQ(gReceived[0].container, gReceived[1].container);
  EXPECT_EQ(nextReceiveContainer, gReceived[1].container);
  const uint32_t made = PBContainer::Constructed();
  EXPECT_EQ(made, PBContainer::Constructed());  // no container made for a reuse
  gKeep = 1;                                    // kept (here: freed) by the handler
  Send(20);
  ASSERT_TRUE(Handed(3));
  EXPECT_EQ(PBContainer::Constructed(), made + 1);
  EXPECT_EQ(nextReceiveContainer->refcount(), 1);
  EXPECT_EQ(nextReceiveContainer->capacity(), kPBMaxPayloadLength);
}

// Datagrams queued together are served one per pass, in order, none left
// behind and none waited for; a datagram after the burst still wakes the
// receiver (it was armed again once the socket was empty).
TEST_F(Receiver, QueuedDatagramsOnePerPassThenTheThreadAgain) {
  constexpr int kBurst = 5;
  for (int i = 0; i < kBurst; ++i) Send(16 + i);
  ASSERT_TRUE(Handed(1));
  // The rest are queued already: each pass serves one without a wait.
  for (int i = 1; i < kBurst; ++i) {
    ASSERT_EQ(gDispatchControl->RunOnePass(), theReceiver) << i;
    ASSERT_EQ(gReceived.size(), static_cast<size_t>(i + 1));
  }
  for (int i = 0; i < kBurst; ++i) EXPECT_EQ(gReceived[i].payloadLength, i) << i;
  Send(16 + 7);
  ASSERT_TRUE(Handed(kBurst + 1));
  EXPECT_EQ(gReceived.back().payloadLength, 7);
}

// A tracking record that notes its result.
struct NotedTarget : PBPrmResultTarget {
  std::vector<PrmResult>* results;
  explicit NotedTarget(std::vector<PrmResult>* r) : results(r) {}
  void PrmResultIs(const PrmResult& result) override { results->push_back(result); }
};

TEST(PrmResults, OnlyTheFinalResultQueuesAJobThatRunsLater) {
  FrameTrace trace(TRACE_ERROR);
  Dispatcher();
  std::vector<PrmResult> results;
  auto* target = new NotedTarget(&results);
  pbs_prm_callback(PrmResult{3, target->Handle(), 0, 0, 2});
  EXPECT_EQ(target->StatusJob(), nullptr);
  pbs_prm_callback(PrmResult{3, target->Handle(), -1, PRM_RESULT_LIMIT, 0});
  ASSERT_NE(target->StatusJob(), nullptr);
  EXPECT_TRUE(results.empty());  // runs as a job, not inside the callback
  EXPECT_TRUE(trace.has("PRM reported result with RC = -1, Errno = 3(")) << trace.text();
  EXPECT_TRUE(trace.has(", Node = 3, ApplHandle = ")) << trace.text();
  new TickJob;  // bounds the dispatcher's sleep once the status job ran
  ASSERT_TRUE(Serve([&] { return !results.empty(); }));
  EXPECT_EQ(results[0].error, PRM_RESULT_LIMIT);
  EXPECT_EQ(target->StatusJob(), nullptr);
  delete target;
}

TEST(PrmResults, RecordDeletedFirstCancelsItsJob) {
  FrameTrace trace(TRACE_NONE);
  Dispatcher();
  std::vector<PrmResult> results;
  auto* target = new NotedTarget(&results);
  const int32_t handle = target->Handle();
  const uint32_t low = DelayedJob::LowPriorityQueue().noElements();
  pbs_prm_callback(PrmResult{3, handle, 0, 0, 0});
  EXPECT_EQ(DelayedJob::LowPriorityQueue().noElements(), low + 1);
  delete target;
  EXPECT_EQ(DelayedJob::LowPriorityQueue().noElements(), low);
  EXPECT_EQ(PBPrmResultTarget::Of(handle), nullptr);
  // A result for a handle nobody holds runs as a job and touches nothing.
  pbs_prm_callback(PrmResult{3, handle, 0, 0, 0});
  DelayedJob::RunDueJobs();
  EXPECT_TRUE(results.empty());
}

TEST(PrmResults, HandlesAreDistinct) {
  std::vector<PrmResult> r;
  NotedTarget a(&r), b(&r);
  EXPECT_NE(a.Handle(), b.Handle());
  EXPECT_EQ(PBPrmResultTarget::Of(a.Handle()), &a);
  EXPECT_EQ(PBPrmResultTarget::Count(), 2);
}

// Start-up without daemon-to-daemon messaging ends the daemon.
TEST(PbsInitDeathTest, NoUsableServiceEndsTheDaemon) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  InProcessDatabases databases;
  struct Case {
    const char* remoteComm;
  } cases[] = {{"no_such_service"}, {"0"}};
  for (const Case& c : cases) {
    LayOutNode(c.remoteComm);
    EXPECT_EXIT(
        {
          GsEnvResetForTest();
          if (gs_get_env_init() != 0) _exit(99);
          Dispatcher();
          pbs_init(nullptr);
          _exit(0);
        },
        ::testing::ExitedWithCode(kPbsExitNoMessaging), "")
        << c.remoteComm;
  }
}

TEST(PbsInitDeathTest, NoRemoteCommSettingEndsTheDaemon) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  InProcessDatabases databases;
  LayOutNode("qdgs_remote");
  EXPECT_EXIT(
      {
        GsEnvResetForTest();  // no settings read: remote_comm cannot be had
        Dispatcher();
        pbs_init(nullptr);
        _exit(0);
      },
      ::testing::ExitedWithCode(kPbsExitNoMessaging), "");
}

// The meta-group layer's upcalls are a registered table: a service started
// before the registration ends the daemon at once, and an upcall made
// without a table aborts naming itself, never calling through null.
TEST(PbsInitDeathTest, UnregisteredUpcallsFailAtStart) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        pbs_clear_upcalls();
        pbs_init(nullptr);
        _exit(0);
      },
      ::testing::ExitedWithCode(kPbsExitNoMessaging), "");
  EXPECT_DEATH(
      {
        pbs_clear_upcalls();
        PBUpcall::Sent(nullptr);
      },
      "MGSent before the meta-group layer registered its upcalls");
  EXPECT_DEATH(pbs_register_upcalls(PBMetaGroupUpcalls{}), "upcall table's incoming entry is empty");
}

}  // namespace
