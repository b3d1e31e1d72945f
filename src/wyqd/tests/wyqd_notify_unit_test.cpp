// wyqd_notify_unit_test.cpp: notification ports and their manager in one
// process -- registrations and matching, the queue's bound, waiting
// getters and closes, ownership, the state stream and the generators.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "qdgl_exc.h"
#include "qdgl_input.h"
#include "qdgl_output.h"
#include "qdgl_value.h"
#include "qdgl_value_array.h"
#include "wyqd_cluster_hive.h"
#include "wyqd_notify_manager.h"

namespace {

// Each wchar_t becomes one 16-bit unit, so this suits plain characters like the ones used here; n
// is the connection number within the client's process.
qdgl_client_id owner(const std::wstring& uuid, int n) {
  std::basic_string<unsigned short> w(uuid.begin(), uuid.end());
  return qdgl_client_id(w, n);
}

// kA and kA2 share a uuid and differ in connection number, which makes them two connections of one
// process; kB is another process. The ownership tests rest on this difference.
const qdgl_client_id kA = owner(L"aaaa", 1), kA2 = owner(L"aaaa", 2), kB = owner(L"bbbb", 1);

// Runs write against a string-backed stream; the flush comes before out is read, so that buffered
// characters are in the result.
template <class F>
std::string text_of(F write) {
  qdgl_ntarray_of<char, 0> out;
  qdgl_output_str stream(out);
  write(stream);
  stream.flush();
  return std::string(static_cast<const char*>(out));
}

// The queued events as "filter:key:name" lines.
std::string events(wyqd_notify_port& p) {
  // Reading events() leaves the queue as it was, so successive calls in one test show a growing
  // list.
  std::string s;
  for (const auto& e : p.events())
    s += std::to_string(e.filter) + ":" + std::to_string(e.notify_key) + ":" + wyqd_narrow(e.name) + "\n";
  return s;
}

GUID fresh() {
  GUID g{};
  qdwin::UuidCreate(&g);
  return g;
}

// Each test gets its own manager. create() throws while one exists, so a test that destroys the
// manager midway must create another before TearDown.
class NotifyManager : public ::testing::Test {
 protected:
  void SetUp() override { wyqd_notify_manager::create(); }
  void TearDown() override { wyqd_notify_manager::destroy(); }
  wyqd_notify_manager& m() { return wyqd_notify_manager::getSelf(); }
  // A new port of client c, renamed as the applying phase does.
  GUID make(const qdgl_client_id& c, uint32_t filter, uint32_t key = 7) {
    // The port is first listed under out and then under chosen, so callers get chosen, the uuid
    // that later calls must use.
    GUID out{}, chosen = fresh();
    EXPECT_EQ(0u, m().CreateClusterNotifyPort(nullptr, filter, key, out, c, 0x11));
    // The rename acts on the last created port only, so it has to follow its own create before
    // another create happens.
    EXPECT_EQ(0u, m().set_global_uuid_for_last_created_port(chosen));
    return chosen;
  }
  // Ports are listed in the order they were made, so port(0) is the test's first; at() throws if
  // there is no such port.
  std::shared_ptr<wyqd_notify_port> port(size_t i) { return m().ports().at(i); }
};

}  // namespace

TEST(NotifyPort, EntriesPerRegistration) {
  GUID g = fresh();
  struct Case {
    uint32_t handle, filter, cluster;
    size_t entries;
  } cases[] = {
      {0, CLUSTER_CHANGE_GROUP_STATE | CLUSTER_CHANGE_GROUP_ADDED, 0xFFFFFFFF, 2},
      {5, CLUSTER_CHANGE_GROUP_STATE | CLUSTER_CHANGE_GROUP_ADDED, 0xFFFFFFFF, 1},
      {0, CLUSTER_CHANGE_HANDLE_CLOSE, 0xFFFFFFFF, 0},
      {0, CLUSTER_CHANGE_HANDLE_CLOSE, 0x11, 1},
      {0, CLUSTER_CHANGE_REGISTRY_SUBTREE, 0xFFFFFFFF, 0},
      {0, 0x40000, 0xFFFFFFFF, 0},  // resource type property: not known
  };
  // A new port for each case keeps the counts apart. The two group bits give two entries with
  // handle 0 but one with handle 5, and a filter that yields no entry still counts as a
  // registration.
  for (const Case& c : cases) {
    wyqd_notify_port p(&g, kA);
    EXPECT_EQ(0u, p.register_notification(wyqd_notify_notification(c.handle, L"g-1", 3, c.filter, c.cluster)));
    EXPECT_EQ(c.entries, p.entries()) << std::hex << c.filter;
    EXPECT_EQ(1u, p.registrations());
  }
  EXPECT_THROW(wyqd_notify_port(nullptr, kA), exc_assertion_failed_t);
}

