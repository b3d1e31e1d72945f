// Tests of output streams: the formatters of each build, echo, the two
// buffering policies, the file sink's modes and failures, and the standard
// error stream.
#include "qdgl_output.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "qdgl_input.h"
#include "qdwin/file.h"
#include "stream_test_support.h"

using namespace stream_test;

namespace {

// Runs write on a string stream and returns what arrived. The string is read while the stream
// still exists and without a flush from here, so the tests using this also rely on qdgl_output_str
// delivering its characters at once.
std::string text_of(const std::function<void(qdgl_output&)>& write) {
  qdgl_ntarray_of<char, 0> s;
  qdgl_output_str out(s);
  write(out);
  return std::string(s);
}

// Blanks after an item in this build.
std::string b(int n) { return qdgl_build_compat ? std::string(n, ' ') : std::string(); }

// A block sink that records what was flushed, optionally failing.
class recording_sink : public qdgl_output_imp, public qdgl_output_buffer_mixin {
 public:
#if defined(QDGL_BUILD_CORE)
  explicit recording_sink(unsigned capacity) : qdgl_output_buffer_mixin(capacity) {}
#else
  // The capacity is ignored in this build, where the buffer starts at its own size and grows on
  // demand.
  explicit recording_sink(unsigned) {}
#endif
  std::string flushed;
  int blocks = 0;
  // While set, really_flush_buffer throws before it records anything, so flushed and blocks keep
  // describing only the blocks that got through.
  bool fail = false;
  void flush() override { flush_buffer(); }

 private:
  // Characters take the buffered route: put_char ends up here, the mixin stores the character, and
  // really_flush_buffer sees it only as part of a block.
  void really_put_char(char c) override { put_buffered_char(c); }
  void really_flush_buffer(const char* data, length_type n) override {
    if (fail) throw exc_not_enough_disk_t(__FILE__, __LINE__, "exc_not_enough_disk");
    flushed.append(data, static_cast<size_t>(n));
    ++blocks;
  }
};

// Puts the default file calls back at the end of the scope, also when a failed assertion or an
// exception leaves the test early, so that a replaced call cannot leak into later tests.
struct seams_restorer {
  ~seams_restorer() { qdwin::file_seams() = qdwin::default_file_seams(); }
};

}  // namespace

// In the expected texts b(n) stands for blanks that only the compatibility build adds. Hex is
// padded to eight digits, so 4660 gives 0x00001234, and a quote character inside quoted text is
// doubled, so two quotes within quotes come out as six.
TEST(Output, Formatters) {
  const struct {
    std::function<void(qdgl_output&)> write;
    std::string want;
  } rows[] = {
    {[](qdgl_output& o) { o << 5; }, "5" + b(2)},
    {[](qdgl_output& o) { o << -12; }, "-12" + b(2)},
    {[](qdgl_output& o) { o << 0ul; }, "0" + b(1)},
    {[](qdgl_output& o) { o << 7u; }, "7" + b(2)},
    {[](qdgl_output& o) { o << INT_MIN; }, "-2147483648" + b(2)},
    {[](qdgl_output& o) { o << INT_MAX; }, "2147483647" + b(2)},
    {[](qdgl_output& o) { o << -7L; }, "-7" + b(2)},
    {[](qdgl_output& o) { o << 4294967295ul; }, "4294967295" + b(1)},
    {[](qdgl_output& o) { o << qdgl_hex(4660); }, "0x00001234" + b(1)},
    {[](qdgl_output& o) { o << qdgl_hex(0xDEADBEEF); }, "0xdeadbeef" + b(1)},
    {[](qdgl_output& o) { o << qdgl_str_quoted("it's", '\''); }, "'it''s'" + b(1)},
    {[](qdgl_output& o) { o << qdgl_str_quoted("abc", '\''); }, "'abc'" + b(1)},
    {[](qdgl_output& o) { o << qdgl_str_quoted("", '"'); }, "\"\"" + b(1)},
    {[](qdgl_output& o) { o << qdgl_str_quoted("''", '\''); }, "''''''" + b(1)},
    {[](qdgl_output& o) { o << "plain" << static_cast<const char*>(nullptr); }, "plain"},
    {[](qdgl_output& o) {
       o.put_chars('x', 3);
       // A count of zero writes nothing, so only the three x's are expected.
       o.put_chars('y', 0);
     },
     "xxx"},
#if defined(QDGL_BUILD_CORE)
    {[](qdgl_output& o) { o << qdgl_output_voidp_proxy(reinterpret_cast<void*>(0x1234)); },
     "00001234"},
    {[](qdgl_output& o) { o << qdgl_output_voidp_proxy(nullptr); }, "00000000"},
#endif
  };
  int i = 0;
  for (const auto& r : rows) EXPECT_EQ(text_of(r.write), r.want) << i++;
}

