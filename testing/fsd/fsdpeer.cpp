// fsdpeer: a scripted console-service peer.  It answers the console's
// hello requests with the hello responses it is given and its commands by
// a script, one step per connection (the last step repeats), including the
// faults a real service never makes: replies in pieces, wrong sequence
// numbers, length fields above 1004, connections closed without a reply.
//
//   fsdpeer [--address A] [--hello-port P] [--command-port P]
//           [--hello key=value,...]... [--step STEP]... [--event key=value,...]...
//
// Hello keys: id (the first word, 2 unless given), computer, number,
// fabric, primary, flags, snn, fence, timed, topology, chip1, chip2, board1,
// board2, stamp, fabricname (sfd), exaddr, completion, size (bytes sent).  Steps: "ok" (status 0, flags 0x8000 and
// the status below), "status N", "ecode N", "split N", "seq N", "length N",
// "close", "silent", joined by '+' ("ok+split3"); the status message takes
// primary=, fabric=, nodes= (count), node=<type>:<number>:<fenced>:<name>,
// completion=, msgid=, int=, str=.  Events go to the console's event port
// after each Monitor: type=, msgid=, int=, str=, fabric=, primary=.
// Each request is printed as "request type=T seq=S eventport=E adapter=A
// nodecount=N primary=P backupadapter=B backupname=X fabricname=F
// topology=T stamp=S hex=<the first 20 bytes>", each hello as "hello from
// A flags=F".  Prints "ready hello=<port> command=<port>" once it serves.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fsd/fsd_protocol.h"

namespace {

using Keys = std::map<std::string, std::string>;

// Splits s at commas and each part at its first '='. A key given twice keeps both values joined by
// ';', so "node=1:2:0:A,node=1:3:0:B" gives node the value "1:2:0:A;1:3:0:B", which message_record
// and status_of split again. A value therefore cannot hold a comma.
Keys keys_of(const std::string& s) {
  Keys k;
  std::stringstream in(s);
  std::string part;
  while (std::getline(in, part, ',')) {
    size_t eq = part.find('=');
    // A bare word counts as present with an empty value, and it clears what the same key held
    // before.
    if (eq == std::string::npos) k[part] = "";
    else k[part.substr(0, eq)] += (k.count(part.substr(0, eq)) ? ";" : "") + part.substr(eq + 1);
  }
  return k;
}

// The fallback stands in for an absent key alone: a key that is present but empty or not numeric
// gives 0. Base 0 lets scripts write 0x8000 as well as 32768.
long num(const Keys& k, const char* key, long fallback = 0) {
  auto it = k.find(key);
  return it == k.end() ? fallback : std::strtol(it->second.c_str(), nullptr, 0);
}
std::string text(const Keys& k, const char* key) {
  auto it = k.find(key);
  return it == k.end() ? std::string() : it->second;
}

// The flush matters when stdout is a pipe or a file: without it the lines would sit in the buffer
// while the test waits for them.
void say(const std::string& s) {
  std::printf("%s\n", s.c_str());
  std::fflush(stdout);
}

// Two digits and a space between bytes, so the bytes 10 and 31 give "0A 1F"; b has room for the
// two digits and the terminator.
std::string hex(const unsigned char* p, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02X", p[i]);
    s += (i ? " " : "") + std::string(b);
  }
  return s;
}

uint32_t ip(const std::string& s) { return ntohl(::inet_addr(s.c_str())); }

// Returns the bound socket, or -1 on failure. Port 0 lets the kernel choose one, which port_of
// then reads back.
int bound(int type, const std::string& address, uint16_t port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = ::inet_addr(address.c_str());
  sa.sin_port = htons(port);
  // fd is tested here, after setsockopt, which merely fails on a bad descriptor; the order of the
  // test keeps bind from being tried on one.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return -1;
  return fd;
}

