// Tests of input streams: the end of input per build, push-back, echo, the
// buffers, and the file, string, argument, counting and stacked sources.
#include "qdgl_input.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "qdgl_output.h"
#include "stream_test_support.h"

using namespace stream_test;

namespace {

// Reads up to limit characters until the end (0 with the end flag).
std::string drain(qdgl_input& in, int limit = 100000) {
  in.throw_on_eoi(false);
  std::string s;
  for (int i = 0; i < limit; ++i) {
    const char c = in.get_char();
    if (c == 0 && in.empty()) break;
    s += c;
  }
  return s;
}

// A source fed in chunks through the buffer, counting refills.
class chunked_source : public qdgl_input_imp, public qdgl_input_buffer_mixin {
 public:
#if defined(QDGL_BUILD_CORE)
  explicit chunked_source(std::vector<std::string> chunks, unsigned capacity = 4)
      : qdgl_input_buffer_mixin(capacity), chunks_(std::move(chunks)) {}
#else
  explicit chunked_source(std::vector<std::string> chunks, unsigned = 4)
      : chunks_(std::move(chunks)) {}
#endif
  int fills = 0;
  unsigned last_taken = 0;
  using qdgl_input_buffer_mixin::get_buffered_char;
#if defined(QDGL_BUILD_COMPAT)
  using qdgl_input_buffer_mixin::clear_data;
  using qdgl_input_buffer_mixin::get_input_buffer;
#endif

 protected:
  void fill_buffer() override {
    ++fills;
    if (next_ < chunks_.size()) {
      const std::string& c = chunks_[next_++];
      last_taken = add_data(c.data(), static_cast<unsigned>(c.size()));
    }
  }

 private:
  char really_get_char() override {
    const int c = get_buffered_char();
    return c < 0 ? end_of_input(0) : static_cast<char>(c);
  }
  std::vector<std::string> chunks_;
  size_t next_ = 0;
};

// A string source that counts its deletion.
class counted_str : public qdgl_input_str {
 public:
  counted_str(const char* text, int* deleted) : qdgl_input_str(text), deleted_(deleted) {}
  ~counted_str() override { ++*deleted_; }

 private:
  int* deleted_;
};

}  // namespace

TEST(Input, StringSourceEnd) {
  qdgl_input_str in("ab");
  EXPECT_FALSE(in.empty());
  EXPECT_EQ(in.get_char(), 'a');
  EXPECT_EQ(in.get_char(), 'b');
  try {
    in.get_char();
    ADD_FAILURE() << "no end";
  } catch (const exc_end_of_input_t& e) {
    EXPECT_STREQ(e.text, "exc_end_of_input");
  }
  EXPECT_TRUE(in.empty());
  EXPECT_TRUE(in.throw_on_eoi(false));
  EXPECT_EQ(in.get_char(), 0);
  EXPECT_EQ(in.get_char(), 0);
  EXPECT_TRUE(in.empty());
  EXPECT_FALSE(in.throw_on_eoi(true));
  EXPECT_THROW(in.get_char(), exc_end_of_input_t);

  qdgl_input_str none(nullptr);
  EXPECT_EQ(drain(none), "");
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(none.is_interactive());
}

TEST(Input, PushBackAndEcho) {
  qdgl_ntarray_of<char, 0> echoed;
  qdgl_output_str echo(echoed);
  qdgl_input_str in("xy");
  in.echo_to(echo);
  EXPECT_EQ(in.get_char(), 'x');
  in.return_char();
  try {
    in.return_char();
    ADD_FAILURE() << "two characters handed back";
  } catch (const exc_assertion_failed_t& e) {
    EXPECT_STREQ(e.text, "assertion failed: _have_returned_char == false");
  }
  EXPECT_EQ(in.get_char(), 'x');
  EXPECT_EQ(in.get_char(), 'y');
  EXPECT_EQ(std::string(echoed), "xy");  // the handed-back x echoed once
  in.throw_on_eoi(false);
  EXPECT_EQ(in.get_char(), 0);
  EXPECT_EQ(std::string(echoed), "xy\r\n");  // the end echoed as CR LF
  in.halt_echo();
  EXPECT_EQ(in.get_char(), 0);
  EXPECT_EQ(std::string(echoed), "xy\r\n");
}

