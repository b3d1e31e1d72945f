// The SQL dialect's tokens, keyword table, factories, token stream, syntax
// errors and literal readers.
#include "qdql_token.h"

#include <ctype.h>
#include <limits.h>
#include <string.h>

#include <new>
#include <string>

#include "qdgl_utf.h"

namespace {

// The empty text that every token without text shares (made once, never
// destroyed, so tokens that outlive static destruction still hold it).
const qdgl_ntarray_of<char, 0>& no_text() {
  static const qdgl_ntarray_of<char, 0>* const empty = qdql_new<qdgl_ntarray_of<char, 0>>();
  return *empty;
}

// A new token without text (operators, keywords, placeholders).
qdql_token* make_token(qdql_token_type kind) { return qdql_new<qdql_token>(kind, no_text()); }

// Answers 0 for a character that is no hex digit, so callers must pass text already known to be
// hexadecimal.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

// The value of the decimal text as strtol reads it, in 64 bits (saturated
// far beyond the 32-bit range so that it cannot overflow).
long long decimal_value(const char* s) {
  while (isspace(static_cast<unsigned char>(*s))) ++s;
  bool negative = false;
  // Steps over one sign and remembers whether it was a minus; a plus changes nothing.
  if (*s == '+' || *s == '-') negative = *s++ == '-';
  long long v = 0;
  // Digits are dropped once v has reached 2 to the power 40. A row of nines stops growing at
  // 9999999999999, which is far outside 32 bits and still fits easily in 64, so range checks see a
  // value that is surely too large.
  for (; *s >= '0' && *s <= '9'; ++s)
    if (v < (1LL << 40)) v = v * 10 + (*s - '0');
  return negative ? -v : v;
}

}  // namespace

// --- Keywords ----------------------------------------------------------------