TEST(Output, Length) {
  const struct {
    int v;
    // The minus sign counts: -5 takes 2, and INT_MIN takes 11 for ten digits and the sign. INT_MIN
    // is the row that catches a plain negation, since its positive value does not fit an int.
    unsigned n;
  } rows[] = {{0, 1}, {-5, 2}, {9, 1}, {10, 2}, {2147483647, 10}, {INT_MIN, 11}};
  for (const auto& r : rows) EXPECT_EQ(qdgl_output_length(r.v), r.n) << r.v;
}

TEST(Output, CopyFromInput) {
  qdgl_input_str in("abc");
  // Without this the copy would end in an exception when the input runs out, as the second half of
  // the test shows.
  in.throw_on_eoi(false);
  EXPECT_EQ(text_of([&](qdgl_output& o) { o << in; }), "abc");
  qdgl_input_str throwing("xy");
  qdgl_ntarray_of<char, 0> s;
  qdgl_output_str out(s);
  EXPECT_THROW(out << throwing, exc_end_of_input_t);
  // The exception comes only after the available characters have been copied, and they stay in the
  // output.
  EXPECT_EQ(std::string(s), "xy");
}

TEST(Output, EchoAndBlackHole) {
  qdgl_ntarray_of<char, 0> echoed;
  qdgl_output_str echo(echoed);
  qdgl_output_black_hole hole;
  // The hole discards its own output, so whatever reaches echoed can only have come through the
  // echo.
  hole.echo_to(echo);
  hole.put_char('a');
  hole.put_char(0);  // echoed as CR LF
  hole.put_chars('b', 2);
  hole.flush();
  EXPECT_EQ(std::string(echoed), "a\r\nbb");
}

TEST(Output, FileEchoesAtOnceWritesAtFlush) {
  const std::string p = path("echo");
  qdgl_ntarray_of<char, 0> echoed;
  qdgl_output_str echo(echoed);
  qdgl_output_file out(p.c_str(), qdgl_output_file::mode_overwrite);
  out.echo_to(echo);
  out << "hello";
  EXPECT_EQ(std::string(echoed), "hello");
  // Creating the stream has already made the file, but the text is still in the buffer; only the
  // echo has seen it.
  EXPECT_EQ(qdtest::read_file(p), "");
  out.flush();
  EXPECT_EQ(qdtest::read_file(p), "hello");
  out << 1;
  // Pending characters are written as well, so no separate flush() is needed before this call.
  out.flush_to_disk();
  EXPECT_EQ(qdtest::read_file(p), "hello1" + b(2));
}

#if defined(QDGL_BUILD_COMPAT)
TEST(Output, CompatBufferGrowsAndKeepsTheLastBlock) {
  recording_sink s(0);
  EXPECT_EQ(s.get_output_buffer_capacity(), 1024);
  EXPECT_EQ(s.get_last_output_buffer(), nullptr);
  std::string want;
  for (int i = 0; i < 20000; ++i) {
    // The pattern repeats every 26 characters, which does not divide 1024 or 16384, so bytes
    // misplaced when the buffer grows would show up in the comparison with want.
    const char c = static_cast<char>('a' + i % 26);
    want += c;
    s.put_char(c);
    if (i + 1 == 1024) {
      EXPECT_EQ(s.get_output_buffer_capacity(), 1024);
    }
    if (i + 1 == 1025) {
      // The first character that does not fit adds 16384: 1024 + 16384 = 17408. The next growth
      // comes with character 17409 and gives 17408 + 16384 = 33792.
      EXPECT_EQ(s.get_output_buffer_capacity(), 17408);
    }
    if (i + 1 == 17409) {
      EXPECT_EQ(s.get_output_buffer_capacity(), 33792);
    }
  }
  EXPECT_EQ(s.get_output_buffer_capacity(), 33792);
  EXPECT_EQ(s.blocks, 0);  // nothing written before a flush
  EXPECT_EQ(s.get_output_buffer_length(), 20000);
  EXPECT_EQ(std::string(s.get_output_buffer(), 20000), want);
  s.flush();
  EXPECT_EQ(s.blocks, 1);
  EXPECT_EQ(s.flushed, want);
  EXPECT_EQ(s.get_output_buffer_length(), 0);
  // A flush empties the pending buffer but keeps the block just written readable. It lasts until
  // another flush with pending data replaces it, as the final "z" shows.
  ASSERT_EQ(s.get_last_output_buffer_length(), 20000);
  EXPECT_EQ(std::string(s.get_last_output_buffer(), 20000), want);
  s.flush();  // nothing pending: nothing done
  EXPECT_EQ(s.blocks, 1);
  s.put_char('z');
  s.flush();
  EXPECT_EQ(std::string(s.get_last_output_buffer(), s.get_last_output_buffer_length()), "z");
}
#else
TEST(Output, CoreBufferFlushesWhenFull) {
  recording_sink s(8);
  for (int i = 0; i < 8; ++i) s.put_char('a');
  EXPECT_EQ(s.blocks, 0);
  s.put_char('b');  // full: the eight go first
  EXPECT_EQ(s.blocks, 1);
  EXPECT_EQ(s.flushed, "aaaaaaaa");
  EXPECT_EQ(s.get_output_buffer_length(), 1);
  s.flush();
  EXPECT_EQ(s.flushed, "aaaaaaaab");
}

