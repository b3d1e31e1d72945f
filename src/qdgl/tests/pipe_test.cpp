// The shared pipe: ring sizes and wrap-around, a full ring, incarnations,
// the semaphores that only a creator clears, the empty flag, flushes, bad
// sizes and damaged blocks, the dump, and a writer in another process.
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "qdgl_mem.h"
#include "qdgl_pipe.h"
#include "qdgl_sync.h"
#include "qdgl_sync_os.h"
#include "qdtest.h"
#include "qdtest_seam.h"
#include "trace_records.h"

namespace {

class PipeTest : public ::testing::Test {
 protected:
  void SetUp() override { was_quiet_ = exc_t::be_quiet(true); }
  void TearDown() override { exc_t::be_quiet(was_quiet_); }
  qdtest::scoped_os<qdgl_sync_os_calls> os_{qdgl_sync_os, qdgl_sync_reset_os};
  bool was_quiet_ = false;
};

// A text of n bytes without 0s, different at every position.
std::string pattern(size_t n) {
  std::string s(n, ' ');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return s;
}

// Reads up to a byte 0 (not kept).
std::string read_message(qdgl_input& in) {
  std::string s;
  for (char c; (c = in.get_char()) != 0;) s += c;
  return s;
}

void write_message(qdgl_output& out, const std::string& s, bool by_runs) {
  if (by_runs) {
    out.put_run(s.data(), s.size());
  } else {
    for (char c : s) out.put_char(c);
  }
  out.put_char(0);
  out.flush();
}

bool is_set(const char* name) {
  qdgl_sync_sema_shared s(name, qdgl_action_open);
  return s.wait(0) == qdgl_wait_acquired;
}

// Reads up to a byte 0 (not kept) by runs where the pipe offers them, taking
// every second run in two parts, and single characters otherwise.
std::string read_message_by_runs(qdgl_input& in) {
  std::string s;
  for (int turn = 0;; ++turn) {
    if (const char* run = in.peek_run()) {
      const size_t n = strlen(run);
      const size_t part = turn % 2 && n > 1 ? n / 2 : n;
      s.append(run, part);
      in.skip_run(part);
      continue;
    }
    const char c = in.get_char();
    if (c == 0) return s;
    s += c;
  }
}

// Each case is read once by single characters and once by runs.
TEST_F(PipeTest, MessagesCrossRingsOfEverySize) {
  struct Case {
    unsigned size;
    size_t length;
    bool by_runs;
  };
  const Case cases[] = {
      {30, 1, false},       {30, 7, false},        {30, 7, true},       {31, 50, true},
      {64, 35, false},      {64, 200, true},       {4096, 4067, false}, {4096, 4068, true},
      {4096, 100000, true}, {4096, 100000, false}, {100, 0, false},
  };
  for (const Case& c : cases) {
    for (auto* read : {&read_message, &read_message_by_runs}) {
      SCOPED_TRACE("size " + std::to_string(c.size) + " length " + std::to_string(c.length) +
                   (read == &read_message ? " by characters" : " by runs"));
      qdgl_pipe_shared reader("p", qdgl_action_create, c.size);
      qdgl_pipe_shared writer("p", qdgl_action_open, c.size);
      const std::string text = pattern(c.length);
      std::thread w([&] {
        for (int i = 0; i < 3; ++i) write_message(writer, text, c.by_runs);
      });
      for (int i = 0; i < 3; ++i) EXPECT_EQ(read(reader), text);
      w.join();
      EXPECT_FALSE(reader.has_unread());
      EXPECT_TRUE(reader.empty());
    }
  }
}

// A side that finds the ring empty (or full) goes on both when the other
// side moves its index at once and when it comes back only after this side
// has gone to sleep: each side pauses now and then for longer than the
// other watches the ring before sleeping.
TEST_F(PipeTest, SidesThatPauseNowAndThenLoseNoByte) {
  struct Case {
    unsigned size;
    size_t length;
    int writer_pause_every;  // messages; 0: never
    int reader_pause_every;
  };
  const Case cases[] = {{30, 40, 3, 0}, {64, 500, 0, 2}, {4096, 9000, 2, 3}, {4096, 100, 5, 7}};
  constexpr int kMessages = 40;
  const auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
  for (const Case& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size) + " length " + std::to_string(c.length));
    qdgl_pipe_shared reader("p", qdgl_action_create, c.size);
    qdgl_pipe_shared writer("p", qdgl_action_open, c.size);
    std::thread w([&] {
      for (int i = 0; i < kMessages; ++i) {
        if (c.writer_pause_every && i % c.writer_pause_every == 0) pause();
        write_message(writer, pattern(c.length + i), i % 2 == 0);
      }
    });
    for (int i = 0; i < kMessages; ++i) {
      if (c.reader_pause_every && i % c.reader_pause_every == 0) pause();
      const std::string got = i % 2 ? read_message(reader) : read_message_by_runs(reader);
      ASSERT_EQ(got, pattern(c.length + i)) << "message " << i;
    }
    w.join();
    EXPECT_FALSE(reader.has_unread());
    EXPECT_TRUE(reader.empty());
  }
}