uint16_t port_of(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

// Fills the message's arguments from k. Numbers and texts share the four slots, numbers first
// whatever their order in the script: "str=A,int=5,int=6" puts 5 and 6 in slots 0 and 1 and A in
// slot 2. Values past the fourth are dropped.
void message_record(const Keys& k, fsd::MessageRecord* r) {
  r->id = static_cast<uint32_t>(num(k, "msgid"));
  int n = 0;
  for (const auto& v : std::vector<std::string>{text(k, "int")}) {
    std::stringstream in(v);
    std::string one;
    while (std::getline(in, one, ';') && n < 4) {
      r->args[n].kind = fsd::kArgInt;
      uint32_t x = static_cast<uint32_t>(std::strtol(one.c_str(), nullptr, 0));
      // The value is a byte field, so the number is copied in as four bytes in the host's own
      // order.
      std::memcpy(r->args[n].value, &x, 4);
      ++n;
    }
  }
  std::stringstream in(text(k, "str"));
  std::string one;
  while (std::getline(in, one, ';') && n < 4) {
    r->args[n].kind = fsd::kArgString;
    // At most 31 characters go in; a longer text is cut there.
    std::strncpy(reinterpret_cast<char*>(r->args[n].value), one.c_str(), 31);
    ++n;
  }
  // The count defaults to the slots filled, but argc= can claim another number than the arguments
  // really present.
  r->argc = static_cast<uint32_t>(num(k, "argc", n));
}

// Builds the status record from one set of keys. Command replies and Monitor events both use it,
// so they take the same keys and defaults; an empty k gives a plain kCommand record with primary 1
// and no nodes.
fsd::MeshmgrResponse status_of(const Keys& k) {
  fsd::MeshmgrResponse m;
  m.command = static_cast<uint32_t>(num(k, "command", fsd::kGetClusterStatus));
  m.completion = static_cast<uint32_t>(num(k, "completion", 0));
  m.msgtype = static_cast<uint32_t>(num(k, "type", fsd::kCommand));
  m.primary = static_cast<uint32_t>(num(k, "primary", 1));
  fsd::set_text(m.switchfabric_name, text(k, "fabric"));
  fsd::set_text(m.primary_name, text(k, "primaryname"));
  m.node_adapternum = static_cast<uint32_t>(num(k, "adapter", 1));
  m.node_index = static_cast<uint32_t>(num(k, "index", 0));
  message_record(k, &m.message);
  // A node reads type:number:fenced:name with an optional adapter number after it. "1:3:0:NODE3"
  // gives type 1, number 3, fenced 0, name NODE3 and adapter 1.
  std::stringstream in(text(k, "node"));
  std::string one;
  int n = 0;
  while (std::getline(in, one, ';') && n < fsd::kMaxNodeEntries) {
    std::vector<std::string> f;
    std::stringstream p(one);
    std::string x;
    while (std::getline(p, x, ':')) f.push_back(x);
    // An entry with too few fields takes no slot, because n has not moved yet, so the nodes after
    // it stay packed from index 0.
    if (f.size() < 4) continue;
    m.nodes[n].type = static_cast<uint32_t>(std::strtoul(f[0].c_str(), nullptr, 0));
    m.nodes[n].number = static_cast<uint32_t>(std::strtoul(f[1].c_str(), nullptr, 0));
    m.nodes[n].fenced = static_cast<uint32_t>(std::strtoul(f[2].c_str(), nullptr, 0));
    fsd::set_text(m.nodes[n].name, f[3]);
    m.nodes[n].adapternum = f.size() > 4 ? static_cast<uint32_t>(std::strtoul(f[4].c_str(), nullptr, 0)) : 1;
    ++n;
  }
  // nodes= overrides the number of entries parsed, so a script can send a count that disagrees
  // with the list.
  m.node_count = static_cast<uint32_t>(num(k, "nodes", n));
  return m;
}

// Sends n bytes in equal pieces, the last one taking the remainder: 1004 bytes in 3 pieces go as
// 334, 334 and 336. With more pieces than bytes the quotient is 0 and the last piece carries
// everything. MSG_NOSIGNAL turns a console that has hung up into a failed send instead of a
// SIGPIPE that ends the process.
void send_pieces(int fd, const unsigned char* p, size_t n, int pieces) {
  size_t at = 0;
  for (int i = 0; i < pieces && at < n; ++i) {
    size_t chunk = i + 1 == pieces ? n - at : n / static_cast<size_t>(pieces);
    ::send(fd, p + at, chunk, MSG_NOSIGNAL);
    at += chunk;
    // The pause makes it likely that the console's reads see separate pieces, where back-to-back
    // sends could arrive as one.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string address = "127.0.0.1";
  uint16_t hello_port = 0, command_port = 0;
  std::vector<Keys> hellos, events;
  std::vector<std::string> steps;
  // Options are read strictly in pairs: an unknown name is passed over together with its value,
  // and a last word without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string o = argv[i], v = argv[i + 1];
    if (o == "--address") address = v;
    else if (o == "--hello-port") hello_port = static_cast<uint16_t>(std::atoi(v.c_str()));
    else if (o == "--command-port") command_port = static_cast<uint16_t>(std::atoi(v.c_str()));
    else if (o == "--hello") hellos.push_back(keys_of(v));
    else if (o == "--step") steps.push_back(v);
    else if (o == "--event") events.push_back(keys_of(v));
  }
  int udp = bound(SOCK_DGRAM, address, hello_port);
  int tcp = bound(SOCK_STREAM, address, command_port);
  if (udp < 0 || tcp < 0 || ::listen(tcp, 8) != 0) {
    say("error cannot bind");
    return 2;
  }
  // Prints the ports the sockets really have, so a test may leave both at 0 and learn them from
  // this line.
  say("ready hello=" + std::to_string(port_of(udp)) + " command=" + std::to_string(port_of(tcp)));
  // Counts the requests that were read whole and decoded, across connections; a connection that
  // breaks off early does not use up a step.
  size_t step = 0;
  // One thread serves both sockets in turn, at most one hello and one connection a round, so a
  // slow command connection delays the hellos behind it.
  for (int rounds = 0; rounds < 100000; ++rounds) {
    pollfd p[2] = {{udp, POLLIN, 0}, {tcp, POLLIN, 0}};
    if (::poll(p, 2, 60000) <= 0) return 0;  // idle a minute: the test is gone
    if (p[0].revents & POLLIN) {
      unsigned char buf[2048];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(udp, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      fsd::HelloRequest req;
      if (n > 0 && fsd::decode_hello_request(buf, static_cast<size_t>(n), &req) && req.id == fsd::kHelloRequestId) {
        say("hello from " + std::string(::inet_ntoa(from.sin_addr)) + " flags=" + std::to_string(req.flags) +
            " hex=" + hex(buf, static_cast<size_t>(n)));
        // The answer goes to the sender's address but to the port named inside the request, which
        // need not be the port it was sent from.
        sockaddr_in to = from;
        to.sin_port = htons(req.port);
        // One datagram goes out per --hello option, so a single peer can answer as several nodes.
        // Without that option a hello is printed and left unanswered.
        for (const Keys& k : hellos) {
          fsd::HelloResponse h;
          h.id = static_cast<uint16_t>(num(k, "id", fsd::kHelloResponseId));
          // The real port of the TCP socket, so that a console which follows this answer connects
          // back to this process.
          h.port = port_of(tcp);
          h.flags = static_cast<uint16_t>(num(k, "flags", 0));
          h.completion_code = static_cast<uint32_t>(num(k, "completion", 0));
          fsd::set_text(h.computername, text(k, "computer"));
          fsd::set_text(h.fabric, text(k, "fabric"));
          fsd::set_text(h.primary, text(k, "primary"));
          h.numadapters = 1;
          h.exaddr = k.count("exaddr") ? ip(text(k, "exaddr")) : ip(address);
          h.number = static_cast<uint32_t>(num(k, "number", 1));
          h.snn = static_cast<uint32_t>(num(k, "snn", 0));
          h.fence = static_cast<uint32_t>(num(k, "fence", 0));
          h.timed = static_cast<uint32_t>(num(k, "timed", 0));
          // The sfd keys count only if the flags key sets this bit; otherwise topology, chip1 and
          // the rest are left unread.
          if (h.flags & fsd::kHelloHasSfd) {
            fsd::set_text(h.sfd.fabricname, text(k, "fabric"));
            fsd::set_text(h.sfd.topologyname, text(k, "topology"));
            fsd::set_text(h.sfd.chip1data, text(k, "chip1"));
            fsd::set_text(h.sfd.chip2data, text(k, "chip2"));
            h.sfd.switchboard1 = static_cast<uint32_t>(num(k, "board1", 1));
            h.sfd.switchboard2 = static_cast<uint32_t>(num(k, "board2", 0));
            h.sfd.stamp = static_cast<uint32_t>(num(k, "stamp", 1000));
          }
          unsigned char out[fsd::kHelloResponseSize];
          fsd::encode_hello_response(h, out);
          // size= sends just the first bytes of the encoded answer; a size beyond the buffer, or a
          // negative one once converted, sends the whole of it.
          size_t size = static_cast<size_t>(num(k, "size", sizeof out));
          ::sendto(udp, out, size < sizeof out ? size : sizeof out, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        }
      }
    }
    if (p[1].revents & POLLIN) {
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      int c = ::accept4(tcp, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
      if (c < 0) continue;
      unsigned char req[fsd::kFsdRequestSize];
      size_t got = 0;
      // TCP may hand over the request in parts, so this reads until it is whole, the console
      // closes, or five seconds pass without data.
      while (got < sizeof req) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 5000) <= 0) break;
        ssize_t n = ::recv(c, req + got, sizeof req - got, 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      fsd::FsdRequest r;
      // A request that is short or does not decode is dropped without a reply, a printed line or a
      // used step.
      if (got != sizeof req || !fsd::decode_fsd_request(req, got, &r)) {
        ::close(c);
        continue;
      }
      say("request type=" + std::to_string(r.type) + " seq=" + std::to_string(r.Seq) +
          " eventport=" + std::to_string(r.eventport) + " adapter=" + std::to_string(r.adapter) +
          " nodecount=" + std::to_string(r.nodecount) + " primary=" + std::to_string(r.primary) +
          " backupadapter=" + std::to_string(r.backupadapter) + " backupname=" +
          std::string(fsd::text_of(r.backupname)) + " fabricname=" + std::string(fsd::text_of(r.fabricname)) +
          " topology=" + std::string(fsd::text_of(r.sfd.topologyname)) + " stamp=" +
          std::to_string(r.sfd.stamp) + " hex=" + hex(req, 20));
      // With the steps "ok" and "close" the first request gets "ok" and all later ones "close".
      const std::string s = steps.empty() ? "ok" : steps[step < steps.size() ? step : steps.size() - 1];
      ++step;
      std::vector<std::string> parts;
      {
        std::stringstream in(s);
        std::string x;
        while (std::getline(in, x, '+')) parts.push_back(x);
      }
      fsd::FsdResponse resp;
      // A reply's id is the request's type plus one, and the sequence number is echoed, unless the
      // step changes them below.
      resp.id = static_cast<uint16_t>(r.type + 1);
      resp.Seq = r.Seq;
      resp.flags = fsd::kResponseHasStatus;
      int pieces = 1;
      // -1 means the encoded length field stays as it is; 0 is a length a script can ask for.
      long length = -1;
      bool close_only = false;
      Keys sk;
      // The words are matched by prefix with the number right behind, as in "split3". What matches
      // none is taken as the keys of the status message, and a later such part replaces an earlier
      // one, so the keys belong in one part: "ok+primary=2,fabric=FAB1".
      for (const std::string& part : parts) {
        if (part == "close") close_only = true;
        else if (part.rfind("split", 0) == 0) pieces = std::atoi(part.c_str() + 5);
        else if (part.rfind("seq", 0) == 0) resp.Seq = static_cast<uint32_t>(std::strtol(part.c_str() + 3, nullptr, 0));
        else if (part.rfind("length", 0) == 0) length = std::atol(part.c_str() + 6);
        else if (part.rfind("status", 0) == 0) resp.status = static_cast<uint32_t>(std::atoi(part.c_str() + 6));
        else if (part.rfind("ecode", 0) == 0) resp.ecode = static_cast<int16_t>(std::atoi(part.c_str() + 5));
        else if (part.rfind("id", 0) == 0) resp.id = static_cast<uint16_t>(std::atoi(part.c_str() + 2));
        else if (part != "ok") sk = keys_of(part);
      }
      resp.message = status_of(sk);
      // The request has been printed and its step used by now, so the test can see that it came
      // although no answer goes out.
      if (close_only) {
        ::close(c);
        continue;
      }
      std::vector<unsigned char> out(fsd::kFsdResponseSize);
      fsd::encode_fsd_response(resp, out.data());
      // Changes the bytes sent along with the length field: the reply is cut or padded with zeros
      // to that length, but never below 4 bytes, since the field itself sits in bytes 2 and 3.
      if (length >= 0) {
        out.resize(static_cast<size_t>(length) < 4 ? 4 : static_cast<size_t>(length), 0);
        // Low byte first: 2000 is 0x07D0 and goes out as D0 07.
        out[2] = static_cast<unsigned char>(length);
        out[3] = static_cast<unsigned char>(length >> 8);
      }
      // "split" without a number parses as 0, with which the loop would send nothing, so it counts
      // as one piece.
      send_pieces(c, out.data(), out.size(), pieces < 1 ? 1 : pieces);
      ::shutdown(c, SHUT_WR);
      // The shutdown has marked the end of the reply; the pause gives the console a moment to read
      // it before the socket closes.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ::close(c);
      // Reached after an answered request, so a "close" step sends no events even for a Monitor;
      // an event port of 0 sends none either.
      if (r.type == fsd::kMonitor && r.eventport) {
        for (const Keys& k : events) {
          fsd::MeshmgrResponse m = status_of(k);
          unsigned char rec[fsd::kFabricEventRecordSize];
          fsd::encode_event_record(m, rec);
          // Events go to the address the Monitor connection came from, at the port its request
          // named, and leave from the hello socket.
          sockaddr_in to = peer;
          to.sin_port = htons(r.eventport);
          ::sendto(udp, rec, sizeof rec, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
          say("event type=" + std::to_string(m.msgtype));
        }
      }
    }
  }
  return 0;
}
