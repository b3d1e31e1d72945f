// The trace buffer within one process: turning trace on (with the real
// keeper), record layout, selection, filters, countdown, fillers and wrap,
// stop when full, re-attaching, off, clear, dump and file mode.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <thread>

#include "qdwin/errors.h"
#include "qdwin/kobj.h"
#include "trc_test_util.h"

using namespace trc_test;

namespace {

// The top byte, 0x02, is looked up in mask 0 and the byte below it, 0x20 = 32, in mask 1. The low
// 16 bits are left zero.
constexpr uint32_t kHook32 = 0x02200000;  // core origin, event 32 (entry)
constexpr uint32_t kId = 0x01000001;

// Copying with memcpy lets the word be read from any offset in the area, since records are not
// padded to four bytes.
uint32_t u32_at(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Writes one record with a single piece. The final 0 ends the list of length and pointer pairs, so
// an empty text ends the list at once and gives a record with no payload.
void write_text(uint32_t hook, uint32_t id, uint32_t value, const std::string& text) {
  trcwriterec(hook, id, value, static_cast<int>(text.size()), text.data(), 0);
}

// Decodes the live buffer instead of a dump and leaves the fillers out, so the counts tested are
// those of real records, oldest first.
std::vector<trace_cmd::trace_record> current_records() {
  return records(listing_of(image_in_place()));
}

// True only when neither the mutex nor the mapping can be opened by name. Whatever did open is
// closed again, because a handle left open here would itself keep the object alive and a caller
// polling this would never see it go.
bool objects_gone() {
  qdwin::handle m = qdwin::open_mutex(trcGetKey(".sem"));
  qdwin::handle s = qdwin::open_file_mapping(trcGetKey(".mem"));
  if (m) qdwin::close_handle(m);
  if (s) qdwin::close_handle(s);
  return !m && !s;
}

// Declared early because the table of refused requests calls it from its lambdas before the
// definition.
int null_fd();

using TraceOn = TraceTest;

// The length is rounded down to whole 65536-byte segments and the 4096-byte header is added:
// 200000 gives 3 * 65536 = 196608, and 200704 wanted. Small requests still map 3145728 bytes. A
// request of 16777216 is capped at 12582912 in total, which leaves room beside the header for 191
// whole segments, 12517376 bytes. The native case has no record area at all.
TEST_F(TraceOn, SizesTheBufferFromTheLength) {
  struct {
    uint32_t length, flags;
    int rc, err;
    uint32_t L, map_size, wanted;
  } cases[] = {
      {65535, TRC_FLAG_MEMORY, -1, TRC_EINVAL, 0, 0, 0},
      {0, TRC_FLAG_FILE, -1, TRC_EINVAL, 0, 0, 0},
      {65536, TRC_FLAG_MEMORY, 0, 0, 65536, 3145728, 69632},
      {131071, TRC_FLAG_MEMORY, 0, 0, 65536, 3145728, 69632},
      {200000, TRC_FLAG_MEMORY, 0, 0, 196608, 3145728, 200704},
      {16777216, TRC_FLAG_MEMORY, 0, 0, 12517376, 12582912, 12582912},
      {0, TRC_FLAG_NATIVE, 0, 0, 0, 3145728, 4096},
  };
  for (const auto& c : cases) {
    on_args a;
    a.length = c.length;
    a.flags = c.flags;
    // Cleared for each row so that an error code left by an earlier row cannot satisfy the check.
    trcErrno = 0;
    ASSERT_EQ(turn_on(a), c.rc) << c.length;
    if (c.rc != 0) {
      EXPECT_EQ(trcErrno, c.err);
      continue;
    }
    ASSERT_NE(trcPtr, nullptr);
    EXPECT_EQ(trcPtr->length, c.L) << c.length;
    EXPECT_EQ(trcPtr->map_size, c.map_size) << c.length;
    EXPECT_EQ(trcPtr->wanted_size, c.wanted) << c.length;
    // Each row has to turn trace off again, since turning it on while it is already on fails.
    stop_trace();
  }
}

TEST_F(TraceOn, FillsTheHeaderAndStartsTheKeeper) {
  on_args a;
  a.length = 200000;
  a.pid = 11;
  a.tid = 12;
  a.cpid = 13;
  a.value = 14;
  a.countdown = 15;
  a.max_data = 300;
  // Excluding one code from mask 4 makes that the highest mask in use, so the header must report 4
  // + 1 = 5 mask levels below.
  a.masks.without(4, 9);
  ASSERT_EQ(turn_on(a), 0) << trcErrno;
  const trcHeader* h = trcPtr;
  ASSERT_NE(h, nullptr);
  // The record area starts directly behind the header, and record offsets count from here, not
  // from the start of the mapping.
  EXPECT_EQ(trcBufferPtr, reinterpret_cast<const unsigned char*>(h) + TRC_HEADER_SIZE);
  EXPECT_STREQ(h->magic, "@TRACE@");
  EXPECT_EQ(h->size_extra, 3012u);
  EXPECT_STREQ(h->version, "1.00");
  EXPECT_STREQ(h->system, "NT");
  EXPECT_STREQ(h->system_version, "4.0");
  EXPECT_STREQ(h->processor, "80x86");
  for (const auto& slot : h->components) EXPECT_STREQ(slot, ".......");
  EXPECT_EQ(h->closed, 0u);
  EXPECT_GE(h->generation, 1u);
  EXPECT_EQ(h->stopped, 0u);
  EXPECT_EQ(h->pid_filter, 11);
  EXPECT_EQ(h->tid_filter, 12);
  EXPECT_EQ(h->cpid_filter, 13);
  EXPECT_EQ(h->value_filter, 14u);
  EXPECT_EQ(h->countdown, 15);
  EXPECT_EQ(h->max_data, 300);
  EXPECT_EQ(h->flags, static_cast<uint32_t>(TRC_FLAG_MEMORY));
  EXPECT_EQ(h->mask_levels, 5u);
  // In an empty area the first 8 bytes are taken by two words that both hold 8. The first record
  // goes to offset 8, where a zero word marks the end of the data.
  EXPECT_EQ(h->write_offset, 8u);
  EXPECT_EQ(h->file_name[0], '\0');
  EXPECT_EQ(u32_at(trcBufferPtr), 8u);
  EXPECT_EQ(u32_at(trcBufferPtr + 4), 8u);
  EXPECT_EQ(u32_at(trcBufferPtr + 8), 0u);
  // The keeper stores its id only after its event exists, so an id above zero means that the event
  // opened below must be there.
  int32_t k = trc::load_keeper_pid(h);
  ASSERT_GT(k, 0);
  EXPECT_TRUE(qdwin::process_alive(static_cast<uint32_t>(k)));
  // The keeper waits on its own event.
  qdwin::handle ev = qdwin::open_event(trc::keeper_event_name(k).c_str());
  EXPECT_NE(ev, nullptr);
  if (ev) qdwin::close_handle(ev);
  EXPECT_EQ(trcevents, 0x1FFFFFFFu);
  EXPECT_EQ(trcflags, 0x1FFFFFFFu);
  // The process holds its own copy of mask 1, one bit for each of the 256 codes. With nothing
  // excluded, all 32 bytes are 0xFF.
  for (int i = 0; i < 32; ++i) EXPECT_EQ(trcmask[i], 0xFF);
}

TEST_F(TraceOn, SecondOnFailsWith16AndStaysAttached) {
  on_args a;
  ASSERT_EQ(turn_on(a), 0);
  trcHeader* first = trcPtr;
  EXPECT_EQ(turn_on(a), -1);
  EXPECT_EQ(trcErrno, TRC_EEXIST);
  // The refused call must not disturb the existing attachment, or this process would stop writing
  // to a trace that is still on.
  EXPECT_EQ(trcPtr, first);
}

TEST_F(TraceOn, MissingKeeperProgramLeavesNoObjects) {
  std::string empty = qdtest::node_dir("empty-install");
  // The value is copied into a string because the setenv below may invalidate the pointer that
  // getenv returned.
  std::string saved = std::getenv("QD_INSTALL_DIR") ? std::getenv("QD_INSTALL_DIR") : "";
  setenv("QD_INSTALL_DIR", empty.c_str(), 1);
  on_args a;
  int rc = turn_on(a);
  int err = trcErrno;
  setenv("QD_INSTALL_DIR", saved.c_str(), 1);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(err, TRC_ENOENT);  // the program's "file not found"
  EXPECT_EQ(trcPtr, nullptr);
  EXPECT_TRUE(objects_gone());
  // A failed start must leave nothing half made that a later attach could find.
  EXPECT_EQ(trcAttach(0, 0, nullptr), nullptr);
}

uint32_t spawn_self(const std::string&, const std::vector<std::string>&) {
  return qdwin::current_process_id();  // alive, but never reports
}

// Gives the id of a process that has already ended. The child leaves by _exit so that it does not
// run the exit handlers or flush the buffers it inherited from the test, and waitpid reaps it so
// that no zombie still holds the id.
uint32_t spawn_dead(const std::string&, const std::vector<std::string>&) {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return static_cast<uint32_t>(pid);
}

TEST_F(TraceOn, KeeperThatNeverReportsFailsWith38) {
  os_->spawn = spawn_self;
  os_->poll_limit_ms = 200;
  on_args a;
  EXPECT_EQ(turn_on(a), -1);
  EXPECT_EQ(trcErrno, TRC_ENOKEEPER);
  EXPECT_EQ(trcPtr, nullptr);
  EXPECT_TRUE(objects_gone());
}

TEST_F(TraceOn, KeeperThatDiedStopsThePollWith38) {
  os_->spawn = spawn_dead;  // the full 120 s bound stays: the poll must see the death
  on_args a;
  EXPECT_EQ(turn_on(a), -1);
  EXPECT_EQ(trcErrno, TRC_ENOKEEPER);
  EXPECT_TRUE(objects_gone());
}

TEST_F(TraceOn, KeyNamesTheObjects) {
  // With the variable unset, the key falls back to the variable's own name, as the mapping opened
  // below shows.
  unsetenv("QDTRCKEY");
  on_args a;
  ASSERT_EQ(turn_on(a), 0);
  qdwin::handle m = qdwin::open_file_mapping("QDTRCKEY.mem");
  EXPECT_NE(m, nullptr);
  if (m) qdwin::close_handle(m);
  stop_trace();

  std::string key(97, 'k');  // key + ".sem" is over 100: the key is cut to 92
  // 97 + 4 characters make 101, one too many, while the cut key gives 92 + 4 = 96. Both objects
  // must use the same cut key, or the processes sharing the trace would not meet.
  setenv("QDTRCKEY", key.c_str(), 1);
  ASSERT_EQ(turn_on(a), 0) << trcErrno;
  qdwin::handle sem = qdwin::open_mutex((key.substr(0, 92) + ".sem").c_str());
  EXPECT_NE(sem, nullptr);
  if (sem) qdwin::close_handle(sem);
  qdwin::handle mem = qdwin::open_file_mapping((key.substr(0, 92) + ".mem").c_str());
  EXPECT_NE(mem, nullptr);
  if (mem) qdwin::close_handle(mem);
  write_text(kHook32, kId, 1, "long key");
  EXPECT_EQ(current_records().size(), 1u);
  stop_trace();
  unsetenv("QDTRCKEY");
}

using TraceRecord = TraceTest;

// The length of 44 is made up of 20 bytes of head words, the 16-byte data head that trcwriterec
// stores before the pieces, and 5 + 3 bytes of text. The pieces follow each other without padding,
// and the zero word after the record marks the new end.
TEST_F(TraceRecord, HeadWordsAndPieces) {
  ASSERT_EQ(turn_on(on_args{}), 0);
  uint32_t before = qdwin::tick_count();
  trcwriterec(kHook32, 0x01020304, 0xCAFEBABE, 5, "hello", 3, "abc", 0);
  auto recs = current_records();
  ASSERT_EQ(recs.size(), 1u);
  const auto& r = recs[0];
  EXPECT_EQ(r.offset, 8u);
  EXPECT_EQ(r.length, 20u + 16u + 8u);
  EXPECT_EQ(r.hook, kHook32);
  EXPECT_EQ(r.id, 0x01020304u);
  EXPECT_EQ(r.value, 0xCAFEBABEu);
  EXPECT_EQ(r.pid, qdwin::current_process_id());
  EXPECT_EQ(r.tid, qdwin::current_thread_id());
  EXPECT_EQ(r.reserved, 0u);
  EXPECT_GE(r.tick, before);
  EXPECT_EQ(payload(r), "helloabc");
  EXPECT_EQ(trcPtr->write_offset, 8u + r.length);
  EXPECT_EQ(u32_at(trcBufferPtr + trcPtr->write_offset), 0u);
}

// In the argument list a negative length is followed by a pointer, and the first length that is
// not negative ends the list and is followed by the inline words. The record reverses this: the 6
// inline bytes come first, four from w1 and two from w2, then "xyz" and "uv".
TEST_F(TraceRecord, WriteTakesInlineBytesBeforePieces) {
  ASSERT_EQ(turn_on(on_args{}), 0);
  // The characters are packed from the low byte up, so that on a little-endian machine they lie in
  // memory in reading order.
  unsigned w1 = 'A' | 'B' << 8 | 'C' << 16 | 'D' << 24, w2 = 'E' | 'F' << 8;
  trcWrite(kHook32, kId, 3, -3, "xyz", -2, "uv", 6, w1, w2);
  trcWrite(kHook32, kId, 4, 0);
  auto recs = current_records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(std::string(recs[0].data.begin(), recs[0].data.end()), "ABCDEFxyzuv");
  // A length of 0 ends the list with no inline bytes. Only the 20 bytes of head words remain,
  // because trcWrite does not add the 16-byte data head that trcwriterec stores.
  EXPECT_EQ(recs[1].length, 20u);
  EXPECT_TRUE(recs[1].data.empty());
}

// The limit counts the 16-byte data head as well as the pieces. With 16 + 7 = 23, "abcdef" fits
// whole and one byte of "XYZ" follows; with 10, even the head is cut; with 0, no data is stored
// but the record is still written.
TEST_F(TraceRecord, MaximumDataCutsAndDropsPieces) {
  ASSERT_EQ(turn_on(on_args{}), 0);
  struct {
    int32_t max;
    size_t data;          // bytes of data stored, the head included
    const char* payload;  // after the head
  } cases[] = {
      {16 + 5, 21, "abcde"},       {16 + 6, 22, "abcdef"}, {16 + 7, 23, "abcdefX"},
      {16 + 100, 25, "abcdefXYZ"}, {10, 10, ""},           {0, 0, ""},
  };
  for (const auto& c : cases) {
    on_args a;
    a.max_data = c.max;
    ASSERT_EQ(change(a), 0);
    trcwriterec(kHook32, kId, 0, 6, "abcdef", 3, "XYZ", 0);
    auto recs = current_records();
    ASSERT_FALSE(recs.empty());
    // Records pile up in the same buffer from row to row, so only the newest one belongs to the
    // current limit.
    EXPECT_EQ(recs.back().data.size(), c.data) << c.max;
    EXPECT_EQ(payload(recs.back()), c.payload) << c.max;
  }
}

TEST_F(TraceRecord, MaximumDataIsClampedToOneSegment) {
  on_args a;
  a.max_data = 1 << 30;
  a.length = 3 * 65536;
  ASSERT_EQ(turn_on(a), 0);
  // The limit is 65507, so the longest record is 65507 + 20 = 65527 bytes. At the start of a
  // segment that and the 8 bytes kept behind it come to 65535, one short of the boundary, so any
  // record fits in one segment.
  EXPECT_EQ(trcPtr->max_data, TRC_MAX_DATA_LIMIT);
  std::string big(70000, 'q');
  // Each big record is cut to the limit (T = 65527) and needs a segment of
  // its own: filler [8, 65536), record 1, filler, record 2, filler to the
  // end, and the small record wraps to 0.
  write_text(kHook32, kId, 1, big);
  write_text(kHook32, kId, 2, big);
  write_text(kHook32, kId, 3, "small");
  auto l = listing_of(image_in_place());
  auto recs = records(l);
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].offset, 65536u);
  EXPECT_EQ(recs[0].length, 65527u);
  EXPECT_EQ(payload(recs[0]), big.substr(0, TRC_MAX_DATA_LIMIT - TRC_RECORD_HEAD));
  EXPECT_EQ(recs[1].offset, 131072u);
  EXPECT_EQ(recs[1].length, 65527u);
  EXPECT_EQ(recs[2].offset, 0u);
  EXPECT_TRUE(l.wrapped);
  // Three fillers were written, but the small record that wrapped to offset 0 overwrote the one
  // that began at 8. The two left end at 131072 and 196608.
  EXPECT_EQ(l.fillers, 2u);
  a.max_data = 1 << 30;
  ASSERT_EQ(change(a), 0);
  EXPECT_EQ(trcPtr->max_data, TRC_MAX_DATA_LIMIT);
  // A negative limit is raised to 0, so records keep their head words and lose all data.
  a.max_data = -3;
  ASSERT_EQ(change(a), 0);
  EXPECT_EQ(trcPtr->max_data, 0);
}

