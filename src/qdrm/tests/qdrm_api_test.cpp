// The interface of qdrm: initialisation and ports, settings, argument checks
// of the sends, the receive results, the checks that drop forged or
// malformed datagrams (on the in-memory network and on real UDP sockets),
// and the error texts.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qdrm.h"
#include "qdrm_seams.h"
#include "qdrm_test_util.h"
#include "qdtest.h"
#include "qdwin/node.h"
#include "qdwin/winsock.h"

namespace {

using qdrm_test::fake_hub;
using qdrm_test::fake_net;
using qdrm_test::ip;
using qdrm_test::manual_clock;
using qdrm_test::static_topology;

// Results in the order the callback reports them. The callback gets nothing but the result, hence
// a global; both fixtures clear it in SetUp so that one test never sees another's results.
std::vector<PrmResult> g_results;
void record(PrmResult r) { g_results.push_back(r); }

// The port is taken in network byte order and stored as it is, so callers holding a host-order
// port must apply htons first.
sockaddr_in address_of(const char* dotted, uint16_t port_net) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = ip(dotted);
  a.sin_port = port_net;
  return a;
}

// Lays out a header just as the struct lies in memory. The length is written as given and not
// checked against any data, so a test can claim 3 bytes and append 2. Fields without a parameter
// stay zero.
std::string header_bytes(short src, short dst, int type, int length, int flags = 0,
                         uint16_t seq = 0) {
  PrmMsgHeader h{};
  h.src = src;
  h.dst = dst;
  h.type = static_cast<uint8_t>(type);
  h.flags = static_cast<uint8_t>(flags);
  h.length = length;
  h.seq = seq;
  return std::string(reinterpret_cast<const char*>(&h), sizeof h);
}

// The default instance on an in-memory network as node 0 of three
// (127.0.0.2 to .4).
class Api : public ::testing::Test {
 protected:
  // The fakes must be in place before PrmInit runs, since that is where the node number, the
  // service and the socket are asked for.
  void SetUp() override {
    g_results.clear();
    net_.services["qdrm"] = 40000;
    qdrm_net_set(&net_);
    qdrm_topology_set(&topology_);
    qdrm_clock_set(&clock_);
  }
  // The library holds plain pointers to members of this fixture, so they are taken back before
  // those members are destroyed.
  void TearDown() override {
    qdrm_net_set(nullptr);
    qdrm_topology_set(nullptr);
    qdrm_clock_set(nullptr);
  }
  // Sets a retransmission interval of 1 and no limit whatever an earlier test left behind, then
  // leaves the socket for PrmRecv in sock_.
  int init(const char* service = "5000") {
    PrmSet(1, PRM_UNLIMITED, 0, 0);
    return PrmInit(service, record, &sock_);
  }
  // Node 1's datagram as it would arrive from its own address and port,
  // sealed as node 1 seals it.
  void inject(const std::string& bytes, const char* from = "127.0.0.3", int from_port = 5000) {
    inject_raw(qdrm_test::sealed(bytes), from, from_port);
  }
  void inject_raw(const std::string& bytes, const char* from = "127.0.0.3", int from_port = 5000) {
    hub_.inject(address_of(from, htons(static_cast<uint16_t>(from_port))),
                address_of("127.0.0.2", htons(5000)), bytes);
  }
  // A waiting time of 0: a test that forgot to inject gets PRM_RECV_TIMEOUT instead of hanging.
  int receive() { return PrmRecv(sock_, buffer_, sizeof buffer_, 0); }

  fake_hub hub_;
  fake_net net_{hub_, ip("127.0.0.2")};
  // This node's number comes first, then the address lists, indexed by node number.
  static_topology topology_{0, {{ip("127.0.0.2")}, {ip("127.0.0.3")}, {ip("127.0.0.4")}}};
  manual_clock clock_;
  int sock_ = -1;
  // Larger than the largest UDP datagram (65507 bytes), so PRM_RECV_TOO_LARGE can come up only
  // where a test passes a smaller size.
  char buffer_[70000];
};

