// qdql_tkn.cpp: the shell lexer (see qdql_tkn.h).
#include "qdql_tkn.h"

#include <string.h>

#include <string>

#include "qdgl_bits.h"
#include "qdgl_bytes.h"
#include "qdgl_exc.h"
#include "qdql_token.h"

// Turns characters from a counting input into typed tokens for a caller that supplies the token
// object. A read first drains the queue of pushed-back tokens and lexes from the input only when
// that queue is empty. The lexer picks its path from the first character that is not white space:
// punctuation is finished at once, while placeholders, strings, numbers and words have their own
// readers. Those readers look one character past the token where they must and hand it back, so
// the next read starts at the right place. Words are looked up in this table by binary search,
// which is why its order must stay sorted and its kinds must follow the index.
const qdql_tkn_keyword qdql_tkn_keywords[88] = {
#define K(word, n) \
  { word, static_cast<qdql_tkn_type>(21 + (n)) }
    K("ADD", 0),          K("ALL", 1),          K("ALTER", 2),
    K("AND", 3),          K("AS", 4),           K("ASC", 5),
    K("ASSERTION", 6),    K("AVG", 7),          K("BETWEEN", 8),
    K("BINARY", 9),       K("BOOLEAN", 10),     K("BY", 11),
    K("CASCADE", 12),     K("CHAR", 13),        K("CHECK", 14),
    K("COMMIT", 15),      K("COMMITTED", 16),   K("CONSTRAINT", 17),
    K("COUNT", 18),       K("CREATE", 19),      K("CURRENT", 20),
    K("DATABASE", 21),    K("DEFAULT", 22),     K("DELETE", 23),
    K("DESC", 24),        K("DISTINCT", 25),    K("DOMAIN", 26),
    K("DROP", 27),        K("EXCLUSIVE", 28),   K("EXISTS", 29),
    K("EXTENDS", 30),     K("FOREIGN", 31),     K("FROM", 32),
    K("GRANT", 33),       K("GROUP", 34),       K("HAVING", 35),
    K("IN", 36),          K("INDEX", 37),       K("INITIALLY", 38),
    K("INSERT", 39),      K("INTEGER", 40),     K("INTO", 41),
    K("IS", 42),          K("ISOLATION", 43),   K("KEY", 44),
    K("LEVEL", 45),       K("LIKE", 46),        K("LOCK", 47),
    K("MAX", 48),         K("MIN", 49),         K("MODE", 50),
    K("MODULE", 51),      K("NOT", 52),         K("NOTIFY", 53),
    K("OF", 54),          K("ON", 55),          K("ONLY", 56),
    K("OR", 57),          K("ORDER", 58),       K("PRIMARY", 59),
    K("PUBLIC", 60),      K("READ", 61),        K("REFERENCES", 62),
    K("REPEATABLE", 63),  K("RESTRICT", 64),    K("REVOKE", 65),
    K("ROLLBACK", 66),    K("SELECT", 67),      K("SERIALIZABLE", 68),
    K("SET", 69),         K("SHARE", 70),       K("SUM", 71),
    K("TABLE", 72),       K("THIS", 73),        K("TO", 74),
    K("TRANSACTION", 75), K("UNCOMMITTED", 76), K("UNICHAR", 77),
    K("UNION", 78),       K("UNIQUE", 79),      K("UPDATE", 80),
    K("VALUE", 81),       K("VALUES", 82),      K("VIEW", 83),
    K("WHERE", 84),       K("WITH", 85),        K("WORK", 86),
    K("WRITE", 87),
#undef K
};

