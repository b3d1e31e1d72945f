// The service-processor wire formats byte by byte: the checksum rule on
// every request and reply layout, driver packet headers and their refusals,
// device lists, pass-through envelopes and event data with their bounds.
#include "sp/sp_packets.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

using namespace sp;

namespace {

using Bytes = std::vector<uint8_t>;

// Copies at most one byte less than each field holds. Since strncpy adds no NUL when it cuts a
// string, the zero-initialised last byte is what keeps every field terminated.
SPDeviceIds ids(const char* name, const char* type, const char* serial) {
  SPDeviceIds d{};
  strncpy(d.name, name, sizeof d.name - 1);
  strncpy(d.type_string, type, sizeof d.type_string - 1);
  strncpy(d.serial, serial, sizeof d.serial - 1);
  return d;
}

// Appends the NUL that ends each string on the wire. Cases that need an unterminated string list
// its characters directly instead.
Bytes str_bytes(const std::string& s) {
  Bytes b(s.begin(), s.end());
  b.push_back(0);
  return b;
}

// Joins the parts with nothing between them, so any separator or terminator has to be in a part
// already.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Builds request frames and compares them with literal bytes, then runs received frames through
// both checks, and last feeds make_frame and name_frame output back. L counts the bytes after
// itself, and the class, data and checksum add up to 0 modulo 256; L is not in the sum.
TEST(SpPackets, ChecksumRuleAndFrameChecks) {
  // The request frames of the command set, as the enclosure expects them.
  struct Query {
    uint8_t cls;
    // For the fans, L is 2 (class and checksum) and 0x0F + 0xF1 = 0x100.
    Bytes frame;
  } queries[] = {
      {kClassStatus, {0x02, 0x55, 0xAB}},    {kClassPresence, {0x02, 0xC5, 0x3B}},
      {kClassFans, {0x02, 0x0F, 0xF1}},      {kClassTemperatures, {0x02, 0x0E, 0xF2}},
      {kClassPower, {0x02, 0x05, 0xFB}},     {kClassSupplies, {0x02, 0x06, 0xFA}},
      {kClassBoardLevel, {0x02, 0x5C, 0xA4}}, {kClassPending, {0x02, 0xC1, 0x3F}},
  };
  for (const Query& q : queries) {
    uint8_t f[3];
    query_frame(q.cls, f);
    EXPECT_EQ(Bytes(f, f + 3), q.frame) << int(q.cls);
    // Starting from -1 shows that a success stores kSpOk as well, rather than leaving the status
    // as it was.
    int st = -1;
    EXPECT_EQ(check_frame(f, 3, &st), 1);
    EXPECT_EQ(st, kSpOk);
  }
  uint8_t p[4];
  // One data byte makes L 3. On: 0x50 + 0x01 + 0xAF = 0x100; off has a zero data byte, so the
  // checksum is one higher, 0xB0.
  power_frame(true, p);
  EXPECT_EQ(Bytes(p, p + 4), (Bytes{0x03, 0x50, 0x01, 0xAF}));
  power_frame(false, p);
  EXPECT_EQ(Bytes(p, p + 4), (Bytes{0x03, 0x50, 0x00, 0xB0}));
  // An empty sum gives 0, and with length 0 the null pointer is acceptable.
  EXPECT_EQ(checksum(nullptr, 0), 0);

  // Received frames: valid, wrong checksum, bad lengths, wrong class.
  struct Case {
    const char* what;
    Bytes frame;
    size_t avail;  // 0: the whole frame
    uint8_t cls;   // for check_reply_frame
    // The two differ where a frame is sound in itself but not the reply asked for. "wrong L for
    // class" adds up (0x55 + 0x01 + 0xAA = 0x100) and passes check_frame, yet a status reply needs
    // L 5, so check_reply_frame refuses it.
    int frame_status, reply_status;
  } cases[] = {
      {"0x55 ok", {0x05, 0x55, 0x01, 0x00, 0x00, 0xAA}, 0, kClassStatus, kSpOk, kSpOk},
      {"0x55 bad ck", {0x05, 0x55, 0x01, 0x00, 0x00, 0xAB}, 0, kClassStatus, kSpBadChecksum,
       kSpBadChecksum},
      {"0x55 short", {0x05, 0x55, 0x01, 0x00, 0xAA}, 0, kClassStatus, kSpBadPacket, kSpBadPacket},
      {"L 1", {0x01, 0x00}, 0, kClassStatus, kSpBadPacket, kSpBadPacket},
      {"empty", {}, 0, kClassStatus, kSpBadPacket, kSpBadPacket},
      {"wrong class", {0x05, 0x55, 0x01, 0x00, 0x00, 0xAA}, 0, kClassPower, kSpOk, kSpBadPacket},
      {"wrong L for class", {0x04, 0x55, 0x01, 0x00, 0xAA}, 0, kClassStatus, kSpOk, kSpBadPacket},
      {"bytes after", {0x04, 0xC5, 0x3F, 0x3F, 0xBD, 0x99}, 0, kClassPresence, kSpOk, kSpOk},
  };
  for (const Case& c : cases) {
    const size_t avail = c.avail ? c.avail : c.frame.size();
    int st = -1;
    // The result is compared with a bool, so it must be exactly 1 or 0. "0x55 short" promises 5
    // bytes after L and has 4; "L 1" leaves no room for both class and checksum. "bytes after"
    // passes because the sum stops where L says, before 0x99.
    EXPECT_EQ(check_frame(c.frame.data(), avail, &st), c.frame_status == kSpOk) << c.what;
    EXPECT_EQ(st, c.frame_status) << c.what;
    EXPECT_EQ(check_reply_frame(c.cls, c.frame.data(), avail, &st), c.reply_status == kSpOk)
        << c.what;
    EXPECT_EQ(st, c.reply_status) << c.what;
  }

  // make_frame's frames pass the check; the name write is L 5A name ck.
  uint8_t buf[kMaxFrameSize];
  size_t len = 0;
  int st = -1;
  const uint8_t power[] = {0x0F, 0x03, 0x07};
  ASSERT_EQ(make_frame(kClassPower, power, 3, buf, sizeof buf, &len, &st), 1);
  EXPECT_EQ(Bytes(buf, buf + len), (Bytes{0x05, 0x05, 0x0F, 0x03, 0x07, 0xE2}));
  ASSERT_EQ(name_frame("SW1", buf, sizeof buf, &len, &st), 1);
  EXPECT_EQ(Bytes(buf, buf + len), (Bytes{0x05, 0x5A, 'S', 'W', '1', 0xCB}));
  EXPECT_EQ(check_frame(buf, len, &st), 1);
  // 17 characters are one over the longest name, so this is a bad packet although the buffer has
  // room.
  EXPECT_EQ(name_frame("ABCDEFGHIJKLMNOPQ", buf, sizeof buf, &len, &st), 0);
  EXPECT_EQ(st, kSpBadPacket);
  // Three data bytes need 6 in all with L, class and checksum, so a capacity of 5 is one short.
  EXPECT_EQ(make_frame(kClassPower, power, 3, buf, 5, &len, &st), 0);
  EXPECT_EQ(st, kSpNoRoom);
}

// Covers which classes may arrive as alerts, the fixed reply lengths, and how fan speeds and board
// levels are read out of the data bytes.
TEST(SpPackets, ReplyLayoutsAndFields) {
  for (uint8_t cls : {kClassPower, kClassSupplies, kClassTemperatures, kClassFans, kClassStatus,
                      kClassPending}) {
    EXPECT_TRUE(is_alert_class(cls)) << int(cls);
  }
  EXPECT_FALSE(is_alert_class(kClassPresence));
  EXPECT_FALSE(is_alert_class(kClassBoardLevel));
  // The length is counted as L is: class, ten data bytes and checksum make 12. The name class
  // gives 0.
  EXPECT_EQ(reply_length(kClassFans), 0x0C);
  EXPECT_EQ(reply_length(kClassName), 0);

  // Fan speeds high byte first: 0x0F 0xA0 is 4000 rpm.
  const uint8_t d[] = {0x01, 0x00, 0x0F, 0xA0, 0x00, 0x10, 0x12, 0x34, 0xFF, 0xFF};
  uint8_t f[kMaxFrameSize];
  size_t len = 0;
  int st = -1;
  ASSERT_EQ(make_frame(kClassFans, d, sizeof d, f, sizeof f, &len, &st), 1);
  ASSERT_EQ(check_reply_frame(kClassFans, f, len, &st), 1);
  EXPECT_EQ(data_byte(f, 0), 0x01);
  EXPECT_EQ(fan_speed(f, 0), 4000);
  // Speeds start at data byte 2 and take two bytes each, so fan 1 is data bytes 4 and 5, 0x00
  // 0x10. The last one, 0xFFFF, shows that the value stays unsigned.
  EXPECT_EQ(fan_speed(f, 1), 16);
  EXPECT_EQ(fan_speed(f, 2), 0x1234);
  EXPECT_EQ(fan_speed(f, 3), 0xFFFF);

  struct Level {
    uint8_t byte;
    bool has;
    // The levels fit 7 minus the three bits under mask 0x38: 0x18 holds 3 there, giving 4, and
    // 0x38 holds 7, giving 0. Bit 0x02 means no level, whatever the others say, as in 0x3A. Bits
    // outside these are ignored, so 0xC1 still gives 7.
    int level;
  } levels[] = {{0x00, true, 7}, {0x38, true, 0}, {0x18, true, 4}, {0x02, false, 0},
                {0x3A, false, 0}, {0xC1, true, 7}};
  for (const Level& l : levels) {
    int got = -1;
    EXPECT_EQ(board_level(l.byte, &got), l.has) << int(l.byte);
    if (l.has) {
      EXPECT_EQ(got, l.level) << int(l.byte);
    }
  }
}

// A packet is a 6-byte header, the command code, then the data. The header holds the kind, the
// code length, the data length in two bytes low byte first, and the status at offset 4.
TEST(SpPackets, DriverPacketHeadersAndRefusals) {
  uint8_t buf[kDriverBufferSize];
  memset(buf, 0xEE, sizeof buf);
  const uint8_t one = 0x01;
  size_t len = 0;
  int st = -1;
  ASSERT_EQ(encode_packet(kKindWrite, kCmdEnableEvents, sizeof kCmdEnableEvents, &one, 1, buf,
                          sizeof buf, &len, &st),
            1);
  EXPECT_EQ(Bytes(buf, buf + len), (Bytes{0x00, 0x03, 0x01, 0x00, 0x00, 0x00, 0x05, 0x02, 0x0E,
                                          0x01}));
  EXPECT_EQ(buf[len], 0xEE);  // nothing written past the packet
  Bytes big(300, 0x41);
  ASSERT_EQ(encode_packet(kKindQuery, kCmdPassThrough, 2, big.data(), big.size(), buf, sizeof buf,
                          &len, &st),
            1);
  EXPECT_EQ(buf[2], 0x2C);  // 300, little-endian
  EXPECT_EQ(buf[3], 0x01);
  // Header 6, code 2 and data 300 need 308 bytes, so 307 is the largest capacity that must fail.
  EXPECT_EQ(encode_packet(kKindQuery, kCmdPassThrough, 2, big.data(), big.size(), buf, 307, &len,
                          &st),
            0);
  EXPECT_EQ(st, kSpNoRoom);

  // Replies and events: kind, status byte, lengths within the buffer.
  struct Case {
    const char* what;
    Bytes packet;
    // Each packet goes through both decoders: kind 4 is accepted only as a reply and kind 5 only
    // as an event, so no case succeeds twice. "data past end" claims 6 + 2 + 3 = 11 bytes and has
    // 10.
    int reply_status, event_status;
    size_t data_length;
  } cases[] = {
      {"reply", {4, 2, 2, 0, 0, 0, 0x1C, 0x01, 0xAA, 0xBB}, kSpOk, kSpBadPacket, 2},
      {"status 1", {4, 2, 2, 0, 1, 0, 0x1C, 0x01, 0xAA, 0xBB}, kSpReplyStatus, kSpBadPacket, 0},
      {"event", {5, 3, 1, 0, 0, 0, 0x05, 0x02, 0x0E, 0x02}, kSpBadPacket, kSpOk, 1},
      {"kind 2", {2, 0, 0, 0, 0, 0}, kSpBadPacket, kSpBadPacket, 0},
      {"header short", {4, 0, 0, 0, 0}, kSpBadPacket, kSpBadPacket, 0},
      {"data past end", {4, 2, 3, 0, 0, 0, 0x1C, 0x01, 0xAA, 0xBB}, kSpBadPacket, kSpBadPacket, 0},
      {"code past end", {5, 9, 0, 0, 0, 0, 0x05}, kSpBadPacket, kSpBadPacket, 0},
  };
  for (const Case& c : cases) {
    SPDriverPacket p;
    EXPECT_EQ(decode_reply(c.packet.data(), c.packet.size(), &p, &st), c.reply_status == kSpOk)
        << c.what;
    EXPECT_EQ(st, c.reply_status) << c.what;
    if (st == kSpOk) {
      EXPECT_EQ(p.d, c.data_length);
      // The decoded data points into the packet itself, so the packet buffer must outlive p.
      EXPECT_EQ(p.data, c.packet.data() + 6 + p.n);
    }
    EXPECT_EQ(decode_event_packet(c.packet.data(), c.packet.size(), &p, &st),
              c.event_status == kSpOk)
        << c.what;
    EXPECT_EQ(st, c.event_status) << c.what;
    if (st == kSpOk) {
      EXPECT_EQ(p.d, c.data_length);
    }
  }
}

// Encodes two records, decodes them with too little and then enough room, and then tries malformed
// lists. The wire form is a count byte, then for each device its type, second byte and three
// NUL-terminated strings.
TEST(SpPackets, DeviceListsSizeRetriesAndBounds) {
  SPDeviceRecord in[2]{};
  in[0].type = kDeviceEnclosure;
  in[0].second = 0x07;
  strcpy(in[0].name, "SW1");
  strcpy(in[0].type_string, "QUILLON");
  strcpy(in[0].serial, "123");
  in[1].type = 1;
  strcpy(in[1].name, "ABCDEFGHIJKLMNOP");  // 16 characters: the longest name
  strcpy(in[1].type_string, "OTHER");
  strcpy(in[1].serial, "ABCDEFGHIJKL");
  uint8_t data[256];
  size_t len = 0;
  int st = -1;
  ASSERT_EQ(encode_device_list(in, 2, data, sizeof data, &len, &st), 1);
  EXPECT_EQ(Bytes(data, data + 6), (Bytes{2, 2, 7, 'S', 'W', '1'}));

  SPDeviceRecord out[2];
  memset(out, 0x77, sizeof out);
  uint32_t count = 0;
  EXPECT_EQ(decode_device_list(data, len, out, 44, &count, &st), 0);
  EXPECT_EQ(st, kSpNoRoom);
  // The count is reported even when the records do not fit, which lets a caller size its buffer
  // and ask again.
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(out)[0], 0x77);  // nothing written
  ASSERT_EQ(decode_device_list(data, len, out, 2 * kDeviceRecordSize, &count, &st), 1);
  EXPECT_EQ(memcmp(out, in, sizeof in), 0);  // zero-filled past each NUL

