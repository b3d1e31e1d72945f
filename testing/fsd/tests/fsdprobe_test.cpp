// fsdprobe against a test playing the switch service: the hello it sends
// and the answer it prints, a command's request bytes and the answer's
// fields, event records it listens for.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fsd/fsd_protocol.h"
#include "qdtest.h"
#include "qdwin/node.h"

namespace {

// A socket of type bound to 127.0.0.1 and a free port.
int bound(int type, uint16_t* port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in sa is 0, so the kernel picks a free one, and getsockname then reads it into the
  // caller's variable.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return -1;
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  *port = ntohs(sa.sin_port);
  return fd;
}

// Runs fsdprobe to its end and returns its exit status and output. The output file has one fixed
// name, so two probes must not run at the same time within a test.
std::pair<int, std::string> probe(const std::vector<std::string>& args) {
  std::string out = qdwin::instance_dir() + "/probe.out";
  int rc = qdtest::run_to_file(qdtest::test_bin("fsdprobe"), "fsdprobe", args, out, {}, 10000);
  return {rc, qdtest::read_file(out)};
}

// True also when a connection waits to be accepted or the other side has closed, so a read after
// it may return 0 bytes. The tests use it to put a bound on calls that would otherwise block.
bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}

TEST(Fsdprobe, HelloIsSentAsLaidOutAndTheAnswerPrinted) {
  uint16_t port = 0;
  int fd = bound(SOCK_DGRAM, &port);
  ASSERT_GE(fd, 0);
  // probe() blocks until the program exits, so the service has to answer from another thread. It
  // uses fd by reference, which is why fd is closed after service.get().
  auto service = std::async(std::launch::async, [&] {
    unsigned char buf[64];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    // On a timeout the empty string fails the size check below, so a probe that sends nothing
    // cannot hang the test.
    if (!readable(fd, 5000)) return std::string();
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    fsd::HelloResponse r;
    r.port = 4321;
    r.number = 2;
    r.exaddr = 0x7F000001;
    fsd::set_text(r.computername, "NODE1");
    unsigned char out[fsd::kHelloResponseSize];
    fsd::encode_hello_response(r, out);
    ::sendto(fd, out, sizeof out, 0, reinterpret_cast<sockaddr*>(&from), len);
    return std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(n < 0 ? 0 : n));
  });
  // The probe keeps listening after the one answer, so the short wait is what ends it soon.
  auto [rc, out] = probe({"hello", "--to", "127.0.0.1", "--port", std::to_string(port), "--wait", "300"});
  std::string got = service.get();
  ::close(fd);
  EXPECT_EQ(rc, 0) << out;
  // An assertion that stops the test, because the checks below read at fixed offsets in got.
  ASSERT_EQ(got.size(), fsd::kHelloRequestSize);
  // The length 6 is given because the text holds zero bytes, at the first of which a plain C
  // string would end.
  EXPECT_EQ(std::string(got.data(), 6), std::string("\x01\x00\x0C\x00\x00\x00", 6));
  EXPECT_EQ(std::string(got.data() + 8, 4), std::string(4, '\0')) << "origin 0";
  EXPECT_NE(out.find("364 bytes"), std::string::npos) << out;
  EXPECT_NE(out.find("port=4321"), std::string::npos) << out;
  EXPECT_NE(out.find("computername=\"NODE1\""), std::string::npos) << out;
  EXPECT_NE(out.find("exaddr=127.0.0.1"), std::string::npos) << out;
  EXPECT_NE(out.find("number=2"), std::string::npos) << out;
  // The second pair is the length with its low byte first: 6C 01 is 0x016C, or 364, the size
  // expected above.
  EXPECT_NE(out.find("0000: 02 00 6C 01"), std::string::npos) << out;
  EXPECT_NE(out.find("1 answers"), std::string::npos) << out;
}