TEST_F(Api, InitArgumentsAndFailures) {
  struct item {
    const char* what;
    const char* service;
    PrmCallback callback;
    int rc;
    int err;
  };
  const item items[] = {
      {"null service", nullptr, record, 1, 1},
      {"null callback", "5000", nullptr, 1, 1},
      {"unknown service", "nosuch", record, PRM_E_NO_SUCH_SERVICE, PRM_E_NO_SUCH_SERVICE},
      {"valid", "5000", record, 0, 0},
  };
  for (const item& i : items) {
    SCOPED_TRACE(i.what);
    // A value that no row expects: the valid row wants 0, so a successful PrmInit must clear
    // PrmErrno and not just leave it alone.
    PrmErrno = 77;
    EXPECT_EQ(PrmInit(i.service, i.callback, &sock_), i.rc);
    EXPECT_EQ(PrmErrno, i.err);
  }

  // Each fault is switched on, tested and switched off again, so that the next PrmInit can fail
  // only for the next reason.
  topology_.fail_my_node_ = true;
  EXPECT_EQ(PrmInit("5000", record, &sock_), PRM_E_LOCAL_NODE);
  EXPECT_EQ(PrmErrno, PRM_E_LOCAL_NODE);
  topology_.fail_my_node_ = false;

  // A startup failure differs from the others: its code is returned unchanged, and PrmErrno is 0
  // instead of repeating it.
  net_.startup_error_ = 10091;  // WSASYSNOTREADY
  EXPECT_EQ(PrmInit("5000", record, &sock_), 10091);
  EXPECT_EQ(PrmErrno, 0);
  net_.startup_error_ = 0;

  // Lets the open fail at each of its steps in turn; the caller gets the same code whichever step
  // it was. Only open_error_ is reset afterwards, as the step has no effect without an error.
  for (int step = 1; step <= 3; ++step) {
    net_.open_error_ = 10048;
    net_.open_step_ = step;
    EXPECT_EQ(PrmInit("5000", record, &sock_), PRM_E_UDP_SOCKET);
    EXPECT_EQ(PrmErrno, PRM_E_UDP_SOCKET);
  }
  net_.open_error_ = 0;
  EXPECT_EQ(init(), 0);
  EXPECT_EQ(PrmTerm(), 0);
}

TEST_F(Api, ServiceTextsGiveTheirPorts) {
  struct item {
    const char* service;
    int port;  // -1: 1008
  };
  // A number must lie in 1025 to 32767, tried here on both sides of both ends; leading blanks and
  // a plus sign are accepted. The range holds for numeric texts only: "40000" is refused, while
  // the name "qdrm" gives the same port 40000 through the lookup.
  const item items[] = {
      {"1025", 1025}, {"32767", 32767}, {"5000", 5000}, {"  +5001", 5001}, {"1024", -1},
      {"32768", -1},  {"80", -1},       {"40000", -1},  {"qdrm", 40000},   {"-1025", -1},
  };
  for (const item& i : items) {
    SCOPED_TRACE(i.service);
    const int rc = PrmInit(i.service, record, &sock_);
    if (i.port < 0) {
      EXPECT_EQ(rc, PRM_E_NO_SUCH_SERVICE);
    } else {
      ASSERT_EQ(rc, 0);
      EXPECT_EQ(ntohs(net_.opened_port_), i.port);
    }
  }
}

TEST_F(Api, SetChecksIntervalThenLimit) {
  ASSERT_EQ(init(), 0);
  PrmErrno = 0;
  EXPECT_EQ(PrmSet(0, 5, 0, 0), 1);
  EXPECT_EQ(PrmErrno, 1);
  EXPECT_EQ(PrmSet(3, 0, 0, 0), 1);
  // Puts the interval back to 1 and the limit to 1. Without this the 3 s seen below could stem
  // from the refused call before it.
  EXPECT_EQ(PrmSet(1, 1, 2049840000, 1), 0);
  // The interval of the refused call was kept: with limit 1 a lost message
  // is reported after its deadline of 3 s, not 1 s.
  EXPECT_EQ(PrmSet(3, 0, 0, 0), 1);
  ASSERT_EQ(PrmSendTo(1, "x", 1, 1, 0), 0);
  // 2.5 s lies between the two candidate deadlines: an interval of 1 s would have reported the
  // message by now, one of 3 s must not.
  clock_.advance_ms(2500);
  PrmRetry();
  EXPECT_TRUE(g_results.empty());
  // Now 3.5 s after the send, past the 3 s deadline.
  clock_.advance_ms(1000);
  PrmRetry();
  ASSERT_EQ(g_results.size(), 1u);
  EXPECT_EQ(g_results[0].error, PRM_RESULT_LIMIT);
  // Reporting the limit does not remove the message: PrmPurge still finds number 1 and returns 0,
  // where a number that isn't queued gives -1.
  EXPECT_EQ(PrmPurge(1), 0);
}

