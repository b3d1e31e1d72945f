// The switch service's console side: the interested parties (consoles
// registered per adapter for events), the TCP command server, the
// discovery responder with the passing of Monitor and EndMonitor between
// the nodes of a fabric, and the fabric definition files.
//
// Threads: GUI_Commands is the command server thread (started by the
// service's start-up; it receives the requests and starts the answering
// thread, which serves them); it starts ReceiveBroadcast once its port is known,
// which starts the ageing thread AgeInterestedParties.  The I/O threads
// and the exit path send through SendToInterestedParties.  The party lock
// guards both registration tables; the status lock is taken and released
// before the party lock is taken.
//
// A request's road: accept (peer address; beyond kMaxCommandConnections
// open connections, or kMaxCommandConnectionsPerPeer from that address,
// closed at once) -> at most 376 bytes, the first within 2 s, whole within
// 10 s, else closed unanswered (GUI_Commands polls every connection coming
// in, so a silent one delays no other) -> the answering thread, one
// request at a time in the order they came in: consoleaddr set to the peer
// -> response prepared (id, Seq, length) -> Monitor / EndMonitor /
// ConfigureFabricName there, the rest through ProcessCommand to the switch
// manager and back -> 1004 bytes sent -> closed.
//
// Invariants:
//   1. At most 20 registrations per adapter, none twice (address, port).
//   2. A passed-on Monitor or EndMonitor counts only from a switch address
//      of the adapter's latest status's node entries other than its own; a
//      hello's origin set by another node is honoured only from such a
//      sender, else the hello is answered to its sender.
//   3. A definition file's names are at most 16 characters, terminated,
//      without '/', '\' or control characters: the file stays in top/.
//   4. A fabric name is stored only when it fits the 17-byte read.
#pragma once
#include <cstddef>
#include <cstdint>

#include "fsd/fsd_protocol.h"

namespace fsd {

inline constexpr int kMaxParties = 20;
inline constexpr int kAgeLimit = 11;
inline constexpr long kWatchPeriodMs = 360000;
inline constexpr long kRequestWholeMs = 10000;
inline constexpr long kFirstByteMs = 2000;
inline constexpr long kStopCheckMs = 500;
inline constexpr int kMaxCommandConnections = 256;
inline constexpr int kMaxCommandConnectionsPerPeer = 64;

// --- Interested parties ---
int BuildInterestedParties(int adapter);
// port: network order (FsdRequest.eventport as sent); address: host order.
void AddToInterestedParties(uint16_t port, uint32_t address, int adapter);
// The caller holds the party lock.
void RemoveFromInterestedParties(int slot, int index);
// Removes the first registration of (address host order, port host order).
void remove_party(int slot, uint32_t address, uint16_t port);
// address: network order.
void RefreshInterestedParty(uint32_t address);
void SendToInterestedParties(const MeshmgrResponse& message, int slot);
// The same without making the message the adapter's status (alerts).
void send_to_parties(const MeshmgrResponse& message, int slot);
// One watch period's ageing of a slot's registrations.
void age_parties(int slot);
// Closes a slot's sending socket (exit path).
void close_parties(int slot);
// The registrations of a slot (tests, traces).
int party_count(int slot);

// --- Command server ---
void GUI_Commands();
int ProcessCommand(FsdRequest* request, FsdResponse* response, uint32_t console_address);

// --- Discovery and fabric broadcast ---
void ReceiveBroadcast();
void BroadcastOnFabric(const FsdRequest& request, int adapter);
void ForwardHelloPacket(HelloRequest* hello);
void AgeInterestedParties();

// --- Definition files (invariant 3) ---
int ReadSFD(const char* fabric, const char* topology, const char* install, void* buffer, size_t length);
int WriteSFD(const char* fabric, const char* topology, const char* install, const void* record,
             size_t length);
// Whether a name may name a definition file (width: the field's bytes).
bool sfd_name_ok(const char* name, size_t width);

}  // namespace fsd
