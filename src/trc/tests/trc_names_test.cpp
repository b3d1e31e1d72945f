// Names, error numbers, build levels, tables and file operations of the
// trace client: everything that needs no buffer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qdwin/node.h"
#include "trc.h"
#include "trc_internal.h"

namespace {

// The header lies at offset 0 of both the mapping and a trace file, so a moved field would misread
// buffers of other processes and saved dumps. No padding is expected: keeper_pid at 3004 plus its
// 4 bytes gives the 3008 of sizeof.
TEST(TraceLayout, HeaderFieldsSitAtTheirOffsets) {
  EXPECT_EQ(sizeof(trcHeader), 3008u);
  struct {
    size_t got, want;
  } cases[] = {
      {offsetof(trcHeader, size_extra), 8},      {offsetof(trcHeader, version), 12},
      {offsetof(trcHeader, system), 20},         {offsetof(trcHeader, system_version), 28},
      {offsetof(trcHeader, processor), 36},      {offsetof(trcHeader, components), 44},
      {offsetof(trcHeader, reserved1), 2092},    {offsetof(trcHeader, closed), 2100},
      {offsetof(trcHeader, generation), 2104},   {offsetof(trcHeader, stopped), 2108},
      {offsetof(trcHeader, pid_filter), 2112},   {offsetof(trcHeader, tid_filter), 2116},
      {offsetof(trcHeader, cpid_filter), 2120},  {offsetof(trcHeader, value_filter), 2124},
      {offsetof(trcHeader, spare_filter), 2128}, {offsetof(trcHeader, countdown), 2132},
      {offsetof(trcHeader, max_data), 2136},     {offsetof(trcHeader, flags), 2140},
      {offsetof(trcHeader, mask_levels), 2144},  {offsetof(trcHeader, masks), 2152},
      {offsetof(trcHeader, exit_masks), 2344},   {offsetof(trcHeader, reserved4), 2536},
      {offsetof(trcHeader, length), 2728},       {offsetof(trcHeader, write_offset), 2732},
      {offsetof(trcHeader, file_name), 2736},    {offsetof(trcHeader, map_size), 2992},
      {offsetof(trcHeader, wanted_size), 2996},  {offsetof(trcHeader, keeper_pid), 3004},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// A null suffix counts as an empty one, and the fallback key is the variable's own name.
TEST(TraceKey, LiteralWhenUnset) {
  unsetenv("QDTRCKEY");
  EXPECT_STREQ(trcGetKey(".mem"), "QDTRCKEY.mem");
  EXPECT_STREQ(trcGetKey(""), "QDTRCKEY");
  EXPECT_STREQ(trcGetKey(nullptr), "QDTRCKEY");
}

// The cut does not fill the limit. A key of 97 with ".sem" would give 101 characters, so 97 - 4 -
// 1 = 92 are kept and the name has 96. The last suffix has 26 characters: a key of 60 gives 86 and
// stays whole, while a key of 80 gives 106 and keeps 80 - 26 - 1 = 53.
TEST(TraceKey, CutAtTheLengthLimit) {
  struct {
    size_t key_len;
    const char* suffix;
    size_t kept;  // characters of the key in the name
  } cases[] = {
      {10, ".sem", 10},
      {96, ".sem", 96},  // exactly 100: not cut
      {97, ".sem", 92},
      {100, ".sem", 95},  // over 100: key - suffix - 1
      {150, ".sem", 95},  // a key over 100 counts as 100
      {99, "", 99},
      {100, "", 100},
      {60, ".MERVOXTRCSEMTRACE.4194304", 60},
      {80, ".MERVOXTRCSEMTRACE.4194304", 53},
  };
  for (const auto& c : cases) {
    std::string key;
    // The letters run through the alphabet, so the comparison also shows that the start of the key
    // is kept and its tail dropped.
    for (size_t i = 0; i < c.key_len; ++i) key += static_cast<char>('a' + i % 26);
    setenv("QDTRCKEY", key.c_str(), 1);
    std::string name = trcGetKey(c.suffix);
    EXPECT_EQ(name, key.substr(0, c.kept) + c.suffix) << "key length " << c.key_len;
    EXPECT_LE(name.size(), 100u);
  }
  // Later tests of this process build their object names from the same variable.
  unsetenv("QDTRCKEY");
}

// The character after the third comma is dropped whatever it is, usually a blank but in "X   level
// 7" the X. An empty fourth field gives an empty string, and only a missing third comma gives the
// dots.
TEST(TraceBuildLevel, FieldsOfTheSourceId) {
  struct {
    const char* id;
    const char* want;
  } cases[] = {
      {"%W% %G%", "%W% %G%"},
      {"src/trc/trcapi.cpp, qdtrc, 1.00, qdtrc100", "qdtrc100"},
      {"a,b,c,X   level 7", "level 7"},  // one character, then blanks
      {"a,b,c, 1.2.3, extra", "1.2.3"},
      {"a,b,c,", ""},
      {"a,b,c", "......."},
      {"", "......."},
  };
  for (const auto& c : cases) EXPECT_STREQ(trcGetBldLvl(c.id), c.want) << c.id;
}

// Mapped errors are positive trace numbers; the others keep their Windows number with the sign
// turned, so the two groups cannot be confused.
TEST(TraceErrno, WindowsErrorsMapOntoTraceNumbers) {
  struct {
    uint32_t win;
    int rc, err;
  } cases[] = {
      {2, -1, TRC_ENOENT},   {123, -1, TRC_ENOENT}, {187, -1, TRC_ENOENT},
      {183, -1, TRC_EEXIST}, {5, -1, -5},           {112, -1, -112},
  };
  for (const auto& c : cases) {
    // Neighbouring rows expect the same number, so without this reset a call that stored nothing
    // would pass on the value of the row before.
    trcErrno = 0;
    EXPECT_EQ(trcSetErrno(c.win), c.rc);
    EXPECT_EQ(trcErrno, c.err) << c.win;
  }
  trcErrno = 77;
  EXPECT_EQ(trcSetErrno(0), 0);
  EXPECT_EQ(trcErrno, 77);  // left as it was
}

// One code may set several bits and one bit may belong to several codes: 11 sets 0x1000 and
// 0x2000, and 32 sets 0x1000 too. The codes of the last row have no bit at all.
TEST(TraceEvents, EventWordFromMaskOne) {
  struct {
    std::initializer_list<int> codes;
    uint32_t word;
  } cases[] = {
      {{}, 0},
      {{1}, 0x1},
      {{7}, 0x40},
      {{30}, 0x800},
      {{32}, 0x1000},
      {{11}, 0x1000 | 0x2000},
      {{10}, 0x100 | 0x200},
      {{14}, 0x800 | 0x1000000 | 0x2000000},
      {{12, 44}, 0x10000 | 0x20000 | 0x40000},
      {{100, 101}, 0x8000000 | 0x10000000},
      {{64, 63}, 0x4000000 | 0x1000000},
      {{0, 8, 9, 255}, 0},
  };
  for (const auto& c : cases) {
    uint8_t mask[32] = {};
    // Code v is bit v % 8 of byte v / 8, so 44 is bit 4 of byte 5.
    for (int v : c.codes) mask[v / 8] |= static_cast<uint8_t>(1u << (v % 8));
    EXPECT_EQ(trc::event_word(mask), c.word);
  }
  uint8_t all[32];
  std::memset(all, 0xFF, sizeof all);
  // A full mask gives the low 29 bits; the upper three stay clear.
  EXPECT_EQ(trc::event_word(all), 0x1FFFFFFFu);
}

// The result is the index of the last mask that is not all ones, plus one, and 0 when all six are
// full. Clearing one bit of m[4] gives 5 although m[1] to m[3] are still full.
TEST(TraceEvents, MaskLevels) {
  uint8_t m[6][32];
  std::memset(m, 0xFF, sizeof m);
  EXPECT_EQ(trc::mask_levels(m), 0u);
  m[0][3] = 0;
  EXPECT_EQ(trc::mask_levels(m), 1u);
  m[4][31] = 0x7F;
  EXPECT_EQ(trc::mask_levels(m), 5u);
  m[5][0] = 0;
  EXPECT_EQ(trc::mask_levels(m), 6u);
}

// The segment bound is 65536 - 8 - 1 - 20 = 65507, and a negative request becomes 0. In file mode
// the mapping behind the header bounds it as well: 40000 bytes there leave 39976, while a 3 MB
// mapping is large enough for the segment bound to win.
TEST(TraceMaxData, ClampedToOneSegmentAndTheArea) {
  struct {
    int32_t given;
    uint32_t flags, length;
    size_t map_size;
    int32_t want;
  } cases[] = {
      {100, TRC_FLAG_MEMORY, 65536, 3145728, 100},
      {65507, TRC_FLAG_MEMORY, 65536, 3145728, 65507},
      {65508, TRC_FLAG_MEMORY, 65536, 3145728, 65507},
      {1 << 30, TRC_FLAG_MEMORY, 1 << 20, 3145728, 65507},
      {-5, TRC_FLAG_MEMORY, 65536, 3145728, 0},
      {1 << 30, TRC_FLAG_FILE, 1 << 20, 3145728, 65507},
      {1 << 30, TRC_FLAG_FILE, 1 << 20, 3008 + 40000, 40000 - 24},  // staging area
  };
  for (const auto& c : cases)
    EXPECT_EQ(trc::clamp_max_data(c.given, c.flags, c.length, c.map_size), c.want) << c.given;
  // T + 8 of the largest record still fits one segment.
  EXPECT_LT(TRC_MAX_DATA_LIMIT + TRC_RECORD_OVERHEAD + 8, TRC_SEGMENT);
  // The limit is exact: one more data byte makes 65508 + 20 + 8 = 65536, a whole segment.
  EXPECT_EQ(TRC_MAX_DATA_LIMIT + 1 + TRC_RECORD_OVERHEAD + 8, TRC_SEGMENT);
}

TEST(TraceFile, AbsoluteNames) {
  EXPECT_STREQ(trcFileAbsName("/x/y"), "/x/y");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // "/tr.out" and its NUL take 8 bytes of the 256-byte result, so a deep working directory skips
  // this check instead of failing it.
  if (std::strlen(cwd) + 8 < 256) {
    EXPECT_EQ(std::string(trcFileAbsName("tr.out")), std::string(cwd) + "/tr.out");
  }
  std::string longname(300, 'a');
  EXPECT_EQ(trcFileAbsName(longname.c_str()), nullptr);
  EXPECT_EQ(trcErrno, -206);
  // These 256 characters would fill the buffer and leave no room for the NUL, so even a name that
  // is already absolute is refused.
  std::string abs_long = "/" + std::string(255, 'b');
  EXPECT_EQ(trcFileAbsName(abs_long.c_str()), nullptr);
}

// The three attachments share one file, and each relies on the contents the one before left in it.
TEST(TraceFile, ModesSeekAndErrors) {
  std::string path = qdwin::instance_dir() + "/f";
  int fd = trcFileAttach(path.c_str(), 0x101);  // write only, create or truncate
  ASSERT_GE(fd, 0);
  EXPECT_EQ(trcFileWrite(fd, "hello world", 11), 11);
  char one;
  EXPECT_EQ(trcFileRead(fd, &one, 1), -1);  // write only
  EXPECT_EQ(trcFileSeek(fd, 0, 2), 11);
  EXPECT_EQ(trcFileSeek(fd, 6, 0), 6);
  // Any whence other than 0 and 2 counts from the current position, here 6 - 2 = 4.
  EXPECT_EQ(trcFileSeek(fd, -2, 1), 4);
  EXPECT_EQ(trcFileFlush(fd), 0);
  EXPECT_EQ(trcFileDetach(fd), 0);

  fd = trcFileAttach(path.c_str(), 0x0);  // read only, open or create: keeps the data
  ASSERT_GE(fd, 0);
  char buf[16] = {};
  // The request for 16 bytes stops at the end of the file, and the zeroed rest of buf terminates
  // the text for the next check.
  EXPECT_EQ(trcFileRead(fd, buf, sizeof buf), 11);
  EXPECT_STREQ(buf, "hello world");
  EXPECT_EQ(trcFileWrite(fd, "x", 1), -1);
  EXPECT_EQ(trcErrno, -6);  // invalid handle for writing
  trcFileDetach(fd);

  fd = trcFileAttach(path.c_str(), 0x2 | 0x100 | 0x8000000);  // read/write, truncate, write-through
  ASSERT_GE(fd, 0);
  // The end lies at 0 only because the mode emptied the 11 bytes written earlier.
  EXPECT_EQ(trcFileSeek(fd, 0, 2), 0);
  trcFileDetach(fd);

  // This mode creates a missing file, so only a missing directory can make the call fail with
  // TRC_ENOENT.
  EXPECT_EQ(trcFileAttach((qdwin::instance_dir() + "/no/such/dir/f").c_str(), 0x1), -1);
  EXPECT_EQ(trcErrno, TRC_ENOENT);
  EXPECT_EQ(trcFileAttach("", 0x1), -1);
  EXPECT_EQ(trcFileDetach(-1), -1);
}

TEST(TraceFile, WriteHeaderNeedsAnAttachment) {
  EXPECT_EQ(trcWriteHeader(-1), -1);  // no trace file of our own
}

}  // namespace
