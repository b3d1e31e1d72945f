// The client endpoint, the readers and the request decoders, with real qdpl
// sessions: a client connects to the endpoint of this test's node, sends
// blocks and reads notices while the test runs the dispatcher.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "DispatchControl.h"
#include "GsEnv.h"
#include "NS.h"
#include "NsReport.h"
#include "SGroupAttributes.h"
#include "SGroupName.h"
#include "SMemberName.h"
#include "SProtocolToken.h"
#include "SProviderId.h"
#include "SProviderMessage.h"
#include "SStateValue.h"
#include "SSuppBuilders.h"
#include "SSuppConnThread.h"
#include "SSuppContainer.h"
#include "SSuppControl.h"
#include "SSuppFailure.h"
#include "SSuppMessage.h"
#include "SSuppNotice.h"
#include "SSuppThread.h"
#include "SSupplicant.h"
#include "STSuppNames.h"
#include "frame_test_support.h"
#include "qdpl_session.h"
#include "qdtest.h"
#include "qdwin/node.h"
#include "supp_client_seam.h"
#include "supp_decode_support.h"
#include "trc.h"
// Takes the trace client's place in this program (kept records: see below).
#include "capture_writer.h"

namespace {

// Little-endian request bytes.
struct Le {
  std::string s;
  Le& u8(uint32_t v) {
    s.push_back(static_cast<char>(v));
    return *this;
  }
  Le& u16(uint32_t v) { return u8(v).u8(v >> 8); }
  Le& u32(uint32_t v) { return u16(v).u16(v >> 16); }
  Le& raw(const std::string& b) {
    s += b;
    return *this;
  }
  // A fixed-width name field, NUL-padded.
  Le& field(const std::string& t, size_t n) {
    std::string f = t.substr(0, n);
    f.resize(n, '\0');
    return raw(f);
  }
};

// One block: the header (type, body length), then the body.
std::string Block(uint16_t type, const std::string& body) {
  return Le().u16(type).u16(static_cast<uint32_t>(body.size())).raw(body).s;
}

std::string Token(uint16_t sequence, uint32_t count) {
  return Le().u16(sequence).u16(0).u32(count).s;
}

// A proposal header: member token, protocol token, provider id, phases,
// time limit.
std::string ProposalHeader(uint32_t token, uint32_t count, uint16_t instance, uint16_t node,
                           uint32_t phases, uint32_t limit) {
  return Le().u32(token).raw(Token(7, count)).u16(instance).u16(node).u32(phases).u32(limit).s;
}

std::string Vote(uint32_t token, uint32_t count, const std::string& state = "",
                 const std::string& message = "") {
  return Le()
      .u32(token)
      .raw(Token(3, count))
      .u32(0)
      .u32(1)
      .u32(3)
      .u32(static_cast<uint32_t>(state.size()))
      .raw(state)
      .u32(static_cast<uint32_t>(message.size()))
      .raw(message)
      .s;
}

std::string Init(uint32_t pid, uint32_t respType, const std::string& script, const std::string& dir,
                 uint32_t version = 2, uint32_t interval = 5) {
  return Le()
      .u32(pid)
      .u32(respType)
      .u32(interval)
      .u32(0x51234)
      .u32(0x100)
      .u32(4)
      .u32(static_cast<uint32_t>(script.size()))
      .u32(version)
      .u32(static_cast<uint32_t>(dir.size()))
      .raw(script)
      .raw(dir)
      .s;
}

using suppdecode::DecodeSeam;
using suppdecode::Describe;
using suppdecode::RecordingBuilders;
using suppdecode::Text;

// A client of the endpoint.
struct Client {
  qdpl_session s = nullptr;
  Client() { EXPECT_EQ(qdpl_session_client_new(&s, "qdgs_local", 0, 5000, 0), QDPL_RC_OK); }
  ~Client() { Close(); }
  void Close() {
    if (s) qdpl_session_delete(s);
    s = nullptr;
  }
  qdpl_rc Send(const std::string& block) {
    qdpl_outmsg out = nullptr;
    void* area = nullptr;
    qdpl_rc rc = qdpl_outmsg_new(&out, s, static_cast<int>(block.size()), &area);
    if (rc != QDPL_RC_OK) return rc;
    if (!block.empty()) std::memcpy(area, block.data(), block.size());
    rc = qdpl_write_block(out);
    qdpl_outmsg_delete(out);
    return rc;
  }
  // The next notice block, or the code of the failed read.
  qdpl_rc Receive(std::string& block, int ms) {
    qdpl_inmsg in = nullptr;
    void* data = nullptr;
    int length = 0;
    qdpl_rc rc = qdpl_read_timed_block(&in, s, &data, &length, nullptr, ms);
    if (rc != QDPL_RC_OK) return rc;
    block.assign(static_cast<char*>(data), static_cast<size_t>(length));
    qdpl_inmsg_delete(in);
    return rc;
  }
};

int OpenDescriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}

