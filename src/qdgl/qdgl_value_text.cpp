// The text form of values: the writers of both builds, output_length and
// the compatibility build's reader.
//
// The reader works in one pass without recursion: an array, however it is
// nested, reads into one flat run of elements (nested arrays are flattened
// on reading anyway), tokens collect their characters in a growing buffer,
// and every value is made once.  Reading is linear in the length of the
// text.  Nesting is still bounded, so that text from elsewhere cannot ask
// for unbounded work in one value.
#include <stdint.h>
#include <string.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <charconv>
#include <new>
#include <string>
#include <typeinfo>

#include "qdgl_bits.h"
#include "qdgl_input.h"
#include "qdgl_output.h"
#include "qdgl_output_internal.h"
#include "qdgl_utf.h"
#include "qdgl_value.h"
#include "qdgl_value_kinds.h"

QDGL_NAMESPACE_BEGIN

using namespace qdgl_value_names;

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

// The first quote or 0 (or 0xFF, when AlsoFF) at p, found by the C
// library's vectorised searches, which never read past the text's end.
template <bool AlsoFF>
const char* find_stop(const char* p, char quote) {
  const char* q = strchrnul(p, quote);
  if constexpr (AlsoFF) {
    if (const void* ff = memchr(p, 0xFF, static_cast<size_t>(q - p)))
      return static_cast<const char*>(ff);
  }
  return q;
}

template <size_t N>
void put_text(qdgl_output& out, const char (&s)[N]) {
  out.put_run(s, N - 1);
}
void put_text(qdgl_output& out, const char* s) { out << s; }

// Collects the text of values in a block on the stack and hands it to the
// stream in runs of the block, so that a value of many small pieces (an
// array, a string with quotes inside) costs the stream one run instead of
// one call per piece.  The stream sees exactly the characters, in order,
// that the pieces would have given it.  A value written inside another
// one (an element of an array) goes into the batch already open.
// The two hexadecimal digits of every byte.
struct hex_pairs {
  char text[256][2];
  hex_pairs() {
    for (int i = 0; i < 256; ++i) {
      text[i][0] = hex_digits[i >> 4];
      text[i][1] = hex_digits[i & 0x0F];
    }
  }
};

class run_batch final : public qdgl_output {
 public:
  explicit run_batch(qdgl_output& out) : out_(out), used_(0) {}
  run_batch(const run_batch&) = delete;
  run_batch& operator=(const run_batch&) = delete;

  void put_char(char c) override { append_char(c); }
  void put_chars(char c, unsigned n) override {
    while (n > 0) {
      if (used_ == sizeof block_) spill();
      const size_t take = n < sizeof block_ - used_ ? n : sizeof block_ - used_;
      memset(block_ + used_, c, take);
      used_ += take;
      n -= static_cast<unsigned>(take);
    }
  }
  void put_run(const char* s, size_t n) override { append(s, n); }
  // Hands the collected text on, then flushes the stream.
  void flush() override {
    spill();
    out_.flush();
  }
  void echo_to(qdgl_output& out) override { out_.echo_to(out); }

  void append_char(char c) {
    if (used_ == sizeof block_) spill();
    block_[used_++] = c;
  }
  void append(const char* s, size_t n) {
    if (n > sizeof block_ - used_) {
      spill();
      if (n >= sizeof block_) {
        out_.put_run(s, n);
        return;
      }
    }
    memcpy(block_ + used_, s, n);
    used_ += n;
  }
  template <size_t N>
  void append(const char (&s)[N]) {
    append(s, N - 1);
  }
  // quote, the text at s with every quote doubled, quote.  A text whose
  // doubled form fits the block is written into it at once, 16 characters
  // at a time where no quote is among them; a longer one by the pieces
  // between quotes.
  void append_quoted(const char* s, char quote) {
    const size_t n = strlen(s);
    if (n <= (sizeof block_ - 2) / 2) {
      if (sizeof block_ - used_ < 2 * n + 2) spill();
      char* o = block_ + used_;
      *o++ = quote;
      size_t i = 0;
#if defined(__SSE2__)
      const __m128i quotes = _mm_set1_epi8(quote);
      for (; i + 16 <= n; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        // Written whole; a run with a quote is written again below, and
        // its doubled form still fits the room taken.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), x);
        const unsigned m = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, quotes)));
        if (m == 0) {
          o += 16;
          continue;
        }
        // What comes before the first quote is in place already.
        const unsigned first = static_cast<unsigned>(__builtin_ctz(m));
        o = double_quotes(s + i + first, 16 - first, quote, o + first);
      }