// A run is what is in the ring now, up to the next byte 0 and never past
// the ring's end; it does not wait, and the 0 is left to get_char.
TEST_F(PipeTest, ARunEndsBeforeTheZeroAndAtTheRingsEnd) {
  qdgl_pipe_shared reader("p", qdgl_action_create, 40);  // a ring of 12
  qdgl_pipe_shared writer("p", qdgl_action_open, 40);
  EXPECT_EQ(reader.peek_run(), nullptr);
  write_message(writer, "abcdefgh", true);
  ASSERT_NE(reader.peek_run(), nullptr);
  EXPECT_STREQ(reader.peek_run(), "abcdefgh");
  reader.skip_run(3);
  EXPECT_STREQ(reader.peek_run(), "defgh");
  reader.skip_run(5);
  EXPECT_EQ(reader.peek_run(), nullptr);
  EXPECT_FALSE(reader.empty());
  EXPECT_EQ(reader.get_char(), 0);
  EXPECT_TRUE(reader.empty());
  // From index 9: the next message wraps; the first run stops at the end.
  write_message(writer, "uvwxyz", true);
  EXPECT_STREQ(reader.peek_run(), "uvw");
  reader.skip_run(3);
  EXPECT_STREQ(reader.peek_run(), "xyz");
  EXPECT_EQ(reader.get_char(), 'x');
  EXPECT_STREQ(reader.peek_run(), "yz");
  reader.skip_run(2);
  EXPECT_EQ(reader.get_char(), 0);
  EXPECT_FALSE(reader.has_unread());
  // A new incarnation drops what the reader had copied.
  write_message(writer, "old", true);
  EXPECT_STREQ(reader.peek_run(), "old");
  qdgl_pipe_shared again("p", qdgl_action_create_or_open, 40);
  EXPECT_EQ(reader.peek_run(), nullptr);
  write_message(writer, "new", true);
  EXPECT_STREQ(reader.peek_run(), "new");
}

// The writer of a full ring waits until the reader has drained it (the
// reader posts room when it finds the ring empty), then goes on.
TEST_F(PipeTest, AFullRingHoldsTheWriterUntilTheReaderDrainsIt) {
  qdgl_pipe_shared reader("p", qdgl_action_create, 4096);
  qdgl_pipe_shared writer("p", qdgl_action_open, 4096);
  const std::string text = pattern(4067);
  writer.put_run(text.data(), text.size());  // fills the ring without waiting
  std::atomic<bool> done{false};
  std::thread w([&] {
    writer.put_char('!');
    writer.flush();
    done = true;
  });
  EXPECT_FALSE(qdtest::wait_until([&] { return done.load(); }, 200));
  for (size_t i = 0; i < text.size(); ++i) ASSERT_EQ(reader.get_char(), text[i]);
  EXPECT_EQ(reader.get_char(), '!');
  w.join();
  EXPECT_TRUE(done.load());
}

TEST_F(PipeTest, ARingOfTwoBytesCarriesOneByteAtATime) {
  qdgl_pipe_shared reader("p", qdgl_action_create, 30);
  qdgl_pipe_shared writer("p", qdgl_action_open, 30);
  writer.put_char('x');
  std::atomic<bool> done{false};
  std::thread w([&] {
    for (char c : std::string("yz")) writer.put_char(c);
    writer.flush();
    done = true;
  });
  EXPECT_FALSE(qdtest::wait_until([&] { return done.load(); }, 100));
  EXPECT_EQ(reader.get_char(), 'x');
  EXPECT_EQ(reader.get_char(), 'y');
  EXPECT_EQ(reader.get_char(), 'z');
  w.join();
  EXPECT_TRUE(done.load());
}

TEST_F(PipeTest, ACreatorStartsANewIncarnationAndEmptiesTheRing) {
  qdgl_pipe_shared first("p", qdgl_action_create, 256);
  EXPECT_EQ(first.get_incarnation_number(), 1u);
  first.put_run("abc", 3);
  first.mark_server_died();
  qdgl_pipe_shared second("p", qdgl_action_create_or_open, 256);
  EXPECT_EQ(second.get_incarnation_number(), 2u);
  EXPECT_EQ(first.get_incarnation_number(), 2u);
  EXPECT_FALSE(first.has_unread());
  EXPECT_FALSE(first.is_server_dead());
  qdgl_pipe_shared opener("p", qdgl_action_open, 256);
  EXPECT_EQ(opener.get_incarnation_number(), 2u);
  opener.mark_server_died();
  EXPECT_TRUE(second.is_server_dead());
  second.clear_server_died();
  EXPECT_FALSE(opener.is_server_dead());
}

