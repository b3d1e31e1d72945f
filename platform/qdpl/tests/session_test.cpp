// Local sessions: whole messages between threads and processes, timed reads,
// peer close, endpoint names and faults of the transport.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../src/session_sys.h"
#include "gtest/gtest.h"
#include "qdpl_session.h"
#include "qdtest.h"
#include "qdwin/node.h"

namespace {

// A server plus one accepted and one client session.
struct Pair {
  // Null marks a handle the destructor must skip. A test that deletes one of them itself has to
  // set it back to null.
  qdpl_server server = nullptr;
  qdpl_session client = nullptr;
  qdpl_session accepted = nullptr;

  explicit Pair(const char* name) {
    EXPECT_EQ(qdpl_server_new(&server, name, 5, 5, 16384, 16384, 10000, 0, 0), QDPL_RC_OK);
    // Accepting blocks until a client connects, so it runs on its own thread while this one
    // connects. The join makes accepted ready to use before the constructor returns.
    std::thread t([&] { EXPECT_EQ(qdpl_session_server_new(&accepted, server), QDPL_RC_OK); });
    EXPECT_EQ(qdpl_session_client_new(&client, name, 0, 5000, 0), QDPL_RC_OK);
    t.join();
  }
  ~Pair() {
    // Both sessions are closed before the server they came from.
    if (client) qdpl_session_delete(client);
    if (accepted) qdpl_session_delete(accepted);
    if (server) qdpl_server_delete(server);
  }
};

// Gives n repeatable bytes that differ with the seed, so lost, swapped or mixed-up data shows in a
// comparison. Seed 1 starts 7, 138, 13: the third is 262 + 7 = 269, cut to 8 bits.
std::vector<unsigned char> Pattern(size_t n, unsigned seed) {
  std::vector<unsigned char> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>((i * 131 + seed * 7) & 0xFF);
  return v;
}

// Sends bytes as one message and returns the first status that is not OK. The outgoing message is
// deleted whether or not the write succeeded.
qdpl_rc Send(qdpl_session s, const std::vector<unsigned char>& bytes) {
  qdpl_outmsg out = nullptr;
  void* area = nullptr;
  qdpl_rc rc = qdpl_outmsg_new(&out, s, static_cast<int>(bytes.size()), &area);
  if (rc != QDPL_RC_OK) return rc;
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!bytes.empty()) std::memcpy(area, bytes.data(), bytes.size());
  rc = qdpl_write_block(out);
  qdpl_outmsg_delete(out);
  return rc;
}

// Reads one whole message into bytes. A negative ms waits without limit, zero only looks, and a
// positive value waits that long. On failure bytes keeps its old content.
qdpl_rc Receive(qdpl_session s, std::vector<unsigned char>& bytes, int ms = -1) {
  qdpl_inmsg in = nullptr;
  void* data = nullptr;
  int length = -1, block = -1;
  qdpl_rc rc = ms < 0 ? qdpl_read_block(&in, s, &data, &length, &block)
                      : qdpl_read_timed_block(&in, s, &data, &length, &block, ms);
  if (rc != QDPL_RC_OK) {
    // A failed read must not hand out a message, since the caller would then have to delete it.
    EXPECT_EQ(in, nullptr);
    return rc;
  }
  EXPECT_EQ(length, block);
  auto* p = static_cast<unsigned char*>(data);
  // Copied before the message is deleted, as data points at memory obtained with it.
  bytes.assign(p, p + length);
  EXPECT_EQ(qdpl_inmsg_delete(in), QDPL_RC_OK);
  return rc;
}

TEST(Session, MessagesKeepTheirBoundariesInBothDirections) {
  Pair p("bounds");
  // Sizes around the packet boundaries of the transport, and empty.
  const size_t sizes[] = {0,
                          1,
                          4,
                          qdpl_sys::kPacketBytes - qdpl_sys::kFrameHeaderBytes,
                          qdpl_sys::kPacketBytes - qdpl_sys::kFrameHeaderBytes + 1,
                          qdpl_sys::kPacketBytes,
                          3 * qdpl_sys::kPacketBytes + 5,
                          99504,
                          1024 * 1024};
  // The 8-byte header shares the first packet with the data: 32760 bytes just fill one packet,
  // 32761 need a second for a single byte, and 98309 need four.
  unsigned seed = 0;
  for (size_t n : sizes) {
    auto bytes = Pattern(n, ++seed);
    // Written from another thread because a large message may not fit into the socket's buffers:
    // the write could then wait for a reader, and on one thread both would hang.
    std::thread writer([&] { EXPECT_EQ(Send(p.client, bytes), QDPL_RC_OK); });
    std::vector<unsigned char> got;
    ASSERT_EQ(Receive(p.accepted, got), QDPL_RC_OK) << n;
    writer.join();
    EXPECT_EQ(got, bytes) << n;
    // And back from the server side.
    std::thread back([&] { EXPECT_EQ(Send(p.accepted, bytes), QDPL_RC_OK); });
    ASSERT_EQ(Receive(p.client, got), QDPL_RC_OK) << n;
    back.join();
    EXPECT_EQ(got, bytes) << n;
  }
}