TEST(Input, Arguments) {
  const char* a1[] = {"a", "bc", nullptr};
  const char* a2[] = {"a", "", "b", nullptr};
  const char* a3[] = {nullptr};
  const char* a4[] = {"", nullptr};
  const char* a5[] = {"x", "", nullptr};
  const struct {
    const char* const* argv;
    std::string want;
  } rows[] = {{a1, "a bc"}, {a2, "a  b"}, {a3, ""}, {a4, ""}, {a5, "x "}};
  for (const auto& r : rows) {
    qdgl_input_arguments in(r.argv);
    EXPECT_EQ(drain(in), r.want);
    EXPECT_TRUE(in.empty());
  }
  qdgl_input_arguments thrower(a1);
  for (int i = 0; i < 4; ++i) thrower.get_char();
  EXPECT_THROW(thrower.get_char(), exc_end_of_input_t);
  try {
    qdgl_input_arguments bad(nullptr);
    ADD_FAILURE() << "null vector taken";
  } catch (const exc_assertion_failed_t& e) {
    EXPECT_STREQ(e.text, "assertion failed: _argv");
  }
}

TEST(Input, CounterLinesAndColumns) {
  qdgl_input_str raw("x\r\ny");
  qdgl_input_counter in(raw);
  const struct {
    char c;
    int line, column;
  } steps[] = {{'x', 1, 2}, {'\r', 1, 2}, {'\n', 2, 1}, {'y', 2, 2}, {0, 2, 3}, {0, 2, 4}};
  for (const auto& s : steps) {
    EXPECT_EQ(in.get_char(), s.c);
    EXPECT_EQ(in.line(), s.line);
    EXPECT_EQ(in.column(), s.column);
  }
  EXPECT_TRUE(in.empty());  // never throws at the end

  // A handed-back character is counted once.
  qdgl_input_str raw2("ab");
  qdgl_input_counter c2(raw2);
  EXPECT_EQ(c2.get_char(), 'a');
  c2.return_char();
  EXPECT_EQ(c2.get_char(), 'a');
  EXPECT_EQ(c2.column(), 2);
  EXPECT_EQ(c2.get_char(), 'b');
  EXPECT_EQ(c2.column(), 3);
}

TEST(Input, Buffer) {
  chunked_source s({"abc", "", "de"});
  EXPECT_EQ(s.get_buffered_char(), 'a');
  EXPECT_EQ(s.fills, 1);
#if defined(QDGL_BUILD_COMPAT)
  EXPECT_EQ(s.get_input_buffer(), "bc");
#endif
  EXPECT_EQ(s.get_buffered_char(), 'b');
  EXPECT_EQ(s.get_buffered_char(), 'c');
  EXPECT_EQ(s.fills, 1);                 // refilled only when empty
  EXPECT_EQ(s.get_buffered_char(), -1);  // the empty chunk added nothing
  EXPECT_EQ(s.fills, 2);
  EXPECT_EQ(s.get_buffered_char(), 'd');
  EXPECT_EQ(s.fills, 3);
#if defined(QDGL_BUILD_COMPAT)
  s.clear_data();
  EXPECT_EQ(s.get_input_buffer(), "");
  EXPECT_EQ(s.get_buffered_char(), -1);
#else
  EXPECT_EQ(s.get_buffered_char(), 'e');
  EXPECT_EQ(s.get_buffered_char(), -1);
#endif
  // Bytes above 0x7F come out as 128..255.
  chunked_source high({"\xFF\x80"});
  EXPECT_EQ(high.get_buffered_char(), 255);
  EXPECT_EQ(high.get_buffered_char(), 128);
#if defined(QDGL_BUILD_CORE)
  // The fixed buffer takes no more than its room.
  chunked_source small({"abcdef"}, 4);
  EXPECT_EQ(small.get_buffered_char(), 'a');
  EXPECT_EQ(small.last_taken, 4u);
#endif
}

TEST(Input, FileSource) {
  const std::string p = path("in");
  std::string bytes;
  for (int i = 0; i < 1500; ++i) bytes += static_cast<char>('a' + i % 26);  // three refills
  bytes += "\xFF";
  qdtest::write_file(p, bytes);
  qdgl_input_file in(p.c_str(), qdgl_file::deny_write);
  EXPECT_FALSE(in.is_interactive());
  std::string got;
  for (size_t i = 0; i < bytes.size(); ++i) got += in.get_char();
  EXPECT_EQ(got, bytes);
  EXPECT_FALSE(in.empty());  // the 0xFF byte is data
  EXPECT_THROW(in.get_char(), exc_end_of_input_t);
  EXPECT_TRUE(in.empty());
  in.throw_on_eoi(false);
  EXPECT_EQ(in.get_char(), qdgl_build_compat ? static_cast<char>(0xFF) : 0);
  EXPECT_EQ(qdgl_input_file::end_char, qdgl_build_compat ? static_cast<char>(0xFF) : 0);
  EXPECT_TRUE(in.empty());

  // Over an open file: reads through its own duplicate.
  qdgl_file f(p.c_str(), qdgl_file::action_open_existing, qdgl_file::access_read,
              qdgl_file::deny_none);
  qdgl_input_file from_file(f);
  EXPECT_EQ(from_file.get_char(), 'a');

  EXPECT_THROW(qdgl_input_file(path("missing").c_str(), qdgl_file::deny_none), exc_t);
  qdgl_input_file::std_input();
}

