// Input streams: the push-back and echo base, the two buffering policies,
// and the file, string, argument, counting and stacked sources.
#include "qdgl_input.h"

#include <string.h>

#include <new>

#include "qdgl_output.h"
#include "qdgl_output_internal.h"

// Delivers text one character at a time through get_char, or as runs of characters already in
// memory that a caller peeks at and then skips. The base keeps one pushed-back character, an end
// flag and an optional echo, and asks the source for characters through really_get_char. A null
// run sends the caller back to get_char, which is also the call that refills a buffer. A skip must
// stay within the run peeked just before it. At the end of its text a source calls end_of_input,
// which sets the flag and then throws or returns the end character.
QDGL_NAMESPACE_BEGIN

qdgl_input::~qdgl_input() {}

const char* qdgl_input::peek_run() { return nullptr; }

void qdgl_input::skip_run(size_t n) {
  for (size_t i = 0; i < n; ++i) get_char();
}

namespace {
// White space as isspace of the "C" locale.
bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
}  // namespace

// Gives up at most one blank to reach a run. With an empty file buffer and " abc" next in the
// file, get_char refills the buffer and takes the blank, the run is "abc" and *took_blank is true.
const char* qdgl_input::peek_run_past_blank(bool* took_blank) {
  *took_blank = false;
  const char* run = peek_run();
  if (!run) {
    const char c = get_char();
    if (is_blank(c)) run = peek_run();
    if (!run) {
      // Either the character was no blank or no run follows it, so it goes back and the caller
      // reads it with get_char.
      return_char();
      return nullptr;
    }
    *took_blank = true;
  }
  if (empty()) {
    // The stream has ended, so no run is handed out; a blank taken on the way goes back and is not
    // lost.
    if (*took_blank) return_char();
    *took_blank = false;
    return nullptr;
  }
  return run;
}

// After a skip of 3 over "abc" the next get_char gives 'c' again.
void qdgl_input::skip_run_returning_last(size_t n) {
  skip_run(n);
  return_char();
}

const char* qdgl_input::peek_measured_run_past_blank(bool* took_blank, size_t* known) {
  *known = 0;
  return peek_run_past_blank(took_blank);
}

// Push-back and echo base.

qdgl_input_imp::qdgl_input_imp()
    : throw_on_eoi_(true), end_(false), have_returned_char_(false), echo_(nullptr), last_char_(0) {}

qdgl_input_imp::~qdgl_input_imp() {}

char qdgl_input_imp::get_char() {
  // A pushed-back character is replayed from last_char_ without asking the source and without a
  // second echo.
  if (have_returned_char_) {
    have_returned_char_ = false;
    return last_char_;
  }
  const char c = really_get_char();
  last_char_ = c;
  // A 0 from the source marks the end even if the source did not go through end_of_input.
  if (c == 0) end_ = true;
  if (echo_) qdgl_echo_char(*echo_, c);
  return c;
}

void qdgl_input_imp::return_char() {
  // There is room for one character only: a second push-back without a get_char between them
  // throws.
  if (have_returned_char_)
    throw exc_assertion_failed_t(__FILE__, __LINE__,
                                 "assertion failed: _have_returned_char == false");
  have_returned_char_ = true;
}

bool qdgl_input_imp::throw_on_eoi(bool on) {
  const bool before = throw_on_eoi_;
  throw_on_eoi_ = on;
  return before;
}

bool qdgl_input_imp::empty() const { return end_; }

bool qdgl_input_imp::is_interactive() { return false; }

void qdgl_input_imp::echo_to(qdgl_output& out) { echo_ = &out; }

void qdgl_input_imp::halt_echo() { echo_ = nullptr; }

const char* qdgl_input_imp::peek_run() {
  // A run would pass over the pushed-back character, and its characters would never reach the
  // echo.
  if (have_returned_char_ || echo_) return nullptr;
  return really_peek_run();
}

void qdgl_input_imp::skip_run(size_t n) {
  // The index n - 1 below needs at least one character.
  if (n == 0) return;
  const char* run = peek_run();
  if (!run) {
    qdgl_input::skip_run(n);
    return;
  }
  // Saved before the source moves on, so that a return_char after the skip gives back the last
  // character of the run.
  last_char_ = run[n - 1];
  really_skip_run(n);
}