const qdql_keyword qdql_keywords[] = {
    {"ADD", qdql_token_kw_add},
    {"ALL", qdql_token_kw_all},
    {"ALTER", qdql_token_kw_alter},
    {"AND", qdql_token_kw_and},
    {"AS", qdql_token_kw_as},
    {"ASC", qdql_token_kw_asc},
    {"ASSERTION", qdql_token_kw_assertion},
    {"AVG", qdql_token_kw_avg},
    {"BETWEEN", qdql_token_kw_between},
    {"BINARY", qdql_token_kw_binary},
    {"BOOLEAN", qdql_token_kw_boolean},
    {"BY", qdql_token_kw_by},
    {"CASCADE", qdql_token_kw_cascade},
    {"CHAR", qdql_token_kw_char},
    {"CHECK", qdql_token_kw_check},
    {"COMMIT", qdql_token_kw_commit},
    {"COMMITTED", qdql_token_kw_committed},
    {"CONSTRAINT", qdql_token_kw_constraint},
    {"COUNT", qdql_token_kw_count},
    {"CREATE", qdql_token_kw_create},
    {"CURRENT", qdql_token_kw_current},
    {"DATABASE", qdql_token_kw_database},
    {"DEFAULT", qdql_token_kw_default},
    {"DELETE", qdql_token_kw_delete},
    {"DESC", qdql_token_kw_desc},
    {"DISTINCT", qdql_token_kw_distinct},
    {"DOMAIN", qdql_token_kw_domain},
    {"DROP", qdql_token_kw_drop},
    {"EXCLUSIVE", qdql_token_kw_exclusive},
    {"EXISTS", qdql_token_kw_exists},
    {"EXTENDS", qdql_token_kw_extends},
    {"FALSE", qdql_token_kw_false},
    {"FOREIGN", qdql_token_kw_foreign},
    {"FROM", qdql_token_kw_from},
    {"GRANT", qdql_token_kw_grant},
    {"GROUP", qdql_token_kw_group},
    {"HAVING", qdql_token_kw_having},
    {"IN", qdql_token_kw_in},
    {"INDEX", qdql_token_kw_index},
    {"INITIALLY", qdql_token_kw_initially},
    {"INSERT", qdql_token_kw_insert},
    {"INTEGER", qdql_token_kw_integer},
    {"INTO", qdql_token_kw_into},
    {"IS", qdql_token_kw_is},
    {"ISOLATION", qdql_token_kw_isolation},
    {"KEY", qdql_token_kw_key},
    {"LEVEL", qdql_token_kw_level},
    {"LIKE", qdql_token_kw_like},
    {"LOCK", qdql_token_kw_lock},
    {"MAX", qdql_token_kw_max},
    {"MIN", qdql_token_kw_min},
    {"MODE", qdql_token_kw_mode},
    {"MODULE", qdql_token_kw_module},
    {"NOT", qdql_token_kw_not},
    {"NOTIFY", qdql_token_kw_notify},
    {"NULL", qdql_token_kw_null},
    {"OF", qdql_token_kw_of},
    {"ON", qdql_token_kw_on},
    {"ONLY", qdql_token_kw_only},
    {"OR", qdql_token_kw_or},
    {"ORDER", qdql_token_kw_order},
    {"PRIMARY", qdql_token_kw_primary},
    {"PUBLIC", qdql_token_kw_public},
    {"READ", qdql_token_kw_read},
    {"REFERENCES", qdql_token_kw_references},
    {"REPEATABLE", qdql_token_kw_repeatable},
    {"RESTRICT", qdql_token_kw_restrict},
    {"REVOKE", qdql_token_kw_revoke},
    {"ROLLBACK", qdql_token_kw_rollback},
    {"SELECT", qdql_token_kw_select},
    {"SERIALIZABLE", qdql_token_kw_serializable},
    {"SET", qdql_token_kw_set},
    {"SHARE", qdql_token_kw_share},
    {"SUM", qdql_token_kw_sum},
    {"TABLE", qdql_token_kw_table},
    {"THIS", qdql_token_kw_this},
    {"TO", qdql_token_kw_to},
    {"TRANSACTION", qdql_token_kw_transaction},
    {"TRUE", qdql_token_kw_true},
    {"UNCOMMITTED", qdql_token_kw_uncommitted},
    {"UNICHAR", qdql_token_kw_unichar},
    {"UNION", qdql_token_kw_union},
    {"UNIQUE", qdql_token_kw_unique},
    {"UNKNOWN", qdql_token_kw_unknown},
    {"UPDATE", qdql_token_kw_update},
    {"VALUE", qdql_token_kw_value},
    {"VALUES", qdql_token_kw_values},
    {"VIEW", qdql_token_kw_view},
    {"WHERE", qdql_token_kw_where},
    {"WITH", qdql_token_kw_with},
    {"WORK", qdql_token_kw_work},
    {"WRITE", qdql_token_kw_write},
};
const unsigned qdql_keyword_count = sizeof(qdql_keywords) / sizeof(qdql_keywords[0]);
// The table has the 88 words of the shell lexer's table plus FALSE, NULL, TRUE and UNKNOWN. The
// check makes a forgotten or extra entry a compile error.
static_assert(sizeof(qdql_keywords) / sizeof(qdql_keywords[0]) == 92);

namespace {

// For each letter, the range of the (sorted) keyword table whose keywords
// begin with it.
struct keyword_index {
  // begin is the first index of a letter's keywords and end is one past the last. For F these are
  // 31 and 34, covering FALSE, FOREIGN and FROM.
  unsigned begin[26];
  unsigned end[26];
  keyword_index() {
    // A letter without keywords, such as J, keeps 0 and 0, which the search reads as an empty
    // range.
    for (unsigned l = 0; l < 26; ++l) begin[l] = end[l] = 0;
    // Runs from the last entry to the first: the first hit for a letter fixes end, and each later
    // hit lowers begin. This works only while the table is sorted, with words of one letter side
    // by side.
    for (unsigned i = qdql_keyword_count; i-- > 0;) {
      const unsigned l = static_cast<unsigned>(qdql_keywords[i].text[0] - 'A');
      if (end[l] == 0) end[l] = i + 1;
      begin[l] = i;
    }
  }
};

}  // namespace

