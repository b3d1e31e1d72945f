// The stand-in topology daemon's configuration file: a valid file and the
// lines it must refuse.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "qdtsd_conf.h"

namespace {

const std::string kBase =
    "# two nodes\n"
    "server qdtsd_x\n"
    "my_node 1\n"
    "nodes 2\n"
    "adapters_per_node 2\n"
    "port 1025\n"
    "network 0 front ethernet   # the public side\n"
    "network 1 back token\n"
    "adapter 0 0 127.0.0.2 0 en0\n"
    "adapter 1 1 127.0.0.5 1 tr7\n";

TEST(QdtsdConfTest, ValidFile) {
  qdtsd::conf c;
  std::string error;
  ASSERT_TRUE(qdtsd::parse_conf(kBase, &c, &error)) << error;
  EXPECT_EQ(c.server, "qdtsd_x");
  // The text sets neither the segment names nor the interval and missed count, so the values
  // checked here are the parser's defaults.
  EXPECT_EQ(c.config_segment, "default_config");
  EXPECT_EQ(c.route_segment, "default_route");
  EXPECT_EQ(c.my_node, 1);
  // Places are numbered node * adapters_per_node + column: 2 nodes with 2 columns give 4 places,
  // and "adapter 1 1" lands at 1 * 2 + 1 = 3. Places 1 and 2 have no adapter line and stay
  // unconfigured.
  EXPECT_EQ(c.adapter_count(), 4);
  EXPECT_EQ(c.interval_ms, 1000);
  EXPECT_EQ(c.missed, 4);
  ASSERT_EQ(c.networks.size(), 2u);
  EXPECT_EQ(c.networks[1].type, "token");
  EXPECT_TRUE(c.configured(0));
  EXPECT_FALSE(c.configured(1));
  EXPECT_FALSE(c.configured(2));
  ASSERT_TRUE(c.configured(3));
  in_addr a;
  inet_pton(AF_INET, "127.0.0.5", &a);
  EXPECT_EQ(c.adapters[3].address, a.s_addr);
  EXPECT_EQ(c.adapters[3].network, 1);
  // The instance is the number at the end of the interface name: 7 from tr7, 0 from en0.
  EXPECT_EQ(c.adapters[3].instance, 7);
  EXPECT_EQ(c.adapters[0].instance, 0);
}

TEST(QdtsdConfTest, RefusedFiles) {
  struct row {
    const char* what;
    std::string text;
    const char* reason;
  } rows[] = {
      {"unknown key", kBase + "colour blue\n", "line 11"},
      {"missing port", "my_node 0\nnodes 1\nadapters_per_node 1\n", "required"},
      {"my node beyond nodes", "my_node 2\nnodes 2\nadapters_per_node 1\nport 9\n", "beyond"},
      {"nodes over 1025", "my_node 0\nnodes 1026\nadapters_per_node 1\nport 9\n", "line 2"},
      {"over 6150 places", "my_node 0\nnodes 1000\nadapters_per_node 7\nport 9\n", "6150"},
      {"port 0", "port 0\n", "line 1"},
      {"port 65536", "port 65536\n", "line 1"},
      {"adapter column out of range", kBase + "adapter 1 2 127.0.0.9 0 en0\n", "line 11"},
      {"bad address", kBase + "adapter 1 0 127.0.0 0 en0\n", "line 11"},
      {"same place twice", kBase + "adapter 0 0 127.0.0.9 0 en0\n", "line 11"},
      {"same address twice", kBase + "adapter 1 0 127.0.0.2 0 en0\n", "line 11"},
      {"long adapter type", kBase + "adapter 1 0 127.0.0.9 0 abcdefghij\n", "line 11"},
      {"network 16", kBase + "network 16 x y\n", "line 11"},
      {"network twice", kBase + "network 0 again ethernet\n", "line 11"},
      {"trailing words", kBase + "nodes 2 3\n", "line 11"},
  };
  for (const auto& r : rows) {
    qdtsd::conf c;
    std::string error;
    EXPECT_FALSE(qdtsd::parse_conf(r.text, &c, &error)) << r.what;
    EXPECT_NE(error.find(r.reason), std::string::npos) << r.what << ": " << error;
  }
}

TEST(QdtsdConfTest, PortLimitsAreAccepted) {
  // Both ends of the accepted range, next to the refused 0 and 65536, and the values around 32767,
  // where a signed 16-bit port would turn negative.
  for (int port : {1, 1024, 1025, 32767, 32768, 65535}) {
    qdtsd::conf c;
    std::string error;
    EXPECT_TRUE(qdtsd::parse_conf(
        "my_node 0\nnodes 1\nadapters_per_node 1\nport " + std::to_string(port) + "\n", &c, &error))
        << port;
    EXPECT_EQ(c.port, port);
  }
}

TEST(QdtsdConfTest, WriteRoutesSkipsZeroAndMarksOnlyValidEntries) {
  alignas(4) char config[16] = {};
  alignas(4) char routes[3 * 52] = {};
  uint32_t max = 0xFFFFFFFFu;
  // The first config word holds the sequence number. One more than 0xFFFFFFFF is 0, which is
  // skipped, so the next number is 1.
  memcpy(config, &max, 4);
  std::vector<qdtsd::route> r(3);
  r[1].count = 2;
  r[1].address[0] = 7;
  // Route entries are 52 bytes apart. Entry 1 is the one flagged valid, so its first word becomes
  // 1 and its count follows at offset 4, while entry 0 keeps 0.
  const uint32_t seq = qdtsd::write_routes(config, routes, 3, r, {false, true, false});
  EXPECT_EQ(seq, 1u);  // wraps past 0
  uint32_t w[2], e0, e1;
  memcpy(w, config, 8);
  EXPECT_EQ(w[0], 1u);
  EXPECT_EQ(w[1], 1u);
  memcpy(&e0, routes, 4);
  memcpy(&e1, routes + 52, 4);
  EXPECT_EQ(e0, 0u);
  EXPECT_EQ(e1, 1u);
  int16_t count;
  memcpy(&count, routes + 52 + 4, 2);
  EXPECT_EQ(count, 2);
}

}  // namespace

