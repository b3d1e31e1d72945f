// The service-processor wire formats, byte by byte: the driver packet the
// switch service exchanges with the driver library encldrv, the
// pass-through envelope that addresses one secondary device (the switch
// enclosure) by its three strings, and the Quillon frame, the enclosure's
// own command, reply and alert frame, with its checksum rule.  The bus
// interface, the enclosure devices, the stand-in driver and the alert text
// library all include this one definition.
//
// Any thread may call anything here; nothing keeps state.
//
// Results: every function that can fail returns 1 for success and 0 for
// failure, with one of the status codes below in *status.  No exceptions.
//
// Invariants of every decoder:
//   1. nothing is read beyond the length the caller gives;
//   2. a buffer shorter than its layout is refused with kSpBadPacket (104);
//   3. a string longer than its field, or one whose NUL lies beyond the
//      data, is refused with kSpBadPacket; outputs are then left as they
//      were or zeroed, never partly written past their fields.
//
// Nesting of the formats:
//
//   driver packet:  kind n d(LE16) status 0 | command code (n) | data (d)
//   pass-through:   [00] name\0 type\0 serial\0 | Quillon frame
//   Quillon frame:  L class data(L-2) checksum     (the L bytes after L sum to 0)
//   event data:     02 seq name\0 type\0 serial\0 | Quillon frame
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace sp {

// --- Status codes ------------------------------------------------------------

inline constexpr int kSpOk = 0;
inline constexpr int kSpNotOpen = 101;         // the driver is not open
inline constexpr int kSpNoRoom = 102;          // out of memory, or the caller's buffer too small
inline constexpr int kSpExchangeFailed = 103;  // the driver exchange failed; text: memory, text missing
inline constexpr int kSpBadPacket = 104;       // another kind, class or length than expected
inline constexpr int kSpBadLength = 105;       // a frame's length byte is wrong (text library)
inline constexpr int kSpBadChecksum = 106;     // checksum mismatch
inline constexpr int kSpEventFailed = 113;     // reading the next event failed; a failed 0x5C exchange
inline constexpr int kSpMissingArgument = 114; // missing argument (text library)
inline constexpr int kSpTooLong = 115;         // pass-through data longer than the buffer allows
inline constexpr int kSpRenamed = 117;         // the answering device reported another name (not a failure)
inline constexpr int kSpOtherDevice = 118;     // the reply came from another device
inline constexpr int kSpHasDevices = 119;      // the monitor already holds devices
inline constexpr int kSpReplyStatus = 121;     // the reply's status byte is not 0
inline constexpr int kSpNotEnclosure = 123;    // the alert is not from a switch enclosure
inline constexpr int kSpNoLibrary = 126;       // the driver library or an entry point is missing

// A short name of a status code ("not open", "checksum mismatch", ...), for
// traces; "unknown" for a code not listed above.
const char* status_name(int status);

// --- Driver packet (SPDriverPacket) -----------------------------------------

inline constexpr size_t kPacketKind = 0;
inline constexpr size_t kPacketCodeLength = 1;  // n
inline constexpr size_t kPacketDataLength = 2;  // d, little-endian 16 bits
inline constexpr size_t kPacketStatus = 4;
inline constexpr size_t kPacketReserved = 5;
inline constexpr size_t kPacketHeaderSize = 6;  // the command code follows

inline constexpr uint8_t kKindWrite = 0;   // request whose reply carries no data
inline constexpr uint8_t kKindQuery = 2;   // request whose reply carries data
inline constexpr uint8_t kKindReply = 4;
inline constexpr uint8_t kKindEvent = 5;

inline constexpr size_t kDriverBufferSize = 1024;  // the switch service's buffer
inline constexpr size_t kPassThroughReserve = 8;   // pass-through data at most buffer - 8

// Command codes of the primary service processor.
inline constexpr uint8_t kCmdListSecondary[] = {0x1C, 0x01};  // kind 2: device list
inline constexpr uint8_t kCmdListOther[] = {0x1B};            // kind 2: the second device list
inline constexpr uint8_t kCmdEnableEvents[] = {0x05, 0x02, 0x0E};  // kind 0, data 01
inline constexpr uint8_t kCmdPassThrough[] = {0x1C, 0x02};    // kind 2 query, kind 0 write

// The header view of a driver packet, decoded; host numbers.
struct SPDriverPacket {
  uint8_t kind = 0;
  uint8_t n = 0;       // length of the command code
  uint16_t d = 0;      // length of the data after the command code
  uint8_t status = 0;  // of a reply: 0 success
  const uint8_t* code = nullptr;  // n bytes, inside the caller's buffer
  const uint8_t* data = nullptr;  // d bytes, inside the caller's buffer
};

// Writes a request packet into buf (cap bytes): the header, the command
// code and the data; the rest of buf is left alone.  *len gets 6 + n + d.
// Fails with kSpNoRoom when it does not fit, kSpBadPacket when d > 0xFFFF.
int encode_packet(uint8_t kind, const uint8_t* code, size_t n, const uint8_t* data, size_t d,
                  uint8_t* buf, size_t cap, size_t* len, int* status);

// Reads a packet's header, code and data out of buf (cap bytes).  Fails
// with kSpBadPacket when the header, or 6 + n + d, lies beyond cap.
int decode_packet(const uint8_t* buf, size_t cap, SPDriverPacket* out, int* status);

// A reply: kind 4 (else 104) and status byte 0 (else 121).
int decode_reply(const uint8_t* buf, size_t cap, SPDriverPacket* out, int* status);

// An event: kind 5 (else 104).
int decode_event_packet(const uint8_t* buf, size_t cap, SPDriverPacket* out, int* status);

// --- Device records (SPDeviceRecord) ----------------------------------------

inline constexpr size_t kNameField = 17;    // 16 characters and the NUL
inline constexpr size_t kTypeField = 13;    // 12 characters and the NUL
inline constexpr size_t kSerialField = 13;  // 12 characters and the NUL
inline constexpr uint8_t kDeviceEnclosure = 2;  // the only type the service manages

struct SPDeviceRecord {
  uint8_t type;
  uint8_t second;             // kept, not interpreted
  char name[kNameField];
  char type_string[kTypeField];
  char serial[kSerialField];
};
static_assert(sizeof(SPDeviceRecord) == 45);
static_assert(offsetof(SPDeviceRecord, name) == 2);
static_assert(offsetof(SPDeviceRecord, type_string) == 19);
static_assert(offsetof(SPDeviceRecord, serial) == 32);
inline constexpr size_t kDeviceRecordSize = sizeof(SPDeviceRecord);

// The three strings that name a secondary device on the bus, each
// NUL-ended inside its field.
struct SPDeviceIds {
  char name[kNameField];
  char type_string[kTypeField];
  char serial[kSerialField];
};

// Decodes device-list reply data (d bytes: the count c, then c entries of
// two bytes and three NUL-ended strings).  *count gets c in every case in
// which the count byte could be read.  rec_bytes below c * 45 fails with
// kSpNoRoom (nothing written); an entry running past the data or a string
// longer than its field fails with kSpBadPacket.  On success the c * 45
// bytes of recs are zeroed, then filled.
int decode_device_list(const uint8_t* data, size_t d, SPDeviceRecord* recs, size_t rec_bytes,
                       uint32_t* count, int* status);

// Writes a device-list reply's data (the stand-in driver's side).  Fails
// with kSpNoRoom when it does not fit, kSpBadPacket for more than 255
// records or a string without its NUL inside its field.
int encode_device_list(const SPDeviceRecord* recs, size_t count, uint8_t* out, size_t cap,
                       size_t* len, int* status);

// --- Pass-through envelope ---------------------------------------------------

// Writes the envelope of a query (leading 00) or of a write (none): the
// three strings with their NULs, then the frame.  kSpBadPacket when a
// string has no NUL inside its field; kSpNoRoom when it does not fit.
int encode_passthrough(bool query, const SPDeviceIds& ids, const uint8_t* frame, size_t flen,
                       uint8_t* out, size_t cap, size_t* len, int* status);

// Reads a pass-through request (the stand-in driver's side: query says
// whether the leading 00 is there) or a reply (query false: the reply has
// no leading byte): the three strings, then the frame (its bytes up to the
// end of the data; *frame points inside data).
int decode_passthrough(bool query, const uint8_t* data, size_t d, SPDeviceIds* ids,
                       const uint8_t** frame, size_t* flen, int* status);

// --- Event data --------------------------------------------------------------

inline constexpr uint8_t kEventSecondary = 2;  // byte 0 of a secondary device's event

struct SPEvent {
  uint8_t source = 0;     // byte 0; only kEventSecondary events carry the rest
  uint8_t sequence = 0;   // byte 1
  SPDeviceIds ids{};
  const uint8_t* frame = nullptr;  // inside the caller's data
  size_t frame_length = 0;
};

// Decodes event data.  An event whose byte 0 is not 2 succeeds with only
// source set (the caller ignores it).  A secondary event shorter than its
// layout, or with an overlong string, fails with kSpBadPacket.
int decode_event(const uint8_t* data, size_t d, SPEvent* out, int* status);

// Writes a secondary device's event data (the stand-in driver's side).
int encode_event(uint8_t sequence, const SPDeviceIds& ids, const uint8_t* frame, size_t flen,
                 uint8_t* out, size_t cap, size_t* len, int* status);

// --- Quillon frames (SPAlertPacket) -----------------------------------------

inline constexpr uint8_t kClassStatus = 0x55;     // system status
inline constexpr uint8_t kClassPresence = 0xC5;   // component presence
inline constexpr uint8_t kClassFans = 0x0F;
inline constexpr uint8_t kClassTemperatures = 0x0E;
inline constexpr uint8_t kClassPower = 0x05;
inline constexpr uint8_t kClassSupplies = 0x06;   // supply status
inline constexpr uint8_t kClassBoardLevel = 0x5C;
inline constexpr uint8_t kClassPending = 0xC1;    // pending summary
inline constexpr uint8_t kClassPowerSwitch = 0x50;  // 'P', write
inline constexpr uint8_t kClassName = 0x5A;         // 'Z', write

inline constexpr size_t kMaxFrameSize = 1 + 255;  // the length byte and L bytes
inline constexpr size_t kMaxEnclosureName = 16;

// The checksum of bytes: (256 - sum mod 256) mod 256, so that the bytes
// and their checksum add up to 0 modulo 256.
uint8_t checksum(const uint8_t* bytes, size_t n);

// The value L of a reply or alert frame of a class (0x55: 5, 0xC5: 4,
// 0x0F: 12, 0x0E: 7, 0x05: 5, 0x06: 6, 0x5C: 4, 0xC1: 6); 0 for a class
// that has no reply layout.
uint8_t reply_length(uint8_t cls);

// Whether a class arrives as an enclosure alert (0x05, 0x06, 0x0E, 0x0F,
// 0x55, 0xC1).
bool is_alert_class(uint8_t cls);

// Checks a received frame of avail bytes: L at least 2 and L + 1 <= avail
// (else kSpBadPacket), then the checksum (else kSpBadChecksum).  Bytes
// after the frame are not read.
int check_frame(const uint8_t* frame, size_t avail, int* status);

// check_frame, and the frame's class and L as a reply of that class (else
// kSpBadPacket).  The frame's class must be cls.
int check_reply_frame(uint8_t cls, const uint8_t* frame, size_t avail, int* status);

// Writes L, class, data and checksum; *len gets n + 3.  kSpBadPacket for
// more than 253 data bytes, kSpNoRoom when it does not fit.
int make_frame(uint8_t cls, const uint8_t* data, size_t n, uint8_t* out, size_t cap, size_t* len,
               int* status);

// The request frame of a query: 02 class checksum (three bytes).
void query_frame(uint8_t cls, uint8_t out[3]);

// The power write: 03 50 01 AF (on) or 03 50 00 B0 (off).
void power_frame(bool on, uint8_t out[4]);

// The name write: L 5A name ck with L = length + 2.  A name of more than 16
// characters, or an empty one, fails with kSpBadPacket.
int name_frame(const char* name, uint8_t* out, size_t cap, size_t* len, int* status);

// --- Reply fields ------------------------------------------------------------
// The data bytes of a reply are d0, d1, ... after the class byte: data_byte
// (frame, i) is frame[2 + i].  Callers check the frame first.

inline uint8_t data_byte(const uint8_t* frame, size_t i) { return frame[2 + i]; }

// Fan speed i (0: 1A, 1: 2A, 2: 1B, 3: 2B) of a class 0x0F frame, in rpm,
// high byte first.
uint16_t fan_speed(const uint8_t* frame, int i);

// A class 0x5C board byte: bit 0x02 means no level (returns false), else
// *level = 7 - ((byte >> 3) & 7).
bool board_level(uint8_t byte, int* level);

}  // namespace sp