// The message has room for 10 bytes, so lengths 11 and -1 are refused. After setting 4, each of
// the two writes must deliver just "abcd".
TEST(Session, SetLengthSendsOnlyThePrefix) {
  Pair p("prefix");
  qdpl_outmsg out = nullptr;
  void* area = nullptr;
  ASSERT_EQ(qdpl_outmsg_new(&out, p.client, 10, &area), QDPL_RC_OK);
  std::memcpy(area, "abcdefghij", 10);
  EXPECT_EQ(qdpl_outmsg_set_length(out, 11), QDPL_RC_INVALID_PARAMETER);
  EXPECT_EQ(qdpl_outmsg_set_length(out, -1), QDPL_RC_INVALID_PARAMETER);
  ASSERT_EQ(qdpl_outmsg_set_length(out, 4), QDPL_RC_OK);
  ASSERT_EQ(qdpl_write_block(out), QDPL_RC_OK);
  ASSERT_EQ(qdpl_write_block(out), QDPL_RC_OK);  // a message may be written again
  qdpl_outmsg_delete(out);
  for (int i = 0; i < 2; ++i) {
    std::vector<unsigned char> got;
    ASSERT_EQ(Receive(p.accepted, got), QDPL_RC_OK);
    EXPECT_EQ(std::string(got.begin(), got.end()), "abcd");
  }
}

TEST(Session, TimedReadTimesOutAndZeroDoesNotWait) {
  Pair p("timed");
  std::vector<unsigned char> got;
  EXPECT_EQ(Receive(p.accepted, got, 0), QDPL_RC_TIMEOUT);
  // Compared with the number itself, so a changed status value fails here even when the constant's
  // name still matches.
  EXPECT_EQ(Receive(p.accepted, got, 50), 0x20000002UL);
  ASSERT_EQ(Send(p.client, Pattern(7, 1)), QDPL_RC_OK);
  ASSERT_EQ(Receive(p.accepted, got, 0), QDPL_RC_OK);  // already there: no wait needed
  EXPECT_EQ(got, Pattern(7, 1));
  // A message that arrives during the wait is read.
  std::thread late([&] {
    // Gives the main thread time to start waiting, so the message arrives during its read. The 10
    // s limit there only bounds a failing test.
    usleep(30 * 1000);
    EXPECT_EQ(Send(p.client, Pattern(5, 2)), QDPL_RC_OK);
  });
  ASSERT_EQ(Receive(p.accepted, got, 10000), QDPL_RC_OK);
  late.join();
  EXPECT_EQ(got, Pattern(5, 2));
}

TEST(Session, PeerCloseHasItsOwnStatus) {
  Pair p("close");
  ASSERT_EQ(Send(p.client, Pattern(3, 3)), QDPL_RC_OK);
  qdpl_session_delete(p.client);
  // Keeps the destructor of Pair from deleting the session a second time.
  p.client = nullptr;
  std::vector<unsigned char> got;
  ASSERT_EQ(Receive(p.accepted, got), QDPL_RC_OK);  // what was sent before the close
  EXPECT_EQ(Receive(p.accepted, got), QDPL_RC_CLOSED);
  // Once the peer is gone a timed read reports the close, not a timeout.
  EXPECT_EQ(Receive(p.accepted, got, 100), QDPL_RC_CLOSED);
  // Writing to a closed socket raises SIGPIPE by default, which would end the whole test program,
  // so the transport has to turn it into a status.
  EXPECT_EQ(Send(p.accepted, Pattern(3, 3)), QDPL_RC_CLOSED);  // no SIGPIPE either
}

