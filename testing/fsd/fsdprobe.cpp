// fsdprobe: a raw console of the switch service's protocol for tests and
// developers.  It sends what it is told, byte for byte as fsd/protocol
// lays it out, and prints every answer's fields and bytes.
//
//   fsdprobe hello [--to ADDR] [--port P] [--origin ADDR] [--unicast] [--wait MS]
//       one hello (to ADDR, default 255.255.255.255, at the discovery
//       port or P) from a UDP port of this node's address; prints each
//       answer until MS (default 2000) passed without one.
//   fsdprobe command TYPE --to ADDR --port P [--adapter N] [--seq S]
//       [--eventport P] [--primary N] [--nodes A,B,..] [--nodecount N]
//       [--fabric NAME] [--topology NAME] [--backup NAME] [--backupadapter N]
//       [--primaryport N] [--fwd] [--bytes N] [--wait MS]
//       one request over a new TCP connection (TYPE: start, monitor,
//       endmonitor, status, configure, stop, quiesce, fence, unfence or a
//       number); --bytes sends only the first N bytes; prints the answer.
//   fsdprobe listen --port P [--count N] [--wait MS]
//       prints the event records that reach UDP port P of this node's
//       address, until N came or MS passed without one.
//
// Every wait is bounded; exit 0 when something was answered (listen: N
// records came), 1 when nothing was, 2 for a bad command line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fsd/fsd_protocol.h"
#include "qdwin/winsock.h"

namespace {

using args_t = std::map<std::string, std::string>;

// Ends the process with status 2. As it never returns, callers can use it in the middle of a check
// and need no code for the failed case.
[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "fsdprobe: %s\nusage: fsdprobe hello|command TYPE|listen [options]\n", why);
  std::exit(2);
}

// Takes decimal, 0x hex or octal with a leading 0. The fallback serves a missing option; one that
// is present but malformed ends the run, so a typing error cannot quietly send a default.
long number(const args_t& a, const std::string& key, long fallback) {
  auto it = a.find(key);
  if (it == a.end()) return fallback;
  char* end = nullptr;
  long v = std::strtol(it->second.c_str(), &end, 0);
  // strtol leaves end at the first character it could not use, so "12x" is refused because end
  // points at the x.
  if (it->second.empty() || *end) usage(("bad number for --" + key).c_str());
  return v;
}

std::string text(const args_t& a, const std::string& key, const std::string& fallback = "") {
  auto it = a.find(key);
  return it == a.end() ? fallback : it->second;
}

// Returns host order, the form dotted() prints; callers apply htonl before the value goes into a
// sockaddr.
uint32_t address(const std::string& dotted) {
  in_addr a{};
  if (inet_pton(AF_INET, dotted.c_str(), &a) != 1) usage(("bad address " + dotted).c_str());
  return ntohl(a.s_addr);
}

std::string dotted(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
         std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
}

// Sixteen bytes a line after a hex offset, the last line shorter. The tests search for this text,
// for example "0000: 02 00 6C 01", so the layout is relied on.
void dump(const unsigned char* p, size_t n) {
  for (size_t i = 0; i < n; i += 16) {
    std::printf("  %04zx:", i);
    for (size_t j = i; j < i + 16 && j < n; ++j) std::printf(" %02X", p[j]);
    std::printf("\n");
  }
}

// Prints the record shared by command answers and events; with_nodes is false for events, which
// then show the counts but no node lines. Names are printed with an explicit length, so printing
// does not depend on a terminator.
void print_message(const fsd::MeshmgrResponse& m, bool with_nodes) {
  std::printf("command=%s completion=%s seq=%u msgtype=%s primary=%u\n",
              fsd::command_name(m.command).c_str(), fsd::completion_name(m.completion).c_str(),
              m.seq, fsd::msgtype_name(m.msgtype).c_str(), m.primary);
  std::printf("message id=%u argc=%u\n", m.message.id, m.message.argc);
  // The loop is bounded by args_used(), not by the argc printed above, which is shown just as it
  // was decoded.
  for (int i = 0; i < m.message.args_used(); ++i) {  // 1, 2 a number, 3 a character, 4 a text
    const fsd::MessageArg& g = m.message.args[i];
    const char* v = reinterpret_cast<const char*>(g.value);
    int32_t n = 0;
    // Copied out because the value is a byte field; n means something for the number kinds alone,
    // and the text and character branches ignore it.
    std::memcpy(&n, g.value, sizeof n);
    if (g.kind == 4)
      std::printf("arg %d kind=4 text=\"%.*s\"\n", i, static_cast<int>(::strnlen(v, sizeof g.value)), v);
    else if (g.kind == 3)
      std::printf("arg %d kind=3 character=%c\n", i, v[0]);
    else
      std::printf("arg %d kind=%u number=%d\n", i, g.kind, n);
  }
  std::printf("fabric=\"%.*s\" topology=\"%.*s\" primary_name=\"%.*s\"\n",
              static_cast<int>(fsd::text_of(m.switchfabric_name).size()),
              fsd::text_of(m.switchfabric_name).data(),
              static_cast<int>(fsd::text_of(m.topology_name).size()),
              fsd::text_of(m.topology_name).data(),
              static_cast<int>(fsd::text_of(m.primary_name).size()),
              fsd::text_of(m.primary_name).data());
  std::printf("link_status=%u node_count=%u link_count=%u node_index=%u node_adapternum=%u\n",
              m.link_status, m.node_count, m.link_count, m.node_index, m.node_adapternum);
  if (!with_nodes) return;
  for (int i = 0; i < m.nodes_used(); ++i) {
    const fsd::NodeEntry& e = m.nodes[i];
    std::printf("node %d: type=%u number=%u fenced=%u adapternum=%u slotnum=%u switchIP=%s "
                "externalIP=%s name=\"%.*s\"\n",
                i, e.type, e.number, e.fenced, e.adapternum, e.slotnum, dotted(e.switchIP).c_str(),
                dotted(e.externalIP).c_str(), static_cast<int>(fsd::text_of(e.name).size()),
                fsd::text_of(e.name).data());
  }
}

