// The fault shim over real UDP sockets on 127.0.0.2 (this node) and
// 127.0.0.3: its table file, changed while it runs, drops, duplicates,
// delays, reorders and cuts what node 2 sends to node 3, and nothing else.
#include <arpa/inet.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "net_shim.h"
#include "qdrm_seams.h"
#include "qdtest.h"
#include "qdwin/node.h"

namespace {

// Drives the installed shim between two loopback sockets: out_, opened through the shim on node
// 2's address, and in_, a plain socket on node 3's. A test writes its faults with Table, sends
// consecutive integers with Send and collects them with Received; as each datagram carries its own
// number, loss, doubling and overtaking show in the list that comes back. Setup must install the
// shim before it takes it as shim_, and a test must call Table before the sends it should affect.
// The NetShimTable test at the end uses no sockets and checks only the table's text form.
class NetShim : public ::testing::Test {
 protected:
  void SetUp() override {
    table_ = qdwin::instance_dir() + "/net_shim.conf";
    setenv(kGsdNetShimFileEnv, table_.c_str(), 1);
    setenv("QD_NODE_ADDRESS", "127.0.0.2", 1);
    ASSERT_TRUE(gsd_net_shim_install());
    // The swap hands back the net that was in place; the check below makes sure it is not the
    // default one, which would apply no faults.
    shim_ = qdrm_net_set(nullptr);  // the shim, used directly
    ASSERT_NE(shim_, qdrm_net_default());
    const auto ports = qdtest::free_ports(2, SOCK_DGRAM, {"127.0.0.2", "127.0.0.3"});
    int error = 0, step = 0;
    out_ = shim_->open(htons(ports[0]), &error, &step);
    ASSERT_GE(out_, 0) << error;
    in_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    to_.sin_family = AF_INET;
    // to_ serves twice: in_ binds to it here, and Send uses it as the destination.
    to_.sin_port = htons(ports[1]);
    to_.sin_addr.s_addr = inet_addr("127.0.0.3");
    ASSERT_EQ(bind(in_, reinterpret_cast<sockaddr*>(&to_), sizeof to_), 0);
  }
  void TearDown() override {
    // Also runs when an assertion in SetUp fails; out_ is then still -1 if shim_ was never set, so
    // the null pointer is not used.
    if (out_ >= 0) shim_->close(out_);
    if (in_ >= 0) close(in_);
    unsetenv(kGsdNetShimFileEnv);
  }

  // Writes the table as the harness does: whole, then renamed into place.
  void Table(const std::string& links) {
    // The node lines tie the addresses to the numbers that the link rules use.
    const std::string text = "node 2 127.0.0.2\nnode 3 127.0.0.3\n" + links;
    ASSERT_TRUE(qdtest::write_file(table_ + ".new", text));
    ASSERT_EQ(rename((table_ + ".new").c_str(), table_.c_str()), 0);
    usleep(3000);  // past the shim's next look
  }

  void Send(int count, int first = 0) {
    for (int i = first; i < first + count; ++i) {
      int error = 0;
      // A dropped or cut datagram must return 0 too. A failed assertion leaves only Send, not the
      // test that called it.
      ASSERT_EQ(shim_->send(out_, &i, sizeof i, to_, &error), 0);
    }
  }

  // Everything that arrives within quiet_ms of the last datagram.
  std::vector<int> Received(int quiet_ms = 150) {
    std::vector<int> got;
    for (int rounds = 0; rounds < 100000; ++rounds) {
      pollfd p{in_, POLLIN, 0};
      // The wait starts anew for each datagram, so quiet_ms must be longer than any delay the
      // table sets, or late ones are missed.
      if (poll(&p, 1, quiet_ms) <= 0) break;
      int v = -1;
      if (recv(in_, &v, sizeof v, 0) == sizeof v) got.push_back(v);
    }
    return got;
  }