// The same calls as the defaults, made on the members at once.
const char* qdgl_input_imp::peek_run_past_blank(bool* took_blank) {
  return run_past_blank(took_blank, nullptr);
}

const char* qdgl_input_imp::peek_measured_run_past_blank(bool* took_blank, size_t* known) {
  *known = 0;
  return run_past_blank(took_blank, known);
}

// A null known selects the plain peek, otherwise the source also reports how many characters it
// has measured.
const char* qdgl_input_imp::run_past_blank(bool* took_blank, size_t* known) {
  *took_blank = false;
  // With an echo the blank has to pass through get_char, and an ended stream needs the base
  // version's test of empty().
  if (echo_ || end_) return qdgl_input::peek_run_past_blank(took_blank);
  const auto peek = [this, known] {
    return known ? really_peek_measured_run(known) : really_peek_run();
  };
  if (have_returned_char_) {
    if (!is_blank(last_char_)) return nullptr;
    // Clearing the flag uses up the blank. last_char_ still holds it, so setting the flag again
    // undoes this when no run follows, and the caller can still push the blank back.
    have_returned_char_ = false;
    if (const char* run = peek()) {
      *took_blank = true;
      return run;
    }
    have_returned_char_ = true;
    return nullptr;
  }
  if (const char* run = peek()) return run;
  // Nothing is in memory yet, so the base version reads one character, which may refill the
  // buffer. It peeks without measuring, so *known gets no length there.
  return qdgl_input::peek_run_past_blank(took_blank);
}

void qdgl_input_imp::skip_run_returning_last(size_t n) {
  if (n == 0 || have_returned_char_ || echo_) {
    qdgl_input::skip_run_returning_last(n);
    return;
  }
  const char* run = really_peek_run();
  if (!run) {
    qdgl_input::skip_run_returning_last(n);
    return;
  }
  // Leaves the same state as n calls of get_char followed by return_char, with a single step in
  // the source.
  last_char_ = run[n - 1];
  really_skip_run(n);
  have_returned_char_ = true;
}

const char* qdgl_input_imp::really_peek_run() { return nullptr; }

const char* qdgl_input_imp::really_peek_measured_run(size_t* known) {
  *known = 0;
  return really_peek_run();
}

// A source that offers runs must override this too, or the skipped characters would be read again.
void qdgl_input_imp::really_skip_run(size_t) {}

char qdgl_input_imp::end_of_input(char end_char) {
  // Set before the throw, so empty() is true for a caller that catches the exception.
  end_ = true;
  if (throw_on_eoi_) throw exc_end_of_input_t(__FILE__, __LINE__, "exc_end_of_input");
  return end_char;
}

// Buffers.

#if defined(QDGL_BUILD_COMPAT)

qdgl_input_buffer_mixin::~qdgl_input_buffer_mixin() {}

qdgl_input_buffer_mixin::qdgl_input_buffer_mixin() : pos_(0) {}

void qdgl_input_buffer_mixin::add_data(const std::string& data) {
  add_data(data.data(), static_cast<unsigned>(data.size()));
}

unsigned qdgl_input_buffer_mixin::add_data(const char* data, unsigned n) {
  try {
    // Read bytes are dropped only when nothing is unread, so pos_ stays valid for the bytes still
    // waiting.
    if (pos_ == data_.size()) {
      data_.clear();
      pos_ = 0;
    }
    data_.append(data, n);
  } catch (const std::bad_alloc&) {
    throw exc_not_enough_memory_t(__FILE__, __LINE__, "not enough memory");
  }
  return n;
}

void qdgl_input_buffer_mixin::clear_data() {
  data_.clear();
  pos_ = 0;
}

std::string qdgl_input_buffer_mixin::get_input_buffer() const { return data_.substr(pos_); }

const char* qdgl_input_buffer_mixin::peek_buffered_run() const {
  return pos_ < data_.size() ? data_.c_str() + pos_ : nullptr;
}

void qdgl_input_buffer_mixin::skip_buffered(size_t n) { pos_ += n; }