// The highest descriptor open in this process, or -1.
int HighestDescriptor() {
  int highest = -1;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int own = dirfd(d);
  while (dirent* e = readdir(d)) {
    int fd = std::atoi(e->d_name);
    if (e->d_name[0] != '.' && fd != own && fd > highest) highest = fd;
  }
  closedir(d);
  return highest;
}

// The readers registered with the dispatcher, in slot order.
std::vector<SSuppThread*> Readers() {
  std::vector<SSuppThread*> r;
  for (int i = 0; i < kDispatchSlots; ++i) {
    if (auto* t = dynamic_cast<SSuppThread*>(gDispatchControl->DescriptorAt(i))) r.push_back(t);
  }
  return r;
}

// Keeps the dispatcher's sleep short, so that a pass that ran a job ends
// soon after it.
struct QuickTick : DelayedJob {
  QuickTick() : DelayedJob("QuickTick", 0, 10000, false) {}
  void main() override { Reschedule(TimeClass(0, 10000)); }
};

class SuppConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    trace_ = std::make_unique<FrameTrace>(kDefaultTraceLevel | TRACE_DEBUG | TRACE_DEBUG3);
    if (!databases_) {
      databases_ = new InProcessDatabases();
      GsRow row;
      WriteNodeDatabases({row}, {row});
      GsEnvResetForTest();
      ASSERT_EQ(gs_get_env_init(), 0);
    }
    Dispatcher();
    new QuickTick();  // deleted with the trace's queued jobs
    gSuppQueryHooks.display = [](char*& buffer, int& size) {
      TheNameServer().Display(buffer, size);
    };
    gSuppQueryHooks.dump = [](uint32_t mask, uint32_t detail) {
      RQCSocket::OtherReq(TheNameServer(), mask, detail);
    };
    seam_ = std::make_unique<DecodeSeam>();
    builders_ = std::make_unique<RecordingBuilders>(*seam_);
    if (SSuppControl::Instance() == nullptr) {
      ASSERT_EQ(SSuppControl::CreateSuppControl(), 0);
    }
    endpoint_ = std::make_unique<SSuppConnThread>();
    ASSERT_EQ(endpoint_->OpenResult(), QDPL_RC_OK);
  }
  void TearDown() override {
    // Clients still connected go first (their readers join), then the
    // endpoint (its accept thread joins).
    for (SSuppThread* r : Readers()) delete r->Supplicant();
    endpoint_.reset();
    builders_.reset();
    seam_.reset();
    trace_.reset();
  }

  bool Live(int n) {
    return Serve([&] { return SSupplicant::LiveCount() == n; });
  }
  // Sends one request and serves until its job has run.
  void Request(Client& c, uint16_t type, const std::string& body) {
    ASSERT_EQ(c.Send(Block(type, body)), QDPL_RC_OK);
    uint32_t jobs = SuppCounted<SSuppMessage>::Counts().destructed;
    ASSERT_TRUE(Serve([&] { return SuppCounted<SSuppMessage>::Counts().destructed > jobs; }));
  }
  SSuppThread* OnlyReader() {
    auto r = Readers();
    return r.size() == 1 ? r[0] : nullptr;
  }
  bool Has(const std::string& s) { return trace_->has(s); }

  static inline InProcessDatabases* databases_ = nullptr;
  std::unique_ptr<FrameTrace> trace_;
  std::unique_ptr<DecodeSeam> seam_;
  std::unique_ptr<RecordingBuilders> builders_;
  std::unique_ptr<SSuppConnThread> endpoint_;
};

