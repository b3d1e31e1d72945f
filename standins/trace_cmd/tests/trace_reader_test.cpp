// The trace reader on images built here: sound ones (first lap, wrapped,
// file mode, native) and every kind of damage it must report.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "trace_reader.h"

using trace_cmd::read_trace;
using trace_cmd::trace_listing;

namespace {

// Feeds read_trace with images built in memory and checks the listing or the error text that comes
// back. The image type plays the writer: its constructor lays down a header and an empty record
// area, and record appends at C, adding fillers and wrapping where needed. The damage tests then
// overwrite single words through put and area_put. kSeg is the 64 KB unit that a record must not
// cross; the area's length is a multiple of it.
constexpr uint32_t kSeg = 65536;

// Builds an image the way the trace writer places records.
struct image {
  std::vector<uint8_t> b;
  uint32_t L;
  // The writer's offset within the area. It starts at 8, behind the 8-byte record that the
  // constructor writes.
  uint32_t C = 8;
  explicit image(uint32_t length, uint32_t flags = 0x1) : b(3008 + length, 0), L(length) {
    std::memcpy(&b[0], "@TRACE@", 8);
    put(8, 3012);
    std::memcpy(&b[12], "1.00", 4);
    std::memcpy(&b[20], "NT", 2);
    std::memcpy(&b[28], "4.0", 3);
    std::memcpy(&b[36], "80x86", 5);
    // There are 256 component names of 8 bytes, terminator included. Seven dots mean no name,
    // which is why FirstLap expects an empty component list.
    for (int s = 0; s < 256; ++s) std::memcpy(&b[44 + 8 * s], ".......", 8);
    // The header words that the tests change later: flags at 2140, area length at 2728 and write
    // offset at 2732.
    put(2140, flags);
    put(2728, length);
    put(2732, 8);
    // The initial record consists of its leading and trailing length only, both 8.
    area_put(0, 8);
    area_put(4, 8);
  }
  // memcpy is needed because offsets need not be multiples of 4: FirstLap writes records of 41 and
  // 42 bytes.
  void put(size_t off, uint32_t v) { std::memcpy(&b[off], &v, 4); }
  uint32_t get(size_t off) const {
    uint32_t v;
    std::memcpy(&v, &b[off], 4);
    return v;
  }
  void area_put(uint32_t off, uint32_t v) { put(3008 + off, v); }
  uint32_t area_get(uint32_t off) const { return get(3008 + off); }
  // A record of total length T with a record head and a text of T - 36 bytes.
  void record(uint32_t T, uint32_t value, uint32_t pid = 100) {
    // A record must leave more than 8 bytes before the next boundary, enough for the zero word
    // after it and for the two length words of a later filler. At C = 65492 a 36-byte record would
    // end at 65528, and 8 more reach 65536, so a filler of 65536 - 65492 = 44 bytes goes in first.
    if ((C + T + 8) / kSeg > C / kSeg) {
      uint32_t F = kSeg - C % kSeg;
      area_put(C, F);
      area_put(C + F - 4, F);
      C += F;
      // Later laps start at 0 and not at 8, so the initial record is overwritten.
      if (C >= L) C = 0;
    }
    area_put(C, T);
    area_put(C + 4, 0x02200000);
    area_put(C + 8, 0x01000001);
    area_put(C + 12, value);
    // 36 is the smallest length with a record head: 4 bytes of length, 12 for hook, id and value,
    // 16 for the head and 4 for the trailing length.
    if (T >= 36) {
      area_put(C + 16, pid);
      area_put(C + 20, 200);
      area_put(C + 24, 0);
      area_put(C + 28, 12345);
      for (uint32_t i = 32; i < T - 4; ++i) b[3008 + C + i] = static_cast<uint8_t>('a' + i % 26);
    }
    // The trailing copy of the length makes a backward walk possible. The zero word after it marks
    // the end of the newest record until the next record or filler overwrites it.
    area_put(C + T - 4, T);
    area_put(C + T, 0);
    C += T;
    put(2732, C);
  }
};

trace_listing read_ok(const image& im) {
  trace_listing l;
  std::string err;
  EXPECT_TRUE(read_trace(im.b, l, err)) << err;
  return l;
}

TEST(TraceReader, FirstLap) {
  image im(131072);
  for (uint32_t i = 0; i < 3; ++i) im.record(40 + i, i);
  trace_listing l = read_ok(im);
  EXPECT_FALSE(l.wrapped);
  ASSERT_EQ(l.records.size(), 3u);
  EXPECT_EQ(l.fillers, 0u);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(l.records[i].value, i);
    EXPECT_EQ(l.records[i].length, 40 + i);
    EXPECT_TRUE(l.records[i].has_head);
    EXPECT_EQ(l.records[i].pid, 100u);
    EXPECT_EQ(l.records[i].tick, 12345u);
  }
  EXPECT_EQ(l.records[0].offset, 8u);
  EXPECT_EQ(l.write_offset, im.C);
  EXPECT_EQ(l.header.length, 131072u);
  EXPECT_EQ(l.header.version, "1.00");
  EXPECT_TRUE(l.header.components.empty());
}

