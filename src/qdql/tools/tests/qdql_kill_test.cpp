// A writer killed with SIGKILL at random points of a stream of committed
// changes, 50 times: the shell qdqlsh writing in process scope (the shell is
// killed), and the shell writing through the database daemon in computer
// scope (the daemon is killed).  After each kill the file is opened again
// and must hold every change the shell acknowledged ("done"), each once,
// and nothing else but possibly the one change in flight when the kill came.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qdqld_testnode.h"
#include "qdtest.h"

namespace {

constexpr int kRounds = 50;
constexpr int kLineMs = 10000;

class KilledWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* dir = getenv("QD_INSTANCE_DIR");
    ASSERT_TRUE(dir && *dir);
    dir_ = dir;
    ASSERT_EQ(chdir(dir), 0);
  }

  // An empty database file with table t; its full path (the database
  // daemon serves files under the node's configuration directory only).
  std::string make_db(const std::string& name) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        << "t (\r\n    n INTEGER) {\r\n}\r\n\r\n;\r\n";
    return path;
  }

  // The values of t's column n, read by a shell of its own in process
  // scope (a reopen of the file); false when the shell failed.
  static bool read_back(const std::string& path, std::vector<int>& values) {
    values.clear();
    qdtest::line_child sh(qdtest::bin("qdqlsh"), {path, "process"});
    if (!sh.started() || !sh.send("select n from t")) return false;
    sh.close_input();
    std::string line;
    while (sh.next_line(line, kLineMs) == qdtest::line_child::got_line) {
      std::string digits;
      for (char c : line)
        if (c != ' ' && c != '\r') digits += c;
      if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos)
        values.push_back(std::stoi(digits));
    }
    return qdtest::wait_child(sh.pid(), kLineMs) == 0;
  }

  // Streams inserts of increasing values through a shell; kill ends the
  // writer after a random number of acknowledged changes and a random
  // pause, while one more change is on its way.  Returns the number of the
  // change in flight.
  template <class Kill>
  int stream_and_kill(qdtest::line_child& sh, std::mt19937& rng, int& next, Kill kill) {
    const int acks = static_cast<int>(rng() % 8);
    std::string line;
    for (int i = 0; i < acks; ++i) {
      EXPECT_TRUE(sh.send("insert into t (n) values (" + std::to_string(next) + ")"));
      bool done = false;
      while (!done && sh.next_line(line, kLineMs) == qdtest::line_child::got_line)
        done = line.find("done") != std::string::npos;
      EXPECT_TRUE(done) << "change " << next << " not acknowledged";
      if (!done) return next;
      acknowledged_.push_back(next++);
    }
    const int in_flight = next++;
    sh.send("insert into t (n) values (" + std::to_string(in_flight) + ")");
    usleep(static_cast<useconds_t>(rng() % 3000));
    kill();
    return in_flight;
  }

  // Every acknowledged change once; else only changes that were in flight.
  void expect_acknowledged(const std::string& path, const std::vector<int>& in_flight) {
    std::vector<int> values;
    ASSERT_TRUE(read_back(path, values)) << "the file did not open again";
    std::map<int, int> seen;
    for (int v : values) ++seen[v];
    for (int a : acknowledged_) EXPECT_EQ(seen[a], 1) << "acknowledged change " << a;
    for (const auto& [v, count] : seen) {
      const bool acked =
          std::find(acknowledged_.begin(), acknowledged_.end(), v) != acknowledged_.end();
      const bool flying = std::find(in_flight.begin(), in_flight.end(), v) != in_flight.end();
      EXPECT_TRUE(acked || (flying && count == 1)) << "change " << v << " seen " << count;
    }
  }

  // kRounds rounds on the file name: a shell in scope streams changes,
  // kill(shell) ends the writer, the shell goes, the file is read back.
  // start() runs before each round and must succeed.
  template <class Start, class Kill>
  void rounds(const std::string& name, const char* scope, unsigned seed, Start start, Kill kill) {
    const std::string path = make_db(name);
    std::mt19937 rng(seed);
    std::vector<int> in_flight;
    int next = 0;
    for (int round = 0; round < kRounds && !HasFailure(); ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      ASSERT_TRUE(start());
      {
        qdtest::line_child sh(qdtest::bin("qdqlsh"), {path, scope});
        ASSERT_TRUE(sh.started());
        in_flight.push_back(stream_and_kill(sh, rng, next, [&] { kill(sh); }));
        ::kill(sh.pid(), SIGKILL);
        qdtest::wait_child(sh.pid(), kLineMs);
      }
      expect_acknowledged(path, in_flight);
    }
    RecordProperty("acknowledged", static_cast<int>(acknowledged_.size()));
  }

  std::string dir_;
  std::vector<int> acknowledged_;
};

TEST_F(KilledWriter, TheShellKilledMidStreamLosesNoAcknowledgedChange) {
  rounds(
      "shell.cfg", "process", 26, [] { return true; },
      [](qdtest::line_child& sh) { ::kill(sh.pid(), SIGKILL); });
}

TEST_F(KilledWriter, TheDaemonKilledMidStreamLosesNoAcknowledgedChange) {
  qdqld_test::test_node node;
  rounds(
      "config/daemon.cfg", "computer", 27, [&] { return node.start(); },
      [&](qdtest::line_child&) { node.kill(); });
}

}  // namespace