TEST(NotifyPort, RegistryRulesByWholeComponentsWithoutCase) {
  // G10 begins with the text of G1 but is another component, so it must not match. Filter 0xC0
  // also matches keys below the entry, while 0x40 alone matches just the entry's own key. An empty
  // entry stands for the root.
  const std::wstring root = L"Tallowmere\\Property", g1 = root + L"\\Groups\\G1";
  struct Case {
    std::wstring entry;
    uint32_t filter;  // of the registration
    std::wstring R, K;
    const char* want;  // the queued names, "" none, "<>" one empty name
  } cases[] = {
      {g1, 0xC0, root + L"\\Groups\\G1\\Parameters", L"", "Parameters"},
      {g1, 0xC0, root + L"\\groups\\g1\\Parameters", L"", "Parameters"},
      {g1, 0xC0, root + L"\\Groups\\G10\\Parameters", L"", ""},
      {g1, 0xC0, root + L"\\Groups\\G10", L"", ""},
      {g1, 0xC0, g1, L"Sub", "Sub"},
      {g1, 0xC0, g1, L"", "<>"},
      {L"", 0xC0, root + L"\\Groups\\G1", L"", "Groups\\G1"},
      {L"", 0xC0, L"Tallowmere\\PropertyX\\a", L"", ""},
      {L"", 0xC0, L"Elsewhere\\Key", L"", ""},
      {g1, 0x40, L"TALLOWMERE\\property\\GROUPS\\G1", L"", "<>"},
      {g1, 0x40, root + L"\\Groups\\G1\\Parameters", L"", ""},
      {g1, 0x40, root + L"\\Groups\\G10", L"", ""},
  };
  GUID g = fresh();
  for (const Case& c : cases) {
    wyqd_notify_port p(&g, kA);
    p.register_notification(wyqd_notify_notification(0, c.entry, 1, c.filter, 0xFFFFFFFF));
    p.raise_event(CLUSTER_CHANGE_REGISTRY_VALUE, c.R, c.K, 0);
    std::string got;
    // An event may carry an empty name, as when the entry's own key changes; writing it as "<>"
    // keeps it apart from no event at all.
    for (const auto& e : p.events()) got += e.name.empty() ? "<>" : wyqd_narrow(e.name);
    EXPECT_EQ(c.want, got) << wyqd_narrow(c.entry) << " | " << wyqd_narrow(c.R) << " | " << wyqd_narrow(c.K);
  }
}

TEST(NotifyPort, ObjectRuleNewestEntryFirstAndHandleClose) {
  GUID g = fresh();
  wyqd_notify_port p(&g, kA);
  // The empty object name matches every group, while the second registration matches g-1 alone.
  p.register_notification(wyqd_notify_notification(0, L"", 1, CLUSTER_CHANGE_GROUP_STATE, 0xFFFFFFFF));
  p.register_notification(wyqd_notify_notification(9, L"g-1", 2, CLUSTER_CHANGE_GROUP_STATE | CLUSTER_CHANGE_HANDLE_CLOSE,
                                                   0xFFFFFFFF));
  p.raise_event(CLUSTER_CHANGE_GROUP_STATE, L"g-1", L"G1", 0);
  p.raise_event(CLUSTER_CHANGE_GROUP_STATE, L"g-2", L"G2", 0);
  p.raise_event(CLUSTER_CHANGE_HANDLE_CLOSE, L"g-1", L"G1", 8);
  p.raise_event(CLUSTER_CHANGE_HANDLE_CLOSE, L"g-1", L"G1", 9);
  // The change of g-1 reaches key 2, registered last, before key 1; g-2 reaches key 1 only. The
  // close of handle 8 queues nothing, and that of handle 9 gives the last line, 2147483648 being
  // 0x80000000.
  EXPECT_EQ("4096:2:G1\n4096:1:G1\n4096:1:G2\n2147483648:2:G1\n", events(p));
}