using TraceSelection = TraceTest;

// Masks 0 and 1 test the two upper bytes of the hook, and masks 2 to 5 the four bytes of the id
// from the top down. In each row the two writes differ only in the byte under test, so a mask
// applied to the wrong byte would show up.
TEST_F(TraceSelection, EveryMaskMustSelectItsByte) {
  ASSERT_EQ(turn_on(on_args{}), 0);
  struct {
    int mask, excluded;
    uint32_t drop_hook, drop_id, take_hook, take_id;
  } cases[] = {
      {0, 0x02, 0x02200000, kId, 0x06200000, kId},
      {1, 32, 0x02200000, kId, 0x02210000, kId},
      {2, 0x01, kHook32, 0x01000000, kHook32, 0x02000000},
      {3, 0x05, kHook32, 0x00050000, kHook32, 0x00060000},
      {4, 0x07, kHook32, 0x00000700, kHook32, 0x00000800},
      {5, 0xFF, kHook32, 0x000000FF, kHook32, 0x000000FE},
  };
  size_t count = 0;
  for (const auto& c : cases) {
    // Fresh arguments for each row lift the exclusion set by the row before it.
    on_args a;
    a.masks.without(c.mask, c.excluded);
    ASSERT_EQ(change(a), 0);
    write_text(c.drop_hook, c.drop_id, 1, "dropped");
    write_text(c.take_hook, c.take_id, 2, "taken");
    auto recs = current_records();
    // The buffer is not cleared between rows, so a growth of exactly one shows that one write was
    // dropped and the other stored.
    ASSERT_EQ(recs.size(), ++count) << "mask " << c.mask;
    EXPECT_EQ(recs.back().value, 2u);
    EXPECT_EQ(trcPtr->mask_levels, static_cast<uint32_t>(c.mask + 1));
  }
}

