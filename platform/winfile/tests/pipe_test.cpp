// Named pipes: messages, the instance states, busy and missing pipes, a
// peer that dies, and the node boundary.
#include "qdwin/pipe.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "qdtest.h"
#include "qdwin/errors.h"
#include "qdwin/file.h"
#include "qdwin/node.h"

using namespace qdwin;

namespace {

constexpr const char* kInbound = "\\\\.\\pipe\\ToMeshwatch0";
constexpr uint32_t kMessage = PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT;

std::string client() { return qdtest::test_bin("qdwinfile_pipe_client"); }

fhandle server(const char* name, uint32_t open_mode, uint32_t instances = 1) {
  return CreateNamedPipe(name, open_mode, kMessage, instances, 0, 0, NMPWAIT_WAIT_FOREVER, nullptr);
}

// Whether bytes are what the client program writes for a message of n bytes.
bool pattern_of(const std::vector<unsigned char>& bytes, uint32_t n, uint32_t from,
                uint32_t count) {
  // from is the offset within the message, while bytes is indexed from 0, because a later read
  // starts at the front of the buffer again. For n 985 and from 984 the expected byte is (985 +
  // 984) & 0xFF = 177.
  for (uint32_t k = 0; k < count; ++k)
    if (bytes[k] != static_cast<unsigned char>((n + from + k) & 0xFF)) return false;
  return true;
}

}  // namespace

TEST(Pipe, MessagesOneReadEachAndTheRestOfALongOne) {
  fhandle s = server(kInbound, PIPE_ACCESS_INBOUND);
  ASSERT_NE(s, nullptr) << get_last_error();
  struct stat st;
  // The socket file carries the pipe's name in lower case, so a client that spells the name in
  // another case still reaches this pipe.
  ASSERT_EQ(stat((run_dir() + "/pipe/tomeshwatch0").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));

  std::vector<unsigned char> buf(984);
  uint32_t done = 0;
  // The instance exists but has no client yet, and the read must fail at once instead of waiting
  // for one.
  EXPECT_FALSE(read_file(s, buf.data(), 984, &done));
  EXPECT_EQ(get_last_error(), ERROR_PIPE_LISTENING);

  const std::string ready = instance_dir() + "/ready";
  // The client writes all three messages before it creates the ready file, so that file shows it
  // is past its writes and merely holding the pipe open.
  const pid_t c = qdtest::spawn(client(), {"\\\\.\\PIPE\\tomeshwatch0", "w", "w136", "w984", "w985",
                                           "ready:" + ready, "hold"});
  ASSERT_TRUE(ConnectNamedPipe(s)) << get_last_error();
  ASSERT_TRUE(read_file(s, buf.data(), 984, &done));
  EXPECT_EQ(done, 136u);
  EXPECT_TRUE(pattern_of(buf, 136, 0, 136));
  ASSERT_TRUE(read_file(s, buf.data(), 984, &done));
  EXPECT_EQ(done, 984u);
  EXPECT_TRUE(pattern_of(buf, 984, 0, 984));
  // 985 bytes do not fit in 984: the read fails with ERROR_MORE_DATA but still fills the buffer,
  // and the next read returns the 1 byte left.
  EXPECT_FALSE(read_file(s, buf.data(), 984, &done));
  EXPECT_EQ(get_last_error(), ERROR_MORE_DATA);
  EXPECT_EQ(done, 984u);
  EXPECT_TRUE(pattern_of(buf, 985, 0, 984));
  ASSERT_TRUE(read_file(s, buf.data(), 984, &done));
  EXPECT_EQ(done, 1u);
  EXPECT_TRUE(pattern_of(buf, 985, 984, 1));

  // The client is killed: the next read and write see the broken pipe.
  ASSERT_TRUE(qdtest::wait_until([&] { return qdtest::exists(ready); }, 5000));
  ::kill(c, SIGKILL);
  // Once the child has ended, its side of the pipe is closed. Its messages were all read above, so
  // the next read can only meet the break.
  qdtest::wait_child(c, 5000);
  EXPECT_FALSE(read_file(s, buf.data(), 984, &done));
  EXPECT_EQ(get_last_error(), ERROR_BROKEN_PIPE);
  // A broken instance cannot take a new client until DisconnectNamedPipe has let go of the dead
  // one.
  EXPECT_FALSE(ConnectNamedPipe(s));
  EXPECT_EQ(get_last_error(), ERROR_NO_DATA);

  // Disconnected, it takes no client until it listens again.
  ASSERT_TRUE(DisconnectNamedPipe(s));
  EXPECT_FALSE(read_file(s, buf.data(), 984, &done));
  EXPECT_EQ(get_last_error(), ERROR_PIPE_NOT_CONNECTED);
  // The client exits with the low byte of the error; ERROR_PIPE_BUSY is 231, so it comes through
  // whole.
  EXPECT_EQ(qdtest::wait_child(qdtest::spawn(client(), {kInbound, "w"}), 10000), ERROR_PIPE_BUSY);
  const pid_t again = qdtest::spawn(client(), {kInbound, "w", "w7"});
  ASSERT_TRUE(ConnectNamedPipe(s));
  ASSERT_TRUE(read_file(s, buf.data(), 984, &done));
  EXPECT_EQ(done, 7u);
  EXPECT_EQ(qdtest::wait_child(again, 10000), 0);
  EXPECT_TRUE(close_handle(s));
  EXPECT_FALSE(qdtest::exists(run_dir() + "/pipe/tomeshwatch0"));
}