TEST(TraceReader, EmptyBuffer) {
  image im(65536);
  trace_listing l = read_ok(im);
  // The initial 8-byte record is not listed, though the write offset lies behind it.
  EXPECT_TRUE(l.records.empty());
  EXPECT_EQ(l.write_offset, 8u);
}

TEST(TraceReader, FillerEndingExactlyOnTheBoundary) {
  image im(131072);
  im.record(65484, 1);  // C = 65492: C + 36 + 8 reaches the boundary
  im.record(36, 2);
  trace_listing l = read_ok(im);
  ASSERT_EQ(l.records.size(), 3u);
  EXPECT_TRUE(l.records[1].filler);
  EXPECT_EQ(l.records[1].offset + l.records[1].length, 65536u);
  EXPECT_EQ(l.records[2].offset, 65536u);
}

TEST(TraceReader, WrappedBufferListsFromTheOldest) {
  // Each 64 KB unit holds 63 records of 1036 bytes, so the area takes 126 before the writer
  // returns to 0. The counts end in the first lap (70), the second (130, 140, 200) and the third
  // (260, as the second ends with 252).
  for (uint32_t n : {70u, 130u, 140u, 200u, 260u}) {
    image im(131072);
    for (uint32_t i = 0; i < n; ++i) im.record(1036, i);
    trace_listing l = read_ok(im);
    EXPECT_EQ(l.wrapped, n > 126) << n;
    std::vector<uint32_t> values;
    for (const auto& r : l.records)
      if (!r.filler) values.push_back(r.value);
    ASSERT_FALSE(values.empty());
    EXPECT_EQ(values.back(), n - 1);
    // Older records may have been overwritten, but those left must follow each other without a gap
    // up to n - 1.
    for (size_t i = 1; i < values.size(); ++i) EXPECT_EQ(values[i], values[i - 1] + 1) << n;
    for (const auto& r : l.records) {
      if (r.filler) {
        EXPECT_EQ((r.offset + r.length) % kSeg, 0u);
      }
    }
  }
}

TEST(TraceReader, TraceFileFindsTheNewestRecordItself) {
  image im(131072, 0x2);
  for (uint32_t i = 0; i < 100; ++i) im.record(1036, i);
  im.put(2732, 8);  // a trace file's header keeps the offset of trace on
  trace_listing l = read_ok(im);
  // The first unit holds 63 records and a filler; the other 37 put C at 65536 + 37 * 1036 =
  // 103868, which the reader must find although the header says 8.
  EXPECT_EQ(l.write_offset, im.C);
  EXPECT_EQ(l.records.size() - l.fillers, 100u);
  // A file shorter than its area (not written that far yet) reads as zeros.
  image small(131072, 0x2);
  small.record(100, 7);
  // The record and its zero word end at 8 + 100 + 4 = 112, inside the 200 bytes that are kept.
  small.b.resize(3008 + 200);
  trace_listing s = read_ok(small);
  ASSERT_EQ(s.records.size(), 1u);
  EXPECT_EQ(s.records[0].value, 7u);
}

TEST(TraceReader, NativeBufferHasNoArea) {
  image im(65536, 0x4);
  // For a native buffer the 3008 header bytes with an area length of 0 are a complete image.
  im.put(2728, 0);
  im.b.resize(3008);
  trace_listing l = read_ok(im);
  EXPECT_TRUE(l.records.empty());
}

TEST(TraceReader, ReportsDamage) {
  // Each case starts from three 40-byte records at 8, 48 and 88, which leaves C at 128. So im.C -
  // 40 is the leading length of the last record and im.C is the zero word behind it.
  struct {
    const char* what;
    std::function<void(image&)> damage;
    const char* message;
  } cases[] = {
      {"short image", [](image& im) { im.b.resize(100); }, "too few"},
      {"magic", [](image& im) { im.b[0] = 'X'; }, "not a trace image"},
      {"length", [](image& im) { im.put(2728, 70000); }, "not a positive multiple"},
      {"length too short", [](image& im) { im.area_put(8, 5); }, "bad length 5"},
      {"trailing copy", [](image& im) { im.area_put(8 + 40 - 4, 41); }, "trailing length 41"},
      {"runs past the area", [](image& im) { im.area_put(im.C - 40, 200000); }, "runs past"},
      {"header write offset", [](image& im) { im.put(2732, im.C + 4); }, "write offset"},
      {"zero word overwritten", [](image& im) { im.area_put(im.C, 3); }, "bad length 3"},
      {"record shorter than a head",
       [](image& im) {
         // Both length words say 12 and agree, so it is the minimum that fails: two lengths, hook,
         // id and value take 20 bytes.
         im.area_put(8, 12);
         im.area_put(8 + 12 - 4, 12);
       },
       "at least 20"},
  };
  for (const auto& c : cases) {
    image im(131072);
    for (uint32_t i = 0; i < 3; ++i) im.record(40, i);
    c.damage(im);
    trace_listing l;
    std::string err;
    EXPECT_FALSE(read_trace(im.b, l, err)) << c.what;
    EXPECT_NE(err.find(c.message), std::string::npos) << c.what << ": " << err;
  }
}