// Returns a socket bound to this node's own address, not to all addresses. Failure ends the
// process with status 1, so callers do not check the result. Port 0 lets the kernel choose.
int udp_socket(uint16_t port, bool broadcast) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int one = 1;
  if (broadcast) ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(address(qdwin::node_address()));
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    std::perror("fsdprobe: bind");
    std::exit(1);
  }
  return fd;
}

// One datagram within wait_ms: its length (-1 when none) and sender.
long receive(int fd, unsigned char* buf, size_t size, int wait_ms, sockaddr_in* from) {
  pollfd p{fd, POLLIN, 0};
  // A poll error counts the same as a timeout, so the caller simply stops waiting.
  if (::poll(&p, 1, wait_ms) <= 0) return -1;
  socklen_t len = sizeof *from;
  return ::recvfrom(fd, buf, size, 0, reinterpret_cast<sockaddr*>(from), &len);
}

// Prints each datagram that comes within wait_ms of the last (what: its
// word), then its fields (print) and bytes; at most limit.  The count.
template <class F>
long receive_each(int fd, int wait_ms, long limit, const char* what, F&& print) {
  long got = 0;
  // The wait starts afresh with each datagram, so the total time can reach limit times wait_ms
  // when they keep trickling in.
  while (got < limit) {
    unsigned char buf[2048];
    sockaddr_in from{};
    long n = receive(fd, buf, sizeof buf, wait_ms, &from);
    // Only a negative result ends the loop; an empty datagram has length 0 and still counts as one
    // received.
    if (n < 0) break;
    ++got;
    std::printf("%s from %s:%u, %ld bytes\n", what, dotted(ntohl(from.sin_addr.s_addr)).c_str(),
                ntohs(from.sin_port), n);
    print(buf, static_cast<size_t>(n));
    dump(buf, static_cast<size_t>(n));
    // Flushed per datagram so that a reader on a pipe sees each one while the probe is still
    // waiting for the next.
    std::fflush(stdout);
  }
  return got;
}