TEST_F(SuppConnTest, ClientThatClosesBeforeInitIsDeletedByOneFailureJob) {
  SuppCountPair readers = SuppCounted<SSuppThread>::Counts();
  SuppCountPair jobs = SuppCounted<SSuppFailure>::Counts();
  {
    Client c;
    ASSERT_TRUE(Live(1));
    c.Close();
    ASSERT_TRUE(Live(0));
  }
  EXPECT_TRUE(Has("Supplicant died!"));
  EXPECT_TRUE(Has("Supplicant failed, and is being deleted."));
  EXPECT_EQ(SuppCounted<SSuppFailure>::Counts().constructed - jobs.constructed, 1u);
  EXPECT_EQ(SuppCounted<SSuppFailure>::Counts().destructed - jobs.destructed, 1u);
  EXPECT_EQ(SuppCounted<SSuppThread>::Counts().destructed - readers.destructed, 1u);
  EXPECT_TRUE(Readers().empty());
  // The endpoint takes the next client.
  Client next;
  EXPECT_TRUE(Live(1));
}

// A client that does not read never blocks the main thread: its notices
// wait in its queue and reach it whole and in order once it reads; a
// client whose queue would pass the hard bound is dropped as failed.
TEST_F(SuppConnTest, NoticesOfANonReaderQueueAndItsOverflowDropsIt) {
  Client c;
  ASSERT_TRUE(Live(1));
  SSuppThread* reader = OnlyReader();
  auto query = [](int i) {
    SSuppNotice* n = new SSuppNotice(kNoticeQuery, static_cast<ESSuppRequestTypes>(11));
    n->CreateQueryNotification(static_cast<gvk_query_detail_t>(1),
                               static_cast<gvk_query_target_t>(0),
                               static_cast<gvk_query_detail_mask_t>(0),
                               (std::to_string(i) + std::string(60000, 'n')).c_str());
    return n;
  };
  // Past the socket's room and the queue's full mark, below its hard bound.
  const auto start = std::chrono::steady_clock::now();
  int sent = 0;
  for (; sent < 64 && reader->QueueFullSince() < 0; ++sent) {
    std::unique_ptr<SSuppNotice> n(query(sent));
    EXPECT_EQ(reader->SendMessage(n.get()), 0);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_GE(reader->QueueFullSince(), 0) << "the queue never filled";
  EXPECT_GE(reader->QueuedBytes(), SSuppThread::kNoticeQueueBytes);
  EXPECT_TRUE(Has("is full (1048576 bytes); it is dropped if it stays full for 10 s."));
  // The client reads: every notice comes whole and in order, the queue
  // drains.
  for (int i = 0; i < sent; ++i) {
    std::string block;
    ASSERT_EQ(c.Receive(block, 10000), QDPL_RC_OK) << i;
    const std::string head = std::to_string(i) + "nnn";
    EXPECT_NE(block.find(head), std::string::npos) << i;
  }
  EXPECT_TRUE(qdtest::wait_until([&] { return reader->QueuedBytes() == 0; }, 10000));
  EXPECT_LT(reader->QueueFullSince(), 0);
  // Without reading: once a notice would take the queue past its hard
  // bound, the client is dropped.
  for (int i = 0; i < 80 && !Has("as failed: its notice queue would grow past its bound."); ++i) {
    std::unique_ptr<SSuppNotice> n(query(i));
    reader->SendMessage(n.get());
  }
  EXPECT_TRUE(Has("as failed: its notice queue would grow past its bound."));
  EXPECT_LE(reader->QueuedBytes(), SSuppThread::kNoticeQueueHardBytes);
  ASSERT_TRUE(Live(0));
}

TEST_F(SuppConnTest, NoticeAfterTheClientClosedFailsInTheWriteOnly) {
  SuppCountPair jobs = SuppCounted<SSuppFailure>::Counts();
  Client c;
  ASSERT_TRUE(Live(1));
  SSuppThread* reader = OnlyReader();
  int slot = reader->SlotIndex();
  c.Close();
  // The closed slot is posted but not yet handled.
  ASSERT_TRUE(qdtest::wait_until([&] { return gDispatchControl->PendingFor(slot) == 1; }, 10000));
  SSuppNotice notice(kNoticeQuery, static_cast<ESSuppRequestTypes>(11));
  notice.CreateQueryNotification(static_cast<gvk_query_detail_t>(1),
                                 static_cast<gvk_query_target_t>(0),
                                 static_cast<gvk_query_detail_mask_t>(0), "text");
  gTraceStream << TRACE_ERROR;  // the failure line takes the level last set
  EXPECT_EQ(reader->SendMessage(&notice), 0);
  EXPECT_TRUE(Has("SendMessage failed with rc "));
  ASSERT_TRUE(Live(0));
  EXPECT_EQ(SuppCounted<SSuppFailure>::Counts().constructed - jobs.constructed, 1u);
}

TEST_F(SuppConnTest, FourthPipelinedBlockWaitsInTheSessionUntilASlotFrees) {
  Client c;
  ASSERT_TRUE(Live(1));
  SSuppThread* reader = OnlyReader();
  ASSERT_NE(reader, nullptr);
  int slot = reader->SlotIndex();
  // Four requests while the main thread does not serve input.
  for (uint32_t i = 1; i <= 4; ++i) ASSERT_EQ(c.Send(Block(KGS_VOTE_MSG, Vote(0, i))), QDPL_RC_OK);
  ASSERT_TRUE(qdtest::wait_until([&] { return gDispatchControl->PendingFor(slot) == 3; }, 10000));
  qdpl_sleep(200);
  EXPECT_EQ(gDispatchControl->PendingFor(slot), 3);  // the fourth is still in the session
  // One slot taken and freed: the fourth is read.
  ASSERT_EQ(gDispatchControl->RunOnePass(), reader);
  ASSERT_TRUE(qdtest::wait_until([&] { return gDispatchControl->PendingFor(slot) == 3; }, 10000));
  ASSERT_TRUE(Serve([&] { return builders_->made.size() == 4; }));
  for (uint32_t i = 0; i < 4; ++i)
    EXPECT_EQ(builders_->made[i], "vote 3/" + std::to_string(i + 1) + " 1 3 1 null null");
}

TEST_F(SuppConnTest, MalformedBlocksAreDroppedAndTheClientStaysConnected) {
  struct Case {
    const char* name;
    std::string block;
    const char* line;
  };
  const std::string big(4 + 65536, 'x');
  const Case cases[] = {
      {"two bytes", std::string("\x0a\x00", 2),
       "Got supplicant block shorter than its header: length[2]"},
      {"empty block", "", "Got supplicant block shorter than its header: length[0]"},
      {"type 0", Block(0, "abcd"), "Got invalid message header: type[0] length[4]"},
      {"type 13", Block(13, ""), "Got invalid message header: type[13] length[0]"},
      {"block too long", big, "Got supplicant block too long: length[65540]"},
      {"short join", Block(KGS_JOIN_MSG, std::string(100, 'j')),
       "Dropping malformed supplicant message: type[2] length[100]"},
      {"init texts past the body", Block(KGS_INIT_MSG, Init(1, 0, "", "").substr(0, 32) + "\x10"),
       "Dropping malformed supplicant message: type[1]"},
      {"state value past the body",
       Block(KGS_CHANGE_STATE_MSG, ProposalHeader(1, 1, 1, 1, 1, 1) + Le().u32(9).s + "abc"),
       "Dropping malformed supplicant message: type[3] length[31]"},
      {"expel of 0x3FFFFFFF providers",
       Block(KGS_EXPEL_MSG, ProposalHeader(1, 1, 1, 1, 1, 1) + Le().u32(1).u32(0x3FFFFFFF).s),
       "Dropping malformed supplicant message: type[6] length[32]"},
      {"vote message past the body", Block(KGS_VOTE_MSG, Vote(0, 1, "ab", "cd").substr(0, 35)),
       "Dropping malformed supplicant message: type[10] length[35]"},
      {"short query", Block(KGS_QUERY_MSG, Le().u32(1).u32(0).s),
       "Dropping malformed supplicant message: type[12] length[8]"},
  };
  Client c;
  ASSERT_TRUE(Live(1));
  uint32_t count = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    trace_->clear();
    uint32_t blocks = SSuppThread::DroppedBlocks();
    uint32_t requests = SSuppMessage::DroppedRequests();
    ASSERT_EQ(c.Send(k.block), QDPL_RC_OK);
    // The next request of the same client is served.
    ASSERT_EQ(c.Send(Block(KGS_VOTE_MSG, Vote(0, ++count))), QDPL_RC_OK);
    ASSERT_TRUE(Serve([&] { return builders_->made.size() == count; }));
    EXPECT_TRUE(Has(k.line)) << trace_->text();
    EXPECT_EQ(SSuppThread::DroppedBlocks() - blocks + SSuppMessage::DroppedRequests() - requests,
              1u);
    EXPECT_EQ(SSupplicant::LiveCount(), 1);
  }
}

