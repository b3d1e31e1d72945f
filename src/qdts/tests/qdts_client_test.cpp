// The topology client against a daemon scripted by the test: initialisation
// and its failures, the configuration table and its lookups, requests byte
// for byte, replies, events, routes and subscription records.
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "qdtest_seam.h"
#include "qdts.h"
#include "qdts_internal.h"
#include "qdts_test_util.h"

using namespace qdts_test;

namespace {

// These tests drive the client's C-style calls against a fake daemon inside the test process, and
// check return codes, error numbers and the raw bytes of requests. Settings files are written
// first, then the daemon is created with a configuration message and a number of route entries,
// and only then does the client initialise. From there requests are read back from the daemon,
// while replies, events and route entries are injected through it. The client's session, table and
// error number are process-wide, so the fixture ends the session after each test, and the tests
// reset the error number where a stale value could pass for a fresh one. The fixtures build on
// each other: plain client, client with a table that has holes, and the same client with an event
// record.
constexpr const char* kServer = "qdts_fake";

// Replaces the three groups of operating system calls for the life of a test and owns the fake
// daemon. A test calls start or start_raw, or writes settings and builds the daemon itself when it
// needs something unusual in between.
class ClientTest : public ::testing::Test {
 protected:
  // The client session is closed while its daemon still exists. Several tests repeat this same
  // pair by hand between rows, because the next daemon takes the same server name.
  void TearDown() override {
    hb_terminate();
    daemon_.reset();
  }
  // Starts the scripted daemon with this configuration and initialises.
  void start(const topology_layout& layout = {}, int entries = -1) {
    // Settings go first because initialisation finds the server name through them. A negative
    // entries value means one route entry for each node of the layout, so a layout whose node
    // count is itself invalid has to be given an explicit count.
    write_settings(kServer);
    daemon_ = std::make_unique<fake_daemon>(kServer, config_message(layout),
                                            entries < 0 ? layout.nodes : entries);
  }
  // Takes finished message bytes instead of a layout, so that a test can damage a well-formed
  // configuration message before the client sees it.
  void start_raw(const bytes& config, int entries) {
    write_settings(kServer);
    daemon_ = std::make_unique<fake_daemon>(kServer, config, entries);
  }
  // The requests after the configuration request.
  std::vector<bytes> sent(size_t n) {
    // Asks for one request more than n, since the first one the daemon receives is the
    // configuration request. The check for an empty result keeps the start iterator from moving
    // past the end when nothing arrived, and the caller's size assertion then reports the failure.
    auto all = daemon_->requests(n + 1);
    return std::vector<bytes>(all.begin() + (all.empty() ? 0 : 1), all.end());
  }
  // The real calls come back after TearDown has ended the session.
  qdtest::scoped_os<qdts_platform_os_calls> platform_{qdts_platform_os, qdts_platform_reset_os};
  qdtest::scoped_os<qdts_settings_os_calls> settings_{qdts_settings_os, qdts_settings_reset_os};
  qdtest::scoped_os<qdts_host_os_calls> host_{qdts_host_os, qdts_host_reset_os};
  // Null until a test starts a daemon, so sent() may only be used after that.
  std::unique_ptr<fake_daemon> daemon_;
};

// ---- initialisation ----

TEST_F(ClientTest, InitRequestsConfigurationAndSucceedsOnce) {
  // A repeated hb_init on an open session also reports success. The request is a bare 76-byte
  // header with code 21 at byte 8, payload length 0 at byte 12 and the caller's process id at byte
  // 64.
  start();
  ASSERT_EQ(hb_init(), HB_SUCCESS);
  EXPECT_EQ(hb_init(), HB_SUCCESS);
  auto reqs = daemon_->requests(1);
  ASSERT_EQ(reqs.size(), 1u);
  ASSERT_EQ(reqs[0].size(), 76u);
  EXPECT_EQ(get32(reqs[0], 8), 21);
  EXPECT_EQ(get32(reqs[0], 12), 0);
  EXPECT_EQ(get32(reqs[0], 64), getpid());
  short me = -1;
  EXPECT_EQ(hb_get_my_node_number(&me), HB_SUCCESS);
  EXPECT_EQ(me, 0);
}

TEST_F(ClientTest, InitWithoutDaemonFailsAndRetriesLater) {
  write_settings(kServer);
  set_hb_errno(0);
  EXPECT_EQ(hb_init(), HB_FAILURE);
  EXPECT_EQ(hb_get_errno(), 0);  // a failed session open keeps the error number
  // The lookup fails while no daemon exists and succeeds once one does, with no hb_init call in
  // between. Lookups therefore open the session on demand, and an earlier failure must not be
  // remembered as final.
  short me;
  EXPECT_EQ(hb_get_my_node_number(&me), HB_FAILURE);
  daemon_ = std::make_unique<fake_daemon>(kServer, config_message({}), 4);
  EXPECT_EQ(hb_get_my_node_number(&me), HB_SUCCESS);
}

TEST_F(ClientTest, InitWithoutSettingsFails) {
  set_hb_errno(0);
  EXPECT_EQ(hb_init(), HB_FAILURE);  // no databases at all
  // The databases are written by hand here because the row must lack the local_comm column, which
  // the usual helper supplies.
  write_cluster_db("qdts_environment ( other CHAR ) {\r\n        other = 'x';\r\n}\r\n;\r\n");
  write_computer_db("qdts_environment ( other CHAR ) {\r\n        other = 'x';\r\n}\r\n;\r\n");
  EXPECT_EQ(hb_init(), HB_FAILURE);  // no local_comm
  // Two rows that both give local_comm leave the server name ambiguous, and the client must refuse
  // rather than pick one.
  write_cluster_db(
      "qdts_environment ( local_comm CHAR ) {\r\n        local_comm = 'a';\r\n\r\n"
      "        local_comm = 'b';\r\n}\r\n;\r\n");
  EXPECT_EQ(hb_init(), HB_FAILURE);  // two rows
}

TEST_F(ClientTest, SegmentNamesComeFromComputerDatabaseWithDefaults) {
  // Row without mem_shared_1_name: the configuration segment keeps its
  // default; the route segment is named by the table.
  write_settings(kServer, "", "routes_x");
  // Calls the internal settings reader directly, so no daemon is needed and the resulting globals
  // can be compared as text. An empty column value counts as absent and keeps the default.
  ASSERT_EQ(ts_read_lib_config(), HB_SUCCESS);
  EXPECT_STREQ(ts_g_local_comm_name, kServer);
  EXPECT_STREQ(ts_shared_mem_config, "default_config");
  EXPECT_STREQ(ts_shared_mem_route, "routes_x");
  EXPECT_EQ(std::string(ts_shared_mem_route_object), object_name("routes_x"));
}

TEST_F(ClientTest, MissingSegmentFailsWithPlatformMappedError) {
  // The settings name a configuration segment that the daemon does not create, so the failure
  // comes from the platform layer and not from the settings.
  write_settings(kServer, "no_such_config");
  daemon_ = std::make_unique<fake_daemon>(kServer, config_message({}), 4);
  EXPECT_EQ(hb_init(), HB_FAILURE);
  EXPECT_EQ(hb_get_errno(), HB_ESHM_NOTFOUND);
}

// Feeds platform return codes through the replaced segment call and checks the error number for
// each. Two different codes, 0x20000000 and 0x20020005, share error 38.
TEST_F(ClientTest, SegmentFailureCodesMapToErrorNumbers) {
  struct row {
    qdpl_rc rc;
    int error;
  } rows[] = {{0x20000000u, 38},
              {0x20020005u, 38},
              {0x20000001u, 41},
              {0x20020001u, 39},
              {0x20020000u, 42}};
  start();
  for (const auto& r : rows) {
    // The replacement must convert to a plain function pointer, so the lambda cannot capture. A
    // static variable carries the code of the current row into it.
    static qdpl_rc injected;
    injected = r.rc;
    platform_->mem_shared_new = [](qdpl_mem*, void**, const char*, int, int) { return injected; };
    EXPECT_EQ(hb_init(), HB_FAILURE);
    EXPECT_EQ(hb_get_errno(), r.error) << std::hex << r.rc;
  }
}

TEST_F(ClientTest, RouteEntryCountBeyondLimitIsRefused) {
  write_settings(kServer);
  daemon_ = std::make_unique<fake_daemon>(kServer, config_message({}), 4);
  // The entry count sits at byte 8 of the configuration segment. It is overwritten before hb_init
  // because the client checks it while opening the session; 5000 is over the accepted limit.
  int bad = 5000;
  memcpy(daemon_->config_segment() + 8, &bad, 4);
  EXPECT_EQ(hb_init(), HB_FAILURE);
  EXPECT_EQ(hb_get_errno(), HB_ESHM_OTHER);
}

// Configuration replies the client must refuse (errno 10), and the limits
// it must still take.
TEST_F(ClientTest, ConfigurationRepliesAreCheckedAgainstTheTable) {
  // Layout values are, in order, own node, nodes, adapters per node, networks, missing adapters
  // and message type. The adapter limit applies to the product: 3 nodes of 2051 give 6153 and are
  // refused, while 1025 nodes of 6 give exactly 6150 and are taken. Own node 4 of 4 fails because
  // numbering starts at 0, and 1024 of 1025 is the highest that passes.
  struct row {
    const char* what;
    topology_layout layout;
    bool ok;
  } rows[] = {
      {"wrong reply type", {0, 4, 2, 2, {}, 1}, false},
      {"route reply type", {0, 4, 2, 2, {}, 8}, false},
      {"nodes over 1025", {0, 1026, 1, 1, {}, 0}, false},
      {"adapters over 6150", {0, 3, 2051, 1, {}, 0}, false},
      {"networks over 16", {0, 4, 2, 17, {}, 0}, false},
      {"negative nodes", {0, -1, 2, 2, {}, 0}, false},
      {"my node beyond nodes", {4, 4, 2, 2, {}, 0}, false},
      {"1025 nodes of 6 adapters", {1024, 1025, 6, 16, {}, 0}, true},
      {"6150 adapters and 16 networks", {0, 1025, 6, 16, {}, 0}, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // The entry count is fixed at 4 so that only the configuration message can decide the outcome;
    // the row with -1 nodes would otherwise pass a negative count on.
    start(r.layout, 4);
    set_hb_errno(0);
    EXPECT_EQ(hb_init(), r.ok ? HB_SUCCESS : HB_FAILURE);
    if (!r.ok) {
      EXPECT_EQ(hb_get_errno(), HB_EBADMSG);
    }
    // A successful row leaves a session open, and another hb_init on it would succeed without
    // looking at the next layout. Both ends are therefore taken down after each row.
    hb_terminate();
    daemon_.reset();
  }
}

TEST_F(ClientTest, UnterminatedTextsInConfigurationAreRefused) {
  // Adapter records start at byte 80 and take 16 bytes each, with the type text in the last 10.
  // Filling all 10 removes the terminator, and the client must refuse the message instead of
  // reading on into the next record.
  bytes m = config_message({});
  memset(m.data() + 80 + 6, 'x', 10);  // adapter 0's type text without NUL
  start_raw(m, 4);
  EXPECT_EQ(hb_init(), HB_FAILURE);
  EXPECT_EQ(hb_get_errno(), HB_EBADMSG);
  hb_terminate();
  daemon_.reset();
  m = config_message({});
  // The default layout has 4 nodes of 2 adapters, so the network records begin after 8 adapter
  // records, at 80 + 128 = 208. The name field is 48 bytes and is filled completely.
  memset(m.data() + 80 + 8 * 16, 'n', 48);  // network 0's name without NUL
  start_raw(m, 4);
  EXPECT_EQ(hb_init(), HB_FAILURE);
  EXPECT_EQ(hb_get_errno(), HB_EBADMSG);
}

TEST_F(ClientTest, ShortReplyIsAReceiveFailure) {
  write_settings(kServer);
  // A configuration reply of the wrong length is reported as a receive error, not as a bad
  // message. The bad message error is for replies of the right length with refused content.
  daemon_ = std::make_unique<fake_daemon>(kServer, bytes(100, 0), 4);
  EXPECT_EQ(hb_init(), HB_FAILURE);
  EXPECT_EQ(hb_get_errno(), HB_ERECV);
}

TEST_F(ClientTest, SocketDescriptorIsNeverOffered) {
  start();
  int fd = -1;
  // The error number is preset to 77 to show that this call fails without setting one. The output
  // is still written, as 0.
  set_hb_errno(77);
  EXPECT_EQ(hb_get_socket_descriptor(&fd), HB_FAILURE);
  EXPECT_EQ(fd, 0);
  EXPECT_EQ(hb_get_errno(), 77);
}

TEST_F(ClientTest, TerminateUninitialisedDoesNothing) { EXPECT_EQ(hb_terminate(), HB_SUCCESS); }

// ---- lookups ----

class LookupTest : public ClientTest {
 protected:
  // N = 4, W = 2; node 3 has no adapter, adapter 2 (node 1 column 0) is
  // missing too.
  void SetUp() override {
    // Adapter numbers are node times adapters per node plus column. Removing 2 leaves node 1 with
    // adapter 3 alone, and removing 6 and 7 leaves node 3 with none, which makes the node count as
    // unconfigured.
    topology_layout s;
    s.missing = {2, 6, 7};
    start(s);
    ASSERT_EQ(hb_init(), HB_SUCCESS);
  }
};

// With the holes in place, 3 of 4 nodes and 5 of 8 adapters count as configured. In the tables
// below, rc 2 is success and 3 is failure.
TEST_F(LookupTest, CountsAndAdapterPlaces) {
  int n = -1;
  EXPECT_EQ(hb_get_number_of_configured_nodes(&n), HB_SUCCESS);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(hb_get_number_of_configured_adapters(&n), HB_SUCCESS);
  EXPECT_EQ(n, 5);
  EXPECT_EQ(hb_get_number_of_configured_networks(&n), HB_SUCCESS);
  EXPECT_EQ(n, 2);

  // Node 2 column 1 gives 2 * 2 + 1 = 5. Error 4 means the node or column lies outside the table,
  // and error 7 means the place exists but holds no adapter, as for node 1 column 0, which is
  // adapter 2.
  struct row {
    short node;
    int column;
    int rc;
    int error;
    short adapter;
  } places[] = {{2, 1, 2, 0, 5}, {0, 0, 2, 0, 0}, {2, 2, 3, 4, 0}, {-1, 0, 3, 4, 0},
                {4, 0, 3, 4, 0}, {1, 0, 3, 7, 0}, {3, 0, 3, 7, 0}, {1, -1, 3, 4, 0}};
  for (const auto& r : places) {
    short a = -9;
    EXPECT_EQ(hb_get_adapter_number_by_node_number(r.node, r.column, &a), r.rc)
        << r.node << "/" << r.column;
    if (r.rc == HB_SUCCESS)
      EXPECT_EQ(a, r.adapter);
    else
      EXPECT_EQ(hb_get_errno(), r.error);
  }

  // The reverse lookup divides by the adapters per node, so 5 / 2 gives node 2 and 3 / 2 gives
  // node 1. Adapters 2 and 7 are inside the range but missing, while 8 is the first number outside
  // it.
  struct nrow {
    short adapter;
    int rc;
    int error;
    short node;
  } nodes[] = {{5, 2, 0, 2}, {0, 2, 0, 0},  {3, 2, 0, 1}, {2, 3, 7, 0},
               {8, 3, 4, 0}, {-1, 3, 4, 0}, {7, 3, 7, 0}};
  for (const auto& r : nodes) {
    short node = -9;
    EXPECT_EQ(hb_get_node_number_by_adapter_number(r.adapter, &node), r.rc) << r.adapter;
    if (r.rc == HB_SUCCESS)
      EXPECT_EQ(node, r.node);
    else
      EXPECT_EQ(hb_get_errno(), r.error);
  }

  // Node 3 is in range but has no adapters. It fails with error 9 instead of returning a count of
  // 0, and node 4 fails with the range error.
  struct crow {
    short node;
    int rc;
    int error;
    int count;
  } counts[] = {{0, 2, 0, 2}, {1, 2, 0, 1}, {3, 3, 9, 0}, {4, 3, 4, 0}};
  for (const auto& r : counts) {
    int c = -1;
    EXPECT_EQ(hb_get_number_of_configured_adapters_in_node(r.node, &c), r.rc) << r.node;
    if (r.rc == HB_SUCCESS)
      EXPECT_EQ(c, r.count);
    else
      EXPECT_EQ(hb_get_errno(), r.error);
  }
}

TEST_F(LookupTest, AddressesTypesAndNetworks) {
  short a = 0;
  EXPECT_EQ(hb_get_adapter_number_by_address(static_cast<int>(adapter_address(5)), &a), HB_SUCCESS);
  EXPECT_EQ(a, 5);
  // A failed search by address or name also writes -1 to the output, so the number found before
  // does not linger there.
  EXPECT_EQ(hb_get_adapter_number_by_address(static_cast<int>(ip("10.9.9.9")), &a), HB_FAILURE);
  EXPECT_EQ(a, -1);
  EXPECT_EQ(hb_get_errno(), HB_ENOADAPTER);
  int address = 0;
  EXPECT_EQ(hb_get_adapter_address_by_number(3, &address), HB_SUCCESS);
  EXPECT_EQ(static_cast<uint32_t>(address), adapter_address(3));
  EXPECT_EQ(hb_get_adapter_address_by_number(2, &address), HB_FAILURE);
  EXPECT_EQ(hb_get_errno(), HB_ENOADAPTER);
  char type[HB_ADAPTER_TYPE_SIZE];
  EXPECT_EQ(hb_get_adapter_type_by_number(5, type), HB_SUCCESS);
  EXPECT_STREQ(type, "en1");

  short net = 0;
  EXPECT_EQ(hb_get_network_number_by_name("net1", &net), HB_SUCCESS);
  EXPECT_EQ(net, 1);
  // Network names are compared with case.
  EXPECT_EQ(hb_get_network_number_by_name("NET1", &net), HB_FAILURE);
  EXPECT_EQ(net, -1);
  EXPECT_EQ(hb_get_errno(), HB_ENONETWORK);
  char name[HB_NETWORK_NAME_SIZE];
  EXPECT_EQ(hb_get_network_name_by_number(0, name), HB_SUCCESS);
  EXPECT_STREQ(name, "net0");
  EXPECT_EQ(hb_get_network_name_by_number(2, name), HB_FAILURE);
  EXPECT_EQ(hb_get_errno(), HB_ERANGE);
  char ntype[HB_NETWORK_TYPE_SIZE];
  EXPECT_EQ(hb_get_network_type_by_number(1, ntype), HB_SUCCESS);
  EXPECT_STREQ(ntype, "ethernet");
}

TEST_F(LookupTest, HostNamesGoThroughTheLookupSeam) {
  // Name lookups take two steps: the replaced host call turns a name into an address, and the
  // table turns the address into an adapter number. The opposite direction runs the same steps
  // backwards. A host call that returns false becomes HB_EHOST.
  host_->by_name = [](const char* name, uint32_t* address) {
    if (strcmp(name, "node2b") != 0) return false;
    *address = adapter_address(5);
    return true;
  };
  host_->by_address = [](uint32_t address, char* name, int size) {
    if (address != adapter_address(4)) return false;
    snprintf(name, static_cast<size_t>(size), "node2a");
    return true;
  };
  short a = 0;
  EXPECT_EQ(hb_get_adapter_number_by_name("node2b", &a), HB_SUCCESS);
  EXPECT_EQ(a, 5);
  EXPECT_EQ(hb_get_adapter_number_by_name("nowhere", &a), HB_FAILURE);
  EXPECT_EQ(a, -1);
  EXPECT_EQ(hb_get_errno(), HB_EHOST);
  char host[256];
  EXPECT_EQ(hb_get_adapter_name_by_number(4, host), HB_SUCCESS);
  EXPECT_STREQ(host, "node2a");
  EXPECT_EQ(hb_get_adapter_name_by_number(5, host), HB_FAILURE);
  EXPECT_EQ(hb_get_errno(), HB_EHOST);
}

TEST_F(LookupTest, Iterators) {
  // Runs a first/next pair to its end and returns the numbers seen. The limit of 100 stops an
  // iterator that never finishes, and the check for -1 then fails, since v still holds a real
  // number. Reaching the end must give both -1 and HB_ENOMORE.
  auto collect = [](auto first, auto next) {
    std::vector<int> out;
    short v;
    int cursor = 0;
    if (first(&v, &cursor) != HB_SUCCESS) return out;
    do out.push_back(v);
    while (next(&v, &cursor) == HB_SUCCESS && out.size() < 100);
    EXPECT_EQ(v, -1);
    EXPECT_EQ(hb_get_errno(), HB_ENOMORE);
    return out;
  };
  EXPECT_EQ(collect(hb_get_first_configured_node_number, hb_get_next_configured_node_number),
            (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(collect(hb_get_first_configured_adapter_number, hb_get_next_configured_adapter_number),
            (std::vector<int>{0, 1, 3, 4, 5}));
  EXPECT_EQ(collect(hb_get_first_configured_network_number, hb_get_next_configured_network_number),
            (std::vector<int>{0, 1}));
  // The wrappers fix the node or network number so that these calls fit the two-argument form
  // collect expects. Node 1 yields only adapter 3, and network 1 yields column 1 of the nodes that
  // have one.
  EXPECT_EQ(
      collect([](short* a, int* c) { return hb_get_first_configured_adapter_in_node(1, a, c); },
              [](short* a, int* c) { return hb_get_next_configured_adapter_in_node(1, a, c); }),
      (std::vector<int>{3}));
  EXPECT_EQ(
      collect([](short* a, int* c) { return hb_get_first_configured_adapter_in_network(1, a, c); },
              [](short* a, int* c) { return hb_get_next_configured_adapter_in_network(1, a, c); }),
      (std::vector<int>{1, 3, 5}));
  short a;
  int cursor;
  EXPECT_EQ(hb_get_first_configured_adapter_in_node(3, &a, &cursor), HB_FAILURE);
  EXPECT_EQ(hb_get_errno(), HB_ENONODE);
  EXPECT_EQ(hb_get_first_configured_adapter_in_network(2, &a, &cursor), HB_FAILURE);
  EXPECT_EQ(hb_get_errno(), HB_ERANGE);
}

// ---- requests ----

TEST_F(LookupTest, ReportsCarryTheNumberInWordThree) {
  // Each report has a payload of zero bytes whose length is the reported number itself, because
  // that number sits in the header's length word. Reporting adapter 5 therefore sends 76 + 5 = 81
  // bytes.
  struct row {
    int (*call)(short);
    short number;
    int code;
  } rows[] = {{hb_node_is_down, 2, 24},
              {hb_node_may_be_down, 1, 23},
              {hb_adapter_is_down, 5, 26},
              {hb_adapter_may_be_down, 4, 25}};
  size_t n = 0;
  for (const auto& r : rows) {
    ASSERT_EQ(r.call(r.number), HB_SUCCESS);
    // Requests accumulate in the daemon, so the expected total grows by one for each row and the
    // newest is the last.
    auto reqs = sent(++n);
    ASSERT_EQ(reqs.size(), n);
    const bytes& m = reqs.back();
    EXPECT_EQ(m.size(), 76u + r.number);
    EXPECT_EQ(get32(m, 8), r.code);
    EXPECT_EQ(get32(m, 12), r.number);
    for (size_t i = 76; i < m.size(); ++i) EXPECT_EQ(m[i], 0);
  }
  // Node 3 is in range but unconfigured, node 4 is out of range and adapter 2 is a hole; the three
  // cases give three different errors.
  EXPECT_EQ(hb_node_is_down(3), HB_FAILURE);
  EXPECT_EQ(hb_get_errno(), HB_ENONODE);
  EXPECT_EQ(hb_node_is_down(4), HB_FAILURE);
  EXPECT_EQ(hb_get_errno(), HB_ERANGE);
  EXPECT_EQ(hb_adapter_is_down(2), HB_FAILURE);
  EXPECT_EQ(hb_get_errno(), HB_ENOADAPTER);
}

// The layout needs 8 nodes because node 5 does not exist in the default of 4. There is no hb_init
// call: the report opens the session itself, and sent() still drops the configuration request that
// this causes.
TEST_F(ClientTest, NodeIsDownFiveIsEightyOneBytes) {
  topology_layout s;
  s.nodes = 8;
  start(s);
  ASSERT_EQ(hb_node_is_down(5), HB_SUCCESS);
  auto reqs = sent(1);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].size(), 81u);
  EXPECT_EQ(get32(reqs[0], 12), 5);
}

TEST_F(LookupTest, AdapterControlChecksAndData) {
  // This node is 0: adapters 0 and 1.
  EXPECT_EQ(hb_enable_adapter(4), HB_FAILURE);
  EXPECT_EQ(hb_get_errno(), HB_ERANGE);
  EXPECT_EQ(hb_enable_adapter(8), HB_FAILURE);
  EXPECT_EQ(hb_get_errno(), HB_ERANGE);
  // Adapter 2 is missing and would also belong to another node. The error shows that the missing
  // adapter is noticed before ownership is.
  EXPECT_EQ(hb_enable_adapter(2), HB_FAILURE);
  EXPECT_EQ(hb_get_errno(), HB_ENOADAPTER);
  EXPECT_EQ(daemon_->requests(2, 100).size(), 1u);  // nothing sent

  ASSERT_EQ(hb_enable_adapter(1), HB_SUCCESS);
  ASSERT_EQ(hb_adapter_grace(1, 0x01020304), HB_SUCCESS);
  auto reqs = sent(2);
  ASSERT_EQ(reqs.size(), 2u);
  // Enabling carries the network number in the first byte after the header, in a 2-byte payload.
  // Grace has an 8-byte payload with its value in the second word, at byte 80.
  EXPECT_EQ(reqs[0].size(), 78u);
  EXPECT_EQ(get32(reqs[0], 8), 27);
  EXPECT_EQ(reqs[0][76], 1);  // network number of adapter 1
  EXPECT_EQ(reqs[1].size(), 84u);
  EXPECT_EQ(get32(reqs[1], 8), 36);
  EXPECT_EQ(get32(reqs[1], 80), 0x01020304);
}

TEST_F(LookupTest, ControlReplyStatusesGiveErrorNumbers) {
  // A control reply has type 10 and carries its status in the next value of the row. Statuses
  // without a mapping, such as 7 and -1, become error 10, and so does a reply of type 8 even
  // though its status is 0.
  struct row {
    int type;
    int status;
    int rc;
    int error;
  } rows[] = {{10, 0, 2, 0},  {10, 1, 3, 8},  {10, 3, 3, 3}, {10, 4, 3, 7},  {10, 5, 3, 50},
              {10, 6, 3, 51}, {10, 7, 3, 10}, {8, 0, 3, 10}, {10, -1, 3, 10}};
  for (const auto& r : rows) {
    daemon_->reply_on(34, typed_message(r.type, r.status));
    set_hb_errno(0);
    EXPECT_EQ(hb_configure_adapter(0, 7), r.rc) << r.type << "/" << r.status;
    if (r.rc != HB_SUCCESS) {
      EXPECT_EQ(hb_get_errno(), r.error) << r.type << "/" << r.status;
    }
  }
  // Statuses 5 and 6 are known only to the configure request.
  daemon_->reply_on(35, typed_message(10, 5));
  EXPECT_EQ(hb_unconfigure_adapter(0), HB_FAILURE);
  EXPECT_EQ(hb_get_errno(), HB_EBADMSG);
  // Swap: the second adapter must be this node's too.
  EXPECT_EQ(hb_swap_adapters(0, static_cast<int>(adapter_address(4))), HB_FAILURE);
  EXPECT_EQ(hb_get_errno(), HB_ERANGE);
  EXPECT_EQ(hb_swap_adapters(0, static_cast<int>(ip("10.1.1.1"))), HB_FAILURE);
  EXPECT_EQ(hb_get_errno(), HB_ENOADAPTER);
  daemon_->reply_on(37, typed_message(10, 0));
  EXPECT_EQ(hb_swap_adapters(0, static_cast<int>(adapter_address(1))), HB_SUCCESS);
}

TEST_F(LookupTest, RouteRequest) {
  // A route reply has type 8 and a count of addresses. Counts 1 to 11 are accepted, 0 means there
  // is no route (error 6), and anything else is a bad message.
  struct row {
    int type;
    int count;
    int rc;
    int error;
  } rows[] = {{8, 1, 2, 0},   {8, 11, 2, 0},  {8, 0, 3, 6},
              {8, 12, 3, 10}, {8, -1, 3, 10}, {10, 1, 3, 10}};
  for (const auto& r : rows) {
    bytes m = typed_message(r.type, r.count);
    put32(m, 60, 0x0a0b0c0d);
    daemon_->reply_on(31, m);
    // Holds 11 addresses of 4 bytes, the largest count accepted, so the count has to be checked
    // before the addresses are copied.
    char route[44] = {};
    short count = -1;
    EXPECT_EQ(hb_get_route(1, route, &count), r.rc) << r.type << "/" << r.count;
    if (r.rc == HB_SUCCESS) {
      EXPECT_EQ(count, r.count);
      int32_t first;
      memcpy(&first, route, 4);
      EXPECT_EQ(first, 0x0a0b0c0d);
    } else {
      EXPECT_EQ(hb_get_errno(), r.error);
    }
  }
}

TEST_F(LookupTest, SendFailureGivesErrno22AndLeavesSession) {
  // The failure is injected into one platform call and then lifted. The second report goes through
  // without a new hb_init, so a failed send must not close the session.
  platform_->write_block = [](qdpl_outmsg) -> qdpl_rc { return 0x20020000u; };
  EXPECT_EQ(hb_node_is_down(1), HB_FAILURE);
  EXPECT_EQ(hb_get_errno(), HB_ESEND);
  platform_->write_block = platform_.real().write_block;
  EXPECT_EQ(hb_node_is_down(1), HB_SUCCESS);
}

// ---- events ----

class EventTest : public LookupTest {
 protected:
  // Builds a new five-second timeout for each call, so a missing event ends the test with a
  // failure instead of blocking it.
  int wait(Hb_Event* e, char* name, Hb_Group* g) {
    Hb_Timeout t{5, 0};
    return hb_get_event_message(&t, e, name, g);
  }
  Hb_Group group_{};
  Hb_Event event_ = Hb_No_Event;
  char name_[HB_GROUP_NAME_SIZE] = {};
};

TEST_F(EventTest, NodeEventsFillTheRecord) {
  // The flags mark members by node number, so {1, 1, 0, 0} is nodes 0 and 1. The record keeps the
  // group kind in word 0, the event in word 2 and the member count in word 3.
  ASSERT_TRUE(daemon_->send(node_event(7, "govikd_pm_client", {1, 1, 0, 0})));
  ASSERT_EQ(wait(&event_, name_, &group_), HB_SUCCESS);
  EXPECT_EQ(event_, Hb_New_Group);
  EXPECT_STREQ(name_, "govikd_pm_client");
  EXPECT_EQ(group_.word[0], Hb_Node_Group);
  EXPECT_EQ(group_.word[3], 2);
  short n;
  ASSERT_EQ(hb_get_first_node(&group_, &n), HB_SUCCESS);
  EXPECT_EQ(n, 0);
  ASSERT_EQ(hb_get_next_node(&group_, &n), HB_SUCCESS);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(hb_get_next_node(&group_, &n), HB_FAILURE);
  EXPECT_EQ(n, -1);
  EXPECT_EQ(hb_get_errno(), HB_ENOMORE);
  // Asking again after the end keeps failing; the iterator does not start over.
  EXPECT_EQ(hb_get_next_node(&group_, &n), HB_FAILURE);
  EXPECT_EQ(hb_is_node_in_group(&group_, 1), 1);
  EXPECT_EQ(hb_is_node_in_group(&group_, 2), 0);
  // A node outside the table also counts as not in the group, but this answer sets the range
  // error, so the return value alone does not tell the two cases apart.
  EXPECT_EQ(hb_is_node_in_group(&group_, 4), 0);
  EXPECT_EQ(hb_get_errno(), HB_ERANGE);
  Hb_Adapter_Id id;
  EXPECT_EQ(hb_get_group_id(&group_, &id), HB_FAILURE);
  EXPECT_EQ(hb_get_errno(), HB_EGROUPTYPE);

  struct row {
    int type;
    Hb_Event event;
  } rows[] = {{5, Hb_Death}, {6, Hb_Join}};
  for (const auto& r : rows) {
    ASSERT_TRUE(daemon_->send(node_event(r.type, "govikd_pm_client", {0, 0, 1, 0})));
    ASSERT_EQ(wait(&event_, name_, &group_), HB_SUCCESS);
    EXPECT_EQ(event_, r.event);
    EXPECT_EQ(group_.word[2], r.event);
    EXPECT_EQ(group_.word[3], 1);
  }
}

TEST_F(EventTest, AdapterEventsFillTheRecord) {
  // Members and leader arrive as addresses and are stored as adapter numbers found in the table.
  // The leader's address becomes adapter 4, which appears in both the group id and the leader id,
  // and 17 is the group id's value.
  ASSERT_TRUE(daemon_->send(adapter_event(4, "ethernet0",
                                          {{adapter_address(0), 0}, {adapter_address(4), 0}},
                                          adapter_address(4), 17, 0)));
  ASSERT_EQ(wait(&event_, name_, &group_), HB_SUCCESS);
  EXPECT_EQ(event_, Hb_New_Group);
  EXPECT_STREQ(name_, "ethernet0");
  EXPECT_EQ(group_.word[3], 2);
  Hb_Adapter_Id id;
  ASSERT_EQ(hb_get_group_id(&group_, &id), HB_SUCCESS);
  EXPECT_EQ(id.adapter, 4);
  EXPECT_EQ(id.value, 17);
  ASSERT_EQ(hb_get_group_leader_id(&group_, &id), HB_SUCCESS);
  EXPECT_EQ(id.adapter, 4);
  EXPECT_EQ(id.value, 0);
  int status = -1;
  ASSERT_EQ(hb_get_group_status(&group_, &status), HB_SUCCESS);
  EXPECT_EQ(status, Hb_Group_Stable);
  EXPECT_EQ(hb_is_adapter_in_group(&group_, 0), 1);
  EXPECT_EQ(hb_is_adapter_in_group(&group_, 1), 0);
  ASSERT_EQ(hb_get_first_adapter(&group_, &id), HB_SUCCESS);
  EXPECT_EQ(id.adapter, 0);
  ASSERT_EQ(hb_get_next_adapter(&group_, &id), HB_SUCCESS);
  EXPECT_EQ(id.adapter, 4);
  // Unlike the node iterator, which writes -1 at the end, the adapter iterator leaves its output
  // alone.
  EXPECT_EQ(hb_get_next_adapter(&group_, &id), HB_FAILURE);
  EXPECT_EQ(id.adapter, 4);  // unchanged
  EXPECT_EQ(hb_get_adapter_id(&group_, 1, &id), HB_FAILURE);
  EXPECT_EQ(hb_get_errno(), HB_ENOADAPTER);

  // A join: leader -1, group id -1, status 1, and no New Group accessors.
  ASSERT_TRUE(daemon_->send(adapter_event(3, "ethernet0", {{adapter_address(5), 1}})));
  ASSERT_EQ(wait(&event_, name_, &group_), HB_SUCCESS);
  EXPECT_EQ(event_, Hb_Join);
  EXPECT_EQ(group_.word[4], -1);
  EXPECT_EQ(group_.word[5], -1);
  EXPECT_EQ(group_.word[6], 1);
  EXPECT_EQ(hb_get_group_id(&group_, &id), HB_FAILURE);
  EXPECT_EQ(hb_get_errno(), HB_ENOTNEWGROUP);
  ASSERT_EQ(hb_get_adapter_id(&group_, 5, &id), HB_SUCCESS);
  EXPECT_EQ(id.value, 1);
  short n;
  EXPECT_EQ(hb_get_first_node(&group_, &n), HB_FAILURE);
  EXPECT_EQ(hb_get_errno(), HB_EGROUPTYPE);
}

TEST_F(EventTest, MalformedEventsAreRefused) {
  // Each message has an acceptable length but content that must be refused: addresses the table
  // does not know, a member index outside the message, a 32-byte name without a terminator, or a
  // type that is not an event. A configuration reply is valid during initialisation only; a later
  // update uses type 9.
  struct row {
    const char* what;
    bytes message;
  } rows[] = {
      {"unknown leader", adapter_event(4, "g", {{adapter_address(0), 0}}, ip("10.0.0.1"))},
      {"unknown member", adapter_event(2, "g", {{ip("10.0.0.1"), 0}})},
      {"unconfigured member address", adapter_event(2, "g", {{0xFFFFFFFFu, 0}})},
      {"member index beyond the message",
       [] {
         bytes m = adapter_event(2, "g", {});
         put32(m, 60, 20000);
         return m;
       }()},
      {"negative member index",
       [] {
         bytes m = adapter_event(2, "g", {});
         put32(m, 60, -5);
         return m;
       }()},
      {"unterminated name",
       [] {
         bytes m = node_event(5, "", {1});
         memset(m.data() + 24, 'a', 32);
         return m;
       }()},
      {"unknown type", typed_message(11)},
      {"configuration reply as event", config_message({})},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    ASSERT_TRUE(daemon_->send(r.message));
    set_hb_errno(0);
    EXPECT_EQ(wait(&event_, name_, &group_), HB_FAILURE);
    EXPECT_EQ(hb_get_errno(), HB_EBADMSG);
  }
  // The row order matters here, because bad_pack holds the most recent unrecognised message and
  // the configuration reply has to be the last one sent.
  int32_t kept;
  memcpy(&kept, bad_pack, 4);
  EXPECT_EQ(kept, 0);  // the last unrecognised message: the configuration reply
  // A message of another length breaks nothing: it is refused.
  ASSERT_TRUE(daemon_->send(bytes(200, 0)));
  EXPECT_EQ(wait(&event_, name_, &group_), HB_FAILURE);
  EXPECT_EQ(hb_get_errno(), HB_EBADMSG);
  // The session still works.
  ASSERT_TRUE(daemon_->send(node_event(6, "g", {0, 1, 0, 0})));
  EXPECT_EQ(wait(&event_, name_, &group_), HB_SUCCESS);
}

TEST_F(EventTest, TimeoutsAreComputedFromSecondsAndMicroseconds) {
  using ms = std::chrono::milliseconds;
  // The bounds for 2500000 microseconds admit a wait of half a second but not of 2.5 seconds:
  // whole seconds in the microseconds field are dropped, not carried over. Negative values must
  // return at once and must not block.
  struct row {
    Hb_Timeout t;
    long at_least_ms;
    long below_ms;
  } rows[] = {
      {{0, 2500000}, 450, 2400}, {{-3, -1}, 0, 400}, {{0, 0}, 0, 400}, {{1, 999}, 950, 5000}};
  for (const auto& r : rows) {
    Hb_Timeout t = r.t;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(hb_get_event_message(&t, &event_, name_, &group_), HB_FAILURE);
    const long took =
        std::chrono::duration_cast<ms>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(hb_get_errno(), HB_ETIMEDOUT);
    EXPECT_GE(took, r.at_least_ms) << r.t.seconds << "/" << r.t.microseconds;
    EXPECT_LT(took, r.below_ms) << r.t.seconds << "/" << r.t.microseconds;
  }
}

TEST_F(EventTest, NullTimeoutBlocksUntilAnEvent) {
  // The event is sent from a second thread after a delay, so the call is normally already waiting
  // when it arrives. The thread is joined before the test ends because it uses the fixture.
  std::thread later([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    daemon_->send(node_event(6, "g", {1, 0, 0, 0}));
  });
  EXPECT_EQ(hb_get_event_message(nullptr, &event_, name_, &group_), HB_SUCCESS);
  EXPECT_EQ(event_, Hb_Join);
  later.join();
}

TEST_F(EventTest, ConfigurationUpdateReplacesTheTable) {
  topology_layout s;
  s.type = 9;
  s.nodes = 6;
  s.my_node = 1;
  ASSERT_TRUE(daemon_->send(config_message(s)));
  // The marker shows that a configuration update reports its event and a fixed name but does not
  // write to the caller's group record.
  group_.word[0] = 1234;
  ASSERT_EQ(wait(&event_, name_, &group_), HB_SUCCESS);
  EXPECT_EQ(event_, Hb_Config_Update);
  EXPECT_STREQ(name_, "Hb_Config_Group");
  EXPECT_EQ(group_.word[0], 1234);  // untouched
  int n;
  EXPECT_EQ(hb_get_number_of_configured_nodes(&n), HB_SUCCESS);
  EXPECT_EQ(n, 6);
  short me;
  EXPECT_EQ(hb_get_my_node_number(&me), HB_SUCCESS);
  EXPECT_EQ(me, 1);
  // An update beyond the table's limits leaves the table as it was.
  s.nodes = 2000;
  ASSERT_TRUE(daemon_->send(config_message(s)));
  EXPECT_EQ(wait(&event_, name_, &group_), HB_FAILURE);
  EXPECT_EQ(hb_get_errno(), HB_EBADMSG);
  EXPECT_EQ(hb_get_number_of_configured_nodes(&n), HB_SUCCESS);
  EXPECT_EQ(n, 6);
}

TEST_F(EventTest, LookupsDuringUpdatesSeeOneTableWhole) {
  // Two tables alternate: 4 nodes (adapter 5 on node 2) and 6 nodes of 3
  // adapters (adapter 5 on node 1).  A lookup sees one or the other.
  topology_layout a;
  a.type = 9;
  topology_layout b = a;
  // With 3 adapters per node, adapter 5 is on node 5 / 3 = 1; with 2 it is on node 5 / 2 = 2. The
  // table from SetUp also gives 2, so the reader may start before the first update. A failed
  // lookup or another node would mean it saw a half-replaced table.
  b.nodes = 6;
  b.per_node = 3;
  b.networks = 3;
  std::atomic<bool> stop{false};
  std::atomic<int> odd{0};
  std::thread reader([&] {
    for (int i = 0; i < 200000 && !stop; ++i) {
      short node = -1;
      if (hb_get_node_number_by_adapter_number(5, &node) != HB_SUCCESS || (node != 1 && node != 2))
        ++odd;
    }
  });
  // Updates take effect when the event call processes them, so the main thread waits for each one
  // while the reader keeps looking up.
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(daemon_->send(config_message(i % 2 ? a : b)));
    ASSERT_EQ(wait(&event_, name_, &group_), HB_SUCCESS);
  }
  stop = true;
  reader.join();
  EXPECT_EQ(odd.load(), 0);
}

TEST_F(EventTest, DaemonGoneFailsEventsAndRequests) {
  // Once the daemon has dropped the session, the event call reports a bad message and a request
  // reports a send failure. Neither may hang or succeed.
  daemon_->drop_session();
  EXPECT_EQ(wait(&event_, name_, &group_), HB_FAILURE);
  EXPECT_EQ(hb_get_errno(), HB_EBADMSG);
  EXPECT_EQ(hb_node_is_down(1), HB_FAILURE);
  EXPECT_EQ(hb_get_errno(), HB_ESEND);
}

// ---- routes in shared memory ----

TEST_F(LookupTest, RouteEntries) {
  // An entry is valid when both sequence words of the segment agree, are not zero, and equal the
  // entry's own sequence. Words 7 and 6 look like an update in progress, and an entry at 5 under
  // words at 6 is left over from an earlier one. A count of 0 is accepted here, although the
  // daemon's route reply treats it as no route.
  struct row {
    const char* what;
    uint32_t word0, word1;
    uint32_t seq;
    int16_t count, flag;
    short node;
    int route_rc, route_error, ip_rc, ip_error;
  } rows[] = {
      {"valid", 5, 5, 5, 1, 0, 1, 2, 0, 2, 0},
      {"eleven addresses", 5, 5, 5, 11, 0, 1, 2, 0, 2, 0},
      {"no addresses", 5, 5, 5, 0, 0, 1, 2, 0, 2, 0},
      {"twelve addresses", 5, 5, 5, 12, 0, 1, 3, 6, 3, 6},
      {"negative count", 5, 5, 5, -1, 0, 1, 3, 6, 3, 6},
      {"stale entry", 6, 6, 5, 1, 0, 1, 3, 6, 3, 6},
      {"no routes yet", 0, 0, 0, 1, 0, 1, 3, 6, 3, 6},
      {"not an IP route", 5, 5, 5, 2, 1, 1, 2, 0, 3, 49},
      {"update never finished", 7, 6, 7, 1, 0, 1, 3, 6, 3, 6},
      {"unconfigured node", 5, 5, 5, 1, 0, 3, 3, 9, 3, 9},
      {"node out of range", 5, 5, 5, 1, 0, 4, 3, 4, 3, 4},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    daemon_->set_sequence(r.word0, r.word1);
    // The row with node 4 has no entry of its own, so entry 0 is written instead of memory past
    // the last entry. The read still uses the row's real node number.
    daemon_->write_entry(r.node >= 0 && r.node < 4 ? r.node : 0, r.seq, r.count, r.flag,
                         0x11223344);
    char route[44];
    short count = -1;
    EXPECT_EQ(hb_read_route(r.node, route, &count), r.route_rc);
    if (r.route_rc == HB_SUCCESS)
      EXPECT_EQ(count, r.count);
    else
      EXPECT_EQ(hb_get_errno(), r.route_error);
    // The IP variant applies the same checks and also refuses an entry whose flag is set, with
    // error 49, while the plain read returns it.
    EXPECT_EQ(hb_read_ip_route(r.node, route, &count), r.ip_rc);
    if (r.ip_rc != HB_SUCCESS) {
      EXPECT_EQ(hb_get_errno(), r.ip_error);
    }
  }
}

TEST_F(ClientTest, FewerRouteEntriesThanNodes) {
  // Two entries cover nodes 0 and 1. Node 2 is configured, so the node check passes, and the entry
  // count must be checked separately before its entry is read.
  start({}, 2);
  ASSERT_EQ(hb_init(), HB_SUCCESS);
  daemon_->set_sequence(3, 3);
  daemon_->write_entry(1, 3, 1, 0, 1);
  char route[44];
  short count;
  EXPECT_EQ(hb_read_route(1, route, &count), HB_SUCCESS);
  EXPECT_EQ(hb_read_route(2, route, &count), HB_FAILURE);
  EXPECT_EQ(hb_get_errno(), HB_ENOROUTE);
}

TEST_F(ClientTest, NoRouteEntriesAtAll) {
  // Zero entries do not stop initialisation; only reading a route fails.
  start({}, 0);
  ASSERT_EQ(hb_init(), HB_SUCCESS);
  char route[44];
  short count;
  EXPECT_EQ(hb_read_ip_route(1, route, &count), HB_FAILURE);
  EXPECT_EQ(hb_get_errno(), HB_ENOROUTE);
}

// ---- subscription records ----

TEST_F(LookupTest, SubscribeSendsTheWholeRecord) {
  Hb_Subscription_Group g{};
  ASSERT_EQ(hb_add_all_nodes_to_subscription_group(&g), HB_SUCCESS);
  EXPECT_EQ(g.count, 3);
  ASSERT_EQ(hb_subscribe("a_subscription_name_of_forty_characters__", &g, 7), HB_SUCCESS);
  // The kind is 1 in the message and 0 in the caller's record, because a record that holds every
  // configured node is sent as a whole-set subscription and the kind is put back afterwards.
  EXPECT_EQ(g.kind, 0);  // restored
  auto reqs = sent(1);
  ASSERT_EQ(reqs.size(), 1u);
  const bytes& m = reqs[0];
  ASSERT_EQ(m.size(), 76u + 820u);
  EXPECT_EQ(get32(m, 8), 29);
  EXPECT_EQ(get32(m, 12), 820);
  EXPECT_EQ(get32(m, 76 + 0), 1);  // every configured node
  EXPECT_EQ(get32(m, 76 + 8), 7);
  // The name field takes 32 bytes from byte 12 of the record, so the name is cut to 31 characters
  // and byte 12 + 31 = 43 is the terminator.
  EXPECT_EQ(std::string(m.data() + 76 + 12), std::string("a_subscription_name_of_forty_ch"));
  EXPECT_EQ(m[76 + 43], 0);
  EXPECT_EQ(get32(m, 76 + 44), 3);
  // Members are a bit map with node 0 in the highest bit, so nodes 0, 1 and 2 give 1110 0000.
  EXPECT_EQ(static_cast<unsigned char>(m[76 + 48]), 0xE0);  // nodes 0, 1, 2

  EXPECT_EQ(hb_subscribe("x", &g, 8), HB_FAILURE);
  EXPECT_EQ(hb_get_errno(), HB_ERANGE);
  ASSERT_EQ(hb_empty_subscription_group(&g), HB_SUCCESS);
  // An emptied record has no kind yet and cannot be subscribed, whatever the third argument is.
  EXPECT_EQ(hb_subscribe("x", &g, 7), HB_FAILURE);
  EXPECT_EQ(hb_get_errno(), HB_EKIND);
}

TEST_F(LookupTest, UnsubscribeSendsWhatWasCopied) {
  ASSERT_EQ(hb_unsubscribe("a_subscription_name_of_forty_characters__"), HB_SUCCESS);
  ASSERT_EQ(hb_unsubscribe("net0"), HB_SUCCESS);
  auto reqs = sent(2);
  ASSERT_EQ(reqs.size(), 2u);
  // The payload is the copied name with its terminator: the long name is cut to 31 + 1 bytes,
  // while net0 takes 4 + 1.
  EXPECT_EQ(reqs[0].size(), 76u + 32u);
  EXPECT_EQ(get32(reqs[0], 12), 32);
  EXPECT_EQ(reqs[0].back(), 0);
  EXPECT_EQ(reqs[1].size(), 76u + 5u);
  EXPECT_EQ(std::string(reqs[1].data() + 76), "net0");
}

// The first change to an emptied record fixes its kind, and later calls must fit it: 0 for nodes,
// 2 for adapters and 5 for a network. A call that does not fit fails with HB_EKIND.
TEST_F(LookupTest, SubscriptionRecordKinds) {
  Hb_Subscription_Group g{};
  hb_empty_subscription_group(&g);
  ASSERT_EQ(hb_add_network_to_subscription_group(&g, 1), HB_SUCCESS);
  EXPECT_EQ(g.kind, 5);
  EXPECT_EQ(g.count, 3);  // adapters 1, 3, 5
  Hb_Subscription_Group before = g;
  EXPECT_EQ(hb_add_network_to_subscription_group(&g, 0), HB_FAILURE);
  EXPECT_EQ(hb_get_errno(), HB_EKIND);
  EXPECT_EQ(memcmp(&before, &g, sizeof g), 0);  // unchanged
  ASSERT_EQ(hb_add_adapter_to_subscription_group(&g, 0), HB_SUCCESS);
  EXPECT_EQ(g.count, 4);
  EXPECT_EQ(hb_add_node_to_subscription_group(&g, 0), HB_SUCCESS);  // kind 5 goes on

  hb_empty_subscription_group(&g);
  ASSERT_EQ(hb_add_node_to_subscription_group(&g, 2), HB_SUCCESS);
  // Adding the same node twice succeeds but counts once, so the count stays equal to the number of
  // bits set.
  ASSERT_EQ(hb_add_node_to_subscription_group(&g, 2), HB_SUCCESS);
  EXPECT_EQ(g.kind, 0);
  EXPECT_EQ(g.count, 1);
  EXPECT_EQ(hb_add_adapter_to_subscription_group(&g, 0), HB_FAILURE);
  EXPECT_EQ(hb_get_errno(), HB_EKIND);
  EXPECT_EQ(hb_add_node_to_subscription_group(&g, 3), HB_FAILURE);
  EXPECT_EQ(hb_get_errno(), HB_ENONODE);
  short n;
  ASSERT_EQ(hb_get_first_subscription_node(&g, &n), HB_SUCCESS);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(hb_get_next_subscription_node(&g, &n), HB_FAILURE);
  EXPECT_EQ(hb_get_errno(), HB_ENOMORE);
  ASSERT_EQ(hb_remove_node_from_subscription_group(&g, 2), HB_SUCCESS);
  EXPECT_EQ(g.count, 0);

  hb_empty_subscription_group(&g);
  // Removing from an emptied record also succeeds and fixes the kind, and the count stays at 0
  // because adapter 4 was not a member.
  ASSERT_EQ(hb_remove_adapter_from_subscription_group(&g, 4), HB_SUCCESS);
  EXPECT_EQ(g.kind, 2);
  EXPECT_EQ(g.count, 0);
  ASSERT_EQ(hb_add_all_adapters_to_subscription_group(&g), HB_SUCCESS);
  EXPECT_EQ(g.count, 5);
  ASSERT_EQ(hb_subscribe("all", &g, 0), HB_SUCCESS);
  auto reqs = sent(1);
  ASSERT_EQ(reqs.size(), 1u);
  // As with nodes, a full set of adapters goes out under its own kind, 3, and the caller's record
  // is back at 2 after the call.
  EXPECT_EQ(get32(reqs[0], 76), 3);  // every configured adapter
  EXPECT_EQ(g.kind, 2);
  short a;
  EXPECT_EQ(hb_get_first_subscription_node(&g, &n), HB_FAILURE);
  EXPECT_EQ(hb_get_errno(), HB_EKIND);
  ASSERT_EQ(hb_get_first_subscription_adapter(&g, &a), HB_SUCCESS);
  EXPECT_EQ(a, 0);
}

}  // namespace