// A reader that has taken part of the ring and then meets a new
// incarnation reads what the new one holds, not the old bytes.
TEST_F(PipeTest, AReaderFollowsANewIncarnation) {
  qdgl_pipe_shared reader("p", qdgl_action_create, 64);
  qdgl_pipe_shared writer("p", qdgl_action_open, 64);
  writer.put_run("abcdef", 6);
  EXPECT_EQ(reader.get_char(), 'a');
  qdgl_pipe_shared again("p", qdgl_action_create_or_open, 64);
  again.put_run("xy", 2);
  EXPECT_EQ(reader.get_char(), 'x');
  EXPECT_EQ(reader.get_char(), 'y');
  EXPECT_FALSE(reader.has_unread());
}

TEST_F(PipeTest, OnlyTheCreatorClearsThePendingPosts) {
  qdgl_pipe_shared creator("p", qdgl_action_create, 256);
  qdgl_sync_sema_shared consumer("p_consumer_sema", qdgl_action_open);
  qdgl_sync_sema_shared producer("p_producer_sema", qdgl_action_open);
  consumer.post();
  producer.post();
  { qdgl_pipe_shared opener("p", qdgl_action_open, 256); }
  EXPECT_TRUE(is_set("p_consumer_sema"));
  EXPECT_TRUE(is_set("p_producer_sema"));
  { qdgl_pipe_shared again("p", qdgl_action_create_or_open, 256); }
  EXPECT_FALSE(is_set("p_consumer_sema"));
  EXPECT_FALSE(is_set("p_producer_sema"));
}

TEST_F(PipeTest, TheEmptyFlagMarksAWholeMessageRead) {
  qdgl_pipe_shared reader("p", qdgl_action_create, 64);
  qdgl_pipe_shared writer("p", qdgl_action_open, 64);
  EXPECT_FALSE(reader.empty());  // set up as 0
  write_message(writer, "ab", true);
  EXPECT_FALSE(reader.empty());
  EXPECT_TRUE(writer.last_written_is_end());
  EXPECT_EQ(reader.get_char(), 'a');
  EXPECT_EQ(reader.get_char(), 'b');
  EXPECT_FALSE(reader.empty());
  EXPECT_EQ(reader.get_char(), 0);
  EXPECT_TRUE(reader.empty());
  EXPECT_TRUE(writer.empty());
  writer.put_char('c');
  EXPECT_FALSE(reader.empty());
  EXPECT_FALSE(writer.last_written_is_end());
}

TEST_F(PipeTest, FlushPostsOnlyWhenBytesAreWaiting) {
  qdgl_pipe_shared writer("p", qdgl_action_create, 64);
  writer.flush();
  EXPECT_FALSE(is_set("p_consumer_sema"));
  writer.put_char('a');
  EXPECT_FALSE(is_set("p_consumer_sema"));
  writer.flush();
  EXPECT_TRUE(is_set("p_consumer_sema"));
}

TEST_F(PipeTest, BadSizesAndMissingPipesAreRefused) {
  try {
    qdgl_pipe_shared p("p", qdgl_action_create, 29);
    FAIL() << "size 29 accepted";
  } catch (const exc_assertion_failed_t& e) {
    EXPECT_STREQ(e.text, "assertion failed: buffer_size > 1 + offsetof(qdgl_pipe_imp, buffer[0])");
  }
  EXPECT_THROW(qdgl_pipe_shared("p", qdgl_action_open, 64), exc_does_not_exist_t);
  qdgl_pipe_shared p("p", qdgl_action_create, 4096);
  EXPECT_THROW(qdgl_pipe_shared("p", qdgl_action_create, 4096), exc_already_exists_t);
  // An opener's view must cover the creator's ring.
  EXPECT_THROW(qdgl_pipe_shared("p", qdgl_action_open, 1024), exc_invalid_parameter_t);
  // A block that no creator has set up yet.
  qdgl_mem_shared raw("q_mem", 128, qdgl_action_create);
  EXPECT_THROW(qdgl_pipe_shared("q", qdgl_action_open, 128), exc_does_not_exist_t);
}

TEST_F(PipeTest, ADamagedBlockThrowsInsteadOfReadingAstray) {
  qdgl_pipe_shared pipe("p", qdgl_action_create, 64);
  qdgl_mem_shared raw("p_mem", 64, qdgl_action_open);
  auto* block = static_cast<qdgl_pipe_imp*>(raw.get_address());
  pipe.put_run("ab", 2);
  block->read_index = 1000;
  EXPECT_THROW(pipe.get_char(), exc_assertion_failed_t);
  block->read_index = 0;
  block->buffer_size = 1u << 30;
  EXPECT_THROW(pipe.get_char(), exc_assertion_failed_t);
  EXPECT_THROW(pipe.put_char('c'), exc_assertion_failed_t);
  block->buffer_size = 36;
  EXPECT_EQ(pipe.get_char(), 'a');
}

