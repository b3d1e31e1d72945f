// AgentAPI: the trace log, discovery, commands and events of the console's
// protocol client.  One process-wide state, made once and never destroyed.
//
// Invariants:
//   1. The trace file is written only under trace_lock; a line is whole.
//   2. The address list is read (broadcaster) and written (ChangeDiscover)
//      only under addr_lock; the hello queue only under hello_lock.
//   3. Every command started is answered exactly once by
//      kMsgCommandComplete; no receive asks for more than the room left in
//      the 1004-byte buffer.
//   4. Flags shared with the workers are atomics.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>

#include "meshpanel/agent_api.h"
#include "meshpanel/meshpanel_os.h"
#include "qdwin/errors.h"
#include "qdwin/file.h"
#include "qdwin/message.h"
#include "qdwin/process.h"
#include "qdwin/winsock.h"

namespace meshpanel {

// --- The seam -------------------------------------------------------------------

namespace {

int real_wsa_startup(uint16_t wanted, uint16_t* granted) {
  *granted = wanted;
  return 0;
}

// The thread is detached, so nothing joins it and arg must stay valid until fn is done with it.
// std::thread reports a failed start by throwing; the catch turns that into the false the callers
// test for.
bool real_begin_thread(void (*fn)(void*), void* arg) {
  try {
    std::thread(fn, arg).detach();
    return true;
  } catch (...) {
    return false;
  }
}

int real_interface_list(qdwin::socket_t s, void* out, uint32_t out_size, uint32_t* returned) {
  return qdwin::WSAIoctl(s, qdwin::SIO_GET_INTERFACE_LIST, nullptr, 0, out, out_size, returned,
                         nullptr, nullptr);
}

std::string real_executable_path() {
  char buf[4096];
  // readlink writes no NUL, so the string is built from the returned length. A failure or an empty
  // link gives the empty string.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n <= 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

constexpr meshpanel_os_calls kRealOs = {real_wsa_startup, real_begin_thread, real_interface_list,
                                        qdwin::sendto, real_executable_path};
meshpanel_os_calls g_os = kRealOs;

}  // namespace

meshpanel_os_calls& meshpanel_os() { return g_os; }
void meshpanel_reset_os() { g_os = kRealOs; }

// --- Process-wide state ------------------------------------------------------------

namespace {

using Packet = std::array<unsigned char, fsd::kHelloResponseSize>;

struct Client {
  // Trace log.
  std::mutex trace_lock;
  // Null until Discover opens the file; Trace drops its lines as long as it is null.
  qdwin::fhandle trace_file = nullptr;
  std::string trace_path;
  // Bytes written to the current file, counted by Trace and set back to 0 by open_trace_locked.
  uint64_t trace_size = 0;
  uint64_t trace_limit = 3000000;
  // Discovery.
  std::atomic<MainWindow*> window{nullptr};
  // The caller's event: the broadcaster waits on it between cycles, ChangeDiscover and EndDiscover
  // set it. Nothing here closes it.
  qdwin::handle wake = nullptr;
  std::mutex addr_lock;
  // Host byte order, at most 100 entries; fill_addresses replaces the list as a whole.
  std::vector<uint32_t> addresses;
  // Period and timeout are in seconds. Discover and ChangeDiscover refuse a timeout longer than
  // the period.
  std::atomic<int> period{180};
  std::atomic<int> timeout{3};
  std::atomic<uint16_t> discovery_port{fsd::kDefaultDiscoveryPort};
  std::atomic<bool> running{false};
  // A request to arm the hello timer. Discover and ChangeDiscover set it, and the broadcaster
  // takes it back with exchange, so each request arms the timer once and not again on every cycle.
  std::atomic<bool> arm_timer{false};
  // Set by the first Discover that passes the range check and never cleared, so a later call
  // returns -2 even when the first one failed or discovery has ended.
  std::atomic<bool> called{false};
  // Stored by the broadcaster before it starts the receiver, which reads it once at its start.
  std::atomic<qdwin::socket_t> response_socket{qdwin::INVALID_SOCKET};
  std::mutex hello_lock;
  std::deque<Packet> hellos;
  // Commands and events.
  std::mutex seq_lock;
  // The last number given out; it is incremented before use, so the first command gets 1.
  uint32_t seq = 0;
  // Host order; 0 until receive_events has bound its socket. BuildCommand copies it into each
  // request.
  std::atomic<uint16_t> event_port{0};
};

Client& client() {
  static Client* c = new Client;  // never destroyed: workers may outlive main
  return *c;
}

uint32_t node_ip() {  // the node's address, host order
  return ntohl(qdwin::inet_addr(qdwin::node_address().c_str()));
}

std::string dotted(uint32_t host_order) {
  in_addr a{};
  a.s_addr = htonl(host_order);
  return qdwin::inet_ntoa(a);
}

sockaddr_in sockaddr_of(uint32_t host_order, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(host_order);
  sa.sin_port = htons(port);
  return sa;
}

// A socket of type bound to (address, 0); INVALID_SOCKET with the last error.
qdwin::socket_t bound_socket(int type, uint32_t address, const char** failed) {
  qdwin::socket_t s = qdwin::socket(AF_INET, type, 0);
  if (s == qdwin::INVALID_SOCKET) {
    *failed = "socket";
    return s;
  }
  // Port 0 lets the system choose a free port; a caller that must announce it asks getsockname
  // afterwards.
  if (qdwin::bind(s, sockaddr_of(address, 0)) != 0) {
    // closesocket may change the last error, so bind's error is kept across it for the caller to
    // report.
    uint32_t e = qdwin::get_last_error();
    qdwin::closesocket(s);
    qdwin::set_last_error(e);
    *failed = "bind";
    return qdwin::INVALID_SOCKET;
  }
  return s;
}

void open_trace_locked(Client& c) {
  // The caller holds trace_lock. CREATE_ALWAYS empties an existing file, which is why the count
  // restarts at 0.
  c.trace_file = qdwin::create_file(c.trace_path.c_str(), qdwin::GENERIC_WRITE, qdwin::FILE_SHARE_READ,
                                    qdwin::CREATE_ALWAYS, false);
  c.trace_size = 0;
}

}  // namespace

// --- Trace log -----------------------------------------------------------------------

void SetTraceLimitForTest(uint64_t bytes) {
  Client& c = client();
  std::lock_guard<std::mutex> g(c.trace_lock);
  c.trace_limit = bytes;
}

std::string TraceFilePath() {
  Client& c = client();
  std::lock_guard<std::mutex> g(c.trace_lock);
  return c.trace_file ? c.trace_path : std::string();
}

void Trace(uint32_t id, const char* function, int kind, const TextArg& a, const TextArg& b) {
  // Read before anything else can change it and put back at the end, so a caller may trace between
  // a failing call and its own use of the error.
  const uint32_t last_error = qdwin::get_last_error();
  Client& c = client();
  std::lock_guard<std::mutex> g(c.trace_lock);
  if (!c.trace_file) return;
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  // The milliseconds within the second: a count of 1700000000123 leaves 123.
  long ms = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  char head[128];
  std::snprintf(head, sizeof head, "%02d/%02d/%02d %02d:%02d:%02d.%ld -  thread = %u ", tm.tm_mon + 1,
                tm.tm_mday, tm.tm_year % 100, tm.tm_hour, tm.tm_min, tm.tm_sec, ms,
                qdwin::current_thread_id());
  std::string line = head;
  line += function ? function : "";
  line += " :::";
  const char* text = LoadString(id);
  if (!text) {
    line += "Message not found \n";
  } else {
    std::string body;
    // The kind says which arguments the text takes and in which order: with a = "x" and b = 5,
    // kTraceAB fills the placeholders with "x" then 5, kTraceBA with 5 then "x".
    switch (kind) {
      case kTraceA: body = Format(text, {a}); break;
      case kTraceB: body = Format(text, {b}); break;
      case kTraceAB: body = Format(text, {a, b}); break;
      case kTraceBA: body = Format(text, {b, a}); break;
      case kTraceAError: {
        body = Format(text, {a});
        std::string sys;
        // The system's text for the error saved on entry is appended with its hex value, such as "
        // (0x5)" for error 5. It goes in whole or not at all: when the sum would pass 1000 bytes
        // the body stays as it is.
        if (qdwin::format_message(last_error, {}, &sys)) {
          while (!sys.empty() && (sys.back() == '\n' || sys.back() == '\r')) sys.pop_back();
          char hex[32];
          std::snprintf(hex, sizeof hex, " (0x%x)", last_error);
          std::string more = " " + sys + hex;
          if (body.size() + more.size() <= 1000) body += more;
        }
        break;
      }
      default: body = text; break;
    }
    // Format already keeps to 1000 bytes; this cut matters for the default case, where the table's
    // text is taken unformatted.
    if (body.size() > 1000) body.resize(1000);
    line += body;
    line += " \n";
  }
  uint32_t done = 0;
  qdwin::write_file(c.trace_file, line.data(), static_cast<uint32_t>(line.size()), &done);
  c.trace_size += done;
  // The limit is tested after the write, so a file may pass it by part of one line. The full file
  // becomes "<path>.last" in place of the previous one and a new file starts under the same path,
  // so a process keeps at most these two. The file is closed before it is moved.
  if (c.trace_size > c.trace_limit) {
    qdwin::close_handle(c.trace_file);
    const std::string last = c.trace_path + ".last";
    qdwin::delete_file(last.c_str());
    qdwin::move_file(c.trace_path.c_str(), last.c_str(), qdwin::MOVEFILE_REPLACE_EXISTING);
    open_trace_locked(c);
  }
  qdwin::set_last_error(last_error);
}

// --- Discovery -------------------------------------------------------------------------

namespace {

void fatal(uint32_t msg, const char* function, const char* operation) {
  // Saved first, since posting to the window may change the last error before it is traced.
  const uint32_t e = qdwin::get_last_error();
  if (MainWindow* w = client().window.load()) w->post(msg);
  Trace(4, function, kTraceAB, operation, static_cast<int64_t>(e));
}

// Fills the address list: host names first (resolved), then the numbers.
void fill_addresses(Client& c, const std::vector<std::string>& hosts,
                    const std::vector<uint32_t>& addresses, const char* function) {
  // The caller holds addr_lock, also while names are resolved, so the broadcaster waits at its
  // list step until the new list is complete. A name that does not resolve is traced and takes no
  // place. With 98 resolved hosts and 5 numbers, only the first 2 numbers fit.
  c.addresses.clear();
  for (const std::string& h : hosts) {
    if (c.addresses.size() >= 100) break;
    uint32_t net = 0;
    if (qdwin::gethostbyname(h.c_str(), &net)) {
      c.addresses.push_back(ntohl(net));
    } else {
      Trace(1, function, kTraceAB, h, static_cast<int64_t>(qdwin::get_last_error()));
    }
  }
  for (uint32_t a : addresses) {
    if (c.addresses.size() >= 100) break;
    c.addresses.push_back(a);
  }
}

void receive_responses(void*) {
  Client& c = client();
  const qdwin::socket_t s = c.response_socket;
  ResponderRing ring;
  for (;;) {
    // Cleared on every pass, so that a short datagram is followed by zeros and not by bytes of the
    // one before it.
    unsigned char buf[fsd::kHelloResponseSize] = {};
    sockaddr_in from{};
    int n = qdwin::recvfrom(s, buf, sizeof buf, 0, &from);
    // Tested before the result: once EndDiscover has cleared the flag, a late datagram is not
    // queued and a failing socket is not reported as fatal.
    if (!c.running) return;
    if (n == qdwin::SOCKET_ERROR) {
      // A datagram longer than a response is no response: dropped, where
      // Winsock's failure would end discovery for the whole console.
      if (qdwin::get_last_error() == qdwin::WSAEMSGSIZE) {
        Trace(15, "ReceiveHelloResponses", kTraceText);
        continue;
      }
      fatal(kMsgDiscoveryFailed, "ReceiveHelloResponses", "recvfrom");
      return;
    }
    uint16_t id = 0;
    // Checked before the timer is stopped, so a stray datagram does not count as an answer to the
    // hello.
    if (!fsd::first_word(buf, static_cast<size_t>(n), &id) || id != fsd::kHelloResponseId) {
      Trace(15, "ReceiveHelloResponses", kTraceText);
      continue;
    }
    if (MainWindow* w = c.window.load()) w->kill_timer(kTimerHelloTimeout);
    const uint32_t sender = ntohl(from.sin_addr.s_addr);
    ring.Record(sender);
    Trace(12, "ReceiveHelloResponses", kTraceA, dotted(sender));
    fsd::HelloResponse h;
    fsd::decode_hello_response(buf, sizeof buf, &h);  // short datagrams: zero-filled
    if (h.exaddr == 0) {
      Trace(15, "ReceiveHelloResponses", kTraceText);
      continue;
    }
    if (h.exaddr != sender && !ring.Holds(h.exaddr)) {
      buf[40] = static_cast<unsigned char>(sender);
      buf[41] = static_cast<unsigned char>(sender >> 8);
      buf[42] = static_cast<unsigned char>(sender >> 16);
      buf[43] = static_cast<unsigned char>(sender >> 24);
    }
    {
      std::lock_guard<std::mutex> g(c.hello_lock);
      Packet p;
      std::memcpy(p.data(), buf, p.size());
      c.hellos.push_back(p);
    }
    // Posted after the packet is in the queue and the lock is free, so the main thread finds the
    // packet when it handles the message. There is one message for each packet.
    if (MainWindow* w = c.window.load()) w->post(kMsgHelloQueued);
  }
}

void broadcast(void*) {
  Client& c = client();
  static const char* const kFn = "BroadcastHello";
  const char* failed = nullptr;
  // Serves only the interface query of each cycle; the hellos leave through sockets of their own.
  qdwin::socket_t query = qdwin::socket(AF_INET, SOCK_DGRAM, 0);
  if (query == qdwin::INVALID_SOCKET) return fatal(kMsgDiscoveryFailed, kFn, "socket");
  qdwin::socket_t rs = bound_socket(SOCK_DGRAM, node_ip(), &failed);
  if (rs == qdwin::INVALID_SOCKET) return fatal(kMsgDiscoveryFailed, kFn, failed);
  sockaddr_in own{};
  // The system chose the port at bind. It must be known before the requests are encoded, since
  // they tell the responders where to answer.
  if (!qdwin::getsockname(rs, &own)) return fatal(kMsgDiscoveryFailed, kFn, "getsockname");
  c.response_socket = rs;
  const uint16_t rport = ntohs(own.sin_port);
  Trace(13, kFn, kTraceA, static_cast<int64_t>(rport));
  fsd::HelloRequest req;
  req.port = rport;
  unsigned char plain[fsd::kHelloRequestSize];
  fsd::encode_hello_request(req, plain);
  // The flag is set between the two encodings: plain goes to the broadcast address and to the node
  // itself, unicast to the listed addresses.
  req.flags = fsd::kHelloUnicast;
  unsigned char unicast[fsd::kHelloRequestSize];
  fsd::encode_hello_request(req, unicast);
  const uint16_t port = c.discovery_port;
  // Room for 1000 interfaces. The query returns bytes, so the count is got divided by the entry
  // size, and the loop is also bounded by the list's size.
  std::vector<qdwin::INTERFACE_INFO> list(1000);
  bool first = true;
  auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); };
  while (c.running) {
    uint32_t got = 0;
    if (meshpanel_os().interface_list(query, list.data(),
                                      static_cast<uint32_t>(list.size() * sizeof list[0]), &got) != 0)
      return fatal(kMsgDiscoveryFailed, kFn, "WSAIoctl");
    // Armed just before the hellos go out, with the timeout turned into milliseconds: 3 becomes
    // 3000.
    if (c.arm_timer.exchange(false)) {
      if (MainWindow* w = c.window.load())
        w->set_timer(kTimerHelloTimeout, static_cast<unsigned>(c.timeout) * 1000u);
    }
    // The receiver starts in the first cycle only, after response_socket is stored and before any
    // hello is sent.
    if (first) {
      first = false;
      if (!meshpanel_os().begin_thread(receive_responses, nullptr)) {
        Trace(4, kFn, kTraceAB, "_beginthread", static_cast<int64_t>(errno));
        return;
      }
    }
    // Reset for each cycle, so every cycle broadcasts to the first usable network again.
    bool have_last = false;
    uint32_t last_net = 0;
    const size_t count = got / sizeof(qdwin::INTERFACE_INFO);
    for (size_t i = 0; i < count && i < list.size(); ++i) {
      const qdwin::INTERFACE_INFO& f = list[i];
      // Loopback is left out here because the node itself gets a hello of its own after this loop.
      if (!(f.iiFlags & qdwin::WS_IFF_UP) || (f.iiFlags & qdwin::WS_IFF_LOOPBACK)) continue;
      const uint32_t addr = ntohl(f.iiAddress.AddressIn.sin_addr.s_addr);
      const uint32_t mask = ntohl(f.iiNetmask.AddressIn.sin_addr.s_addr);
      qdwin::socket_t s = bound_socket(SOCK_DGRAM, addr, &failed);
      if (s == qdwin::INVALID_SOCKET) return fatal(kMsgDiscoveryFailed, kFn, failed);
      Trace(9, kFn, kTraceA, dotted(addr));
      if (f.iiFlags & qdwin::WS_IFF_BROADCAST) {
        const uint32_t net = addr & mask;
        if (!have_last || net != last_net) {
          int on = 1;
          // Without SO_BROADCAST the system refuses a send to the broadcast address.
          if (qdwin::setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
            fatal(kMsgDiscoveryFailed, kFn, "setsockopt");
            qdwin::closesocket(s);
            return;
          }
          // Without routing: the broadcast leaves by the interface the
          // socket is bound to.
          if (meshpanel_os().sendto(s, plain, sizeof plain, MSG_DONTROUTE,
                                    sockaddr_of(INADDR_BROADCAST, port)) == qdwin::SOCKET_ERROR) {
            fatal(kMsgDiscoveryFailed, kFn, "sendto");
            qdwin::closesocket(s);
            return;
          }
          Trace(8, kFn, kTraceAB, "255.255.255.255", static_cast<int64_t>(port));
          have_last = true;
          last_net = net;
          pause();
        }
      } else {
        pause();
      }
      qdwin::closesocket(s);
    }
    // The node itself ("127.0.0.1" is the node's own address).
    {
      const uint32_t self = node_ip();
      qdwin::socket_t s = bound_socket(SOCK_DGRAM, self, &failed);
      if (s == qdwin::INVALID_SOCKET) return fatal(kMsgDiscoveryFailed, kFn, failed);
      Trace(9, kFn, kTraceA, dotted(self));
      if (meshpanel_os().sendto(s, plain, sizeof plain, 0, sockaddr_of(self, port)) ==
          qdwin::SOCKET_ERROR) {
        fatal(kMsgDiscoveryFailed, kFn, "sendto");
        qdwin::closesocket(s);
        return;
      }
      Trace(8, kFn, kTraceAB, dotted(self), static_cast<int64_t>(port));
      pause();
      qdwin::closesocket(s);
    }
    // The listed addresses, last first; each failure alone.
    bool sent_list = false;
    qdwin::socket_t ls = qdwin::INVALID_SOCKET;
    {
      // Held while the whole list is sent, so ChangeDiscover cannot replace it midway.
      std::lock_guard<std::mutex> g(c.addr_lock);
      if (!c.addresses.empty()) {
        ls = bound_socket(SOCK_DGRAM, node_ip(), &failed);
        if (ls == qdwin::INVALID_SOCKET) return fatal(kMsgDiscoveryFailed, kFn, failed);
        // The decrement sits in the test because i is unsigned: three entries give 2, 1, 0 and the
        // loop ends without wrapping.
        for (size_t i = c.addresses.size(); i-- > 0;) {
          const uint32_t a = c.addresses[i];
          if (meshpanel_os().sendto(ls, unicast, sizeof unicast, 0, sockaddr_of(a, port)) ==
              qdwin::SOCKET_ERROR) {
            Trace(4, kFn, kTraceAB, "sendto", static_cast<int64_t>(qdwin::get_last_error()));
          } else {
            Trace(8, kFn, kTraceAB, dotted(a), static_cast<int64_t>(port));
          }
        }
        sent_list = true;
      }
    }
    // The pause comes after addr_lock is released, so it does not hold up ChangeDiscover.
    if (sent_list) {
      pause();
      qdwin::closesocket(ls);
    }
    // Skips the wait when EndDiscover came during the cycle.
    if (!c.running) break;
    // Waits for the period, 180 becoming 180000 ms, unless the wake event is set sooner.
    qdwin::wait(c.wake, static_cast<long>(c.period) * 1000);
  }
  qdwin::closesocket(query);
}

void receive_events(void*);

}  // namespace

