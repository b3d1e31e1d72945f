// The command server, the discovery responder, the fabric broadcast and
// the ageing thread (meshwatch_server.h).
#include <arpa/inet.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "fsd/meshwatch_link.h"
#include "fsd/meshwatch_registry.h"
#include "fsd/meshwatch_server.h"
#include "fsd/meshwatch_service.h"
#include "fsd/meshwatch_state.h"
#include "fsd/meshwatch_trace.h"
#include "qdwin/errors.h"
#include "qdwin/winsock.h"
#include "qdwin/winsock_any.h"
#include "qdwin/winsock_udp.h"
#include "qdwin/wsaioctl.h"

namespace fsd {
namespace {

using namespace qdwin;

constexpr long kAnswerWaitMs = 130000;
constexpr long kAfterStartMs = 2000;
constexpr uint32_t kLoopback = 0x7F000001u;  // 127.0.0.1, first octet most significant

long last_error() { return static_cast<long>(get_last_error()); }

// The last error is read as the trace is built, so this has to be called straight after the
// failing call, before another one can overwrite the code.
void fail4(const char* function, const char* call) { TraceMessage(4, function, kTraceStringNumber, call, last_error()); }

sockaddr_in address_of(uint32_t host_order, uint16_t port_host) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(host_order);
  a.sin_port = htons(port_host);
  return a;
}

// The interface list (room for max entries), up ones other than 127.0.0.1;
// false when the query failed.
bool interfaces(socket_t s, int max, std::vector<uint32_t>* out) {
  std::vector<INTERFACE_INFO> list(static_cast<size_t>(max));
  uint32_t bytes = 0;
  out->clear();
  if (WSAIoctl(s, SIO_GET_INTERFACE_LIST, nullptr, 0, list.data(),
               static_cast<uint32_t>(list.size() * sizeof(INTERFACE_INFO)), &bytes, nullptr, nullptr) != 0)
    return false;
  // The query reports bytes, so the division gives the number of entries filled. Addresses leave
  // here in host order, ready to compare with kLoopback; on failure out is empty, as it was
  // cleared first.
  for (size_t i = 0; i < bytes / sizeof(INTERFACE_INFO); ++i) {
    const uint32_t a = ntohl(list[i].iiAddress.AddressIn.sin_addr.s_addr);
    if ((list[i].iiFlags & WS_IFF_UP) && a != kLoopback) out->push_back(a);
  }
  return true;
}

bool has(const std::vector<uint32_t>& list, uint32_t a) {
  for (uint32_t x : list)
    if (x == a) return true;
  return false;
}

// Invariant 2: whether sender is another node of the slot's fabric.
bool fabric_peer(int slot, uint32_t sender) {
  std::lock_guard<std::recursive_mutex> hold(mw().status_lock);
  const adapter_state& a = mw().adapters[slot];
  // Zero is turned away before the loop, so an unset switchIP among the nodes cannot match. The
  // lock is recursive, so a thread already holding status_lock may call this.
  if (!a.found || sender == 0 || sender == a.own_switch) return false;
  for (int i = 0; i < a.status.nodes_used(); ++i)
    if (a.status.nodes[i].switchIP == sender) return true;
  return false;
}

// --- Command server ---

// A command connection while its request comes in (one thread polls them
// all): at most kFsdRequestSize bytes, the first within kFirstByteMs, the
// whole within kRequestWholeMs, else closed unanswered.
struct incoming {
  socket_t fd = INVALID_SOCKET;
  uint32_t peer = 0;  // host order
  unsigned char buf[kFsdRequestSize] = {};
  // Bytes received so far; -1 marks a connection to be closed without an answer.
  int got = 0;
  int want = static_cast<int>(kFsdRequestSize);
  // Both are set at accept: first_by counts while got is 0, whole_by from the first byte on.
  std::chrono::steady_clock::time_point first_by, whole_by;
};

// The connections open in the server (coming in or waiting for their
// answer), in all and by peer: beyond the limits a new one is closed at
// once.
struct open_count {
  std::mutex lock;
  int total = 0;
  std::unordered_map<uint32_t, int> by_peer;
};
open_count& opened() {
  // Allocated once and not destroyed, so the detached answer_thread can still use it while the
  // process's static objects are torn down.
  static open_count* c = new open_count;
  return *c;
}
bool admit(uint32_t peer) {
  open_count& c = opened();
  std::lock_guard<std::mutex> hold(c.lock);
  // operator[] creates an entry of 0 for a new peer, so a refusal removes it again; the map then
  // holds only peers with open connections. Each true result must be paired with one call of
  // finished().
  int& here = c.by_peer[peer];
  if (c.total >= kMaxCommandConnections || here >= kMaxCommandConnectionsPerPeer) {
    if (here == 0) c.by_peer.erase(peer);
    return false;
  }
  ++c.total;
  ++here;
  return true;
}
void finished(socket_t fd, uint32_t peer) {
  closesocket(fd);
  open_count& c = opened();
  std::lock_guard<std::mutex> hold(c.lock);
  --c.total;
  auto at = c.by_peer.find(peer);
  if (at != c.by_peer.end() && --at->second <= 0) c.by_peer.erase(at);
}

// Takes what the connection has; true once it is done receiving (whole,
// or ended by its peer: got then says what arrived, -1 for less than 4
// bytes, traced).
bool take_bytes(incoming& in) {
  for (;;) {
    // Reads until nothing is left. There is room at each recv, because want is at most the buffer
    // size and the loop ends once got reaches it.
    int n = qdwin::recv_nonblocking(in.fd, in.buf + in.got, static_cast<int>(kFsdRequestSize) - in.got);
    if (n == SOCKET_ERROR && last_error() == WSAEWOULDBLOCK) return false;
    if (n <= 0) {
      TraceMessage(4, "GUI_Commands", kTraceStringNumber, "recv", n == 0 ? 0 : last_error());
      // An end after 4 or more bytes keeps got, and serve refuses the short request; with fewer
      // there is no length to check.
      if (in.got < 4) in.got = -1;
      return true;
    }
    in.got += n;
    if (in.got >= 4) {
      // The length is a little-endian 16-bit number at offset 2: bytes 0x20 0x00 mean 32. Zero,
      // negative or too large a length leaves want at the full size. Bytes beyond the stated
      // length may be read as well; serve then finds n different from length and does not answer.
      int16_t length = static_cast<int16_t>(in.buf[2] | (in.buf[3] << 8));
      in.want = length > 0 && length < static_cast<int>(kFsdRequestSize) ? length : static_cast<int>(kFsdRequestSize);
    }
    if (in.got >= in.want) return true;
  }
}

// Answers one received request (n bytes of buf; the connection stays open).
void serve(socket_t c, uint32_t peer, const unsigned char* buf, int n) {
  if (n < 0) return;
  // Requests reach this with at least 4 bytes, as command_loop does not queue others, so the
  // length can be read. It must equal n exactly; otherwise the connection is closed without an
  // answer.
  int16_t length = static_cast<int16_t>(buf[2] | (buf[3] << 8));
  FsdRequest req;
  if (n != length || !decode_fsd_request(buf, static_cast<size_t>(n), &req)) {
    TraceMessage(23, "GUI_Commands", kTraceText, nullptr, 0);
    return;
  }
  TraceMessage(22, "GUI_Commands", kTraceText, nullptr, 0);
  req.consoleaddr = peer;
  FsdResponse resp;
  resp.id = static_cast<uint16_t>(req.type + 1);
  resp.length = kFsdResponseSize;
  resp.Seq = req.Seq;
  resp.status = kStatusSuccess;
  const int adapter = req.adapter;
  const bool valid = adapter == 1 || adapter == 2;
  auto refuse = [&](int16_t e) {
    resp.status = kStatusCommandErr;
    resp.ecode = e;
  };
  switch (req.type) {
    case kMonitor:
    case kEndMonitor: {
      if (!valid) {
        refuse(kBadIndex);
        break;
      }
      const int slot = adapter - 1;
      if (req.type == kMonitor) {
        AddToInterestedParties(htons(req.eventport), req.consoleaddr, adapter);
      } else {
        remove_party(slot, peer, req.eventport);
      }
      {
        std::lock_guard<std::recursive_mutex> hold(mw().status_lock);
        if (req.type == kMonitor) {
          resp.message = mw().adapters[slot].status;
          resp.flags = kResponseHasStatus;
        }
        // Other nodes act on the forwarded request only if its fabric name matches theirs
        // (passed_on), so the adapter's current name replaces what the client sent. The lock is
        // released before BroadcastOnFabric, which sleeps.
        std::memcpy(req.fabricname, mw().adapters[slot].status.switchfabric_name, kNameFieldSize);
      }
      BroadcastOnFabric(req, adapter);
      break;
    }
    case kConfigureFabricName: {
      if (!valid) {
        refuse(kBadIndex);
        break;
      }
      bool active;
      {
        std::lock_guard<std::recursive_mutex> hold(mw().status_lock);
        active = !text_of(mw().adapters[adapter - 1].status.primary_name).empty();
      }
      bool ended = false;
      const std::string name = configure_name(req, &ended);
      // The first reason that holds decides, and the registry is written only when none does. A
      // 16-character name plus NUL fills the 17 bytes read back; 17 characters give
      // kSwitchNameLen.
      if (active) {
        refuse(kFabricActive);
      } else if (!ended || name.size() > 16) {
        refuse(kSwitchNameLen);  // invariant 4: the start-up's read takes at most 16
      } else if (SetFabricName(adapter - 1, name.c_str()) != 0) {
        refuse(kWriteFileError);
      }
      break;
    }
    default: {
      int r = ProcessCommand(&req, &resp, peer);
      if (r < 0) {
        TraceMessage(4, "GUI_Commands", kTraceStringNumber, "ProcessCommand", r);
        refuse(static_cast<int16_t>(r));
      } else {
        resp.flags = kResponseHasStatus;
        std::lock_guard<std::recursive_mutex> hold(mw().status_lock);
        // The index relies on ProcessCommand having returned a negative kBadIndex for an adapter
        // other than 1 or 2. Storing the answer lets the next kMonitor reply show it.
        mw().adapters[adapter - 1].status = resp.message;
      }
      break;
    }
  }
  unsigned char out[kFsdResponseSize];
  encode_fsd_response(resp, out);
  if (qdwin::send(c, out, sizeof out, 0) != static_cast<int>(sizeof out)) fail4("GUI_Commands", "send");
}

}  // namespace