namespace {

// Character classes of the C locale by byte value; bytes from 128 on belong
// to none.
bool is_space(char c) { return c == ' ' || (c >= 9 && c <= 13); }
// Tests the ASCII ranges directly instead of calling the C library, so the result does not change
// with the locale.
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The delimiter set: white space, ( ) { } , . ; : * = < > % + - and the
// single quote.  Built on first use, never changed afterwards.
const qdgl_bitstr& delimiters() {
  // The set is allocated once and not deleted, so it stays usable during static destruction.
  static const qdgl_bitstr* set = [] {
    auto* s = new qdgl_bitstr(256);
    for (int c = 9; c <= 13; ++c) s->set(static_cast<unsigned>(c), true);
    // The cast keeps a char with a negative value from turning into a huge bit index; the set has
    // 256 bits, one for each byte value.
    for (const char* p = " (){},.;:*=<>%+-'"; *p; ++p) s->set(static_cast<unsigned char>(*p), true);
    return s;
  }();
  return *set;
}

// Character 0 is not in the set, so a caller that accepts the end of the input has to test for it
// separately, as expect_delimiter does.
bool is_delimiter(char c) { return delimiters().test(static_cast<unsigned char>(c)); }

// Maps the characters that are a whole token by themselves. The characters < > % + - and the quote
// are delimiters too but yield qdql_tkn_none here, because lex must look at what follows them.
qdql_tkn_type single_char_kind(char c) {
  switch (c) {
    case '*': return qdql_tkn_asterisk;
    case '=': return qdql_tkn_equal;
    case '(': return qdql_tkn_left_paren;
    case ')': return qdql_tkn_right_paren;
    case '{': return qdql_tkn_left_brace;
    case '}': return qdql_tkn_right_brace;
    case ',': return qdql_tkn_comma;
    case '.': return qdql_tkn_period;
    case ';': return qdql_tkn_semicolon;
    case ':': return qdql_tkn_colon;
    default: return qdql_tkn_none;
  }
}

const unsigned short empty_uni[1] = {0};

}  // namespace

// Tokens.

qdql_tkn::qdql_tkn() : value_(), kind_(qdql_tkn_none) {}

// Exchanges value and kind together, so that a value never ends up beside the kind of the other
// token.
void qdql_tkn::swap(qdql_tkn& other) {
  value_.swap(other.value_);
  const qdql_tkn_type k = kind_;
  kind_ = other.kind_;
  other.kind_ = k;
}

// A queued token replaces both value and kind, even for kinds that leave the value alone when they
// are lexed from the input.
qdql_tkn& qdql_tkn::next(qdql_tkn_factory& f) {
  if (!f.pending_.empty()) {
    qdql_tkn& front = f.pending_.front();
    value_ = front.value_;
    kind_ = front.kind_;
    // The entry is removed only after its value and kind have been copied out, since front refers
    // into the queue.
    f.pending_.pop_front();
    return *this;
  }
  f.lex(*this);
  return *this;
}

// Shared body of the overloads that take expected kinds. The token has already been consumed and
// stored here when the check fails, so the error describes the position after it.
qdql_tkn& qdql_tkn::next_of(qdql_tkn_factory& f, const qdql_tkn_type* kinds, int n,
                            const char* text) {
  next(f);
  for (int i = 0; i < n; ++i)
    if (kind_ == kinds[i]) return *this;
  // No return follows because throw_exc does not return.
  f.throw_exc(*this, text);
}

qdql_tkn& qdql_tkn::next(qdql_tkn_factory& f, qdql_tkn_type k1, const char* text) {
  const qdql_tkn_type k[] = {k1};
  return next_of(f, k, 1, text);
}

qdql_tkn& qdql_tkn::next(qdql_tkn_factory& f, qdql_tkn_type k1, qdql_tkn_type k2,
                         const char* text) {
  const qdql_tkn_type k[] = {k1, k2};
  return next_of(f, k, 2, text);
}

qdql_tkn& qdql_tkn::next(qdql_tkn_factory& f, qdql_tkn_type k1, qdql_tkn_type k2, qdql_tkn_type k3,
                         const char* text) {
  const qdql_tkn_type k[] = {k1, k2, k3};
  return next_of(f, k, 3, text);
}

qdql_tkn& qdql_tkn::next(qdql_tkn_factory& f, qdql_tkn_type k1, qdql_tkn_type k2, qdql_tkn_type k3,
                         qdql_tkn_type k4, const char* text) {
  const qdql_tkn_type k[] = {k1, k2, k3, k4};
  return next_of(f, k, 4, text);
}

// The factory.

qdql_tkn_factory::qdql_tkn_factory(qdgl_input& in) : file_(), pending_(), in_(in) { init(); }

qdql_tkn_factory::qdql_tkn_factory(qdgl_input& in, const char* file)
    : file_(file), pending_(), in_(in) {
  init();
}

// The lexer recognizes the end by character 0, so every reader here depends on the input not
// throwing when it runs out.
void qdql_tkn_factory::init() { in_.throw_on_eoi(false); }