// Compares without regard to ASCII case and answers qdql_token_identifier for a word that is no
// keyword. The text need not end in a zero, because length bounds the copy.
qdql_token_type qdql_keyword_kind(const char* text, unsigned length) {
  // No keyword is longer than 12 characters; longer words are identifiers.
  char upper[16];
  // Keeps the copy and its terminator inside the 16-byte buffer: at most 15 characters get
  // through.
  if (length < 2 || length >= sizeof(upper))
    return qdql_token_identifier;  // and none is shorter than 2
  // Keywords are ASCII: upper-case ASCII letters only (no locale, so that
  // no locale can turn another byte into a keyword's letter).
  for (unsigned i = 0; i < length; ++i) {
    const char c = text[i];
    upper[i] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  }
  // strcmp below needs the terminator.
  upper[length] = 0;
  // Must come before the index is used, because only A to Z give a slot from 0 to 25.
  if (upper[0] < 'A' || upper[0] > 'Z') return qdql_token_identifier;
  static const keyword_index index;
  const unsigned l = static_cast<unsigned>(upper[0] - 'A');
  // "from" starts with low 31 and high 33, compares with FOREIGN at 32, moves low to 33 and
  // matches there. An empty range gives low 0 and high -1, so the loop does not run.
  int low = static_cast<int>(index.begin[l]), high = static_cast<int>(index.end[l]) - 1;
  while (low <= high) {
    const int middle = (low + high) / 2;
    const int c = strcmp(upper, qdql_keywords[middle].text);
    if (c == 0) return qdql_keywords[middle].type;
    if (c > 0)
      low = middle + 1;
    else
      high = middle - 1;
  }
  return qdql_token_identifier;
}

// Takes over the identifier token: either the same pointer comes back, or the token is deleted and
// a new keyword token is returned. A caller must go on with the result and not with its argument.
qdql_token* qdql_keyword_lookup(qdql_token* identifier) {
  const qdql_token_type kind =
      qdql_keyword_kind(identifier->get_text(), identifier->get_str().length());
  if (kind == qdql_token_identifier) return identifier;
  // The replacement is made before the old token is deleted, so if making it throws, the
  // identifier has not been destroyed.
  qdql_token* keyword = make_token(kind);
  delete identifier;
  return keyword;
}

// --- Tokens --------------------------------------------------------------------

qdql_token::qdql_token(qdql_token_type type, const qdgl_ntarray_of<char, 0>& text)
    : _type(type), _text(text), _arg_number(qdql_no_arg_number) {}

// For text that ends in a zero; the token starts without an argument number.
qdql_token::qdql_token(qdql_token_type type, const char* text)
    : _type(type), _text(text), _arg_number(qdql_no_arg_number) {}

namespace {

// Identifiers repeat (every row of a table names the same columns), so this
// thread's recent identifier texts are kept and shared instead of made anew
// for every token: texts are immutable, sharing one is invisible.  A small
// table indexed by a hash of the text; a slot holds the last text that
// hashed to it.
class identifier_texts {
 public:
  // Returns the stored text when the slot already holds the same characters, and otherwise
  // replaces the slot's content. Two texts that hash alike merely displace each other, which costs
  // a new copy and never gives a wrong result.
  qdgl_ntarray_of<char, 0> get(const char* text, unsigned length) {
    unsigned h = length;
    // The hash starts from the length and wraps as unsigned arithmetic. "id" gives 2, then 167,
    // then 5277, which falls in slot 29 of 64.
    for (unsigned i = 0; i < length; ++i) h = h * 31 + static_cast<unsigned char>(text[i]);
    slot& s = slots_[h % kSlots];
    // The lengths are compared first, so memcmp reads no further than either text reaches.
    if (s.length != length || memcmp(static_cast<const char*>(s.text), text, length) != 0) {
      s.text = qdgl_ntarray_of<char, 0>(text, length);
      s.length = length;
    }
    return s.text;
  }