TEST_F(Api, SendArgumentsAreChecked) {
  ASSERT_EQ(init(), 0);
  // The largest UDP datagram holds the header, the data and the trailer.
  const int max = 65507 - 32;
  // One byte over the limit and exactly on it: with the 56-byte header, 65507 - 32 - 56 leaves
  // 65419 bytes of data, so fits has 65419 and big 65420.
  std::string big(max - PRM_HEADER_SIZE + 1, 'b');
  std::string fits(max - PRM_HEADER_SIZE, 'f');
  struct item {
    const char* what;
    int node;
    const std::string* data;
    int length;
    unsigned long options;
    int rc;
    int err;  // -1: PrmErrno unchanged
  };
  const item items[] = {
      {"self", 0, &fits, 1, 0, -1, PRM_E_SELF},
      {"node 1025", 1025, &fits, 1, 0, -1, PRM_E_NODE_RANGE},
      {"node -1", -1, &fits, 1, 0, -1, PRM_E_NODE_RANGE},
      {"oversize", 1, &big, static_cast<int>(big.size()), 0, -1, -1},
      {"oversize datagram", 1, &big, static_cast<int>(big.size()), PRM_OPT_DATAGRAM, -1, -1},
      {"negative length", 1, &fits, -1, 0, -1, PRM_E_INVALID_ARGUMENT},
      {"largest", 1, &fits, static_cast<int>(fits.size()), PRM_OPT_DATAGRAM, 0, -1},
  };
  for (const item& i : items) {
    SCOPED_TRACE(i.what);
    // A marker that tells "left unchanged" from "set". The oversize rows need it: they return -1
    // without touching PrmErrno.
    PrmErrno = 4242;
    EXPECT_EQ(PrmSendTo(i.node, i.data->data(), i.length, 1, i.options), i.rc);
    EXPECT_EQ(PrmErrno, i.err < 0 ? 4242 : i.err);
    // Holds for the successful last row too, because a message sent with PRM_OPT_DATAGRAM is not
    // kept to await an acknowledgement.
    EXPECT_EQ(PrmWaiting(), 0);
  }
  // Multicast: the oversize message is refused at once, nothing queued or
  // sent; a bad destination withdraws the message from the earlier ones.
  hub_.record = true;
  const int to[] = {1, 2};
  PrmErrno = 4242;
  EXPECT_EQ(PrmMcastTo(to, 2, big.data(), static_cast<int>(big.size()), 1, 0), -1);
  EXPECT_EQ(PrmErrno, 4242);
  // Node 1 is a good destination and comes before the bad one, so the message has to be withdrawn
  // from it again; PrmWaiting and PrmPurge(2) below check that.
  const int with_self[] = {1, 0, 2};
  EXPECT_EQ(PrmMcastTo(with_self, 3, "m", 1, 2, 0), -1);
  EXPECT_EQ(PrmErrno, PRM_E_SELF);
  // Sent as a datagram there is no queue to withdraw from, so nothing may go out to nodes 1 and 2
  // before 5000 is refused; the empty hub_.sent shows it.
  const int with_range[] = {1, 2, 5000};
  EXPECT_EQ(PrmMcastTo(with_range, 3, "m", 1, 3, PRM_OPT_DATAGRAM), -1);
  EXPECT_EQ(PrmErrno, PRM_E_NODE_RANGE);
  EXPECT_EQ(PrmWaiting(), 0);
  EXPECT_TRUE(hub_.sent.empty());
  // An empty destination list is a success that sends nothing, not an argument error.
  EXPECT_EQ(PrmMcastTo(to, 0, "m", 1, 4, 0), 0);
  EXPECT_EQ(PrmPurge(2), -1);  // nothing of the refused sends is left
  EXPECT_EQ(PrmErrno, PRM_E_NO_SUCH_MESSAGE);
}

TEST_F(Api, ReceiveResults) {
  ASSERT_EQ(init(), 0);
  PrmErrno = 4242;
  // A socket other than the instance's own is refused with -1, and PrmErrno keeps its old value.
  EXPECT_EQ(PrmRecv(sock_ + 1, buffer_, sizeof buffer_, 0), -1);
  EXPECT_EQ(PrmErrno, 4242);
  EXPECT_EQ(PrmRecv(sock_, buffer_, sizeof buffer_, 0), PRM_RECV_TIMEOUT);

  const std::string datagram = header_bytes(1, 0, PRM_TYPE_DATA, 3, PRM_FLAG_UNSEQUENCED) + "abc";
  inject(datagram);
  // Without a buffer PrmRecv only looks. The unlimited wait returns because a datagram is already
  // queued; with an empty queue this call would block.
  EXPECT_EQ(PrmRecv(sock_, nullptr, 0, PRM_UNLIMITED), PRM_RECV_READY);
  EXPECT_EQ(PrmRecv(sock_, nullptr, 0, PRM_UNLIMITED), PRM_RECV_READY);  // nothing was read
  // The 20 bytes can't even hold the header. The refused datagram is consumed, which is why it is
  // injected again for the next receive.
  EXPECT_EQ(PrmRecv(sock_, buffer_, 20, 0), PRM_RECV_TOO_LARGE);
  inject(datagram);
  ASSERT_EQ(receive(), PRM_RECV_DELIVERED);
  EXPECT_EQ(std::string(buffer_, datagram.size()), datagram);
}

