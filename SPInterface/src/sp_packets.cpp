// The service-processor wire formats: encoders and bounded decoders of the
// driver packet, the device list, the pass-through envelope, the event data
// and the Quillon frame.
#include "sp/sp_packets.h"

#include <string.h>

#include "sp_result.h"

namespace sp {

namespace {

int ok(int* status) {
  *status = kSpOk;
  return 1;
}

// Reads one NUL-ended string at data[*pos] (d bytes in all) into a field
// of width bytes.  Fails when the NUL lies beyond the data or beyond the
// field.
bool read_string(const uint8_t* data, size_t d, size_t* pos, char* field, size_t width) {
  const size_t start = *pos;
  // Also keeps d - start below from wrapping around.
  if (start >= d) return false;
  const void* nul = memchr(data + start, 0, d - start);
  if (nul == nullptr) return false;
  const size_t n = static_cast<size_t>(static_cast<const uint8_t*>(nul) - (data + start));
  // The NUL needs room too: a field of width 4 takes at most 3 characters. *pos moves only after a
  // successful copy, so a failure leaves it at the start of the string.
  if (n + 1 > width) return false;
  memcpy(field, data + start, n + 1);
  *pos = start + n + 1;
  return true;
}

// Length of a field's string, or width when it holds no NUL.
size_t field_length(const char* field, size_t width) {
  const void* nul = memchr(field, 0, width);
  return nul ? static_cast<size_t>(static_cast<const char*>(nul) - field) : width;
}

// Appends a field's string with its NUL; false when it has no NUL inside
// its field (bad) or does not fit (room).
bool put_string(const char* field, size_t width, uint8_t* out, size_t cap, size_t* pos,
                int* why) {
  const size_t n = field_length(field, width);
  // field_length returns width only when no NUL was found, so a string filling its whole field is
  // refused rather than sent unterminated.
  if (n == width) {
    *why = kSpBadPacket;
    return false;
  }
  if (*pos + n + 1 > cap) {
    *why = kSpNoRoom;
    return false;
  }
  memcpy(out + *pos, field, n + 1);
  *pos += n + 1;
  return true;
}

// The wire order is name, type string, serial, and put_ids must match it. A failure can leave the
// earlier fields filled, so callers decode into a local first.
bool read_ids(const uint8_t* data, size_t d, size_t* pos, SPDeviceIds* ids) {
  return read_string(data, d, pos, ids->name, kNameField) &&
         read_string(data, d, pos, ids->type_string, kTypeField) &&
         read_string(data, d, pos, ids->serial, kSerialField);
}

bool put_ids(const SPDeviceIds& ids, uint8_t* out, size_t cap, size_t* pos, int* why) {
  return put_string(ids.name, kNameField, out, cap, pos, why) &&
         put_string(ids.type_string, kTypeField, out, cap, pos, why) &&
         put_string(ids.serial, kSerialField, out, cap, pos, why);
}

}  // namespace

const char* status_name(int status) {
  switch (status) {
    case kSpOk: return "success";
    case kSpNotOpen: return "driver not open";
    case kSpNoRoom: return "no room";
    case kSpExchangeFailed: return "exchange failed";
    case kSpBadPacket: return "unexpected packet";
    case kSpBadLength: return "wrong length byte";
    case kSpBadChecksum: return "checksum mismatch";
    case kSpEventFailed: return "event read failed";
    case kSpMissingArgument: return "missing argument";
    case kSpTooLong: return "pass-through data too long";
    case kSpRenamed: return "device renamed";
    case kSpOtherDevice: return "reply from another device";
    case kSpHasDevices: return "monitor holds devices";
    case kSpReplyStatus: return "reply status not 0";
    case kSpNotEnclosure: return "not a switch enclosure";
    case kSpNoLibrary: return "driver library missing";
    default: return "unknown";
  }
}

// --- Driver packet -----------------------------------------------------------

int encode_packet(uint8_t kind, const uint8_t* code, size_t n, const uint8_t* data, size_t d,
                  uint8_t* buf, size_t cap, size_t* len, int* status) {
  // The code length has one byte in the header and the data length two, hence the limits 255 and
  // 65535.
  if (n > 0xFF || d > 0xFFFF) return fail(status, kSpBadPacket);
  const size_t total = kPacketHeaderSize + n + d;
  if (total > cap) return fail(status, kSpNoRoom);
  buf[kPacketKind] = kind;
  buf[kPacketCodeLength] = static_cast<uint8_t>(n);
  // Low byte first: d = 300 (0x012C) is stored as 0x2C, 0x01, and decode_packet rebuilds it as
  // 0x2C | 0x01 << 8.
  buf[kPacketDataLength] = static_cast<uint8_t>(d & 0xFF);
  buf[kPacketDataLength + 1] = static_cast<uint8_t>(d >> 8);
  buf[kPacketStatus] = 0;
  buf[kPacketReserved] = 0;
  // The guards let callers pass a null pointer with a zero length, which memcpy itself does not
  // permit.
  if (n) memcpy(buf + kPacketHeaderSize, code, n);
  if (d) memcpy(buf + kPacketHeaderSize + n, data, d);
  *len = total;
  return ok(status);
}

// cap is the size of the buffer, not of the message, so bytes beyond the packet are accepted and
// ignored. The code and data pointers in out refer into buf and last only as long as it does; out
// is untouched on failure.
int decode_packet(const uint8_t* buf, size_t cap, SPDriverPacket* out, int* status) {
  if (cap < kPacketHeaderSize) return fail(status, kSpBadPacket);
  SPDriverPacket p;
  p.kind = buf[kPacketKind];
  p.n = buf[kPacketCodeLength];
  p.d = static_cast<uint16_t>(buf[kPacketDataLength] | buf[kPacketDataLength + 1] << 8);
  p.status = buf[kPacketStatus];
  // Checked before the pointers are formed, so code and data lie wholly inside buf for any lengths
  // the header claims.
  if (kPacketHeaderSize + p.n + size_t{p.d} > cap) return fail(status, kSpBadPacket);
  p.code = buf + kPacketHeaderSize;
  p.data = buf + kPacketHeaderSize + p.n;
  *out = p;
  return ok(status);
}

int decode_reply(const uint8_t* buf, size_t cap, SPDriverPacket* out, int* status) {
  SPDriverPacket p;
  if (!decode_packet(buf, cap, &p, status)) return 0;
  if (p.kind != kKindReply) return fail(status, kSpBadPacket);
  // A well-formed reply whose status byte is not 0 gets its own result code, which separates a
  // refused request from a malformed packet.
  if (p.status != 0) return fail(status, kSpReplyStatus);
  *out = p;
  return ok(status);
}

// Unlike decode_reply, this does not test the packet's status byte; it is passed on in out.
int decode_event_packet(const uint8_t* buf, size_t cap, SPDriverPacket* out, int* status) {
  SPDriverPacket p;
  if (!decode_packet(buf, cap, &p, status)) return 0;
  if (p.kind != kKindEvent) return fail(status, kSpBadPacket);
  *out = p;
  return ok(status);
}

// --- Device list -------------------------------------------------------------

int decode_device_list(const uint8_t* data, size_t d, SPDeviceRecord* recs, size_t rec_bytes,
                       uint32_t* count, int* status) {
  if (d < 1) return fail(status, kSpBadPacket);
  const uint32_t c = data[0];
  *count = c;
  // *count is already set here, so a caller can pass zero bytes, get kSpNoRoom and learn how much
  // to allocate.
  if (rec_bytes < c * kDeviceRecordSize) return fail(status, kSpNoRoom);
  // Returns before recs is touched, so recs may be null for an empty list.
  if (c == 0) return ok(status);
  // Zeroes the unused tail of each text field, since read_string writes only up to the NUL.
  memset(recs, 0, c * kDeviceRecordSize);
  size_t pos = 1;
  for (uint32_t i = 0; i < c; ++i) {
    SPDeviceRecord& r = recs[i];
    if (pos + 2 > d) return fail(status, kSpBadPacket);
    r.type = data[pos];
    r.second = data[pos + 1];
    pos += 2;
    if (!read_string(data, d, &pos, r.name, kNameField) ||
        !read_string(data, d, &pos, r.type_string, kTypeField) ||
        !read_string(data, d, &pos, r.serial, kSerialField)) {
      // A bad string also wipes the records decoded before it; *count keeps the number the data
      // claimed.
      memset(recs, 0, c * kDeviceRecordSize);
      return fail(status, kSpBadPacket);
    }
  }
  return ok(status);
}

// Writes the layout decode_device_list reads: a count byte, then for each record two bytes and
// three NUL-ended strings. *len is set only on success, though out may already be partly written
// on failure.
int encode_device_list(const SPDeviceRecord* recs, size_t count, uint8_t* out, size_t cap,
                       size_t* len, int* status) {
  if (count > 0xFF) return fail(status, kSpBadPacket);
  if (cap < 1) return fail(status, kSpNoRoom);
  out[0] = static_cast<uint8_t>(count);
  size_t pos = 1;
  int why = kSpOk;
  for (size_t i = 0; i < count; ++i) {
    if (pos + 2 > cap) return fail(status, kSpNoRoom);
    out[pos] = recs[i].type;
    out[pos + 1] = recs[i].second;
    pos += 2;
    if (!put_string(recs[i].name, kNameField, out, cap, &pos, &why) ||
        !put_string(recs[i].type_string, kTypeField, out, cap, &pos, &why) ||
        !put_string(recs[i].serial, kSerialField, out, cap, &pos, &why)) {
      // why tells a field without a NUL (kSpBadPacket) from a full output buffer (kSpNoRoom).
      return fail(status, why);
    }
  }
  *len = pos;
  return ok(status);
}

// --- Pass-through envelope ---------------------------------------------------

int encode_passthrough(bool query, const SPDeviceIds& ids, const uint8_t* frame, size_t flen,
                       uint8_t* out, size_t cap, size_t* len, int* status) {
  size_t pos = 0;
  int why = kSpOk;
  if (query) {
    if (cap < 1) return fail(status, kSpNoRoom);
    out[pos++] = 0;
  }
  if (!put_ids(ids, out, cap, &pos, &why)) return fail(status, why);
  if (pos + flen > cap) return fail(status, kSpNoRoom);
  if (flen) memcpy(out + pos, frame, flen);
  *len = pos + flen;
  return ok(status);
}

// query must match the value used for encoding, as the leading 0 would otherwise be read as an
// empty name. The frame is not validated: it is whatever follows the ids, possibly nothing, and
// points into data.
int decode_passthrough(bool query, const uint8_t* data, size_t d, SPDeviceIds* ids,
                       const uint8_t** frame, size_t* flen, int* status) {
  size_t pos = 0;
  if (query) {
    if (d < 1 || data[0] != 0) return fail(status, kSpBadPacket);
    pos = 1;
  }
  // Decoded into a local so that *ids stays unchanged when a string is bad.
  SPDeviceIds got{};
  if (!read_ids(data, d, &pos, &got)) return fail(status, kSpBadPacket);
  *ids = got;
  *frame = data + pos;
  *flen = d - pos;
  return ok(status);
}

// --- Event data --------------------------------------------------------------

int decode_event(const uint8_t* data, size_t d, SPEvent* out, int* status) {
  if (d < 1) return fail(status, kSpBadPacket);
  SPEvent e;
  e.source = data[0];
  // Other sources succeed with only source filled from the data, so callers must test source
  // before using the ids or frame, as Dispatcher does.
  if (e.source != kEventSecondary) {
    *out = e;
    return ok(status);
  }
  if (d < 2) return fail(status, kSpBadPacket);
  e.sequence = data[1];
  size_t pos = 2;
  if (!read_ids(data, d, &pos, &e.ids)) return fail(status, kSpBadPacket);
  e.frame = data + pos;
  // The frame runs to the end of the data and may carry extra bytes; its own length byte is not
  // consulted here.
  e.frame_length = d - pos;
  *out = e;
  return ok(status);
}

// Inverse of decode_event for the secondary source: source byte, sequence byte, ids, frame.
int encode_event(uint8_t sequence, const SPDeviceIds& ids, const uint8_t* frame, size_t flen,
                 uint8_t* out, size_t cap, size_t* len, int* status) {
  if (cap < 2) return fail(status, kSpNoRoom);
  out[0] = kEventSecondary;
  out[1] = sequence;
  size_t pos = 2;
  int why = kSpOk;
  if (!put_ids(ids, out, cap, &pos, &why)) return fail(status, why);
  if (pos + flen > cap) return fail(status, kSpNoRoom);
  if (flen) memcpy(out + pos, frame, flen);
  *len = pos + flen;
  return ok(status);
}

// --- Quillon frames ----------------------------------------------------------

uint8_t checksum(const uint8_t* bytes, size_t n) {
  unsigned sum = 0;
  for (size_t i = 0; i < n; ++i) sum += bytes[i];
  // Chosen so that the bytes plus the checksum sum to 0 modulo 256: bytes 1 and 2 give 253. The
  // outer % 256 handles a sum that is already a multiple, where 256 - 0 would not fit the byte.
  return static_cast<uint8_t>((256 - sum % 256) % 256);
}

// Gives the expected length byte, which counts class, data and checksum but not itself: a fan
// reply of 12 occupies 13 bytes. An unknown class gives 0, which check_frame never accepts, so
// check_reply_frame rejects it.
uint8_t reply_length(uint8_t cls) {
  switch (cls) {
    case kClassStatus: return 5;
    case kClassPresence: return 4;
    case kClassFans: return 12;
    case kClassTemperatures: return 7;
    case kClassPower: return 5;
    case kClassSupplies: return 6;
    case kClassBoardLevel: return 4;
    case kClassPending: return 6;
    default: return 0;
  }
}

// Presence and board level have a reply length above but are not alert classes.
bool is_alert_class(uint8_t cls) {
  switch (cls) {
    case kClassPower:
    case kClassSupplies:
    case kClassTemperatures:
    case kClassFans:
    case kClassStatus:
    case kClassPending:
      return true;
    default:
      return false;
  }
}

// avail may exceed the frame; only the first L + 1 bytes are examined.
int check_frame(const uint8_t* frame, size_t avail, int* status) {
  if (avail < 1) return fail(status, kSpBadPacket);
  const size_t L = frame[0];
  // The smallest frame has L = 2, a class and a checksum, and needs 3 bytes available. This test
  // must precede the checksum, which reads up to frame[L].
  if (L < 2 || L + 1 > avail) return fail(status, kSpBadPacket);
  // The L bytes after the length byte sum to 0: the checksum of the first
  // L - 1 of them is the last.
  if (checksum(frame + 1, L - 1) != frame[L]) return fail(status, kSpBadChecksum);
  return ok(status);
}

int check_reply_frame(uint8_t cls, const uint8_t* frame, size_t avail, int* status) {
  if (!check_frame(frame, avail, status)) return 0;
  // Reading frame[1] relies on check_frame having passed, which guarantees at least three bytes.
  if (frame[1] != cls || frame[0] != reply_length(cls)) return fail(status, kSpBadPacket);
  return ok(status);
}

int make_frame(uint8_t cls, const uint8_t* data, size_t n, uint8_t* out, size_t cap, size_t* len,
               int* status) {
  // The length byte holds n + 2, so 253 data bytes give its maximum of 255.
  if (n > 253) return fail(status, kSpBadPacket);
  if (n + 3 > cap) return fail(status, kSpNoRoom);
  out[0] = static_cast<uint8_t>(n + 2);
  out[1] = cls;
  if (n) memcpy(out + 2, data, n);
  // Covers the class and the data, n + 1 bytes from out[1], and leaves out the length byte, as
  // check_frame expects.
  out[n + 2] = checksum(out + 1, n + 1);
  *len = n + 3;
  return ok(status);
}

// Same bytes as make_frame with no data, but with a fixed size and so no failure path.
void query_frame(uint8_t cls, uint8_t out[3]) {
  out[0] = 2;
  out[1] = cls;
  out[2] = checksum(&cls, 1);
}

// The one data byte makes the length 3; the checksum spans the class and that byte.
void power_frame(bool on, uint8_t out[4]) {
  out[0] = 3;
  out[1] = kClassPowerSwitch;
  out[2] = on ? 1 : 0;
  out[3] = checksum(out + 1, 2);
}

int name_frame(const char* name, uint8_t* out, size_t cap, size_t* len, int* status) {
  if (name == nullptr) return fail(status, kSpBadPacket);
  // Looks one character past the limit, enough to tell a name that is too long from one of exactly
  // the maximum length without scanning further.
  const size_t n = strnlen(name, kMaxEnclosureName + 1);
  if (n == 0 || n > kMaxEnclosureName) return fail(status, kSpBadPacket);
  // The NUL is not sent; the frame's length byte marks where the name ends.
  return make_frame(kClassName, reinterpret_cast<const uint8_t*>(name), n, out, cap, len, status);
}

// Speeds are high byte first, so 0x0B, 0xB8 is 3000. A fan reply is 13 bytes with its checksum at
// index 12, so i must be 0 to 3 (i = 3 reads bytes 10 and 11). Nothing is checked here; validate
// the frame first.
uint16_t fan_speed(const uint8_t* frame, int i) {
  const uint8_t* s = frame + 4 + 2 * i;  // after L, class, d0, d1
  return static_cast<uint16_t>(s[0] << 8 | s[1]);
}

bool board_level(uint8_t byte, int* level) {
  // With this bit set there is no level to report, and *level is left unwritten.
  if (byte & 0x02) return false;
  *level = 7 - ((byte >> 3) & 7);
  return true;
}

}  // namespace sp