 private:
  // The number of slots bounds what a thread keeps alive here, however many different identifiers
  // it reads.
  static constexpr unsigned kSlots = 64;
  struct slot {
    qdgl_ntarray_of<char, 0> text;
    // The length is stored beside the text so that most mismatches are settled without comparing
    // characters.
    unsigned length = 0;
  };
  slot slots_[kSlots];
};

// Only identifiers go through the table of recent texts. Literals, and any text with a zero byte
// inside, get a text of their own.
qdgl_ntarray_of<char, 0> token_text(qdql_token_type type, const char* text, unsigned length) {
  if (type != qdql_token_identifier || memchr(text, 0, length))
    return qdgl_ntarray_of<char, 0>(text, length);
  // One table per thread, so lookups and replacements need no lock.
  thread_local identifier_texts recent;
  return recent.get(text, length);
}

}  // namespace

qdql_token::qdql_token(qdql_token_type type, const char* text, unsigned length)
    : _type(type), _text(token_text(type, text, length)), _arg_number(qdql_no_arg_number) {}

// For placeholders that already know their number; the text keeps its default.
qdql_token::qdql_token(qdql_token_type type, unsigned number) : _type(type), _arg_number(number) {}

// Only a numbered token may be asked. The stream gives placeholders their number as it hands them
// out, so one made directly by a factory throws here until then.
unsigned qdql_token::get_arg_number() const {
  if (_arg_number == qdql_no_arg_number)
    throw exc_assertion_failed_t(__FILE__, __LINE__, "assertion failed: _arg_number != 0xFFFF");
  return _arg_number;
}

// Maps literals, placeholders and type keywords alike to the value kind they stand for, so a
// column type, a constant and an argument can be compared with each other. Identifiers count as
// char, and FALSE, TRUE and UNKNOWN as boolean.
cr_value_type qdql_token::get_value_type() const {
  switch (_type) {
    case qdql_token_literal_int:
    case qdql_token_arg_int:
    case qdql_token_kw_integer: return cr_value_type_integer;
    case qdql_token_literal_char:
    case qdql_token_identifier:
    case qdql_token_arg_char:
    case qdql_token_arg_identifier:
    case qdql_token_kw_char: return cr_value_type_char;
    case qdql_token_literal_uni:
    case qdql_token_arg_uni:
    case qdql_token_kw_unichar: return cr_value_type_unichar;
    case qdql_token_literal_bin:
    case qdql_token_arg_bin:
    case qdql_token_kw_binary: return cr_value_type_binary;
    case qdql_token_arg_bool:
    case qdql_token_kw_boolean:
    case qdql_token_kw_false:
    case qdql_token_kw_true:
    case qdql_token_kw_unknown: return cr_value_type_boolean;
    case qdql_token_kw_null: return cr_value_type_null;
    // Punctuation and the remaining keywords have no value kind; asking for it is a caller's
    // error.
    default: throw exc_invalid_operation_t(__FILE__, __LINE__, "exc_invalid_operation");
  }
}

// Lets a parser test a literal first and report a syntax error with its position, where as_int
// would throw a plain range error. It does not check the token type.
bool qdql_token::int_out_of_range() const {
  const long long v = decimal_value(_text);
  return v < INT_MIN || v > INT_MAX;
}

// The sign is part of the literal's text, so -2147483648 is accepted: it is judged as a whole and
// not as a negated 2147483648.
int qdql_token::as_int() const {
  if (_type != qdql_token_literal_int)
    throw exc_assertion_failed_t(__FILE__, __LINE__,
                                 "assertion failed: _type == qdql_token_literal_int");
  const long long v = decimal_value(_text);
  if (v < INT_MIN || v > INT_MAX)
    throw exc_range_overflow_t(__FILE__, __LINE__, "integer literal out of range");
  // The range test above makes this narrowing exact.
  return static_cast<int>(v);
}

// Converts whatever text the token holds; unlike as_int and as_bin it does not check the type.
qdgl_ntarray_of<unsigned short, 0> qdql_token::as_uni() const {
  return qdgl_str_to_qdgl_uni(_text);
}

