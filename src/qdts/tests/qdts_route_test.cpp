// Route reads against a writer that rewrites the route entries as fast as
// it can, in the stand-in daemon's order: a route read is either refused or
// one that the writer wrote whole, never a mix of two.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <thread>

#include "qdts.h"
#include "qdts_test_util.h"
#include "qdtsd_conf.h"

using namespace qdts_test;

namespace {

constexpr const char* kServer = "qdts_routes";
constexpr int kNodes = 4;

// Route k: count 1 + k % 11, flag k % 2, every address k.
qdtsd::route route_for(uint32_t k) {
  qdtsd::route r;
  r.count = static_cast<int16_t>(1 + k % 11);
  r.flag = static_cast<int16_t>(k % 2);
  for (auto& a : r.address) a = k;
  return r;
}

TEST(RouteReadTest, FastWriterNeverYieldsAMixedRoute) {
  write_settings(kServer);
  fake_daemon daemon(kServer, config_message({}), kNodes);
  ASSERT_EQ(hb_init(), HB_SUCCESS);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> updates{0};
  std::thread writer([&] {
    std::vector<qdtsd::route> routes(kNodes);
    const std::vector<bool> valid(kNodes, true);
    for (uint32_t k = 1; !stop && k < 2000000000u; ++k) {
      for (int n = 0; n < kNodes; ++n) routes[n] = route_for(k * kNodes + n);
      qdtsd::write_routes(daemon.config_segment(), daemon.route_segment(), kNodes, routes, valid);
      ++updates;
    }
  });
  int mixed = 0, read = 0, refused = 0, not_ip = 0;
  for (int i = 0; i < 1000000; ++i) {
    const short node = static_cast<short>(i % kNodes);
    uint32_t route[11];
    short count = -1;
    if (hb_read_ip_route(node, route, &count) != HB_SUCCESS) {
      if (hb_get_errno() == HB_ENOTIP)
        ++not_ip;
      else
        ++refused;
      continue;
    }
    ++read;
    bool whole = route[0] % kNodes == static_cast<uint32_t>(node) &&
                 static_cast<uint32_t>(count) == 1 + route[0] % 11 && route[0] % 2 == 0;
    for (int k = 1; k < 11; ++k) whole = whole && route[k] == route[0];
    if (!whole) ++mixed;
  }
  stop = true;
  writer.join();
  EXPECT_EQ(mixed, 0);
  EXPECT_GT(read, 0);
  EXPECT_GT(updates.load(), 1000u);
  std::printf("routes read %d, not IP %d, refused %d, updates %llu\n", read, not_ip, refused,
              static_cast<unsigned long long>(updates.load()));
  hb_terminate();
}

TEST(RouteReadTest, WriterOrderLeavesDeadNodesStale) {
  write_settings(kServer);
  fake_daemon daemon(kServer, config_message({}), kNodes);
  ASSERT_EQ(hb_init(), HB_SUCCESS);
  std::vector<qdtsd::route> routes(kNodes);
  routes[1] = route_for(8);
  routes[2] = route_for(10);
  const uint32_t seq = qdtsd::write_routes(daemon.config_segment(), daemon.route_segment(), kNodes,
                                           routes, {false, true, true, false});
  EXPECT_NE(seq, 0u);
  uint32_t words[2];
  memcpy(words, daemon.config_segment(), 8);
  EXPECT_EQ(words[0], seq);
  EXPECT_EQ(words[1], seq);
  uint32_t route[11];
  short count;
  ASSERT_EQ(hb_read_ip_route(1, route, &count), HB_SUCCESS);
  EXPECT_EQ(count, 1 + 8 % 11);
  EXPECT_EQ(route[0], 8u);
  // Node 2 stays valid while the next update leaves it out: then it is stale.
  qdtsd::write_routes(daemon.config_segment(), daemon.route_segment(), kNodes, routes,
                      {false, true, false, false});
  EXPECT_EQ(hb_read_ip_route(2, route, &count), HB_FAILURE);
  EXPECT_EQ(hb_get_errno(), HB_ENOROUTE);
  EXPECT_EQ(hb_read_ip_route(0, route, &count), HB_FAILURE);
  EXPECT_EQ(hb_get_errno(), HB_ENOROUTE);
  hb_terminate();
}

}  // namespace