  std::string table_;
  qdrm_net* shim_ = nullptr;
  int out_ = -1, in_ = -1;
  sockaddr_in to_{};
};

TEST_F(NetShim, WithoutATableEverythingPassesOnce) {
  Send(50);
  const auto got = Received();
  ASSERT_EQ(got.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(got[i], i);
}

TEST_F(NetShim, DropsDuplicatesAndCutsAsTheTableSaysAndTakesItsChanges) {
  Table("link 2 3 drop=100\n");
  Send(20);
  EXPECT_TRUE(Received(50).empty());

  Table("link * * dup=100\n");
  Send(10);
  EXPECT_EQ(Received().size(), 20u);

  // A later line overrides an earlier one for the pairs it matches.
  Table("link * * dup=100\nlink 2 3 cut=1\n");
  // The counts run on across tests, so only the difference is checked.
  const auto before = gsd_net_shim_get_counts();
  Send(10);
  EXPECT_TRUE(Received(50).empty());
  EXPECT_EQ(gsd_net_shim_get_counts().cut - before.cut, 10u);

  // A link of other nodes leaves this one alone; the heal takes at once.
  Table("link 3 2 cut=1\nlink 2 4 cut=1\n");
  Send(10);
  EXPECT_EQ(Received().size(), 10u);
}

TEST_F(NetShim, AFileThatDoesNotParseKeepsTheOldTable) {
  Table("link 2 3 cut=1\n");
  // Without this send the bad table could replace the cut before the shim had read it, leaving no
  // old table to keep.
  Send(1);  // the shim takes the cut
  Table("link 2 3 cut=maybe\n");
  Send(5);
  EXPECT_TRUE(Received(50).empty());
  ASSERT_EQ(unlink(table_.c_str()), 0);  // no file: no faults
  usleep(3000);
  Send(5);
  EXPECT_EQ(Received().size(), 5u);
}

TEST_F(NetShim, DelaysAndReordersWithoutLosing) {
  Table("link 2 3 delay=80\n");
  // Taken before the send, so the measured time cannot come out shorter than the real delay.
  const auto start = std::chrono::steady_clock::now();
  Send(1);
  pollfd p{in_, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(80))
      << "arrived before its delay";
  // poll left the datagram in the socket; reading it now also shows that no second copy follows.
  ASSERT_EQ(Received(100).size(), 1u);

  Table("link 2 3 reorder=30 hold=20 jitter=2\n");
  Send(200);
  auto got = Received(300);
  ASSERT_EQ(got.size(), 200u);
  bool overtaken = false;
  for (size_t i = 1; i < got.size(); ++i) overtaken |= got[i] < got[i - 1];
  EXPECT_TRUE(overtaken);
  // The size alone would miss one lost and one doubled: 0, 1, 1, 3 has four entries but no 2.
  // Sorted, each value must equal its index.
  std::sort(got.begin(), got.end());
  for (int i = 0; i < 200; ++i) EXPECT_EQ(got[i], i);

  // Closing the socket drops what is still held for it.
  Table("link 2 3 delay=100\n");
  Send(5);
  shim_->close(out_);
  out_ = -1;
  // Waits well past the 100 ms delay, so a datagram still sent after the close would be seen.
  EXPECT_TRUE(Received(250).empty());
}

TEST(NetShimTable, ParsesWhatItFormatsAndRefusesBadLines) {
  gsd_net_table t;
  t.nodes = {{1, "127.0.0.1"}, {8, "127.0.0.8"}};
  gsd_link_fault f;
  f.drop = 20;
  f.dup = 5;
  f.delay_ms = 7;
  f.jitter_ms = 3;
  f.reorder = 10;
  f.hold_ms = 40;
  t.rules.push_back({1, 8, f});
  gsd_link_fault cut;
  cut.cut = true;
  // -1 as the sender matches any node, so fault(8, 1) below finds this cut, while (8, 2) matches
  // no rule and gets the default.
  t.rules.push_back({-1, 1, cut});
  gsd_net_table back;
  std::string error;
  ASSERT_TRUE(gsd_net_table_parse(gsd_net_table_format(t), &back, &error)) << error;
  EXPECT_EQ(back.nodes, t.nodes);
  EXPECT_EQ(back.fault(1, 8), f);
  EXPECT_EQ(back.fault(8, 1), cut);
  EXPECT_EQ(back.fault(8, 2), gsd_link_fault{});

  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"node 1\n", "line 1: expected \"node N ADDRESS\""},
      {"node 2048 127.0.0.1\n", "line 1: expected \"node N ADDRESS\""},
      {"\nnode 1 127.0.0.300\n", "line 2: expected \"node N ADDRESS\""},
      {"link 1\n", "line 1: expected \"link FROM TO KEY=VALUE ...\""},
      {"link 1 x\n", "line 1: expected \"link FROM TO KEY=VALUE ...\""},
      {"link 1 2 drop=101\n", "line 1: bad fault \"drop=101\""},
      {"link 1 2 loss=5\n", "line 1: bad fault \"loss=5\""},
      {"link 1 2 cut=2\n", "line 1: bad fault \"cut=2\""},
      {"link 1 2 delay=-1\n", "line 1: bad fault \"delay=-1\""},
      {"route 1 2\n", "line 1: unknown entry \"route\""},
  };
  for (const Case& c : cases) {
    // Starts with the two rules of t, so a parse that fails halfway but has already altered its
    // output is noticed.
    gsd_net_table out = t;
    EXPECT_FALSE(gsd_net_table_parse(c.text, &out, &error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
    EXPECT_EQ(out.rules.size(), 2u) << "changed on failure";
  }
  EXPECT_TRUE(gsd_net_table_parse("# only a comment\n\n  link * * # all\n", &back, &error));
  // One rule, not three: a successful parse replaces what back held. A link without any KEY=VALUE
  // still counts as a rule.
  EXPECT_EQ(back.rules.size(), 1u);
}

}  // namespace
