// The switch tools' wire formats byte by byte: the encodings consoles and
// services must agree on, round trips of every field, the bounded readers.
#include "fsd/fsd_protocol.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>

#include <string>
#include <vector>

#include "qdwin/node.h"

using namespace fsd;

namespace {

using Bytes = std::vector<unsigned char>;

// The bytes of a field of an encoded buffer.
Bytes at(const unsigned char* buf, size_t off, size_t n) { return Bytes(buf + off, buf + off + n); }

// Builds an address as a host-order number with the first octet on top: ip(10, 1, 2, 3) is
// 0x0A010203. The casts come before the shifts because shifting an int of 128 or more by 24 would
// reach its sign bit. Each argument is expected to be 0 to 255; a larger one would spill into its
// neighbour.
uint32_t ip(int a, int b, int c, int d) {
  return static_cast<uint32_t>(a) << 24 | static_cast<uint32_t>(b) << 16 |
         static_cast<uint32_t>(c) << 8 | static_cast<uint32_t>(d);
}

// Fills a buffer with a pattern, so that every byte of a round trip is checked.
template <size_t N>
void pattern(unsigned char (&buf)[N], unsigned seed) {
  // 131 is odd, so 256 consecutive bytes take 256 different values, and a field read from the
  // wrong nearby offset shows up. With seed 7 the buffer starts 7, 138, 13, the last being 269 cut
  // to a byte.
  for (size_t i = 0; i < N; ++i) buf[i] = static_cast<unsigned char>((i * 131 + seed) & 0xFF);
}

// Every byte of a patterned buffer survives decode and encode.
template <typename T, size_t N>
void expect_round_trip(bool (*decode)(const void*, size_t, T*),
                       void (*encode)(const T&, unsigned char*)) {
  // T and N are both given explicitly by the caller, since N cannot be deduced from the function
  // pointers. The pattern also fills padding and reserved bytes, so T has to hold those too for
  // the comparison to pass.
  unsigned char in[N];
  pattern(in, static_cast<unsigned>(N));
  T value;
  // A failed ASSERT here returns from this helper only, so the calling test goes on to its next
  // layout. The printed N tells which layout failed.
  ASSERT_TRUE(decode(in, sizeof in, &value)) << N;
  // Left uninitialised on purpose of the check: an encoder that skips a byte leaves it
  // indeterminate instead of getting a helpful zero.
  unsigned char out[N];
  encode(value, out);
  EXPECT_EQ(0, memcmp(in, out, N)) << N;
}

TEST(FsdHello, RequestBytes) {
  HelloRequest h;
  // Only the port is set, so the id 1, the length 12 and the zero flags and origin checked below
  // are what a fresh request encodes to.
  h.port = 0x1234;
  unsigned char out[kHelloRequestSize];
  encode_hello_request(h, out);
  // Little-endian 16-bit words: id at 0, length at 2, flags at 4, port at 6, then the 32-bit
  // origin at 8. Port 0x1234 therefore goes out as 34 12.
  EXPECT_EQ(at(out, 0, 12), (Bytes{0x01, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x34, 0x12, 0, 0, 0, 0}));

  h.flags = kHelloUnicast;
  h.origin = ip(127, 0, 0, 5);
  encode_hello_request(h, out);
  EXPECT_EQ(at(out, 4, 2), (Bytes{0x00, 0x80}));
  EXPECT_EQ(at(out, 8, 4), (Bytes{5, 0, 0, 127}));  // host order: first octet most significant

  HelloRequest back;
  ASSERT_TRUE(decode_hello_request(out, sizeof out, &back));
  EXPECT_EQ(back.id, 1);
  EXPECT_EQ(back.length, 12);
  EXPECT_EQ(back.flags, 0x8000);
  EXPECT_EQ(back.port, 0x1234);
  EXPECT_EQ(back.origin, ip(127, 0, 0, 5));
}

TEST(FsdHello, ResponseBytes) {
  HelloResponse h;
  h.port = 0x4321;
  ASSERT_TRUE(set_text(h.computername, "NODE1"));
  h.numadapters = 2;
  h.exaddr = ip(127, 0, 0, 1);
  h.swaddr = ip(10, 1, 2, 3);
  h.number = 2;
  unsigned char out[kHelloResponseSize];
  encode_hello_response(h, out);
  // The length word 6C 01 is 0x016C, or 364: the 108 bytes before the definition plus its 256.
  EXPECT_EQ(at(out, 0, 8), (Bytes{0x02, 0x00, 0x6C, 0x01, 0x00, 0x00, 0x21, 0x43}));
  EXPECT_EQ(at(out, 16, 6), (Bytes{'N', 'O', 'D', 'E', '1', 0}));
  EXPECT_EQ(at(out, 36, 4), (Bytes{2, 0, 0, 0}));
  EXPECT_EQ(at(out, 40, 4), (Bytes{1, 0, 0, 127}));
  EXPECT_EQ(at(out, 44, 4), (Bytes{3, 2, 1, 10}));
  EXPECT_EQ(at(out, 92, 4), (Bytes{2, 0, 0, 0}));
  EXPECT_EQ(at(out, 108, 256), Bytes(256, 0));  // no definition: an all-zero sfd

  // With a definition: the 256 bytes at 108 are the sfd's own encoding.
  h.sfd.stamp = 0x01020304;
  // The definition is filled while the flags are still zero, to show that the flag alone decides
  // whether it is sent, not whether the fields hold anything.
  ASSERT_TRUE(set_text(h.sfd.topologyname, "NODE8CHIP1"));
  encode_hello_response(h, out);
  EXPECT_EQ(at(out, 108, 256), Bytes(256, 0));  // a definition goes only with the flag
  h.flags = kHelloHasSfd;
  ASSERT_TRUE(set_text(h.sfd.fabricname, "FAB1"));
  encode_hello_response(h, out);
  unsigned char sfd[kSfdSize];
  // The definition is encoded a second time on its own and compared with the embedded copy. That
  // only proves the two agree, so the checks that follow pin the standalone bytes themselves:
  // stamp at 12 and fabric name at 16.
  encode_sfd(h.sfd, sfd);
  EXPECT_EQ(at(out, 108, 256), at(sfd, 0, 256));
  EXPECT_EQ(at(sfd, 0, 4), (Bytes{1, 0, 0, 0}));
  EXPECT_EQ(at(sfd, 12, 4), (Bytes{4, 3, 2, 1}));
  EXPECT_EQ(at(sfd, 16, 5), (Bytes{'F', 'A', 'B', '1', 0}));

  HelloResponse back;
  ASSERT_TRUE(decode_hello_response(out, sizeof out, &back));
  EXPECT_EQ(back.flags, kHelloHasSfd);
  EXPECT_EQ(back.port, 0x4321);
  EXPECT_EQ(text_of(back.computername), "NODE1");
  EXPECT_EQ(back.exaddr, ip(127, 0, 0, 1));
  EXPECT_EQ(back.swaddr, ip(10, 1, 2, 3));
  EXPECT_EQ(back.sfd.stamp, 0x01020304u);
  EXPECT_EQ(text_of(back.sfd.fabricname), "FAB1");
}

TEST(FsdRequestLayout, PortsAndFieldBytes) {
  FsdRequest r;
  r.type = kStartFabric;
  r.adapter = 1;
  r.primary = 3;
  // The two ports get values whose bytes differ, because they travel in opposite orders: eventport
  // 0x1234 as 12 34, primaryport 0xABCD as CD AB. Swapping either order would break the agreement
  // with the other end.
  r.eventport = 0x1234;
  r.backupadapter = 2;
  r.primaryport = 0xABCD;
  r.consoleaddr = ip(127, 0, 0, 9);
  r.Seq = 0x7FFFFFFF;
  r.nodecount = 2;
  r.nodes[0] = 5;
  // Slot 13 is the last of the array and lies beyond the nodecount of 2. It is still encoded and
  // read back, so the count does not cut the array short.
  r.nodes[13] = 13;
  ASSERT_TRUE(set_text(r.sfd.topologyname, "NODE8CHIP1"));
  ASSERT_TRUE(set_text(r.fabricname, "FAB1"));
  ASSERT_TRUE(set_text(r.backupname, "NODE2"));
  unsigned char out[kFsdRequestSize];
  encode_fsd_request(r, out);
  // The length word 78 01 is 0x0178, or 376, which is where the two closing zero bytes at 374 end.
  EXPECT_EQ(at(out, 0, 14),
            (Bytes{0x03, 0, 0x78, 0x01, 1, 0, 3, 0, 0x12, 0x34, 2, 0, 2, 0}));  // event port big-endian
  EXPECT_EQ(at(out, 16, 2), (Bytes{0xCD, 0xAB}));
  EXPECT_EQ(at(out, 20, 8), (Bytes{9, 0, 0, 127, 0xFF, 0xFF, 0xFF, 0x7F}));
  EXPECT_EQ(at(out, 28, 4), (Bytes{5, 0, 0, 0}));
  // Node slots are four bytes each from offset 28, so slot 13 sits at 28 + 13 * 4 = 80 and the
  // definition follows at 84.
  EXPECT_EQ(at(out, 80, 4), (Bytes{13, 0, 0, 0}));
  // The definition starts at 84 and its topology name lies 33 bytes in, after the 17-byte fabric
  // name at 16. It ends at 84 + 256 = 340, where the request's own fabricname begins.
  EXPECT_EQ(at(out, 84 + 33, 11), (Bytes{'N', 'O', 'D', 'E', '8', 'C', 'H', 'I', 'P', '1', 0}));
  EXPECT_EQ(at(out, 340, 5), (Bytes{'F', 'A', 'B', '1', 0}));
  EXPECT_EQ(at(out, 357, 6), (Bytes{'N', 'O', 'D', 'E', '2', 0}));
  EXPECT_EQ(at(out, 374, 2), (Bytes{0, 0}));

  FsdRequest back;
  ASSERT_TRUE(decode_fsd_request(out, sizeof out, &back));
  EXPECT_EQ(back.eventport, 0x1234);
  EXPECT_EQ(back.primaryport, 0xABCD);
  EXPECT_EQ(back.Seq, 0x7FFFFFFFu);
  EXPECT_EQ(back.consoleaddr, ip(127, 0, 0, 9));
  EXPECT_EQ(back.nodes[13], 13u);
  EXPECT_EQ(text_of(back.backupname), "NODE2");
  EXPECT_EQ(text_of(back.sfd.topologyname), "NODE8CHIP1");
}

// ConfigureFabricName's name spans 20 bytes, over backupname's first three.
TEST(FsdRequestLayout, ConfigureNameIsTwentyBytesWide) {
  FsdRequest r;
  r.type = kConfigureFabricName;
  ASSERT_TRUE(set_configure_name(&r, "ABCDEFGHIJKLMNOPQRS"));  // 19 and the NUL
  // Twenty characters leave no room for the NUL. The refused call has to leave the earlier name in
  // place, since the encoding below still expects the 19 letters.
  EXPECT_FALSE(set_configure_name(&r, "ABCDEFGHIJKLMNOPQRST"));
  unsigned char out[kFsdRequestSize];
  encode_fsd_request(r, out);
  // The name runs from 340 to 358 with its NUL at 359. fabricname ends at 356, so the last three
  // of these bytes are the ones shared with backupname.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out) + 340, 19), "ABCDEFGHIJKLMNOPQRS");
  EXPECT_EQ(out[359], 0);

  FsdRequest back;
  ASSERT_TRUE(decode_fsd_request(out, sizeof out, &back));
  bool ended = false;
  EXPECT_EQ(configure_name(back, &ended), "ABCDEFGHIJKLMNOPQRS");
  EXPECT_TRUE(ended);

  // Twenty bytes without a NUL: read within the 20, reported unterminated.
  memset(out + 340, 'X', 20);
  // This byte is the first one past the 20-byte name, which ends at 359. A reader that ran on to
  // the next NUL would return it after the X characters.
  out[360] = 'Y';
  ASSERT_TRUE(decode_fsd_request(out, sizeof out, &back));
  EXPECT_EQ(configure_name(back, &ended), std::string(20, 'X'));
  EXPECT_FALSE(ended);
  // A 17-character name: found whole, so a checker can refuse it by length.
  FsdRequest r17;
  // Seventeen characters are more than the 16 that fit a fabricname with its NUL, yet within the
  // 19 accepted here. The second argument of configure_name may be left out when the caller does
  // not need to know about the NUL.
  ASSERT_TRUE(set_configure_name(&r17, std::string(17, 'N')));
  EXPECT_EQ(configure_name(r17).size(), 17u);
}

// FsdResponse ids are type + 1; length 1004; the ecode signed.
TEST(FsdResponseLayout, HeadBytesByCommand) {
  struct Case {
    uint16_t type;
    uint32_t seq, status;
    uint16_t flags;
    int16_t ecode;
    Bytes head;
  };
  // Each head is id, length, Seq, status, flags and ecode, all little-endian. The length EC 03 is
  // 0x03EC, or 1004. The ecode is two's complement: kBadIndex is -10, or 0xFFF6, and goes out as
  // F6 FF. The id for kMonitor, type 5, is 6.
  const Case cases[] = {
      {kMonitor, 7, 0, kResponseHasStatus, 0,
       {0x06, 0x00, 0xEC, 0x03, 7, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x80, 0, 0}},
      {kMonitor, 8, 1, 0, kBadIndex,
       {0x06, 0x00, 0xEC, 0x03, 8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0xF6, 0xFF}},
      {kConfigureFabricName, 0x01020304, 1, 0, kFabricActive,
       {0x0C, 0x00, 0xEC, 0x03, 4, 3, 2, 1, 1, 0, 0, 0, 0, 0, 0xF1, 0xFF}},
      {kGetFabricStatus, 2, 1, 0, kTimedOut,
       {0x0A, 0x00, 0xEC, 0x03, 2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0xF3, 0xFF}},
  };
  for (const Case& c : cases) {
    FsdResponse r;
    // The id is worked out here from the request type, while the length is not set and still has
    // to appear in the encoded head.
    r.id = static_cast<uint16_t>(c.type + 1);
    r.Seq = c.seq;
    r.status = c.status;
    r.flags = c.flags;
    r.ecode = c.ecode;
    unsigned char out[kFsdResponseSize];
    encode_fsd_response(r, out);
    EXPECT_EQ(at(out, 0, 16), c.head) << "type " << c.type;
    FsdResponse back;
    ASSERT_TRUE(decode_fsd_response(out, sizeof out, &back));
    EXPECT_EQ(back.ecode, c.ecode);
    EXPECT_EQ(back.id, c.type + 1);
  }
}

TEST(MeshmgrRequestLayout, StartClusterBytes) {
  MeshmgrRequest r;
  r.command = kStartCluster;
  r.seq = 1;
  r.backupadapter = 0xFFFFFFFF;  // the console's 0: no backup chosen
  r.primary = 14;
  r.primaryport = 0xBEEF;
  ASSERT_TRUE(set_text(r.fabricname, std::string(16, 'F')));
  // One character too many for the 17-byte field. The refusal must keep the 16 letters stored just
  // before, which the check at offset 84 relies on.
  ASSERT_FALSE(set_text(r.fabricname, std::string(17, 'F')));
  ASSERT_TRUE(set_text(r.topologyname, "NODE8CHIP1"));
  unsigned char out[kMeshmgrRequestSize];
  encode_meshmgr_request(r, out);
  // Here every number is a 32-bit little-endian word except primaryport, which takes two bytes at
  // 20 and is followed by two zero bytes.
  EXPECT_EQ(at(out, 0, 24), (Bytes{1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF,
                                   14, 0, 0, 0, 0xEF, 0xBE, 0, 0}));
  Bytes name16(16, 'F');
  name16.push_back(0);
  // The three 17-byte names lie end to end: 84 to 100, 101 to 117 and 118 to 134. Byte 135 is
  // padding. The first name starts at 84 because 14 node slots of four bytes follow offset 28.
  EXPECT_EQ(at(out, 84, 17), name16);
  EXPECT_EQ(at(out, 101, 17), Bytes(17, 0));  // empty backup name: all zero
  EXPECT_EQ(at(out, 118, 11), (Bytes{'N', 'O', 'D', 'E', '8', 'C', 'H', 'I', 'P', '1', 0}));
  EXPECT_EQ(out[135], 0);

  // Starting from a fresh value keeps the ports and names of the first case out of this one.
  r = MeshmgrRequest{};
  r.command = kFenceNodes;
  r.nodecount = 14;
  for (int i = 0; i < kMaxRequestNodes; ++i) r.nodes[i] = static_cast<uint32_t>(i);
  encode_meshmgr_request(r, out);
  MeshmgrRequest back;
  ASSERT_TRUE(decode_meshmgr_request(out, sizeof out, &back));
  EXPECT_EQ(back.command, kFenceNodes);
  EXPECT_EQ(back.nodecount, 14u);
  EXPECT_EQ(at(out, 28 + 13 * 4, 4), (Bytes{13, 0, 0, 0}));
  for (int i = 0; i < kMaxRequestNodes; ++i) EXPECT_EQ(back.nodes[i], static_cast<uint32_t>(i));
}

TEST(MeshmgrResponseLayout, NodeEntryAddressesInNetworkOrder) {
  NodeEntry e;
  e.number = 3;
  e.fenced = 1;
  e.adapternum = 2;
  e.switchIP = ip(10, 0, 0, 7);
  e.externalIP = ip(127, 0, 0, 2);
  ASSERT_TRUE(set_text(e.name, "NODE2"));
  unsigned char out[kNodeEntrySize];
  encode_node_entry(e, out);
  EXPECT_EQ(at(out, 4, 4), (Bytes{3, 0, 0, 0}));
  EXPECT_EQ(at(out, 20, 8), (Bytes{10, 0, 0, 7, 127, 0, 0, 2}));
  EXPECT_EQ(at(out, 28, 6), (Bytes{'N', 'O', 'D', 'E', '2', 0}));
  NodeEntry back;
  ASSERT_TRUE(decode_node_entry(out, sizeof out, &back));
  EXPECT_EQ(back.switchIP, ip(10, 0, 0, 7));
  EXPECT_EQ(back.externalIP, ip(127, 0, 0, 2));
}

// A message passed on goes byte for byte as it came: every byte of a
// patterned buffer survives decode and encode, and the event record is its
// first 264 bytes.
TEST(MeshmgrResponseLayout, RoundTripsEveryByte) {
  unsigned char in[kMeshmgrResponseSize];
  pattern(in, 7);
  MeshmgrResponse m;
  ASSERT_TRUE(decode_meshmgr_response(in, sizeof in, &m));
  unsigned char out[kMeshmgrResponseSize];
  encode_meshmgr_response(m, out);
  EXPECT_EQ(0, memcmp(in, out, sizeof in));

  unsigned char event[kFabricEventRecordSize];
  // The event is encoded from the full message, whose node entries are filled with the pattern,
  // and compared with the start of the same input. Changing the order of the leading fields thus
  // affects both formats.
  encode_event_record(m, event);
  EXPECT_EQ(0, memcmp(in, event, sizeof event));
  MeshmgrResponse from_event;
  ASSERT_TRUE(decode_event_record(event, sizeof event, &from_event));
  EXPECT_EQ(from_event.seq, m.seq);
  EXPECT_EQ(from_event.node_adapternum, m.node_adapternum);
  EXPECT_EQ(from_event.nodes[0].name[0], 0);  // no node entries in an event

  expect_round_trip<FsdResponse, kFsdResponseSize>(decode_fsd_response, encode_fsd_response);
  expect_round_trip<FsdRequest, kFsdRequestSize>(decode_fsd_request, encode_fsd_request);
  // The definition is sent only with kHelloHasSfd, so this round trip needs the patterned flags to
  // carry it. A different seed or size could clear it, and the 256 definition bytes would then
  // come out as zeros.
  expect_round_trip<HelloResponse, kHelloResponseSize>(decode_hello_response,
                                                        encode_hello_response);
  expect_round_trip<HelloRequest, kHelloRequestSize>(decode_hello_request, encode_hello_request);
  expect_round_trip<MeshmgrRequest, kMeshmgrRequestSize>(decode_meshmgr_request,
                                                          encode_meshmgr_request);
  expect_round_trip<Sfd, kSfdSize>(decode_sfd, encode_sfd);
  expect_round_trip<NodeEntry, kNodeEntrySize>(decode_node_entry, encode_node_entry);
  expect_round_trip<MessageRecord, kMessageRecordSize>(decode_message_record,
                                                        encode_message_record);
}

TEST(MeshmgrResponseLayout, ErrorRecordAndFields) {
  MeshmgrResponse m;
  m.command = kNoCommand;
  m.msgtype = kError;
  m.seq = kAlertSeq;
  m.message.id = 5001;
  m.message.argc = 2;
  m.message.args[0].kind = kArgInt;
  m.message.args[0].value[0] = 42;
  m.message.args[1].kind = kArgString;
  // Seven bytes take the NUL along with the six letters; the string comparison further down reads
  // up to it.
  memcpy(m.message.args[1].value, "drawer", 7);
  ASSERT_TRUE(set_text(m.switchfabric_name, "FAB1"));
  m.node_adapternum = 2;
  m.node_count = 1;
  unsigned char out[kMeshmgrResponseSize];
  encode_meshmgr_response(m, out);
  EXPECT_EQ(at(out, 0, 16), (Bytes{6, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0}));
  // The message record starts at 24. Its id 5001 is 0x1389, sent as 89 13, then come argc at 28
  // and the first argument's kind at 32, with its value at 36.
  EXPECT_EQ(at(out, 24, 12), (Bytes{0x89, 0x13, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0}));
  EXPECT_EQ(out[36], 42);
  // An argument takes 36 bytes, a four-byte kind and then its value, so the second one starts at
  // 24 + 8 + 36 = 68 and its text at 72.
  EXPECT_EQ(at(out, 24 + 8 + 36, 4), (Bytes{4, 0, 0, 0}));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out) + 24 + 8 + 36 + 4), "drawer");
  EXPECT_EQ(at(out, 176, 5), (Bytes{'F', 'A', 'B', '1', 0}));
  // node_count is 1 and node_adapternum is 2, so exchanging the fields at 248 and 260 would be
  // noticed.
  EXPECT_EQ(at(out, 248, 4), (Bytes{1, 0, 0, 0}));
  EXPECT_EQ(at(out, 260, 4), (Bytes{2, 0, 0, 0}));

  MessageRecord rec;
  ASSERT_TRUE(decode_message_record(out + 24, kMessageRecordSize, &rec));
  EXPECT_EQ(rec.id, 5001u);
  EXPECT_EQ(rec.args_used(), 2);
  // argc keeps the number as received; args_used caps it, and loops over args should use that
  // instead of argc.
  rec.argc = 9;
  EXPECT_EQ(rec.args_used(), kMaxMessageArgs);
}

