// The switch tools' wire formats: the console-service protocol (discovery
// hello, fabric definition, command request and response, event record)
// and the switch-manager pipe protocol (request, message, node entry),
// with their code tables.  The console, the switch service and the switch
// manager stand-in all include this one definition.
//
// Any thread may call anything here; nothing keeps state.
//
// Byte orders on the wire:
//   - integers are little-endian;
//   - FsdRequest.eventport is big-endian (network order);
//   - the node entries' switchIP and externalIP are in network order (first
//     octet in the lowest-addressed byte);
//   - the other IPv4 addresses (origin, consoleaddr, exaddr, swaddr) are
//     little-endian numbers whose most significant byte is the first octet.
// In the host structs below every IPv4 address is such a number (first
// octet most significant) and every port a plain host number, whatever
// its wire order: encode and decode do the conversions.
//
// Text fields are 8-bit, NUL-terminated inside their fixed width.  Host
// structs keep them as the raw field bytes, so that a message passed on is
// sent byte for byte as it came; set_text() writes a text and zeroes the
// rest of its field, text_of() reads one without leaving the field.
//
// Decoding refuses (returns false, output untouched) a buffer shorter than
// the layout; bytes past the layout are not read.  A switch-manager
// message's node_count and node_index are kept as received (they travel on
// unchanged); nodes_used() and node_at() are the bounded readers: at most
// 15 entries, and an index of 15 or more reads as an all-zero entry.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>

