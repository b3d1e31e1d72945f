// libFuzzer target of the compatibility build's value reader: any bytes must
// read as a sequence of values or end in the reader's own error, never in a
// crash, and every value read must write and read back the same (with the
// kind changes of the text form: end-of-input comes back as the INT -1,
// bool3 true and false as BOOL); and a text read from memory must read as
// it reads character by character.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include "qdgl_input.h"
#include "qdgl_output.h"
#include "qdgl_value.h"
#include "value_examples.h"

namespace {

using qdgl_examples::same;

// Every byte of a text, NULs included; 0 at its end.
class bytes_input : public qdgl_input_imp {
 public:
  explicit bytes_input(const std::string& s) : s_(s), i_(0) {}
  bool at_end() const { return i_ >= s_.size(); }

 private:
  char really_get_char() override { return i_ < s_.size() ? s_[i_++] : end_of_input(0); }
  const std::string& s_;
  size_t i_;
};

// A NUL-terminated text in runs, measured at most limit characters ahead
// (0: not measured).
class runs_input : public qdgl_input_imp {
 public:
  runs_input(const char* text, size_t limit) : p_(text), limit_(limit) {}

 private:
  char really_get_char() override { return *p_ ? *p_++ : end_of_input(0); }
  const char* really_peek_run() override { return *p_ ? p_ : nullptr; }
  void really_skip_run(size_t n) override { p_ += n; }
  const char* really_peek_measured_run(size_t* known) override {
    *known = *p_ ? strnlen(p_, limit_) : 0;
    return really_peek_run();
  }
  const char* p_;
  size_t limit_;
};

// A sink that keeps every character.
class string_sink : public qdgl_output_imp {
 public:
  std::string text;

 private:
  void really_put_char(char c) override { text += c; }
};

bool is_eol(const qdgl_value& v) {
  return v.is_null() && !v.is_eoi() && !v.is_same_type(qdgl_value());
}

qdgl_value as_read_back(const qdgl_value& v) {
  if (v.is_eoi()) return qdgl_value(-1);
  if (v.is_bool3() && !v.is_bool() && v.as_bool3().code() != qdgl_bool3_unknown)
    return qdgl_value(v.as_bool());
  if (v.is_value_array()) {
    qdgl_value_array a;
    const qdgl_value_array& e = v.as_value_array();
    for (unsigned i = 0; i < e.get_size(); ++i) a += as_read_back(e[i]);
    return qdgl_value(a);
  }
  return v;
}

// Write v, read it back, compare.  An array holding an end-of-line value is
// skipped: its NUL marks the input as ended for what follows.
void check_round_trip(const qdgl_value& v) {
  if (is_eol(v)) return;
  if (v.is_value_array()) {
    const qdgl_value_array& a = v.as_value_array();
    for (unsigned i = 0; i < a.get_size(); ++i)
      if (is_eol(a[i])) return;
  }
  string_sink out;
  v.stream_out(out);
  bytes_input again(out.text);
  qdgl_value w;
  again >> w;
  if (!same(w, as_read_back(v))) abort();
  if (v.output_length() > out.text.size()) abort();
}

// What one read gave: the value, or the exception's kind and text.
struct read_result {
  qdgl_value v;
  int error = 0;  // 1: invalid token, 2: unexpected end
  std::string text;
};

read_result read_next(qdgl_input& in) {
  read_result r;
  try {
    in >> r.v;
  } catch (const exc_invalid_token_t& e) {
    r.error = 1;
    r.text = e.text;
  } catch (const exc_unexpected_end_of_input_t& e) {
    r.error = 2;
    r.text = e.text;
  }
  return r;
}

// The text up to its first NUL read from a string (whose reader takes the
// text straight from memory, measured), from sources of runs measured a
// little ahead or not at all, and from a source that gives one character
// at a time: the same values, errors and following characters.
void check_sources_agree(const std::string& text) {
  const std::string head = text.substr(0, text.find('\0'));
  // In a block of exactly its size: a read past its 0 is seen.
  const std::unique_ptr<char[]> held(new char[head.size() + 1]);
  memcpy(held.get(), head.c_str(), head.size() + 1);
  qdgl_input_str fast(held.get());
  runs_input unmeasured(held.get(), 0), short_measures(held.get(), 17);
  bytes_input slow(head);
  qdgl_input* const others[] = {&fast, &unmeasured, &short_measures};
  for (int n = 0; n < 100000; ++n) {
    const read_result b = read_next(slow);
    for (qdgl_input* in : others) {
      const read_result a = read_next(*in);
      if (a.error != b.error || a.text != b.text) abort();
      if (!a.error && !same(a.v, b.v)) abort();
    }
    if (b.error) return;
    if (is_eol(b.v)) {
      const char next = slow.get_char();
      for (qdgl_input* in : others)
        if (in->get_char() != next) abort();
      return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (exc_t::be_quiet(true), true);
  (void)quiet;
  const std::string text(reinterpret_cast<const char*>(data), size);
  check_sources_agree(text);
  bytes_input in(text);
  for (int n = 0; n < 100000 && !in.at_end(); ++n) {
    qdgl_value v;
    try {
      in >> v;
    } catch (const exc_invalid_token_t&) {
      return 0;
    } catch (const exc_unexpected_end_of_input_t&) {
      return 0;
    }
    check_round_trip(v);
  }
  return 0;
}