// A period or timeout of 0 keeps the current value, 180 and 3 at first. Returns 0 when the workers
// run, -5 for a timeout above the period (nothing is changed), -2 when called before, -3 when
// Winsock 2.2 is not granted and -4 when a thread does not start.
int Discover(MainWindow* window, const std::vector<std::string>& hosts,
             const std::vector<uint32_t>& addresses, int period, int timeout, qdwin::handle wake) {
  Client& c = client();
  const int p = period ? period : c.period.load();
  const int t = timeout ? timeout : c.timeout.load();
  if (t > p) return -5;
  if (c.running || c.called.exchange(true)) return -2;
  c.running = true;
  c.arm_timer = true;
  c.window = window;
  c.wake = wake;
  {
    std::lock_guard<std::mutex> g(c.trace_lock);
    qdwin::find_data fd{};
    // Clears the working directory of AgentAPI files, the ".last" ones included. This must come
    // before the open below, or it would take this process's own trace as well.
    if (qdwin::find_handle h = qdwin::find_first_file("AgentAPI.*", &fd)) {
      do {
        if (!(fd.attributes & qdwin::FILE_ATTRIBUTE_DIRECTORY)) qdwin::delete_file(fd.file_name);
      } while (qdwin::find_next_file(h, &fd));
      qdwin::find_close(h);
    }
    char cwd[4096];
    // The directory is made part of the path, so that a later change of the working directory does
    // not move the file when Trace renames and reopens it.
    c.trace_path = std::string(::getcwd(cwd, sizeof cwd) ? cwd : ".") + "/AgentAPI." +
                   std::to_string(qdwin::current_process_id());
    open_trace_locked(c);
  }
  uint16_t granted = 0;
  if (meshpanel_os().wsa_startup(0x0202, &granted) != 0 || granted != 0x0202) {
    c.running = false;
    return -3;
  }
  if (!meshpanel_os().begin_thread(receive_events, nullptr)) {
    c.running = false;
    return -4;
  }
  {
    std::lock_guard<std::mutex> g(c.addr_lock);
    fill_addresses(c, hosts, addresses, "Discover");
  }
  c.period = p;
  c.timeout = t;
  uint16_t port_net = 0;
  // The services database gives the port in network order; without an entry the default port is
  // used and trace 2 says so.
  if (qdwin::getservbyname("meshwatch", "udp", &port_net)) {
    c.discovery_port = ntohs(port_net);
  } else {
    Trace(2, "Discover", kTraceText);
    c.discovery_port = fsd::kDefaultDiscoveryPort;
  }
  Trace(3, "Discover", kTraceA, static_cast<int64_t>(c.discovery_port.load()));
  // Started last: the broadcaster reads the discovery port only once, at its start, and needs the
  // address list, period and timeout in place.
  if (!meshpanel_os().begin_thread(broadcast, nullptr)) {
    Trace(4, "Discover", kTraceAB, "_beginthread", static_cast<int64_t>(errno));
    c.running = false;
    return -4;
  }
  return 0;
}

