// AgentAPI: the console's client of the console-service protocol -- its
// trace log, discovery (hello broadcast, response queue), commands (one TCP
// connection and one thread each) and the event receiver.
//
// One client per process; its state is process-wide and never destroyed
// (workers may outlive main).  Results are small negative integers:
//   -2 discovery runs already or was started before in this process
//   -3 the socket library cannot start, or a socket cannot be made or bound
//   -4 a thread cannot start
//   -5 a bad argument (nothing sent)
// Commands return the request's sequence number (1 and up); their answer
// comes exactly once, as kMsgCommandComplete sent to the main window with
// the 1004-byte response (status 0 or 1 as the service sent it, 2
// CONNECTERR, 3 SENDERR, 4 RECVERR made here).  Events come as kMsgEvent.
//
// Threads: Discover, ChangeDiscover, EndDiscover, DequeueHello and the
// commands on the main thread; Trace on any.  Sockets bind to the node's
// address (qdwin::node_address()), never to all addresses.
//
// Road of a discovery: Discover -> broadcaster thread: a cycle (each up,
// non-loopback interface: one broadcast per network; the node itself; each
// listed address) then a wait on the wake event -> response receiver:
// datagram id 2 -> exaddr repaired -> hello queue -> kMsgHelloQueued ->
// the main thread empties the queue with DequeueHello.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fsd/fsd_protocol.h"
#include "meshpanel/main_window.h"
#include "meshpanel/texts.h"
#include "qdwin/kobj.h"

namespace meshpanel {

// --- Trace log -----------------------------------------------------------------

// Trace formatting kinds.
enum : int {
  kTraceText = 0,    // the text unchanged
  kTraceA = 1,       // with a
  kTraceB = 2,       // with b
  kTraceAB = 3,      // with a, then b
  kTraceBA = 4,      // with b, then a
  kTraceAError = 5,  // with a, then the calling thread's last error's text and " (0x%x)"
};

// Appends one line "MM/DD/YY HH:MM:SS.ms -  thread = N Func :::text \n" to
// "AgentAPI.<pid>" in the current directory; nothing before Discover has
// opened it.  An id without a text writes "Message not found ".  Past
// 3000000 bytes the file becomes "AgentAPI.<pid>.last" and a new one starts.
void Trace(uint32_t id, const char* function, int kind, const TextArg& a = {},
           const TextArg& b = {});
// The trace file's path ("" before Discover).
std::string TraceFilePath();
// The roll-over size (tests make it small).
void SetTraceLimitForTest(uint64_t bytes);

// --- Discovery -----------------------------------------------------------------

// hosts and addresses (host order) may be empty; period and timeout in
// seconds, 0 keeps the current value (180 and 3).  wake is an auto-reset
// event the caller owns.  0, -5, -2, -3, -4.
int Discover(MainWindow* window, const std::vector<std::string>& hosts,
             const std::vector<uint32_t>& addresses, int period, int timeout, qdwin::handle wake);
// Replaces the address list (and period and timeout when nonzero), re-arms
// the response timer and starts a cycle at once.  0 or -5.
int ChangeDiscover(const std::vector<std::string>& hosts, const std::vector<uint32_t>& addresses,
                   int period, int timeout);
void EndDiscover();
// The oldest queued response into buffer; 0, or 1 when the queue is empty.
int DequeueHello(unsigned char buffer[fsd::kHelloResponseSize]);

// The response receiver's ring of the last ten responders (host order):
// the fill index 0 or 10 stores in slot 0 and goes on at 1, any other
// stores at the index and advances it.  A response whose exaddr is neither
// its sender nor in the ring gets its sender's address.  Receiver thread
// only.
struct ResponderRing {
  uint32_t slot[10] = {};
  int fill = 0;
  void Record(uint32_t sender) {
    if (fill == 0 || fill == 10) fill = 0;
    slot[fill++] = sender;
  }
  bool Holds(uint32_t address) const {
    for (uint32_t r : slot)
      if (r != 0 && r == address) return true;
    return false;
  }
};

// --- Commands ------------------------------------------------------------------
// port and address (host order) are those of the service's hello response,
// adapter its number.

int StartFabric(uint16_t port, uint32_t address, int primary, int adapter, const fsd::Sfd* sfd,
                const char* backup_name, int backup_adapter, int primary_port);
int Monitor(int start, uint16_t port, uint32_t address, int adapter);
int GetFabricStatus(uint16_t port, uint32_t address, int adapter);
// name: the 20-byte field's text (at most 19 bytes, code page 1252).
int ConfigureFabricName(uint16_t port, uint32_t address, const char* name, int adapter);
int StopFabric(uint16_t port, uint32_t address, int adapter);
int QuiesceFabric(uint16_t port, uint32_t address, int adapter);
int Fence(uint16_t port, uint32_t address, int adapter, const uint32_t* nodes, int count);
int UnFence(uint16_t port, uint32_t address, int adapter, const uint32_t* nodes, int count);

// The event port (host order; 0 until the event receiver has bound).
uint16_t EventPort();

}  // namespace meshpanel