TEST_F(Api, ForgedAndMalformedDatagramsAreDroppedAndCounted) {
  ASSERT_EQ(init(), 0);
  struct item {
    const char* what;
    std::string bytes;
    const char* from;
    int port;
    // Names the one counter that must rise, as a pointer to member, so that a single check serves
    // the whole table.
    uint32_t PrmDropCounts::*counter;
  };
  const std::string ok_data = header_bytes(1, 0, PRM_TYPE_DATA, 2, PRM_FLAG_UNSEQUENCED) + "ok";
  // These rows go through inject and thus carry a valid seal, so the named defect alone decides.
  // The lengths 3 and 1 miss the two bytes of "ok" by one on either side; -56 makes header and
  // data add up to 0. The short row stays short although sealing adds a trailer behind its 55
  // bytes.
  const item items[] = {
      {"empty", "", "127.0.0.3", 5000, &PrmDropCounts::shortDatagram},
      {"short", ok_data.substr(0, 55), "127.0.0.3", 5000, &PrmDropCounts::shortDatagram},
      {"length too big", header_bytes(1, 0, 1, 3, 0x80) + "ok", "127.0.0.3", 5000,
       &PrmDropCounts::badLength},
      {"length too small", header_bytes(1, 0, 1, 1, 0x80) + "ok", "127.0.0.3", 5000,
       &PrmDropCounts::badLength},
      {"length negative", header_bytes(1, 0, 1, -56, 0x80), "127.0.0.3", 5000,
       &PrmDropCounts::badLength},
      {"another node's address", ok_data, "127.0.0.4", 5000, &PrmDropCounts::wrongSource},
      {"unknown address", ok_data, "127.0.0.9", 5000, &PrmDropCounts::wrongSource},
      {"other port", ok_data, "127.0.0.3", 5001, &PrmDropCounts::wrongSource},
      {"claims to be us", header_bytes(0, 0, 1, 0, 0x80), "127.0.0.3", 5000,
       &PrmDropCounts::wrongSource},
      {"sender out of range", header_bytes(2000, 0, 1, 0, 0x80), "127.0.0.3", 5000,
       &PrmDropCounts::badHeader},
      {"negative sender", header_bytes(-1, 0, 1, 0, 0x80), "127.0.0.3", 5000,
       &PrmDropCounts::badHeader},
      {"not for us", header_bytes(1, 2, 1, 0, 0x80), "127.0.0.3", 5000, &PrmDropCounts::badHeader},
      {"type 3", header_bytes(1, 0, 3, 0), "127.0.0.3", 5000, &PrmDropCounts::badHeader},
  };
  // The sum over the counters reveals a datagram counted twice or under a second reason, which a
  // look at the expected counter alone would miss.
  auto total = [](const PrmDropCounts& c) {
    return c.shortDatagram + c.badLength + c.wrongSource + c.badHeader + c.badMac + c.replayed;
  };
  // Receives what send injected: dropped, and counted once, by counter.
  auto expect_dropped = [&](const std::function<void()>& send, uint32_t PrmDropCounts::*counter) {
    // The counts run on from row to row, so each check compares with a snapshot taken just before
    // its own datagram.
    PrmDropCounts before{}, after{};
    PrmGetDropCounts(&before);
    send();
    PrmErrno = 0;
    EXPECT_EQ(receive(), PRM_RECV_BAD);
    EXPECT_EQ(PrmErrno, PRM_E_BAD_MESSAGE);
    PrmGetDropCounts(&after);
    EXPECT_EQ(after.*counter, before.*counter + 1);
    EXPECT_EQ(total(after), total(before) + 1);
  };
  for (const item& i : items) {
    SCOPED_TRACE(i.what);
    // inject seals the same contents anew each time, so the good datagram below is not taken for a
    // replay although an equal one came in the round before.
    expect_dropped([&] { inject(i.bytes, i.from, i.port); }, i.counter);
    // The receiver keeps working.
    inject(ok_data);
    ASSERT_EQ(receive(), PRM_RECV_DELIVERED);
    EXPECT_EQ(std::string(buffer_ + PRM_HEADER_SIZE, 2), "ok");
  }

  // From the node's address and port, well formed, but without the cluster
  // key's MAC: no trailer, a wrong one, any byte changed, a replay.
  const std::string good = qdrm_test::sealed(ok_data);
  std::string wrong_key = good;
  // Only the last 16 bytes, the MAC, are overwritten; the first half of the 32-byte trailer stays
  // as it was sealed.
  for (size_t i = good.size() - 16; i < good.size(); ++i) wrong_key[i] = 'k';
  struct raw_item {
    const char* what;
    std::string bytes;
    uint32_t PrmDropCounts::*counter;
  };
  std::vector<raw_item> raw = {
      {"no trailer", ok_data, &PrmDropCounts::shortDatagram},
      {"trailer of zeroes", ok_data + std::string(32, '\0'), &PrmDropCounts::badMac},
      {"another key's MAC", wrong_key, &PrmDropCounts::badMac},
  };
  // The sealed datagram has 56 + 2 + 32 = 90 bytes, so i takes 0, 7, ... 84. Just the offsets from
  // 58 on, the trailer's, become cases: 63 and 70 in its first half, 77 and 84 in the MAC.
  for (size_t i = 0; i < good.size(); i += 7) {
    std::string m = good;
    m[i] = static_cast<char>(m[i] ^ 0x10);
    if (i >= 56 + 2) raw.push_back({"changed byte", m, &PrmDropCounts::badMac});
  }
  // Delivered once before the table runs, so the same bytes count as a replay afterwards. The
  // wrong_key row keeps this datagram's first trailer half and must still count as badMac, so the
  // MAC has to be judged before the replay.
  inject_raw(good);
  ASSERT_EQ(receive(), PRM_RECV_DELIVERED);
  raw.push_back({"replay", good, &PrmDropCounts::replayed});
  raw.push_back({"replay again", good, &PrmDropCounts::replayed});
  for (const raw_item& i : raw) {
    SCOPED_TRACE(i.what);
    expect_dropped([&] { inject_raw(i.bytes); }, i.counter);
  }
  // A later datagram of the sender is taken; the drops are noted in the
  // node's log once for the minute.
  inject(ok_data);
  ASSERT_EQ(receive(), PRM_RECV_DELIVERED);
  const std::string log = qdtest::read_file(qdwin::log_dir() + "/qdlg.log");
  // The rows above dropped many datagrams that name node 1, some for their MAC and some for other
  // reasons, yet the log may hold a single note about it.
  size_t notes = 0;
  for (size_t at = log.find("from node 1"); at != std::string::npos;
       at = log.find("from node 1", at + 1))
    ++notes;
  EXPECT_EQ(notes, 1u) << log;
  EXPECT_NE(log.find("cluster key differs"), std::string::npos) << log;

  // Re-initialising clears the counts.
  ASSERT_EQ(init(), 0);
  PrmDropCounts zero{};
  PrmGetDropCounts(&zero);
  EXPECT_EQ(total(zero), 0u);
}

