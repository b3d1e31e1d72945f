// The service's pure stages: the notification ports' matching and bounds,
// and the property lists' layout and checks.
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "clus_notify.h"
#include "clus_proplist.h"
#include "qdwin/cluster.h"
#include "qdwin/registry.h"

namespace {

using namespace qdwin;
using mscs::notify_event;
using mscs::notify_hub;

// Makes a port and returns its id. It uses EXPECT, not ASSERT, because a function that returns a
// value cannot hold a fatal assertion; after a failed create the test runs on with whatever p
// holds.
uint32_t port_of(notify_hub& hub, uint32_t filter, uint64_t key, uint32_t handle = 0) {
  uint32_t p = 0;
  EXPECT_EQ(hub.create(0, filter, key, handle, 1, &p), 0u);
  return p;
}

TEST(NotifyHub, MatchesByKindObjectAndKeyPath) {
  notify_hub hub;
  uint32_t all = port_of(hub, CLUSTER_CHANGE_GROUP_STATE | CLUSTER_CHANGE_GROUP_ADDED, 1);
  uint32_t one = port_of(hub, 0, 2);
  // The number after the filter (3 here) is the key the event must carry back, and the next one
  // (10) is the handle that handle_closed() looks for. "G1" has to match the raised "g1", so names
  // compare without case.
  ASSERT_EQ(hub.add(one, CLUSTER_CHANGE_GROUP_STATE, 3, 10, false, "G1"), 0u);
  // With SUBTREE the path covers what lies below it, but only from a backslash on: "Groups\abc"
  // matches and "GroupsX" does not.
  ASSERT_EQ(hub.add(one, CLUSTER_CHANGE_REGISTRY_VALUE | CLUSTER_CHANGE_REGISTRY_SUBTREE, 4, 11, true,
                    "Groups"), 0u);
  // Without SUBTREE only the key itself matches: "QUORUM" is taken and "Quorum\below" passed over.
  ASSERT_EQ(hub.add(one, CLUSTER_CHANGE_REGISTRY_VALUE, 5, 12, true, "Quorum"), 0u);
  ASSERT_EQ(hub.add(one, CLUSTER_CHANGE_HANDLE_CLOSE, 6, 10, false, "G1"), 0u);
  hub.raise(CLUSTER_CHANGE_GROUP_STATE, "g1");
  hub.raise(CLUSTER_CHANGE_GROUP_STATE, "G2");
  hub.raise(CLUSTER_CHANGE_REGISTRY_VALUE, "Groups\\abc");
  hub.raise(CLUSTER_CHANGE_REGISTRY_VALUE, "GroupsX");
  hub.raise(CLUSTER_CHANGE_REGISTRY_VALUE, "Quorum\\below");
  hub.raise(CLUSTER_CHANGE_REGISTRY_VALUE, "QUORUM");
  // Handle 10 also belongs to the first registration, yet only the one filtering HANDLE_CLOSE gets
  // an event. Nothing is registered for handle 99.
  hub.handle_closed(10, "G1");
  hub.handle_closed(99, "other");
  struct want {
    uint32_t port;
    uint64_t key;
    uint32_t filter;
    const char* name;
  };
  const want expected[] = {{all, 1, CLUSTER_CHANGE_GROUP_STATE, "g1"},
                           {all, 1, CLUSTER_CHANGE_GROUP_STATE, "G2"},
                           {one, 3, CLUSTER_CHANGE_GROUP_STATE, "g1"},
                           {one, 4, CLUSTER_CHANGE_REGISTRY_VALUE, "Groups\\abc"},
                           {one, 5, CLUSTER_CHANGE_REGISTRY_VALUE, "QUORUM"},
                           {one, 6, CLUSTER_CHANGE_HANDLE_CLOSE, "G1"}};
  for (const want& w : expected) {
    notify_event e;
    uint32_t needed = 0;
    ASSERT_EQ(hub.get(w.port, 0, 260, &e, &needed), 0u) << w.name;
    EXPECT_EQ(e.key, w.key);
    EXPECT_EQ(e.filter, w.filter);
    EXPECT_EQ(e.name, w.name);
  }
  notify_event e;
  uint32_t needed = 0;
  // A wait of 0 polls. Both queues must now be empty, which shows that the raises meant to match
  // nothing queued nothing.
  EXPECT_EQ(hub.get(all, 0, 260, &e, &needed), uint32_t(ERROR_WAIT_TIMEOUT));
  EXPECT_EQ(hub.get(one, 0, 260, &e, &needed), uint32_t(ERROR_WAIT_TIMEOUT));
}

TEST(NotifyHub, QueueKeepsTheNewestAndCountsTheDropped) {
  notify_hub hub;
  uint32_t p = port_of(hub, CLUSTER_CHANGE_GROUP_ADDED, 1);
  // The names are the numbers from "0" up, three more than fit. The oldest three, "0", "1" and
  // "2", are dropped, so the first one left is "3".
  for (size_t i = 0; i < notify_hub::kMaxQueued + 3; ++i) hub.raise(CLUSTER_CHANGE_GROUP_ADDED, std::to_string(i));
  std::vector<mscs::port_stats> st = hub.stats();
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0].queued, notify_hub::kMaxQueued);
  EXPECT_EQ(st[0].dropped, 3u);
  notify_event e;
  uint32_t needed = 0;
  // A name too long for the room: 234 with the characters needed, kept.
  EXPECT_EQ(hub.get(p, 0, 1, &e, &needed), uint32_t(ERROR_MORE_DATA));
  // "3" needs one character and its terminator. The event stays at the head, so the next get, with
  // room for 2, still reads it.
  EXPECT_EQ(needed, 2u);
  ASSERT_EQ(hub.get(p, 0, 2, &e, &needed), 0u);
  EXPECT_EQ(e.name, "3");
}