TEST(NotifyPort, QueueHoldsAtMostTenThousand) {
  GUID g = fresh();
  wyqd_notify_port p(&g, kA);
  p.register_notification(wyqd_notify_notification(0, L"", 1, CLUSTER_CHANGE_GROUP_ADDED, 0xFFFFFFFF));
  // The bound is inclusive, so i runs from 0 to 10000 and raises 10,001 events, one more than
  // fits.
  for (int i = 0; i <= 10000; ++i) p.raise_event(CLUSTER_CHANGE_GROUP_ADDED, L"g", std::to_wstring(i), 0);
  EXPECT_EQ(10000u, p.queued());
  EXPECT_EQ(L"9999", p.events().back().name);  // the 10,001st was dropped
}

TEST(NotifyPort, GetWaitsTimesOutAndCloseWakes) {
  GUID g = fresh();
  auto p = std::make_shared<wyqd_notify_port>(&g, kA);
  wyqd_notification_event e;
  auto t0 = std::chrono::steady_clock::now();
  // With a timeout of 0 an empty queue answers 258 at once; the next call gives the same answer
  // after its 200 ms.
  p->get_event(0, e, 0);
  EXPECT_EQ(258u, e.status);
  p->get_event(200, e, 0);
  EXPECT_EQ(258u, e.status);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(190));
  p->put_event(wyqd_notification_event(0, 1, 2, L"n", L"o"));
  p->get_event(0, e, 0);  // a peek leaves it
  // A last argument of 1 removes the event. Had the call before taken it, this one would answer
  // 258 instead of 0.
  p->get_event(0, e, 1);
  EXPECT_EQ(0u, e.status);
  EXPECT_EQ(0u, p->queued());
  // A getter waiting without end holds its own pointer; the close wakes it.
  std::thread getter([q = p] {
    wyqd_notification_event got;
    q->get_event(WYQD_NOTIFY_INFINITE, got, 0);
    EXPECT_EQ(6u, got.status);
  });
  // Gives the getter time to start waiting. If it is late, the test still passes, since a closed
  // port answers 6 as well.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  t0 = std::chrono::steady_clock::now();
  p->close();
  // Drops only this thread's pointer; the getter's copy keeps the port alive until its call
  // returns.
  p.reset();
  getter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(5000));
}

TEST_F(NotifyManager, CreateRenameExtendAndRefusals) {
  GUID id = make(kA, CLUSTER_CHANGE_GROUP_ADDED);
  GUID listed = port(0)->uuid();
  EXPECT_EQ(0, qdwin::UuidCompare(&id, &listed, nullptr));
  GUID out{};
  // Extending: same uuid; HANDLE_CLOSE adds no entry; another connection of
  // the owner's process may, another process may not.
  EXPECT_EQ(0u, m().CreateClusterNotifyPort(&id, CLUSTER_CHANGE_HANDLE_CLOSE | CLUSTER_CHANGE_GROUP_STATE, 2, out, kA2, 5));
  EXPECT_EQ(0, qdwin::UuidCompare(&id, &out, nullptr));
  // One entry is from GROUP_ADDED in make, the other from GROUP_STATE in the extension.
  EXPECT_EQ(2u, port(0)->entries());
  EXPECT_EQ(0x20000000u, m().CreateClusterNotifyPort(&id, 1, 2, out, kB, 5));
  EXPECT_EQ(0x20000000u, m().RegisterClusterNotify(id, 1, 2, L"n", 3, kB));
  wyqd_notification_event e;
  EXPECT_EQ(0x20000000u, m().get_event(id, e, 0, 0, kB));
  EXPECT_EQ(0x20000000u, m().CloseClusterNotifyPort(id, kB));
  wyqd_notify_turn turn;
  EXPECT_EQ(0x20000000u, m().take_turn(id, kB, 0, &turn));
  // The two are make's and kA2's; the refused calls of kB left nothing behind.
  EXPECT_EQ(2u, port(0)->registrations());
  // Unknown ports.
  GUID none = fresh();
  EXPECT_EQ(0x20000000u, m().CreateClusterNotifyPort(&none, 1, 2, out, kA, 5));
  EXPECT_EQ(0x20000000u, m().RegisterClusterNotify(none, 1, 2, L"n", 3, kA));
  EXPECT_EQ(0x20000000u, m().get_event(none, e, 0, 0, kA));
  EXPECT_EQ(0x20000000u, m().CloseClusterNotifyPort(none, kA));
  EXPECT_EQ(1u, m().ports().size());
  // The rename after the last created port closed.
  EXPECT_EQ(0u, m().CreateClusterNotifyPort(nullptr, 1, 2, out, kA, 5));
  EXPECT_EQ(0u, m().CloseClusterNotifyPort(out, kA));
  EXPECT_EQ(0x2003000du, m().set_global_uuid_for_last_created_port(fresh()));
  // The older port still answers to id, with 258 for an empty queue, so the failed rename did not
  // fall back on it.
  EXPECT_EQ(258u, m().get_event(id, e, 0, 0, kA2));
}