TEST_F(PipeTest, AWaitCheckEndsAWaitOnAnEmptyRing) {
  qdgl_pipe_shared pipe("p", qdgl_action_create, 64);
  int calls = 0;
  pipe.set_wait_check(
      10,
      [](void* arg) {
        if (++*static_cast<int*>(arg) == 3) throw exc_timeout_t(__FILE__, __LINE__, "exc_timeout");
      },
      &calls);
  EXPECT_THROW(pipe.get_char(), exc_timeout_t);
  EXPECT_EQ(calls, 3);
  pipe.set_wait_check(-1, nullptr, nullptr);
  pipe.put_char('z');
  EXPECT_EQ(pipe.get_char(), 'z');
}

// The writer flushes between the reader's first test of an empty ring and
// its clearing of the consumer semaphore: the reader must still see the
// bytes rather than wait for a post that was cleared away.
qdgl_pipe_shared* g_late_writer = nullptr;
bool (*g_real_reset)(qdwin::handle) = nullptr;

TEST_F(PipeTest, BytesFlushedJustBeforeTheReaderClearsItsSemaphoreAreRead) {
  qdgl_pipe_shared reader("p", qdgl_action_create, 64);
  qdgl_pipe_shared writer("p", qdgl_action_open, 64);
  g_late_writer = &writer;
  g_real_reset = os_->reset_event;
  os_->reset_event = [](qdwin::handle h) {
    if (g_late_writer) {
      qdgl_pipe_shared* w = g_late_writer;
      g_late_writer = nullptr;
      w->put_run("ab", 2);
      w->flush();
    }
    return g_real_reset(h);
  };
  std::atomic<int> got{-1};
  std::thread r([&] { got = reader.get_char(); });
  const bool read = qdtest::wait_until([&] { return got.load() != -1; }, 2000);
  if (!read) {  // free the reader so that the test ends
    writer.flush();
  }
  r.join();
  EXPECT_TRUE(read);
  EXPECT_EQ(got.load(), 'a');
}

TEST_F(PipeTest, TheDumpShowsTheFieldsAndTheUnreadBytes) {
  qdgl_pipe_shared pipe("p", qdgl_action_create, 40);
  pipe.put_run("xyz", 3);
  EXPECT_EQ(pipe.get_char(), 'x');
  pipe.put_run("A\x01", 2);
  qdgl_mem_shared raw("p_mem", 40, qdgl_action_open);
  testing::internal::CaptureStderr();
  trc_pipe_imp(static_cast<qdgl_pipe_imp*>(raw.get_address()));
  const std::string dump = testing::internal::GetCapturedStderr();
  EXPECT_EQ(dump,
            "pipe contents:\r\nshared      = true\r\nbuffer_size = 12\r\nread_index  = 1\r\n"
            "write_index = 5\r\nyzA\\x01\r\n");
}

TEST_F(PipeTest, TheDetailTraceTellsTheIncarnation) {
  trace_test::session trace;
  ASSERT_TRUE(trace.ok());
  trace_test::set_events(0x4000u);
  { qdgl_pipe_shared first("p", qdgl_action_create, 64); }
  { qdgl_pipe_shared second("p", qdgl_action_create, 64); }
  qdgl_pipe_shared kept("p", qdgl_action_create, 64);
  qdgl_pipe_shared third("p", qdgl_action_create_or_open, 64);
  trace_test::set_events(0);
  std::vector<std::string> texts;
  for (const auto& rec : trace.with_hook(QDGL_TRC_ORIGIN | (34u << 16)))
    if (rec.id == 0x14200100u) texts.push_back(rec.data);
  // Objects that vanished with their last holder start again from 1.
  EXPECT_EQ(texts, (std::vector<std::string>{"incarnation_number = 1", "incarnation_number = 1",
                                             "incarnation_number = 1", "incarnation_number = 2"}));
}

// A writer in another process; the reader here.
TEST_F(PipeTest, AWriterInAnotherProcess) {
  qdgl_pipe_shared reader("p", qdgl_action_create, 4096);
  const std::string text = pattern(50000);
  const pid_t child = qdtest::fork_child([&] {
    try {
      qdgl_pipe_shared writer("p", qdgl_action_open, 4096);
      for (int i = 0; i < 20; ++i) write_message(writer, text + std::to_string(i), i % 2 == 0);
      return 0;
    } catch (const exc_t&) {
      return 1;
    }
  });
  for (int i = 0; i < 20; ++i) ASSERT_EQ(read_message(reader), text + std::to_string(i));
  EXPECT_EQ(qdtest::wait_child(child, 10000), 0);
}

}  // namespace