int qdgl_input_buffer_mixin::get_buffered_char() {
  if (pos_ == data_.size()) {
    clear_data();
    fill_buffer();
    if (pos_ == data_.size()) return -1;
  }
  // The cast makes byte 0xFF come out as 255, distinct from the -1 that reports the end.
  return static_cast<unsigned char>(data_[pos_++]);
}

#else

qdgl_input_buffer_mixin::~qdgl_input_buffer_mixin() {
  // The size must equal the one taken in the constructor, because kept blocks are reused by exact
  // size.
  qdgl_buffer_give(data_, static_cast<size_t>(capacity_) + 1);
}

// One byte more than the capacity: the 0 behind the unread bytes that
// peek_buffered_run hands out.
qdgl_input_buffer_mixin::qdgl_input_buffer_mixin(unsigned capacity)
    : capacity_(capacity > 0 ? capacity : 1), data_(nullptr), pos_(0), end_(0) {
  data_ = qdgl_buffer_take(static_cast<size_t>(capacity_) + 1);
  if (!data_) throw exc_not_enough_memory_t(__FILE__, __LINE__, "not enough memory");
  data_[0] = 0;
}

unsigned qdgl_input_buffer_mixin::add_data(const char* data, unsigned n) {
  if (pos_ == end_) pos_ = end_ = 0;
  // Takes only what fits behind end_; the caller learns the count from the result. With a capacity
  // of 512, end_ at 500 and n of 20, 12 bytes are taken. Space in front of unread bytes is not
  // reused until all of them are read.
  const unsigned take = n < capacity_ - end_ ? n : capacity_ - end_;
  memcpy(data_ + end_, data, take);
  end_ += take;
  data_[end_] = 0;
  return take;
}

const char* qdgl_input_buffer_mixin::peek_buffered_run() const {
  return pos_ < end_ ? data_ + pos_ : nullptr;
}

void qdgl_input_buffer_mixin::skip_buffered(size_t n) { pos_ += static_cast<unsigned>(n); }

int qdgl_input_buffer_mixin::get_buffered_char() {
  if (pos_ == end_) {
    // Starting again at 0 gives fill_buffer the whole capacity.
    pos_ = end_ = 0;
    fill_buffer();
    if (pos_ == end_) return -1;
  }
  return static_cast<unsigned char>(data_[pos_++]);
}

#endif

// File source.

namespace {
constexpr unsigned kFileBlock = 512;
}

#define QDGL_INPUT_FILE_BUFFER qdgl_input_buffer_mixin(qdgl_buffer_capacity{kFileBlock})

qdgl_input_file::qdgl_input_file(qdgl_file& f)
    : QDGL_INPUT_FILE_BUFFER, interactive_(false), file_(f) {}

qdgl_input_file::qdgl_input_file(const char* name, qdgl_file::access_denied_indicator deny)
    : QDGL_INPUT_FILE_BUFFER,
      interactive_(false),
      file_(name, qdgl_file::action_open_existing, qdgl_file::access_read, deny) {}

#undef QDGL_INPUT_FILE_BUFFER

qdgl_input_file::~qdgl_input_file() {}

bool qdgl_input_file::is_interactive() { return interactive_; }

void qdgl_input_file::fill_buffer() {
  char block[kFileBlock];
  const unsigned n = file_.read(block, kFileBlock);
  // A read of 0 bytes leaves the buffer empty, which get_buffered_char reports as -1.
  if (n > 0) add_data(block, n);
}

char qdgl_input_file::really_get_char() {
  const int c = get_buffered_char();
  if (c < 0) return end_of_input(end_char);
  return static_cast<char>(c);
}

const char* qdgl_input_file::really_peek_run() { return peek_buffered_run(); }

void qdgl_input_file::really_skip_run(size_t n) { skip_buffered(n); }

qdgl_input_file& qdgl_input_file::std_input() {
  // One object for all callers, so characters it has buffered are not lost to a second stream.
  static qdgl_input_file in(qdgl_file::std_input());
  return in;
}

// String source.

qdgl_input_str::qdgl_input_str(const char* text) : p_(text ? text : ""), measured_(p_) {}

namespace {
// A measured run is measured again when fewer characters than this are
// known ahead, then this many more at most: the text is searched about
// once, and no further ahead than a block.
constexpr size_t kMeasureAhead = 1024;
constexpr size_t kMeasureBlock = 16384;
}  // namespace