// A filter of -1 lets every process, thread or caller id through, and a value filter of 0 lets
// every value through. The order of the rows matters: the caller id stays set for the process once
// given, so the rows that need it unset come before those that set it.
TEST_F(TraceSelection, Filters) {
  ASSERT_EQ(turn_on(on_args{}), 0);
  const int32_t me = static_cast<int32_t>(qdwin::current_process_id());
  const int32_t tid = static_cast<int32_t>(qdwin::current_thread_id());
  struct {
    int32_t pid, tid, cpid;
    uint32_t value_filter, value;
    int set_cpid;  // -1: leave the caller id
    bool taken;
  } cases[] = {
      {-1, -1, -1, 7, 7, -1, true},       {-1, -1, -1, 7, 8, -1, false},
      {-1, -1, 0, 0, 1, -1, true},   // caller id 0 until trcSetCpid
      {-1, -1, 5, 0, 1, -1, false},  // a process that never set it is dropped
      {me, -1, -1, 0, 1, -1, true},       {me + 1, -1, -1, 0, 1, -1, false},
      {-1, tid + 1, -1, 0, 1, -1, true},  // the thread filter needs the process filter
      {me, tid + 1, -1, 0, 1, -1, false}, {me, tid, -1, 0, 1, -1, true},
      {-1, -1, 5, 0, 1, 5, true},         {-1, -1, 0, 0, 1, 5, false},
  };
  size_t count = 0;
  for (const auto& c : cases) {
    if (c.set_cpid >= 0) {
      EXPECT_EQ(trcSetCpid(c.set_cpid), c.set_cpid);
    }
    on_args a;
    a.pid = c.pid;
    a.tid = c.tid;
    a.cpid = c.cpid;
    a.value = c.value_filter;
    ASSERT_EQ(change(a), 0);
    write_text(kHook32, kId, c.value, "f");
    if (c.taken) ++count;
    EXPECT_EQ(current_records().size(), count)
        << "pid " << c.pid << " tid " << c.tid << " cpid " << c.cpid << " value " << c.value;
  }
}