qdgl_refcounted_vector_of<unsigned char> qdql_token::as_bin() const {
  if (_type != qdql_token_literal_bin)
    throw exc_assertion_failed_t(__FILE__, __LINE__,
                                 "assertion failed: _type == qdql_token_literal_bin");
  const char* digits = _text;
  // The leading # marks the literal and is not data.
  if (*digits == '#') ++digits;
  // Two digits make one byte: "#0aff" has four digits after the mark, so n is 2 and the bytes are
  // 10 and 255.
  const unsigned n = static_cast<unsigned>(strlen(digits)) / 2;
  std::string bytes(n, '\0');
  for (unsigned i = 0; i < n; ++i)
    bytes[i] = static_cast<char>(hex_digit(digits[2 * i]) << 4 | hex_digit(digits[2 * i + 1]));
  return qdgl_refcounted_vector_of<unsigned char>(
      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(n));
}

// --- Factories -----------------------------------------------------------------

void qdql_append_input_context(qdgl_input& input, std::string& text) {
  // The characters are consumed, so this belongs on the way to an exception and not in code that
  // goes on parsing.
  unsigned n = 0;
  for (; n < 80; ++n) {
    const char c = input.get_char();
    if (c == 0) break;
    text += c;
  }
  // n reaches 80 only when the loop ran its full length; an earlier end of the input closes the
  // text without the dots.
  text += n == 80 ? " ...>" : ">";
}

void qdql_invalid_token_throw(const char* file, int line, qdgl_input& input) {
  std::string text = "Invalid token found near: <";
  qdql_append_input_context(input, text);
  throw exc_invalid_token_t(file, line, text.c_str());
}

void qdql_token_too_long(const char* file, int line, const char* start) {
  std::string text = "token longer than 254 characters near: <";
  // Copies exactly 60 characters without looking for an end, so start must point at that many at
  // least. A token that has passed the length limit provides them.
  text.append(start, 60);
  text += " ...>";
  throw exc_invalid_token_t(file, line, text.c_str());
}

// Follows the contract of a link in the factory chain: a character it does not take is handed back
// and null is returned, so that another link can try it. On success the caller owns the token.
qdql_token* qdql_token_operator_factory::new_token(qdgl_input& input) {
  const char c = input.get_char();
  switch (c) {
    case '(': return make_token(qdql_token_left_paren);
    case ')': return make_token(qdql_token_right_paren);
    case '{': return make_token(qdql_token_left_brace);
    case '}': return make_token(qdql_token_right_brace);
    case ',': return make_token(qdql_token_comma);
    case '.': return make_token(qdql_token_period);
    case ';': return make_token(qdql_token_semicolon);
    case ':': return make_token(qdql_token_colon);
    case '*': return make_token(qdql_token_asterisk);
    case '=': return make_token(qdql_token_equal);
    case '<': {
      // Needs one character of lookahead, since "<", "<>" and "<=" begin alike; a character that
      // does not belong is handed back.
      const char n = input.get_char();
      if (n == '>') return make_token(qdql_token_not_equal);
      if (n == '=') return make_token(qdql_token_less_equal);
      input.return_char();
      return make_token(qdql_token_less);
    }
    case '>': {
      if (input.get_char() == '=') return make_token(qdql_token_greater_equal);
      input.return_char();
      return make_token(qdql_token_greater);
    }
    case '%': {
      qdql_token_type kind;
      switch (input.get_char()) {
        case 'b': kind = qdql_token_arg_bool; break;
        case 'd': kind = qdql_token_arg_int; break;
        case 's': kind = qdql_token_arg_char; break;
        case 'u': kind = qdql_token_arg_uni; break;
        case 'x': kind = qdql_token_arg_bin; break;
        case 'i': kind = qdql_token_arg_identifier; break;
        // The unknown letter is handed back first, so that it is the first character shown in the
        // error's context.
        default: input.return_char(); qdql_invalid_token_throw(__FILE__, __LINE__, input);
      }
      return make_token(kind);
    }
    default: input.return_char(); return nullptr;
  }
}

