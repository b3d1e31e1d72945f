// The cluster API library linked at build time (attached before main, as
// a program of the product links it): the resource services' batches of
// state changes over a connection of their own, against the scripted
// cluster service.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <deque>
#include <string>

#include "qdgl_utf.h"
#include "qdtest.h"
#include "wygb.h"
#include "wyqd_clusapi.h"
#include "wyqd_ha_rpc_client.h"

namespace {

wygb_state_changed::wide wide(const char* s) {
  return qdgl_str_to_qdgl_uni(qdgl_ntarray_of<char, 0>(s));
}

TEST(ClusapiLinked, StateChangeBatchesKeepTheirOrderAndTheServiceCode) {
  std::string dir = qdtest::node_dir("clusapi_linked" + std::to_string(getpid()));
  std::string log = dir + "/server.log", script = dir + "/server.script";
  qdtest::write_file(log, "");
  // One reply code per line, used up in order by the three calls below; 543490048 is 0x20650000.
  qdtest::write_file(script, "5013\n543490048\n0\n");
  // A ready file left from an earlier run would end the wait below before this server is up.
  unlink((log + ".ready").c_str());
  std::string port = std::to_string(qdtest::free_port());
  pid_t server = qdtest::spawn(qdtest::test_bin("wyqd_script_server"), {port, log, script});
  ASSERT_TRUE(qdtest::wait_until([&] { return qdtest::exists(log + ".ready"); }, 10000));
  {
    // The block ends the connection before the log is read and the server killed.
    wyqd_ha_rpc_client connection(port.c_str(), true);
    std::deque<wygb_state_changed> batch;
    batch.emplace_back(wygb_state_changed::Resource, wide("{r1}"), wide("r1"), 2,
                       wygb_state_changed::ClusterServiceStores);
    batch.emplace_back(wygb_state_changed::Group, wide("{g1}"), wide("g1"), 0);
    batch.emplace_back(wygb_state_changed::Node, wide("{n1}"), wide("n1"), 1);
    EXPECT_EQ(5013, qd_rs_state_changed(batch, connection));
    EXPECT_EQ(0x20650000, qd_rs_state_changed(batch, connection));  // unmapped
    EXPECT_EQ(0, qd_rs_state_changed({}, connection));
    EXPECT_EQ(3u, batch.size());
  }
  std::string all = qdtest::read_file(log);
  std::vector<std::string> lines;
  size_t at = 0;
  for (size_t nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(all.substr(at, nl - at));
  ASSERT_GE(lines.size(), 4u);
  size_t q = lines[0].find('"');
  // The first line's quoted text, quotes included, recurs in the requests checked below: quotes at
  // 5 and 10 give substr(5, 6).
  std::string u = lines[0].substr(q, lines[0].find('"', q + 1) - q + 1);
  // 17367042 is command 0x1090002. The 3 is the batch's size; each entry then has its kind, its
  // two texts, its state and a last field, 0 for ClusterServiceStores and 1 where that argument
  // was left out.
  EXPECT_EQ("17367042 2 " + u + " 1 3 0 \"{r1}\" \"r1\" 2 0 1 \"{g1}\" \"g1\" 0 1 2 \"{n1}\" \"n1\" 1 1",
            lines[1]);
  // The third call's empty batch is still sent, with size 0; lines[2] belongs to the second call.
  EXPECT_EQ("17367042 4 " + u + " 1 0", lines[3]);
  kill(server, SIGKILL);
  qdtest::wait_child(server, 5000);
}

}  // namespace