// Events 2 and 0 each lower the countdown, 2 to 1 to 0, while event 32 does not. The record that
// brings it to 0 is still stored, and the mask is narrowed for those that follow, which leaves
// values 1, 2, 3 and 5.
TEST_F(TraceSelection, CountdownNarrowsToEventsOneToThree) {
  on_args a;
  a.countdown = 2;
  ASSERT_EQ(turn_on(a), 0);
  write_text(kHook32, kId, 1, "not counted");  // event 32
  EXPECT_EQ(trcPtr->countdown, 2);
  write_text(0x02020000, kId, 2, "counted");  // event 2
  write_text(0x02000000, kId, 3, "counted");  // event 0: reaches 0, still written
  EXPECT_EQ(trcPtr->countdown, 0);
  // 0x0E has bits 1, 2 and 3 set, so from here on even event 0, which ended the countdown, is no
  // longer taken.
  EXPECT_EQ(trcPtr->masks[1][0], 0x0E);
  for (int i = 1; i < 32; ++i) EXPECT_EQ(trcPtr->masks[1][i], 0);
  EXPECT_EQ(trcPtr->mask_levels, 2u);
  EXPECT_EQ(trcflags, 0x1Fu);
  // The writer's own copy of the mask is narrowed along with the one in the header, without an
  // attach call in between.
  EXPECT_EQ(trcmask[0], 0x0E);
  write_text(kHook32, kId, 4, "dropped now");
  write_text(0x02030000, kId, 5, "event 3 taken");
  auto recs = current_records();
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[2].value, 3u);
  EXPECT_EQ(recs[3].value, 5u);
}