// Runs one command on the switch manager and waits for its answer. Returns a negative code when
// the command could not be passed on or answered, else 0 with the answer in resp->message; an
// answer whose completion is not kSuccess also gives 0, and the client learns of it from that
// field.
int ProcessCommand(FsdRequest* req, FsdResponse* resp, uint32_t console) {
  const int adapter = req->adapter;
  if ((adapter != 1 && adapter != 2) || !mw().adapters[adapter - 1].found) return kBadIndex;
  const char* name = nullptr;
  int seq;
  // Names are read within their fields: an unterminated one counts as too long.
  const std::string fabric(text_of(req->fabricname)), backup(text_of(req->backupname)),
      topology(text_of(req->sfd.topologyname));
  auto too_long = [](const char* f) { return !terminated(f, kNameFieldSize); };
  // Set before the request goes out; each path below has to clear it again, the failed request and
  // the end of the wait alike.
  set_waiting(adapter, true);
  switch (req->type) {
    case kStartFabric:
      name = "StartFabric";
      // The first name without a NUL in its field decides; StartCluster is called only when all
      // three are terminated. seq then holds either a negative error or the number the answer must
      // carry.
      seq = too_long(req->fabricname)      ? kSwitchNameLen
            : too_long(req->backupname)    ? kNodeNameLen
            : too_long(req->sfd.topologyname) ? kTopologyNameLen
                                              : StartCluster(fabric.c_str(), backup.c_str(), req->primary, adapter,
                                                             topology.c_str(), req->backupadapter, req->primaryport);
      break;
    case kGetFabricStatus:
      name = "GetFabricStatus";
      seq = GetClusterStatus(adapter);
      break;
    case kStopFabric:
      name = "StopFabric";
      seq = Quiesce(1, adapter);
      break;
    case kQuiesceFabric:
      name = "QuiesceFabric";
      seq = Quiesce(0, adapter);
      break;
    case kFence:
      name = "Fence";
      seq = FenceNodes(adapter, req->nodecount, req->nodes);
      break;
    case kUnFence:
      name = "UnFence";
      seq = UnfenceNodes(adapter, req->nodecount, req->nodes);
      break;
    default:
      seq = kBadIndex;  // no switch-manager request stands behind this type
      break;
  }
  if (seq < 0) {
    set_waiting(adapter, false);
    return seq;
  }
  TraceMessage(26, "ProcessCommand", kTraceStringNumber, name, adapter);
  int result = 0;
  for (;;) {
    // Each pass starts a new wait of the full length, so messages that are skipped extend the
    // total: one stray answer after 100 s still leaves 130 s (unscaled) for the right one.
    uint32_t w = wait_response(adapter, scaled_ms(kAnswerWaitMs));
    if (w == WAIT_TIMEOUT) {
      result = kTimedOut;
      break;
    }
    if (w != WAIT_OBJECT_0) {
      result = kReadFileError;
      break;
    }
    int g = GetMeshmgrResponse(adapter, &resp->message);
    if (g < 0) {
      result = kReadFileError;
      break;
    }
    if (g == 1) continue;
    // With seq 7 sent, an answer numbered 6, such as a late one to a command that timed out, is
    // traced and passed over. The message type has to match too.
    if (resp->message.seq == static_cast<uint32_t>(seq) && resp->message.msgtype == kCommand) break;
    TraceMessage(27, "ProcessCommand", kTraceText, nullptr, 0);
  }
  set_waiting(adapter, false);
  if (result < 0) return result;
  TraceMessage(28, "ProcessCommand", kTraceText, nullptr, 0);
  if (resp->id != kStartFabric + 1 || resp->message.completion != kSuccess) return 0;
  AddToInterestedParties(htons(req->eventport), console, adapter);
  FsdRequest mon;
  mon.type = kMonitor;
  mon.length = kFsdRequestSize;
  mon.adapter = req->adapter;
  mon.eventport = req->eventport;
  // Peers that get this store the SFD as well and add the console to their interested parties, as
  // passed_on does for kMonitor.
  mon.fwdflags = kFwdStoreSfd;
  mon.consoleaddr = console;
  mon.sfd = req->sfd;
  std::memcpy(mon.fabricname, req->fabricname, kNameFieldSize);
  sleep_unless_stopping(scaled_ms(kAfterStartMs));
  BroadcastOnFabric(mon, adapter);
  MeshwatchValues values{};
  // Only INSTALLPATH is used, and it lies above the adapter keys, so slot 0 serves for either
  // adapter.
  GetMeshwatchValues(0, &values);
  unsigned char sfd[kSfdSize];
  encode_sfd(req->sfd, sfd);
  // Failing to store the file is only traced: the fabric has already started, so the command still
  // counts as done.
  if (!WriteSFD(req->fabricname, req->sfd.topologyname, values.INSTALLPATH, sfd, sizeof sfd))
    TraceMessage(33, "ProcessCommand", kTraceText, nullptr, 0);
  return 0;
}