TEST(NotifyHub, CloseEndsAWaitingGet) {
  notify_hub hub;
  uint32_t p = port_of(hub, CLUSTER_CHANGE_GROUP_ADDED, 1);
  uint32_t got = 0;
  std::thread t([&] {
    notify_event e;
    uint32_t needed = 0;
    got = hub.get(p, 0xFFFFFFFFu, 260, &e, &needed);
  });
  // Gives the thread time to be waiting inside get(). Nothing else orders the two, so a shorter
  // pause makes it likelier that the close comes first.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(hub.close(p), 0u);
  // got is written by the thread without a lock and may be read only after this join.
  t.join();
  EXPECT_EQ(got, uint32_t(ERROR_INVALID_HANDLE));
  EXPECT_EQ(hub.close(p), uint32_t(ERROR_INVALID_HANDLE));
}

TEST(Proplist, BuildsThePublishedLayoutAndReadsItBack) {
  uint32_t five = 5;
  std::vector<mscs::property> props = {
      {"Name", REG_SZ, mscs::wide_bytes("abc")},
      {"PersistentState", REG_DWORD, std::string(reinterpret_cast<const char*>(&five), 4)},
      {"Blob", REG_BINARY, std::string("\1\2\3", 3)}};
  std::string list = mscs::proplist_build(props);
  ASSERT_EQ(list.size() % 4, 0u);
  uint32_t word;
  // The list opens with the property count, then the first name's syntax word, then that name's
  // length in bytes.
  std::memcpy(&word, list.data(), 4);
  EXPECT_EQ(word, 3u);
  std::memcpy(&word, list.data() + 4, 4);
  EXPECT_EQ(word, uint32_t(CLUSPROP_SYNTAX_NAME));
  std::memcpy(&word, list.data() + 8, 4);
  // Four letters and the terminator, counted in bytes: 20 where wchar_t takes four.
  EXPECT_EQ(word, 5u * sizeof(wchar_t));
  std::vector<mscs::property> back;
  ASSERT_EQ(mscs::proplist_parse(list, &back), 0u);
  ASSERT_EQ(back.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(back[i].name, props[i].name);
    EXPECT_EQ(back[i].type, props[i].type);
    EXPECT_EQ(back[i].data, props[i].data);
  }
  // Cut at every length short of the whole, or with a count too large: 87.
  for (size_t n = 0; n < list.size(); n += 4)
    EXPECT_EQ(mscs::proplist_parse(list.substr(0, n), &back), uint32_t(ERROR_INVALID_PARAMETER)) << n;
  std::string big = list;
  uint32_t count = 0x7FFFFFFF;
  std::memcpy(big.data(), &count, 4);
  EXPECT_EQ(mscs::proplist_parse(big, &back), uint32_t(ERROR_INVALID_PARAMETER));
  // The 3 counts "h", the accented letter and the terminator, and the result comes back without
  // the terminator. The temporary from wide_bytes() lives until the call is done.
  EXPECT_EQ(mscs::utf8_of_wide(reinterpret_cast<const wchar_t*>(mscs::wide_bytes("h\xC3\xA9").data()), 3),
            "h\xC3\xA9");
}

}  // namespace