// Zero keeps the current period or timeout, as in Discover. The address list is always replaced,
// so two empty vectors leave no listed addresses. With -5 nothing changes.
int ChangeDiscover(const std::vector<std::string>& hosts, const std::vector<uint32_t>& addresses,
                   int period, int timeout) {
  Client& c = client();
  const int p = period ? period : c.period.load();
  const int t = timeout ? timeout : c.timeout.load();
  if (t > p) return -5;
  {
    // Trace takes trace_lock while addr_lock is held here; code that holds trace_lock must
    // therefore never take addr_lock.
    std::lock_guard<std::mutex> g(c.addr_lock);
    c.period = p;
    c.timeout = t;
    fill_addresses(c, hosts, addresses, "ChangeDiscover");
    Trace(16, "ChangeDiscover", kTraceA, "ChangeDiscover");
    c.arm_timer = true;
  }
  // Cuts the broadcaster's wait short, so the new list is used at once and not after the rest of
  // the old period.
  if (c.wake) qdwin::set_event(c.wake);
  return 0;
}

void EndDiscover() {
  Client& c = client();
  Trace(16, "EndDiscover", kTraceA, "EndDiscover");
  // Cleared before the event is set, so the woken broadcaster sees it and leaves its loop. Nothing
  // here waits for the threads, and receive_events does not look at this flag: events keep coming.
  c.running = false;
  if (c.wake) qdwin::set_event(c.wake);
}