namespace {

// The answering thread: whole requests, one at a time in the order they
// came in (a command waits for its switch manager as before), each
// connection closed after its answer.
struct answer_queue {
  std::mutex lock;
  std::condition_variable ready;
  std::deque<std::unique_ptr<incoming>> items;
};
answer_queue& answers() {
  static answer_queue* q = new answer_queue;
  return *q;
}
void answer_thread() {
  answer_queue& q = answers();
  for (;;) {
    std::unique_ptr<incoming> in;
    {
      // The lock covers just the removal. serve runs without it, so command_loop can queue more
      // requests while a command waits for its switch manager.
      std::unique_lock<std::mutex> hold(q.lock);
      q.ready.wait(hold, [&] { return !q.items.empty(); });
      in = std::move(q.items.front());
      q.items.pop_front();
    }
    serve(in->fd, in->peer, in->buf, in->got);
    finished(in->fd, in->peer);
  }
}

// Accepts and receives on one thread: no connection waits for another's
// bytes.  Ends (the listener closed) when the service stops or accepting
// fails.
void command_loop(socket_t s) {
  const char* F = "GUI_Commands";
  try {
    std::thread(answer_thread).detach();
  } catch (...) {
    TraceMessage(4, F, kTraceStringNumber, "_beginthread", 12);
    closesocket(s);
    StopService();
    return;
  }
  using steady = std::chrono::steady_clock;
  std::vector<std::unique_ptr<incoming>> coming;
  std::vector<pollfd> fds;
  TraceMessage(38, F, kTraceText, nullptr, 0);
  for (;;) {
    if (mw().stopping) {
      for (auto& in : coming) finished(in->fd, in->peer);
      closesocket(s);
      TraceMessage(52, F, kTraceText, nullptr, 0);
      return;
    }
    // The nearest deadline bounds the wait, and so does the stop's check.
    auto now = steady::now();
    long wait_ms = kStopCheckMs;
    // fds[0] is the listener and fds[i + 1] belongs to coming[i]; the loop below relies on that
    // order.
    fds.assign(1, pollfd{s, POLLIN, 0});
    for (auto& in : coming) {
      const auto by = in->got == 0 ? in->first_by : in->whole_by;
      const long left = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(by - now).count());
      // duration_cast drops the fraction, so 4.7 ms left becomes 4 and the added 1 makes poll wait
      // 5, past the deadline instead of waking just before it. A deadline already passed gives 0.
      wait_ms = std::max(0L, std::min(wait_ms, left + 1));
      fds.push_back(pollfd{in->fd, POLLIN, 0});
    }
    // An interrupted poll leaves revents at the zeros set above, so the round goes on with
    // deadlines only.
    if (::poll(fds.data(), fds.size(), static_cast<int>(wait_ms)) < 0 && errno != EINTR) {
      fail4(F, "select");
      closesocket(s);
      StopService();
      return;
    }
    now = steady::now();
    // Requests received whole (or ended), silent ones out of time.
    std::vector<std::unique_ptr<incoming>> still;
    for (size_t i = 0; i < coming.size(); ++i) {
      std::unique_ptr<incoming>& in = coming[i];
      bool done = (fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && take_bytes(*in);
      if (!done && now >= (in->got == 0 ? in->first_by : in->whole_by)) {
        // With 4 bytes or more but not the whole, the request is still queued; serve sees the
        // length mismatch, traces it and does not answer.
        if (in->got < 4) {
          TraceMessage(4, F, kTraceStringNumber, "recv", static_cast<long>(WSAETIMEDOUT));
          in->got = -1;
        }
        done = true;
      }
      if (!done) {
        still.push_back(std::move(in));
      } else if (in->got < 0) {
        finished(in->fd, in->peer);
      } else {
        // serve sends its answer with one call and expects all bytes to go, so the socket has to
        // block again. Moving in leaves a null entry in coming, which the swap after the loop
        // discards.
        qdwin::set_blocking(in->fd, true);
        std::lock_guard<std::mutex> hold(answers().lock);
        answers().items.push_back(std::move(in));
        answers().ready.notify_one();
      }
    }
    coming.swap(still);
    if (!(fds[0].revents & POLLIN)) continue;
    // Accepts until would-block ends the loop; another error stops the service. Admitted
    // connections are first polled in the next round.
    for (;;) {
      sockaddr_in peer{};
      socket_t c = qdwin::accept_nonblocking(s, &peer);
      if (c == INVALID_SOCKET) {
        if (last_error() == WSAEWOULDBLOCK) break;
        fail4(F, "accept");
        for (auto& in : coming) finished(in->fd, in->peer);
        closesocket(s);
        StopService();
        return;
      }
      const uint32_t from = ntohl(peer.sin_addr.s_addr);
      // Over the limits (in all, from this peer): closed at once.
      if (!admit(from)) {
        closesocket(c);
        continue;
      }
      char d[16];
      TraceMessage(41, F, kTraceString, dotted_text(from, d), 0);
      auto in = std::make_unique<incoming>();
      in->fd = c;
      in->peer = from;
      in->first_by = now + std::chrono::milliseconds(kFirstByteMs);
      in->whole_by = now + std::chrono::milliseconds(kRequestWholeMs);
      coming.push_back(std::move(in));
      TraceMessage(38, F, kTraceText, nullptr, 0);
    }
  }
}

}  // namespace