TEST_F(SuppConnTest, DecodersHandOnEveryRequestLayout) {
  Client c;
  ASSERT_TRUE(Live(1));
  SSupplicant* sup = OnlyReader()->Supplicant();
  auto send = [&](uint16_t type, const std::string& body) { Request(c, type, body); };

  // Init with ping checks: script with its NUL counted, directory.
  send(KGS_INIT_MSG, Init(getpid(), 1, std::string("/bin/deact\0", 11), "/tmp/work"));
  ASSERT_EQ(builders_->made.size(), 1u);
  EXPECT_EQ(builders_->made[0], "responsiveness 1 5 4660 256 4");  // limit: low 16 bits
  EXPECT_TRUE(sup->IsInitialized());
  EXPECT_EQ(sup->GetVersion(), 2u);
  EXPECT_EQ(Text(sup->GetDeactivateScript()), std::string("/bin/deact\0", 11));
  EXPECT_EQ(Text(sup->GetWorkingDirectory()), "/tmp/work");
  // Responsiveness types 2 and 7 make no checker (a second init changes
  // nothing else).
  send(KGS_INIT_MSG, Init(getpid(), 2, "", ""));
  EXPECT_TRUE(Has("Unsupported responsiveness type[2] in supplicant message."));
  send(KGS_INIT_MSG, Init(getpid(), 7, "", ""));
  EXPECT_TRUE(Has("Undefined responsiveness type[7] in supplicant message."));
  EXPECT_EQ(builders_->made.size(), 1u);
  // Interval 0 is passed on as it stands (the refused second init drops
  // the checker again).
  send(KGS_INIT_MSG, Init(getpid(), 1, "", "", 2, 0));
  ASSERT_EQ(builders_->made.size(), 2u);
  EXPECT_EQ(builders_->made[1], "responsiveness 1 0 4660 256 4");
  EXPECT_EQ(Text(sup->GetWorkingDirectory()), "/tmp/work");

  // Joins of 108 and 106 bytes decode alike.
  std::string join = Le().u32(3)
                         .u16(1)     // attributes version
                         .u16(0x6c)  // attributes size
                         .u16(2)     // client version
                         .u16(1)     // batch control
                         .u16(2)     // membership phases
                         .u16(1)     // reflection phases
                         .u16(3)     // default vote
                         .u16(0)     // merge control
                         .u16(30)    // membership time limit
                         .u16(40)    // reflection time limit
                         .field("grpA", 32)
                         .field("", 32)
                         .u16(9)
                         .field("prov", 16)
                         .s;
  ASSERT_EQ(join.size(), 106u);
  send(KGS_JOIN_MSG, join + std::string(2, '\0'));
  send(KGS_JOIN_MSG, Le().u32(4).s + join.substr(4));
  ASSERT_EQ(seam_->joins.size(), 2u);
  EXPECT_EQ(seam_->joins[0], "3 9 [prov] c108");
  EXPECT_EQ(seam_->joins[1], "4 9 [prov] c106");
  SGroupAttributes expected(1, 2, 1, 3, 0, 30, 40, join.data() + 24, join.data() + 56, 1, 0x6c, 2);
  std::vector<char> packed(SGroupAttributes::kPackedSize);
  expected.Pack(packed.data());
  EXPECT_EQ(seam_->joinAttributes[0], packed);
  EXPECT_EQ(seam_->joinAttributes[1], packed);

  // Proposals: state change (L 0 too), provider message, leave, expel.
  send(KGS_CHANGE_STATE_MSG, ProposalHeader(3, 11, 9, 2, 0x10002, 0x10005) + Le().u32(2).s + "sv");
  send(KGS_CHANGE_STATE_MSG, ProposalHeader(3, 12, 9, 2, 1, 0) + Le().u32(0).s);
  send(KGS_PROVIDER_MSG_MSG, ProposalHeader(3, 13, 9, 2, 2, 6) + Le().u32(3).s + "pbm");
  send(KGS_LEAVE_MSG, ProposalHeader(3, 14, 9, 2, 1, 0) + Le().u32(0xABCD).s);
  send(KGS_EXPEL_MSG, ProposalHeader(3, 15, 9, 2, 2, 9) +
                          Le().u32(0x10001).u32(2).u16(5).u16(1).u16(6).u16(2).u32(4).s + "flag");
  send(KGS_EXPEL_MSG, ProposalHeader(3, 16, 9, 2, 1, 0) + Le().u32(0).u32(0).u32(0).s);
  // Votes with and without their values.
  send(KGS_VOTE_MSG, Vote(3, 17, "st", "msg"));
  send(KGS_VOTE_MSG, Vote(3, 18));
  const std::vector<std::string> made(builders_->made.begin() + 2, builders_->made.end());
  const std::vector<std::string> want = {
      "state 7/11 2 5 c30 [sv]",
      "state 7/12 1 0 c28 [" + Text(std::make_unique<SStateValue>(nullptr, 0).get()) + "]",
      "pbm 7/13 2 6 c31 [pbm]",
      "leave 7/14 1 0 c28 43981",
      "expel 7/15 2 9 c48 1 n=2 5/1/0 6/2/0 [flag]",
      "expel 7/16 1 0 c36 0 n=0 none",
      "vote 3/17 1 3 1 st msg",
      "vote 3/18 1 3 1 null null",
  };
  EXPECT_EQ(made, want);

  // Subscribe (default member name), unsubscribe, merge, responsiveness.
  send(KGS_SUBSCRIBE_MSG, Le().u32(5).u32(0xF).field("grpB", 32).s);
  ASSERT_EQ(seam_->subscriptions.size(), 1u);
  EXPECT_EQ(seam_->subscriptions[0], "5 15 [noNameGiven] [grpB] c40");
  EXPECT_NE(sup->MemberAt(5), nullptr);
  send(KGS_UNSUBSCRIBE_MSG, Le().u32(5).s);
  EXPECT_EQ(sup->MemberAt(5), nullptr);
  send(KGS_MERGE_MSG, "anything");
  EXPECT_TRUE(Has("HandleMerge - not yet implemented!"));
  send(KGS_RESPONSIVENESS_MSG, Le().u32(1).raw(Token(4, 21)).s);
  EXPECT_EQ(seam_->answers, std::vector<std::string>{"4/21 1"});
}