namespace fsd {

// --- Sizes -----------------------------------------------------------------

inline constexpr size_t kHelloRequestSize = 12;
inline constexpr size_t kHelloResponseSize = 364;
inline constexpr size_t kSfdSize = 256;
inline constexpr size_t kFsdRequestSize = 376;
inline constexpr size_t kFsdResponseSize = 1004;
inline constexpr size_t kMeshmgrRequestSize = 136;
inline constexpr size_t kMeshmgrResponseSize = 984;
inline constexpr size_t kNodeEntrySize = 48;
inline constexpr size_t kFabricEventRecordSize = 264;  // the message before its node entries
inline constexpr size_t kMessageRecordSize = 152;

inline constexpr int kMaxNodeEntries = 15;     // node entries of a switch-manager message
inline constexpr int kMaxRequestNodes = 14;    // node numbers of a request
inline constexpr int kMaxMessageArgs = 4;      // arguments of a message record
inline constexpr size_t kMessageArgValueSize = 32;
inline constexpr size_t kNameFieldSize = 17;   // fabric, topology, backup, primary names
inline constexpr size_t kComputerNameSize = 20;
inline constexpr size_t kChipDataSize = 80;
inline constexpr size_t kConfigureNameSize = 20;  // ConfigureFabricName's wider fabricname

inline constexpr uint16_t kDefaultDiscoveryPort = 6745;

// The discovery port, which both ends use: the port of the service entry
// "meshwatch" with protocol "udp" (the product's services file, then the
// system's: qdwin/winsock.h), else kDefaultDiscoveryPort.  A host number.
uint16_t discovery_port();

// --- Code tables -----------------------------------------------------------

// HelloPacket ids.
inline constexpr uint16_t kHelloRequestId = 1;
inline constexpr uint16_t kHelloResponseId = 2;

// HelloPacket flags.
inline constexpr uint16_t kHelloUnicast = 0x8000;      // request: sent to a listed address
inline constexpr uint16_t kHelloHasSfd = 0x8000;       // response: sfd holds the definition
inline constexpr uint16_t kHelloReachesSp = 0x4000;    // response: service processor reached
inline constexpr uint16_t kHelloPrimary = 0x1000;      // response: this node is primary

// FsdRequest types; the response's id is the type + 1.
enum FsdCommand : uint16_t {
  kStartFabric = 3,
  kMonitor = 5,
  kEndMonitor = 7,
  kGetFabricStatus = 9,
  kConfigureFabricName = 11,
  kStopFabric = 13,
  kQuiesceFabric = 15,
  kFence = 17,
  kUnFence = 19,
};
inline constexpr uint16_t kFwdStoreSfd = 0x8000;        // FsdRequest.fwdflags
inline constexpr uint16_t kResponseHasStatus = 0x8000;  // FsdResponse.flags

// FsdResponse.status.
enum FsdStatus : uint32_t {
  kStatusSuccess = 0,
  kStatusCommandErr = 1,
  kStatusConnectErr = 2,  // made by the console itself, never sent
  kStatusSendErr = 3,
  kStatusRecvErr = 4,
};

// FsdResponse.ecode with status 1 (the switch service's failure codes).
enum FsdError : int16_t {
  kSwitchNameLen = -2,
  kJackNameLen = -3,
  kNodeNameLen = -4,
  kNodeNameType = -5,
  kPipeNotOpen = -6,
  kTooManyNodes = -7,
  kBadSnn = -8,
  kNotAuthorized = -9,
  kBadIndex = -10,
  kTopologyNameLen = -11,
  kWriteFileError = -12,
  kTimedOut = -13,
  kReadFileError = -14,
  kFabricActive = -15,
};

// MeshmgrRequest.command and Meshmgr_response.command.
enum MeshmgrCommand : uint32_t {
  kResignPrimary = 0,
  kStartCluster = 1,
  kQuiesce = 2,
  kFenceNodes = 3,
  kUnfenceNodes = 4,
  kGetClusterStatus = 5,
  kNoCommand = 6,
};

// Meshmgr_response.completion.
enum MeshmgrCompletion : uint32_t {
  kSuccess = 0,
  kFail = 1,
  kMessage = 2,
  kNotPrimary = 3,
};

// Meshmgr_response.msgtype.
enum MeshmgrMsgType : uint32_t {
  kAbort = 1,
  kError = 2,
  kPersonality = 3,
  kNodeChange = 4,
  kLinkChange = 5,
  kCommand = 6,
  kHeartbeat = 7,
  kTakeover = 8,
};

inline constexpr uint32_t kAlertSeq = 0xFFFFFFFF;  // seq of an alert record

// Message record argument kinds.
enum MessageArgKind : uint32_t {
  kArgInt = 1,
  kArgInt2 = 2,
  kArgChar = 3,
  kArgString = 4,
  kArgEnglishString = 5,
};

// The names of the codes, as the trace log and the console print them; a
// code outside its table gives its decimal number.
std::string command_name(uint32_t command);       // "RESIGNPRIMARY" ... "NOCOMMAND"
std::string completion_name(uint32_t completion); // "SUCCESS" ... "NOTPRIMARY"
std::string msgtype_name(uint32_t msgtype);       // "ABORT" ... "TAKEOVER"
std::string ecode_name(int16_t ecode);            // "SWITCHNAMELEN" ... "FABRICACTIVE"

// --- Text fields -----------------------------------------------------------

// The text of a field: its bytes up to the first NUL, never past the field.
std::string_view text_of(const char* field, size_t width);
template <size_t N>
std::string_view text_of(const char (&field)[N]) {
  return text_of(field, N);
}
// Whether the field holds a NUL (an unterminated field is a fault of its sender).
bool terminated(const char* field, size_t width);
template <size_t N>
bool terminated(const char (&field)[N]) {
  return terminated(field, N);
}
// Writes text and a NUL, zeroes the rest of the field.  False (field
// untouched) when the text and its NUL do not fit.
bool set_text(char* field, size_t width, std::string_view text);
template <size_t N>
bool set_text(char (&field)[N], std::string_view text) {
  return set_text(field, N, text);
}

// --- Console-service protocol -----------------------------------------------

// HelloPacket, request (id 1, 12 bytes, console to services).
struct HelloRequest {
  uint16_t id = kHelloRequestId;
  uint16_t length = kHelloRequestSize;
  uint16_t flags = 0;
  uint16_t port = 0;    // console's response port
  uint32_t origin = 0;  // 0 from a console; the answering address once set
};

// sfd, the switch fabric definition record (256 bytes).
struct Sfd {
  uint32_t header = 1;
  uint32_t switchboard1 = 0;
  uint32_t switchboard2 = 0;
  uint32_t stamp = 0;  // seconds since 1970-01-01 UTC
  char fabricname[kNameFieldSize] = {};
  char topologyname[kNameFieldSize] = {};
  char chip1data[kChipDataSize] = {};
  char chip2data[kChipDataSize] = {};
  unsigned char reserved[46] = {};
};

// HelloPacket, response (id 2, 364 bytes, one per active adapter).
struct HelloResponse {
  uint16_t id = kHelloResponseId;
  uint16_t length = kHelloResponseSize;
  uint16_t flags = 0;
  uint16_t port = 0;   // the service's command port
  uint32_t spare = 0;
  uint32_t completion_code = 0;
  char computername[kComputerNameSize] = {};
  uint32_t numadapters = 0;
  uint32_t exaddr = 0;
  uint32_t swaddr = 0;
  char fabric[kComputerNameSize] = {};
  char primary[kComputerNameSize] = {};
  uint32_t slot = 0;
  uint32_t number = 0;  // adapter number, 1 or 2
  uint32_t snn = 0;
  uint32_t fence = 0;
  uint32_t timed = 0;
  Sfd sfd;  // sent only with kHelloHasSfd in flags: 256 zero bytes without
};

// FsdRequest (376 bytes, console to service over TCP, and between services).
struct FsdRequest {
  uint16_t type = 0;
  uint16_t length = kFsdRequestSize;
  uint16_t adapter = 0;
  uint16_t primary = 0;
  uint16_t eventport = 0;  // host number; big-endian on the wire
  uint16_t nodecount = 0;
  uint16_t backupadapter = 0;
  uint16_t fwdflags = 0;
  uint16_t primaryport = 0;
  uint16_t reserved18 = 0;
  uint32_t consoleaddr = 0;
  uint32_t Seq = 0;
  uint32_t nodes[kMaxRequestNodes] = {};
  Sfd sfd;
  char fabricname[kNameFieldSize] = {};
  char backupname[kNameFieldSize] = {};
  uint16_t reserved374 = 0;
};

// ConfigureFabricName's fabricname spans 20 bytes (offsets 340 to 359),
// into the first three bytes of backupname.
std::string configure_name(const FsdRequest& r, bool* is_terminated = nullptr);
// Writes the 20-byte name (at most 19 characters and a NUL); false when too long.
bool set_configure_name(FsdRequest* r, std::string_view name);

// The message record that an ERROR message and an alert carry at offset 24.
struct MessageArg {
  uint32_t kind = 0;
  unsigned char value[kMessageArgValueSize] = {};  // raw: an integer or a text
};
struct MessageRecord {
  uint32_t id = 0;
  uint32_t argc = 0;  // as received; args_used() bounds it
  MessageArg args[kMaxMessageArgs];
  int args_used() const { return argc > kMaxMessageArgs ? kMaxMessageArgs : static_cast<int>(argc); }
};

// --- Switch-manager pipe protocol ----------------------------------------

// MeshmgrRequest (136 bytes, service to switch manager).
struct MeshmgrRequest {
  uint32_t command = 0;
  uint32_t stop = 0;
  uint32_t seq = 0;
  uint32_t backupadapter = 0;
  uint32_t primary = 0;
  uint16_t primaryport = 0;
  uint16_t reserved22 = 0;
  uint32_t nodecount = 0;
  uint32_t nodes[kMaxRequestNodes] = {};
  char fabricname[kNameFieldSize] = {};
  char backupname[kNameFieldSize] = {};
  char topologyname[kNameFieldSize] = {};
  unsigned char reserved135 = 0;
};

// Node entry (48 bytes) of a switch-manager message.
struct NodeEntry {
  uint32_t type = 0;
  uint32_t number = 0;
  uint32_t fenced = 0;
  uint32_t adapternum = 0;
  uint32_t slotnum = 0;
  uint32_t switchIP = 0;    // first octet most significant; network order on the wire
  uint32_t externalIP = 0;  // likewise
  char name[kComputerNameSize] = {};
};

// Meshmgr_response (984 bytes, switch manager to service; also built by the
// service: lost-contact, exit and alert records).
struct MeshmgrResponse {
  uint32_t command = kNoCommand;
  uint32_t completion = kSuccess;
  uint32_t seq = 0;
  uint32_t msgtype = 0;
  uint32_t primary = 0;
  unsigned char unread20[4] = {};
  MessageRecord message;  // offset 24
  char switchfabric_name[kNameFieldSize] = {};
  unsigned char unread193[17] = {};
  char topology_name[kNameFieldSize] = {};
  char primary_name[kNameFieldSize] = {};
  uint32_t link_status = 0;
  uint32_t node_count = 0;  // as received; nodes_used() bounds it
  uint32_t link_count = 0;
  uint32_t node_index = 0;  // as received; own_entry() bounds it
  uint32_t node_adapternum = 0;
  NodeEntry nodes[kMaxNodeEntries];