#endif
      o = double_quotes(s + i, n - i, quote, o);
      *o++ = quote;
      used_ = static_cast<size_t>(o - block_);
      return;
    }
    append_char(quote);
    for (;;) {
      const char* q = find_stop<false>(s, quote);
      append(s, static_cast<size_t>(q - s));
      if (*q == '\0') break;
      append_char(quote);
      append_char(quote);
      s = q + 1;
    }
    append_char(quote);
  }
  // The n characters at s to o, every quote doubled; returns the end.
  static char* double_quotes(const char* s, size_t n, char quote, char* o) {
    for (size_t i = 0; i < n; ++i) {
      *o++ = s[i];
      if (s[i] == quote) *o++ = quote;
    }
    return o;
  }
  // The decimal digits of i ("-" first when negative), then blanks blanks.
  void append_int(int i, size_t blanks) {
    if (sizeof block_ - used_ < 16) spill();
    char* const o = block_ + used_;
    char* e = std::to_chars(o, o + 12, i).ptr;
    for (size_t k = 0; k < blanks; ++k) *e++ = ' ';
    used_ = static_cast<size_t>(e - block_);
  }
  // "#" and two hexadecimal digits per byte (and a blank).
  void append_hex(const unsigned char* p, unsigned n) {
    static const hex_pairs pairs;
    append_char('#');
    while (n > 0) {
      if (sizeof block_ - used_ < 2) spill();
      const size_t room = (sizeof block_ - used_) / 2;
      const unsigned take = n < room ? n : static_cast<unsigned>(room);
      char* o = block_ + used_;
      unsigned i = 0;
#if defined(__SSE2__)
      // 16 bytes at a time: each nibble v becomes '0' + v, and 39 more for
      // the letters a-f; high and low digits interleaved.
      const __m128i low4 = _mm_set1_epi8(0x0F);
      const __m128i nine = _mm_set1_epi8(9);
      const __m128i zero = _mm_set1_epi8('0');
      const __m128i to_letter = _mm_set1_epi8('a' - '0' - 10);
      const auto digits = [&](__m128i v) {
        return _mm_add_epi8(_mm_add_epi8(v, zero),
                            _mm_and_si128(_mm_cmpgt_epi8(v, nine), to_letter));
      };
      for (; i + 16 <= take; i += 16, o += 32) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128i high = digits(_mm_and_si128(_mm_srli_epi16(x, 4), low4));
        const __m128i low = digits(_mm_and_si128(x, low4));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_unpacklo_epi8(high, low));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 16), _mm_unpackhi_epi8(high, low));
      }
#endif
      for (; i < take; ++i, o += 2) memcpy(o, pairs.text[p[i]], 2);
      used_ += 2 * static_cast<size_t>(take);
      p += take;
      n -= take;
    }
    if constexpr (qdgl_build_compat) append_char(' ');
  }
  // Hands the collected text to the stream.
  void spill() {
    if (used_ == 0) return;
    const size_t n = used_;
    used_ = 0;
    out_.put_run(block_, n);
  }

 private:
  void really_put_char(char c) override { append_char(c); }

  qdgl_output& out_;
  size_t used_;
  char block_[1024];
};

// The class is local to this file, so its type information is one object:
// comparing addresses is enough (and spares comparing names).
bool is_batch(const qdgl_output& out) { return &typeid(out) == &typeid(run_batch); }

// Blanks after an item of the text form: none in the core build.
constexpr size_t blanks(size_t compat_blanks) { return qdgl_build_compat ? compat_blanks : 0; }

void write_value(run_batch& b, const qdgl_value& v);

// The int item: "-" when negative, the digits (and two blanks).
void write_int(run_batch& b, int i) { b.append_int(i, blanks(2)); }

// "(", the elements separated by ", ", ") " (compatibility build) or ")"
// (core build, where a narrow-string element is written between single
// quotes, nothing doubled).
void write_array(run_batch& b, const qdgl_value_array& a) {
  b.append("(");
  const unsigned n = a.get_size();
  const qdgl_value* e = n ? &a[0] : nullptr;
  for (unsigned i = 0; i < n; ++i) {
    if (i) b.append(", ");
    if (qdgl_build_core && e[i].is_str()) {
      b.append_char('\'');
      b << e[i].as_charp();
      b.append_char('\'');
    } else {
      write_value(b, e[i]);
    }
  }
  if constexpr (qdgl_build_compat)
    b.append(") ");
  else
    b.append(")");
}

// The text form of v; the kinds of most values are written here directly,
// the others by their own stream_out.
void write_value(run_batch& b, const qdgl_value& v) {
  const qdgl_value_base* k = B::kind(v);
  switch (k->type()) {
    case qdgl_type_int:
      write_int(b, static_cast<const value_int_t*>(k)->value_int_t::as_int());
      break;
    case qdgl_type_str: {
      const char* s = k->as_charp();
      if constexpr (qdgl_build_compat) {
        b.append_quoted(s, '\'');
        b.append(" ");
      } else {
        b << s;
      }
      break;
    }
    case qdgl_type_bin: {
      const qdgl_bytes& bytes = static_cast<const value_bin_t*>(k)->value_bin_t::as_bin();
      b.append_hex(bytes, bytes.length());
      break;
    }
    case qdgl_type_array:
      write_array(b, static_cast<const value_array_t*>(k)->value_array_t::as_value_array());
      if constexpr (qdgl_build_compat) b.append(" ");
      break;
    default: k->stream_out(b);
  }
}

// Calls write with the open batch of out, or with a new one that is handed
// on when write returns.
template <class F>
void batched(qdgl_output& out, F write) {
  if (is_batch(out)) {
    write(static_cast<run_batch&>(out));
    return;
  }
  run_batch batch(out);
  write(batch);
  batch.spill();
}

}  // namespace

// ---- writers