// Starts the command side and stays in command_loop until it ends. The adapters' own addresses and
// the command port are stored before the ReceiveBroadcast thread starts, because that thread
// compares senders with the addresses and sends no hello answer while the port is 0.
void GUI_Commands() {
  const char* F = "GUI_Commands";
  for (int adapter = 1; adapter <= 2; ++adapter) {
    adapter_state& a = mw().adapters[adapter - 1];
    if (!a.found) continue;
    MeshmgrResponse status;
    if (Equery(adapter, &status) != 0) {
      TraceMessage(11, F, kTraceNumber, nullptr, adapter);
      a.found = false;
      continue;
    }
    std::lock_guard<std::recursive_mutex> hold(mw().status_lock);
    a.status = status;
    a.own_switch = status.own_entry().switchIP;
    a.own_external = status.own_entry().externalIP;
  }
  socket_t s = qdwin::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in bound{};
  if (s == INVALID_SOCKET) {
    fail4(F, "socket");
  } else if (qdwin::bind(s, address_of(ntohl(node_any_address()), 0)) != 0) {
    fail4(F, "bind");
  } else if (!qdwin::getsockname(s, &bound)) {
    fail4(F, "getsockname");
  } else {
    // Port 0 was bound, so the system picked one; hello answers carry it to the clients.
    mw().command_port = ntohs(bound.sin_port);
    TraceMessage(40, F, kTraceNumber, nullptr, mw().command_port);
    try {
      std::thread(ReceiveBroadcast).detach();
    } catch (...) {
      TraceMessage(4, F, kTraceStringNumber, "_beginthread", 12);
      StopService();
      return;
    }
    if (qdwin::listen(s, 0x7FFFFFFF) == 0) {
      command_loop(s);
      return;
    }
    fail4(F, "listen");
  }
  StopService();
}