// Runs of a file source: what the buffer holds, taken in steps of mixed
// sizes and interleaved with single reads and hand-backs, gives the file's
// bytes in order across refills; no run while a character is handed back
// or an echo is set.
TEST(Input, FileSourceRuns) {
  const std::string p = path("runs");
  std::string bytes;
  for (int i = 0; i < 1300; ++i) bytes += static_cast<char>('a' + i % 26);
  qdtest::write_file(p, bytes);
  for (const size_t step : {size_t{1}, size_t{7}, size_t{100}, size_t{512}}) {
    qdgl_input_file in(p.c_str(), qdgl_file::deny_none);
    in.throw_on_eoi(false);
    std::string got;
    for (int round = 0; got.size() < bytes.size() && round < 10000; ++round) {
      const char* run = in.peek_run();
      if (!run) {
        const char c = in.get_char();  // refills the buffer
        if (c == 0) break;
        got += c;
        continue;
      }
      const size_t avail = strlen(run);
      ASSERT_GT(avail, 0u);
      ASSERT_LE(avail, 512u);
      const size_t n = step < avail ? step : avail;
      got.append(run, n);
      in.skip_run(n);
      if (round % 3 == 0) {  // a hand-back after a run gives its last character again
        in.return_char();
        EXPECT_EQ(in.peek_run(), nullptr);
        EXPECT_EQ(in.get_char(), got.back());
      }
    }
    EXPECT_EQ(got, bytes) << step;
    EXPECT_EQ(in.peek_run(), nullptr);
    EXPECT_EQ(in.get_char(), qdgl_input_file::end_char);
    EXPECT_TRUE(in.empty());
  }
  qdgl_ntarray_of<char, 0> echoed;
  qdgl_output_str echo(echoed);
  qdgl_input_file in(p.c_str(), qdgl_file::deny_none);
  EXPECT_EQ(in.get_char(), 'a');
  EXPECT_NE(in.peek_run(), nullptr);
  in.echo_to(echo);
  EXPECT_EQ(in.peek_run(), nullptr);
}

TEST(Input, CounterOverTheEndCharacterOfAFile) {
  const std::string p = path("eoi");
  qdtest::write_file(p, "z");
  qdgl_input_file raw(p.c_str(), qdgl_file::deny_none);
  qdgl_input_counter in(raw);
  EXPECT_EQ(in.get_char(), 'z');
  EXPECT_FALSE(in.empty());
  EXPECT_EQ(in.get_char(), qdgl_input_file::end_char);
  EXPECT_TRUE(in.empty());
}

#if defined(QDGL_BUILD_CORE)
TEST(Input, Stack) {
  int deleted = 0;
  qdgl_input_stack stack;
  counted_str* a = new counted_str("a", &deleted);
  counted_str* b = new counted_str("b", &deleted);
  a->throw_on_eoi(false);
  b->throw_on_eoi(false);
  stack.push(a);
  stack.push(b);
  EXPECT_FALSE(stack.is_interactive());
  EXPECT_EQ(stack.get_char(), 'b');
  EXPECT_EQ(stack.get_char(), 'a');
  EXPECT_THROW(stack.get_char(), exc_end_of_input_t);
  EXPECT_EQ(deleted, 2);
  EXPECT_TRUE(stack.empty());
  stack.throw_on_eoi(false);
  EXPECT_EQ(stack.get_char(), 0);

  // Inputs that throw at their end end the same way.
  qdgl_input_stack s2(new counted_str("xy", &deleted));
  s2.throw_on_eoi(false);
  EXPECT_EQ(drain(s2), "xy");
  EXPECT_EQ(deleted, 3);
  try {
    s2.push(nullptr);
    ADD_FAILURE() << "null input taken";
  } catch (const exc_assertion_failed_t& e) {
    EXPECT_STREQ(e.text, "assertion failed: inputp");
  }
  // Inputs left on the stack are not deleted by it.
  counted_str left("left", &deleted);
  {
    qdgl_input_stack s3(&left);
    EXPECT_EQ(s3.get_char(), 'l');
  }
  EXPECT_EQ(deleted, 3);
}
#endif