// The bounded readers: node_count and node_index as received, read within 15.
TEST(MeshmgrResponseLayout, NodeCountAndIndexAreBounded) {
  MeshmgrResponse m;
  // Entries are numbered 100 to 114, so the number returned tells which slot was read, and 0 can
  // only mean an empty entry.
  for (int i = 0; i < kMaxNodeEntries; ++i) m.nodes[i].number = static_cast<uint32_t>(i + 100);
  struct Case {
    uint32_t count, index;
    int used;
    uint32_t own_number;
  };
  // The index is checked against the 15 slots, not against the count: with count 0 and index 0 the
  // own entry is still 100. Index 15 is the first outside and gives number 0, while count 16 is
  // cut to 15.
  const Case cases[] = {
      {0, 0, 0, 100},     {14, 13, 14, 113}, {15, 14, 15, 114},
      {16, 15, 15, 0},    {0xFFFFFFFF, 0xFFFFFFFF, 15, 0}, {3, 1000, 3, 0},
  };
  for (const Case& c : cases) {
    m.node_count = c.count;
    m.node_index = c.index;
    EXPECT_EQ(m.nodes_used(), c.used) << c.count;
    EXPECT_EQ(m.own_entry().number, c.own_number) << c.index;
    // The values travel on unchanged.
    unsigned char out[kMeshmgrResponseSize];
    encode_meshmgr_response(m, out);
    MeshmgrResponse back;
    ASSERT_TRUE(decode_meshmgr_response(out, sizeof out, &back));
    EXPECT_EQ(back.node_count, c.count);
    EXPECT_EQ(back.node_index, c.index);
  }
  // Slot 15 is one past the end and yields an empty entry rather than memory behind the array;
  // slot 14 is the last real one.
  EXPECT_EQ(m.node_at(15).name[0], 0);
  EXPECT_EQ(m.node_at(14).number, 114u);
}