namespace {

// The dialect's factory chain, and for every character the link of the
// chain that takes a token starting with it.  The links' first characters
// do not overlap, so asking that link alone gives what asking the chain in
// order gives, without every earlier link reading the character and
// handing it back.
struct dialect {
  // The complete chain; its address is also how a token stream recognizes this dialect.
  token_factory_of<qdql_token>* chain;
  // Indexed by the unsigned value of the first character; every slot is filled, so a lookup needs
  // no null test.
  token_factory_of<qdql_token>* by_first[256];
};

const dialect& the_dialect() {
  static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  // Built once and never destroyed, so that no stream can outlive it.
  static const dialect* const d = [] {
    using generic = token_factory_generic_of<qdql_token, qdql_token_type>;
    using strings = token_factory_strings_of<qdql_token, qdql_token_type>;
    // A sign can only begin an integer, since it is missing from the set of following characters.
    static const char integer_first[] = "0123456789+-";
    static const char operator_first[] = "(){},.;:*=<>%";
    auto* identifiers = qdql_new<generic>(
        qdql_token_identifier, letters,
        "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_.", qdql_max_token_length);
    // Words are first lexed as identifiers and then passed through qdql_keyword_lookup, so
    // identifiers and keywords share one link and one length limit.
    auto* keywords =
        qdql_new<token_factory_filter_of<qdql_token>>(*identifiers, qdql_keyword_lookup);
    auto* operators = qdql_new<qdql_token_operator_factory>();
    // Single quotes make char literals and double quotes unichar literals, so a double-quoted name
    // is not an identifier in this dialect.
    auto* chars = qdql_new<strings>(qdql_token_literal_char, '\'');
    auto* integers = qdql_new<generic>(qdql_token_literal_int, integer_first, "0123456789",
                                       qdql_max_token_length);
    auto* unichars = qdql_new<strings>(qdql_token_literal_uni, '"');
    auto* binaries = qdql_new<generic>(qdql_token_literal_bin, "#", "0123456789abcdef");
    // Last in the chain, it receives what no other link takes.
    auto* errors = qdql_new<token_factory_error_of<qdql_token>>();
    auto* r = qdql_new<dialect>();
    r->chain = qdql_new<token_factory_chain_of<qdql_token>>(
        *keywords, *operators, *chars, *integers, *unichars, *binaries, *errors);
    // Starting every slot with the error link means that a character not routed below is reported
    // in the same way as at the end of the chain.
    for (auto& f : r->by_first) f = errors;
    // The cast is needed because a plain char may be negative and would index before the array.
    const auto route = [r](const char* first, token_factory_of<qdql_token>* f) {
      for (; *first; ++first) r->by_first[static_cast<unsigned char>(*first)] = f;
    };
    // Later links first, so that the chain's order decides should two
    // first sets ever share a character.
    route("#", binaries);
    route("\"", unichars);
    route(integer_first, integers);
    route("'", chars);
    route(operator_first, operators);
    route(letters, keywords);
    return r;
  }();
  return *d;
}

}  // namespace

// Returns the same object on each call. The token stream compares addresses with it, so a separate
// chain with equal links would work but would not get the direct dispatch.
token_factory_of<qdql_token>& qdql_token_factory() { return *the_dialect().chain; }

// --- Token stream --------------------------------------------------------------

namespace {
const qdgl_char_set& white_space() {
  static const qdgl_char_set* const set = [] {
    auto* s = qdql_new<qdgl_char_set>();
    // isspace is asked once for each byte value, so the set stays as the locale in force at first
    // use defines it.
    for (int c = 0; c < 256; ++c)
      if (isspace(c)) s->add(static_cast<char>(c));
    return s;
  }();
  return *set;
}
}  // namespace

token_stream_of<qdql_token>::token_stream_of(qdgl_input& input,
                                             token_factory_of<qdql_token>& factory)
    : token_stream_of(input, factory, white_space()) {
  // Records whether the stream runs on the dialect's own chain with the default white space; the
  // constructor that takes a skip set does not set it here.
  _plain = &factory == the_dialect().chain;
}

token_stream_of<qdql_token>::token_stream_of(qdgl_input& input,
                                             token_factory_of<qdql_token>& factory,
                                             const qdgl_char_set& skip)
    : _arg_counter(0), _input(input), _factory(factory), _skip(skip) {
  // new_token takes character 0 for the end, so the input must not throw there.
  _input.throw_on_eoi(false);
  _factory.start();
}