TEST_F(Api, SequenceGapIsRefusedAndNotAcknowledged) {
  ASSERT_EQ(init(), 0);
  // Recording starts before the synchronisation, so the reply is sent[0]. A count that is still 1
  // after the gap proves that no answer of any kind went out.
  hub_.record = true;
  // Node 1 synchronises with us, then sends number 5 where we expect 0.
  inject(header_bytes(1, 0, PRM_TYPE_SYNC_REQUEST, 0));
  EXPECT_EQ(receive(), PRM_RECV_CONSUMED);
  ASSERT_EQ(hub_.sent.size(), 1u);
  EXPECT_EQ(qdrm_test::header_of(hub_.sent[0].bytes).type, PRM_TYPE_SYNC_REPLY);
  inject(header_bytes(1, 0, PRM_TYPE_DATA, 0, 0, 5));
  EXPECT_EQ(receive(), PRM_RECV_BAD);
  EXPECT_EQ(PrmErrno, PRM_E_SEQUENCE);
  EXPECT_EQ(hub_.sent.size(), 1u);
  // A sequenced message with a non-zero offset 4 is discarded.
  std::string odd = header_bytes(1, 0, PRM_TYPE_DATA, 0, 0, 0);
  odd[4] = 1;
  inject(odd);
  EXPECT_EQ(receive(), PRM_RECV_CONSUMED);
  // Number 0 is still accepted: neither the refused number 5 nor the discarded message moved the
  // expected number on.
  inject(header_bytes(1, 0, PRM_TYPE_DATA, 0, 0, 0));
  EXPECT_EQ(receive(), PRM_RECV_DELIVERED);
}