TEST_F(NotifyManager, GetsTakeTurnsAndPortOutlivesClose) {
  GUID id = make(kA, CLUSTER_CHANGE_GROUP_ADDED);
  wyqd_notify_turn first;
  // An assertion, because first.port is dereferenced at the end. The turn stays held for the whole
  // test, which is why kA2's attempt runs out after 100 ms.
  ASSERT_EQ(0u, m().take_turn(id, kA, 0, &first));
  wyqd_notify_turn second;
  EXPECT_EQ(258u, m().take_turn(id, kA2, 100, &second));
  std::thread waiter([&] {
    wyqd_notification_event e;
    EXPECT_EQ(6u, m().get_event(id, e, WYQD_NOTIFY_INFINITE, 0, kA));
  });
  // The waiter must reach the port before the close; arriving later, it could be refused as naming
  // an unknown port instead of getting 6.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(0u, m().CloseClusterNotifyPort(id, kA));
  waiter.join();
  // The turn's pointer keeps the closed port; gets on it answer 6.
  wyqd_notification_event e;
  first.port->get_event(WYQD_NOTIFY_INFINITE, e, 0);
  EXPECT_EQ(6u, e.status);
}

TEST_F(NotifyManager, ClientDiedTakesItsPortsOnEveryConnection) {
  const qdgl_client_id owners[] = {kA, kA2, kB, kB, kA};
  GUID ids[5];
  for (int i = 0; i < 5; ++i) ids[i] = make(owners[i], CLUSTER_CHANGE_GROUP_ADDED, static_cast<uint32_t>(i));
  // Removes ports 0, 1 and 4, the one of connection kA2 included. Ports 2 and 3 stay in order,
  // hence ids[2 + i] below.
  m().client_died(kA);
  auto left = m().ports();
  ASSERT_EQ(2u, left.size());
  for (int i = 0; i < 2; ++i) {
    GUID u = left[i]->uuid();
    EXPECT_EQ(0, qdwin::UuidCompare(&u, &ids[2 + i], nullptr));
  }
  EXPECT_NE(std::string::npos, m().dump_lines().find(" owner bbbb:1 registrations 1 queued 0\n"));
}

TEST_F(NotifyManager, GeneratorsOrderLookupAndUnequalArrays) {
  make(kA, 0xFFFFFFFF & ~CLUSTER_CHANGE_HANDLE_CLOSE, 7);
  make(kB, CLUSTER_CHANGE_RESOURCE_STATE, 8);
  qdgl_value_array ids, names, short_names;
  ids += wyqd_uni_value(L"r-1");
  ids += wyqd_uni_value(L"r-2");
  names += wyqd_uni_value(L"R1");
  names += wyqd_uni_value(L"R2");
  short_names += wyqd_uni_value(L"R1");
  // Two ids against one name: the whole call is dropped, so not even r-1, which has a name, or the
  // groups are reported.
  m().change_cluster_group(qdgl_value(ids), qdgl_value(short_names), wyqd_uni(L"g-1"), wyqd_uni(L"G1"),
                           wyqd_uni(L"g-2"), wyqd_uni(L"G2"));
  EXPECT_EQ(0u, port(0)->queued() + port(1)->queued());
  m().change_cluster_group(qdgl_value(ids), qdgl_value(names), wyqd_uni(L"g-1"), wyqd_uni(L"G1"),
                           wyqd_uni(L"g-2"), wyqd_uni(L"G2"));
  // First one event per resource in array order, then one for each of the two groups. The second
  // port registered for resource state only and gets just the first two.
  EXPECT_EQ("256:7:R1\n256:7:R2\n32768:7:G1\n32768:7:G2\n", events(*port(0)));
  EXPECT_EQ("256:8:R1\n256:8:R2\n", events(*port(1)));
  // An unknown node's uuid without a name: nothing (the lookup fails).
  m().node_state(wyqd_uni(L"n-unknown"), wyqd_uni(L""));
  m().created_group(wyqd_uni(L"g-3"), wyqd_uni(L"G3"));
  m().created_resource(wyqd_uni(L"r-3"), wyqd_uni(L"R3"), wyqd_uni(L"g-3"), wyqd_uni(L"G3"));
  // Creating a group queues two events, 16384 and then 32768; creating a resource queues one,
  // 1024, and none for its group.
  EXPECT_EQ("256:7:R1\n256:7:R2\n32768:7:G1\n32768:7:G2\n16384:7:G3\n32768:7:G3\n1024:7:R3\n",
            events(*port(0)));
}