void qdql_tkn_factory::push_back(qdql_tkn& t) {
  pending_.push_back(t);
  // The queue holds its own copy by now; clearing t keeps the caller from using the same token
  // twice.
  t.value_ = qdgl_value();
  t.kind_ = qdql_tkn_none;
}

// Uses a temporary token, so the caller's current token keeps its value and kind.
void qdql_tkn_factory::consume(qdql_tkn_type k, const char* text) {
  qdql_tkn t;
  t.next(*this, k, text);
}

// Character 0 is not white space, so the loop also stops at the end of the input.
char qdql_tkn_factory::get_non_space_char() {
  for (;;) {
    const char c = in_.get_char();
    if (!is_space(c)) return c;
  }
}

bool qdql_tkn_factory::empty() {
  const char c = get_non_space_char();
  if (c == 0) return true;
  in_.return_char();
  return false;
}

// Builds the whole message before choosing the exception class. The position is taken before the
// context is read, because reading the context moves the input on.
void qdql_tkn_factory::throw_exc(qdql_tkn_exc_type kind, const char* text) {
  std::string msg = "\r\n";
  msg += text ? text : "";
  msg += "\r\n";
  if (!file_.empty()) {
    msg += "file '";
    msg += static_cast<const char*>(file_);
    msg += "' ";
  }
  msg += "line " + std::to_string(in_.line()) + " column " + std::to_string(in_.column()) + "\r\n";
  // At the end of the input there is nothing left to show, so the context is left out.
  if (kind != qdql_tkn_exc_end_of_input) {
    msg += "before: <";
    qdql_append_input_context(in_, msg);
    msg += "\r\n";
  }
  switch (kind) {
    case qdql_tkn_exc_end_of_input:
      throw exc_unexpected_end_of_input_t(__FILE__, __LINE__, msg.c_str());
    case qdql_tkn_exc_invalid_token: throw exc_invalid_token_t(__FILE__, __LINE__, msg.c_str());
    case qdql_tkn_exc_invalid_grammar: throw exc_invalid_grammar_t(__FILE__, __LINE__, msg.c_str());
  }
  // Reached only with a kind outside the three enumerators.
  throw exc_should_not_execute_t(__FILE__, __LINE__, "exc_should_not_execute");
}

void qdql_tkn_factory::throw_exc(const qdql_tkn& t, const char* text) {
  throw_exc(t.kind() == qdql_tkn_end ? qdql_tkn_exc_end_of_input : qdql_tkn_exc_invalid_token,
            text);
}

void qdql_tkn_factory::expect_delimiter(const char* text) {
  const char c = in_.get_char();
  // Only the offending character has been consumed at this point, so the context in the message
  // starts after it.
  if (c != 0 && !is_delimiter(c)) throw_exc(qdql_tkn_exc_invalid_token, text);
  in_.return_char();
}

// Relies on t.kind_ being set on every path that returns. The order of the tests is free, since
// the first characters of the groups do not overlap.
void qdql_tkn_factory::lex(qdql_tkn& t) {
  const char c = get_non_space_char();
  if (c == 0) {
    t.kind_ = qdql_tkn_end;
    return;
  }
  const qdql_tkn_type single = single_char_kind(c);
  if (single != qdql_tkn_none) {
    t.kind_ = single;
    return;
  }
  if (c == '<' || c == '>') {
    // Two characters decide here: "<>" and "<=" are single tokens, while for "<5" the 5 is handed
    // back and the result is qdql_tkn_less.
    const char d = in_.get_char();
    if (c == '<' && d == '>') {
      t.kind_ = qdql_tkn_not_equal;
    } else if (d == '=') {
      t.kind_ = c == '<' ? qdql_tkn_less_equal : qdql_tkn_greater_equal;
    } else {
      in_.return_char();
      t.kind_ = c == '<' ? qdql_tkn_less : qdql_tkn_greater;
    }
    return;
  }
  if (c == '%') return lex_placeholder(t);
  if (c == '\'') return lex_string(t);
  if (c == '+' || c == '-' || is_digit(c)) return lex_number(t, c);
  if (is_letter(c)) return lex_word(t, c);
  throw_exc(qdql_tkn_exc_invalid_token, "unrecognized token");
}

