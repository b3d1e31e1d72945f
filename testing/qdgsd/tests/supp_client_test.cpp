// The raw endpoint client against a qdpl server of the test's own: the
// blocks it writes arrive whole, notices come back with their type, its
// count of unread bytes follows what the server has read, and the request
// bodies have the protocol's lengths.
#include "supp_client.h"

#include <unistd.h>

#include <cstring>
#include <string>

#include "gtest/gtest.h"
#include "qdtest.h"

namespace {

using supp_client::client;

// Each test gets its own server, and the process id in its name keeps test processes running side
// by side apart. Tests in one process reuse the name, so TearDown deletes the server before the
// next SetUp.
class Endpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = "supp_client_test_" + std::to_string(getpid());
    ASSERT_EQ(qdpl_server_new(&server_, name_.c_str(), 5, 5, 16384, 16384, 10000, 0, 0), 0);
  }
  void TearDown() override {
    // The session goes before the server it was accepted from. A test that ends the session itself
    // must null session_, or it would be deleted twice.
    if (session_) qdpl_session_delete(session_);
    qdpl_server_delete(server_);
  }
  // The server's side of the connection just made.
  void Accept() { ASSERT_EQ(qdpl_session_server_new(&session_, server_), 0); }
  std::string Read() {
    qdpl_inmsg in = nullptr;
    void* data = nullptr;
    int length = 0;
    // A timeout or error gives a text that no test expects, so it shows up as a failed comparison.
    if (qdpl_read_timed_block(&in, session_, &data, &length, nullptr, 10000) != 0) return "(none)";
    // Copied out before the message that delivered the block is deleted.
    std::string bytes(static_cast<const char*>(data), static_cast<size_t>(length));
    qdpl_inmsg_delete(in);
    return bytes;
  }
  void Write(const std::string& bytes) {
    qdpl_outmsg out = nullptr;
    void* data = nullptr;
    ASSERT_EQ(qdpl_outmsg_new(&out, session_, static_cast<int>(bytes.size()), &data), 0);
    std::memcpy(data, bytes.data(), bytes.size());
    ASSERT_EQ(qdpl_write_block(out), 0);
    qdpl_outmsg_delete(out);
  }

  std::string name_;
  qdpl_server server_ = nullptr;
  qdpl_session session_ = nullptr;
};

TEST_F(Endpoint, RequestsArriveWholeAndNoticesComeBack) {
  client c(name_);
  ASSERT_TRUE(c.ok());
  Accept();
  ASSERT_TRUE(c.send(supp_client::kQuery, supp_client::query_body(1, 1, 0x20)));
  // The header is two little-endian 16-bit words, type 12 and body length 12. The explicit 4 keeps
  // the zero bytes, where a plain literal would end at the first one.
  EXPECT_EQ(Read(), std::string("\x0c\x00\x0c\x00", 4) + supp_client::query_body(1, 1, 0x20));
  ASSERT_TRUE(c.write_block("ab"));
  EXPECT_EQ(Read(), "ab");

  // A query notice: the type word, then u32 1, detail, target, mask, 0, text.
  Write(supp_client::u32(1) + supp_client::u32(1) + supp_client::u32(1) + supp_client::u32(1) +
        supp_client::u32(0) + supp_client::u32(0) + std::string("snapshot\0\0\0\0\0", 13));
  supp_client::notice n;
  ASSERT_EQ(c.read(&n, 10000), client::read_result::notice);
  EXPECT_EQ(n.type, 1u);
  // The 13 text bytes are 8 letters and 5 NULs; the padding must not reach the result.
  EXPECT_EQ(supp_client::query_text(n), "snapshot");
  // With the session still open and nothing queued, a zero wait must report a timeout, not a
  // close.
  EXPECT_EQ(c.read(&n, 0), client::read_result::timed_out);

  qdpl_session_delete(session_);
  session_ = nullptr;
  EXPECT_EQ(c.read(&n, 10000), client::read_result::closed);
}

TEST_F(Endpoint, UnreadBytesFollowTheServersReads) {
  client c(name_);
  ASSERT_TRUE(c.ok());
  Accept();
  EXPECT_EQ(c.unread(), 0);
  ASSERT_TRUE(c.send(supp_client::kVote, supp_client::vote_body(1, 0, 1, 1, 0)));
  EXPECT_GT(c.unread(), 0);
  Read();
  // Polled, so that a count which drops a little after the read still passes.
  EXPECT_TRUE(qdtest::wait_until([&] { return c.unread() == 0; }, 10000));
}

TEST(RequestBodies, HaveTheProtocolsLengths) {
  supp_client::init_request init;
  init.script = std::string("run.sh\0", 7);
  init.directory = "/tmp";
  // 36 fixed bytes, the script with its NUL, and the directory without one: 47.
  EXPECT_EQ(supp_client::init_body(init).size(), 36u + 7 + 4);
  EXPECT_EQ(supp_client::join_body(3, "grp").size(), 108u);
  EXPECT_EQ(supp_client::join_body(3, "grp").substr(24, 4), std::string("grp\0", 4));
  EXPECT_EQ(supp_client::proposal_header(1, 2, 3, 4, 5).size(), 24u);
  // Two 4-byte provider ids, the flag's 4-byte length and its single byte follow the 32 fixed
  // bytes: 45.
  EXPECT_EQ(supp_client::expel_body(1, 2, {7, 8}, "f").size(), 32u + 8 + 4 + 1);
  EXPECT_EQ(supp_client::vote_body(1, 2, 3, 1, 0, "st", "msg").size(), 32u + 2 + 3);
  EXPECT_EQ(supp_client::query_body(3).size(), 12u);
  EXPECT_EQ(supp_client::field("abcdef", 4), "abcd");
}

TEST(ProcessFigures, AreReadForThisProcess) {
  EXPECT_GT(supp_client::descriptor_count(getpid()), 2);
  EXPECT_GT(supp_client::resident_kb(getpid()), 0);
  // No process has this id, and failure must differ from a count of 0.
  EXPECT_EQ(supp_client::descriptor_count(-5), -1);
}

}  // namespace