TEST_F(SuppConnTest, QueryAnswersOneNoticeWithTheSnapshot) {
  Client c;
  ASSERT_TRUE(Live(1));
  Request(c, KGS_QUERY_MSG, Le().u32(1).u32(7).u32(0x20).s);
  std::string block;
  ASSERT_EQ(c.Receive(block, 10000), QDPL_RC_OK);
  // Type word, then the body: type, detail, target, mask, 0, the text, its
  // NUL and four zero bytes.
  ASSERT_GT(block.size(), 24u + 25u);
  EXPECT_EQ(block.substr(0, 24), Le().u32(1).u32(1).u32(1).u32(7).u32(0x20).u32(0).s);
  std::string text = block.substr(24, block.size() - 24 - 5);
  EXPECT_EQ(text.find("\nStart of Snapshot Query Info:  Time = "), 0u) << text;
  EXPECT_NE(text.find("End of Snapshot Query Info."), std::string::npos) << text;
  EXPECT_NE(text.find("GROUP SERVICES DAEMON INFORMATION"), std::string::npos) << text;
  EXPECT_EQ(block.substr(block.size() - 5), std::string(5, '\0'));
  EXPECT_EQ(text.find('\0'), std::string::npos);
  // Detail 2 alone answers nothing.
  Request(c, KGS_QUERY_MSG, Le().u32(2).u32(0).u32(0).s);
  EXPECT_EQ(c.Receive(block, 300), QDPL_RC_TIMEOUT);
}

