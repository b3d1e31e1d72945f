// The process-wide state and seam (meshwatch_state.h, meshwatch_os.h), the
// interested parties and the fabric definition files (meshwatch_server.h).
#include <arpa/inet.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fsd/meshwatch_os.h"
#include "fsd/meshwatch_server.h"
#include "fsd/meshwatch_state.h"
#include "fsd/meshwatch_trace.h"
#include "qdwin/errors.h"
#include "qdwin/file.h"
#include "qdwin/winsock.h"
#include "qdwin/winsock_any.h"
#include "qdwin/winsock_udp.h"

namespace fsd {
namespace {

using namespace qdwin;

uint32_t real_tick_count() {
  struct timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  // Milliseconds since boot, cut to 32 bits: 3 s and 250000000 ns give 3250. The count wraps after
  // about 49.7 days, so compare two readings by their difference.
  return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

int real_wsa_startup(uint16_t requested, uint16_t* version) {
  *version = requested <= 0x0202 ? requested : 0x0202;
  return 0;
}

const meshwatch_os_calls kRealCalls = {real_tick_count, real_wsa_startup};
// A changeable copy of the real calls: meshwatch_os() hands out a reference to it, and
// meshwatch_reset_os() restores it.
meshwatch_os_calls g_os = kRealCalls;

service_state g_state;

// One adapter's registrations. An age of -1 marks a free entry, 0 or more counts the ageing passes
// since the last refresh, and count equals the number of used entries. Addresses and ports are
// stored in network byte order. Both tables are used under party_lock.
struct party_table {
  int count = 0;
  int age[kMaxParties];
  socket_t sock = INVALID_SOCKET;
  sockaddr_in address[kMaxParties];
  party_table() {
    for (int& a : age) a = -1;
    std::memset(address, 0, sizeof address);
  }
};

party_table g_parties[2];

// Read from the environment once, so later changes have no effect. Values outside 1 to 1000, and
// text that is no number, which strtol turns into 0, give 1.
long divisor() {
  static const long d = [] {
    const char* v = std::getenv("QD_MESHWATCH_TIME_DIVISOR");
    long n = v ? std::strtol(v, nullptr, 10) : 1;
    return n >= 1 && n <= 1000 ? n : 1L;
  }();
  return d;
}

// Under the party lock: steps 1 to 3 of a registration; whether it was added.
void add_one(uint16_t port, uint32_t address, int slot) {
  // The address comes in host order and is converted here, but the port must already be in network
  // order.
  party_table& t = g_parties[slot];
  if (t.count >= kMaxParties) return;  // invariant 1
  const uint32_t net = htonl(address);
  // A second registration of the same address and port changes nothing, not even the age;
  // RefreshInterestedParty is what resets that.
  for (int i = 0; i < kMaxParties; ++i)
    if (t.age[i] != -1 && t.address[i].sin_addr.s_addr == net && t.address[i].sin_port == port) return;
  for (int i = 0; i < kMaxParties; ++i) {
    if (t.age[i] != -1) continue;
    ++t.count;
    std::memset(&t.address[i], 0, sizeof t.address[i]);
    t.address[i].sin_family = AF_INET;
    t.address[i].sin_port = port;
    t.address[i].sin_addr.s_addr = net;
    t.age[i] = 0;
    char d[16];
    TraceMessage(29, "AddToInterestedParties", kTraceStringNumber, dotted_text(address, d), slot + 1);
    return;
  }
}

// Gives two forms of the same name: *shown with backslashes for the traces, cut to 511 characters,
// and the returned path that is really opened.
std::string sfd_path(const char* fabric, const char* topology, const char* install, std::string* shown) {
  char text[512];
  std::snprintf(text, sizeof text, "%s\\top\\%s.%s.sfd", install, fabric, topology);
  *shown = text;
  return meshwatch_path(install, std::string("top\\") + fabric + "." + topology + ".sfd");
}

}  // namespace

meshwatch_os_calls& meshwatch_os() { return g_os; }
void meshwatch_reset_os() { g_os = kRealCalls; }

service_state& mw() { return g_state; }

// Never returns less than 1, so a short wait does not become 0: with a divisor of 1000, 130000
// gives 130 and 500 gives 1.
long scaled_ms(long ms) {
  long s = ms / divisor();
  return s > 0 ? s : 1;
}

// Sleeps in steps of at most 50 ms so that a stop is noticed soon: 120 ms is slept as 50, 50 and
// 20.
void sleep_unless_stopping(long ms) {
  for (long waited = 0; waited < ms && !mw().stopping; waited += 50)
    ::usleep(static_cast<useconds_t>(std::min(50L, ms - waited)) * 1000);
}

// Takes the address in host order, top byte first. The longest result is 15 characters plus the
// terminator, which just fills the buffer. Returns out so that it can be used as an argument.
const char* dotted_text(uint32_t a, char out[16]) {
  std::snprintf(out, 16, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
  return out;
}

// --- Interested parties ---

int BuildInterestedParties(int adapter) {
  const int slot = adapter - 1;
  // The socket is made and bound before the lock is taken, so on failure the existing table is
  // left as it was.
  socket_t s = qdwin::socket(AF_INET, SOCK_DGRAM, 0);
  if (s == INVALID_SOCKET) {
    TraceMessage(4, "BuildInterestedParties", kTraceStringNumber, "socket", static_cast<long>(get_last_error()));
    return -1;
  }
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = node_any_address();
  // The port in any is 0, so the system picks a free one.
  if (qdwin::bind(s, any) != 0) {
    TraceMessage(4, "BuildInterestedParties", kTraceStringNumber, "bind", static_cast<long>(get_last_error()));
    closesocket(s);
    return -1;
  }
  std::lock_guard<std::recursive_mutex> hold(mw().party_lock);
  // Starts from an empty table: earlier registrations for this adapter are forgotten.
  g_parties[slot] = party_table{};
  g_parties[slot].sock = s;
  return 0;
}

void AddToInterestedParties(uint16_t port, uint32_t address, int adapter) {
  if (adapter != 1 && adapter != 2) return;
  const int slot = adapter - 1;
  // The mirror: both adapters found and on the same fabric name (read
  // within their fields).
  bool mirror;
  {
    // The status lock is let go before the party lock is taken, so the two are not held together
    // here.
    std::lock_guard<std::recursive_mutex> hold(mw().status_lock);
    mirror = mw().adapters[0].found && mw().adapters[1].found &&
             text_of(mw().adapters[0].status.switchfabric_name) == text_of(mw().adapters[1].status.switchfabric_name);
  }
  std::lock_guard<std::recursive_mutex> hold(mw().party_lock);
  add_one(port, address, slot);
  // With both adapters on one fabric, a party registered for one also hears about the other: slot
  // 0 is mirrored to 1 and 1 to 0.
  if (mirror) add_one(port, address, 1 - slot);
}

// Takes no lock itself; the callers here already hold party_lock.
void RemoveFromInterestedParties(int slot, int index) {
  party_table& t = g_parties[slot];
  // An entry that is already free is left alone, so count is not lowered twice for it.
  if (index < 0 || index >= kMaxParties || t.age[index] == -1) return;
  t.age[index] = -1;
  char d[16];
  TraceMessage(30, "RemoveFromInterestedParties", kTraceStringNumber,
               dotted_text(ntohl(t.address[index].sin_addr.s_addr), d), slot + 1);
  --t.count;
}

// Takes both address and port in host order, unlike AddToInterestedParties, whose port is already
// in network order. At most one entry can match, since add_one refuses duplicates.
void remove_party(int slot, uint32_t address, uint16_t port) {
  std::lock_guard<std::recursive_mutex> hold(mw().party_lock);
  party_table& t = g_parties[slot];
  for (int i = 0; i < kMaxParties; ++i) {
    if (t.age[i] != -1 && t.address[i].sin_addr.s_addr == htonl(address) && t.address[i].sin_port == htons(port)) {
      RemoveFromInterestedParties(slot, i);
      return;
    }
  }
}

// The address is compared as stored, so it must be in network order. Every port registered from
// that address is refreshed, on both adapters.
void RefreshInterestedParty(uint32_t address) {
  std::lock_guard<std::recursive_mutex> hold(mw().party_lock);
  for (party_table& t : g_parties)
    for (int i = 0; i < kMaxParties; ++i)
      if (t.age[i] != -1 && t.address[i].sin_addr.s_addr == address) t.age[i] = 0;
}

// Stores the message as the adapter's status first and then sends it; send_to_parties alone leaves
// the status untouched.
void SendToInterestedParties(const MeshmgrResponse& message, int slot) {
  if (slot != 0 && slot != 1) return;
  {
    std::lock_guard<std::recursive_mutex> hold(mw().status_lock);
    mw().adapters[slot].status = message;
  }
  send_to_parties(message, slot);
}

void send_to_parties(const MeshmgrResponse& message, int slot) {
  if (slot != 0 && slot != 1) return;
  unsigned char record[kFabricEventRecordSize];
  encode_event_record(message, record);
  std::lock_guard<std::recursive_mutex> hold(mw().party_lock);
  party_table& t = g_parties[slot];
  if (t.count == 0) return;
  for (int i = 0; i < kMaxParties; ++i) {
    if (t.age[i] == -1) continue;
    int n = qdwin::sendto(t.sock, record, sizeof record, 0, t.address[i]);
    char d[16];
    // A party that cannot be sent to is dropped at once. Removal only marks the entry free and
    // moves nothing, so the loop can go on.
    if (n == SOCKET_ERROR) {
      TraceMessage(4, "SendToInterestedParties", kTraceStringNumber, "sendto", static_cast<long>(get_last_error()));
      RemoveFromInterestedParties(slot, i);
    } else if (n > 0) {
      TraceMessage(12, "SendToInterestedParties", kTraceStringNumber,
                   dotted_text(ntohl(t.address[i].sin_addr.s_addr), d), ntohs(t.address[i].sin_port));
    }
  }
}

void age_parties(int slot) {
  std::lock_guard<std::recursive_mutex> hold(mw().party_lock);
  party_table& t = g_parties[slot];
  for (int i = 0; i < kMaxParties; ++i) {
    if (t.age[i] == -1) continue;
    // A new or refreshed party starts at 0 and is removed on pass number kAgeLimit unless it is
    // refreshed before that.
    if (++t.age[i] >= kAgeLimit) {
      char d[16];
      TraceMessage(51, "AgeInterestedParties", kTraceString, dotted_text(ntohl(t.address[i].sin_addr.s_addr), d), 0);
      RemoveFromInterestedParties(slot, i);
    }
  }
}

void close_parties(int slot) {
  std::lock_guard<std::recursive_mutex> hold(mw().party_lock);
  if (g_parties[slot].sock != INVALID_SOCKET) closesocket(g_parties[slot].sock);
  // Marks the socket as gone so that a second call does not close it again. The registrations
  // themselves stay in the table.
  g_parties[slot].sock = INVALID_SOCKET;
}

int party_count(int slot) {
  std::lock_guard<std::recursive_mutex> hold(mw().party_lock);
  return g_parties[slot].count;
}

// --- Definition files ---

bool sfd_name_ok(const char* name, size_t width) {
  // The name must end within its field before it is measured, because it may come from a
  // fixed-size record.
  if (!name || !terminated(name, width)) return false;
  std::string_view s = text_of(name, width);
  if (s.size() > 16) return false;
  // Separators would let a name reach outside the top directory. The unsigned type matters: as
  // signed values, bytes from 0x80 up would be negative and fail the test against 0x20.
  for (unsigned char c : s)
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return false;
  return true;
}

// Returns 1 only if exactly length bytes were read. A shorter file fails, while a longer one
// passes with its first length bytes. The topology name may come from a 128-byte field here, while
// WriteSFD takes one of kNameFieldSize.
int ReadSFD(const char* fabric, const char* topology, const char* install, void* buffer, size_t length) {
  std::string shown;
  if (!sfd_name_ok(fabric, kNameFieldSize) || !sfd_name_ok(topology, 128)) {
    TraceMessage(43, "ReadSFD", kTraceString, "(a name that cannot name a file)", 0);
    return 0;
  }
  const std::string path = sfd_path(fabric, topology, install, &shown);
  fhandle h = create_file(path.c_str(), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, false);
  uint32_t done = 0;
  bool ok = h && read_file(h, buffer, static_cast<uint32_t>(length), &done) && done == length;
  if (h) close_handle(h);
  if (!ok) {
    TraceMessage(43, "ReadSFD", kTraceString, shown.c_str(), 0);
    return 0;
  }
  TraceMessage(55, "ReadSFD", kTraceString, shown.c_str(), 0);
  return 1;
}

int WriteSFD(const char* fabric, const char* topology, const char* install, const void* record, size_t length) {
  std::string shown;
  if (!sfd_name_ok(fabric, kNameFieldSize) || !sfd_name_ok(topology, kNameFieldSize)) {
    TraceMessage(44, "WriteSFD", kTraceString, "(a name that cannot name a file)", 0);
    return 0;
  }
  const std::string path = sfd_path(fabric, topology, install, &shown);
  // CREATE_ALWAYS replaces an existing definition, and the share mode of 0 keeps others from
  // opening the file while it is written.
  fhandle h = create_file(path.c_str(), GENERIC_WRITE, 0, CREATE_ALWAYS, false);
  if (!h) {
    TraceMessage(44, "WriteSFD", kTraceString, shown.c_str(), 0);
    return 0;
  }
  uint32_t done = 0;
  bool ok = write_file(h, record, static_cast<uint32_t>(length), &done) && done == length;
  close_handle(h);
  if (!ok) {
    TraceMessage(44, "WriteSFD", kTraceString, shown.c_str(), 0);
    return 0;
  }
  return 1;
}

}  // namespace fsd