using TracePlacement = TraceTest;

// With a first record of 65484 bytes C is 65492, and 65492 + 36 + 8 = 65536 reaches the boundary,
// so a filler of 44 bytes is written. With 65483 the sum is 65535 and the second record follows
// directly.
TEST_F(TracePlacement, FillerEndsExactlyOnTheSegmentBoundary) {
  // The second record has T = 36 (head only).  C + 36 + 8 reaching the
  // boundary needs a filler; one byte less does not.
  struct {
    uint32_t first_T;
    bool filler;
  } cases[] = {{65484, true}, {65483, false}, {65400, false}, {65490, true}};
  for (const auto& c : cases) {
    on_args a;
    // Two segments are needed here, so that the record after the filler lands at 65536 instead of
    // wrapping to 0.
    a.length = 131072;
    ASSERT_EQ(turn_on(a), 0);
    // A record from write_text has 20 + 16 = 36 bytes before its text, so the text makes up the
    // rest of the wanted length.
    write_text(kHook32, kId, 1, std::string(c.first_T - 36, 'p'));
    trcwriterec(kHook32, kId, 2, 0);
    auto l = listing_of(image_in_place());
    const uint32_t C = 8 + c.first_T;
    ASSERT_EQ(l.records.size(), c.filler ? 3u : 2u) << c.first_T;
    EXPECT_EQ(l.records[0].length, c.first_T);
    if (c.filler) {
      EXPECT_TRUE(l.records[1].filler);
      EXPECT_EQ(l.records[1].offset, C);
      EXPECT_EQ(l.records[1].offset + l.records[1].length, 65536u);
      EXPECT_EQ(l.records[2].offset, 65536u);
    } else {
      EXPECT_EQ(l.records[1].offset, C);
    }
    EXPECT_EQ(l.records.back().value, 2u);
    EXPECT_EQ(u32_at(trcBufferPtr + trcPtr->write_offset), 0u);
    stop_trace();
  }
}