// Shutting a server or session down wakes the thread blocked on it, which
// can then be joined before the handle is freed.
TEST(Session, ShutdownWakesBlockedAcceptAndRead) {
  Pair p("shutdown");
  // Written by the reader thread and checked after its join. The value 0 is only a placeholder.
  std::atomic<qdpl_rc> readRc{0};
  std::thread reader([&] {
    std::vector<unsigned char> got;
    readRc = Receive(p.accepted, got);
  });
  std::atomic<qdpl_rc> acceptRc{0};
  qdpl_session late = nullptr;
  std::thread acceptor([&] { acceptRc = qdpl_session_server_new(&late, p.server); });
  // Let both threads block (they may also be woken before they block).
  qdpl_sleep(50);
  // Shut down but not deleted: the two threads still use these handles, and Pair frees them only
  // after both joins.
  ASSERT_EQ(qdpl_session_shutdown(p.accepted), QDPL_RC_OK);
  ASSERT_EQ(qdpl_server_shutdown(p.server), QDPL_RC_OK);
  reader.join();
  acceptor.join();
  EXPECT_EQ(readRc.load(), QDPL_RC_CLOSED);
  EXPECT_EQ(acceptRc.load(), QDPL_RC_CLOSED);
  // An accept that was woken by the shutdown must not leave a session behind.
  EXPECT_EQ(late, nullptr);
  // Later calls see the same; a second shutdown is harmless.
  EXPECT_EQ(qdpl_session_server_new(&late, p.server), QDPL_RC_CLOSED);
  EXPECT_EQ(qdpl_server_shutdown(p.server), QDPL_RC_OK);
  EXPECT_EQ(qdpl_session_shutdown(p.accepted), QDPL_RC_OK);
  EXPECT_EQ(Send(p.accepted, Pattern(3, 3)), QDPL_RC_CLOSED);
  // The peer sees the session closed.
  std::vector<unsigned char> got;
  // The client end was not shut down itself; it learns of the close from the other side.
  EXPECT_EQ(Receive(p.client, got, 5000), QDPL_RC_CLOSED);
  EXPECT_EQ(qdpl_server_shutdown(nullptr), QDPL_RC_INVALID_PARAMETER);
  EXPECT_EQ(qdpl_session_shutdown(nullptr), QDPL_RC_INVALID_PARAMETER);
}

TEST(Session, ServerAcceptsSeveralSessionsAndKnowsThePeer) {
  qdpl_server server = nullptr;
  ASSERT_EQ(qdpl_server_new(&server, "many", 5, 5, 16384, 16384, 10000, 0, 0), QDPL_RC_OK);
  constexpr int kClients = 4;
  qdpl_session clients[kClients] = {};
  qdpl_session accepted[kClients] = {};
  // All four clients connect before the first accept, so the server has to keep waiting
  // connections queued.
  for (auto& c : clients) ASSERT_EQ(qdpl_session_client_new(&c, "many", 0, 5000, 0), QDPL_RC_OK);
  for (auto& a : accepted) ASSERT_EQ(qdpl_session_server_new(&a, server), QDPL_RC_OK);
  for (int i = 0; i < kClients; ++i) ASSERT_EQ(Send(clients[i], Pattern(100, i)), QDPL_RC_OK);
  std::vector<std::vector<unsigned char>> seen;
  for (auto& a : accepted) {
    std::vector<unsigned char> got;
    ASSERT_EQ(Receive(a, got, 5000), QDPL_RC_OK);
    seen.push_back(got);
    int pid = 0;
    unsigned uid = 1, gid = 1;
    ASSERT_EQ(qdpl_session_peer(a, &pid, &uid, &gid), QDPL_RC_OK);
    // Client and server are the same process here, so the peer's identity must equal our own.
    EXPECT_EQ(pid, getpid());
    EXPECT_EQ(uid, getuid());
    EXPECT_EQ(gid, getgid());
  }
  for (int i = 0; i < kClients; ++i) {
    bool found = false;
    // Which accepted session belongs to which client is not assumed; each client's pattern only
    // has to turn up once among those received.
    for (auto& s : seen) found = found || s == Pattern(100, i);
    EXPECT_TRUE(found) << i;
  }
  // Only the accepting side knows its peer; on a client session the call reports that there is
  // nothing to find.
  EXPECT_EQ(qdpl_session_peer(clients[0], nullptr, nullptr, nullptr), QDPL_RC_NOT_FOUND);
  for (int i = 0; i < kClients; ++i) {
    qdpl_session_delete(clients[i]);
    qdpl_session_delete(accepted[i]);
  }
  qdpl_server_delete(server);
}