// --- Discovery ---

void ForwardHelloPacket(HelloRequest* hello) {
  // Nothing is sent from here: the hello is changed in place. If the interfaces cannot be read it
  // stays as it was, kHelloUnicast included.
  socket_t s = qdwin::socket(AF_INET, SOCK_DGRAM, 0);
  std::vector<uint32_t> list;
  bool ok = s != INVALID_SOCKET && interfaces(s, 20, &list);
  if (s != INVALID_SOCKET) closesocket(s);
  if (!ok) {
    TraceMessage(4, "ForwardHelloPacket", kTraceStringNumber, "WSAIoctl", last_error());
    return;
  }
  if (hello->origin == kLoopback) {
    uint32_t ext[2], sw[2];
    {
      std::lock_guard<std::recursive_mutex> hold(mw().status_lock);
      for (int i = 0; i < 2; ++i) {
        ext[i] = mw().adapters[i].own_external;
        sw[i] = mw().adapters[i].own_switch;
      }
    }
    uint32_t chosen = 0, other = 0;
    // An external address of either adapter wins at once; else the last switch address in the
    // list, else the last other one. With {other, switch, external} the external is taken, with
    // {other, switch} the switch. An empty list keeps the loopback origin.
    for (uint32_t a : list) {
      if (a == ext[0] || a == ext[1]) {
        chosen = a;
        break;
      }
      if (a == sw[0] || a == sw[1]) chosen = a;
      else other = a;
    }
    if (!chosen) chosen = other;
    if (chosen) hello->origin = chosen;
  }
  hello->flags = static_cast<uint16_t>(hello->flags & ~kHelloUnicast);
}