TEST_F(Api, ErrorTexts) {
  struct item {
    int code;
    const char* text;
  };
  // 1000 and 1021 have no text of their own although 1020 and 1099 do, so the known codes are not
  // one closed range. A small system code such as 2 falls through to strerror. The texts are
  // compared letter by letter, spelling included.
  const item items[] = {
      {1000, "Unknown PRM error"},
      {1005, "Bad PRM message"},
      {1018, "Bad PRM message seqence number receipt"},
      {1020, "Unknown PRM state"},
      {1021, "Unknown PRM error"},
      {1099, "Internal PRM error"},
      {10054, "Unknown PRM error"},
      {2, std::strerror(2)},
  };
  for (const item& i : items) EXPECT_STREQ(PrmStrerror(i.code), i.text) << i.code;
}

// ---- Real UDP sockets --------------------------------------------------

void write_services(const std::string& text) {
  const std::string path = qdwin::instance_dir() + "/services";
  // Replaces the earlier contents. The temporary stream is closed at the end of this statement, so
  // the text is in the file before a lookup can read it.
  std::ofstream(path) << text;
  ::setenv("QD_SERVICES_FILE", path.c_str(), 1);
}

class RealUdp : public ::testing::Test {
 protected:
  void SetUp() override { g_results.clear(); }
  // Goes back to the default instance first, because the topology is set per instance and the one
  // set here was a local of the test, gone by now. The peer is deleted only once it is no longer
  // selected; in tests without a second instance peer_ is still null.
  void TearDown() override {
    qdrm_instance_select(nullptr);
    qdrm_topology_set(nullptr);
    qdrm_instance_delete(peer_);
    ::unsetenv("QD_NODE_ADDRESS");
  }
  qdrm_instance* peer_ = nullptr;
};

TEST_F(RealUdp, PortsAreBoundOrLookedUpAsNames) {
  write_services("qdrm-a 1024/tcp\n");  // only as tcp: not a udp service
  ::setenv("QD_NODE_ADDRESS", "127.0.0.201", 1);
  static_topology me{0, {{ip("127.0.0.201")}}};
  qdrm_topology_set(&me);
  int s = -1;
  for (const char* name : {"1024", "32768", "qdrm-a"})
    EXPECT_EQ(PrmInit(name, record, &s), 1008) << name;
  // Asks the kernel for the bound address instead of trusting the return code: the port must be
  // the number given and the address that of QD_NODE_ADDRESS.
  for (int port : {1025, 32767}) {
    ASSERT_EQ(PrmInit(std::to_string(port).c_str(), record, &s), 0) << port;
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&bound), &len), 0);
    EXPECT_EQ(ntohs(bound.sin_port), port);
    EXPECT_EQ(bound.sin_addr.s_addr, ip("127.0.0.201"));
  }
  // The file changes after earlier PrmInit calls, so this name is found only if the lookup reads
  // the file again.
  write_services("qdrm-b " + std::to_string(qdrm_test::free_udp_port({"127.0.0.201"})) + "/udp\n");
  EXPECT_EQ(PrmInit("qdrm-b", record, &s), 0);
}

// A UDP socket bound to the node's address and port with both reuse
// options asked for: 0 when bound (then closed), else the errno.
int bind_with_reuse(uint16_t port) {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ::setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  const sockaddr_in a = address_of(qdwin::node_address().c_str(), port);
  // errno is saved here because the close that follows may overwrite it.
  const int rc = ::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 ? 0 : errno;
  ::close(s);
  return rc;
}