// A buffer one byte short of its layout is refused and leaves the output
// as it was; longer buffers are read up to the layout only.
TEST(FsdDecode, ShortBuffersAreRefused) {
  // Longer than the largest layout here, so the same buffer serves for the short, exact and
  // oversized calls. The non-zero filler makes a decode that wrote to its output visible.
  std::vector<unsigned char> big(2000, 0xAB);
  HelloRequest hq;
  HelloResponse hr;
  Sfd sfd;
  FsdRequest fq;
  FsdResponse fr;
  MeshmgrRequest mq;
  MeshmgrResponse mr;
  NodeEntry ne;
  MessageRecord rec;
  struct Case {
    const char* what;
    size_t size;
    // The decoders take different output types, so the table stores them behind a void pointer.
    // Each entry has to pair a decoder with an object of its own type, as the cast back is
    // unchecked.
    bool (*decode)(const void*, size_t, void*);
    void* out;
  };
// The cast takes its type from the variable handed in, so decoder and output cannot drift apart.
// Naming that variable inside decltype does not evaluate it, so the lambda needs no capture and
// still converts to a plain function pointer.
#define FSD_CASE(name, size, fn, out) \
  {name, size, [](const void* d, size_t n, void* o) { return fn(d, n, static_cast<decltype(out)*>(o)); }, &out}
  const Case cases[] = {
      FSD_CASE("hello request", kHelloRequestSize, decode_hello_request, hq),
      FSD_CASE("hello response", kHelloResponseSize, decode_hello_response, hr),
      FSD_CASE("sfd", kSfdSize, decode_sfd, sfd),
      FSD_CASE("fsd request", kFsdRequestSize, decode_fsd_request, fq),
      FSD_CASE("fsd response", kFsdResponseSize, decode_fsd_response, fr),
      FSD_CASE("meshmgr request", kMeshmgrRequestSize, decode_meshmgr_request, mq),
      FSD_CASE("meshmgr response", kMeshmgrResponseSize, decode_meshmgr_response, mr),
      FSD_CASE("event record", kFabricEventRecordSize, decode_event_record, mr),
      FSD_CASE("node entry", kNodeEntrySize, decode_node_entry, ne),
      FSD_CASE("message record", kMessageRecordSize, decode_message_record, rec),
  };
#undef FSD_CASE
  for (const Case& c : cases) {
    EXPECT_FALSE(c.decode(big.data(), 0, c.out)) << c.what;
    EXPECT_FALSE(c.decode(big.data(), c.size - 1, c.out)) << c.what;
    // The size is sufficient here, so it is the null pointer alone that has to cause the refusal.
    EXPECT_FALSE(c.decode(nullptr, c.size, c.out)) << c.what;
    EXPECT_TRUE(c.decode(big.data(), c.size, c.out)) << c.what;
    EXPECT_TRUE(c.decode(big.data(), big.size(), c.out)) << c.what;
  }
  // Refused decodes leave the output untouched.
  HelloRequest untouched;
  untouched.port = 77;
  // Eleven bytes is one short of the 12-byte request. Port 77 would have become 0xABAB had the
  // decoder written fields before checking the length.
  EXPECT_FALSE(decode_hello_request(big.data(), 11, &untouched));
  EXPECT_EQ(untouched.port, 77);
  MeshmgrResponse m983;
  EXPECT_FALSE(decode_meshmgr_response(big.data(), 983, &m983));
  // kNoCommand is what a fresh response holds, so a partial decode of the filler bytes would have
  // replaced it.
  EXPECT_EQ(m983.command, kNoCommand);

  uint16_t word = 0;
  // The word is 16 bits wide, so a single byte is refused. The two bytes 5, 0 are read low byte
  // first and give 5, the type of kMonitor.
  EXPECT_FALSE(first_word(big.data(), 1, &word));
  const unsigned char monitor[] = {5, 0};
  ASSERT_TRUE(first_word(monitor, 2, &word));
  EXPECT_EQ(word, kMonitor);
}