TEST(Fsdprobe, CommandsSendTheirBytesAndPrintTheAnswer) {
  // The first two cases send whole requests and expect an answer; the third cuts the request to
  // 300 bytes and expects none. Its short wait must stay below the service's 1000 ms, so that the
  // probe is the first to give up.
  struct c {
    std::vector<std::string> args;
    size_t bytes;  // what the service receives
  } cases[] = {
      {{"command", "monitor", "--adapter", "1", "--seq", "7", "--eventport", "0x1234"}, 376},
      {{"command", "fence", "--nodes", "3,4", "--seq", "8"}, 376},
      {{"command", "status", "--bytes", "300", "--wait", "300"}, 300},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.args[1]);
    uint16_t port = 0;
    int lfd = bound(SOCK_STREAM, &port);
    ASSERT_GE(lfd, 0);
    // Listening starts before the probe does, so its connection is queued even if the service
    // thread has not reached accept yet.
    ASSERT_EQ(::listen(lfd, 4), 0);
    auto service = std::async(std::launch::async, [&] {
      std::string got;
      if (!readable(lfd, 5000)) return got;
      int fd = ::accept(lfd, nullptr, nullptr);
      unsigned char buf[512];
      // In the 300-byte case the second pass waits for more until the probe gives up after 300 ms
      // and closes; recv then returns 0 and the loop ends with got at 300.
      while (got.size() < fsd::kFsdRequestSize && readable(fd, 1000)) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
      }
      fsd::FsdRequest r;
      // The cut request does not decode, so the service closes without a reply. A whole one gets
      // an error answer whose values differ from the defaults, so that they can be recognised in
      // the output.
      if (fsd::decode_fsd_request(got.data(), got.size(), &r)) {
        fsd::FsdResponse a;
        a.id = static_cast<uint16_t>(r.type + 1);
        a.Seq = r.Seq;
        a.flags = fsd::kResponseHasStatus;
        a.status = fsd::kStatusCommandErr;
        a.ecode = fsd::kBadIndex;
        a.message.msgtype = fsd::kCommand;
        a.message.node_count = 1;
        a.message.nodes[0].switchIP = 0x7F000002;
        unsigned char out[fsd::kFsdResponseSize];
        fsd::encode_fsd_response(a, out);
        ::send(fd, out, sizeof out, MSG_NOSIGNAL);
      }
      ::close(fd);
      return got;
    });
    std::vector<std::string> args = k.args;
    args.insert(args.end(), {"--to", "127.0.0.1", "--port", std::to_string(port)});
    auto [rc, out] = probe(args);
    std::string got = service.get();
    ::close(lfd);
    ASSERT_EQ(got.size(), k.bytes) << out;
    fsd::FsdRequest r;
    // The probe must report an unanswered request with status 1 and an empty answer; the field
    // checks below would have nothing to look at.
    if (k.bytes < fsd::kFsdRequestSize) {
      EXPECT_EQ(rc, 1) << out;
      EXPECT_NE(out.find("answer, 0 bytes"), std::string::npos) << out;
      continue;
    }
    EXPECT_EQ(rc, 0) << out;
    ASSERT_TRUE(fsd::decode_fsd_request(got.data(), got.size(), &r));
    if (r.type == fsd::kMonitor) {
      // 0x1234 has two different bytes, so a swapped order would show: 12 must come before 34.
      EXPECT_EQ(static_cast<unsigned char>(got[8]), 0x12) << "event port in network order";
      EXPECT_EQ(static_cast<unsigned char>(got[9]), 0x34);
      // The id is the monitor request's type plus one and Seq is the 7 given on the command line,
      // so this line covers the echo as well as the error fields.
      EXPECT_NE(out.find("id=6 length=1004 Seq=7 status=1 flags=0x8000 ecode=-10 (BADINDEX)"),
                std::string::npos) << out;
    } else {
      // Without --nodecount the count comes from the list "3,4", so it must be 2 with 4 in the
      // second place.
      EXPECT_EQ(r.nodecount, 2u);
      EXPECT_EQ(r.nodes[1], 4u);
      EXPECT_NE(out.find("switchIP=127.0.0.2"), std::string::npos) << out;
    }
  }
}

TEST(Fsdprobe, ListensForEventRecords) {
  uint16_t port = 0;
  int fd = bound(SOCK_DGRAM, &port);
  ASSERT_GE(fd, 0);
  ::close(fd);  // the probe takes the port
  // The probe runs in its own thread because it returns only when two events have come or its wait
  // runs out, and the sending happens meanwhile.
  auto listener = std::async(std::launch::async, [&] {
    return probe({"listen", "--port", std::to_string(port), "--count", "2", "--wait", "3000"});
  });
  // Not bound to a port: the kernel gives it one at the first send, and the probe accepts events
  // from whatever port they come.
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  fsd::MeshmgrResponse m;
  m.msgtype = fsd::kNodeChange;
  fsd::set_text(m.switchfabric_name, "FAB1");
  unsigned char out[fsd::kFabricEventRecordSize];
  // Encoded once and sent repeatedly, so whichever two datagrams reach the probe carry the same
  // fields.
  fsd::encode_event_record(m, out);
  // Until the probe is listening, datagrams are lost: send a few, bounded.
  for (int i = 0; i < 40 && listener.wait_for(std::chrono::milliseconds(50)) ==
                                std::future_status::timeout; ++i) {
    ::sendto(s, out, sizeof out, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  ::close(s);
  // The sending loop has ended by now, either because the probe was done or after 40 tries of 50
  // ms, about two seconds.
  auto [rc, text] = listener.get();
  EXPECT_EQ(rc, 0) << text;
  EXPECT_NE(text.find("264 bytes"), std::string::npos) << text;
  EXPECT_NE(text.find("msgtype=NODECHANGE"), std::string::npos) << text;
  EXPECT_NE(text.find("fabric=\"FAB1\""), std::string::npos) << text;
  // More than two datagrams may have been sent, but --count 2 stops the probe at the second, so
  // the count is exact.
  EXPECT_NE(text.find("2 events"), std::string::npos) << text;
}

}  // namespace
