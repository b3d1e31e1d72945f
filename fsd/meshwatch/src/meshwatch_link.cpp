// The switch-manager links, request writers and supervision
// (meshwatch_link.h).
#include "fsd/meshwatch_link.h"

#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "fsd/meshwatch_os.h"
#include "fsd/meshwatch_registry.h"
#include "fsd/meshwatch_server.h"
#include "fsd/meshwatch_state.h"
#include "fsd/meshwatch_trace.h"
#include "qdwin/errors.h"
#include "qdwin/file.h"
#include "qdwin/pipe.h"
#include "qdwin/process.h"
#include "qdwin/security.h"
#include "qdwin/winproc.h"

namespace fsd {
namespace {

using namespace qdwin;

// Equery uses this limit twice, once for the pipes to connect and once for the answer, each time
// after scaled_ms has divided it.
constexpr long kConnectWaitMs = 130000;
constexpr long kStillActiveRecheckMs = 5000;
constexpr uint32_t kFullAccess = 0x10000000u;  // GENERIC_ALL
constexpr long kCloseWaitMs = 10000;  // how long ClosePipes waits for another thread's end

// The I/O thread's phases, as ClosePipes needs to know them.
enum phase : int { kConnectingIn = 0, kConnectingOut = 1, kServing = 2 };

// One generation of an adapter's two pipes and the thread that serves them. CreateMeshmgrPipes
// builds it and publishes it as the adapter's current link. The I/O thread holds its own
// reference, and so does each caller that took one through current(), so the struct outlives its
// replacement by a restart.
struct link {
  int slot = 0;
  fhandle in = nullptr, out = nullptr;
  handle response = nullptr, ack = nullptr, connected = nullptr;
  handle thread = nullptr;
  uint32_t thread_id = 0;
  void* security = nullptr;  // the pipes' descriptor (allocated, freed on close)
  ACL* dacl = nullptr;
  std::atomic<bool> closing{false};
  std::atomic<int> phase{kConnectingIn};
  std::mutex out_mu;  // writes to the outbound pipe against its close
  std::mutex release_mu;  // two closers (a restart and the exit) close once
  bool released = false;
  // Shared with a waiting command only through the response / ack handshake.
  unsigned char message[kMeshmgrResponseSize] = {};
  // The I/O thread sets this and last_count before it signals the response event, and
  // GetMeshmgrResponse reads them after that signal.
  bool last_read_ok = false;
  uint32_t last_count = 0;
  // The events and the thread's handle go with the last holder: a command
  // may still wait on the response event of a link that was closed.
  ~link() {
    if (thread) close_handle(thread);
    if (response) close_handle(response);
    if (ack) close_handle(ack);
    if (connected) close_handle(connected);
  }
};

// What outlives a single link: the process handle, the sequence counter, the restart history and
// the waiting flag stay here while links come and go. Where process_mu and mu are both needed,
// process_mu is taken first; keep that order or two threads can deadlock.
struct adapter_link {
  std::mutex mu;                    // current, process, waiting
  std::shared_ptr<link> current;
  process_handle process = nullptr;
  std::mutex process_mu;            // one thread at a time on the process handle
  std::mutex restart_mu;            // invariant 1
  bool waiting = false;             // a command waits for an answer
  std::atomic<bool> heartbeat{false};
  uint32_t last_restart = 0;        // restart_mu
  std::mutex seq_mu;
  uint32_t seq = 0;                 // invariant 2
};

adapter_link g_links[2];

// Public calls number the adapters 1 and 2, while the arrays and pipe names use slot = adapter -
// 1.
bool valid(int adapter) { return adapter == 1 || adapter == 2; }

// Returns a counted reference taken under the lock, so the caller's link stays allocated even if a
// restart replaces it a moment later.
std::shared_ptr<link> current(int slot) {
  std::lock_guard<std::mutex> hold(g_links[slot].mu);
  return g_links[slot].current;
}

std::string pipe_name(const char* stem, int slot) {
  return std::string("\\\\.\\pipe\\") + stem + std::to_string(slot);
}

uint32_t take_seq(int slot) {
  std::lock_guard<std::mutex> hold(g_links[slot].seq_mu);
  g_links[slot].seq = next_seq(g_links[slot].seq);
  return g_links[slot].seq;
}

// One write of the 136 bytes to the adapter's outbound pipe.
bool write_request(int slot, const MeshmgrRequest& r) {
  unsigned char out[kMeshmgrRequestSize];
  encode_meshmgr_request(r, out);
  std::shared_ptr<link> l = current(slot);
  if (!l) return false;
  // Holding out_mu across the write keeps release and stop_thread from closing the pipe in the
  // middle of it. Once they have closed it, out is null and the request fails here.
  std::lock_guard<std::mutex> hold(l->out_mu);
  uint32_t done = 0;
  return l->out && write_file(l->out, out, sizeof out, &done) && done == sizeof out;
}

// Returns the request's sequence number on success, which next_seq keeps within the positive int
// range. A failed write still uses up its number.
int send_request(const char* function, int adapter, MeshmgrRequest* r) {
  r->seq = take_seq(adapter - 1);
  if (!write_request(adapter - 1, *r)) return kWriteFileError;
  TraceMessage(20, function, kTraceText, nullptr, 0);
  return static_cast<int>(r->seq);
}

size_t length_of(const char* s) { return s ? std::strlen(s) : 0; }

// Shared by FenceNodes and UnfenceNodes, which differ in the command code and traced name.
// Everything is checked before a sequence number is taken. A count of 0 passes and nodes is then
// not read, and the accepted node numbers are 0 to 13.
int fence_request(const char* function, uint32_t command, int adapter, uint32_t count,
                  const uint32_t* nodes) {
  if (!valid(adapter)) return kBadIndex;
  if (!has_inbound(adapter)) return kPipeNotOpen;
  if (count > static_cast<uint32_t>(kMaxRequestNodes)) return kTooManyNodes;
  for (uint32_t i = 0; i < count; ++i)
    if (nodes[i] >= 14) return kBadSnn;
  MeshmgrRequest r;
  r.command = command;
  r.nodecount = count;
  for (uint32_t i = 0; i < count; ++i) r.nodes[i] = nodes[i];
  return send_request(function, adapter, &r);
}

// The pipes' security descriptor: full access for the local system account
// and the Administrators group only.
bool make_security(link* l) {
  // Both allocations belong to the link. On failure this returns without freeing them, because the
  // caller then runs ClosePipes and release frees them.
  l->security = std::calloc(1, SECURITY_DESCRIPTOR_MIN_LENGTH);
  if (!l->security) {
    TraceMessage(4, "CreateMeshmgrPipes", kTraceStringNumber, "malloc", static_cast<long>(get_last_error()));
    return false;
  }
  if (!InitializeSecurityDescriptor(l->security, SECURITY_DESCRIPTOR_REVISION)) {
    TraceMessage(10, "CreateMeshmgrPipes", kTraceStringError, "InitializeSecurityDescriptor", 0);
    return false;
  }
  PSID system = nullptr, admins = nullptr;
  bool ok = AllocateAndInitializeSid(&SECURITY_NT_AUTHORITY, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0,
                                     &system) &&
            AllocateAndInitializeSid(&SECURITY_NT_AUTHORITY, 2, SECURITY_BUILTIN_DOMAIN_RID,
                                     DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &admins);
  // The 64 bytes cover the ACL header and the fixed part of two entries (8 + 2 * 12 = 32 in the
  // Windows layout), and the SIDs come on top: 12 and 16 bytes here, so 92 in all.
  const uint32_t size = 64 + (ok ? GetLengthSid(system) + GetLengthSid(admins) : 0);
  l->dacl = ok ? static_cast<ACL*>(std::calloc(1, size)) : nullptr;
  // The descriptor only points at the ACL, so dacl has to live as long as security does. The
  // entries hold copies of the SIDs, which is why those can be freed right below.
  ok = l->dacl && InitializeAcl(l->dacl, size, ACL_REVISION) &&
       AddAccessAllowedAce(l->dacl, ACL_REVISION, kFullAccess, system) &&
       AddAccessAllowedAce(l->dacl, ACL_REVISION, kFullAccess, admins) &&
       SetSecurityDescriptorDacl(l->security, true, l->dacl, false);
  if (system) FreeSid(system);
  if (admins) FreeSid(admins);
  if (!ok) TraceMessage(10, "CreateMeshmgrPipes", kTraceStringError, "SetSecurityDescriptorDacl", 0);
  return ok;
}

// Closes a link's pipes; its thread no longer uses them.  The events stay
// until the link's last holder lets it go.
void release(link* l) {
  // has_inbound takes the same mutex, so it sees the inbound pipe either open or released, never
  // halfway.
  std::lock_guard<std::mutex> once(l->release_mu);
  if (l->released) return;
  l->released = true;
  if (l->in) {
    DisconnectNamedPipe(l->in);
    close_handle(l->in);
  }
  {
    // Waits for a write_request in progress; later ones find out null. stop_thread may already
    // have closed this pipe, hence the test.
    std::lock_guard<std::mutex> hold(l->out_mu);
    if (l->out) {
      DisconnectNamedPipe(l->out);
      close_handle(l->out);
    }
    l->out = nullptr;
  }
  std::free(l->security);
  std::free(l->dacl);
  l->in = nullptr;
  l->security = nullptr;
  l->dacl = nullptr;
}

// Another thread's link: wake its I/O thread and wait (bounded) for its end.
// True when it ended (its handles may then be closed).
bool stop_thread(link* l) {
  // Creation failed before the thread was started, so there is nothing to wait for.
  if (!l->thread) return true;
  std::vector<fhandle> clients;
  bool ended = false;
  // Polls every 20 ms, at most 10000 / 20 = 500 times. The wake-up is repeated each round because
  // the thread can move on to another blocking call between two rounds.
  for (long waited = 0; waited < kCloseWaitMs; waited += 20) {
    if (wait(l->thread, 0) == WAIT_OBJECT_0) {
      ended = true;
      break;
    }
    // Frees a thread that sits in hand_over waiting for a command to take its answer.
    set_event(l->ack);
    const int p = l->phase.load();
    if (p == kConnectingIn || p == kConnectingOut) {
      // A client end releases a connection wait; the thread then sees the close.
      const std::string name = pipe_name(p == kConnectingIn ? "ToMeshwatch" : "FromMeshwatch", l->slot);
      // Opens the opposite direction to the server end: the inbound pipe is opened for writing,
      // the outbound one for reading. The handles stay open until the loop is over and are closed
      // together.
      if (fhandle c = create_file(name.c_str(), p == kConnectingIn ? GENERIC_WRITE : GENERIC_READ, 0,
                                  OPEN_EXISTING, false))
        clients.push_back(c);
    } else {
      // Past its connections the thread never touches the outbound pipe:
      // closing it lets the switch manager go, which breaks the inbound one.
      std::lock_guard<std::mutex> hold(l->out_mu);
      if (l->out) {
        DisconnectNamedPipe(l->out);
        close_handle(l->out);
        l->out = nullptr;
      }
    }
    ::usleep(20 * 1000);
  }
  for (fhandle c : clients) close_handle(c);
  return ended;
}

// Tells an intended end from a pipe failure: either this link is being replaced or the whole
// service is stopping.
bool link_closed(const link& l) { return l.closing || mw().stopping; }

// Passes the answer in l->message to the waiting command and blocks until it is taken. The I/O
// thread reads nothing meanwhile, so the buffer cannot be overwritten while GetMeshmgrResponse
// decodes it.
void hand_over(link* l, int slot) {
  {
    std::lock_guard<std::mutex> hold(g_links[slot].mu);
    if (!g_links[slot].waiting) {
      TraceMessage(27, "MeshmgrIOThread", kTraceText, nullptr, 0);  // a late answer
      return;
    }
  }
  if (!set_event(l->response)) {
    TraceMessage(10, "MeshmgrIOThread", kTraceStringError, "SetEvent", 0);
    return;
  }
  for (;;) {
    // The 100 ms limit lets the loop notice a closed link or a command that gave up; neither is
    // certain to set the ack event.
    if (wait(l->ack, 100) == WAIT_OBJECT_0) {
      reset_event(l->ack);
      return;
    }
    if (link_closed(*l)) return;
    std::lock_guard<std::mutex> hold(g_links[slot].mu);
    if (!g_links[slot].waiting) {  // the command gave up before it took the answer
      reset_event(l->response);
      TraceMessage(27, "MeshmgrIOThread", kTraceText, nullptr, 0);
      return;
    }
  }
}

// Carries a counted reference through the thread's void* argument, so the link cannot vanish
// before the thread has taken its own.
struct thread_start {
  std::shared_ptr<link> l;
};

// Declared ahead because the calls form a circle: io_thread calls restart, which calls
// CreateMeshmgrPipes, which starts a new io_thread.
int restart(int slot, int reason, link* caller);

// Connects both pipes; false when the thread is to end.
bool connect_pipes(link* l) {
  // stop_thread reads the phase to know which pipe to open as a client, so it must be set before
  // the blocking call it describes.
  l->phase = kConnectingIn;
  // ERROR_PIPE_CONNECTED means the client opened the pipe between its creation and this call,
  // which counts as connected.
  if (!ConnectNamedPipe(l->in) && get_last_error() != ERROR_PIPE_CONNECTED) {
    if (!link_closed(*l))
      TraceMessage(36, "MeshmgrIOThread", kTraceStringError, "ConnectNamedPipe", 0);
    return false;
  }
  // A successful connection may come from stop_thread's own client, so the closing flag has to be
  // looked at again before going on.
  if (link_closed(*l)) return false;
  l->phase = kConnectingOut;
  if (!ConnectNamedPipe(l->out) && get_last_error() != ERROR_PIPE_CONNECTED) {
    if (!link_closed(*l))
      TraceMessage(10, "MeshmgrIOThread", kTraceStringError, "ConnectNamedPipe", 0);
    return false;
  }
  if (link_closed(*l)) return false;
  l->phase = kServing;
  // Equery waits for this event before it sends its request.
  set_event(l->connected);
  return true;
}

// Connects the pipes, then reads one message at a time and sorts it by type: command answers go to
// the waiting caller, an abort leads to a restart, a heartbeat is noted, and the rest goes to the
// interested parties. The return value is the thread's exit code.
uint32_t io_thread(void* arg) {
  std::unique_ptr<thread_start> start(static_cast<thread_start*>(arg));
  // Keeps the link alive for the whole thread, even after a restart from this same thread has
  // dropped it from g_links.
  std::shared_ptr<link> keep = start->l;
  link* l = keep.get();
  const int slot = l->slot;
  if (!connect_pipes(l)) return get_last_error();
  for (;;) {
    if (link_closed(*l)) {
      TraceMessage(52, "MeshmgrIOThread", kTraceText, nullptr, 0);
      return 0;
    }
    l->last_read_ok = false;
    l->last_count = 0;
    uint32_t n = 0;
    bool ok = read_file(l->in, l->message, kMeshmgrResponseSize, &n);
    // Saved at once, since later calls may change the last error; it is put back before the trace
    // below.
    uint32_t error = ok ? 0 : get_last_error();
    l->last_read_ok = ok;
    l->last_count = n;
    if (!ok && link_closed(*l)) continue;  // ends above
    // The switch manager's end is gone. Both server ends are disconnected so that the same pipes
    // can take a new connection if restart finds the process still running.
    if (!ok && error == ERROR_BROKEN_PIPE) {
      TraceMessage(50, "MeshmgrIOThread", kTraceNumber, nullptr, slot + 1);
      DisconnectNamedPipe(l->in);
      {
        std::lock_guard<std::mutex> hold(l->out_mu);
        if (l->out) DisconnectNamedPipe(l->out);
      }
      int r = restart(slot, 109, l);
      // Must come before the test of r: a restart that replaced the link has already released its
      // pipes, so this thread may not touch them whether or not the new link came up.
      if (l->closing) return 0;  // a new link serves the adapter now
      if (!r) {
        TraceMessage(11, "MeshmgrIOThread", kTraceNumber, nullptr, slot + 1);
        return 0;
      }
      // restart returned 1 with this link still in place, so the process is running and is
      // expected to open the pipes again.
      if (!connect_pipes(l)) return get_last_error();
      continue;
    }
    if (!ok) {
      set_last_error(error);
      TraceMessage(10, "MeshmgrIOThread", kTraceStringError, "ReadFile", 0);
      return error;
    }
    // A message of another length is dropped whole, and the next read starts with a new one.
    if (n != kMeshmgrResponseSize) {
      TraceMessage(48, "MeshmgrIOThread", kTraceNumber, nullptr, static_cast<long>(n));
      continue;
    }
    MeshmgrResponse m;
    decode_meshmgr_response(l->message, n, &m);
    // Only answers to requests go through the handshake; all other types were not asked for and
    // are handled on this thread.
    if (m.msgtype == kCommand) {
      hand_over(l, slot);
      continue;
    }
    TraceMessage(54, "MeshmgrIOThread", kTraceStringNumber, adapter_word(slot), static_cast<long>(m.msgtype));
    if (m.msgtype == kAbort) {
      // Returns 1 without closing the link if the process is still running after the recheck; the
      // loop then goes on reading from the same pipes.
      int r = restart(slot, 1, l);
      if (l->closing) return 0;
      if (!r) {
        TraceMessage(11, "MeshmgrIOThread", kTraceNumber, nullptr, slot + 1);
        return 0;
      }
    } else if (m.msgtype == kHeartbeat) {
      // The flag is for take_heartbeat. The message also becomes the adapter's stored status but
      // is not sent to the parties.
      g_links[slot].heartbeat = true;
      std::lock_guard<std::recursive_mutex> hold(mw().status_lock);
      mw().adapters[slot].status = m;
    } else {
      SendToInterestedParties(m, slot);
    }
  }
}

// Holds process_mu across the query so that set_process cannot close the handle while it is in
// use. Without a process it fails with ERROR_INVALID_HANDLE as the last error.
bool get_exit_code(int slot, uint32_t* code) {
  std::lock_guard<std::mutex> hold(g_links[slot].process_mu);
  process_handle p;
  {
    std::lock_guard<std::mutex> h2(g_links[slot].mu);
    p = g_links[slot].process;
  }
  if (!p) {
    set_last_error(ERROR_INVALID_HANDLE);
    return false;
  }
  return get_exit_code_process(p, code);
}

// Takes over p and closes the handle it replaces; nullptr just drops the old one.
void set_process(int slot, process_handle p) {
  std::lock_guard<std::mutex> hold(g_links[slot].process_mu);
  std::lock_guard<std::mutex> h2(g_links[slot].mu);
  if (g_links[slot].process) close_process(g_links[slot].process);
  g_links[slot].process = p;
}

bool link_up(int slot) {
  std::shared_ptr<link> l = current(slot);
  return l && l->thread && !l->closing;
}

// Returns 1 when the adapter has a working link or its process still runs, 0 when it stays down or
// the service is stopping. The caller argument is the I/O thread's own link, or null from
// RestartMeshmgr, and reason is only traced.
int restart(int slot, int reason, link* caller) {
  if (slot != 0 && slot != 1) return 0;
  TraceMessage(49, "RestartMeshmgr", kTraceNumber, nullptr, reason);
  if (mw().stopping) return 0;
  adapter_link& a = g_links[slot];
  std::shared_ptr<link> seen = current(slot);
  link* mine = caller ? caller : seen.get();
  // Polls instead of blocking because the holder may be in ClosePipes, waiting for this very I/O
  // thread to end. Blocking here would keep the holder there until its 10 seconds ran out.
  while (!a.restart_mu.try_lock()) {
    if (caller && caller->closing) return 1;  // another restart replaced this link
    if (mw().stopping) return 0;
    ::usleep(20 * 1000);
  }
  std::unique_lock<std::mutex> held(a.restart_mu, std::adopt_lock);
  // The link changed while this call waited for its turn, so another restart has dealt with the
  // failure. Restarting again would tear down the new link.
  if (current(slot).get() != mine) return link_up(slot) ? 1 : 0;  // invariant 1
  uint32_t code = 0;
  if (!get_exit_code(slot, &code)) {
    TraceMessage(10, "RestartMeshmgr", kTraceStringError, "GetExicodeProcess", 0);
    return 0;
  }
  // A pipe can break shortly before its process has finished exiting, so a running process gets
  // one more look after the scaled 5 seconds.
  if (code == STILL_ACTIVE) {
    ::usleep(static_cast<useconds_t>(scaled_ms(kStillActiveRecheckMs)) * 1000);
    if (!get_exit_code(slot, &code)) {
      TraceMessage(10, "RestartMeshmgr", kTraceStringError, "GetExicodeProcess", 0);
      return 0;
    }
    if (code == STILL_ACTIVE) return 1;
  }
  TraceMessage(53, "RestartMeshmgr", kTraceStringNumber, adapter_Word(slot), static_cast<long>(code));
  // The old link must be closed first, since CreateMeshmgrPipes refuses while the current link
  // still has a pipe or a thread.
  auto restart_now = [&] {
    ClosePipes(slot + 1);
    return CreateMeshmgrPipes(slot + 1) != nullptr;
  };
  bool restarted = false;
  // The exit code decides: lost contact is never restarted, the restart-now code is restarted
  // without a limit, and any other code only if restart_due allows it.
  if (code == kMeshmgrLostContact) {
    TraceMessage(34, "RestartMeshmgr", kTraceNumber, nullptr, slot + 1);
  } else if (code == kMeshmgrRestartNow) {
    restarted = restart_now();
  } else {
    const uint32_t now = meshwatch_os().tick_count();
    if (restart_due(now, a.last_restart, static_cast<uint32_t>(scaled_ms(kRestartWindowMs)))) {
      // Set before the attempt, so a failed restart also counts against the window. Restarts by
      // the restart-now code leave it alone.
      a.last_restart = now;
      restarted = restart_now();
    } else {
      TraceMessage(34, "RestartMeshmgr", kTraceNumber, nullptr, slot + 1);
    }
  }
  if (restarted) return 1;
  // Tells the parties that the adapter is down, and makes the abort record its stored status as
  // well.
  SendToInterestedParties(abort_record(slot), slot);
  return 0;
}

}  // namespace

// Runs from 1 to 0x7FFFFFFF and then starts at 1 again, so a number is never 0 and stays positive
// as an int: 0x7FFFFFFE gives 0x7FFFFFFF, which gives 1.
uint32_t next_seq(uint32_t counter) { return counter >= 0x7FFFFFFFu ? 1u : counter + 1; }

// The fabric and backup names may be null and are then sent as empty text, but the topology name
// is required. There is no has_inbound check here; without a link the write fails and
// kWriteFileError comes back.
int StartCluster(const char* fabricname, const char* backupname, uint32_t primary, int adapter,
                 const char* topologyname, uint16_t backupadapter, uint16_t primaryport) {
  if (!valid(adapter)) return kBadIndex;
  if (length_of(fabricname) > 16) return kSwitchNameLen;
  if (length_of(backupname) > 16) return kNodeNameLen;
  if (primary > 14) return kBadSnn;
  if (!topologyname || std::strlen(topologyname) > 16) return kTopologyNameLen;
  MeshmgrRequest r;
  r.command = kStartCluster;
  // Turns the adapter number into a zero-based one: 1 becomes 0, 2 becomes 1, and 0 goes out as
  // 0xFFFFFFFF.
  r.backupadapter = static_cast<uint32_t>(static_cast<int32_t>(backupadapter) - 1);
  r.primary = primary;
  r.primaryport = primaryport;
  set_text(r.fabricname, fabricname ? fabricname : "");
  set_text(r.backupname, backupname ? backupname : "");
  set_text(r.topologyname, topologyname);
  return send_request("StartCluster", adapter, &r);
}

int Quiesce(uint32_t stop, int adapter) {
  if (!valid(adapter)) return kBadIndex;
  if (!has_inbound(adapter)) return kPipeNotOpen;
  MeshmgrRequest r;
  r.command = kQuiesce;
  r.stop = stop;
  return send_request("Quiesce", adapter, &r);
}

int FenceNodes(int adapter, uint32_t count, const uint32_t* nodes) {
  return fence_request("FenceNodes", kFenceNodes, adapter, count, nodes);
}

int UnfenceNodes(int adapter, uint32_t count, const uint32_t* nodes) {
  return fence_request("UnfenceNodes", kUnfenceNodes, adapter, count, nodes);
}

// Only sends the request and returns its sequence number. The answer arrives on the I/O thread and
// is fetched with wait_response and GetMeshmgrResponse, as Equery does.
int GetClusterStatus(int adapter) {
  if (!valid(adapter)) return kBadIndex;
  if (!has_inbound(adapter)) return kPipeNotOpen;
  MeshmgrRequest r;
  r.command = kGetClusterStatus;
  return send_request("GetClusterStatus", adapter, &r);
}

bool has_inbound(int adapter) {
  if (!valid(adapter)) return false;
  std::shared_ptr<link> l = current(adapter - 1);
  if (!l) return false;
  std::lock_guard<std::mutex> hold(l->release_mu);
  return !l->released && l->in;
}

// Builds a link in a fixed order: descriptor, pipes, process, events, thread. Returns the response
// event, which stays the link's property and must not be closed by the caller, or nullptr on
// failure.
qdwin::handle CreateMeshmgrPipes(int adapter) {
  const char* F = "CreateMeshmgrPipes";
  if (!valid(adapter)) {
    TraceMessage(6, F, kTraceText, nullptr, 0);
    return nullptr;
  }
  const int slot = adapter - 1;
  auto l = std::make_shared<link>();
  l->slot = slot;
  {
    std::lock_guard<std::mutex> hold(g_links[slot].mu);
    // A link with neither pipe nor thread may be replaced; anything more counts as already open.
    if (g_links[slot].current && (g_links[slot].current->in || g_links[slot].current->thread)) {
      TraceMessage(7, F, kTraceText, nullptr, 0);
      return nullptr;
    }
    // Published before anything is created, because ClosePipes finds the link to clean up through
    // current.
    g_links[slot].current = l;
  }
  set_process(slot, nullptr);
  if (!make_security(l.get())) {
    ClosePipes(adapter);
    return nullptr;
  }
  const std::string in_name = pipe_name("ToMeshwatch", slot), out_name = pipe_name("FromMeshwatch", slot);
  const uint32_t mode = PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT;
  // Both pipes exist before the process is started, so it finds them when it comes to open them.
  // One instance each means a second server end cannot be made until this one is closed.
  l->in = CreateNamedPipe(in_name.c_str(), PIPE_ACCESS_INBOUND, mode, 1, 0, 0, NMPWAIT_WAIT_FOREVER, l->security);
  if (!l->in) {
    TraceMessage(10, F, kTraceStringError, "CreateNamedPipe", 0);
    ClosePipes(adapter);
    return nullptr;
  }
  TraceMessage(3, F, kTraceString, in_name.c_str(), 0);
  l->out = CreateNamedPipe(out_name.c_str(), PIPE_ACCESS_OUTBOUND, mode, 1, 0, 0, NMPWAIT_WAIT_FOREVER, l->security);
  if (!l->out) {
    TraceMessage(10, F, kTraceStringError, "CreateNamedPipe", 0);
    ClosePipes(adapter);
    return nullptr;
  }
  TraceMessage(3, F, kTraceString, out_name.c_str(), 0);
  MeshwatchValues values{};  // invariant 4
  GetMeshwatchValues(0, &values);
  const std::string program = meshwatch_path(values.INSTALLPATH, "meshmgr.exe");
  const std::string command = quoted_command_line({program, slot == 0 ? "-a0" : "-a1"});
  process_handle p = create_process(command.c_str(), DETACHED_PROCESS);
  if (!p) {
    ClosePipes(adapter);
    TraceMessage(8, F, kTraceString, program.c_str(), 0);
    return nullptr;
  }
  set_process(slot, p);
  // Manual-reset events that start unset: they stay signalled until reset_event, so a signal given
  // before the wait begins is not lost.
  l->response = create_event(nullptr, true, false);
  l->ack = create_event(nullptr, true, false);
  l->connected = create_event(nullptr, true, false);
  if (!l->response || !l->ack || !l->connected) {
    ClosePipes(adapter);
    TraceMessage(10, F, kTraceStringError, "CreateEvent", 0);
    return nullptr;
  }
  // The thread frees this block; it is deleted here only if the thread never started. The events
  // are made earlier because the thread uses them from its first connection on.
  auto* start = new thread_start{l};
  l->thread = create_thread(0, io_thread, start, &l->thread_id);
  if (!l->thread) {
    delete start;
    TraceMessage(4, F, kTraceStringNumber, "CreateThread", static_cast<long>(get_last_error()));
    ClosePipes(adapter);
    return nullptr;
  }
  return l->response;
}

void ClosePipes(int adapter) {
  if (!valid(adapter)) return;
  const int slot = adapter - 1;
  std::shared_ptr<link> l;
  {
    std::lock_guard<std::mutex> hold(g_links[slot].mu);
    l = g_links[slot].current;
  }
  if (!l) return;
  // Set before the thread is woken, so that whatever wakes it, it finds the link closed.
  l->closing = true;
  // A restart from the I/O thread closes its own link. Waiting for its own end would only run into
  // the time limit, so it releases the pipes directly.
  const bool own_thread = l->thread && l->thread_id == current_thread_id();
  if (!own_thread && !stop_thread(l.get())) {
    // Its thread still holds the inbound pipe: leave the link's handles to
    // it and the process (a restart then cannot make the pipe again).
  } else {
    release(l.get());
  }
  std::lock_guard<std::mutex> hold(g_links[slot].mu);
  // Another closer may have finished first and a new link may be in place by now, so only this
  // link is cleared.
  if (g_links[slot].current == l) g_links[slot].current = nullptr;
}

// Returns 0 with *out filled, 1 if the last read failed or was empty, and -1 without a link or
// thread.
int GetMeshmgrResponse(int adapter, MeshmgrResponse* out) {
  if (!valid(adapter)) return -1;
  std::shared_ptr<link> l = current(adapter - 1);
  if (!l || !l->thread) return -1;
  int r = 1;
  if (l->last_read_ok && l->last_count != 0) {
    decode_meshmgr_response(l->message, kMeshmgrResponseSize, out);
    r = 0;
  }
  // The buffer is decoded and the response event reset before the ack. Once acknowledged, the I/O
  // thread may read and signal the next answer, which a later reset would wipe out.
  reset_event(l->response);
  set_event(l->ack);
  return r;
}

uint32_t wait_response(int adapter, long ms) {
  if (!valid(adapter)) return WAIT_FAILED;
  std::shared_ptr<link> l = current(adapter - 1);
  if (!l || !l->response) return WAIT_FAILED;
  return wait(l->response, ms);
}

// hand_over reads the flag under the same lock and drops an answer for which nobody waits.
void set_waiting(int adapter, bool waiting) {
  if (!valid(adapter)) return;
  std::lock_guard<std::mutex> hold(g_links[adapter - 1].mu);
  g_links[adapter - 1].waiting = waiting;
}

// One full status query: wait for the connection, mark the caller as waiting, send, wait for the
// answer, decode it. Returns 0 with *out filled, or -1.
int Equery(int adapter, MeshmgrResponse* out) {
  const char* F = "Equery";
  if (!valid(adapter)) {
    TraceMessage(17, F, kTraceNumber, nullptr, kBadIndex);
    return -1;
  }
  if (!has_inbound(adapter)) {
    TraceMessage(17, F, kTraceNumber, nullptr, kPipeNotOpen);
    return -1;
  }
  std::shared_ptr<link> l = current(adapter - 1);
  if (!l || wait(l->connected, scaled_ms(kConnectWaitMs)) != WAIT_OBJECT_0) {
    TraceMessage(18, F, kTraceStringNumber, "meshmgr Connect", adapter);
    return -1;
  }
  // Must be set before the request goes out, or a quick answer would be dropped as late. Every
  // path from here on runs through the reset at the end.
  set_waiting(adapter, true);
  int result = -1;
  if (GetClusterStatus(adapter) < 0) {
    TraceMessage(19, F, kTraceText, nullptr, 0);
  } else if (wait_response(adapter, scaled_ms(kConnectWaitMs)) != WAIT_OBJECT_0) {
    TraceMessage(18, F, kTraceStringNumber, "meshmgr Write", adapter);
  } else if (GetMeshmgrResponse(adapter, out) != 0) {
    TraceMessage(21, F, kTraceText, nullptr, 0);
  } else {
    TraceMessage(0, F, kTraceDump, out, 0);
    TraceMessage(37, F, kTraceText, nullptr, 0);
    result = 0;
  }
  set_waiting(adapter, false);
  return result;
}

int RestartMeshmgr(int slot, int reason) { return restart(slot, reason, nullptr); }

// Ends the process if it still runs and forgets its handle. A later restart then gets no exit code
// and returns 0 instead of starting it again.
void TerminateMeshmgr(int adapter) {
  if (!valid(adapter)) return;
  const int slot = adapter - 1;
  uint32_t code = 0;
  {
    std::lock_guard<std::mutex> hold(g_links[slot].process_mu);
    process_handle p;
    {
      std::lock_guard<std::mutex> h2(g_links[slot].mu);
      p = g_links[slot].process;
    }
    if (p && get_exit_code_process(p, &code) && code == STILL_ACTIVE && !terminate_process(p, 0xFFFFFFFFu))
      TraceMessage(10, "TerminateMeshmgr", kTraceStringError, "TerminateProcess", 0);
  }
  set_process(slot, nullptr);
}

// Ends the processes whose base name matches, ignoring case, and skips this process and those it
// cannot open. Returns 0 as soon as one match cannot be ended and 1 otherwise, also when nothing
// matched. The first argument is not used.
int KillProcess(int, const char* name) {
  uint32_t ids[1024];
  uint32_t returned = 0;
  if (!EnumProcesses(ids, sizeof ids, &returned) || returned < sizeof(uint32_t)) return 1;
  for (uint32_t i = 0; i < returned / sizeof(uint32_t); ++i) {
    if (ids[i] == current_process_id()) continue;
    process_handle p = open_process(ids[i]);
    if (!p) continue;
    char base[257] = {};
    bool match = GetModuleBaseName(p, base, 256) > 0 && ::strcasecmp(base, name) == 0;
    if (match && !terminate_process(p, 1)) {
      close_process(p);
      return 0;
    }
    close_process(p);
  }
  return 1;
}

bool meshmgr_running(int slot) {
  uint32_t code = 0;
  return (slot == 0 || slot == 1) && get_exit_code(slot, &code) && code == STILL_ACTIVE;
}

// Reads and clears in one step, so several heartbeats since the last call count as one.
bool take_heartbeat(int slot) { return g_links[slot].heartbeat.exchange(false); }

// Builds the abort message sent when an adapter stays down: the primary comes from the last stored
// status, the fabric name and node number from the configured values.
MeshmgrResponse abort_record(int slot) {
  MeshmgrResponse r;
  r.command = kNoCommand;
  r.completion = kSuccess;
  r.msgtype = kAbort;
  {
    std::lock_guard<std::recursive_mutex> hold(mw().status_lock);
    r.primary = mw().adapters[slot].status.primary;
    std::memcpy(r.primary_name, mw().adapters[slot].status.primary_name, sizeof r.primary_name);
  }
  MeshwatchValues values{};  // invariant 4
  GetMeshwatchValues(slot, &values);
  std::memcpy(r.switchfabric_name, values.SWITCH_FABRIC_NAME, sizeof r.switchfabric_name);
  r.node_index = values.SWITCH_NODE_NUMBER;
  r.node_adapternum = static_cast<uint32_t>(slot + 1);
  return r;
}

}  // namespace fsd