void value_null_t::stream_out(qdgl_output& out) const {
  put_text(out, qdgl_build_compat ? "null " : "null");
}

#if defined(QDGL_BUILD_COMPAT)
void value_eoi_t::stream_out(qdgl_output& out) const { out << -1; }
void value_eol_t::stream_out(qdgl_output& out) const { out.put_char('\0'); }
#endif

void value_bool_t::stream_out(qdgl_output& out) const {
  if constexpr (qdgl_build_compat)
    put_text(out, b_ ? "true " : "false ");
  else
    put_text(out, b_ ? "true" : "false");
}

void value_bool3_t::stream_out(qdgl_output& out) const {
  static const char* const compat[] = {"unknown ", "false ", "true "};
  static const char* const core[] = {"unknown", "false", "true"};
  const int c = b_.code();
  const int i = c == qdgl_bool3_false || c == qdgl_bool3_true ? c + 1 : 0;
  put_text(out, qdgl_build_compat ? compat[i] : core[i]);
}

void value_int_t::stream_out(qdgl_output& out) const { out << i_; }
unsigned value_int_t::output_length() const { return qdgl_output_length(i_); }

void value_str_t::stream_out(qdgl_output& out) const {
  if constexpr (qdgl_build_compat)
    out << qdgl_str_quoted(s_, '\'');
  else
    out << static_cast<const char*>(s_);
}

void value_uni_t::stream_out(qdgl_output& out) const {
  const qdgl_str utf8 = qdgl_uni_to_qdgl_str(s_);
  out << qdgl_str_quoted(utf8, '"');
  if constexpr (qdgl_build_compat) put_text(out, " ");
}

// The bytes of the UTF-8 form plus the double quotes in it.
unsigned value_uni_t::output_length() const {
  unsigned n = 0;
  for (const unsigned short* p = s_; *p; ++p) {
    const unsigned u = *p;
    if (u >= 0xD800 && u <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
      n += 4;
      ++p;
    } else {
      n += u < 0x80 ? (u == '"' ? 2 : 1) : (u < 0x800 ? 2 : 3);
    }
  }
  return n;
}

void value_bin_t::stream_out(qdgl_output& out) const {
  batched(out, [this](run_batch& b) { b.append_hex(b_, b_.length()); });
}

void value_sstr_t::stream_out(qdgl_output& out) const {
  if constexpr (qdgl_build_compat)
    out << qdgl_str_quoted(as_str(), '\'');
  else
    out << static_cast<const char*>(chars_);
}

void value_array_t::stream_out(qdgl_output& out) const {
  batched(out, [this](run_batch& b) {
    write_array(b, a_);
    if constexpr (qdgl_build_compat) b.append(" ");
  });
}

unsigned value_array_t::output_length() const {
  const unsigned n = a_.get_size();
  if (n == 0) return 2;
  unsigned total = 0;
  for (unsigned i = 0; i < n; ++i) total += a_[i].output_length() + 2;
  return total;
}

qdgl_output& operator<<(qdgl_output& out, const qdgl_value_array& a) {
  batched(out, [&a](run_batch& b) { write_array(b, a); });
  return out;
}

void qdgl_value::stream_out(qdgl_output& out) const {
  batched(out, [this](run_batch& b) { write_value(b, *this); });
}
unsigned qdgl_value::output_length() const { return kind_->output_length(); }

qdgl_output& operator<<(qdgl_output& out, const qdgl_value& v) {
  v.stream_out(out);
  return out;
}

// ---- reader