TEST_F(RealUdp, OnlyTheSameUserMayBindTheMessagingPortAgain) {
  const uint16_t port =
      htons(static_cast<uint16_t>(qdrm_test::free_udp_port({qdwin::node_address()})));
  int error = 0, step = 0;
  const int s = qdrm_net_default()->open(port, &error, &step);
  ASSERT_GE(s, 0) << error << " at step " << step;
  // The reuse the library asks for stays for its own user.
  EXPECT_EQ(bind_with_reuse(port), 0);
  // GTEST_SKIP returns from the test at once, so the socket is closed before it.
  if (geteuid() != 0) {
    qdrm_net_default()->close(s);
    GTEST_SKIP() << "binding as another user needs root";
  }
  // Linux lets UDP sockets that both set SO_REUSEADDR share a port whatever their users, but
  // SO_REUSEPORT asks for the same effective user. The probe sets both, so EADDRINUSE here also
  // requires that the messaging socket has not set SO_REUSEADDR. The lambda turns the expected
  // error into 0.
  EXPECT_EQ(qdtest::as_user(qdtest::nobody_uid,
                            [&] { return bind_with_reuse(port) == EADDRINUSE ? 0 : 1; }),
            0);
  qdrm_net_default()->close(s);
}

TEST_F(RealUdp, ForgedDatagramsAreDroppedAndTheReceiverKeepsWorking) {
  // Both nodes look up the same service name, so one port has to be free on both addresses.
  const uint16_t port = qdrm_test::free_udp_port({"127.0.0.2", "127.0.0.3"});
  ASSERT_NE(port, 0);
  write_services("qdrm " + std::to_string(port) + "/udp\n");
  const std::vector<std::vector<uint32_t>> addresses = {{ip("127.0.0.2")}, {ip("127.0.0.3")}};
  static_topology topo0{0, addresses}, topo1{1, addresses};
  // The default instance is node 0 on 127.0.0.2; a second instance is node 1.
  ::setenv("QD_NODE_ADDRESS", "127.0.0.2", 1);
  qdrm_topology_set(&topo0);
  int s0 = -1, s1 = -1;
  PrmSet(1, PRM_UNLIMITED, 0, 0);
  ASSERT_EQ(PrmInit("qdrm", record, &s0), 0);
  peer_ = qdrm_instance_new();
  // From here on the Prm calls and qdrm_topology_set act on the peer. Its address, topology and
  // settings must be in place before its PrmInit, as they were for node 0.
  qdrm_instance_select(peer_);
  ::setenv("QD_NODE_ADDRESS", "127.0.0.3", 1);
  qdrm_topology_set(&topo1);
  PrmSet(1, PRM_UNLIMITED, 0, 0);
  ASSERT_EQ(PrmInit("qdrm", record, &s1), 0);
  qdrm_instance_select(nullptr);

  // Forgeries from a socket on node 1's address but another port, from an
  // address of no node, short and with a bad length.
  const int forger = ::socket(AF_INET, SOCK_DGRAM, 0);
  // Port 0 lets the kernel choose, so the address is node 1's but the source port is not the
  // messaging port.
  sockaddr_in fa = address_of("127.0.0.3", 0);
  ASSERT_EQ(::bind(forger, reinterpret_cast<sockaddr*>(&fa), sizeof fa), 0);
  const int stranger = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa = address_of("127.0.0.9", 0);
  ASSERT_EQ(::bind(stranger, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  const sockaddr_in to = address_of("127.0.0.2", htons(port));
  const std::string good =
      qdrm_test::sealed(header_bytes(1, 0, PRM_TYPE_DATA, 2, PRM_FLAG_UNSEQUENCED) + "hi");
  auto send_from = [&](int sock, const std::string& bytes) {
    ASSERT_EQ(::sendto(sock, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                       sizeof to),
              static_cast<ssize_t>(bytes.size()));
  };
  send_from(forger, good);
  send_from(stranger, good);
  send_from(forger, good.substr(0, 30));
  // Comes from the wrong address as well, yet must count as badLength, just as the cut datagram
  // before it counts as short: size and length are judged before the source.
  send_from(stranger,
            qdrm_test::sealed(header_bytes(1, 0, PRM_TYPE_DATA, 7, PRM_FLAG_UNSEQUENCED) + "hi"));
  char buffer[2000];
  for (int i = 0; i < 4; ++i) EXPECT_EQ(PrmRecv(s0, buffer, sizeof buffer, 5), PRM_RECV_BAD) << i;
  PrmDropCounts counts{};
  PrmGetDropCounts(&counts);
  EXPECT_EQ(counts.wrongSource, 2u);
  EXPECT_EQ(counts.shortDatagram, 1u);
  EXPECT_EQ(counts.badLength, 1u);
  ::close(forger);
  ::close(stranger);

  // Node 1 sends reliably over the real sockets; node 0 delivers it.
  qdrm_instance_select(peer_);
  ASSERT_EQ(PrmSendTo(0, "real", 4, 9, 0), 0);
  qdrm_instance_select(nullptr);
  int delivered = 0;
  // Each node reads only in its own PrmRecv, so the two take turns until the message and the
  // exchanges it needs are through. Selection has to switch along, since each socket belongs to
  // one instance. The loop gives up after 40 rounds with 5 ms of sleep each, about 200 ms.
  for (int i = 0; i < 40 && delivered == 0; ++i) {
    const int rc0 = PrmRecv(s0, buffer, sizeof buffer, 0);
    if (rc0 == PRM_RECV_DELIVERED) {
      ++delivered;
      EXPECT_EQ(std::string(buffer + PRM_HEADER_SIZE, 4), "real");
    }
    qdrm_instance_select(peer_);
    PrmRecv(s1, buffer, sizeof buffer, 0);
    qdrm_instance_select(nullptr);
    ::usleep(5000);
  }
  EXPECT_EQ(delivered, 1);
}

// A queued datagram is read at once; with none queued PrmRecv waits up to
// its time (or only looks, without a buffer) and reads what arrives.
TEST_F(RealUdp, QueuedDatagramsAreReadAtOnceAndAnEmptySocketIsWaitedFor) {
  const uint16_t port = qdrm_test::free_udp_port({"127.0.0.2", "127.0.0.3"});
  ASSERT_NE(port, 0);
  write_services("qdrm " + std::to_string(port) + "/udp\n");
  static_topology me{0, {{ip("127.0.0.2")}, {ip("127.0.0.3")}}};
  ::setenv("QD_NODE_ADDRESS", "127.0.0.2", 1);
  qdrm_topology_set(&me);
  int s0 = -1;
  ASSERT_EQ(PrmInit("qdrm", record, &s0), 0);
  // Node 1's address and the library's port, as a peer sends from.
  const int peer = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in pa = address_of("127.0.0.3", htons(port));
  ASSERT_EQ(::bind(peer, reinterpret_cast<sockaddr*>(&pa), sizeof pa), 0);
  const sockaddr_in to = address_of("127.0.0.2", htons(port));
  auto datagram = [](const std::string& text) {
    return qdrm_test::sealed(
        header_bytes(1, 0, PRM_TYPE_DATA, static_cast<int>(text.size()), PRM_FLAG_UNSEQUENCED) +
        text);
  };
  auto send = [&](const std::string& bytes) {
    return ::sendto(peer, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                    sizeof to) == static_cast<ssize_t>(bytes.size());
  };
  char buffer[2000];
  // Reads three characters, so the texts compared in this test have exactly three.
  auto text_of = [&] { return std::string(buffer + PRM_HEADER_SIZE, 3); };

  EXPECT_EQ(PrmRecv(s0, buffer, sizeof buffer, 0), PRM_RECV_TIMEOUT);
  ASSERT_TRUE(send(datagram("one")));
  ASSERT_TRUE(send(datagram("two")));
  // Looking leaves the datagram queued; then both are read in order.
  EXPECT_EQ(PrmRecv(s0, nullptr, 0, 5), PRM_RECV_READY);
  ASSERT_EQ(PrmRecv(s0, buffer, sizeof buffer, 0), PRM_RECV_DELIVERED);
  EXPECT_EQ(text_of(), "one");
  ASSERT_EQ(PrmRecv(s0, buffer, sizeof buffer, 0), PRM_RECV_DELIVERED);
  EXPECT_EQ(text_of(), "two");
  EXPECT_EQ(PrmRecv(s0, buffer, sizeof buffer, 0), PRM_RECV_TIMEOUT);
  // Longer than the buffer: consumed and refused.
  ASSERT_TRUE(send(datagram(std::string(100, 'x'))));
  // The datagram has 56 + 100 + 32 = 188 bytes against room for 80. The timeout on the next line
  // shows that nothing of it stays queued.
  EXPECT_EQ(PrmRecv(s0, buffer, 80, 5), PRM_RECV_TOO_LARGE);
  EXPECT_EQ(PrmRecv(s0, buffer, sizeof buffer, 0), PRM_RECV_TIMEOUT);
  // Nothing queued when the read starts: it waits for the datagram.
  std::thread later([&] {
    // Gives PrmRecv time to start waiting. Should the datagram come first after all, it is simply
    // queued and the test still passes.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    send(datagram("new"));
  });
  const int rc = PrmRecv(s0, buffer, sizeof buffer, 10);
  // Joined before the assertion: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the process.
  later.join();
  ASSERT_EQ(rc, PRM_RECV_DELIVERED);
  EXPECT_EQ(text_of(), "new");
  ::close(peer);
}

}  // namespace
