// The shared-disk heartbeat: initialisation and formatting of the disk, the
// controls, the heartbeat thread, its failure reports and its termination.
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qdpa.h"
#include "qdpa_blocks.h"
#include "qdpa_fixture.h"
#include "qdpa_test_util.h"
#include "qdtest.h"
#include "qdwin/errors.h"
#include "qdwin/kobj.h"
#include "qdwin/node.h"

namespace {

using namespace qdpa_test;
using std::chrono::milliseconds;

// Drives the library inside the test process against a disk file, then checks the raw sectors, the
// return codes, the log and the recorded status callbacks. Sector 32 holds the cluster block, 33
// the state map, 34 the node map, and a node's own heartbeat block lies at sector 67 plus its
// number. Tests that need disk faults install the shim before qdpa_init and switch its failures on
// and off while the heartbeat thread runs. The library keeps global state, so init and terminate
// must alternate; TearDown ends whatever a test leaves initialised. Most waits poll for a
// condition under a generous limit, and fixed sleeps serve to show that nothing happens.
class QdpaHeartbeat : public qdpa_fixture {
 protected:
  // Uses disk_ because the library keeps the pointer it is given until it is terminated, and the
  // fixture's member outlives TearDown.
  uint32_t init(int node = 0, int nodes = 3) {
    return qdpa_init(node, nodes, disk_.c_str(), callback_recorder::callback);
  }
};

// ---- qdpa_init arguments and state ------------------------------------

struct bad_init {
  const char* what;
  int node;
  int nodes;
  // When false, the case passes a null pointer in place of the disk name; callback below works the
  // same way.
  bool name;
  bool callback;
};

// Each row breaks one rule and keeps the other arguments valid, except that with no nodes at all
// node 0 is out of range too. The largest accepted cluster is 31 nodes, so 32 is the first count
// refused.
TEST_F(QdpaHeartbeat, InitRejectsBadArgumentsBeforeTouchingTheDisk) {
  const bad_init cases[] = {
      {"32 nodes", 0, 32, true, true},       {"negative node", -1, 3, true, true},
      {"node == nodes", 3, 3, true, true},   {"no nodes", 0, 0, true, true},
      {"null disk name", 0, 3, false, true}, {"null callback", 0, 3, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(qdpa_init(c.node, c.nodes, c.name ? disk_.c_str() : nullptr,
                        c.callback ? callback_recorder::callback : nullptr),
              QDPA_RC_INVALID_ARGUMENT);
    EXPECT_EQ(qdpa_api_enable, 0);
  }
  // A format would have filled the cluster block, so a sector that is still all zeros shows that
  // no refused call got as far as writing.
  EXPECT_EQ(read_sector(disk_, 32), std::vector<uint8_t>(kSector));
}

TEST_F(QdpaHeartbeat, SecondInitIsRefusedAndInitAfterTerminateWorks) {
  ASSERT_EQ(init(), QDPA_RC_OK);
  // A second init gets the same code as a call made too early, whether its arguments repeat the
  // first ones or differ. The running instance is left alone, which the successful terminate below
  // confirms.
  EXPECT_EQ(init(), QDPA_RC_NOT_INITIALISED);
  EXPECT_EQ(init(1, 4), QDPA_RC_NOT_INITIALISED);
  ASSERT_EQ(qdpa_terminate(), QDPA_RC_OK);
  EXPECT_EQ(qdpa_terminate(), QDPA_RC_NOT_INITIALISED);
  EXPECT_EQ(init(), QDPA_RC_OK);
}

// The outputs start at -5, a value no call here would store, so that an untouched output can be
// told from one that was written.
TEST_F(QdpaHeartbeat, CallsBeforeInitAreRefused) {
  int ms = -5;
  int result = -5;
  short list[] = {0};
  const std::pair<const char*, std::function<uint32_t()>> calls[] = {
      {"heartbeat_start", [] { return qdpa_heartbeat_start(); }},
      {"heartbeat_stop", [] { return qdpa_heartbeat_stop(); }},
      {"interval_get", [&] { return qdpa_heartbeat_interval_get(&ms); }},
      {"join_timeout_get", [&] { return qdpa_join_timeout_get(&ms); }},
      {"leave_timeout_get", [&] { return qdpa_leave_timeout_get(&ms); }},
      {"interval_set", [] { return qdpa_heartbeat_interval_set(100); }},
      {"join_timeout_set", [] { return qdpa_join_timeout_set(100); }},
      {"leave_timeout_set", [] { return qdpa_leave_timeout_set(100); }},
      {"terminate", [] { return qdpa_terminate(); }},
      {"node_info_update", [&] { return qdpa_node_info_update(1, list); }},
      {"membership_check", [&] { return qdpa_membership_check(0, &result); }},
      {"cluster_info_update", [] { return qdpa_cluster_info_update(); }},
  };
  for (const auto& [what, call] : calls) {
    SCOPED_TRACE(what);
    EXPECT_EQ(call(), QDPA_RC_NOT_INITIALISED);
  }
  EXPECT_EQ(ms, -5);
  // The membership check differs from the getters: it clears its result even when it refuses the
  // call, so a caller that ignores the status reads "not a member" and not a stale value.
  EXPECT_EQ(result, 0);
}

// ---- formatting -------------------------------------------------------

TEST_F(QdpaHeartbeat, FormatsDiskOfAnotherSignatureAndKeepsNodeBlocks) {
  // The 0xAB filling makes each byte's fate visible: formatting must replace bytes 0 to 7, keep 8
  // to 35, write the layout words from 36 to 55 and zero the rest.
  std::vector<uint8_t> cib(kSector, 0xAB);
  std::memcpy(cib.data() + 4, "XXXX", 4);
  write_sector(disk_, 32, cib);
  write_map(disk_, {9, {0, 1, 2, 5}});
  std::vector<uint8_t> pattern(kSector, 0x5A);
  // Covers the blocks of nodes 0 to 2 and the one after them, since formatting must not wipe a
  // heartbeat block.
  for (uint32_t s = 67; s < 71; ++s) write_sector(disk_, s, pattern);

  ASSERT_EQ(init(1, 3), QDPA_RC_OK);

  auto c = read_sector(disk_, 32);
  EXPECT_EQ(le32(c, 0), 2u);
  // The signature is the first four bytes of the disk name as passed to qdpa_init, so the same
  // disk opened under a name that starts differently counts as foreign.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(c.data()) + 4, 4), disk_.substr(0, 4));
  for (size_t i = 8; i < 36; ++i) EXPECT_EQ(c[i], 0xAB) << "kept byte " << i;
  EXPECT_EQ(le32(c, 36), 3u);
  EXPECT_EQ(le32(c, 40), 33u);
  EXPECT_EQ(le32(c, 44), 0u);
  EXPECT_EQ(le32(c, 48), 34u);
  EXPECT_EQ(le32(c, 52), 0u);
  for (size_t i = 56; i < kSector; ++i) ASSERT_EQ(c[i], 0) << "sector rest " << i;

  // The old map with generation 9 must be gone, or a new cluster would start from the members of a
  // former one.
  EXPECT_EQ(read_sector(disk_, 33), std::vector<uint8_t>(kSector));

  auto m = read_sector(disk_, 34);
  std::vector<uint8_t> expected(kSector);
  // A node map entry takes eight bytes and begins with the node's sector: node 2 has its entry at
  // offset 16, holding 69. Entries past the node count stay zero.
  for (uint32_t i = 0; i < 3; ++i) put_le32(expected, 8 * i, 67 + i);
  EXPECT_EQ(m, expected);

  for (uint32_t s = 67; s < 71; ++s) EXPECT_EQ(read_sector(disk_, s), pattern);
}

// A changed node count alone is no reason to format. The word at offset 36 goes from 4 to 3, while
// the state map and the four-entry node map stay as they were.
TEST_F(QdpaHeartbeat, DiskFormattedForAnotherNodeCountGetsOnlyTheCount) {
  ASSERT_EQ(init(0, 4), QDPA_RC_OK);
  ASSERT_EQ(qdpa_terminate(), QDPA_RC_OK);
  write_map(disk_, {7, {0, 1, 2, 3}});
  auto node_map = read_sector(disk_, 34);
  auto before = read_sector(disk_, 32);

  ASSERT_EQ(init(0, 3), QDPA_RC_OK);

  auto after = read_sector(disk_, 32);
  EXPECT_EQ(le32(after, 36), 3u);
  // Patching the one expected change into the old image lets a single comparison cover all the
  // other bytes of the sector.
  put_le32(before, 36, 3);
  EXPECT_EQ(after, before);
  map_image map = read_map(disk_);
  EXPECT_EQ(map.generation, 7u);
  EXPECT_EQ(map.members, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(read_sector(disk_, 34), node_map);
  // Init does not adopt the generation found on the disk: the map says 7, yet the process still
  // starts at 0.
  EXPECT_EQ(currentGeneration, 0u);
}

TEST_F(QdpaHeartbeat, FormattedDiskIsNotFormattedAgain) {
  ASSERT_EQ(init(), QDPA_RC_OK);
  ASSERT_EQ(qdpa_terminate(), QDPA_RC_OK);
  // The map acts as a marker: a second format would reset generation 4 to 0.
  write_map(disk_, {4, {0, 2}});
  ASSERT_EQ(init(), QDPA_RC_OK);
  EXPECT_EQ(read_map(disk_).generation, 4u);
}

TEST_F(QdpaHeartbeat, TornClusterBlockIsFormattedAfresh) {
  // The signature is ours but a layout word is not what formatting writes.
  const std::pair<const char*, size_t> torn[] = {{"format word", 0},
                                                 {"state map sector", 40},
                                                 {"state map zero", 44},
                                                 {"node map sector", 48},
                                                 {"node map zero", 52}};
  // Every round starts from a good disk, because the round before ended with a fresh format. Thus
  // only the word under test is wrong when init reads the block.
  for (const auto& [what, offset] : torn) {
    SCOPED_TRACE(what);
    ASSERT_EQ(init(), QDPA_RC_OK);
    ASSERT_EQ(qdpa_heartbeat_interval_set(10), QDPA_RC_OK);  // a quick end
    ASSERT_EQ(qdpa_terminate(), QDPA_RC_OK);
    auto cib = read_sector(disk_, 32);
    put_le32(cib, offset, 0x7777);
    write_sector(disk_, 32, cib);
    // Generation 5 must fall back to 0 below, which shows that the whole layout was rebuilt and
    // not just the damaged word.
    write_map(disk_, {5, {0, 1}});

    ASSERT_EQ(init(), QDPA_RC_OK);
    auto c = read_sector(disk_, 32);
    EXPECT_EQ(le32(c, 0), 2u);
    EXPECT_EQ(le32(c, 40), 33u);
    EXPECT_EQ(le32(c, 44), 0u);
    EXPECT_EQ(le32(c, 48), 34u);
    EXPECT_EQ(le32(c, 52), 0u);
    EXPECT_EQ(read_map(disk_).generation, 0u);
    ASSERT_EQ(qdpa_heartbeat_interval_set(10), QDPA_RC_OK);
    ASSERT_EQ(qdpa_terminate(), QDPA_RC_OK);
  }
}

// The cluster block has to be written after the maps, as it is what marks a disk as formatted. A
// failure before it leaves sector 32 zero, so the next init starts the format over.
TEST_F(QdpaHeartbeat, FormatCutShortLeavesTheDiskUnformatted) {
  io_shim& shim = install_shim();
  shim.fail_next_writes = 1;  // the first block written: the state map
  EXPECT_EQ(init(), QDPA_RC_FORMAT_WRITE);
  EXPECT_EQ(qdpa_api_enable, 0);
  EXPECT_EQ(log_count("qdpa_init: WriteCSM error"), 1);
  EXPECT_EQ(read_sector(disk_, 32), std::vector<uint8_t>(kSector));
  // The next init formats it.
  ASSERT_EQ(init(), QDPA_RC_OK);
  EXPECT_EQ(le32(read_sector(disk_, 32), 0), 2u);
}

TEST_F(QdpaHeartbeat, DevicePrefixNamesThePathBehindIt) {
  // The escaped literal is the four characters of the device prefix. They fill the signature
  // completely, so no byte of the real path gets into it.
  const std::string name = "\\\\.\\" + disk_;
  ASSERT_EQ(qdpa_init(0, 2, name.c_str(), callback_recorder::callback), QDPA_RC_OK);
  auto c = read_sector(disk_, 32);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(c.data()) + 4, 4), "\\\\.\\");
  ASSERT_EQ(qdpa_terminate(), QDPA_RC_OK);  // while the name is alive
}

TEST_F(QdpaHeartbeat, ShortDiskNameSignatureIsZeroPadded) {
  // A name shorter than four bytes contributes its bytes, then zeros.
  ASSERT_EQ(::chdir(qdwin::instance_dir().c_str()), 0);
  make_disk("d");
  // Static, because the library is still using the name when TearDown terminates it, after the
  // locals of this body are gone.
  static const char kName[] = "d";
  ASSERT_EQ(qdpa_init(0, 2, kName, callback_recorder::callback), QDPA_RC_OK);
  auto c = read_sector(qdwin::instance_dir() + "/d", 32);
  EXPECT_EQ(std::vector<uint8_t>(c.begin() + 4, c.begin() + 8),
            (std::vector<uint8_t>{'d', 0, 0, 0}));
}

// ---- failures of qdpa_init ----------------------------------------------

TEST_F(QdpaHeartbeat, InitDiskFailuresAreReportedAndLeaveNothingBehind) {
  struct failure {
    const char* what;
    std::function<void()> arrange;
    std::string disk;
    uint32_t rc;
    std::vector<std::string> logged;
  };
  const std::string missing = disk_ + ".missing";
  // Too short to contain sector 32, so opening succeeds and the first read fails.
  const std::string shorter = make_disk("short.disk", 30);
  io_shim& shim = install_shim();
  const failure cases[] = {
      {"missing disk",
       [] {},
       missing,
       QDPA_RC_DISK_IO,
       {"OpenQdpaDisk, GetDiskFreeSpace error 2 when opening disk " + missing,
        "qdpa_init : OpenQdpaDisk error"}},
      {"open refused",
       [&] { shim.fail_open = true; },
       disk_,
       QDPA_RC_DISK_IO,
       {"OpenQdpaDisk, CreateFile error 5", "qdpa_init : OpenQdpaDisk error"}},
      {"disk shorter than its blocks",
       [] {},
       shorter,
       QDPA_RC_DISK_IO,
       {"ReadCIB: ReadFile error 38", "qdpa_init : ReadCIB error"}},
      {"read error",
       [&] { shim.fail_read = true; },
       disk_,
       QDPA_RC_DISK_IO,
       {"ReadCIB: ReadFile error 1117", "qdpa_init : ReadCIB error"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    shim.fail_open = false;
    shim.fail_read = false;
    // Both switches are cleared before the case sets its own, so a fault never carries over from
    // the case before.
    c.arrange();
    EXPECT_EQ(qdpa_init(0, 3, c.disk.c_str(), callback_recorder::callback), c.rc);
    EXPECT_EQ(qdpa_api_enable, 0);
    EXPECT_EQ(htbtNIBp, nullptr);
    // Two cases share each closing qdpa_init line, so the check asks for at least one match and
    // not for an exact count.
    for (const auto& text : c.logged) EXPECT_GE(log_count(text), 1) << text;
  }
  shim.fail_open = false;
  shim.fail_read = false;
  // After all the failures a plain init must still work, which it could not if one of them had
  // left the library half initialised.
  EXPECT_EQ(init(), QDPA_RC_OK);
}

// ---- controls -----------------------------------------------------------

TEST_F(QdpaHeartbeat, IntervalAndTimeoutsHaveDefaultsAndRefuseNonPositiveValues) {
  ASSERT_EQ(init(), QDPA_RC_OK);
  // The counts follow from the defaults, one retry per two intervals: 10000 / (2 * 1000) = 5 for
  // joining and 60000 / (2 * 1000) = 30 for leaving.
  EXPECT_EQ(join_retries, 5);
  EXPECT_EQ(leave_retries, 30);
  struct control {
    const char* what;
    uint32_t (*get)(int*);
    uint32_t (*set)(int);
    int fallback;
  };
  const control controls[] = {
      {"interval", qdpa_heartbeat_interval_get, qdpa_heartbeat_interval_set, 1000},
      {"join timeout", qdpa_join_timeout_get, qdpa_join_timeout_set, 10000},
      {"leave timeout", qdpa_leave_timeout_get, qdpa_leave_timeout_set, 60000},
  };
  for (const auto& c : controls) {
    SCOPED_TRACE(c.what);
    int ms = 0;
    ASSERT_EQ(c.get(&ms), QDPA_RC_OK);
    EXPECT_EQ(ms, c.fallback);
    EXPECT_EQ(c.get(nullptr), QDPA_RC_INVALID_ARGUMENT);
    // Zero is refused like a negative value, and neither may disturb the stored one.
    EXPECT_EQ(c.set(0), QDPA_RC_INVALID_ARGUMENT);
    EXPECT_EQ(c.set(-20), QDPA_RC_INVALID_ARGUMENT);
    ASSERT_EQ(c.set(1234), QDPA_RC_OK);
    ASSERT_EQ(c.get(&ms), QDPA_RC_OK);
    EXPECT_EQ(ms, 1234);
  }
  // Setting does not recompute the retry counts.
  EXPECT_EQ(join_retries, 5);
  EXPECT_EQ(leave_retries, 30);

  ASSERT_EQ(qdpa_terminate(), QDPA_RC_OK);
  // Values set earlier do not survive terminate; a new init brings the defaults back.
  ASSERT_EQ(init(), QDPA_RC_OK);
  for (const auto& c : controls) {
    int ms = 0;
    ASSERT_EQ(c.get(&ms), QDPA_RC_OK);
    EXPECT_EQ(ms, c.fallback) << c.what;
  }
}

// ---- the heartbeat thread ---------------------------------------------

TEST_F(QdpaHeartbeat, CounterMovesWhileStartedAndStaysAfterStop) {
  constexpr int kInterval = 20;
  ASSERT_EQ(init(1, 3), QDPA_RC_OK);
  ASSERT_EQ(qdpa_heartbeat_interval_set(kInterval), QDPA_RC_OK);
  // Init already starts the thread, but it must not write before qdpa_heartbeat_start. Five
  // intervals give it ample chance to do so wrongly.
  std::this_thread::sleep_for(milliseconds(5 * kInterval));
  EXPECT_EQ(read_nib(disk_, 1).counter, 0u) << "idle thread wrote";

  ASSERT_EQ(qdpa_heartbeat_start(), QDPA_RC_OK);
  ASSERT_TRUE(qdtest::wait_until([&] { return read_nib(disk_, 1).counter >= 5; }, 20000));
  ASSERT_EQ(qdpa_heartbeat_stop(), QDPA_RC_OK);
  std::this_thread::sleep_for(milliseconds(3 * kInterval));  // a write under way
  const uint32_t stopped = read_nib(disk_, 1).counter;
  // Ten intervals would add about ten beats if stop had not taken effect.
  std::this_thread::sleep_for(milliseconds(10 * kInterval));
  EXPECT_EQ(read_nib(disk_, 1).counter, stopped);
  for (int other : {0, 2}) EXPECT_EQ(read_nib(disk_, other).counter, 0u);

  // Started again it goes on from where it stopped.
  ASSERT_EQ(qdpa_heartbeat_start(), QDPA_RC_OK);
  // Comparing with the stopped value, not with zero, shows that the counter resumes and that a
  // restart does not look like a new node to the others.
  ASSERT_TRUE(qdtest::wait_until([&] { return read_nib(disk_, 1).counter > stopped; }, 20000));
  ASSERT_EQ(qdpa_terminate(), QDPA_RC_OK);
  EXPECT_EQ(log_count("Heartbeat_thread : successful shutdown"), 1);
  EXPECT_TRUE(callback_recorder::statuses().empty());
}

TEST_F(QdpaHeartbeat, ThirtyOneNodesLastNodeUsesItsSector) {
  ASSERT_EQ(init(30, 31), QDPA_RC_OK);
  auto m = read_sector(disk_, 34);
  // Node 30 is the highest possible: its entry at offset 240 names sector 67 + 30 = 97, and the
  // slot after it at offset 248 stays empty.
  EXPECT_EQ(le32(m, 8 * 30), 97u);
  EXPECT_EQ(le32(m, 8 * 31), 0u);
  ASSERT_EQ(qdpa_heartbeat_interval_set(10), QDPA_RC_OK);
  ASSERT_EQ(qdpa_heartbeat_start(), QDPA_RC_OK);
  ASSERT_TRUE(qdtest::wait_until([&] { return read_nib(disk_, 30).counter >= 2; }, 20000));
}

TEST_F(QdpaHeartbeat, WriteFailureIsReportedOnceAndRecoveryOnce) {
  io_shim& shim = install_shim();
  ASSERT_EQ(init(), QDPA_RC_OK);
  ASSERT_EQ(qdpa_heartbeat_interval_set(20), QDPA_RC_OK);
  ASSERT_EQ(qdpa_heartbeat_start(), QDPA_RC_OK);
  ASSERT_TRUE(qdtest::wait_until([&] { return read_nib(disk_, 0).counter >= 2; }, 20000));

  shim.fail_write = true;
  // The report comes only after all five attempts of one write have failed, with a second between
  // them, hence the long limit.
  ASSERT_TRUE(callback_recorder::wait_for(1, 30000));
  EXPECT_EQ(callback_recorder::statuses(), std::vector<uint32_t>{QDPA_RC_DISK_IO});
  // A second heartbeat that fails with all its retries is not reported again.
  const int failed = shim.failed_writes;
  // Five more failures are a further heartbeat's full set of attempts, enough for a second report
  // if the thread did not remember the first.
  ASSERT_TRUE(qdtest::wait_until([&] { return shim.failed_writes >= failed + 5; }, 30000));
  EXPECT_EQ(callback_recorder::statuses().size(), 1u);

  // Taken while writes still fail, so it is the last value that reached the disk before the fault.
  const uint32_t before = read_nib(disk_, 0).counter;
  shim.fail_write = false;
  ASSERT_TRUE(callback_recorder::wait_for(2, 30000));
  ASSERT_TRUE(qdtest::wait_until([&] { return read_nib(disk_, 0).counter > before + 2; }, 20000));
  // The callbacks mark changes of state, not single writes: one when the disk is lost and one when
  // it comes back.
  EXPECT_EQ(callback_recorder::statuses(), (std::vector<uint32_t>{QDPA_RC_DISK_IO, QDPA_RC_OK}));
  EXPECT_EQ(log_count("Heartbeat_thread : WriteNIB Error"), 1);
  EXPECT_EQ(log_count("Heartbeat_thread : WriteNIB OK"), 1);
}

TEST_F(QdpaHeartbeat, DiskOpenFailureOfTheThreadIsReportedOnce) {
  io_shim& shim = install_shim();
  // Must be set before init, which uses up the one allowed open.
  shim.opens_allowed = 1;  // qdpa_init's own open; the thread's fails
  ASSERT_EQ(init(), QDPA_RC_OK);
  ASSERT_TRUE(callback_recorder::wait_for(1, 30000));
  EXPECT_EQ(log_count("Heartbeat_thread : Disk open Error"), 1);
  ASSERT_EQ(qdpa_heartbeat_interval_set(10), QDPA_RC_OK);
  ASSERT_EQ(qdpa_heartbeat_start(), QDPA_RC_OK);
  ASSERT_TRUE(qdtest::wait_until([&] { return shim.writes >= 5; }, 30000));
  EXPECT_EQ(callback_recorder::statuses(), std::vector<uint32_t>{QDPA_RC_DISK_IO});
  // The failed open already counts as the reported fault, so the writes after it add neither a
  // callback nor an error line.
  EXPECT_EQ(log_count("Heartbeat_thread : WriteNIB Error"), 0);
}

TEST_F(QdpaHeartbeat, TerminateDuringWriteRetriesWaitsForTheThread) {
  io_shim& shim = install_shim();
  ASSERT_EQ(init(), QDPA_RC_OK);
  ASSERT_EQ(qdpa_heartbeat_interval_set(10), QDPA_RC_OK);
  shim.fail_write = true;
  ASSERT_EQ(qdpa_heartbeat_start(), QDPA_RC_OK);
  // Two failures place the thread in the middle of a write, with attempts left to run when
  // terminate is called.
  ASSERT_TRUE(qdtest::wait_until([&] { return shim.failed_writes >= 2; }, 30000));
  // The thread sleeps between its retries and then writes the page again.
  ASSERT_EQ(qdpa_terminate(), QDPA_RC_OK);
  const int writes = shim.writes;
  EXPECT_GE(writes, 5);  // the write under way ran all its attempts
  EXPECT_EQ(log_count("Heartbeat_thread : successful shutdown"), 1);
  std::this_thread::sleep_for(milliseconds(100));
  // No write may follow terminate, since the page it would read from has been released and
  // htbtNIBp is null.
  EXPECT_EQ(shim.writes, writes);
  EXPECT_EQ(htbtNIBp, nullptr);
  shim.fail_write = false;
  EXPECT_EQ(init(), QDPA_RC_OK);
}

// ---- WriteNIB -------------------------------------------------------

TEST_F(QdpaHeartbeat, WriteNibRetriesFiveTimesOneSecondApart) {
  io_shim& shim = install_shim();
  ASSERT_EQ(init(2, 3), QDPA_RC_OK);
  qdpa_disk disk = OpenQdpaDisk();
  ASSERT_NE(disk, nullptr);
  htbtNIBp->counter = 77;

  shim.fail_write = true;
  int before = shim.writes;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(WriteNIB(disk, htbtNIBp, 2), 0);
  // Five attempts have four pauses of a second between them, hence 4000 ms and not 5000.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, milliseconds(4000));
  EXPECT_EQ(shim.writes - before, 5);
  EXPECT_EQ(read_nib(disk_, 2).counter, 0u);

  shim.fail_write = false;
  shim.fail_next_writes = 2;
  before = shim.writes;
  EXPECT_EQ(WriteNIB(disk, htbtNIBp, 2), 1);
  // Two attempts fail and the third succeeds, which ends the retries at once.
  EXPECT_EQ(shim.writes - before, 3);
  // The block is written as it stands: WriteNIB does not advance the counter, which is left to its
  // caller.
  EXPECT_EQ(read_nib(disk_, 2).counter, 77u);
  close_handle(disk);
}

// ---- the exported helpers ---------------------------------------------------

TEST(QdpaHelpers, ShortDriveIsTheNamesLetterAndColon) {
  struct row {
    const char* name;
    const char* drive;  // null: none
  } rows[] = {
      {"\\\\.\\Q:", "Q:"}, {"q:", "q:"}, {"/dev/disk1:", nullptr}, {"Q", nullptr},
      {":", nullptr},          {"", nullptr},  {nullptr, nullptr},      {"disk\\1:", nullptr},
  };
  // The library's global is changed directly, without an init, so the old pointer is put back at
  // the end for later tests.
  const char* kept = diskName;
  for (const row& r : rows) {
    diskName = r.name;
    const char* got = GetHeartbeatShortDrive();
    if (r.drive == nullptr) {
      EXPECT_EQ(got, nullptr) << (r.name ? r.name : "(none)");
    } else {
      ASSERT_NE(got, nullptr) << r.name;
      EXPECT_STREQ(got, r.drive);
    }
  }
  diskName = kept;
}

TEST(QdpaHelpers, CopyAndWaitAreTheSystems) {
  char to[8] = {};
  // Six bytes are the five letters and the terminating zero.
  copy_memory(to, "heart", 6);
  EXPECT_STREQ(to, "heart");
  // Manual reset and not signalled at first, so the first wait has to time out.
  qdwin::handle event = qdwin::create_event(nullptr, true, false);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(qdpa_wait_for_single_object(event, 10), qdwin::WAIT_TIMEOUT);
  ASSERT_TRUE(qdwin::set_event(event));
  EXPECT_EQ(qdpa_wait_for_single_object(event, 0), qdwin::WAIT_OBJECT_0);
  qdwin::close_handle(event);
  EXPECT_EQ(qdpa_wait_for_single_object(nullptr, 0), qdwin::WAIT_FAILED);
  EXPECT_EQ(qdwin::get_last_error(), qdwin::ERROR_INVALID_HANDLE);
}

}  // namespace