#if defined(QDGL_BUILD_COMPAT)
namespace {

// White space as isspace of the "C" locale.
constexpr bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Per character: whether it ends an integer or a byte-string token (white
// space, the punctuation of the text form, the double quote and NUL), and
// its value as a hexadecimal digit (0 for any other character: the text
// form never holds one).
struct char_classes {
  bool delimiter[256] = {};
  unsigned char hex[256] = {};
  constexpr char_classes() {
    for (int c = 0; c < 256; ++c) delimiter[c] = is_space(static_cast<char>(c));
    for (const char* p = "(){},.;:*=<>%+-'\""; *p; ++p)
      delimiter[static_cast<unsigned char>(*p)] = true;
    delimiter[0] = true;
    for (int c = 0; c < 10; ++c) hex['0' + c] = static_cast<unsigned char>(c);
    for (int c = 0; c < 6; ++c) hex['a' + c] = hex['A' + c] = static_cast<unsigned char>(10 + c);
  }
  bool ends(char c) const { return delimiter[static_cast<unsigned char>(c)]; }
  int hex_value(char c) const { return hex[static_cast<unsigned char>(c)]; }
};
constexpr char_classes classes{};

// The shared null kind object, asked for once: every value the reader
// fills starts from it.
qdgl_value_base* null_kind() {
  static qdgl_value_base* const null = qdgl_value_null_kind();
  return null;
}

// A growing run of values, its first elements on the stack (made only as
// they are needed); elements move by swapping, never by copying.
class element_run {
 public:
  element_run() : made_(0), capacity_(local_count), count_(0) {}
  element_run(const element_run&) = delete;
  element_run& operator=(const element_run&) = delete;
  ~element_run() {
    for (unsigned i = 0; i < made_; ++i) B::destroy(local(i));
  }
  // The next free slot (null); commit() counts it in.
  qdgl_value& slot() {
    if (count_ < local_count) {
      if (count_ == made_) ::new (static_cast<void*>(&local(made_++))) qdgl_value(B::make(null_));
      return local(count_);
    }
    if (count_ == capacity_) grow();
    return block_[count_ - local_count];
  }
  void commit() { ++count_; }
  // An array value of exactly the committed elements (a short one holding
  // them in place).
  qdgl_value_base* take_array() {
    static_assert(value_inline_array_t::capacity <= local_count);
    if (count_ <= value_inline_array_t::capacity) {
      void* p = qdgl_value_pool::take(qdgl_value_pool::large_slot);
      qdgl_value_base* const k =
          ::new (p) value_inline_array_t(reinterpret_cast<qdgl_value*>(local_), count_);
      // Every slot made now holds the shared null, which needs no release.
      made_ = 0;
      return k;
    }
    qdgl_local_array_of<qdgl_value> exact(count_);
    for (unsigned i = 0; i < count_; ++i) exact[i].swap(at(i));
    value_array_t* k = qdgl_value_pool::array_kind::make();
    B::adopt(k->elements(), exact, count_);
    return k;
  }

 private:
  static constexpr unsigned local_count = 8;
  qdgl_value& local(unsigned i) { return reinterpret_cast<qdgl_value*>(local_)[i]; }
  qdgl_value& at(unsigned i) { return i < local_count ? local(i) : block_[i - local_count]; }
  void grow() {
    if (capacity_ > 0x7FFFFFFFu) qdgl_detail::no_memory(__FILE__, __LINE__);
    const unsigned n = capacity_ * 2 - local_count;  // the block's new size
    qdgl_local_array_of<qdgl_value> bigger(n);
    for (unsigned i = local_count; i < count_; ++i) bigger[i - local_count].swap(at(i));
    block_.swap(bigger);
    capacity_ = n + local_count;
  }
  alignas(qdgl_value) unsigned char local_[local_count * sizeof(qdgl_value)];
  qdgl_value_base* const null_ = null_kind();
  unsigned made_;  // local slots made so far
  qdgl_local_array_of<qdgl_value> block_;
  unsigned capacity_;
  unsigned count_;
};

// The characters of one token, in a block that only grows (doubling), so
// that appending is a bounds check and a copy.  Allocation failure throws
// std::bad_alloc.
class token_text {
 public:
  token_text() = default;
  token_text(const token_text&) = delete;
  token_text& operator=(const token_text&) = delete;
  ~token_text() { ::operator delete(data_); }

  const char* data() const { return data_ ? data_ : ""; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  void clear() { size_ = 0; }
  void append(const char* s, size_t n) {
    if (n > capacity_ - size_) grow(n);
    if (n) memcpy(data_ + size_, s, n);
    size_ += n;
  }
  void operator+=(char c) {
    if (size_ == capacity_) grow(1);
    data_[size_++] = c;
  }
  // Makes the size n more; returns the first of the new characters.
  char* extend(size_t n) {
    if (n > capacity_ - size_) grow(n);
    char* const first = data_ + size_;
    size_ += n;
    return first;
  }
  // Gives the block back.
  void reset() {
    ::operator delete(data_);
    data_ = nullptr;
    size_ = capacity_ = 0;
  }

 private:
  void grow(size_t more) {
    size_t c = capacity_ ? capacity_ : 64;
    while (c - size_ < more) {
      if (c > (SIZE_MAX >> 2)) throw std::bad_alloc();
      c *= 2;
    }
    char* const bigger = static_cast<char*>(::operator new(c));
    if (size_) memcpy(bigger, data_, size_);
    ::operator delete(data_);
    data_ = bigger;
    capacity_ = c;
  }
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// The token buffer of this thread's readers, kept between values so that
// tokens do not allocate once it has grown; a very large one is given back.
token_text& token_buffer() {
  [[gnu::tls_model("initial-exec")]] thread_local token_text buffer;
  if (buffer.capacity() > 65536) buffer.reset();
  buffer.clear();
  return buffer;
}

// v, which holds a shared kind object (every value the readers fill does:
// the value under reading and the free slots of a run), becomes the int of
// magnitude n (in range), negated when negative.
void set_int(qdgl_value& v, bool negative, uint64_t n) {
  B::fill(v, qdgl_value_pool::int_kind::make(negative ? static_cast<int>(-static_cast<int64_t>(n))
                                                      : static_cast<int>(n)));
}

// v becomes the keyword of the n characters (upper case, the first 8 of
// them at word): TRUE, FALSE, UNKNOWN or NULL; false for any other word.
bool set_keyword(const char* word, unsigned n, qdgl_value& v) {
  const auto is = [&](const char* w) { return n == strlen(w) && memcmp(word, w, n) == 0; };
  if (is("FALSE"))
    v = false;
  else if (is("TRUE"))
    v = true;
  else if (is("UNKNOWN"))
    v = qdgl_bool3_unknown;
  else if (is("NULL"))
    v = qdgl_value();
  else
    return false;
  return true;
}

// The largest magnitude of a literal with or without "-".
constexpr uint64_t int_limit(bool negative) { return negative ? 2147483648u : 2147483647u; }

// Reads characters from the input's run (peek_run) while it has one and
// through get_char otherwise; what the run gave is handed to the input
// (skip_run) before any other call on it, and when the reader ends.
class value_reader {
 public:
  explicit value_reader(qdgl_input& in)
      : in_(in), buffer_(token_buffer()), base_(in.peek_run()), cur_(base_), run_capable_(true) {}
  ~value_reader() { sync(); }

  void read(qdgl_value& v) {
    const char c = skip_space();
    if (c == '(')
      read_array(v);
    else
      read_scalar(c, v);
  }

 private:
  char get() {
    if (cur_ && *cur_) {
      last_from_run_ = true;
      handed_back_ = false;
      return *cur_++;
    }
    return get_slow();
  }
  char get_slow() {
    sync();
    const char c = in_.get_char();
    last_from_run_ = false;
    handed_back_ = false;
    if (run_capable_) {
      base_ = cur_ = in_.peek_run();
      run_capable_ = cur_ != nullptr;  // a source without runs is not asked again
    }
    return c;
  }
  // Hands the last character back.
  void unget() {
    if (last_from_run_) {
      --cur_;
      handed_back_ = true;
      last_from_run_ = false;
    } else {
      sync();
      in_.return_char();
    }
  }
  // Hands what the run gave to the input (a character handed back is taken
  // and returned, so that the input holds it as its handed-back one), and
  // leaves the run.
  void sync() {
    if (!cur_) return;
    const size_t n = static_cast<size_t>(cur_ - base_);
    if (handed_back_) {
      in_.skip_run(n + 1);
      in_.return_char();
    } else if (n > 0) {
      in_.skip_run(n);
    }
    base_ = cur_ = nullptr;
    handed_back_ = false;
  }
  // Characters of the run up to a stop (quote, a 0 or 0xFF) into buffer_.
  void take_plain(char quote) {
    const char* p = find_stop<true>(cur_, quote);
    if (p != cur_) {
      buffer_.append(cur_, static_cast<size_t>(p - cur_));
      cur_ = p;
      last_from_run_ = true;
      handed_back_ = false;
    }
  }
  // The rest of a quoted text straight from the run: pieces, doubled
  // quotes and the closing quote (the character after it handed back, as
  // get and unget leave it).  False, with what was taken in buffer_, where
  // the run ends or holds a 0xFF before the text does: the caller goes on
  // character by character from there.
  bool take_quoted_run(char quote) {
    const char* p = cur_;
    bool whole = false;
    for (;;) {
      const char* q = find_stop<true>(p, quote);
      buffer_.append(p, static_cast<size_t>(q - p));
      p = q;
      if (*q != quote || q[1] == '\0') break;
      if (q[1] == quote) {
        buffer_ += quote;
        p = q + 2;
        continue;
      }
      p = q + 2;  // the closing quote and the character after it
      whole = true;
      break;
    }
    if (p != cur_) {
      cur_ = p;
      last_from_run_ = true;
      handed_back_ = false;
    }
    if (whole) unget();
    return whole;
  }
  // Whether the input is at its end after reading c, given whether it was
  // before.  The end is sticky, and a read only meets it when it returns an
  // end character (0, or 0xFF from a file), so empty() is asked only then.
  bool ended_after(bool ended, char c) const {
    return ended || ((c == '\0' || c == static_cast<char>(0xFF)) && in_.empty());
  }
  char skip_space() {
    char c;
    do c = get();
    while (is_space(c));
    return c;
  }

  // The reader's exception: "\r\n", the message, "\r\n", and with context
  // "before: <", up to 80 characters that follow, " ...>" or ">", "\r\n".
  // The context ends at a NUL or at the end of the input.
  [[noreturn]] void fail(const char* message, bool context) {
    std::string text = "\r\n";
    text += message;
    text += "\r\n";
    sync();
    if (!context) throw exc_unexpected_end_of_input_t(__FILE__, __LINE__, text.c_str());
    text += "before: <";
    int n = 0;
    for (; n < 80; ++n) {
      const char c = in_.get_char();
      if (c == '\0' || in_.empty()) break;
      text += c;
    }
    text += n == 80 ? " ...>" : ">";
    text += "\r\n";
    throw exc_invalid_token_t(__FILE__, __LINE__, text.c_str());
  }

  // One token that is not an array, starting with c, into v.
  void read_scalar(char c, qdgl_value& v) {
    if (c == static_cast<char>(0xFF)) {
      B::set(v, qdgl_value_eoi_kind());
    } else if (c == '\0') {
      B::set(v, qdgl_value_eol_kind());
    } else if (c == '\'') {
      read_quoted('\'');
      B::set(v, qdgl_value_pool::make_str(buffer_.data(), static_cast<unsigned>(buffer_.size())));
    } else if (c == '"') {
      read_quoted('"');
      v = qdgl_str_to_qdgl_uni(qdgl_str(buffer_.data(), static_cast<unsigned>(buffer_.size())));
    } else if (c == '#') {
      read_bytes(v);
    } else if (c == '+' || c == '-' || is_digit(c)) {
      read_int(c, v);
    } else if (is_alpha(c) || c == '_') {
      read_keyword(c, v);
    } else if (c != '\0' && strchr("%)*,.:;<=>{}", c)) {
      fail("unrecognized input", true);
    } else {
      fail("unrecognized value", true);
    }
  }

  // The characters up to the closing quote into buffer_; a doubled quote
  // stands for one.  The character after the closing quote is handed back.
  void read_quoted(char quote) {
    buffer_.clear();
    const bool ended = in_.empty();
    if (cur_ && !ended && take_quoted_run(quote)) return;
    for (;;) {
      if (cur_ && !ended) take_plain(quote);
      const char c = get();
      if (c == '\0' || ended_after(ended, c))
        fail("unterminated string constant (unmatched single quote)", false);
      if (c == quote) {
        if (get() != quote) {
          unget();
          return;
        }
      }
      buffer_ += c;
    }
  }

  // A decimal literal in the 32-bit range, ended by a delimiter (handed
  // back).  A literal out of range is refused rather than wrapped.
  void read_int(char c, qdgl_value& v) {
    const bool negative = c == '-';
    if (c == '+' || c == '-') {
      c = get();
      if (!is_digit(c)) fail("unrecognized value starting with +|-", true);
    }
    const uint64_t limit = int_limit(negative);
    uint64_t n = 0;
    for (;;) {
      n = n * 10 + static_cast<unsigned>(c - '0');
      if (n > limit) fail("illegal input", true);
      c = get();
      if (!is_digit(c)) break;
    }
    if (!classes.ends(c)) fail("illegal input", true);
    unget();
    set_int(v, negative, n);
  }

  // "#" and hexadecimal digits up to a delimiter or the end of the input
  // (handed back); a last odd digit is dropped.
  void read_bytes(qdgl_value& v) {
    buffer_.clear();
    const bool ended = in_.empty();
    int high = -1;
    if (cur_ && !ended) {
      // The digits in the run at once, decoded straight into the buffer.
      const char* p = cur_;
      while (!classes.ends(*p) && *p != static_cast<char>(0xFF)) ++p;
      if (p != cur_) {
        const size_t pairs = static_cast<size_t>(p - cur_) / 2;
        char* o = buffer_.extend(pairs);
        for (size_t i = 0; i < pairs; ++i, cur_ += 2)
          o[i] = static_cast<char>(classes.hex_value(cur_[0]) * 16 + classes.hex_value(cur_[1]));
        if (cur_ < p) high = classes.hex_value(*cur_++);
        last_from_run_ = true;
        handed_back_ = false;
      }
    }
    for (;;) {
      const char c = get();
      if (classes.ends(c) || ended_after(ended, c)) break;
      if (high < 0) {
        high = classes.hex_value(c);
      } else {
        buffer_ += static_cast<char>(high * 16 + classes.hex_value(c));
        high = -1;
      }
    }
    unget();
    B::set(v, qdgl_value_pool::bin_kind::make(
                  qdgl_bytes(reinterpret_cast<const unsigned char*>(buffer_.data()),
                             static_cast<int>(buffer_.size()))));
  }

  // A word of letters, digits, "_" and "."; the character after it is
  // handed back.  Only TRUE, FALSE, UNKNOWN and NULL (any case) are known.
  void read_keyword(char c, qdgl_value& v) {
    char word[8];
    unsigned n = 0;
    for (;;) {
      if (n < sizeof word) word[n] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
      ++n;
      c = get();
      if (!is_alpha(c) && !is_digit(c) && c != '_' && c != '.') break;
    }
    unget();
    if (!set_keyword(word, n, v)) fail("unrecognized keyword", true);
  }

  // An array after its "(": every element of every nested array goes into
  // one flat run, in order.
  void read_array(qdgl_value& v) {
    element_run run;
    unsigned depth = 1;
    char c = get();
    if (c == ')')
      depth = 0;
    else
      unget();
    while (depth > 0) {
      c = skip_space();
      if (c == '(') {
        if (depth >= qdgl_value_max_depth) fail("arrays nested too deeply", true);
        ++depth;
        if (get() != ')') {
          unget();
          continue;  // the nested array's first element
        }
        --depth;  // an empty nested array adds nothing
      } else {
        read_scalar(c, run.slot());
        run.commit();
      }
      // After an element: "," goes on, ")" ends an array (perhaps several).
      for (;;) {
        c = skip_space();
        if (c == ',') break;
        if (c != ')') fail("unrecognized input", true);
        if (--depth == 0) break;
      }
    }
    B::set(v, run.take_array());
  }

  qdgl_input& in_;
  token_text& buffer_;
  const char* base_;  // the run's start, null when not reading from one
  const char* cur_;   // the next character of the run
  bool run_capable_;  // whether to ask the input for a run after get_char
  bool last_from_run_ = false;
  bool handed_back_ = false;
};

// Reads one whole value straight from a run of the input, the common case
// of text in memory, without calls on the input.  It reads only what the
// character-by-character reader reads the same way, and gives up (false)
// on anything else: an error, a 0xFF outside a quoted text, a
// double-quoted text, nesting at the bound, a token that the run's end
// cuts off.  The caller then leaves the input as it was, so that
// value_reader reads the value from its start.
class run_parser {
 public:
  // known: how many of the run's first characters the input vouches for
  // (none of them 0), which the search for quotes may read in blocks.
  run_parser(const char* run, size_t known) : p_(run), measured_(run + known) {}
  run_parser(const run_parser&) = delete;
  run_parser& operator=(const run_parser&) = delete;

  // Reads the value at the run into v: true when done, the run read up to
  // end(), which is the character handed back after a scalar (never the
  // run's 0) and the character after the ")" that ends an array.
  bool read(qdgl_value& v) {
    const char c = skip_space();
    array_ = c == '(';
    if (array_) return read_array(v);
    return read_scalar(c, v);
  }
  const char* end() const { return p_; }
  // Whether the value read is an array.
  bool array() const { return array_; }

 private:
  char skip_space() {
    while (is_space(*p_)) ++p_;
    return *p_;
  }
  // The first quote or 0 at p: 16 characters at a time while they lie in
  // the measured part of the run, then by the C library's search, which
  // never reads past the run's 0.
  const char* find_quote(const char* p) const {
#if defined(__SSE2__)
    const __m128i quotes = _mm_set1_epi8('\'');
    while (measured_ - p >= 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const unsigned m = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, quotes)));
      if (m != 0) return p + __builtin_ctz(m);
      p += 16;
    }
#endif
    return find_stop<false>(p, '\'');
  }
  // The token buffer, taken on first use: only strings and byte strings
  // need it.
  token_text& buffer() {
    if (!buffer_) buffer_ = &token_buffer();
    return *buffer_;
  }
  // A token that is not an array, starting with c (at p_); v holds a
  // shared kind object.
  bool read_scalar(char c, qdgl_value& v) {
    if (c == '\'') return read_quoted(v);
    if (c == '#') return read_bytes(v);
    if (c == '+' || c == '-' || is_digit(c)) return read_int(v);
    if (is_alpha(c) || c == '_') return read_keyword(v);
    return false;
  }
  bool read_int(qdgl_value& v) {
    const char* p = p_;
    const bool negative = *p == '-';
    if (*p == '+' || *p == '-') ++p;
    if (!is_digit(*p)) return false;
    const uint64_t limit = int_limit(negative);
    uint64_t n = 0;
    do {
      n = n * 10 + static_cast<unsigned>(*p++ - '0');
      if (n > limit) return false;
    } while (is_digit(*p));
    if (*p == '\0' || !classes.ends(*p)) return false;
    set_int(v, negative, n);
    p_ = p;
    return true;
  }
  // A single-quoted text; a doubled quote stands for one.  A short one is
  // copied straight into its kind object's own characters; a longer one
  // (or one that the run cuts off) is taken by the pieces between quotes.
  bool read_quoted(qdgl_value& v) {
    if (read_short_quoted(v)) return true;
    return read_long_quoted(v);
  }
  // The text at p_ when it fits a kind object of its own (see value_sstr_t):
  // true when read into v; false, nothing read, otherwise.
  bool read_short_quoted(qdgl_value& v) {
    constexpr size_t capacity = value_sstr_t::capacity;
    const char* p = p_ + 1;
    void* const slot = qdgl_value_pool::take(qdgl_value_pool::large_slot);
    value_sstr_t* const k = ::new (slot) value_sstr_t();
    char* const o = k->text();
    size_t n = 0;
    for (;;) {
      // As in read_long_quoted, a 0xFF is a character of the text here.
      const char* const q = find_quote(p);
      const size_t piece = static_cast<size_t>(q - p);
      // The run's 0, or a text too long for the kind object, or a closing
      // quote at the run's end (the character after it is handed back):
      // left to the other reader.
      if (*q != '\'' || piece > capacity - n || q[1] == '\0' ||
          (q[1] == '\'' && n + piece == capacity)) {
        k->release();
        return false;
      }
      memcpy(o + n, p, piece);
      n += piece;
      if (q[1] != '\'') {
        p_ = q + 1;
        break;
      }
      o[n++] = '\'';  // a doubled quote stands for one
      p = q + 2;
    }
    k->set_length(static_cast<unsigned>(n));
    B::fill(v, k);
    return true;
  }
  bool read_long_quoted(qdgl_value& v) {
    token_text& text = buffer();
    text.clear();
    const char* p = p_ + 1;
    for (;;) {
      // Within the run a 0xFF is a character of the text, as the other
      // reader takes it (the input is not at its end): only the run's 0
      // stops here.
      const char* q = find_quote(p);
      if (*q != '\'') return false;  // the run's 0
      text.append(p, static_cast<size_t>(q - p));
      if (q[1] == '\'') {
        text += '\'';
        p = q + 2;
        continue;
      }
      if (q[1] == '\0') return false;
      B::fill(v, qdgl_value_pool::make_str(text.data(), static_cast<unsigned>(text.size())));
      p_ = q + 1;
      return true;
    }
  }
  // "#" and hexadecimal digits up to a delimiter; a last odd digit is
  // dropped.
  bool read_bytes(qdgl_value& v) {
    token_text& bytes = buffer();
    bytes.clear();
    // Whole blocks of hexadecimal digits in the measured part, then the
    // rest one character at a time.
    const char* const digits = take_hex_blocks(p_ + 1, bytes);
    const char* p = digits;
    while (!classes.ends(*p) && *p != static_cast<char>(0xFF)) ++p;
    if (*p == '\0' || *p == static_cast<char>(0xFF)) return false;
    const size_t pairs = static_cast<size_t>(p - digits) / 2;
    char* o = bytes.extend(pairs);
    for (size_t i = 0; i < pairs; ++i)
      o[i] = static_cast<char>(classes.hex_value(digits[2 * i]) * 16 +
                               classes.hex_value(digits[2 * i + 1]));
    B::fill(v, qdgl_value_pool::bin_kind::make(
                   qdgl_bytes(reinterpret_cast<const unsigned char*>(bytes.data()),
                              static_cast<int>(bytes.size()))));
    p_ = p;
    return true;
  }
  // Decodes the blocks of 16 hexadecimal digits (each 8 bytes) at p that
  // lie in the measured part, into bytes; returns the first character not
  // taken.  A block holding any other character is left whole.
  const char* take_hex_blocks(const char* p, token_text& bytes) const {
#if defined(__SSE2__)
    const auto in = [](__m128i x, char lo, char hi) {
      return _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8(static_cast<char>(lo - 1))),
                           _mm_cmplt_epi8(x, _mm_set1_epi8(static_cast<char>(hi + 1))));
    };
    while (measured_ - p >= 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i decimal = in(x, '0', '9');
      const __m128i hex = _mm_or_si128(decimal, _mm_or_si128(in(x, 'a', 'f'), in(x, 'A', 'F')));
      if (_mm_movemask_epi8(hex) != 0xFFFF) break;
      // A digit's value: its low four bits, and 9 more for a letter.
      const __m128i value =
          _mm_add_epi8(_mm_and_si128(x, _mm_set1_epi8(0x0F)),
                       _mm_andnot_si128(decimal, _mm_set1_epi8(9)));
      // Each pair (high digit first) into one byte, then the 8 bytes packed.
      const __m128i high = _mm_and_si128(_mm_slli_epi16(value, 4), _mm_set1_epi16(0x00F0));
      const __m128i pairs = _mm_or_si128(high, _mm_srli_epi16(value, 8));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(bytes.extend(8)), _mm_packus_epi16(pairs, pairs));
      p += 16;
    }