TEST(Pipe, InstancesBusyAndMissingPipes) {
  fhandle a = server(kInbound, PIPE_ACCESS_INBOUND, 2);
  ASSERT_NE(a, nullptr);
  fhandle b = server(kInbound, PIPE_ACCESS_INBOUND, 2);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(server(kInbound, PIPE_ACCESS_INBOUND, 2), nullptr);
  EXPECT_EQ(get_last_error(), ERROR_PIPE_BUSY);
  // Both instances are in use here too, yet the answer is ERROR_ACCESS_DENIED: a direction that
  // differs from the existing pipe's is refused before the instance limit counts.
  EXPECT_EQ(server(kInbound, PIPE_ACCESS_OUTBOUND, 2), nullptr);
  EXPECT_EQ(get_last_error(), ERROR_ACCESS_DENIED);

  // A client finds a listening instance before the server waits for it.
  fhandle c1 = create_file(kInbound, GENERIC_WRITE, 0, OPEN_EXISTING, false);
  ASSERT_NE(c1, nullptr) << get_last_error();
  fhandle c2 = create_file(kInbound, GENERIC_WRITE, 0, OPEN_EXISTING, false);
  ASSERT_NE(c2, nullptr) << get_last_error();
  EXPECT_EQ(create_file(kInbound, GENERIC_WRITE, 0, OPEN_EXISTING, false), nullptr);
  EXPECT_EQ(get_last_error(), ERROR_PIPE_BUSY);
  // False does not mean a lost client here: c1 is already connected to this instance, and
  // ERROR_PIPE_CONNECTED says it is ready for use.
  EXPECT_FALSE(ConnectNamedPipe(a));
  EXPECT_EQ(get_last_error(), ERROR_PIPE_CONNECTED);
  // Its direction: an inbound pipe's clients only write.
  close_handle(c2);
  ASSERT_TRUE(DisconnectNamedPipe(b));
  // ConnectNamedPipe waits for a client, so it runs on a thread of its own while this one plays
  // the client.
  std::thread waiter([&] { EXPECT_TRUE(ConnectNamedPipe(b)); });
  // The waiter may or may not be listening by now, so the wrong direction has to be reported ahead
  // of a busy pipe for this result to be stable.
  EXPECT_EQ(create_file(kInbound, GENERIC_READ, 0, OPEN_EXISTING, false), nullptr);
  EXPECT_EQ(get_last_error(), ERROR_ACCESS_DENIED);
  fhandle c3 = nullptr;
  for (int i = 0; i < 400 && !c3; ++i) {
    c3 = create_file(kInbound, GENERIC_WRITE, 0, OPEN_EXISTING, false);
    if (!c3) usleep(5000);  // busy until the waiter listens again
  }
  ASSERT_NE(c3, nullptr);
  waiter.join();

  uint32_t done = 0;
  char byte = 'x';
  ASSERT_TRUE(write_file(c1, &byte, 1, &done));
  char got[4];
  ASSERT_TRUE(read_file(a, got, sizeof got, &done));
  EXPECT_EQ(done, 1u);
  EXPECT_FALSE(read_file(c1, got, 1, &done));
  EXPECT_EQ(get_last_error(), ERROR_ACCESS_DENIED);  // a write-only handle
  close_handle(c1);
  close_handle(c3);
  close_handle(a);
  close_handle(b);

  EXPECT_EQ(create_file("\\\\.\\pipe\\nosuch", GENERIC_WRITE, 0, OPEN_EXISTING, false), nullptr);
  EXPECT_EQ(get_last_error(), ERROR_FILE_NOT_FOUND);
  // A pipe's name becomes a file name under the run directory, so separators and ".." must not get
  // through.
  for (const char* bad : {"\\\\.\\pipe\\", "\\\\.\\pipe\\a/b", "\\\\.\\pipe\\a\\b",
                          "\\\\.\\pipe\\..", "\\\\.\\pipe\\sp ace"}) {
    EXPECT_EQ(server(bad, PIPE_ACCESS_DUPLEX), nullptr) << bad;
    EXPECT_EQ(get_last_error(), ERROR_INVALID_NAME) << bad;
  }
  EXPECT_EQ(server(("\\\\.\\pipe\\" + std::string(65, 'n')).c_str(), PIPE_ACCESS_DUPLEX), nullptr);
  // An open mode of 0 names no direction; the call after it asks for message reads on a pipe
  // created without PIPE_TYPE_MESSAGE.
  EXPECT_EQ(CreateNamedPipe(kInbound, 0, kMessage, 1, 0, 0, 0, nullptr), nullptr);
  EXPECT_EQ(get_last_error(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(
      CreateNamedPipe(kInbound, PIPE_ACCESS_DUPLEX, PIPE_READMODE_MESSAGE, 1, 0, 0, 0, nullptr),
      nullptr);
  EXPECT_EQ(get_last_error(), ERROR_INVALID_PARAMETER);
}

TEST(Pipe, OutboundMessagesReachTheClientAndADisconnectBreaksIt) {
  constexpr const char* kOutbound = "\\\\.\\pipe\\FromMeshwatch0";
  fhandle s = server(kOutbound, PIPE_ACCESS_OUTBOUND);
  ASSERT_NE(s, nullptr);
  // Four reads serve two messages: 136 bytes, then 150 split into 100 and 50, and a last read that
  // waits until the disconnect ends it with 109, ERROR_BROKEN_PIPE.
  qdtest::line_child c(client(), {kOutbound, "r", "r136", "r100", "r100", "r100"});
  ASSERT_TRUE(ConnectNamedPipe(s));
  std::vector<char> request(136, 'q'), big(150, 'b');
  uint32_t done = 0;
  ASSERT_TRUE(write_file(s, request.data(), 136, &done));
  EXPECT_EQ(done, 136u);
  ASSERT_TRUE(write_file(s, big.data(), 150, &done));
  std::string line;
  ASSERT_EQ(c.next_line(line, 5000), qdtest::line_child::got_line);
  EXPECT_EQ(line, "136 0");
  // The client reads in byte mode (its default): no 234, the rest follows.
  ASSERT_EQ(c.next_line(line, 5000), qdtest::line_child::got_line);
  EXPECT_EQ(line, "100 0");
  ASSERT_EQ(c.next_line(line, 5000), qdtest::line_child::got_line);
  EXPECT_EQ(line, "50 0");
  ASSERT_TRUE(DisconnectNamedPipe(s));
  ASSERT_EQ(c.next_line(line, 5000), qdtest::line_child::got_line);
  EXPECT_EQ(line, "0 109");
  EXPECT_EQ(qdtest::wait_child(c.pid(), 5000), 0);
  EXPECT_FALSE(write_file(s, request.data(), 136, &done));
  EXPECT_EQ(get_last_error(), ERROR_PIPE_NOT_CONNECTED);
  // The size is checked before the connection, as this pipe is already disconnected, and before
  // the data is touched, as request holds just 136 bytes.
  EXPECT_FALSE(write_file(s, request.data(), MAX_PIPE_MESSAGE + 1, &done));
  EXPECT_EQ(get_last_error(), ERROR_INVALID_PARAMETER);
  close_handle(s);
}

TEST(Pipe, AnotherNodeOrUserFindsNoPipe) {
  fhandle s = server(kInbound, PIPE_ACCESS_INBOUND);
  ASSERT_NE(s, nullptr);
  const std::string node2 = qdtest::node_dir("node2");
  EXPECT_EQ(qdtest::wait_child(
                qdtest::spawn(client(), {kInbound, "w"}, {"QD_INSTANCE_DIR=" + node2}), 10000),
            ERROR_FILE_NOT_FOUND);
  // Switching to another user takes root, so other callers skip this part. The check accepts any
  // error and rules out only a successful open.
  if (geteuid() == 0) {
    const int rc = qdtest::as_user(qdtest::nobody_uid, [] {
      fhandle h = create_file(kInbound, GENERIC_WRITE, 0, OPEN_EXISTING, false);
      return h ? 0 : static_cast<int>(get_last_error() & 0xFF);
    });
    EXPECT_NE(rc, 0);
  }
  // The instance is still free for this node's own client.
  EXPECT_EQ(qdtest::wait_child(qdtest::spawn(client(), {kInbound, "w"}), 10000), 0);
  close_handle(s);
}
