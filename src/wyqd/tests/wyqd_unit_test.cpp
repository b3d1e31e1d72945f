// The cluster service's pieces in one process: the request header, the
// control cache, the server manager's records, the key-path join, and
// the query, notify, connect and comm voters against their workers.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <functional>
#include <string>
#include <thread>

#include "qdgl_exc.h"
#include "qdgl_input.h"
#include "qdgl_output.h"
#include "qdgl_thread.h"
#include "qdgl_timer.h"
#include "qdgl_value.h"
#include "wyqd_control_cache.h"
#include "wyqd_connect_family.h"
#include "wyqd_ha_command.h"
#include "wyqd_ha_server_manager.h"
#include "wyqd_internal_state.h"
#include "wyqd_ms_api.h"
#include "wyqd_notify_family.h"
#include "wyqd_notify_manager.h"
#include "wyqd_query_family.h"
#include "wyqd_state_family.h"

namespace {

using uni = qdgl_ntarray_of<unsigned short, 0>;

uni u(const char* s) {
  std::basic_string<unsigned short> w;
  for (; *s; ++s) w.push_back(static_cast<unsigned char>(*s));
  return uni(w.c_str());
}

template <class F>
std::string text_of(F write) {
  qdgl_ntarray_of<char, 0> out;
  qdgl_output_str stream(out);
  write(stream);
  stream.flush();
  return std::string(static_cast<const char*>(out));
}

qdgl_client_id client(const char* uuid, int n) {
  std::basic_string<unsigned short> w;
  for (; *uuid; ++uuid) w.push_back(static_cast<unsigned char>(*uuid));
  return qdgl_client_id(w, n);
}

TEST(Header, RoundTripAndFamily) {
  wyqd_ha_command h(WYQD_CMD_CONNECT_HA, 7, client("abc", 3));
  std::string text = text_of([&](qdgl_output& o) { o << h; });
  qdgl_input_str in(text.c_str());
  wyqd_ha_command back(in);
  EXPECT_TRUE(back.isConnectionOkay());
  EXPECT_EQ(WYQD_CMD_CONNECT_HA, back.getCommand());
  EXPECT_EQ(7, back.getSequenceNo());
  EXPECT_EQ(3, back.getClientID().get_connection_id());
  EXPECT_TRUE(back.getClientID() == client("abc", 3));
  EXPECT_EQ(8, wyqd_family_of(WYQD_CMD_CONNECT_HA));
  EXPECT_TRUE(wyqd_is_group(WYQD_CMD_CONNECT_HA));
  EXPECT_EQ(0, wyqd_family_of(WYQD_CMD_CONNECT_PLAIN));
  // Equal by command and sequence only.
  EXPECT_TRUE(wyqd_ha_command(5, 1, client("a", 1)) == wyqd_ha_command(5, 1, client("b", 2)));
  EXPECT_FALSE(wyqd_ha_command(5, 1, client("a", 1)) == wyqd_ha_command(6, 1, client("a", 1)));
}

TEST(Header, EmptyOrBlankIsNotOkay) {
  for (const char* text : {"", "   \n"}) {
    qdgl_input_str in(text);
    wyqd_ha_command h(in);
    EXPECT_FALSE(h.isConnectionOkay()) << '"' << text << '"';
    EXPECT_EQ(0, h.getCommand());
    EXPECT_EQ(0, h.getSequenceNo());
    EXPECT_TRUE(h.getClientID().get_UUID().empty());
  }
}

TEST(Header, StringFirstThrowsAndLeavesTarget) {
  wyqd_ha_command target(WYQD_CMD_PING, 4, client("x", 1));
  qdgl_input_str in("\"text\" 1 ");
  EXPECT_THROW(in >> target, exc_t);
  EXPECT_EQ(WYQD_CMD_PING, target.getCommand());
  EXPECT_EQ(4, target.getSequenceNo());
}

TEST(ControlCache, OrderFlushStreamAndCase) {
  wyqd_control_cache& c = wyqd_control_cache::cache();
  c.flush();
  EXPECT_EQ("0 ", text_of([&](qdgl_output& o) { c.stream_out(o); }));
  const unsigned char one[] = {1, 2}, two[] = {3};
  c.insert(u("node-b"), 9, one, 2);
  c.insert(u("node-a"), 9, two, 1);
  c.insert(u("node-b"), 5, two, 1);
  c.insert(u("NODE-B"), 5, one, 2);  // case makes another key
  auto old = c.find(u("node-b"), 9);
  c.insert(u("node-b"), 9, two, 1);  // replaced; the old copy stays valid
  EXPECT_EQ(2u, old.length());
  EXPECT_EQ(1u, c.find(u("node-b"), 9).length());
  std::string stream = text_of([&](qdgl_output& o) { c.stream_out(o); });
  // By code (5 before 9), then by uuid ("NODE-B" < "node-b" by code units).
  size_t p1 = stream.find("NODE-B"), p2 = stream.find("node-b"), p3 = stream.find("node-a");
  EXPECT_LT(p1, p2);
  EXPECT_LT(p2, p3);
  c.flush(u("node-b"));
  EXPECT_FALSE(c.contains(u("node-b"), 9));
  EXPECT_FALSE(c.contains(u("node-b"), 5));
  EXPECT_TRUE(c.contains(u("NODE-B"), 5));
  EXPECT_TRUE(c.contains(u("node-a"), 9));
  try {
    c.find(u("node-b"), 9);
    FAIL();
  } catch (const exc_assertion_failed_t& e) {
    EXPECT_STREQ("assertion failed: contains(uuid, code)", e.text);
  }
  // A stream that promises more than it holds keeps what it read, and adds
  // to what the cache holds.
  c.flush();
  c.insert(u("kept"), 1, one, 2);
  std::string cut = stream.substr(0, stream.find("node-a") - 1).replace(0, 1, "9");
  qdgl_input_str in(cut.c_str());
  c.stream_in(in);
  EXPECT_TRUE(c.contains(u("kept"), 1));
  EXPECT_TRUE(c.contains(u("NODE-B"), 5));
  EXPECT_TRUE(c.contains(u("node-b"), 5));
  EXPECT_FALSE(c.contains(u("node-a"), 9));
  EXPECT_FALSE(c.contains(u("node-b"), 9));
  c.flush();
}

class ServerManager : public ::testing::Test {
 protected:
  void SetUp() override {
    qdgl_timer::create();
    wyqd_notify_manager::create("");
    wyqd_internal_state::wyqd_state().ha_ping_timeout = 1;
    wyqd_ha_server_manager::create();
  }
  void TearDown() override {
    wyqd_ha_server_manager::destroy();
    wyqd_notify_manager::destroy();
    qdgl_timer::destroy();
  }
  wyqd_ha_server_manager& m() { return wyqd_ha_server_manager::getSelf(); }
};

TEST_F(ServerManager, RecordsReplayAndMarks) {
  qdgl_client_id a1 = client("A", 1), a2 = client("A", 2), b1 = client("B", 1);
  m().client_connection_established(a1);
  m().client_connection_established(a2);
  m().client_connection_established(b1);
  wyqd_ha_command cmd(0x1020000, 5, a1);
  EXPECT_EQ(0, m().command_executed(cmd, std::string("0 \0", 3)));
  std::string reply;
  EXPECT_TRUE(m().repeated_command(cmd, reply));
  EXPECT_EQ(std::string("0 \0", 3), reply);
  EXPECT_FALSE(m().repeated_command(wyqd_ha_command(0x1020000, 6, a1), reply));
  EXPECT_FALSE(m().repeated_command(wyqd_ha_command(0x1020001, 5, a1), reply));
  EXPECT_FALSE(m().repeated_command(wyqd_ha_command(0x1020000, 5, client("C", 1)), reply));
  // A reconnection keeps the record, its handshake and pings included.
  m().client_connection_established(a1);
  EXPECT_EQ(0, m().command_executed(wyqd_ha_command(WYQD_CMD_CONNECTION_ESTABLISHED, 6, a1), "0 "));
  EXPECT_EQ(0, m().command_executed(wyqd_ha_command(WYQD_CMD_PING, 7, a1), "0 "));
  EXPECT_TRUE(m().repeated_command(cmd, reply));
  EXPECT_EQ(std::string("0 \0", 3), reply);

  // Two checks drop the silent; a group request of A keeps both of A's.
  m().checkForClient(0);
  EXPECT_TRUE(m().is_this_connection_marked(b1));
  EXPECT_EQ(static_cast<int>(WYQD_RC_CONNECTION_NOT_FOUND),
            m().command_executed(wyqd_ha_command(WYQD_CMD_PING, 9, client("A", 7)), ""));
  EXPECT_FALSE(m().is_this_connection_marked(a2));
  m().checkForClient(0);
  EXPECT_TRUE(m().has_connection(a1));
  EXPECT_TRUE(m().has_connection(a2));
  EXPECT_FALSE(m().has_connection(b1));
  EXPECT_FALSE(m().is_this_connection_marked(b1));
}

TEST_F(ServerManager, StreamAndResetOnAnother) {
  qdgl_client_id a1 = client("A", 1), b1 = client("B", 4);
  m().client_connection_established(a1);
  m().client_connection_established(b1);
  m().command_executed(wyqd_ha_command(0x1020000, 5, a1), std::string("0 x\0", 4));
  m().checkForClient(0);
  std::string text = text_of([&](qdgl_output& o) { EXPECT_EQ(0, m().stream_out(o)); });
  wyqd_ha_server_manager::destroy();
  wyqd_internal_state::wyqd_state().ha_ping_timeout = 3;
  wyqd_ha_server_manager::create();
  qdgl_input_str in(text.c_str());
  EXPECT_EQ(0, m().reset(in));
  EXPECT_EQ(1, m().getClientPingTimeOut());
  EXPECT_EQ(4, m().getServerPingTimeOut());
  std::string reply;
  EXPECT_TRUE(m().repeated_command(wyqd_ha_command(0x1020000, 5, a1), reply));
  EXPECT_EQ(std::string("0 x\0", 4), reply);
  EXPECT_FALSE(m().is_this_connection_marked(b1));  // marks are not streamed
  qdgl_input_str bad("1 2 3 1 \"not uni\" ");
  EXPECT_EQ(static_cast<int>(WYQD_RC_STATE_READ_FAILED), m().reset(bad));
}

TEST_F(ServerManager, ResendWaitsForTheRequestInProgress) {
  wyqd_ha_command cmd(0x10F0001, 3, client("A", 1));
  EXPECT_TRUE(m().begin_request(cmd));
  EXPECT_FALSE(m().begin_request(cmd));
  std::string got;
  std::thread waiter([&] { EXPECT_TRUE(m().wait_in_progress(cmd, got, 5000)); });
  qdgl_sleep(50);
  m().end_request(cmd, "0 ran ");
  waiter.join();
  EXPECT_EQ("0 ran ", got);
  EXPECT_TRUE(m().begin_request(cmd));  // ended: a later one starts afresh
  m().end_request(cmd, "");
  EXPECT_FALSE(m().wait_in_progress(cmd, got, 10));
}

TEST(KeyPathJoin, Cases) {
  struct Case {
    const wchar_t* a;
    const wchar_t* b;
    const wchar_t* want;
  } cases[] = {{L"\\Groups\\", L"\\G1", L"Groups\\G1"},
               {L"x", L"", L"x"},
               {L"", L"", L""},
               {L"", L"\\y", L"y"}};
  for (const Case& c : cases) {
    wchar_t* out = nullptr;
    ASSERT_EQ(0u, wyqd_misc_key_path_join(c.a, c.b, &out));
    EXPECT_STREQ(c.want, out);
    free(out);
  }
}

TEST(MsApi, UnboundPointersAreNull) {
  EXPECT_EQ(0u, wyqd_dll_uninit());
  EXPECT_EQ(nullptr, wy_MSOpenCluster);
  EXPECT_EQ(WYQD_RC_MS_API_NULL, wyqd_ms_api_null(__FILE__, __LINE__));
}

// The voters of the query, notify, connect and comm families against their
// workers: a request that every node's worker would fail must be refused by
// every voter (the voter's code heads its message, nothing is applied),
// and the worker of a request the voter passed must not fail (a worker's
// failure under daemon control takes every node down).  Each row's vote
// is made on this process's managers; when it passed, its message is read
// the way the applying phase reads the group's (result code, command,
// header, then the worker's values) and handed to the worker.
qdgl_value uni_value(const std::wstring& w) {
  std::basic_string<unsigned short> s(w.begin(), w.end());
  return qdgl_value(uni(s.c_str()));
}

using voter_fn = int (*)(qdgl_input&, qdgl_output&, const wyqd_ha_command&);
using worker_fn = int (*)(qdgl_input&, int);

TEST_F(ServerManager, VotersOfQueryNotifyConnectCommRefuseWhatTheirWorkersWouldFail) {
  const qdgl_client_id me = client("11111111-2222-3333-4444-555555555555", 1);
  // A port of this client as a create and its approval leave it.
  const std::wstring port = L"6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  GUID id{}, made{};
  ASSERT_EQ(0u, qdwin::UuidFromString("6ba7b810-9dad-11d1-80b4-00c04fd430c8", &id));
  ASSERT_EQ(0u, wyqd_notify_manager::getSelf().CreateClusterNotifyPort(nullptr, 0x40, 7, made, me, 0));
  ASSERT_EQ(0u, wyqd_notify_manager::getSelf().set_global_uuid_for_last_created_port(id));
  struct row {
    const char* what;
    voter_fn voter;
    worker_fn worker;
    int command;
    std::function<void(qdgl_output&)> arguments;
    uint32_t rc;  // the vote's code; 0: passed, and the worker must apply it
  };
  const row rows[] = {
      // Query: closes raise the handle-close event on every node; the
      // worker has nothing to do.
      {"close cluster", wyqd_process_query_voter, wyqd_process_query_worker, WYQD_CMD_CLOSE_CLUSTER,
       [](qdgl_output& o) { o << uni_value(L"WYCLUSTER") << 3; }, 0},
      {"close enumeration", wyqd_process_query_voter, wyqd_process_query_worker, WYQD_CMD_CLUSTER_CLOSE_ENUM,
       [](qdgl_output& o) { o << uni_value(L"e") << 4; }, 0},
      {"close with a name too long", wyqd_process_query_voter, wyqd_process_query_worker, WYQD_CMD_CLOSE_CLUSTER,
       [](qdgl_output& o) { o << uni_value(std::wstring(260, L'n')) << 3; }, WYQD_RC_INVALID_PARAMETER},
      {"query open (never voted)", wyqd_process_query_voter, wyqd_process_query_worker, WYQD_CMD_OPEN_CLUSTER_GROUP,
       [](qdgl_output& o) { o << uni_value(L"g"); }, WYQD_RC_INVALID_COMMAND},
      // Notify: the port is made while voting; the worker renames the one
      // just made to the group's choice.
      {"create port", wyqd_process_notify_voter, wyqd_process_notify_worker, WYQD_CMD_CREATE_CLUSTER_NOTIFY_PORT,
       [&](qdgl_output& o) {
         o << uni_value(L"") << 0x40 << 7 << 0;
         me.stream_out(o);
       },
       0},
      {"create port naming one (more filters on it)", wyqd_process_notify_voter, wyqd_process_notify_worker,
       WYQD_CMD_CREATE_CLUSTER_NOTIFY_PORT,
       [&](qdgl_output& o) {
         o << uni_value(port) << 0x40 << 7 << 0;
         me.stream_out(o);
       },
       0},
      {"create port for another client", wyqd_process_notify_voter, wyqd_process_notify_worker,
       WYQD_CMD_CREATE_CLUSTER_NOTIFY_PORT,
       [](qdgl_output& o) {
         o << uni_value(L"") << 0x40 << 7 << 0;
         client("99999999-2222-3333-4444-555555555555", 1).stream_out(o);
       },
       WYQD_RC_INVALID_PARAMETER},
      {"create port of no uuid", wyqd_process_notify_voter, wyqd_process_notify_worker,
       WYQD_CMD_CREATE_CLUSTER_NOTIFY_PORT,
       [&](qdgl_output& o) {
         o << uni_value(L"not-a-uuid") << 0x40 << 7 << 0;
         me.stream_out(o);
       },
       WYQD_RC_INVALID_PARAMETER},
      {"register on the named port", wyqd_process_notify_voter, wyqd_process_notify_worker,
       WYQD_CMD_REGISTER_CLUSTER_NOTIFY,
       [&](qdgl_output& o) { o << uni_value(port) << 0x40 << 9 << uni_value(L"g") << 5; }, 0},
      {"register on no port", wyqd_process_notify_voter, wyqd_process_notify_worker, WYQD_CMD_REGISTER_CLUSTER_NOTIFY,
       [](qdgl_output& o) {
         o << uni_value(L"00000000-9dad-11d1-80b4-00c04fd430c8") << 0x40 << 9 << uni_value(L"g") << 5;
       },
       WYQD_RC_INVALID_PARAMETER},
      {"close the named port", wyqd_process_notify_voter, wyqd_process_notify_worker,
       WYQD_CMD_CLOSE_CLUSTER_NOTIFY_PORT, [&](qdgl_output& o) { o << uni_value(port); }, 0},
      {"close it again", wyqd_process_notify_voter, wyqd_process_notify_worker, WYQD_CMD_CLOSE_CLUSTER_NOTIFY_PORT,
       [&](qdgl_output& o) { o << uni_value(port); }, WYQD_RC_INVALID_PARAMETER},
      // Connect: records made while voting, removed after approval; a
      // removal of a record gone already (each node's ping check removes
      // on its own) is no failure.
      {"connection established", wyqd_process_connect_voter, wyqd_process_connect_worker,
       WYQD_CMD_CONNECTION_ESTABLISHED, [&](qdgl_output& o) { me.stream_out(o); }, 0},
      {"ping", wyqd_process_connect_voter, wyqd_process_connect_worker, WYQD_CMD_PING, [](qdgl_output&) {}, 0},
      {"connection ended", wyqd_process_connect_voter, wyqd_process_connect_worker, WYQD_CMD_CONNECTION_ENDED,
       [&](qdgl_output& o) { me.stream_out(o); }, 0},
      {"connection ended again", wyqd_process_connect_voter, wyqd_process_connect_worker, WYQD_CMD_CONNECTION_ENDED,
       [&](qdgl_output& o) { me.stream_out(o); }, 0},
      {"connect handshake (never voted)", wyqd_process_connect_voter, wyqd_process_connect_worker,
       WYQD_CMD_CONNECT_HA, [](qdgl_output&) {}, WYQD_RC_INVALID_COMMAND},
      // Comm: the batch is stored while voting; the worker has nothing to
      // do.  A batch shorter than its count is refused whole.
      {"empty batch", wyqd_process_comm_voter, wyqd_process_comm_worker, WYQD_CMD_RS_STATE_CHANGED,
       [](qdgl_output& o) { o << 0; }, 0},
      {"batch short of its count", wyqd_process_comm_voter, wyqd_process_comm_worker, WYQD_CMD_RS_STATE_CHANGED,
       [](qdgl_output& o) { o << 2; }, WYQD_RC_INVALID_PARAMETER},
      {"comm of another command", wyqd_process_comm_voter, wyqd_process_comm_worker, WYQD_CMD_RS_STATE_CHANGED + 1,
       [](qdgl_output& o) { o << 0; }, WYQD_RC_INVALID_COMMAND},
  };
  int sequence = 10;
  for (const row& r : rows) {
    qdgl_ntarray_of<char, 0> request, vote;
    {
      qdgl_output_str out(request);
      r.arguments(out);
    }
    qdgl_input_str in(static_cast<const char*>(request));
    const wyqd_ha_command header(r.command, ++sequence, me);
    int rc = 0;
    {
      qdgl_output_str out(vote);
      rc = r.voter(in, out, header);
    }
    EXPECT_EQ(static_cast<int>(r.rc), rc) << r.what;
    qdgl_input_str message(static_cast<const char*>(vote));
    qdgl_value head;
    message >> head;
    ASSERT_TRUE(head.is_int()) << r.what;
    EXPECT_EQ(static_cast<int>(r.rc), head.as_int()) << r.what;
    if (r.rc != 0) {
      qdgl_value rest;
      message >> rest;
      EXPECT_TRUE(rest.is_null()) << r.what << ": a refusal carries nothing to apply";
      continue;
    }
    qdgl_value command;
    message >> command;
    ASSERT_TRUE(command.is_int()) << r.what;
    const wyqd_ha_command approved(command.as_int(), message);
    EXPECT_EQ(r.command, approved.getCommand()) << r.what;
    EXPECT_EQ(0, r.worker(message, approved.getCommand())) << r.what;
  }
}

}  // namespace