TEST(FsdText, FieldsAreReadAndWrittenWithinTheirWidth) {
  char f[kNameFieldSize];
  memset(f, 'Z', sizeof f);
  EXPECT_FALSE(terminated(f));
  EXPECT_EQ(text_of(f), std::string(17, 'Z'));  // never past the field
  EXPECT_FALSE(set_text(f, std::string(17, 'A')));
  EXPECT_EQ(f[0], 'Z');  // a refused text leaves the field
  ASSERT_TRUE(set_text(f, std::string(16, 'A')));
  EXPECT_TRUE(terminated(f));
  EXPECT_EQ(text_of(f), std::string(16, 'A'));
  ASSERT_TRUE(set_text(f, "AB"));
  EXPECT_EQ(text_of(f), "AB");
  // The field held 16 letters before, so a plain string copy would leave old letters after the NUL
  // and send them along with the new name.
  for (size_t i = 2; i < sizeof f; ++i) EXPECT_EQ(f[i], 0) << i;  // the rest zero
  ASSERT_TRUE(set_text(f, ""));
  EXPECT_EQ(text_of(f), "");
}

TEST(FsdCodes, NamesOfTheTables) {
  struct Case {
    std::string (*name)(uint32_t);
    uint32_t code;
    const char* text;
  };
  // Codes outside a table are returned as decimal text. Message type 0 has no name although 1 to 8
  // do, and 0xFFFFFFFF has to print as unsigned, not as -1.
  const Case cases[] = {
      {command_name, 0, "RESIGNPRIMARY"},   {command_name, 1, "STARTCLUSTER"},
      {command_name, 2, "QUIESCE"},         {command_name, 3, "FENCENODES"},
      {command_name, 4, "UNFENCENODES"},    {command_name, 5, "GETCLUSTERSTATUS"},
      {command_name, 6, "NOCOMMAND"},       {command_name, 7, "7"},
      {completion_name, 0, "SUCCESS"},      {completion_name, 1, "FAIL"},
      {completion_name, 2, "MESSAGE"},      {completion_name, 3, "NOTPRIMARY"},
      {completion_name, 4, "4"},            {msgtype_name, 0, "0"},
      {msgtype_name, 1, "ABORT"},           {msgtype_name, 2, "ERROR"},
      {msgtype_name, 3, "PERSONALITY"},     {msgtype_name, 4, "NODECHANGE"},
      {msgtype_name, 5, "LINKCHANGE"},      {msgtype_name, 6, "COMMAND"},
      {msgtype_name, 7, "HEARTBEAT"},       {msgtype_name, 8, "TAKEOVER"},
      {msgtype_name, 9, "9"},               {msgtype_name, 0xFFFFFFFF, "4294967295"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.name(c.code), c.text) << c.code;

  // The named codes run from -2 to -15. The neighbours -1 and -16 mark both ends of the table and
  // print with their sign, as zero and positive codes print as plain numbers.
  const std::pair<int16_t, const char*> ecodes[] = {
      {-2, "SWITCHNAMELEN"},   {-3, "JACKNAMELEN"},   {-4, "NODENAMELEN"},
      {-5, "NODENAMETYPE"},    {-6, "PIPENOTOPEN"},   {-7, "TOOMANYNODES"},
      {-8, "BADSNN"},          {-9, "NOTAUTHORIZED"}, {-10, "BADINDEX"},
      {-11, "TOPOLOGYNAMELEN"}, {-12, "WRITEFILEERROR"}, {-13, "TIMEDOUT"},
      {-14, "READFILEERROR"},  {-15, "FABRICACTIVE"}, {-1, "-1"},
      {-16, "-16"},            {0, "0"},              {5, "5"},
  };
  for (const auto& [code, text] : ecodes) EXPECT_EQ(ecode_name(code), text) << code;
}

// Both ends take the port of "meshwatch"/"udp" from the services file,
// else 6745; an entry for another protocol does not count.
TEST(FsdPorts, DiscoveryPortFromTheServicesFile) {
  const std::string path = qdwin::instance_dir() + "/services";
  // The variable points the lookup at the test's own file, so the results do not depend on the
  // machine's services.
  setenv("QD_SERVICES_FILE", path.c_str(), 1);
  struct Case {
    const char* file;
    uint16_t port;
  };
  const Case cases[] = {
      {"", 6745},
      {"meshwatch 7001/udp\n", 7001},
      {"meshwatch 7002/tcp\n", 6745},
      {"# meshwatch 7003/udp\nother 7004/udp meshwatch\n", 7004},  // an alias
  };
  for (const Case& c : cases) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before discovery_port reads it. Opening it also truncates the previous case's text.
    std::ofstream(path) << c.file;
    // The expected port changes between cases in one process, so discovery_port has to look the
    // file up on each call and cannot keep its first answer.
    EXPECT_EQ(discovery_port(), c.port) << c.file;
  }
  // The environment belongs to the whole process, so the variable is removed before other tests
  // run. The loop uses EXPECT, which does not return early, so a failed case still reaches this
  // line.
  unsetenv("QD_SERVICES_FILE");
}

}  // namespace