// Accepts the next session within ms; when none comes, unblocks the accept
// with a session of our own and fails.
qdpl_session AcceptWithin(qdpl_server server, const char* name, int ms) {
  std::atomic<bool> done{false};
  qdpl_session s = nullptr;
  std::thread t([&] {
    EXPECT_EQ(qdpl_session_server_new(&s, server), QDPL_RC_OK);
    // Set last, after the accept has returned, so that a true value means the accepting thread is
    // finished with s.
    done = true;
  });
  if (!qdtest::wait_until([&] { return done.load(); }, ms)) {
    qdpl_session unblock = nullptr;
    // The thread is stuck in the accept, and destroying a std::thread that was not joined ends the
    // program. Connecting ourselves lets the accept return so that the join can finish.
    EXPECT_EQ(qdpl_session_client_new(&unblock, name, 0, 0, 0), QDPL_RC_OK);
    t.join();
    qdpl_session_delete(unblock);
    qdpl_session_delete(s);
    ADD_FAILURE() << "no session within " << ms << " ms";
    return nullptr;
  }
  // Joined before s is read, since the other thread wrote it.
  t.join();
  return s;
}

TEST(Session, TwoProcessesExchangeLargeMessages) {
  qdpl_server server = nullptr;
  ASSERT_EQ(qdpl_server_new(&server, "twoproc", 5, 5, 16384, 16384, 10000, 0, 0), QDPL_RC_OK);
  constexpr int kCount = 5;
  pid_t child = qdtest::spawn(qdtest::test_bin("qdpl_session_peer"),
                              {"echo", "twoproc", std::to_string(kCount)});
  ASSERT_GT(child, 0);
  qdpl_session s = AcceptWithin(server, "twoproc", 10000);
  // AcceptWithin has already recorded the failure, so only the child and the server are left to
  // clean up.
  if (s == nullptr) {
    qdtest::wait_child(child, 1000);
    qdpl_server_delete(server);
    return;
  }
  int pid = 0;
  // Outputs the caller does not want may be null; here only the process id is asked for.
  ASSERT_EQ(qdpl_session_peer(s, &pid, nullptr, nullptr), QDPL_RC_OK);
  EXPECT_EQ(pid, child);
  // Strict turns: the child echoes each message before it reads the next, so neither side has more
  // than one message under way.
  for (int i = 0; i < kCount; ++i) {
    auto bytes = Pattern(99504, 10 + i);
    ASSERT_EQ(Send(s, bytes), QDPL_RC_OK);
    std::vector<unsigned char> got;
    ASSERT_EQ(Receive(s, got, 10000), QDPL_RC_OK) << i;
    EXPECT_EQ(got, bytes) << i;
  }
  std::vector<unsigned char> got;
  // After five messages the child deletes its session and exits with 0, so this read finds the
  // close instead of a sixth message.
  EXPECT_EQ(Receive(s, got, 10000), QDPL_RC_CLOSED);
  EXPECT_EQ(qdtest::wait_child(child, 10000), 0);
  qdpl_session_delete(s);
  qdpl_server_delete(server);
}

TEST(Session, EndpointNamesAreExclusiveAndStaleOnesAreTakenOver) {
  qdpl_server a = nullptr, b = nullptr;
  ASSERT_EQ(qdpl_server_new(&a, "only", 0, 0, 0, 0, 0, 0, 0), QDPL_RC_OK);
  // A name in use by a live server is refused; the server that holds it is not replaced.
  EXPECT_EQ(qdpl_server_new(&b, "only", 0, 0, 0, 0, 0, 0, 0), QDPL_RC_EXISTS);
  qdpl_server_delete(a);
  qdpl_session c = nullptr;
  // Deleting the server frees the name: a client finds nothing there, and a new server may take
  // it.
  EXPECT_EQ(qdpl_session_client_new(&c, "only", 0, 0, 0), QDPL_RC_NOT_FOUND);
  ASSERT_EQ(qdpl_server_new(&b, "only", 0, 0, 0, 0, 0, 0, 0), QDPL_RC_OK);
  qdpl_server_delete(b);

  // A server process that dies leaves its endpoint file behind.
  pid_t child = qdtest::fork_child([] {
    qdpl_server s = nullptr;
    if (qdpl_server_new(&s, "stale", 0, 0, 0, 0, 0, 0, 0) != QDPL_RC_OK) return 1;
    // SIGKILL cannot be caught, so no cleanup code runs in the child and its endpoint stays as it
    // was.
    kill(getpid(), SIGKILL);
    return 2;
  });
  EXPECT_EQ(qdtest::wait_child(child, 10000), 128 + SIGKILL);
  // The leftover file alone must not look like a server: with nobody listening, the client gets
  // the same status as for an unknown name.
  EXPECT_EQ(qdpl_session_client_new(&c, "stale", 0, 0, 0), QDPL_RC_NOT_FOUND);
  // A new server takes the stale name over without any cleanup by the caller, and clients can then
  // connect to it.
  ASSERT_EQ(qdpl_server_new(&a, "stale", 0, 0, 0, 0, 0, 0, 0), QDPL_RC_OK);
  ASSERT_EQ(qdpl_session_client_new(&c, "stale", 0, 0, 0), QDPL_RC_OK);
  qdpl_session_delete(c);
  qdpl_server_delete(a);
}