namespace {

void answer_hello(socket_t rs, socket_t qs, const unsigned char* data, int n, uint32_t sender) {
  HelloRequest h;
  if (!decode_hello_request(data, static_cast<size_t>(n), &h)) return;
  {
    std::lock_guard<std::recursive_mutex> hold(mw().status_lock);
    if (sender == mw().adapters[0].own_switch || sender == mw().adapters[1].own_switch) return;
  }
  char d[16];
  TraceMessage(14, "ReceiveBroadcast", kTraceString, dotted_text(sender, d), 0);
  // Invariant 2: another node's origin counts only from a node of a fabric.
  if (h.origin != 0 && !fabric_peer(0, sender) && !fabric_peer(1, sender)) h.origin = 0;
  // After the check above a 0 means no origin or one that does not count, so the answer goes back
  // to the sender.
  if (h.origin == 0) h.origin = sender;
  if (h.flags & kHelloUnicast) ForwardHelloPacket(&h);
  // Done before the port check, so parties are refreshed even when no answer goes out.
  RefreshInterestedParty(htonl(h.origin));
  const uint16_t port = mw().command_port;
  if (port == 0) return;  // no command port yet: no answer at all
  // If this fails the list is empty, and exaddr below ends up as the adapter's own external
  // address unless the sender is local.
  std::vector<uint32_t> list;
  interfaces(qs, 1000, &list);
  std::lock_guard<std::recursive_mutex> hold(mw().status_lock);
  for (int slot = 0; slot < 2; ++slot) {
    adapter_state& a = mw().adapters[slot];
    if (!a.found) continue;
    HelloResponse r;
    if (mw().enclosure_active) r.flags |= kHelloReachesSp;
    MeshwatchValues values{};
    GetMeshwatchValues(slot, &values);
    unsigned char sfd[kSfdSize] = {};
    if (ReadSFD(values.SWITCH_FABRIC_NAME, values.TOP_FILE, values.INSTALLPATH, sfd, sizeof sfd) &&
        decode_sfd(sfd, sizeof sfd, &r.sfd))
      r.flags |= kHelloHasSfd;
    if (a.status.primary != 0) r.flags |= kHelloPrimary;
    r.port = port;
    if (!meshmgr_running(slot)) continue;
    r.completion_code = 0;
    set_text(r.computername, text_of(mw().computer_name, sizeof mw().computer_name));
    r.numadapters = static_cast<uint32_t>(mw().found_count.load());
    const NodeEntry own = a.status.own_entry();
    r.swaddr = own.switchIP;
    if (sender == kLoopback) {
      r.exaddr = kLoopback;
    } else if (has(list, own.externalIP)) {
      r.exaddr = own.externalIP;
    } else {
      // The external address is not on an interface here: the last address that is neither
      // external nor switch is used, else the switch address if listed, else the external one
      // after all.
      uint32_t other = 0;
      for (uint32_t x : list)
        if (x != own.externalIP && x != own.switchIP) other = x;
      r.exaddr = other ? other : has(list, own.switchIP) ? own.switchIP : own.externalIP;
    }
    // This name comes from the registry, not the status, so one just set by kConfigureFabricName
    // already shows.
    std::memcpy(r.fabric, values.SWITCH_FABRIC_NAME, kNameFieldSize);
    std::memcpy(r.primary, a.status.primary_name, kNameFieldSize);
    r.slot = own.slotnum;
    r.number = static_cast<uint32_t>(slot + 1);
    r.snn = values.SWITCH_NODE_NUMBER;
    int fenced = 0;
    r.fence = GetRegistryFencedState(slot + 1, &fenced) == 0 && fenced ? 1 : 0;
    r.timed = a.status.link_status;
    TraceMessage(39, "ReceiveBroadcast", kTraceStringNumber, dotted_text(h.origin, d), h.port);
    unsigned char out[kHelloResponseSize];
    encode_hello_response(r, out);
    if (qdwin::sendto(rs, out, sizeof out, 0, address_of(h.origin, h.port)) == SOCKET_ERROR)
      fail4("ReceiveBroadcast", "sendto");
    TraceMessage(35, "ReceiveBroadcast", kTraceStringNumber, d, slot + 1);
  }
}

void passed_on(const unsigned char* data, int n, uint32_t sender) {
  FsdRequest req;
  if (!decode_fsd_request(data, static_cast<size_t>(n), &req)) return;  // shorter than its layout
  char d[16];
  if (req.type == kMonitor) {
    for (int slot = 0; slot < 2; ++slot) {
      if (!fabric_peer(slot, sender)) continue;  // invariant 2
      MeshwatchValues values{};
      // A monitor is matched against the name in the registry, an end-monitor further down against
      // the one in the live status. An unterminated name matches neither.
      GetMeshwatchValues(slot, &values);
      if (!terminated(req.fabricname) || text_of(req.fabricname) != text_of(values.SWITCH_FABRIC_NAME)) continue;
      TraceMessage(46, "ReceiveBroadcast", kTraceString, dotted_text(sender, d), 0);
      if (req.fwdflags & kFwdStoreSfd) {
        unsigned char sfd[kSfdSize];
        encode_sfd(req.sfd, sfd);
        if (!WriteSFD(req.sfd.fabricname, req.sfd.topologyname, values.INSTALLPATH, sfd, sizeof sfd))
          TraceMessage(33, "ReceiveBroadcast", kTraceText, nullptr, 0);
      }
      AddToInterestedParties(htons(req.eventport), req.consoleaddr, slot + 1);
    }
    return;
  }
  TraceMessage(47, "ReceiveBroadcast", kTraceString, dotted_text(sender, d), 0);
  for (int slot = 0; slot < 2; ++slot) {
    if (!fabric_peer(slot, sender)) continue;
    bool same;
    {
      std::lock_guard<std::recursive_mutex> hold(mw().status_lock);
      same = terminated(req.fabricname) &&
             text_of(req.fabricname) == text_of(mw().adapters[slot].status.switchfabric_name);
    }
    if (same) remove_party(slot, req.consoleaddr, req.eventport);
  }
}

}  // namespace