  // Count 0 fills nothing and succeeds, also with no buffer.
  const uint8_t none[] = {0};
  EXPECT_EQ(decode_device_list(none, 1, nullptr, 0, &count, &st), 1);
  EXPECT_EQ(count, 0u);

  // An overlong string, or a NUL missing before the end, refuses the list.
  struct Bad {
    const char* what;
    Bytes data;
  } bad[] = {
      {"name of 17", cat({{1, 2, 0}, str_bytes("ABCDEFGHIJKLMNOPQ"), str_bytes("T"),
                          str_bytes("1")})},
      {"type of 13", cat({{1, 2, 0}, str_bytes("N"), str_bytes("ABCDEFGHIJKLM"), str_bytes("1")})},
      {"serial unterminated", cat({{1, 2, 0}, str_bytes("N"), str_bytes("T"), {'1', '2'}})},
      {"entry missing", {2, 2, 0, 'N', 0, 'T', 0, '1', 0}},
      {"empty", {}},
  };
  for (const Bad& b : bad) {
    memset(out, 0x77, sizeof out);
    // The output has room for two records, so each refusal comes from the data and not from the
    // capacity.
    EXPECT_EQ(decode_device_list(b.data.data(), b.data.size(), out, sizeof out, &count, &st), 0)
        << b.what;
    EXPECT_EQ(st, kSpBadPacket) << b.what;
  }
  SPDeviceRecord unterminated{};
  // Fills the whole field and leaves no NUL, so the encoder has to stop at the field's end and
  // refuse.
  memset(unterminated.name, 'X', sizeof unterminated.name);
  EXPECT_EQ(encode_device_list(&unterminated, 1, data, sizeof data, &len, &st), 0);
  EXPECT_EQ(st, kSpBadPacket);
}