#endif
    return p;
  }
  // TRUE, FALSE, UNKNOWN or NULL in any case: a word of letters, digits,
  // "_" and ".".
  bool read_keyword(qdgl_value& v) {
    const char* p = p_;
    char word[8];
    unsigned n = 0;
    for (; is_alpha(*p) || is_digit(*p) || *p == '_' || *p == '.'; ++p, ++n)
      if (n < sizeof word)
        word[n] = *p >= 'a' && *p <= 'z' ? static_cast<char>(*p - 'a' + 'A') : *p;
    if (*p == '\0') return false;
    if (!set_keyword(word, n, v)) return false;
    p_ = p;
    return true;
  }
  // An array: every element of every nested array into one flat run.
  bool read_array(qdgl_value& v) {
    element_run run;
    unsigned depth = 1;
    if (*++p_ == ')') {
      ++p_;
      depth = 0;
    }
    while (depth > 0) {
      char c = skip_space();
      if (c == '(') {
        if (depth >= qdgl_value_max_depth) return false;
        ++depth;
        if (*++p_ != ')') continue;
        ++p_;
        --depth;
      } else {
        if (!read_scalar(c, run.slot())) return false;
        run.commit();
      }
      for (;;) {
        c = skip_space();
        if (c != ',' && c != ')') return false;
        ++p_;
        if (c == ',' || --depth == 0) break;
      }
    }
    B::fill(v, run.take_array());
    return true;
  }

  const char* p_;  // the next character of the run
  const char* const measured_;  // the end of the measured characters
  token_text* buffer_ = nullptr;
  bool array_ = false;
};