// A segment takes 63 records of 1036 bytes. Values 0 to 62 and 63 to 125 fill both segments, 126
// to 188 overwrite the first and 189 to 199 start on the second. The write offset ends at 65536 +
// 11 * 1036 = 76932, and 126 is the oldest record left.
TEST_F(TracePlacement, WrapOverwritesTheOldestAndLeavesAZeroWord) {
  on_args a;
  a.length = 131072;
  ASSERT_EQ(turn_on(a), 0);
  const uint32_t n = 200;  // about three segments of 1036-byte records
  for (uint32_t i = 0; i < n; ++i) write_text(kHook32, kId, i, std::string(1000, 'w'));
  auto l = listing_of(image_in_place());
  EXPECT_TRUE(l.wrapped);
  auto recs = records(l);
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs.back().value, n - 1);
  // The surviving records must be consecutive; a gap would mean that the reader started in the
  // wrong place or that a record was lost at a boundary.
  for (size_t i = 1; i < recs.size(); ++i) EXPECT_EQ(recs[i].value, recs[i - 1].value + 1);
  const uint32_t W = trcPtr->write_offset;
  EXPECT_EQ(u32_at(trcBufferPtr + W), 0u);
  // The oldest record starts at the first segment after the newest.
  uint32_t S = (W / 65536 + 1) * 65536;
  EXPECT_EQ(l.records.front().offset, S < 131072 ? S : 0u);
  bool at_zero = false;
  for (const auto& r : recs) at_zero |= r.offset == 0;
  EXPECT_TRUE(at_zero);
  size_t fillers_at_end = 0;
  for (const auto& r : l.records) {
    if (r.filler) {
      EXPECT_EQ((r.offset + r.length) % 65536, 0u);
      fillers_at_end += r.offset + r.length == 131072;
    }
  }
  // The filler that closed the last segment counts only while that segment still holds old data.
  // Once writing has gone back into it, as here, the zero word ends the data before that filler.
  EXPECT_EQ(fillers_at_end, S < 131072 ? 1u : 0u);
}

TEST_F(TracePlacement, StopWhenFullSurvivesClear) {
  on_args a;
  a.length = 65536;
  a.flags = TRC_FLAG_MEMORY | TRC_FLAG_STOP_WHEN_FULL;
  ASSERT_EQ(turn_on(a), 0);
  uint32_t i = 0;
  // The bound of 200 ends the loop even if the buffer never reports itself full. One segment holds
  // 63 records; the 64th sets the flag and is dropped, so i ends at 64 and 63 are kept.
  for (; i < 200 && !trcPtr->stopped; ++i) write_text(kHook32, kId, i, std::string(1000, 's'));
  ASSERT_EQ(trcPtr->stopped, 1u);
  size_t kept = current_records().size();
  EXPECT_EQ(kept, i - 1);  // the record that would wrap is dropped
  uint32_t W = trcPtr->write_offset;
  write_text(kHook32, kId, 999, "refused");
  EXPECT_EQ(trcPtr->write_offset, W);
  ASSERT_EQ(trcClear(0), 0);
  EXPECT_EQ(trcPtr->write_offset, 8u);
  // Clearing resets the write offset but not the stopped flag, so the empty buffer goes on
  // refusing records.
  EXPECT_EQ(trcPtr->stopped, 1u);
  write_text(kHook32, kId, 1000, "still refused");
  EXPECT_TRUE(current_records().empty());
  stop_trace();
  ASSERT_EQ(turn_on(a), 0);  // only turning trace on again resets it
  EXPECT_EQ(trcPtr->stopped, 0u);
  write_text(kHook32, kId, 1001, "taken");
  EXPECT_EQ(current_records().size(), 1u);
}

using TraceAttach = TraceTest;

TEST_F(TraceAttach, ChangeMakesWritersReattach) {
  ASSERT_EQ(turn_on(on_args{}), 0);
  write_text(kHook32, kId, 1, "before");
  const uint32_t g = trcPtr->generation;
  // The process remembers the generation at which it attached. A change raises the one in the
  // header, and the difference makes the next write attach again.
  EXPECT_EQ(trc::state().generation, g);
  uint32_t events = trcevents;
  on_args a;
  a.masks.without(1, 11).without(1, 32).without(1, 33);
  ASSERT_EQ(change(a), 0);
  EXPECT_EQ(trcPtr->generation, g + 1);
  EXPECT_EQ(trcflags, events & ~0x3000u);  // recomputed from the new mask 1
  EXPECT_EQ(trcevents, events);            // kept
  // Code 32 is bit 0 of byte 32 / 8 = 4 in the mask.
  EXPECT_EQ(trcmask[4] & 1, 0);            // code 32
  // The new mask drops this record, yet the attempt alone must be enough to bring the process up
  // to the new generation.
  write_text(kHook32, kId, 2, "dropped");
  EXPECT_EQ(trc::state().generation, g + 1);  // re-attached at the record
  // 0x1E is event 30, which the new mask still selects.
  write_text(0x021E0000, kId, 3, "taken");
  auto recs = current_records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[1].value, 3u);
}

// A change only alters a trace that is already on; it never creates a buffer.
TEST_F(TraceAttach, ChangeNeedsAnAttachment) {
  EXPECT_EQ(change(on_args{}), -1);
  EXPECT_EQ(trcErrno, TRC_ENOENT);
}