// Round trips for the two forms that carry a device's strings followed by a frame: the
// pass-through envelope, whose query form has a leading zero byte, and the event data.
TEST(SpPackets, PassThroughAndEventData) {
  const SPDeviceIds sw1 = ids("SW1", "QUILLON", "123");
  uint8_t frame[3];
  query_frame(kClassFans, frame);
  uint8_t out[64];
  size_t len = 0;
  int st = -1;
  ASSERT_EQ(encode_passthrough(true, sw1, frame, 3, out, sizeof out, &len, &st), 1);
  EXPECT_EQ(Bytes(out, out + len),
            cat({{0}, str_bytes("SW1"), str_bytes("QUILLON"), str_bytes("123"), {2, 0x0F, 0xF1}}));
  SPDeviceIds got{};
  const uint8_t* f = nullptr;
  size_t flen = 0;
  ASSERT_EQ(decode_passthrough(true, out, len, &got, &f, &flen, &st), 1);
  EXPECT_STREQ(got.serial, "123");
  EXPECT_EQ(Bytes(f, f + flen), (Bytes{2, 0x0F, 0xF1}));

  ASSERT_EQ(encode_passthrough(false, sw1, frame, 3, out, sizeof out, &len, &st), 1);
  EXPECT_EQ(out[0], 'S');  // a write has no leading byte
  // The strings take 4 + 8 + 4 = 16 bytes with their NULs, so 14 runs out before the frame is
  // reached.
  EXPECT_EQ(encode_passthrough(false, sw1, frame, 3, out, 14, &len, &st), 0);
  EXPECT_EQ(st, kSpNoRoom);
  SPDeviceIds longname = sw1;
  // Overwrites the terminator too; longname is a copy, so sw1 stays usable for the event below.
  memset(longname.name, 'N', sizeof longname.name);
  EXPECT_EQ(encode_passthrough(false, longname, frame, 3, out, sizeof out, &len, &st), 0);
  EXPECT_EQ(st, kSpBadPacket);

  // A reply whose serial runs to the end of the data is refused.
  const Bytes cut = cat({str_bytes("SW1"), str_bytes("QUILLON"), {'1', '2', '3'}});
  EXPECT_EQ(decode_passthrough(false, cut.data(), cut.size(), &got, &f, &flen, &st), 0);
  EXPECT_EQ(st, kSpBadPacket);

  // Event data: secondary events carry the strings and the frame; others
  // succeed with only their source.
  const uint8_t alert[] = {0x05, 0x05, 0x0F, 0x03, 0x07, 0xE2};
  ASSERT_EQ(encode_event(200, sw1, alert, sizeof alert, out, sizeof out, &len, &st), 1);
  SPEvent e;
  ASSERT_EQ(decode_event(out, len, &e, &st), 1);
  EXPECT_EQ(e.source, kEventSecondary);
  EXPECT_EQ(e.sequence, 200);
  EXPECT_STREQ(e.ids.name, "SW1");
  EXPECT_STREQ(e.ids.type_string, "QUILLON");
  ASSERT_EQ(e.frame_length, sizeof alert);
  EXPECT_EQ(check_reply_frame(kClassPower, e.frame, e.frame_length, &st), 1);
  const uint8_t other[] = {1};
  ASSERT_EQ(decode_event(other, 1, &e, &st), 1);
  EXPECT_EQ(e.source, 1);
  // The same e still held the alert's frame from the decode above, so null here shows that the
  // decoder clears it.
  EXPECT_EQ(e.frame, nullptr);
  // Source and sequence take a byte each and the strings 16, so a cut at 17 loses the serial's
  // NUL. A single byte is refused here, though it was enough for the other source, because a
  // secondary event must carry the rest.
  for (size_t cut_at : {size_t{0}, size_t{1}, size_t{2}, size_t{5}, size_t{17}}) {
    EXPECT_EQ(decode_event(out, cut_at, &e, &st), 0) << cut_at;
    EXPECT_EQ(st, kSpBadPacket) << cut_at;
  }
  EXPECT_STREQ(status_name(kSpBadChecksum), "checksum mismatch");
  // A code outside the known set still yields a printable string.
  EXPECT_STREQ(status_name(999), "unknown");
}

}  // namespace