// The dump's capture starts with the snapshot however short the capture
// buffer is (under the address sanitizer an overrun would end the test).
TEST_F(SuppConnTest, DumpCaptureGrowsToHoldTheSnapshot) {
  Client c;
  ASSERT_TRUE(Live(1));
  gQueryStringSize = 16;
  Request(c, KGS_QUERY_MSG, Le().u32(3).u32(0).u32(0).s);
  EXPECT_EQ(gQueryString, nullptr);
  EXPECT_EQ(gQueryInProgress, 0);
  gQueryStringSize = 20000;
  std::string block;
  ASSERT_EQ(c.Receive(block, 10000), QDPL_RC_OK);
  EXPECT_NE(block.find("End of Snapshot Query Info."), std::string::npos);
}

// The request's entry record shows the body, which is binary and has no
// terminating NUL, only up to its length.
TEST_F(SuppConnTest, EntryRecordPrintsAtMostTheBody) {
  endpoint_.reset();  // no other thread reads the trace words meanwhile
  trc_shared_words words{};
  words.events = 0x1000 | 0x2000;
  trc_shared_words* saved = trc_shared;
  trc_shared = &words;
  trace_test::records.clear();
  auto* job = new SSuppMessage(new kgs_msg_hdr{KGS_QUERY_MSG, 3}, 3, new char[3]{'a', 'b', 'c'},
                               nullptr, 0, 0, 0);
  delete job;
  trc_shared = saved;
  bool found = false;
  for (const auto& r : trace_test::records) {
    if (r.id != 0x34030100 || r.hook != 0x02200000) continue;
    found = true;
    EXPECT_NE(r.data.find("mlen = 3, msg = abc, *sup = "), std::string::npos) << r.data;
  }
  EXPECT_TRUE(found);
  trace_test::records.clear();
}