void ReceiveBroadcast() {
  const char* F = "ReceiveBroadcast";
  socket_t rs = qdwin::socket(AF_INET, SOCK_DGRAM, 0);
  if (rs == INVALID_SOCKET) {
    fail4(F, "socket");
    StopService();
    return;
  }
  mw().discovery_port = discovery_port();
  TraceMessage(13, F, kTraceNumber, nullptr, mw().discovery_port);
  if (qdwin::bind(rs, address_of(ntohl(node_any_address()), mw().discovery_port)) != 0) {
    fail4(F, "bind");
    closesocket(rs);
    StopService();
    return;
  }
  try {
    std::thread(AgeInterestedParties).detach();
  } catch (...) {
    TraceMessage(4, F, kTraceStringNumber, "_beginthread", 12);
    closesocket(rs);
    StopService();
    return;
  }
  socket_t qs = qdwin::socket(AF_INET, SOCK_DGRAM, 0);
  if (qs == INVALID_SOCKET) {
    fail4(F, "scket");
    closesocket(rs);
    StopService();
    return;
  }
  unsigned char buf[512];
  for (;;) {
    // Bounded waits, so that a stop is seen without a datagram.
    while (!mw().stopping && select_read(rs, 1) == 0) {
    }
    if (mw().stopping) {
      closesocket(rs);
      closesocket(qs);
      TraceMessage(52, F, kTraceText, nullptr, 0);
      return;
    }
    sockaddr_in from{};
    int n = qdwin::recvfrom(rs, buf, sizeof buf, 0, &from);
    // A datagram larger than buf is dropped and the loop goes on; any other receive error ends the
    // service.
    if (n == SOCKET_ERROR && get_last_error() == static_cast<uint32_t>(WSAEMSGSIZE)) continue;
    if (n == SOCKET_ERROR) {
      fail4(F, "recvfrom");
      StopService();
      closesocket(rs);
      closesocket(qs);
      TraceMessage(52, F, kTraceText, nullptr, 0);
      return;
    }
    if (n == 0) continue;
    const uint32_t sender = ntohl(from.sin_addr.s_addr);
    uint32_t own_external;
    {
      std::lock_guard<std::recursive_mutex> hold(mw().status_lock);
      own_external = mw().adapters[0].own_external;
    }
    // Datagrams from this node's own external address, its broadcasts among them, are ignored.
    // Loopback is let through even if it is the external address, so local clients still get
    // answers.
    if (sender == own_external && sender != kLoopback) continue;
    uint16_t type = 0;
    first_word(buf, static_cast<size_t>(n), &type);
    if (type == kHelloRequestId) {
      answer_hello(rs, qs, buf, n, sender);
    } else if (type == kMonitor || type == kEndMonitor) {
      passed_on(buf, n, sender);
    } else {
      TraceMessage(42, F, kTraceText, nullptr, 0);
    }
  }
}