// The beat ring: each place beats to ceil(log2 m) others and hears from as
// many (a cost per node that grows no faster), and a beat's news reaches
// every other place within that many relays.
TEST(QdtsdConfTest, RingTargetsReachEveryPlaceInLogarithmicHops) {
  // A lone place has nobody to beat to, and a place number outside the ring gets an empty list
  // too.
  EXPECT_TRUE(qdtsd::ring_targets(1, 0).empty());
  EXPECT_TRUE(qdtsd::ring_targets(3, 3).empty());
  EXPECT_EQ(qdtsd::ring_targets(3, 2), (std::vector<int>{0, 1}));
  // Targets are self plus each power of two below m, modulo m: from 7 in a ring of 9 the sums 8,
  // 9, 11 and 15 give 8, 0, 2 and 6.
  EXPECT_EQ(qdtsd::ring_targets(9, 7), (std::vector<int>{8, 0, 2, 6}));
  for (int m : {2, 3, 9, 17, 31, 64, 1025}) {
    SCOPED_TRACE(m);
    // Becomes ceil(log2 m): 4 for m = 9, 11 for m = 1025.
    int fan = 0;
    while ((1 << fan) < m) ++fan;
    std::vector<int> heard(static_cast<size_t>(m), 0);
    for (int self = 0; self < m; ++self) {
      const auto to = qdtsd::ring_targets(m, self);
      ASSERT_EQ(static_cast<int>(to.size()), fan);
      for (int t : to) {
        EXPECT_NE(t, self);
        ++heard[static_cast<size_t>(t)];
      }
    }
    for (int h : heard) EXPECT_EQ(h, fan);
    // Hops from place 0 to each place, breadth first.
    std::vector<int> hops(static_cast<size_t>(m), -1);
    // The -1 of the other places means not reached yet. It keeps a place from being queued twice,
    // so the search ends, and a place still at -1 fails the check for h >= 0.
    hops[0] = 0;
    std::vector<int> front{0};
    while (!front.empty()) {
      std::vector<int> next;
      for (int p : front)
        for (int t : qdtsd::ring_targets(m, p))
          if (hops[static_cast<size_t>(t)] < 0) {
            hops[static_cast<size_t>(t)] = hops[static_cast<size_t>(p)] + 1;
            next.push_back(t);
          }
      front = next;
    }
    for (int h : hops) {
      EXPECT_GE(h, 0);
      EXPECT_LE(h, fan);
    }
  }
}
