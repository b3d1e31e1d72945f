// A connection's two ends in one process: the daemon side's handshake and
// replay against raw clients and the HA client, over the node's loopback
// address.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include <stdio.h>
#include <unistd.h>

#include "qdgl_rpc.h"
#include "qdgl_thread.h"
#include "qdgl_timer.h"
#include "qdgl_utf.h"
#include "qdgl_value.h"
#include "qdtest.h"
#include "qdkey.h"
#include "qdtest_seam.h"
#include "qdwin/peer_os.h"
#include "wyqd_ha_challenge.h"
#include "wyqd_ha_rpc_client.h"
#include "wyqd_ha_rpc_server.h"
#include "wyqd_ha_server_manager.h"
#include "wyqd_internal_state.h"
#include "wyqd_notify_manager.h"

namespace {

// A daemon side without the group: each connection on a thread of its own;
// a request not replayed is answered "0 <command> <sequence>".
class Endpoint {
 public:
  Endpoint() : service_(std::to_string(qdtest::free_port())) {
    factory_ = new qdgl_rpc_server_factory(service_.c_str(), "127.0.0.1");
    accept_ = std::thread([this] {
      while (!stop_) {
        wyqd_ha_rpc_server* s = nullptr;
        try {
          s = new wyqd_ha_rpc_server(*factory_);
        } catch (...) {
          break;
        }
        ++live_;  // counted before the thread runs, so the destructor waits for it
        std::thread([this, s] { serve(s); }).detach();
      }
    });
  }
  ~Endpoint() {
    stop_ = true;
    try {
      qdgl_rpc_client poke(service_.c_str(), "127.0.0.1");
    } catch (...) {
    }
    accept_.join();
    delete factory_;
    while (live_ > 0) qdgl_sleep(10);
  }
  const char* service() const { return service_.c_str(); }
  std::atomic<int> served{0};