// Hands out the oldest response and returns 0; returns 1 with the buffer untouched when the queue
// is empty.
int DequeueHello(unsigned char buffer[fsd::kHelloResponseSize]) {
  Client& c = client();
  std::lock_guard<std::mutex> g(c.hello_lock);
  if (c.hellos.empty()) return 1;
  std::memcpy(buffer, c.hellos.front().data(), fsd::kHelloResponseSize);
  c.hellos.pop_front();
  return 0;
}

uint16_t EventPort() { return client().event_port; }

// --- Events -------------------------------------------------------------------------------

namespace {

void receive_events(void*) {
  Client& c = client();
  static const char* const kFn = "ReceiveEvents";
  const char* failed = nullptr;
  qdwin::socket_t s = bound_socket(SOCK_DGRAM, node_ip(), &failed);
  if (s == qdwin::INVALID_SOCKET) return fatal(kMsgDiscoveryFailed, kFn, failed);
  sockaddr_in own{};
  if (!qdwin::getsockname(s, &own)) {
    fatal(kMsgEventSocketLost, kFn, "getsockname");
    qdwin::closesocket(s);
    return;
  }
  c.event_port = ntohs(own.sin_port);
  for (;;) {
    unsigned char buf[fsd::kFabricEventRecordSize] = {};
    int n = qdwin::recvfrom(s, buf, sizeof buf, 0, nullptr);
    if (n == qdwin::SOCKET_ERROR) {
      // A datagram longer than a record is dropped; Winsock's failure
      // would end the console.
      if (qdwin::get_last_error() == qdwin::WSAEMSGSIZE) {
        Trace(15, kFn, kTraceText);
        continue;
      }
      fatal(kMsgEventSocketLost, kFn, "recvfrom");
      qdwin::closesocket(s);
      return;
    }
    fsd::MeshmgrResponse m;
    fsd::decode_event_record(buf, sizeof buf, &m);  // short records: zero-filled
    Trace(14, kFn, kTraceAB, FromAnsi(fsd::text_of(m.switchfabric_name)),
          static_cast<int64_t>(m.msgtype));
    // send returns only when the main thread has handled the record, so the buffer can live on
    // this stack and events arrive one at a time, in order. The full record size is passed even
    // for a short datagram.
    if (MainWindow* w = c.window.load()) w->send(kMsgEvent, buf, sizeof buf);
  }
}

// --- Commands -----------------------------------------------------------------------------

struct CommandBlock {
  qdwin::socket_t socket = qdwin::INVALID_SOCKET;
  sockaddr_in to{};
  fsd::FsdRequest request;
  MainWindow* window = nullptr;
};

// Low byte first: EC 03 gives 0x03EC, which is 1004.
uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

void SendCommand(void* arg) {
  CommandBlock* b = static_cast<CommandBlock*>(arg);
  static const char* const kFn = "SendCommand";
  unsigned char buf[fsd::kFsdResponseSize] = {};
  uint32_t status = fsd::kStatusSuccess;
  const std::string where = qdwin::inet_ntoa(b->to.sin_addr);
  if (qdwin::connect(b->socket, b->to) != 0) {
    Trace(4, kFn, kTraceAB, "connect", static_cast<int64_t>(qdwin::get_last_error()));
    status = fsd::kStatusConnectErr;
  } else {
    unsigned char req[fsd::kFsdRequestSize];
    fsd::encode_fsd_request(b->request, req);
    int sent = 0;
    // send may take only part of the bytes, so the loop goes on from where the last call stopped.
    while (sent < static_cast<int>(sizeof req)) {
      int n = qdwin::send(b->socket, req + sent, static_cast<int>(sizeof req) - sent, 0);
      if (n <= 0) break;
      sent += n;
    }
    if (sent != static_cast<int>(sizeof req)) {
      Trace(4, kFn, kTraceAB, "send", static_cast<int64_t>(qdwin::get_last_error()));
      status = fsd::kStatusSendErr;
    } else {
      int n = qdwin::recv(b->socket, buf, sizeof buf, 0);
      // The length field sits in bytes 2 and 3, so fewer than 4 bytes cannot tell how long the
      // response is.
      if (n < 4) {
        if (n < 0) Trace(4, kFn, kTraceAB, "recv", static_cast<int64_t>(qdwin::get_last_error()));
        else Trace(6, kFn, kTraceText);
        status = fsd::kStatusRecvErr;
      } else {
        size_t got = static_cast<size_t>(n);
        const size_t length = le16(buf + 2);
        // A length above the buffer can never be received whole: no read
        // asks for more than the room left.
        if (length > sizeof buf) {
          Trace(6, kFn, kTraceText);
          status = fsd::kStatusRecvErr;
        } else {
          // With a length of 1004 and 600 bytes in the first read, the next read asks for 404.
          while (got < length) {
            n = qdwin::recv(b->socket, buf + got, static_cast<int>(length - got), 0);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
          }
          // Tested for inequality, because the first read may also have brought more than the
          // stated length; that is an error too.
          if (got != length) {
            Trace(6, kFn, kTraceText);
            status = fsd::kStatusRecvErr;
          } else {
            Trace(7, kFn, kTraceA, where);
          }
        }
      }
    }
  }
  // Every failure is answered with a response made here. Partial bytes are wiped first; the id is
  // the request's type plus 1 and Seq is the request's own, so the window can match it to its
  // command as it does a real one.
  if (status != fsd::kStatusSuccess) {
    std::memset(buf, 0, sizeof buf);
    fsd::FsdResponse r;
    r.id = static_cast<uint16_t>(b->request.type + 1);
    r.length = fsd::kFsdResponseSize;
    r.Seq = b->request.Seq;
    r.status = status;
    fsd::encode_fsd_response(r, buf);
  }
  qdwin::closesocket(b->socket);
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Blocks until the main thread has handled the answer, which keeps buf valid for the whole call.
  if (b->window) b->window->send(kMsgCommandComplete, buf, sizeof buf);
  delete b;
}

// Takes ownership of b: it is deleted here on failure and by SendCommand otherwise, so callers
// must not use it afterwards. Returns the sequence number, or -3 when no socket could be bound and
// -4 when no thread started.
int BuildCommand(CommandBlock* b, uint16_t port, uint32_t address, int adapter) {
  static const char* const kFn = "BuildCommand";
  Client& c = client();
  const char* failed = nullptr;
  b->socket = bound_socket(SOCK_STREAM, node_ip(), &failed);
  if (b->socket == qdwin::INVALID_SOCKET) {
    Trace(4, kFn, kTraceAB, failed, static_cast<int64_t>(qdwin::get_last_error()));
    delete b;
    return -3;
  }
  b->to = sockaddr_of(address, port);
  uint32_t seq;
  {
    std::lock_guard<std::mutex> g(c.seq_lock);
    seq = ++c.seq;
  }
  b->request.Seq = seq;
  b->request.length = fsd::kFsdRequestSize;
  b->request.adapter = static_cast<uint16_t>(adapter);
  b->request.consoleaddr = 0;
  b->request.eventport = c.event_port;
  b->window = c.window;
  Trace(5, kFn, kTraceAB, dotted(address), static_cast<int64_t>(port));
  if (!meshpanel_os().begin_thread(SendCommand, b)) {
    Trace(4, kFn, kTraceAB, "_beginthread", static_cast<int64_t>(errno));
    qdwin::closesocket(b->socket);
    delete b;
    return -4;
  }
  // Returned from the local copy, since SendCommand may already have deleted b.
  return static_cast<int>(seq);
}

bool good_adapter(int adapter) { return adapter == 1 || adapter == 2; }

int simple(uint16_t type, const char* name, uint16_t port, uint32_t address, int adapter) {
  Trace(16, name, kTraceA, name);
  // Checked before the block is allocated, so a refused call has nothing to free.
  if (!good_adapter(adapter)) return -5;
  auto* b = new CommandBlock;
  b->request.type = type;
  return BuildCommand(b, port, address, adapter);
}

int fence(uint16_t type, const char* name, uint16_t port, uint32_t address, int adapter,
          const uint32_t* nodes, int count) {
  Trace(16, name, kTraceA, name);
  // The upper bound keeps the copy below inside the request's node array. A null nodes is refused
  // even with a count of 0.
  if (!nodes || !good_adapter(adapter) || count < 0 || count > fsd::kMaxRequestNodes) return -5;
  auto* b = new CommandBlock;
  b->request.type = type;
  b->request.nodecount = static_cast<uint16_t>(count);
  for (int i = 0; i < count; ++i) b->request.nodes[i] = nodes[i];
  return BuildCommand(b, port, address, adapter);
}

}  // namespace