void BroadcastOnFabric(const FsdRequest& request, int adapter) {
  const char* F = "BroadcastOnFabric";
  if (adapter != 1 && adapter != 2) return;
  const int slot = adapter - 1;
  socket_t qs = qdwin::socket(AF_INET, SOCK_DGRAM, 0);
  std::vector<uint32_t> list;
  if (qs == INVALID_SOCKET || !interfaces(qs, 10, &list)) {
    fail4(F, qs == INVALID_SOCKET ? "socket" : "WSAIoctl");
    ::usleep(100 * 1000);
    if (qs != INVALID_SOCKET) closesocket(qs);
    return;
  }
  uint32_t own_switch, own_external;
  {
    std::lock_guard<std::recursive_mutex> hold(mw().status_lock);
    own_switch = mw().adapters[slot].own_switch;
    own_external = mw().adapters[slot].own_external;
  }
  FsdRequest r = request;
  if (r.consoleaddr == kLoopback) {
    uint32_t other = 0;
    for (uint32_t a : list)
      if (a != own_external && a != own_switch) other = a;
    // Loopback would mean nothing to another node, so the console gets an address of this one:
    // external if it is up, else switch, else the last other. With none, nothing is broadcast.
    r.consoleaddr = has(list, own_external) ? own_external : has(list, own_switch) ? own_switch : other;
    if (!r.consoleaddr) {
      closesocket(qs);
      return;
    }
  }
  socket_t s = qdwin::socket(AF_INET, SOCK_DGRAM, 0);
  // Binding to the switch address makes it the sender the peers see, and fabric_peer accepts only
  // a switchIP of the fabric. A failed bind is tried once more after 300 ms; the comma runs the
  // sleep first.
  if (s == INVALID_SOCKET || (qdwin::bind(s, address_of(own_switch, 0)) != 0 &&
                              (::usleep(300 * 1000), qdwin::bind(s, address_of(own_switch, 0)) != 0))) {
    fail4(F, "bind");
    ::usleep(100 * 1000);
    if (s != INVALID_SOCKET) closesocket(s);
    closesocket(qs);
    return;
  }
  char d[16];
  TraceMessage(45, F, kTraceStringNumber, dotted_text(own_switch, d), r.type);
  int on = 1;
  if (qdwin::setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) fail4(F, "setsockopt");
  unsigned char out[kFsdRequestSize];
  encode_fsd_request(r, out);
  // MSG_DONTROUTE keeps the datagram on directly attached networks. Failure is traced only, so
  // callers cannot tell whether peers were reached.
  if (qdwin::sendto(s, out, sizeof out, MSG_DONTROUTE, address_of(0xFFFFFFFFu, mw().discovery_port)) == SOCKET_ERROR)
    fail4(F, "sendto");
  ::usleep(100 * 1000);
  closesocket(s);
  closesocket(qs);
}

void AgeInterestedParties() {
  for (;;) {
    // Beats from before the period are taken first, so that the check after the sleep counts only
    // those that came during it.
    take_heartbeat(0);
    take_heartbeat(1);
    sleep_unless_stopping(scaled_ms(kWatchPeriodMs));
    for (int slot = 0; slot < 2 && !mw().stopping; ++slot) {
      if (!mw().adapters[slot].found) continue;
      // No beat in a whole period means a restart, and the parties do not age in that round; a
      // failed restart is only traced.
      if (!take_heartbeat(slot)) {
        if (!RestartMeshmgr(slot, 130)) TraceMessage(11, "AgeInterestedParties", kTraceNumber, nullptr, slot + 1);
      } else {
        age_parties(slot);
      }
    }
    if (mw().stopping) {
      TraceMessage(52, "AgeInterestedParties", kTraceText, nullptr, 0);
      return;
    }
  }
}

}  // namespace fsd