// The measured run of a string source is its peek_run_past_blank, with a
// measure that never passes the text's 0 and never reaches further than a
// block ahead; a source without measures (an argument vector here) says 0.
TEST(Input, MeasuredRunIsTheRunPastABlank) {
  // Every state a value reader meets: each number of characters read
  // first, the last one handed back or not, with an echo or without.
  struct state_case {
    const char* text;
    int reads;
    bool hand_back;
    bool echo;
  };
  std::vector<state_case> cases;
  for (const char* text : {"abc def", "abc ", "abc", "a\tb", " x", ""})
    for (int reads = 0; reads <= static_cast<int>(strlen(text)) + 1; ++reads)
      for (int mask = 0; mask < 4; ++mask)
        if (reads > 0 || (mask & 1) == 0) cases.push_back({text, reads, (mask & 1) != 0, mask > 1});
  for (const state_case& c : cases) {
    std::string outcome[2];
    size_t measure = 0, length = 0;
    for (int which = 0; which < 2; ++which) {
      qdgl_input_str in(c.text);
      in.throw_on_eoi(false);
      qdgl_ntarray_of<char, 0> echoed;
      qdgl_output_str echo(echoed);
      if (c.echo) in.echo_to(echo);
      for (int i = 0; i < c.reads; ++i) in.get_char();
      if (c.hand_back) in.return_char();
      bool took = false;
      size_t known = 99;
      const char* run = which ? in.peek_run_past_blank(&took)
                              : in.peek_measured_run_past_blank(&took, &known);
      if (!which) measure = known;
      if (which && run) length = strlen(run);
      std::string& o = outcome[which];
      o += run ? std::string("run:") + run : "none";
      o += took ? " took" : " kept";
      o += " rest:";
      for (int i = 0; i < 8; ++i) {
        const char ch = in.get_char();
        if (ch == 0) break;
        o += ch;
      }
    }
    EXPECT_EQ(outcome[0], outcome[1]) << c.text << " " << c.reads;
    // The whole rest of these short texts is measured at once.
    EXPECT_EQ(measure, length) << c.text << " " << c.reads;
  }
  // A long text: each measure stops at the text's 0 or a block ahead, and
  // the text read by measures is the text.
  std::string text;
  for (int i = 0; text.size() < 50000; ++i) text += std::to_string(i) + " ";
  qdgl_input_str in(text.c_str());
  std::string read;
  for (int steps = 0; steps < 100000 && read.size() < text.size(); ++steps) {
    bool took = false;
    size_t known = 0;
    const char* run = in.peek_measured_run_past_blank(&took, &known);
    ASSERT_NE(run, nullptr);
    ASSERT_GT(known, 0u);
    ASSERT_LE(known, strlen(run));
    EXPECT_LE(known, 16384u);
    const size_t take = known < 700 ? known : 700;
    read.append(run, take);
    in.skip_run(take);
  }
  EXPECT_EQ(read, text);
  const char* argv[] = {"ab", "cd", nullptr};
  qdgl_input_arguments args(argv);
  bool took = true;
  size_t known = 99;
  EXPECT_EQ(args.peek_measured_run_past_blank(&took, &known), nullptr);
  EXPECT_EQ(known, 0u);
  EXPECT_FALSE(took);
  EXPECT_EQ(args.get_char(), 'a');
}

// The string source's own peek_run_past_blank and skip_run_returning_last
// leave it as the default calls on the base do, in every state a value
// reader meets: fresh, a blank or another character handed back, a run
// after the blank or none, at the end, with an echo.
TEST(Input, RunPastABlankAsTheDefaultCalls) {
  struct state_case {
    const char* text;
    int reads;       // characters read first
    bool hand_back;  // then the last one handed back
    bool echo;
  };
  const state_case cases[] = {
      {"abc def", 0, false, false}, {"abc def", 4, true, false}, {"abc def", 3, true, false},
      {"abc ", 4, true, false},     {"abc", 3, true, false},     {"abc", 4, false, false},
      {"a\tb", 2, true, false},     {"abc def", 4, true, true},  {"", 0, false, false},
  };
  for (const state_case& c : cases) {
    std::string outcome[2];
    for (int which = 0; which < 2; ++which) {
      qdgl_input_str in(c.text);
      in.throw_on_eoi(false);
      qdgl_ntarray_of<char, 0> echoed;
      qdgl_output_str echo(echoed);
      if (c.echo) in.echo_to(echo);
      for (int i = 0; i < c.reads; ++i) in.get_char();
      if (c.hand_back) in.return_char();
      bool took = false;
      const char* run =
          which ? in.qdgl_input::peek_run_past_blank(&took) : in.peek_run_past_blank(&took);
      std::string& o = outcome[which];
      o += run ? std::string("run:") + run : "none";
      o += took ? " took" : " kept";
      if (run && strlen(run) >= 2) {
        if (which)
          in.qdgl_input::skip_run_returning_last(2);
        else
          in.skip_run_returning_last(2);
      }
      o += " rest:";
      for (int i = 0; i < 8; ++i) {
        const char ch = in.get_char();
        if (ch == 0) break;
        o += ch;
      }
      o += in.empty() ? " ended" : " open";
    }
    EXPECT_EQ(outcome[0], outcome[1]) << c.text << " " << c.reads;
  }
}