token_stream_of<qdql_token>::~token_stream_of() {
  // Tokens that were returned and not read again still belong to the stream.
  for (qdql_token* t : _returned) delete t;
}

// Gives the caller ownership of the next token, or null at the end of the input. Returned tokens
// come first, then white space is skipped, and then a factory is asked with the token's first
// character still unread.
qdql_token* token_stream_of<qdql_token>::new_token() {
  if (!_returned.empty()) {
    // The last token returned is the first read again. A placeholder among them keeps the number
    // it has, because numbering happens only further down for new tokens.
    qdql_token* t = _returned.back();
    _returned.pop_back();
    return t;
  }
  // White space that the input holds at once is passed over in one step,
  // and the token's first character is then left in the input rather than
  // read and handed back, so that the factory can take the token from the
  // run as well.
  char c = 0;
  if (const char* run = _input.peek_run()) {
    size_t n = 0;
    while (run[n] != 0 && _skip.contains(run[n])) ++n;
    // c is 0 when the run was nothing but white space, and the loop below then goes on character
    // by character.
    c = run[n];
    if (n > 0) _input.skip_run(n);
  }
  // Skipped when the run already showed the first character. Otherwise it ends with that character
  // handed back, so both ways leave the input in the same state.
  while (c == 0) {
    c = _input.get_char();
    if (c == 0) return nullptr;
    if (_skip.contains(c)) {
      c = 0;
      continue;
    }
    _input.return_char();
  }
  const dialect& d = the_dialect();
  // For the dialect's own chain the first character leads straight to the link in charge; any
  // other factory is asked as a whole.
  qdql_token* t = &_factory == d.chain
                      ? d.by_first[static_cast<unsigned char>(c)]->new_token(_input)
                      : _factory.new_token(_input);
  // A factory that answers nothing would leave the character unread for
  // ever; treat it as the invalid token it is.
  if (!t) qdql_invalid_token_throw(__FILE__, __LINE__, _input);
  // Placeholders are numbered from 0 in the order they are read: in "a = %d and b = %s" the %d
  // gets 0 and the %s gets 1.
  if (t->is_arg()) t->set_arg_number(_arg_counter++);
  return t;
}

// For places where the grammar needs another token: the end of the input becomes an exception, so
// the result is never null.
qdql_token* token_stream_of<qdql_token>::new_token(token_expected_t) {
  qdql_token* t = new_token();
  if (!t) throw exc_unexpected_end_of_input_t(__FILE__, __LINE__, "exc_unexpected_end_of_input");
  return t;
}

// Passes ownership back to the stream. To restore several tokens, return them in reverse order of
// reading, because the last one returned is read first.
void token_stream_of<qdql_token>::return_token(qdql_token& token) { _returned.push_back(&token); }

// --- Syntax errors and literals ------------------------------------------------

void grammar_throw_fnc(const char* file, int line, const char* message,
                       token_stream_of<qdql_token>& stream) {
  std::string text = "qdql syntax error: ";
  text += message;
  text += " before: <";
  // The context starts after the last token taken from the input, since that token has already
  // been consumed; tokens waiting in the stream's returned list do not appear in it.
  qdql_append_input_context(stream.get_input(), text);
  throw exc_invalid_grammar_t(file, line, text.c_str());
}