 private:
  void serve(wyqd_ha_rpc_server* s) {
    if (s->handshake()) {
      for (;;) {
        try {
          wyqd_ha_rpc_server_request r(*s, true);
          if (!r.isConnectionOkay()) break;
          if (r.is_it_repeated_command()) continue;
          ++served;
          r.consume_request();
          r << 0 << r.get_command().getCommand() << r.get_command().getSequenceNo();
        } catch (...) {
          break;
        }
      }
    }
    delete s;
    --live_;
  }
  std::string service_;
  qdgl_rpc_server_factory* factory_;
  std::thread accept_;
  std::atomic<bool> stop_{false};
  std::atomic<int> live_{0};
};

std::string uni_text(const char* s) {
  qdgl_ntarray_of<char, 0> out;
  qdgl_output_str o(out);
  o << qdgl_value(qdgl_str_to_qdgl_uni(qdgl_ntarray_of<char, 0>(s)));
  o.flush();
  return static_cast<const char*>(out);
}

// One raw exchange: the request text; the reply's bytes up to its NUL.
std::string talk(qdgl_rpc_client& c, const std::string& text) {
  qdgl_rpc_client_request r(c);
  for (char ch : text) r.put_char(ch);
  r.end_of_request();
  std::string reply;
  while (!r.empty()) reply.push_back(r.get_char());
  if (!reply.empty() && reply.back() == 0) reply.pop_back();
  return reply;
}

class Connect : public ::testing::Test {
 protected:
  void SetUp() override {
    qdgl_timer::create();
    wyqd_notify_manager::create("");
    wyqd_internal_state::wyqd_state().ha_ping_timeout = 2;
    wyqd_internal_state::wyqd_state().ha_sleep_before_retry = 0;
    wyqd_ha_server_manager::create();
  }
  void TearDown() override {
    wyqd_ha_server_manager::destroy();
    wyqd_notify_manager::destroy();
    qdgl_timer::destroy();
  }
};

TEST_F(Connect, HandshakeReplies) {
  Endpoint e;
  std::string header = "16777222  1  " + uni_text("u-1") + " 1  ";
  struct Case {
    const char* name;
    std::string request;
    std::string reply;
  } cases[] = {
      {"plain", header + uni_text("V1.0 3/13/00 09:10:09"), "0  -1  -1  0  "},
      {"old version still served", header + uni_text("V0"), "0  -1  -1  0  "},
      {"query first", "65536  1  " + uni_text("u-1") + " 1  ", ""},
      {"no version", header, ""},
      {"HA", "17301505  1  " + uni_text("u-1") + " 2  " + uni_text("V1.0 3/13/00 09:10:09"),
       "0  2  0  2  "},
  };
  for (const Case& c : cases) {
    qdgl_rpc_client raw(e.service(), "127.0.0.1");
    EXPECT_EQ(c.reply, talk(raw, c.request)) << c.name;
  }
  // The endpoint serves on.
  wyqd_ha_rpc_client plain(e.service(), "127.0.0.1", false);
  EXPECT_EQ(-1, plain.getPingInterval());
  EXPECT_EQ(0, plain.getRetryLimit());
}

// A peer of another user, one not found on this machine, and one whose
// record the kernel does not vouch for (a closed client's TIME-WAIT or
// FIN-WAIT end reports uid 0 and no inode) get no reply: their connection
// ends before its first request is read (the last ones after the cluster
// key's challenge, which a raw client cannot answer).
TEST_F(Connect, PeersOfOtherUsersOrHostsAreRefused) {
  using record = qdwin::peer_record;
  struct Case {
    const char* name;
    bool (*lookup)(const sockaddr_in&, const sockaddr_in&, record*);
  } cases[] = {
      {"other user", [](const sockaddr_in&, const sockaddr_in&, record* r) { *r = {4242, 1, 77}; return true; }},
      {"not local", [](const sockaddr_in&, const sockaddr_in&, record*) { return false; }},
      {"time-wait as root", [](const sockaddr_in&, const sockaddr_in&, record* r) { *r = {0, 6, 0}; return true; }},
      {"fin-wait as root", [](const sockaddr_in&, const sockaddr_in&, record* r) { *r = {0, 5, 0}; return true; }},
      {"no inode", [](const sockaddr_in&, const sockaddr_in&, record* r) { *r = {0, 1, 0}; return true; }},
  };
  const std::string plain = "16777222  1  " + uni_text("u-1") + " 1  " + uni_text("V1.0 3/13/00 09:10:09");
  for (const Case& c : cases) {
    qdtest::scoped_os os(qdwin::peer_os, qdwin::peer_reset_os);
    os->lookup = c.lookup;
    Endpoint e;
    qdgl_rpc_client raw(e.service(), "127.0.0.1");
    std::string reply = "not refused";
    try {
      reply = talk(raw, plain);
    } catch (...) {
      reply = "";  // the connection closed
    }
    // Nothing but (for a remote peer) the cluster key's challenge.
    EXPECT_EQ(std::string::npos, reply.find("-1  -1  0")) << c.name;
    EXPECT_EQ(0, e.served.load()) << c.name;
  }
}

// A peer not on this machine (the lookup's seam) is served once it
// answers the challenge with the cluster key (the test node's): the HA
// client does; a raw client, an answer under another key and a node
// without a key fail.
TEST_F(Connect, RemotePeersProveTheClusterKey) {
  qdtest::scoped_os os(qdwin::peer_os, qdwin::peer_reset_os);
  os->lookup = [](const sockaddr_in&, const sockaddr_in&, qdwin::peer_record*) { return false; };
  const std::string plain = "16777222  1  " + uni_text("u-1") + " 1  " + uni_text("V1.0 3/13/00 09:10:09");
  {
    // No key on this node (the test node's key set aside): refused before
    // any challenge.
    const std::string path = qdkey::key_path(), aside = path + ".aside";
    ASSERT_EQ(0, rename(path.c_str(), aside.c_str()));
    struct Restore {
      std::string from, to;
      ~Restore() { rename(from.c_str(), to.c_str()); }
    } restore{aside, path};
    Endpoint e;
    EXPECT_ANY_THROW(wyqd_ha_rpc_client(e.service(), "127.0.0.1", false));
    EXPECT_EQ(0, e.served.load());
  }
  Endpoint e;
  {
    wyqd_ha_rpc_client plain_client(e.service(), "127.0.0.1", false);
    EXPECT_EQ(0, plain_client.handshake_rc());
    wyqd_ha_rpc_client_request r(0x10005, plain_client);
    r.end_of_request();
    qdgl_value rc;
    r >> rc;
    EXPECT_TRUE(rc.is_int() && rc.as_int() == 0);
  }
  EXPECT_EQ(1, e.served.load());
  {
    wyqd_ha_rpc_client ha(e.service(), "127.0.0.1", true);
    EXPECT_EQ(0, ha.handshake_rc());
    EXPECT_EQ(2, ha.getPingInterval());
  }
  const int served = e.served.load();
  // A raw client does not answer: its request is taken as the answer.
  {
    qdgl_rpc_client raw(e.service(), "127.0.0.1");
    std::string reply;
    try {
      reply = talk(raw, plain);
    } catch (...) {
    }
    EXPECT_EQ(std::string::npos, reply.find("-1  -1  0")) << reply;
  }
  // An answer under another key.
  {
    qdgl_rpc_client raw(e.service(), "127.0.0.1");
    uint8_t challenge[WYQD_CHALLENGE_SIZE], answer[WYQD_CHALLENGE_SIZE];
    size_t got = 0;
    while (got < sizeof challenge) {
      unsigned k = raw.get_socket().read(challenge + got, static_cast<unsigned>(sizeof challenge - got));
      ASSERT_GT(k, 0u);
      got += k;
    }
    uint8_t other[32] = {1};
    ASSERT_TRUE(wyqd_challenge_answer(other, challenge, answer));
    raw.get_socket().write(answer, sizeof answer);
    std::string reply;
    try {
      reply = talk(raw, plain);
    } catch (...) {
    }
    EXPECT_EQ("", reply);
  }
  EXPECT_EQ(served, e.served.load());
}

TEST_F(Connect, SequenceNumbersAndReplay) {
  Endpoint e;
  wyqd_ha_rpc_client c(e.service(), "127.0.0.1", true);
  EXPECT_EQ(2, c.getPingInterval());
  qdgl_value rc, cmd, seq;
  {
    wyqd_ha_rpc_client_request r(0x10F0001, c);
    r.end_of_request();
    r >> rc >> cmd >> seq;
    EXPECT_EQ(2, seq.as_int());  // the handshake took 1
  }
  c.set_next_sequence(0xFFFFFFFFu);
  EXPECT_EQ(0xFFFFFFFFu, c.getSequenceNo());
  EXPECT_EQ(1u, c.getSequenceNo());

  // The record of an executed group request answers its re-send; another
  // command with the same sequence runs.
  wyqd_ha_command done(0x10F0001, 7, c.getClientId());
  wyqd_ha_server_manager& m = wyqd_ha_server_manager::getSelf();
  m.client_connection_established(c.getClientId());
  m.command_executed(done, "0  stored  ");
  int before = e.served.load();
  qdgl_rpc_client raw(e.service(), "127.0.0.1");
  std::string handshake = "16777222  1  " + uni_text("x") + " 9  " + uni_text("V1.0 3/13/00 09:10:09");
  talk(raw, handshake);
  std::string id = uni_text("") + " ";
  qdgl_ntarray_of<char, 0> ctext;
  {
    qdgl_output_str o(ctext);
    c.getClientId().stream_out(o);
    o.flush();
  }
  std::string who = static_cast<const char*>(ctext);
  EXPECT_EQ("0  stored  ", talk(raw, "17760257  7  " + who + "\"ignored\" "));
  EXPECT_EQ(before, e.served.load());
  EXPECT_EQ("0  17760258  7  ", talk(raw, "17760258  7  " + who));
  // A stored empty reply runs the request again.
  m.command_executed(done, "");
  EXPECT_EQ("0  17760257  7  ", talk(raw, "17760257  7  " + who));
}

}  // namespace