TEST_F(SuppConnTest, WriteTypeNamesTheKindsUpToEleven) {
  struct Case {
    uint16_t type;
    const char* text;
  } cases[] = {{1, " type[KGS_INIT_MSG]"},
               {11, " type[KGS_RESPONSIVENESS_MSG]"},
               {12, " type[Unknown message type?!?]"}};
  for (const Case& k : cases) {
    trace_->clear();
    auto* job = new SSuppMessage(new kgs_msg_hdr{k.type, 1}, 1, new char[1]{0}, nullptr, 0, 0, 0);
    {
      TraceLevelScope keep(gTraceStream);
      gTraceStream << TRACE_ERROR;
      job->WriteType(gTraceStream);
      gTraceStream << endl;
    }
    delete job;  // still queued: deleting it cancels it
    EXPECT_TRUE(Has(k.text)) << k.text;
  }
}

TEST_F(SuppConnTest, FullDispatcherTableClosesTheNewClientAtOnce) {
  std::vector<std::unique_ptr<CountingDescriptor>> fillers;
  while (gDispatchControl->SlotsInUse() < kDispatchSlots)
    fillers.push_back(std::make_unique<CountingDescriptor>());
  uint32_t refused = SSuppConnThread::RefusedSessions();
  {
    Client c;
    ASSERT_TRUE(Serve([&] { return SSuppConnThread::RefusedSessions() > refused; }));
    std::string block;
    EXPECT_EQ(c.Receive(block, 10000), QDPL_RC_CLOSED);
    EXPECT_EQ(SSupplicant::LiveCount(), 0);
  }
  fillers.clear();
  Client next;
  EXPECT_TRUE(Live(1));
}