TEST_F(TraceAttach, TwoThreadsAttachAtFirstUse) {
  // Trace is turned on by another process, so both threads find this one
  // unattached.
  pid_t p = qdtest::spawn(qdtest::bin("qdtrace"), {"on", "-l", "1048576"});
  ASSERT_EQ(qdtest::wait_child(p, 30000), 0);
  ASSERT_EQ(trcPtr, nullptr);
  std::atomic<int> ready{0};
  // Both threads together write 1000 records of 37 bytes, far less than the 1048576 bytes asked
  // for. Nothing wraps, so the exact count can be checked.
  const uint32_t n = 500;
  auto writer = [&](uint32_t id) {
    ready++;
    // Each thread waits for the other so that their first writes, and with them the attach, come
    // close together. The spin is bounded so that the test cannot hang if one thread fails to
    // start.
    for (int spin = 0; ready.load() < 2 && spin < 1000000; ++spin) std::this_thread::yield();
    for (uint32_t i = 0; i < n; ++i) write_text(kHook32, id, i, "t");
  };
  std::thread t1(writer, 0x01000010), t2(writer, 0x01000020);
  t1.join();
  t2.join();
  ASSERT_NE(trcPtr, nullptr);
  auto l = listing_of_file(dump_to_file());
  // The first writer named its component slot with the library's level.
  ASSERT_EQ(l.header.components.size(), 1u);
  EXPECT_EQ(l.header.components[0].first, 2);
  EXPECT_EQ(l.header.components[0].second, "qdtrc100");
  auto recs = records(l);
  ASSERT_EQ(recs.size(), 2 * n);
  std::map<uint32_t, uint32_t> next;  // id -> next value
  std::map<uint32_t, uint32_t> tid_of;
  for (const auto& r : recs) {
    // The map starts each id at 0, so this fails if a record of one thread is lost, doubled or out
    // of order, however the two threads interleave.
    EXPECT_EQ(r.value, next[r.id]++);
    if (!tid_of.count(r.id)) tid_of[r.id] = r.tid;
    // Each id belongs to one thread, so a second thread id under it would mean that the records of
    // the two writers got mixed.
    EXPECT_EQ(r.tid, tid_of[r.id]);
  }
  EXPECT_EQ(next[0x01000010], n);
  EXPECT_EQ(next[0x01000020], n);
}

using TraceControl = TraceTest;

TEST_F(TraceControl, OffClosesTheBufferAndWritersDetach) {
  ASSERT_EQ(turn_on(on_args{}), 0);
  write_text(kHook32, kId, 1, "before");
  // The keeper's id has to be read now, because trcOff clears trcPtr.
  int32_t k = trc::load_keeper_pid(trcPtr);
  uint32_t events = trcevents;
  ASSERT_EQ(trcOff(0), 0);
  EXPECT_EQ(trcPtr, nullptr);
  EXPECT_EQ(trcflags, 0u);
  EXPECT_EQ(trcevents, events);  // kept, yet nothing is written
  // The keeper is a separate process that wakes and ends in its own time after trcOff returns, so
  // its death is polled for and not expected at once.
  EXPECT_TRUE(
      qdtest::wait_until([&] { return !qdwin::process_alive(static_cast<uint32_t>(k)); }, 10000));
  write_text(kHook32, kId, 2, "after");
  EXPECT_EQ(trcPtr, nullptr);
  EXPECT_EQ(trcinit(), -1);
  EXPECT_EQ(trcErrno, TRC_ENOENT);
  // The names vanish only when the last handle in any process is closed, which may come a little
  // after the keeper's end.
  EXPECT_TRUE(qdtest::wait_until(objects_gone, 5000));
  EXPECT_EQ(trcOff(0), -1);
  EXPECT_EQ(trcErrno, TRC_ENOENT);
  // On again: a fresh buffer.
  ASSERT_EQ(turn_on(on_args{}), 0);
  write_text(kHook32, kId, 3, "again");
  auto recs = current_records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].value, 3u);
}

TEST_F(TraceControl, ClearEmptiesTheArea) {
  ASSERT_EQ(turn_on(on_args{}), 0);
  for (int i = 0; i < 10; ++i) write_text(kHook32, kId, i, "x");
  ASSERT_EQ(trcClear(0), 0);
  EXPECT_EQ(trcPtr->write_offset, 8u);
  EXPECT_TRUE(current_records().empty());
  write_text(kHook32, kId, 42, "y");
  auto recs = current_records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].offset, 8u);
}

// Dump needs a memory buffer and clear refuses a native one, both with TRC_EINVAL, while a request
// made with trace off gets TRC_ENOENT. The lambdas capture nothing, so they can be stored as plain
// function pointers.
TEST_F(TraceControl, RefusedRequests) {
  struct {
    const char* what;
    uint32_t flags;  // 0: trace not on
    int (*op)();
    int err;
  } cases[] = {
      {"dump of a file-mode buffer", TRC_FLAG_FILE, [] { return trcDump(0, null_fd()); },
       TRC_EINVAL},
      {"dump of a native buffer", TRC_FLAG_NATIVE, [] { return trcDump(0, null_fd()); },
       TRC_EINVAL},
      {"clear of a native buffer", TRC_FLAG_NATIVE, [] { return trcClear(0); }, TRC_EINVAL},
      {"dump while off", 0, [] { return trcDump(0, null_fd()); }, TRC_ENOENT},
      {"clear while off", 0, [] { return trcClear(0); }, TRC_ENOENT},
      {"off while off", 0, [] { return trcOff(0); }, TRC_ENOENT},
  };
  std::string file = qdwin::instance_dir() + "/refused.trc";
  for (const auto& c : cases) {
    if (c.flags) {
      on_args a;
      a.flags = c.flags;
      a.file = file.c_str();
      ASSERT_EQ(turn_on(a), 0) << c.what << ": " << trcErrno;
    }
    trcErrno = 0;
    EXPECT_EQ(c.op(), -1) << c.what;
    EXPECT_EQ(trcErrno, c.err) << c.what;
    stop_trace();
  }
}