// For 20000 characters the first call measures 16384. At position 15500 only 884 are known ahead,
// so it measures again and finds the remaining 4500; measured_ then stands on the text's 0 and is
// not moved again. *known may be less than the rest of the text.
const char* qdgl_input_str::really_peek_measured_run(size_t* known) {
  if (*p_ == 0) {
    *known = 0;
    return nullptr;
  }
  // p_ never passes the text's 0, nor does measured_: both point into the
  // text.
  if (measured_ <= p_ ||
      (static_cast<size_t>(measured_ - p_) < kMeasureAhead && *measured_ != 0))
    measured_ = p_ + strnlen(p_, kMeasureBlock);
  *known = static_cast<size_t>(measured_ - p_);
  return p_;
}

char qdgl_input_str::really_get_char() {
  if (*p_ == 0) return end_of_input(0);
  return *p_++;
}

const char* qdgl_input_str::really_peek_run() { return *p_ ? p_ : nullptr; }

void qdgl_input_str::really_skip_run(size_t n) { p_ += n; }

// Argument source.

qdgl_input_arguments::qdgl_input_arguments(const char* const* argv) : argv_(argv), index_(0) {
  if (!argv_) throw exc_assertion_failed_t(__FILE__, __LINE__, "assertion failed: _argv");
}

// Joins the arguments with one blank between neighbours: "a", "b" reads as "a b", and an empty
// argument between them gives two blanks. The array must end with a null pointer.
char qdgl_input_arguments::really_get_char() {
  // Covers an empty list and calls after the end, since argv_ stays on the null pointer.
  if (!*argv_) return end_of_input(0);
  const char c = (*argv_)[index_];
  if (c != 0) {
    ++index_;
    return c;
  }
  ++argv_;
  index_ = 0;
  if (*argv_) return ' ';
  return end_of_input(0);
}

// Counting source.

qdgl_input_counter::qdgl_input_counter(qdgl_input& in) : in_(in), line_(1), column_(1) {
  // The end then arrives here as a character and not as an exception.
  in_.throw_on_eoi(false);
}

char qdgl_input_counter::really_get_char() {
  const char c = in_.get_char();
  if (c == '\n') {
    ++line_;
    column_ = 1;
  } else if (c != '\r') {
    ++column_;
  }
  if (c != 0 && in_.empty()) set_end_of_input();  // a source whose end character is not 0
  return c;
}

// Stack of sources.

#if defined(QDGL_BUILD_CORE)

qdgl_input_stack::qdgl_input_stack() {}

qdgl_input_stack::qdgl_input_stack(qdgl_input* first) { push(first); }

qdgl_input_stack::~qdgl_input_stack() {}

void qdgl_input_stack::push(qdgl_input* inputp) {
  if (!inputp) throw exc_assertion_failed_t(__FILE__, __LINE__, "assertion failed: inputp");
  try {
    inputs_.push_back(inputp);
  } catch (const std::bad_alloc&) {
    throw exc_not_enough_memory_t(__FILE__, __LINE__, "not enough memory");
  }
}

bool qdgl_input_stack::is_interactive() {
  return inputs_.empty() ? false : inputs_.back()->is_interactive();
}

// Reads from the top source until it ends, then goes on with the one below, so the reader sees an
// end only when the stack is empty.
char qdgl_input_stack::really_get_char() {
  while (!inputs_.empty()) {
    qdgl_input* top = inputs_.back();
    bool ended = false;
    char c = 0;
    try {
      c = top->get_char();
    } catch (const exc_end_of_input_t&) {
      ended = true;
    }
    if (!ended) {
      // Input that is not interactive is copied to the standard output as it is read.
      if (!is_interactive()) {
        qdgl_output_file& out = qdgl_output_file::std_output();
        out.put_char(c);
        out.flush();
      }
      if (c != 0) return c;
    }
    // An ended source is deleted here, so it must come from new. It leaves the stack first, so
    // inputs_ holds no deleted pointer.
    inputs_.pop_back();
    delete top;
  }
  return end_of_input(0);
}

#endif

QDGL_NAMESPACE_END