namespace {
// Owns a token read from a stream for the length of a block.
struct token_holder {
  qdql_token* t;
  // Deleting in the destructor frees the token also when a syntax error is thrown while it is
  // held.
  explicit token_holder(qdql_token* token) : t(token) {}
  token_holder(const token_holder&) = delete;
  token_holder& operator=(const token_holder&) = delete;
  ~token_holder() { delete t; }
};

// One literal inside depth arrays.
qdgl_value build_value_at(token_stream_of<qdql_token>& stream, unsigned depth) {
  // The holder frees the literal's token on every way out, so the value returned has to be built
  // before the block ends.
  token_holder token(stream.new_token(token_expected));
  switch (token.t->get_type()) {
    case qdql_token_literal_char: return qdgl_value(token.t->get_str());
    case qdql_token_literal_int:
      // Tested before as_int so that an oversized literal is reported as a syntax error with its
      // context.
      if (token.t->int_out_of_range())
        grammar_throw_fnc(__FILE__, __LINE__, "integer literal out of range", stream);
      return qdgl_value(token.t->as_int());
    case qdql_token_kw_false: return qdgl_value(qdgl_bool3_false);
    case qdql_token_kw_true: return qdgl_value(qdgl_bool3_true);
    case qdql_token_kw_unknown: return qdgl_value(qdgl_bool3_unknown);
    case qdql_token_kw_null: return qdgl_value();
    case qdql_token_literal_uni: return qdgl_value(token.t->as_uni());
    case qdql_token_literal_bin: return qdgl_value(token.t->as_bin());
    case qdql_token_left_paren: {
      // depth counts the arrays around this one, 0 at the top, so exactly qdql_max_nesting levels
      // are accepted. The limit bounds the recursion, which input text could otherwise drive as
      // deep as it likes.
      if (depth >= qdql_max_nesting)
        grammar_throw_fnc(__FILE__, __LINE__, "arrays nested too deeply", stream);
      qdgl_value_array elements;
      // One token of lookahead tells the empty array "()" from one with elements.
      qdql_token* next = stream.new_token(token_expected);
      if (next->get_type() == qdql_token_right_paren) {
        delete next;
        return qdgl_value(elements);
      }
      // The token begins the first element, and the recursive call reads its own first token, so
      // it must go back to the stream.
      stream.return_token(*next);
      // Each round takes one element and the separator after it. "(1, (2))" reads 1 and a comma,
      // then the inner array and the closing parenthesis. After a comma an element is required, so
      // "(1,)" ends in the error of the default case.
      for (;;) {
        elements += build_value_at(stream, depth + 1);
        token_holder separator(stream.new_token(token_expected));
        if (separator.t->get_type() == qdql_token_right_paren) return qdgl_value(elements);
        if (separator.t->get_type() != qdql_token_comma)
          grammar_throw_fnc(__FILE__, __LINE__, "expected ',' or ')'", stream);
      }
    }
    default:
      // Placeholders and identifiers arrive here too: only constants are accepted, not arguments
      // or names.
      grammar_throw_fnc(__FILE__, __LINE__,
                        "expected NULL, FALSE, TRUE, UNKNOWN, integer, unichar, binary string in "
                        "single quotes or "
                        "array enclosed in parenthesis",
                        stream);
  }
}

}  // namespace

// Reads exactly one literal, or one whole array, and leaves whatever follows it in the stream.
qdgl_value build_value(token_stream_of<qdql_token>& stream) { return build_value_at(stream, 0); }

// The texts are constants, so the result may be kept. Kinds without a text of their own share the
// general one.
const char* qdql_type_mismatch_message(cr_value_type type) {
  switch (type) {
    case cr_value_type_boolean: return "expected BOOLEAN value";
    case cr_value_type_integer: return "expected INTEGER value";
    case cr_value_type_char: return "expected CHAR value";
    case cr_value_type_unichar: return "expected UNICHAR value";
    case cr_value_type_binary: return "expected BINARY value";
    default: return "expected BOOLEAN, INTEGER, CHAR, UNICHAR, BINARY type";
  }
}

// The value is read before the type is checked, so a malformed literal gives its own error and the
// context of a type error starts behind the value.
qdgl_value build_value_of_type(cr_value_type type, token_stream_of<qdql_token>& stream) {
  qdgl_value v = build_value(stream);
  // Relies on the kinds from boolean to binary being numbered without a foreign kind between them;
  // for a type outside that range cr_value_type_accepts is not asked.
  const bool known = type >= cr_value_type_boolean && type <= cr_value_type_binary;
  if (!known || !cr_value_type_accepts(type, v))
    grammar_throw_fnc(__FILE__, __LINE__, qdql_type_mismatch_message(type), stream);
  return v;
}