// Sends one hello and prints what comes back. The same socket sends and receives, so an answer
// that arrives before the wait begins is kept in its queue.
int hello(const args_t& a) {
  int fd = udp_socket(0, true);
  sockaddr_in own{};
  socklen_t len = sizeof own;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &len);
  fsd::HelloRequest h;
  // The socket was bound to port 0, so the number is known only after getsockname; the request
  // must carry it because a service may answer to this port instead of the sender's.
  h.port = ntohs(own.sin_port);
  h.origin = a.count("origin") ? address(text(a, "origin")) : 0;
  if (a.count("unicast")) h.flags |= fsd::kHelloUnicast;
  unsigned char out[fsd::kHelloRequestSize];
  fsd::encode_hello_request(h, out);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(number(a, "port", fsd::discovery_port())));
  to.sin_addr.s_addr = htonl(address(text(a, "to", "255.255.255.255")));
  std::printf("hello to %s:%u from port %u\n", dotted(ntohl(to.sin_addr.s_addr)).c_str(),
              ntohs(to.sin_port), h.port);
  dump(out, sizeof out);
  if (::sendto(fd, out, sizeof out, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
    std::perror("fsdprobe: sendto");
    return 1;
  }
  int wait = static_cast<int>(number(a, "wait", 2000));
  // The print function shows fields just for answers that decode. Others are still counted and
  // dumped, so a malformed answer is visible too. The limit of 1000 ends the run even if answers
  // never stop.
  long answers = receive_each(fd, wait, 1000, "answer", [](const unsigned char* buf, size_t n) {
    fsd::HelloResponse r;
    if (fsd::decode_hello_response(buf, n, &r)) {
      std::printf("id=%u length=%u flags=0x%04X port=%u completion_code=%u computername=\"%.*s\"\n",
                  r.id, r.length, r.flags, r.port, r.completion_code,
                  static_cast<int>(fsd::text_of(r.computername).size()),
                  fsd::text_of(r.computername).data());
      std::printf("numadapters=%u exaddr=%s swaddr=%s fabric=\"%.*s\" primary=\"%.*s\"\n",
                  r.numadapters, dotted(r.exaddr).c_str(), dotted(r.swaddr).c_str(),
                  static_cast<int>(fsd::text_of(r.fabric).size()), fsd::text_of(r.fabric).data(),
                  static_cast<int>(fsd::text_of(r.primary).size()), fsd::text_of(r.primary).data());
      std::printf("slot=%u number=%u snn=%u fence=%u timed=%u sfd.fabricname=\"%.*s\"\n", r.slot,
                  r.number, r.snn, r.fence, r.timed,
                  static_cast<int>(fsd::text_of(r.sfd.fabricname).size()),
                  fsd::text_of(r.sfd.fabricname).data());
    }
  });
  ::close(fd);
  std::printf("%ld answers\n", answers);
  return answers > 0 ? 0 : 1;
}

// Accepts a known word or a number from 0 to 0xFFFF. The number goes through unchecked against the
// known types, so requests of a type without a word can be sent as well.
uint16_t command_type(const std::string& word) {
  static const std::map<std::string, uint16_t> names = {
      {"start", fsd::kStartFabric},        {"monitor", fsd::kMonitor},
      {"endmonitor", fsd::kEndMonitor},    {"status", fsd::kGetFabricStatus},
      {"configure", fsd::kConfigureFabricName}, {"stop", fsd::kStopFabric},
      {"quiesce", fsd::kQuiesceFabric},    {"fence", fsd::kFence},
      {"unfence", fsd::kUnFence}};
  auto it = names.find(word);
  if (it != names.end()) return it->second;
  char* end = nullptr;
  long v = std::strtol(word.c_str(), &end, 0);
  // A misspelt word such as "fenc" ends here: strtol uses none of it and *end is its first letter.
  if (word.empty() || *end || v < 0 || v > 0xFFFF) usage(("bad command type " + word).c_str());
  return static_cast<uint16_t>(v);
}