TEST(Session, EndpointIsGroupAccessibleInTheRunDirectory) {
  qdpl_server s = nullptr;
  ASSERT_EQ(qdpl_server_new(&s, "mode", 0, 0, 0, 0, 0, 0, 0), QDPL_RC_OK);
  struct stat st {};
  ASSERT_EQ(stat((qdwin::run_dir() + "/qdpl-mode.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Owner and group may read and write, which connecting to the socket requires; others get no
  // access.
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  qdpl_server_delete(s);
  // Deleting the server removes the socket file as well.
  EXPECT_NE(stat((qdwin::run_dir() + "/qdpl-mode.sock").c_str(), &st), 0);
}

// The two added directories alone make 1 + 60 + 1 + 60 = 122 bytes, so the path is too long
// wherever the instance directory lies.
TEST(Session, LongRunDirectoryPathsStillWork) {
  // An instance directory deep enough that the endpoint path exceeds the
  // 108 bytes of a socket address.
  std::string deep =
      qdwin::instance_dir() + "/" + std::string(60, 'd') + "/" + std::string(60, 'e');
  ASSERT_TRUE(qdwin::make_dirs(deep));
  std::string saved = qdwin::instance_dir();
  // Set before the pair is made. The inner block ends the pair's life before the old value comes
  // back, so the endpoint is created and removed under the same directory.
  setenv("QD_INSTANCE_DIR", deep.c_str(), 1);
  {
    Pair p("deep");
    ASSERT_NE(p.client, nullptr);
    // 40000 bytes with the header take two packets, so more than the connection itself is tried.
    ASSERT_EQ(Send(p.client, Pattern(40000, 4)), QDPL_RC_OK);
    std::vector<unsigned char> got;
    ASSERT_EQ(Receive(p.accepted, got, 5000), QDPL_RC_OK);
    EXPECT_EQ(got, Pattern(40000, 4));
  }
  setenv("QD_INSTANCE_DIR", saved.c_str(), 1);
}

TEST(Session, BadArgumentsAreRefused) {
  qdpl_server s = nullptr;
  qdpl_session c = nullptr;
  // Names become part of a file name in the run directory, so a slash, a dot name, an empty name
  // and null are refused by server and client alike.
  const char* badNames[] = {nullptr, "", "a/b", ".", ".."};
  for (const char* n : badNames) {
    EXPECT_EQ(qdpl_server_new(&s, n, 0, 0, 0, 0, 0, 0, 0), QDPL_RC_INVALID_PARAMETER);
    EXPECT_EQ(qdpl_session_client_new(&c, n, 0, 0, 0), QDPL_RC_INVALID_PARAMETER);
  }
  std::string longName(201, 'x');
  EXPECT_EQ(qdpl_server_new(&s, longName.c_str(), 0, 0, 0, 0, 0, 0, 0), QDPL_RC_INVALID_PARAMETER);
  EXPECT_EQ(qdpl_server_new(nullptr, "x", 0, 0, 0, 0, 0, 0, 0), QDPL_RC_INVALID_PARAMETER);
  EXPECT_EQ(qdpl_session_server_new(&c, nullptr), QDPL_RC_INVALID_PARAMETER);
  EXPECT_EQ(qdpl_server_delete(nullptr), QDPL_RC_INVALID_PARAMETER);
  EXPECT_EQ(qdpl_session_delete(nullptr), QDPL_RC_INVALID_PARAMETER);
  EXPECT_EQ(qdpl_session_peer(nullptr, nullptr, nullptr, nullptr), QDPL_RC_INVALID_PARAMETER);

  Pair p("args");
  qdpl_outmsg out = nullptr;
  void* area = nullptr;
  EXPECT_EQ(qdpl_outmsg_new(&out, p.client, -1, &area), QDPL_RC_INVALID_PARAMETER);
  // One byte over the limit is refused; no buffer of that size has to be allocated.
  EXPECT_EQ(qdpl_outmsg_new(&out, p.client, QDPL_MSG_MAX + 1, &area), QDPL_RC_INVALID_PARAMETER);
  EXPECT_EQ(qdpl_outmsg_new(&out, nullptr, 1, &area), QDPL_RC_INVALID_PARAMETER);
  EXPECT_EQ(qdpl_outmsg_new(nullptr, p.client, 1, &area), QDPL_RC_INVALID_PARAMETER);
  EXPECT_EQ(qdpl_outmsg_set_length(nullptr, 0), QDPL_RC_INVALID_PARAMETER);
  EXPECT_EQ(qdpl_write_block(nullptr), QDPL_RC_INVALID_PARAMETER);
  EXPECT_EQ(qdpl_outmsg_delete(nullptr), QDPL_RC_INVALID_PARAMETER);
  EXPECT_EQ(qdpl_inmsg_delete(nullptr), QDPL_RC_INVALID_PARAMETER);
  qdpl_inmsg in = nullptr;
  EXPECT_EQ(qdpl_read_block(&in, nullptr, nullptr, nullptr, nullptr), QDPL_RC_INVALID_PARAMETER);
  // The place for the message is required, while the data and length outputs may be null.
  EXPECT_EQ(qdpl_read_timed_block(nullptr, p.client, nullptr, nullptr, nullptr, 0),
            QDPL_RC_INVALID_PARAMETER);
}

TEST(Session, ForeignPacketsBreakOnlyThatSession) {
  qdpl_server server = nullptr;
  ASSERT_EQ(qdpl_server_new(&server, "foreign", 0, 0, 0, 0, 0, 0, 0), QDPL_RC_OK);
  // A raw client that does not speak the framing.
  int raw = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = qdwin::run_dir() + "/qdpl-foreign.sock";
  // Strictly less, which leaves room for the terminating zero that strcpy writes.
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(connect(raw, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  qdpl_session s = nullptr;
  ASSERT_EQ(qdpl_session_server_new(&s, server), QDPL_RC_OK);
  // Five bytes are shorter than the 8-byte frame header, so this packet cannot open a message.
  ASSERT_EQ(send(raw, "hello", 5, 0), 5);
  std::vector<unsigned char> got;
  EXPECT_EQ(Receive(s, got, 5000), QDPL_RC_FAILED);
  // A zero wait with nothing new to read would normally time out. QDPL_RC_FAILED shows that the
  // session remembers it is broken.
  EXPECT_EQ(Receive(s, got, 0), QDPL_RC_FAILED);  // stays refused
  close(raw);
  qdpl_session_delete(s);

  // Other sessions of the server are unaffected.
  qdpl_session c = nullptr, a = nullptr;
  // The same server must still accept and serve a well-behaved client after the broken session.
  ASSERT_EQ(qdpl_session_client_new(&c, "foreign", 0, 0, 0), QDPL_RC_OK);
  ASSERT_EQ(qdpl_session_server_new(&a, server), QDPL_RC_OK);
  ASSERT_EQ(Send(c, Pattern(9, 9)), QDPL_RC_OK);
  ASSERT_EQ(Receive(a, got, 5000), QDPL_RC_OK);
  EXPECT_EQ(got, Pattern(9, 9));
  qdpl_session_delete(c);
  qdpl_session_delete(a);
  qdpl_server_delete(server);
}

// Fault injection through the transport's seam.
struct SysGuard {
  // Copies the whole table on construction and puts it back on leaving the scope, also when an
  // ASSERT returns early. A test may thus replace single entries without affecting later ones.
  qdpl_sys::SessionSys saved = qdpl_sys::session_sys;
  ~SysGuard() { qdpl_sys::session_sys = saved; }
};

std::atomic<int> gAllocFailures{0};
// Counts its calls, so the test can tell that both the reading and the writing side asked the seam
// for memory.
void* FailingAlloc(size_t) {
  ++gAllocFailures;
  return nullptr;
}
// Fails as a broken device would, with an error that is neither a closed peer nor a full buffer,
// so QDPL_RC_FAILED is expected.
ssize_t FailingSend(int, const msghdr*, int) {
  errno = EIO;
  return -1;
}
std::atomic<int> gInterrupts{0};
// Fails the first call as if a signal had arrived and passes later ones to the real recvmsg. The
// count covers all calls, not only the interrupted one.
ssize_t InterruptedOnceRecv(int fd, msghdr* m, int flags) {
  if (gInterrupts.fetch_add(1) == 0) {
    errno = EINTR;
    return -1;
  }
  return ::recvmsg(fd, m, flags);
}

TEST(Session, TransportFaultsAreReportedAndLoseNoMessage) {
  Pair p("faults");
  // Sent before the allocator is replaced, so the message already waits in the session when the
  // read fails.
  ASSERT_EQ(Send(p.client, Pattern(2000, 5)), QDPL_RC_OK);
  std::vector<unsigned char> got;
  {
    SysGuard guard;
    qdpl_sys::session_sys.alloc = FailingAlloc;
    // Lack of memory must be noticed before the message is taken from the socket; otherwise the
    // read after this block would find nothing.
    EXPECT_EQ(Receive(p.accepted, got, 5000), QDPL_RC_NO_MEMORY);
    qdpl_outmsg out = nullptr;
    void* area = nullptr;
    EXPECT_EQ(qdpl_outmsg_new(&out, p.client, 10, &area), QDPL_RC_NO_MEMORY);
    EXPECT_GE(gAllocFailures.load(), 2);
  }
  // The message that could not be taken is still there.
  ASSERT_EQ(Receive(p.accepted, got, 5000), QDPL_RC_OK);
  EXPECT_EQ(got, Pattern(2000, 5));
  {
    SysGuard guard;
    qdpl_sys::session_sys.send_msg = FailingSend;
    EXPECT_EQ(Send(p.client, Pattern(10, 1)), QDPL_RC_FAILED);
  }
  {
    SysGuard guard;
    qdpl_sys::session_sys.recv_msg = InterruptedOnceRecv;
    // 70008 bytes with the header make three packets, so the retried call is followed by more
    // receives that must still fit together.
    ASSERT_EQ(Send(p.client, Pattern(70000, 6)), QDPL_RC_OK);
    ASSERT_EQ(Receive(p.accepted, got, 5000), QDPL_RC_OK);
    EXPECT_EQ(got, Pattern(70000, 6));
    // At least the interrupted call and its repetition; a single call would mean that EINTR was
    // not retried.
    EXPECT_GE(gInterrupts.load(), 2);
  }
}

// Sends the first packet of a message only: the rest never comes.
std::atomic<int> gPacketsSent{0};
// Later calls send nothing but report the full size of the packet, the sum of its parts, so the
// sender believes that the whole message went out.
ssize_t FirstPacketOnlySend(int fd, const msghdr* m, int flags) {
  if (gPacketsSent.fetch_add(1) == 0) return ::sendmsg(fd, m, flags);
  size_t n = 0;
  for (size_t i = 0; i < m->msg_iovlen; ++i) n += m->msg_iov[i].iov_len;
  return static_cast<ssize_t>(n);
}

// A partial write that finds the session full stops where it was and goes
// on from there; the reader gets every message whole and in order.
TEST(Session, PartialWriteStopsWhenFullAndGoesOn) {
  Pair p("partial");
  std::vector<std::vector<unsigned char>> sent;
  // Messages are kept until the end because the last one is continued later from where it stopped.
  std::vector<qdpl_outmsg> pending;
  int offset = 0;
  qdpl_rc rc = QDPL_RC_OK;
  // Fill the session without blocking: the last write stops part way.
  for (unsigned i = 0; i < 400 && rc == QDPL_RC_OK; ++i) {
    std::vector<unsigned char> bytes = Pattern(50000, i);
    qdpl_outmsg out = nullptr;
    void* area = nullptr;
    ASSERT_EQ(qdpl_outmsg_new(&out, p.client, static_cast<int>(bytes.size()), &area), QDPL_RC_OK);
    std::memcpy(area, bytes.data(), bytes.size());
    // The offset belongs to one message: each starts at 0, and the value left by the last write
    // tells how far that one got.
    offset = 0;
    // A wait of 0 ms returns at once when the session is full, with QDPL_RC_TIMEOUT as the sign to
    // go on later.
    rc = qdpl_write_partial(out, &offset, 0);
    sent.push_back(bytes);
    pending.push_back(out);
  }
  ASSERT_EQ(rc, QDPL_RC_TIMEOUT) << "the session took 400 messages of 50000 bytes";
  EXPECT_GE(offset, 0);
  // The offset counts the 8 header bytes too. A message of 50008 bytes goes out as packets of
  // 32768 and 17240, so a stopped write can only stand at 0 or 32768.
  EXPECT_LT(offset, 50000 + 8);
  EXPECT_EQ(offset % (32 * 1024), 0);  // whole packets only
  // A short wait does not help while nobody reads.
  EXPECT_EQ(qdpl_write_partial(pending.back(), &offset, 50), QDPL_RC_TIMEOUT);
  std::thread reader([&] {
    std::vector<unsigned char> got;
    // The list includes the message that stopped part way, so its two parts must arrive joined as
    // one message.
    for (const auto& bytes : sent) {
      ASSERT_EQ(Receive(p.accepted, got, 10000), QDPL_RC_OK);
      EXPECT_EQ(got, bytes);
    }
  });
  // The same message and offset are passed again and -1 waits without limit. The reader makes room
  // meanwhile, so this write must finish.
  EXPECT_EQ(qdpl_write_partial(pending.back(), &offset, -1), QDPL_RC_OK);
  reader.join();
  for (qdpl_outmsg out : pending) qdpl_outmsg_delete(out);
  // On a closed session it says so.
  qdpl_session_delete(p.accepted);
  p.accepted = nullptr;
  qdpl_outmsg out = nullptr;
  ASSERT_EQ(qdpl_outmsg_new(&out, p.client, 10, nullptr), QDPL_RC_OK);
  // Every new message needs its own start; the old offset would point into a different one.
  offset = 0;
  EXPECT_EQ(qdpl_write_partial(out, &offset, 0), QDPL_RC_CLOSED);
  // A negative offset is refused as a bad argument even though the session is closed, so arguments
  // are checked first.
  offset = -1;
  EXPECT_EQ(qdpl_write_partial(out, &offset, 0), QDPL_RC_INVALID_PARAMETER);
  qdpl_outmsg_delete(out);
}

// A bounded read waits for a message to begin without end, then at most its
// limit for the rest: half a message fails the session.
TEST(Session, BoundedReadRefusesHalfAMessage) {
  Pair p("bounded");
  std::vector<unsigned char> got;
  std::thread late([&] {
    qdpl_sleep(300);  // begins late: the bound does not count until then
    EXPECT_EQ(Send(p.client, Pattern(70000, 3)), QDPL_RC_OK);
  });
  qdpl_inmsg in = nullptr;
  void* data = nullptr;
  int length = 0;
  // The message begins after about 300 ms, three times the limit of 100, yet the read succeeds
  // because the limit covers only the rest of it.
  ASSERT_EQ(qdpl_read_bounded_block(&in, p.accepted, &data, &length, nullptr, 100), QDPL_RC_OK);
  late.join();
  EXPECT_EQ(length, 70000);
  qdpl_inmsg_delete(in);
  {
    SysGuard guard;
    // Reset so that the next packet counts as the first and is really sent.
    gPacketsSent = 0;
    qdpl_sys::session_sys.send_msg = FirstPacketOnlySend;
    // The sender sees success, but only the first of three packets reaches the other side: 70008
    // bytes would take two full packets and one of 4472.
    ASSERT_EQ(Send(p.client, Pattern(70000, 4)), QDPL_RC_OK);
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(qdpl_read_bounded_block(&in, p.accepted, &data, &length, nullptr, 200),
            QDPL_RC_TIMEOUT);
  // The part that did arrive is not handed out.
  EXPECT_EQ(in, nullptr);
  // Shows that the read really waited for the rest. The bound is 150 rather than 200 ms, which
  // leaves some slack for timer rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
  // The first packet has been consumed and its rest is missing, so a later packet could not be
  // placed. The session stays failed instead of guessing.
  EXPECT_EQ(qdpl_read_block(&in, p.accepted, &data, &length, nullptr), QDPL_RC_FAILED);
  // Unlike the other reads, a negative limit does not mean waiting without end here; it is a bad
  // argument, reported ahead of the failed state.
  EXPECT_EQ(qdpl_read_bounded_block(&in, p.accepted, &data, &length, nullptr, -1),
            QDPL_RC_INVALID_PARAMETER);
}

}  // namespace