// Large buffers (a request stream's 64 KB) made one after another on a
// thread use the same storage, start empty and flush whole; two at once
// have their own.  Threads that end free what they kept: the sanitizer
// build's leak check finds a block left behind.
TEST(Output, CoreLargeBuffersReusedAndFreedWithTheirThread) {
  constexpr unsigned kLarge = 65536;
  const char* before = nullptr;
  {
    recording_sink s(kLarge);
    s.put_char('a');
    // Kept only to compare addresses; the sink that owned the buffer is gone by then, so this
    // pointer must not be read through.
    before = s.get_output_buffer();
  }
  {
    // The order of declaration matters: again is built first and takes the kept storage, so beside
    // has to get storage of its own.
    recording_sink again(kLarge), beside(kLarge);
    EXPECT_EQ(again.get_output_buffer(), before);
    EXPECT_NE(beside.get_output_buffer(), before);
    EXPECT_EQ(again.get_output_buffer_length(), 0);
    // One byte more than the buffer holds, so the run needs two blocks: 65536 bytes and then the
    // last one at the flush.
    const std::string run(kLarge + 1, 'b');
    again.put_run(run.data(), run.size());
    again.flush();
    EXPECT_EQ(again.flushed, run);
    EXPECT_EQ(again.blocks, 2);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([] {
      for (int k = 0; k < 3; ++k) {
        // Three buffers alive at once, one of a different size, give the thread several blocks to
        // keep and reuse over its three rounds before it ends.
        recording_sink a(kLarge), b(kLarge + 1), c(kLarge);
        a.put_char('x');
        a.flush();
        if (a.flushed != "x") ADD_FAILURE() << a.flushed;
      }
    });
  for (auto& t : threads) t.join();
}
#endif

TEST(Output, FailedFlushKeepsThePendingBytes) {
  recording_sink s(64);
  s << "abc";
  s.fail = true;
  EXPECT_THROW(s.flush(), exc_not_enough_disk_t);
  // The buffer is emptied only after a successful write. The retry below therefore delivers "abc"
  // once, with nothing lost or doubled.
  EXPECT_EQ(s.get_output_buffer_length(), 3);
  s.fail = false;
  s.flush();
  EXPECT_EQ(s.flushed, "abc");
}

TEST(Output, ShortWriteIsNotEnoughDisk) {
  const std::string p = path("short");
  // Declared before out so that it is destroyed after it: the flush in out's destructor still
  // meets the failing write installed below.
  seams_restorer restore;
  qdgl_output_file out(p.c_str(), qdgl_output_file::mode_overwrite);
  out << "abcdef";
  // Static because the lambda captures nothing and so cannot use an ordinary local. It keeps its
  // value between runs of the test, hence the separate reset.
  static int calls;
  calls = 0;
  qdwin::file_seams().write = [](int fd, const void* d, size_t n) -> ssize_t {
    // The first call really writes 2 of the 6 bytes and the second reports 0. A write that makes
    // no progress has to end in the exception rather than in an endless loop.
    return ++calls == 1 ? ::write(fd, d, n < 2 ? n : 2) : 0;
  };
  try {
    out.flush();
    ADD_FAILURE() << "short write passed";
  } catch (const exc_not_enough_disk_t& e) {
    EXPECT_STREQ(e.text, "exc_not_enough_disk");
  }
  // Two bytes did reach the file, yet the whole block still counts as pending.
  EXPECT_EQ(out.get_output_buffer_length(), 6);
  // A disk that stays full: the destructor's flush fails quietly.
  qdwin::file_seams().write = [](int, const void*, size_t) -> ssize_t {
    errno = ENOSPC;
    return -1;
  };
  EXPECT_THROW(out.flush(), exc_t);
}

TEST(Output, FileModes) {
  const std::string p = path("modes");
  qdtest::write_file(p, "old");
  {
    // No explicit flush in these blocks: the destructor at the closing brace writes the text, so
    // the file is read only afterwards.
    qdgl_output_file o(p.c_str(), qdgl_output_file::mode_append);
    o << "+1";
  }
  EXPECT_EQ(qdtest::read_file(p), "old+1");
  {
    qdgl_output_file o(qdgl_ntarray_of<char, 0>(p.c_str()), qdgl_output_file::mode_overwrite);
    o << "new";
  }
  EXPECT_EQ(qdtest::read_file(p), "new");
  {
    qdgl_file f(p.c_str(), qdgl_file::action_open_existing, qdgl_file::access_read_write,
                qdgl_file::deny_write);
    // mode_keep writes from the handle's current position. Starting at 1, the X replaces only the
    // middle of "new" and gives "nXw".
    f.seek(1, qdgl_file::seek_begin);
    {
      qdgl_output_file o(f, qdgl_output_file::mode_keep);
      o << "X";
    }
    EXPECT_EQ(qdtest::read_file(p), "nXw");
    {
      // The stream borrows f and leaves it open, so the same handle serves one stream after
      // another. Append goes to the end whatever the position was.
      qdgl_output_file o(f, qdgl_output_file::mode_append);
      o << "!";
    }
    EXPECT_EQ(qdtest::read_file(p), "nXw!");
    {
      qdgl_output_file o(f, qdgl_output_file::mode_overwrite);
      o << "e";
    }
    // Overwrite also cuts the old contents off; otherwise "e" would be followed by the rest of
    // "nXw!".
    EXPECT_EQ(qdtest::read_file(p), "e");
    EXPECT_THROW(qdgl_output_file(f, static_cast<qdgl_output_file::mode_indicator>(3)),
                 exc_invalid_parameter_t);
  }
  const std::string q = path("never");
  EXPECT_THROW(qdgl_output_file(q.c_str(), qdgl_output_file::mode_keep), exc_invalid_parameter_t);
  EXPECT_THROW(qdgl_output_file(q.c_str(), static_cast<qdgl_output_file::mode_indicator>(-1)),
               exc_invalid_parameter_t);
  // The mode is checked before the file is opened, so a refused call leaves no empty file behind.
  EXPECT_FALSE(qdtest::exists(q));
}

TEST(Output, StandardStreams) {
  // Each call returns the same object, so different users of a standard stream share one buffer.
  EXPECT_EQ(&qdgl_output_file::std_output(), &qdgl_output_file::std_output());
  EXPECT_EQ(&qdgl_output_file::std_error(), &qdgl_output_file::std_error());
  qdgl_output_file::std_output().flush();

  // Without a standard error handle the stream goes to "nul:".
  EXPECT_EQ(run_child({"std-error-closed"}), 0);
  // Exception texts go through the standard error stream.
  const std::string log = path("stderr");
  EXPECT_EQ(run_child({"std-error-to", log}), 0);
  EXPECT_EQ(qdtest::read_file(log), "first exc_timeout\r\n\r\n");
}

// A process that ends while a thread still has exception reports: the flush
// at exit and the thread's writes take turns (the thread sanitizer build
// reports a race otherwise), and the file holds whole reports only, bar a
// last one the thread was writing when the process ended.
TEST(Output, StandardErrorFlushAtExitWhileAThreadWrites) {
  const std::string log = path("stderr-at-exit");
  ASSERT_EQ(run_child({"std-error-at-exit", log}), 0);
  const std::string text = qdtest::read_file(log);
  const std::string report = "exc_timeout\r\n\r\n";
  // Guards against an empty or nearly empty log, with which the checks below would pass without
  // proving anything.
  ASSERT_GE(text.size(), 50 * report.size());
  // Rounds down to a multiple of the 15-byte report: 760 bytes would give 750 to compare whole and
  // a tail of 10.
  size_t whole = text.size() - text.size() % report.size();
  for (size_t at = 0; at < whole; at += report.size())
    ASSERT_EQ(text.compare(at, report.size(), report), 0) << at;
  // The tail must be the beginning of a report; an empty tail passes. Bytes from two mixed writes
  // would fail here or in the loop above.
  EXPECT_EQ(report.compare(0, text.size() - whole, text, whole), 0);
}