// Reads v with run_parser when the input has a run: true when done, the
// input then as value_reader would leave it; false, the input as it was,
// otherwise.  A value's delimiter is usually still handed back from the
// value before, and the input has no run until it is taken: a blank is
// taken first (and handed back again when the run cannot be read).
bool read_from_run(qdgl_input& in, qdgl_value& v) {
  bool took_blank = false;
  size_t known = 0;
  const char* const run = in.peek_measured_run_past_blank(&took_blank, &known);
  if (!run) return false;
  run_parser parser(run, known);
  if (parser.read(v)) {
    const size_t n = static_cast<size_t>(parser.end() - run);
    // A scalar ends before its delimiter, which is taken and handed back.
    if (parser.array())
      in.skip_run(n);
    else
      in.skip_run_returning_last(n + 1);
    return true;
  }
  if (took_blank) in.return_char();
  return false;
}

}  // namespace

qdgl_input& operator>>(qdgl_input& in, qdgl_value& v) {
  in.throw_on_eoi(false);
  B::set(v, null_kind());  // null until a value is complete
  try {
    if (!read_from_run(in, v)) value_reader(in).read(v);
  } catch (const std::bad_alloc&) {
    v = qdgl_value();
    qdgl_detail::no_memory(__FILE__, __LINE__);
  }
  return in;
}
#endif

QDGL_NAMESPACE_END