// With the descriptor table full the accept fails; the client waits in the
// backlog and is served once a descriptor is free again.  An accept that is
// already blocked holds the descriptor it will return (the kernel takes it
// before waiting), so the first client after the table is filled is still
// accepted; the second one meets the full table.  The clients' sockets are
// made before the table is filled, so that their connects need no
// descriptor, and the test fills the table itself under a limit just above
// the highest descriptor.
TEST_F(SuppConnTest, FullDescriptorTableDelaysTheClientOnly) {
#if defined(__SANITIZE_THREAD__)
  // Under the thread sanitizer the accept thread stays blocked in the
  // runtime while the table is full, so the failure is never seen.
  GTEST_SKIP() << "not observable under the thread sanitizer";
#endif
  {
    // A session served and closed first: what serving one does for the first
    // time (under UBSan, checks that need descriptors) is done by now.
    Client warm;
    ASSERT_TRUE(Live(1));
  }
  ASSERT_TRUE(Live(0));
  std::string path = qdwin::run_dir() + "/qdpl-qdgs_local.sock";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int first = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  int second = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  int highest = HighestDescriptor();
  ASSERT_GE(highest, second);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(highest) + 1;
  uint32_t failures = SSuppConnThread::AcceptFailures();
  std::vector<int> fillers;
  // Nothing below may print or assert until the limit is back: under the
  // sanitizers a report itself needs descriptors.
  int connected = -1;
  int connectError = 0;
  bool failed = false;
  if (setrlimit(RLIMIT_NOFILE, &tight) == 0) {
    for (int fd; fillers.size() < 4096 && (fd = dup(first)) >= 0;) fillers.push_back(fd);
    connected = connect(first, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (connected == 0)
      connected = connect(second, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    connectError = errno;
    // The first client is served (its hand-over sends the accept thread
    // back to the accept), the second one's accept fails.
    if (connected == 0)
      failed = Serve([&] { return SSuppConnThread::AcceptFailures() > failures; });
    setrlimit(RLIMIT_NOFILE, &saved);
  }
  int live = SSupplicant::LiveCount();
  for (int fd : fillers) close(fd);
  ASSERT_EQ(connected, 0) << std::strerror(connectError);
  EXPECT_TRUE(failed);
  EXPECT_LE(live, 1);
  EXPECT_TRUE(Live(2));
  close(first);
  close(second);
  EXPECT_TRUE(Live(0));
}

TEST_F(SuppConnTest, ConnectCloseCyclesLeaveNoDescriptorsAndDeletionJoinsBlockedReaders) {
  {
    Client warm;  // the first client may open descriptors that stay (logs)
    ASSERT_TRUE(Live(1));
  }
  ASSERT_TRUE(Live(0));
  int before = OpenDescriptors();
  for (int i = 0; i < 500; ++i) {
    Client c;
    ASSERT_TRUE(Live(1)) << i;
    c.Close();
    ASSERT_TRUE(Live(0)) << i;
  }
  EXPECT_EQ(OpenDescriptors(), before);

  // A client whose reader is blocked with three unhandled blocks and a
  // fourth in the session: deleting it joins the reader and frees them.
  Client c;
  ASSERT_TRUE(Live(1));
  SSuppThread* reader = OnlyReader();
  int slot = reader->SlotIndex();
  for (uint32_t i = 1; i <= 4; ++i) ASSERT_EQ(c.Send(Block(KGS_VOTE_MSG, Vote(0, i))), QDPL_RC_OK);
  ASSERT_TRUE(qdtest::wait_until([&] { return gDispatchControl->PendingFor(slot) == 3; }, 10000));
  delete reader->Supplicant();
  EXPECT_TRUE(Readers().empty());
  std::string block;
  EXPECT_EQ(c.Receive(block, 10000), QDPL_RC_CLOSED);
  // And the endpoint, with its thread blocked in the accept.
  endpoint_.reset();
  // The endpoint's server is gone and the client's own session still open.
  EXPECT_EQ(OpenDescriptors(), before);
}

}  // namespace