TEST_F(NotifyManager, StreamOutAndResetOnAnother) {
  GUID a = make(kA, CLUSTER_CHANGE_GROUP_ADDED | CLUSTER_CHANGE_HANDLE_CLOSE, 7);
  make(kB, CLUSTER_CHANGE_REGISTRY_VALUE | CLUSTER_CHANGE_REGISTRY_SUBTREE, 8);
  EXPECT_EQ(0u, m().RegisterClusterNotify(a, CLUSTER_CHANGE_GROUP_STATE, 9, L"g-1", 4, kA));
  m().created_group(wyqd_uni(L"g-1"), wyqd_uni(L"G1"));
  m().registry_value(wyqd_uni(L"Tallowmere\\Property\\Groups"));
  const std::string text = text_of([&](qdgl_output& o) { EXPECT_EQ(0, m().stream_out(o)); });
  // Taken before the destroy, as the dump is what the rebuilt manager is compared with.
  const std::string before = m().dump_lines();
  wyqd_notify_manager::destroy();
  wyqd_notify_manager::create();
  qdgl_input_str in(text.c_str());
  ASSERT_EQ(0, m().reset(in));
  EXPECT_EQ(before, m().dump_lines());
  // Two entries come from make, where HANDLE_CLOSE counts because a cluster handle was given, and
  // one from the later GROUP_STATE registration.
  EXPECT_EQ(3u, port(0)->entries());  // rebuilt from the registrations
  EXPECT_EQ("16384:7:G1\n", events(*port(0)));
  EXPECT_EQ("64:8:Groups\n", events(*port(1)));
  // Raised after the reset, this shows that the rebuilt entries match again and that new events go
  // behind the restored ones.
  m().group_state(wyqd_uni(L"g-1"), wyqd_uni(L"G1"));
  EXPECT_EQ("16384:7:G1\n4096:9:G1\n", events(*port(0)));
  // Counts beyond the message limit, or a short uuid, fail the read.
  for (const char* bad : {"5000000000 ", "1 9999999 ", "1 \"abc\" "}) {
    qdgl_input_str b(bad);
    EXPECT_EQ(static_cast<int>(WYQD_RC_NOTIFY_READ_FAILED), m().reset(b)) << bad;
  }
}

TEST(NotifyManagerLife, CreateAndDestroyTwice) {
  // A plain TEST, since the fixture's SetUp would already have created a manager and this first
  // create would throw.
  wyqd_notify_manager::create();
  EXPECT_THROW(wyqd_notify_manager::create(), exc_already_exists_t);
  wyqd_notify_manager::destroy();
  EXPECT_THROW(wyqd_notify_manager::destroy(), exc_does_not_exist_t);
  EXPECT_THROW(wyqd_notify_manager::getSelf(), exc_assertion_failed_t);
}

TEST_F(NotifyManager, RegistryValueBelowTheRoot) {
  make(kA, 0xC0, 7);
  m().registry_value(wyqd_uni(L"Tallowmere\\Property\\Groups\\g1"));
  // The name is the path relative to the root, so Tallowmere\Property is cut off and Groups\g1
  // remains.
  EXPECT_EQ("64:7:Groups\\g1\n", events(*port(0)));
}