TEST(TraceReader, ReportsMisplacedFillersAndRecords) {
  {  // A filler that stops 4 bytes short of the boundary.
    image im(131072);
    im.record(65484, 1);
    im.record(36, 2);
    // The filler starts at 65492 and is 44 bytes long. Rewritten as 40 it ends at 65532; its
    // trailing word, at f + 36, is changed to match, so the lengths agree and the boundary rule is
    // what fails.
    uint32_t f = 8 + 65484, F = 65536 - f;
    im.area_put(f, F - 4);
    im.area_put(f + F - 8, F - 4);
    trace_listing l;
    std::string err;
    EXPECT_FALSE(read_trace(im.b, l, err));
    EXPECT_NE(err.find("64 KB boundary"), std::string::npos) << err;
  }
  {  // A record across the boundary, without its filler.
    image im(131072);
    im.record(65400, 1);
    // Written by hand because record would put a filler here: 65408 + 400 = 65808 lies past 65536.
    // The trailing length, the zero word and the header's offset are set to match the record.
    uint32_t C = im.C;
    im.area_put(C, 400);
    im.area_put(C + 400 - 4, 400);
    im.area_put(C + 400, 0);
    im.put(2732, C + 400);
    trace_listing l;
    std::string err;
    EXPECT_FALSE(read_trace(im.b, l, err));
    EXPECT_NE(err.find("crosses"), std::string::npos) << err;
  }
  {  // Damage among the older records of a wrapped buffer.
    image im(131072);
    for (uint32_t i = 0; i < 140; ++i) im.record(1036, i);
    // The 14 records of the second lap lie in the first unit, so the second unit still holds older
    // ones. The word cleared next is the leading length of the second record there.
    ASSERT_LT(im.C, kSeg);
    im.area_put(kSeg + 1036, 0);
    trace_listing l;
    std::string err;
    EXPECT_FALSE(read_trace(im.b, l, err));
    EXPECT_NE(err.find("zero length"), std::string::npos) << err;
  }
  {  // The walks disagree: a trailing length that skips a record backward.
    image im(131072);
    for (uint32_t i = 0; i < 3; ++i) im.record(40, i);
    // The last record's trailing word claims 80: backward lands on record 1's
    // start, where the leading length (40) disagrees.
    im.area_put(im.C - 4, 80);
    trace_listing l;
    std::string err;
    EXPECT_FALSE(read_trace(im.b, l, err));
  }
}

TEST(TraceReader, Formatting) {
  trace_cmd::trace_record r;
  r.offset = 8;
  r.length = 44;
  r.hook = 0x02200000;
  r.id = 0x01000001;
  r.value = 5;
  r.has_head = true;
  r.pid = 1;
  r.tid = 2;
  r.tick = 3;
  // The data begins with the 16-byte record head, and the text follows it. Text that ends in a
  // zero byte is printed in quotes, with the quotes inside it escaped.
  r.data.assign(16, 0);
  std::string text = "say \"hi\"";
  r.data.insert(r.data.end(), text.begin(), text.end());
  r.data.push_back(0);
  std::string line = trace_cmd::format_record(r, 0);
  // The event is the second-highest byte of the hook: 0x20 prints as 32.
  EXPECT_NE(line.find("hook 02200000 event  32 id 01000001 value 00000005 pid 1 tid 2 tick 3"),
            std::string::npos)
      << line;
  EXPECT_NE(line.find("\"say \\\"hi\\\"\""), std::string::npos) << line;
  // Keeps the head and replaces the text with bytes that are not printable, which come out in
  // hexadecimal.
  r.data.resize(16);
  r.data.push_back(0x01);
  r.data.push_back(0xFF);
  line = trace_cmd::format_record(r, 1);
  EXPECT_NE(line.find("hex 01 ff"), std::string::npos) << line;
  trace_cmd::trace_record f;
  f.filler = true;
  f.offset = 100;
  f.length = 65436;
  EXPECT_NE(trace_cmd::format_record(f, 2).find("filler length 65436"), std::string::npos);
}

}  // namespace