int null_fd() {
  // Opened on the first call and kept for the life of the process, so the table's rows share one
  // descriptor.
  static int fd = trcFileAttach("/dev/null", 0x1);
  return fd;
}

// Claims success but reports 0 bytes written, which stands for a short write and not for a system
// error.
int write_nothing(int, const void*, int) { return 0; }

TEST_F(TraceControl, DumpWriteFailures) {
  ASSERT_EQ(turn_on(on_args{}), 0);
  // Writes to /dev/full fail with a "no space" error, which reaches trcErrno as the negated
  // Windows code 112.
  int fd = trcFileAttach("/dev/full", 0x1);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(trcDump(0, fd), -1);
  EXPECT_EQ(trcErrno, -112);  // disk full
  os_->file_write = write_nothing;
  EXPECT_EQ(trcDump(0, fd), -1);
  EXPECT_EQ(trcErrno, TRC_ESHORT);
  trcFileDetach(fd);
  os_.reset();
  // The process stays attached, and the mutex is free again.
  ASSERT_NE(trcPtr, nullptr);
  write_text(kHook32, kId, 1, "after");
  EXPECT_EQ(current_records().size(), 1u);
}

TEST_F(TraceControl, DumpHoldsHeaderAndArea) {
  ASSERT_EQ(turn_on(on_args{}), 0);
  for (int i = 0; i < 5; ++i) write_text(kHook32, kId, i, "d");
  std::string path = dump_to_file();
  std::vector<uint8_t> img;
  std::string err;
  ASSERT_TRUE(trace_cmd::load_file(path, img, err));
  // A dump holds the whole record area and not just the part in use, so its size does not depend
  // on the five records written.
  EXPECT_EQ(img.size(), TRC_HEADER_SIZE + trcPtr->length);
  EXPECT_EQ(img, image_in_place());
}

using TraceFileMode = TraceTest;

// A segment takes 63 of these 1036-byte records, so the other 37 go to the second one with a
// single filler between them. Nothing wraps, and all 100 must be found in the file.
TEST_F(TraceFileMode, RecordsGoToTheTraceFile) {
  struct {
    uint32_t flags;
  } cases[] = {{TRC_FLAG_FILE}, {TRC_FLAG_FILE | TRC_FLAG_MEMORY}};
  for (const auto& c : cases) {
    // Each mode gets its own file, so the second row cannot pass by reading what the first one
    // wrote.
    std::string file = qdwin::instance_dir() + "/mirror" + std::to_string(c.flags) + ".trc";
    on_args a;
    a.flags = c.flags;
    a.file = file.c_str();
    a.length = 131072;
    ASSERT_EQ(turn_on(a), 0) << trcErrno;
    EXPECT_STREQ(trcPtr->file_name, file.c_str());
    for (uint32_t i = 0; i < 100; ++i) write_text(kHook32, kId, i, std::string(1000, 'f'));
    // The file is read while trace is still on, so the records must reach it as they are written
    // and not only at trcOff.
    auto l = listing_of_file(file);
    EXPECT_EQ(l.header.flags, c.flags);
    auto recs = records(l);
    ASSERT_EQ(recs.size(), 100u);
    for (uint32_t i = 0; i < 100; ++i) EXPECT_EQ(recs[i].value, i);
    EXPECT_EQ(l.fillers, 1u);
    // Only with the memory flag does the buffer hold the records too; they must then lie at the
    // same offsets as in the file, fillers included.
    if (c.flags & TRC_FLAG_MEMORY) {
      auto m = listing_of(image_in_place());
      ASSERT_EQ(m.records.size(), l.records.size());
      for (size_t i = 0; i < m.records.size(); ++i)
        EXPECT_EQ(m.records[i].offset, l.records[i].offset);
    }
    stop_trace();
  }
}

// The directory does not exist, so the trace file cannot be created. The start must then fail as a
// whole and take back the mutex and the mapping.
TEST_F(TraceFileMode, UnwritableFileFailsAndLeavesNoObjects) {
  on_args a;
  a.flags = TRC_FLAG_FILE;
  std::string file = qdwin::instance_dir() + "/no/such/dir/t.trc";
  a.file = file.c_str();
  EXPECT_EQ(turn_on(a), -1);
  EXPECT_EQ(trcErrno, TRC_ENOENT);
  EXPECT_TRUE(objects_gone());
}

}  // namespace