  int nodes_used() const {
    return node_count > kMaxNodeEntries ? kMaxNodeEntries : static_cast<int>(node_count);
  }
  // The entry at index; an all-zero entry for an index of 15 or more.
  NodeEntry node_at(uint32_t index) const {
    return index < static_cast<uint32_t>(kMaxNodeEntries) ? nodes[index] : NodeEntry{};
  }
  NodeEntry own_entry() const { return node_at(node_index); }
};

// FsdResponse (1004 bytes, service to console over TCP).
struct FsdResponse {
  uint16_t id = 0;
  uint16_t length = kFsdResponseSize;
  uint32_t Seq = 0;
  uint32_t status = kStatusSuccess;
  uint16_t flags = 0;
  int16_t ecode = 0;
  MeshmgrResponse message;
  uint32_t reserved1000 = 0;
};

// --- Encode and decode -----------------------------------------------------
// encode_* writes exactly the layout's size to out; decode_* reads a buffer
// of len bytes and returns false (out untouched) when len is shorter than
// the layout.

void encode_hello_request(const HelloRequest& h, unsigned char out[kHelloRequestSize]);
bool decode_hello_request(const void* data, size_t len, HelloRequest* out);

void encode_hello_response(const HelloResponse& h, unsigned char out[kHelloResponseSize]);
bool decode_hello_response(const void* data, size_t len, HelloResponse* out);

void encode_sfd(const Sfd& s, unsigned char out[kSfdSize]);
bool decode_sfd(const void* data, size_t len, Sfd* out);

void encode_fsd_request(const FsdRequest& r, unsigned char out[kFsdRequestSize]);
bool decode_fsd_request(const void* data, size_t len, FsdRequest* out);

void encode_fsd_response(const FsdResponse& r, unsigned char out[kFsdResponseSize]);
bool decode_fsd_response(const void* data, size_t len, FsdResponse* out);

void encode_meshmgr_request(const MeshmgrRequest& r, unsigned char out[kMeshmgrRequestSize]);
bool decode_meshmgr_request(const void* data, size_t len, MeshmgrRequest* out);

void encode_meshmgr_response(const MeshmgrResponse& m, unsigned char out[kMeshmgrResponseSize]);
bool decode_meshmgr_response(const void* data, size_t len, MeshmgrResponse* out);

// The FabricEventRecord: the message's first 264 bytes.  Decoding one gives
// a message whose node entries are all zero.
void encode_event_record(const MeshmgrResponse& m, unsigned char out[kFabricEventRecordSize]);
bool decode_event_record(const void* data, size_t len, MeshmgrResponse* out);

void encode_node_entry(const NodeEntry& e, unsigned char out[kNodeEntrySize]);
bool decode_node_entry(const void* data, size_t len, NodeEntry* out);

void encode_message_record(const MessageRecord& m, unsigned char out[kMessageRecordSize]);
bool decode_message_record(const void* data, size_t len, MessageRecord* out);

// The first 16-bit word of a datagram or request (id/type): the receiver's
// dispatch word; false when fewer than 2 bytes came.
bool first_word(const void* data, size_t len, uint16_t* out);

// --- The layouts, byte by byte -------------------------------------------
// Each wire struct is made of byte arrays only (no padding, alignment 1):
// its offsetof values are the layout's offsets, asserted below.
namespace wire {

using u8 = unsigned char;

struct HelloRequest {
  u8 id[2], length[2], flags[2], port[2], origin[4];
};

struct Sfd {
  u8 header[4], switchboard1[4], switchboard2[4], stamp[4];
  u8 fabricname[17], topologyname[17], chip1data[80], chip2data[80], reserved[46];
};

struct HelloResponse {
  u8 id[2], length[2], flags[2], port[2], spare[4], completion_code[4];
  u8 computername[20], numadapters[4], exaddr[4], swaddr[4];
  u8 fabric[20], primary[20];
  u8 slot[4], number[4], snn[4], fence[4], timed[4];
  u8 sfd[256];
};

struct FsdRequest {
  u8 type[2], length[2], adapter[2], primary[2], eventport[2], nodecount[2];
  u8 backupadapter[2], fwdflags[2], primaryport[2], reserved18[2];
  u8 consoleaddr[4], Seq[4], nodes[14][4];
  u8 sfd[256];
  u8 fabricname[17], backupname[17], reserved374[2];
};

struct MessageArg {
  u8 kind[4], value[32];
};
struct MessageRecord {
  u8 id[4], argc[4];
  MessageArg args[4];
};

struct MeshmgrRequest {
  u8 command[4], stop[4], seq[4], backupadapter[4], primary[4];
  u8 primaryport[2], reserved22[2], nodecount[4], nodes[14][4];
  u8 fabricname[17], backupname[17], topologyname[17], reserved135[1];
};

struct NodeEntry {
  u8 type[4], number[4], fenced[4], adapternum[4], slotnum[4];
  u8 switchIP[4], externalIP[4], name[20];
};

struct MeshmgrResponse {
  u8 command[4], completion[4], seq[4], msgtype[4], primary[4], unread20[4];
  MessageRecord message;
  u8 switchfabric_name[17], unread193[17], topology_name[17], primary_name[17];
  u8 link_status[4], node_count[4], link_count[4], node_index[4], node_adapternum[4];
  NodeEntry nodes[15];
};

struct FsdResponse {
  u8 id[2], length[2], Seq[4], status[4], flags[2], ecode[2];
  MeshmgrResponse message;
  u8 reserved1000[4];
};

#define FSD_AT(T, f, off, width)          \
  static_assert(offsetof(T, f) == (off)); \
  static_assert(sizeof(T::f) == (width))

static_assert(sizeof(HelloRequest) == kHelloRequestSize);
FSD_AT(HelloRequest, id, 0, 2);
FSD_AT(HelloRequest, length, 2, 2);
FSD_AT(HelloRequest, flags, 4, 2);
FSD_AT(HelloRequest, port, 6, 2);
FSD_AT(HelloRequest, origin, 8, 4);

static_assert(sizeof(Sfd) == kSfdSize);
FSD_AT(Sfd, header, 0, 4);
FSD_AT(Sfd, switchboard1, 4, 4);
FSD_AT(Sfd, switchboard2, 8, 4);
FSD_AT(Sfd, stamp, 12, 4);
FSD_AT(Sfd, fabricname, 16, 17);
FSD_AT(Sfd, topologyname, 33, 17);
FSD_AT(Sfd, chip1data, 50, 80);
FSD_AT(Sfd, chip2data, 130, 80);
FSD_AT(Sfd, reserved, 210, 46);

static_assert(sizeof(HelloResponse) == kHelloResponseSize);
FSD_AT(HelloResponse, id, 0, 2);
FSD_AT(HelloResponse, length, 2, 2);
FSD_AT(HelloResponse, flags, 4, 2);
FSD_AT(HelloResponse, port, 6, 2);
FSD_AT(HelloResponse, spare, 8, 4);
FSD_AT(HelloResponse, completion_code, 12, 4);
FSD_AT(HelloResponse, computername, 16, 20);
FSD_AT(HelloResponse, numadapters, 36, 4);
FSD_AT(HelloResponse, exaddr, 40, 4);
FSD_AT(HelloResponse, swaddr, 44, 4);
FSD_AT(HelloResponse, fabric, 48, 20);
FSD_AT(HelloResponse, primary, 68, 20);
FSD_AT(HelloResponse, slot, 88, 4);
FSD_AT(HelloResponse, number, 92, 4);
FSD_AT(HelloResponse, snn, 96, 4);
FSD_AT(HelloResponse, fence, 100, 4);
FSD_AT(HelloResponse, timed, 104, 4);
FSD_AT(HelloResponse, sfd, 108, 256);

static_assert(sizeof(FsdRequest) == kFsdRequestSize);
FSD_AT(FsdRequest, type, 0, 2);
FSD_AT(FsdRequest, length, 2, 2);
FSD_AT(FsdRequest, adapter, 4, 2);
FSD_AT(FsdRequest, primary, 6, 2);
FSD_AT(FsdRequest, eventport, 8, 2);
FSD_AT(FsdRequest, nodecount, 10, 2);
FSD_AT(FsdRequest, backupadapter, 12, 2);
FSD_AT(FsdRequest, fwdflags, 14, 2);
FSD_AT(FsdRequest, primaryport, 16, 2);
FSD_AT(FsdRequest, reserved18, 18, 2);
FSD_AT(FsdRequest, consoleaddr, 20, 4);
FSD_AT(FsdRequest, Seq, 24, 4);
FSD_AT(FsdRequest, nodes, 28, 56);
FSD_AT(FsdRequest, sfd, 84, 256);
FSD_AT(FsdRequest, fabricname, 340, 17);
FSD_AT(FsdRequest, backupname, 357, 17);
FSD_AT(FsdRequest, reserved374, 374, 2);
static_assert(offsetof(FsdRequest, fabricname) + kConfigureNameSize == 360);

static_assert(sizeof(MessageArg) == 36);
static_assert(sizeof(MessageRecord) == kMessageRecordSize);
FSD_AT(MessageRecord, id, 0, 4);
FSD_AT(MessageRecord, argc, 4, 4);
FSD_AT(MessageRecord, args, 8, 144);

static_assert(sizeof(MeshmgrRequest) == kMeshmgrRequestSize);
FSD_AT(MeshmgrRequest, command, 0, 4);
FSD_AT(MeshmgrRequest, stop, 4, 4);
FSD_AT(MeshmgrRequest, seq, 8, 4);
FSD_AT(MeshmgrRequest, backupadapter, 12, 4);
FSD_AT(MeshmgrRequest, primary, 16, 4);
FSD_AT(MeshmgrRequest, primaryport, 20, 2);
FSD_AT(MeshmgrRequest, reserved22, 22, 2);
FSD_AT(MeshmgrRequest, nodecount, 24, 4);
FSD_AT(MeshmgrRequest, nodes, 28, 56);
FSD_AT(MeshmgrRequest, fabricname, 84, 17);
FSD_AT(MeshmgrRequest, backupname, 101, 17);
FSD_AT(MeshmgrRequest, topologyname, 118, 17);
FSD_AT(MeshmgrRequest, reserved135, 135, 1);

static_assert(sizeof(NodeEntry) == kNodeEntrySize);
FSD_AT(NodeEntry, type, 0, 4);
FSD_AT(NodeEntry, number, 4, 4);
FSD_AT(NodeEntry, fenced, 8, 4);
FSD_AT(NodeEntry, adapternum, 12, 4);
FSD_AT(NodeEntry, slotnum, 16, 4);
FSD_AT(NodeEntry, switchIP, 20, 4);
FSD_AT(NodeEntry, externalIP, 24, 4);
FSD_AT(NodeEntry, name, 28, 20);

static_assert(sizeof(MeshmgrResponse) == kMeshmgrResponseSize);
FSD_AT(MeshmgrResponse, command, 0, 4);
FSD_AT(MeshmgrResponse, completion, 4, 4);
FSD_AT(MeshmgrResponse, seq, 8, 4);
FSD_AT(MeshmgrResponse, msgtype, 12, 4);
FSD_AT(MeshmgrResponse, primary, 16, 4);
FSD_AT(MeshmgrResponse, unread20, 20, 4);
FSD_AT(MeshmgrResponse, message, 24, 152);
FSD_AT(MeshmgrResponse, switchfabric_name, 176, 17);
FSD_AT(MeshmgrResponse, unread193, 193, 17);
FSD_AT(MeshmgrResponse, topology_name, 210, 17);
FSD_AT(MeshmgrResponse, primary_name, 227, 17);
FSD_AT(MeshmgrResponse, link_status, 244, 4);
FSD_AT(MeshmgrResponse, node_count, 248, 4);
FSD_AT(MeshmgrResponse, link_count, 252, 4);
FSD_AT(MeshmgrResponse, node_index, 256, 4);
FSD_AT(MeshmgrResponse, node_adapternum, 260, 4);
FSD_AT(MeshmgrResponse, nodes, 264, 720);
static_assert(offsetof(MeshmgrResponse, nodes) == kFabricEventRecordSize);
static_assert(offsetof(MeshmgrResponse, nodes) + 14 * kNodeEntrySize == 936);  // the last 48

static_assert(sizeof(FsdResponse) == kFsdResponseSize);
FSD_AT(FsdResponse, id, 0, 2);
FSD_AT(FsdResponse, length, 2, 2);
FSD_AT(FsdResponse, Seq, 4, 4);
FSD_AT(FsdResponse, status, 8, 4);
FSD_AT(FsdResponse, flags, 12, 2);
FSD_AT(FsdResponse, ecode, 14, 2);
FSD_AT(FsdResponse, message, 16, 984);
FSD_AT(FsdResponse, reserved1000, 1000, 4);

#undef FSD_AT

}  // namespace wire

}  // namespace fsd