// The letter after % selects the type of the value that the token carries, so a reader can tell
// from value() what kind of argument is wanted: "%d" gives qdql_tkn_arg with an integer value.
void qdql_tkn_factory::lex_placeholder(qdql_tkn& t) {
  const char c = in_.get_char();
  qdgl_value v;
  switch (c) {
    case 'i': t.kind_ = qdql_tkn_arg_identifier; break;
    case 'b': v = false; break;
    case 'd': v = 0; break;
    case 's': v = ""; break;
    case 'u': v = empty_uni; break;
    case 'x': v = qdgl_refcounted_vector_of<unsigned char>(); break;
    default: in_.return_char(); throw_exc(qdql_tkn_exc_invalid_token, "unrecognized token");
  }
  expect_delimiter("unrecognized token starting with %");
  // "%i" keeps the caller's old value. For the other letters the value and kind are stored only
  // after the delimiter check, so a bad ending such as "%dx" leaves the token as it was.
  if (c != 'i') {
    t.value_.swap(v);
    t.kind_ = qdql_tkn_arg;
  }
}

void qdql_tkn_factory::lex_string(qdql_tkn& t) {
  std::string s;
  for (;;) {
    const char c = in_.get_char();
    if (c == 0)
      throw_exc(qdql_tkn_exc_end_of_input, "unterminated string constant (unmatched single quote)");
    if (c == '\'') {
      // A doubled quote stands for one quote inside the string, so 'it''s' gives it's. Any other
      // character after a quote belongs to the next token and is handed back.
      if (in_.get_char() == '\'') {
        s += '\'';
        continue;
      }
      in_.return_char();
      break;
    }
    s += c;
  }
  t.value_ = s.c_str();
  t.kind_ = qdql_tkn_constant;
}

void qdql_tkn_factory::lex_number(qdql_tkn& t, char first) {
  int sign = 1;
  char c = first;
  if (c == '+' || c == '-') {
    if (c == '-') sign = -1;
    c = in_.get_char();
    // A sign must be followed directly by a digit; "- 5" is an error, not a minus and a number.
    if (!is_digit(c)) throw_exc(qdql_tkn_exc_invalid_token, "unrecognized token starting with +|-");
  }
  // 32-bit two's-complement arithmetic, as the engine's database files
  // carry it; computed unsigned so that wrapping is defined.
  uint32_t n = 0;
  while (is_digit(c)) {
    // The sum wraps modulo 2 to the power 32 and raises no error: 4294967301 comes out as 5.
    n = n * 10u + static_cast<uint32_t>(c - '0');
    c = in_.get_char();
  }
  in_.return_char();
  expect_delimiter("unrecognized token");
  // Negation is done unsigned as well, so -2147483648 is reached without signed overflow: 0 minus
  // 2147483648 keeps the same bit pattern.
  if (sign < 0) n = 0u - n;
  t.value_ = static_cast<int>(static_cast<int32_t>(n));
  t.kind_ = qdql_tkn_constant;
}

void qdql_tkn_factory::lex_word(qdql_tkn& t, char first) {
  std::string word(1, first);
  for (;;) {
    const char c = in_.get_char();
    // A period continues a word, so "a.b_1" is one identifier and not three tokens.
    if (!is_letter(c) && !is_digit(c) && c != '_' && c != '.') {
      in_.return_char();
      break;
    }
    word += c;
  }
  // The upper-case copy serves only the comparisons; an identifier keeps the spelling that was
  // typed.
  std::string upper = word;
  for (char& ch : upper)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  // Searches indexes 0 to 87. SELECT is compared with entries 43, 65, 76, 70 and then 67, where it
  // matches and gives kind 21 + 67 = 88.
  int low = 0, high = 87;
  while (low <= high) {
    const int mid = (low + high) / 2;
    const int cmp = strcmp(upper.c_str(), qdql_tkn_keywords[mid].word);
    if (cmp == 0) {
      t.kind_ = qdql_tkn_keywords[mid].kind;
      return;
    }
    if (cmp > 0)
      low = mid + 1;
    else
      high = mid - 1;
  }
  // These four words are absent from the keyword table, so they reach this point and become
  // constants.
  if (upper == "FALSE") {
    t.value_ = false;
  } else if (upper == "TRUE") {
    t.value_ = true;
  } else if (upper == "UNKNOWN") {
    t.value_ = qdgl_bool3_unknown;
  } else if (upper == "NULL") {
    t.value_ = qdgl_value();
  } else {
    t.value_ = word.c_str();
    t.kind_ = qdql_tkn_identifier;
    return;
  }
  t.kind_ = qdql_tkn_constant;
}