// Fills and encodes the whole request before it opens the connection, so a bad option ends the run
// without the service seeing anything. The exception is --wait, which is read after sending.
int command(const std::string& type, const args_t& a) {
  fsd::FsdRequest r;
  r.type = command_type(type);
  r.adapter = static_cast<uint16_t>(number(a, "adapter", 1));
  r.Seq = static_cast<uint32_t>(number(a, "seq", 1));
  r.eventport = static_cast<uint16_t>(number(a, "eventport", 0));
  r.primary = static_cast<uint16_t>(number(a, "primary", 0));
  r.backupadapter = static_cast<uint16_t>(number(a, "backupadapter", 0));
  r.primaryport = static_cast<uint16_t>(number(a, "primaryport", 0));
  if (a.count("fwd")) r.fwdflags |= fsd::kFwdStoreSfd;
  r.consoleaddr = address(qdwin::node_address());
  std::string nodes = text(a, "nodes");
  int count = 0;
  // For "3,4" the first pass takes 3 and moves pos to 2, the second finds no comma, takes 4 and
  // stops. A trailing comma leaves an empty last part, which adds a node 0. Entries past
  // kMaxRequestNodes are dropped.
  for (size_t pos = 0; !nodes.empty() && pos <= nodes.size() && count < fsd::kMaxRequestNodes;) {
    size_t comma = nodes.find(',', pos);
    r.nodes[count++] = static_cast<uint32_t>(std::strtoul(nodes.substr(pos, comma - pos).c_str(), nullptr, 0));
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  // Defaults to the nodes listed; --nodecount can state another number than the list holds.
  r.nodecount = static_cast<uint16_t>(number(a, "nodecount", count));
  std::string fabric = text(a, "fabric");
  // A configure request carries its new name through set_configure_name and leaves the sfd's
  // fabric name empty; the other types put the name in both fabricname and sfd.fabricname.
  bool fits = r.type == fsd::kConfigureFabricName ? fsd::set_configure_name(&r, fabric)
                                                  : fsd::set_text(r.fabricname, fabric);
  if (!fits || !fsd::set_text(r.backupname, text(a, "backup")) ||
      !fsd::set_text(r.sfd.fabricname, r.type == fsd::kConfigureFabricName ? "" : fabric) ||
      !fsd::set_text(r.sfd.topologyname, text(a, "topology"))) {
    usage("a name is too long for its field");
  }
  unsigned char out[fsd::kFsdRequestSize];
  fsd::encode_fsd_request(r, out);
  // A smaller count cuts the encoded request short without changing its contents, so the service
  // sees the start of an otherwise complete request.
  size_t send_bytes = static_cast<size_t>(number(a, "bytes", fsd::kFsdRequestSize));
  // The conversion to size_t makes a negative count huge, so this test refuses it too.
  if (send_bytes > sizeof out) usage("--bytes is at most 376");

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(number(a, "port", 0)));
  to.sin_addr.s_addr = htonl(address(text(a, "to", qdwin::node_address())));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in own{};
  own.sin_family = AF_INET;
  own.sin_addr.s_addr = htonl(address(qdwin::node_address()));
  // Binding before connecting fixes the source address to this node's, the same one that
  // consoleaddr names; the port is left to the kernel.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    std::perror("fsdprobe: connect");
    return 1;
  }
  std::printf("request type=%u, %zu of %zu bytes\n", r.type, send_bytes, sizeof out);
  dump(out, send_bytes);
  if (::send(fd, out, send_bytes, MSG_NOSIGNAL) != static_cast<ssize_t>(send_bytes)) {
    std::perror("fsdprobe: send");
    return 1;
  }
  // The 16 spare bytes let an answer that runs past the expected size show up in the byte count
  // and the dump.
  std::vector<unsigned char> in(fsd::kFsdResponseSize + 16);
  size_t got = 0;
  int wait = static_cast<int>(number(a, "wait", 10000));
  // The answer may come in pieces; --wait bounds the gap before each of them, not the whole. A
  // close, an error or a timeout keeps what has come so far.
  while (got < fsd::kFsdResponseSize) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, wait) <= 0) break;
    ssize_t n = ::recv(fd, in.data() + got, in.size() - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  std::printf("answer, %zu bytes\n", got);
  fsd::FsdResponse resp;
  // An answer that does not decode skips the fields but is still dumped below.
  if (fsd::decode_fsd_response(in.data(), got, &resp)) {
    std::printf("id=%u length=%u Seq=%u status=%u flags=0x%04X ecode=%d (%s)\n", resp.id,
                resp.length, resp.Seq, resp.status, resp.flags, resp.ecode,
                fsd::ecode_name(resp.ecode).c_str());
    print_message(resp.message, true);
  }
  dump(in.data(), got);
  // Status 0 means that bytes came back, whatever status or ecode they report.
  return got > 0 ? 0 : 1;
}

int listen(const args_t& a) {
  int fd = udp_socket(static_cast<uint16_t>(number(a, "port", 0)), false);
  long count = number(a, "count", 1);
  int wait = static_cast<int>(number(a, "wait", 5000));
  // Printed after the bind and flushed, so whoever started the probe can take this line as the
  // sign that datagrams will now be queued.
  std::printf("listening\n");
  std::fflush(stdout);
  // A record that does not decode still counts towards --count and is dumped without fields.
  long got = receive_each(fd, wait, count, "event", [](const unsigned char* buf, size_t n) {
    fsd::MeshmgrResponse m;
    if (fsd::decode_event_record(buf, n, &m)) print_message(m, false);
  });
  ::close(fd);
  std::printf("%ld events\n", got);
  // Unlike hello and command, a partial result is a failure here: 1 event of 2 gives status 1.
  return got >= count ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) usage("no command");
  std::string verb = argv[1];
  int first = 2;
  std::string type;
  // The type is a plain word, not an option, so the options of command start one place later.
  if (verb == "command") {
    if (argc < 3) usage("command needs a type");
    type = argv[2];
    first = 3;
  }
  args_t a;
  for (int i = first; i < argc; ++i) {
    std::string w = argv[i];
    if (w.rfind("--", 0) != 0) usage(("unexpected " + w).c_str());
    std::string key = w.substr(2);
    // These two take no value. For other names the next word is the value even if it starts with
    // "--". The last use of an option wins, and names no command reads are ignored.
    if (key == "fwd" || key == "unicast") {
      a[key] = "1";
    } else if (i + 1 < argc) {
      a[key] = argv[++i];
    } else {
      usage(("no value for " + w).c_str());
    }
  }
  if (verb == "hello") return hello(a);
  if (verb == "command") return command(type, a);
  if (verb == "listen") return listen(a);
  // No return is needed after this, as usage does not come back.
  usage(("unknown command " + verb).c_str());
}