int StartFabric(uint16_t port, uint32_t address, int primary, int adapter, const fsd::Sfd* sfd,
                const char* backup_name, int backup_adapter, int primary_port) {
  Trace(16, "StartFabric", kTraceA, "StartFabric");
  // primary runs from 0 to 13. sfd is tested for null before its name is read, and both names may
  // have at most 16 bytes.
  if (primary < 0 || primary >= 14 || !sfd || !good_adapter(adapter) ||
      fsd::text_of(sfd->fabricname).size() > 16 || (backup_name && std::strlen(backup_name) > 16))
    return -5;
  auto* b = new CommandBlock;
  b->request.type = fsd::kStartFabric;
  b->request.primary = static_cast<uint16_t>(primary);
  b->request.backupadapter = static_cast<uint16_t>(backup_adapter);
  b->request.primaryport = static_cast<uint16_t>(primary_port);
  // The definition is copied into the block, so the caller's sfd need not outlive this call.
  b->request.sfd = *sfd;
  fsd::set_text(b->request.fabricname, fsd::text_of(sfd->fabricname));
  if (backup_name) fsd::set_text(b->request.backupname, backup_name);
  return BuildCommand(b, port, address, adapter);
}

int Monitor(int start, uint16_t port, uint32_t address, int adapter) {
  return simple(start ? fsd::kMonitor : fsd::kEndMonitor, start ? "Monitor" : "EndMonitor", port,
                address, adapter);
}
int GetFabricStatus(uint16_t port, uint32_t address, int adapter) {
  return simple(fsd::kGetFabricStatus, "GetFabricStatus", port, address, adapter);
}
int ConfigureFabricName(uint16_t port, uint32_t address, const char* name, int adapter) {
  Trace(16, "ConfigureFabricName", kTraceA, "ConfigureFabricName");
  if (!good_adapter(adapter) || !name) return -5;
  auto* b = new CommandBlock;
  b->request.type = fsd::kConfigureFabricName;
  // The 20-byte field: at most 19 bytes and the NUL.
  char field[fsd::kConfigureNameSize] = {};
  // strncpy adds no NUL when it cuts a name; the zeroed last byte supplies it. A name of 25 bytes
  // keeps its first 19.
  std::strncpy(field, name, sizeof field - 1);
  fsd::set_configure_name(&b->request, field);
  return BuildCommand(b, port, address, adapter);
}
int StopFabric(uint16_t port, uint32_t address, int adapter) {
  return simple(fsd::kStopFabric, "StopFabric", port, address, adapter);
}
int QuiesceFabric(uint16_t port, uint32_t address, int adapter) {
  return simple(fsd::kQuiesceFabric, "QuiesceFabric", port, address, adapter);
}
int Fence(uint16_t port, uint32_t address, int adapter, const uint32_t* nodes, int count) {
  return fence(fsd::kFence, "Fence", port, address, adapter, nodes, count);
}
int UnFence(uint16_t port, uint32_t address, int adapter, const uint32_t* nodes, int count) {
  return fence(fsd::kUnFence, "UnFence", port, address, adapter, nodes, count);
}

}  // namespace meshpanel
