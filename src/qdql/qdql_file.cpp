// The database text file: the readers of the table section, loading with
// the replay of the statement log, the log append and tidying.
#include "qdql_file.h"

#include <ctype.h>
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qdgl_file.h"
#include "qdgl_output.h"
#include "qdlg.h"
#include "qdpl.h"
#include "qdql_block_values.h"
#include "qdql_db.h"
#include "qdql_pgm.h"
#include "qdql_token.h"
#include "qdwin/errors.h"
#include "qdwin/file.h"

namespace {

using token_ptr = std::unique_ptr<qdql_token>;
using stream_t = token_stream_of<qdql_token>;

const char kCrLf[] = "\r\n";

// Windows error 32: a file held by another process against us.
constexpr uint32_t kSharingViolation = 32;

// How often a tidy moves its file again over a database file that readers
// hold for a moment (a few seconds in all).
constexpr int kTidyMoves = 500;

token_ptr next_token(stream_t& in) { return token_ptr(in.new_token(token_expected)); }

void push_token(stream_t& in, token_ptr& t) { in.return_token(*t.release()); }

bool is(const token_ptr& t, qdql_token_type type) { return t && t->get_type() == type; }

bool is_space(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

// The text without white space at either end.
std::string trimmed(const char* s) {
  const char* b = s;
  while (*b && is_space(*b)) ++b;
  const char* e = b;
  for (const char* p = b; *p; ++p)
    if (!is_space(*p)) e = p + 1;
  return std::string(b, e);
}

// The column type of a type keyword, or null when the token is none.
bool column_type_of(const token_ptr& t, cr_value_type* type) {
  switch (t->get_type()) {
    case qdql_token_kw_boolean:
    case qdql_token_kw_integer:
    case qdql_token_kw_char:
    case qdql_token_kw_unichar:
    case qdql_token_kw_binary: *type = t->get_value_type(); return true;
    default: return false;
  }
}

// An integer token's value in [lo, hi], else the syntax error message.
int64_t read_integer(stream_t& in, int64_t lo, int64_t hi, const char* message) {
  token_ptr t(in.new_token());
  if (!is(t, qdql_token_literal_int)) grammar_throw_fnc(__FILE__, __LINE__, message, in);
  const char* text = t->get_text();
  errno = 0;
  char* end = nullptr;
  const long long v = strtoll(text, &end, 10);
  if (errno == ERANGE || v < lo || v > hi) grammar_throw_fnc(__FILE__, __LINE__, message, in);
  return v;
}

}  // namespace

qdql_name qdql_tidy_file_name(const qdql_name& name) { return name + "d"; }

namespace {
std::unique_ptr<char[]> whole_text(qdgl_file& file) {
  // One buffer of the file's size from where it stands, read straight into
  // and left unfilled before: no growth copies, no zeros written first.  A
  // file that grows meanwhile (a log append) is read on to its new end.
  constexpr unsigned kMostAtOnce = 1u << 30;
  const unsigned long at = file.seek(0, qdgl_file::seek_current);
  const unsigned long end = file.seek(0, qdgl_file::seek_end);
  file.seek(static_cast<long>(at), qdgl_file::seek_begin);
  // One byte more than the file holds, so that the read that finds its end
  // has room to try, and one for the 0 after the text.
  size_t room = (end > at ? end - at : 0) + 2;
  std::unique_ptr<char[]> text(new char[room]);
  size_t used = 0;
  for (;;) {
    if (used + 1 == room) {
      // Grown since we looked: room for 64 KB more.
      const size_t more = room + (1u << 16);
      std::unique_ptr<char[]> bigger(new char[more]);
      memcpy(bigger.get(), text.get(), used);
      text = std::move(bigger);
      room = more;
    }
    const size_t want = room - 1 - used;
    const unsigned n = file.read(text.get() + used,
                                 want > kMostAtOnce ? kMostAtOnce : static_cast<unsigned>(want));
    if (n == 0) break;
    used += n;
  }
  text[used] = 0;
  return text;
}
}  // namespace

qdql_file_text::qdql_file_text(qdgl_file& file) : _text(whole_text(file)), _input(_text.get()) {}

bool qdql_is_sharing_error(const exc_t& e) {
  return e.code == kSharingViolation && dynamic_cast<const exc_unmapped_t*>(&e) != nullptr;
}

namespace {

// After a move over `name` was refused: true when only readers that let
// others write hold the file (snapshot readers, done in a moment), false
// when a process holds it against writers (another holder of the database,
// which keeps it) or it is gone.  The file is opened for writing, which
// those readers allow and such a process refuses; the open is kept for a
// moment, so that meanwhile no process can take the file against writers
// while the readers finish.
bool only_readers_hold(const char* name) {
  try {
    qdgl_file probe(name, qdgl_file::action_open_existing, qdgl_file::access_write,
                    qdgl_file::deny_none);
    qdpl_sleep(1);
    return true;
  } catch (const exc_t&) {
    return false;
  }
}

// The move of a tidy file over the database file, again while only readers
// refuse it.  A process that holds the file refuses it as before.  The move
// replaces the database file in one step, never removing it first: with a
// removal and a pause before the move, another process's open or tidy in
// that pause found neither file, or took the database and had its file
// removed by ours, and the database was lost.
void move_tidy_file(const char* tidy_name, const char* name) {
  for (int attempt = 1;; ++attempt) {
    try {
      if (!qdwin::move_file(tidy_name, name,
                            qdwin::MOVEFILE_REPLACE_EXISTING | qdwin::MOVEFILE_COPY_ALLOWED))
        exc_t::throw_w32_error(__FILE__, __LINE__, qdwin::get_last_error(), tidy_name);
      return;
    } catch (const exc_t& e) {
      if (!qdql_is_sharing_error(e) || attempt >= kTidyMoves || !only_readers_hold(name)) throw;
    }
  }
}

}  // namespace

qdql_log_scan_result qdql_log_read_statement(qdgl_input& in, std::string& text) {
  char quote = 0;  // the quote of the literal we are in, or 0
  bool any = false;
  for (;;) {
    const char c = in.get_char();
    if (c == 0) break;
    text += c;
    if (quote) {
      // A doubled quote closes and reopens the literal: the same thing.
      if (c == quote) quote = 0;
      continue;
    }
    if (c == ';') return qdql_log_statement;
    if (c == '\'' || c == '"') quote = c;
    if (!is_space(c)) any = true;
  }
  return any ? qdql_log_unterminated : qdql_log_end;
}

// ---- table section readers ------------------------------------------

qdql_row::qdql_row(qdql_table_imp& table, token_stream_of<qdql_token>& in) : qdql_row(table) {
  read_cells(in);
}

void qdql_row::read_cells(token_stream_of<qdql_token>& in) {
  for (;;) {
    token_ptr name = next_token(in);
    if (!is(name, qdql_token_identifier))
      grammar_throw_fnc(__FILE__, __LINE__, "expected column identifier", in);
    token_ptr eq = next_token(in);
    if (!is(eq, qdql_token_equal)) grammar_throw_fnc(__FILE__, __LINE__, "expected '='", in);
    insert_cell(name->get_str(), build_value(in));
    token_ptr t = next_token(in);
    if (is(t, qdql_token_semicolon)) return;
    push_token(in, t);
  }
}

qdql_table_imp::qdql_table_imp(const qdql_name& name, qdql_db& db, token_stream_of<qdql_token>& in)
    : qdql_table_imp(name, db) {
  parse(in);
}

qdql_table_imp::qdql_table_imp(const qdql_name& name, qdql_db& db, qdql_table_imp& base,
                               token_stream_of<qdql_token>& in)
    : qdql_table_imp(name, db, base) {
  parse(in);
}

namespace {

// Whether the n characters at a and b are the same: short runs (names,
// most texts) compared in line, longer ones by memcmp.
inline bool same_chars(const char* a, const char* b, unsigned n) {
  if (n > 16) return memcmp(a, b, n) == 0;
  for (unsigned i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// The columns' names of a table being read; cells mostly follow the column
// order, so the one after the last found is tried first.
struct column_names {
  std::vector<qdql_name> columns;
  std::vector<unsigned> lengths;
  size_t hint = 0;
  // Whether no two columns share a name.
  bool unique = true;

  void add_column(const qdql_name& name) {
    for (const qdql_name& c : columns) unique = unique && !(c == name);
    columns.push_back(name);
    lengths.push_back(name.length());
  }
  const qdql_name* column(const char* b, unsigned n) {
    // From the hint round to it, without a division per step.
    const size_t count = columns.size();
    size_t i = hint < count ? hint : 0;
    for (size_t k = 0; k < count; ++k) {
      const char* name = columns[i];
      if (lengths[i] == n && same_chars(name, b, n)) {
        hint = i + 1;
        return &columns[i];
      }
      if (++i == count) i = 0;
    }
    return nullptr;
  }
};

}  // namespace

struct qdql_table_imp::shared_texts : column_names {
  // The columns' names in the table's name set, by place.
  std::vector<qdql_cell_key> keys;

  // Recent texts by a hash of their characters; a slot keeps the last and
  // is made at its first use (a table read makes no name it does not use).
  static constexpr unsigned kSlots = 64;
  std::optional<qdql_name> recent[kSlots];
  unsigned recent_length[kSlots] = {};

  const qdql_name& text(const char* b, unsigned n) { return *recent[slot(b, n)]; }
  // The slot of the text, made the text's when it held another.
  unsigned slot(const char* b, unsigned n) {
    unsigned h = n;
    for (unsigned i = 0; i < n; ++i) h = h * 31 + static_cast<unsigned char>(b[i]);
    const unsigned at = h % kSlots;
    std::optional<qdql_name>& s = recent[at];
    if (!used[at] || recent_length[at] != n || !same_chars(*s, b, n)) {
      s.emplace(b, n);
      recent_length[at] = n;
      used[at] = true;
      qdgl_value().swap(recent_value[at]);
      recent_made[at] = false;
    }
    return at;
  }
  bool used[kSlots] = {};

  // Values made in the table's blocks, shared by the cells of the same
  // recent text or integer, and whether they are made yet.
  qdgl_value recent_value[kSlots];
  bool recent_made[kSlots] = {};
  int numbers[kSlots] = {};
  qdgl_value number_values[kSlots];
  bool number_made[kSlots] = {};

  qdgl_value text_value(const char* b, unsigned n, row_blocks& blocks) {
    const unsigned at = slot(b, n);
    // Swapped in: an assignment would store a heap copy.
    if (!recent_made[at]) {
      qdgl_value made = blocks.make_text(*recent[at]);
      recent_value[at].swap(made);
      recent_made[at] = true;
    }
    return qdql_block_values::share(recent_value[at]);
  }
  qdgl_value number_value(int number, row_blocks& blocks) {
    const unsigned at = static_cast<unsigned>(number) % kSlots;
    if (!number_made[at] || numbers[at] != number) {
      qdgl_value made =
          qdql_block_values::make_int(blocks.take(qdql_block_values::kind_size), number);
      number_values[at].swap(made);
      numbers[at] = number;
      number_made[at] = true;
    }
    return qdql_block_values::share(number_values[at]);
  }
};

namespace {

// The white space of the token stream that every locale agrees on; any
// other byte ends a plain text.
bool plain_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool plain_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool plain_digit(char c) { return c >= '0' && c <= '9'; }
bool plain_following(char c) { return plain_letter(c) || plain_digit(c) || c == '_' || c == '.'; }
const char* plain_skip(const char* p) {
  while (plain_space(*p)) ++p;
  return p;
}
// An identifier token's end, or null when it is longer than a plain text
// takes.
const char* plain_word(const char* p) {
  const char* b = p;
  while (plain_following(*p)) ++p;
  return p - b <= 200 ? p : nullptr;
}

// One cell of a plain row as found in the text.
struct plain_cell {
  const char* name;
  unsigned name_length;
  const qdql_name* column;  // the column of that name, if any
  qdql_token_type kind;     // literal_int, literal_char or a value keyword
  int number;
  const char* text;
  unsigned text_length;
};
constexpr unsigned kPlainCells = 64;

}  // namespace

qdql_table_imp::plain_result qdql_table_imp::read_plain_row(token_stream_of<qdql_token>& in,
                                                            shared_texts& texts) {
  const char* const start = in.plain_text();
  if (!start) return plain_none;
  const char* p = plain_skip(start);
  if (*p == '}') {
    in.skip_text(static_cast<size_t>(p + 1 - start));
    return plain_end;
  }
  plain_cell cells[kPlainCells];
  unsigned count = 0;
  for (;;) {
    if (count == kPlainCells || !plain_letter(*p)) return plain_none;
    plain_cell& c = cells[count++];
    c.name = p;
    if (!(p = plain_word(p))) return plain_none;
    c.name_length = static_cast<unsigned>(p - c.name);
    // A column's name is known to be no keyword.
    c.column = texts.column(c.name, c.name_length);
    if (!c.column && qdql_keyword_kind(c.name, c.name_length) != qdql_token_identifier)
      return plain_none;
    p = plain_skip(p);
    if (*p++ != '=') return plain_none;
    p = plain_skip(p);
    if (plain_digit(*p) || *p == '-') {
      const bool negative = *p == '-';
      if (negative) ++p;
      const char* b = p;
      int v = 0;
      while (plain_digit(*p) && p - b < 9) v = v * 10 + (*p++ - '0');
      if (p == b || plain_digit(*p)) return plain_none;
      c.kind = qdql_token_literal_int;
      c.number = negative ? -v : v;
    } else if (*p == '\'') {
      const char* b = ++p;
      while (*p && *p != '\'') ++p;
      // As the literal reader takes it from a run: closed, and neither a
      // doubled quote nor the end of the text right behind it.
      if (*p != '\'' || p[1] == 0 || p[1] == '\'') return plain_none;
      c.kind = qdql_token_literal_char;
      c.text = b;
      c.text_length = static_cast<unsigned>(p - b);
      ++p;
    } else if (plain_letter(*p)) {
      const char* b = p;
      if (!(p = plain_word(p))) return plain_none;
      c.kind = qdql_keyword_kind(b, static_cast<unsigned>(p - b));
      if (c.kind != qdql_token_kw_null && c.kind != qdql_token_kw_true &&
          c.kind != qdql_token_kw_false && c.kind != qdql_token_kw_unknown)
        return plain_none;
    } else {
      return plain_none;
    }
    p = plain_skip(p);
    if (*p == ';') {
      ++p;
      break;
    }
  }
  // Room for a cell per column, as parse gives it, or for every cell.
  qdql_row& row = qdql_row::make(*this, count > _meta.size() ? count : _meta.size());
  try {
    // The integer and text cells share kind objects made in the table's
    // blocks; a row outside them has heap values.
    uint64_t seen = 0;  // the columns named so far, by place
    bool distinct = true;
    for (unsigned i = 0; i < count; ++i) {
      const plain_cell& c = cells[i];
      const size_t at = c.column ? static_cast<size_t>(c.column - texts.columns.data()) : 64;
      if (!texts.unique || at >= 64 || (seen >> at & 1)) distinct = false;
      if (at < 64) seen |= uint64_t{1} << at;
    }
    row_blocks* const blocks = row._in_blocks ? _blocks : nullptr;
    for (unsigned i = 0; i < count; ++i) {
      const plain_cell& c = cells[i];
      auto make = [&]() -> qdgl_value {
        switch (c.kind) {
          case qdql_token_literal_int:
            if (!blocks) return qdgl_value(c.number);
            return texts.number_value(c.number, *blocks);
          case qdql_token_literal_char:
            if (!blocks) return qdgl_value(texts.text(c.text, c.text_length));
            return texts.text_value(c.text, c.text_length, *blocks);
          case qdql_token_kw_true: return qdgl_value(qdgl_bool3_true);
          case qdql_token_kw_false: return qdgl_value(qdgl_bool3_false);
          case qdql_token_kw_unknown: return qdgl_value(qdgl_bool3_unknown);
          default: return qdgl_value();
        }
      };
      // Cells of different columns need no search for one of the same
      // name, and have room in the row: their values are made in place.
      if (distinct) {
        row.append_made(texts.keys[static_cast<size_t>(c.column - texts.columns.data())], make);
      } else {
        qdgl_value v = make();
        row.insert_cell(c.column ? *c.column : texts.text(c.name, c.name_length),
                        static_cast<qdgl_value&&>(v));
      }
    }
    // Each cell took its own value, one made in the blocks or a boolean or
    // null: none needs letting go of.
    row._plain_values = distinct && blocks;
  } catch (...) {
    delete &row;
    throw;
  }
  in.skip_text(static_cast<size_t>(p - start));
  return plain_row;
}

void qdql_table_imp::parse(token_stream_of<qdql_token>& in) {
  token_ptr t = next_token(in);
  if (is(t, qdql_token_left_paren)) {
    parse_meta_info(in);
    t = next_token(in);
    if (!is(t, qdql_token_left_brace)) grammar_throw_fnc(__FILE__, __LINE__, "expected '{'", in);
  } else if (!is(t, qdql_token_left_brace)) {
    grammar_throw_fnc(__FILE__, __LINE__, "expected '(' or '{'", in);
  }
  shared_texts texts;
  for (unsigned i = 0; i < _meta.size(); ++i) {
    texts.add_column(_meta[i].name);
    texts.keys.push_back(qdql_cell_key(names().intern(_meta[i].name)));
  }
  // The section's rows are made in one go, in the table's blocks.
  struct in_blocks {
    qdql_table_imp& t;
    bool was;
    ~in_blocks() { t._rows_in_blocks = was; }
  } blocks{*this, _rows_in_blocks};
  _rows_in_blocks = true;
  for (;;) {
    const plain_result plain = read_plain_row(in, texts);
    if (plain == plain_end) return;
    if (plain == plain_row) continue;
    t = next_token(in);
    if (is(t, qdql_token_right_brace)) return;
    push_token(in, t);
    // Room for a cell per column: the rows of a file hold their columns.
    qdql_row& row = qdql_row::make(*this, _meta.size());
    try {
      row.read_cells(in);
    } catch (...) {
      delete &row;
      throw;
    }
  }
}

namespace {

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The plain table text, read by a cursor; every step that meets anything
// else fails, and the reader then leaves the text to the tokens.
struct plain_text {
  const char* p;

  // The blanks that end a line or a word (the library's other bytes as
  // isspace tells them), without a call for each.
  void skip_space() {
    for (;; ++p) {
      const char c = *p;
      if (c == ' ' || (c >= '\t' && c <= '\r')) continue;
      if ((c & 0x80) == 0 || !is_space(c)) return;
    }
  }
  // A single-character operator, not the start of a longer one.
  bool take(char c) {
    skip_space();
    if (*p != c || (p[1] && strchr("(){},.;:*=<>%", p[1]))) return false;
    ++p;
    return true;
  }
  bool at(char c) {
    skip_space();
    return *p == c;
  }
  // The cells the row from here up to its ";" seems to hold (its "=" signs
  // outside quotes, at most 64), so that they are made in the row's own
  // storage; a text of another form at worst counts wrong.
  unsigned cells_before_end() const {
    unsigned cells = 0;
    for (const char* q = p; cells < 64; ++cells, ++q) {
      q += strcspn(q, "';=");
      while (*q == '\'') {
        const char* close = strchr(q + 1, '\'');
        if (!close) return cells;
        q = close + 1;
        q += strcspn(q, "';=");
      }
      if (*q != '=') break;
    }
    return cells;
  }
  // A word as the identifier tokens read it; its keyword kind.
  bool word(const char** start, unsigned* length, qdql_token_type* kind) {
    skip_space();
    if (!is_letter(*p)) return false;
    const char* b = p;
    while (is_letter(*p) || (*p >= '0' && *p <= '9') || *p == '_' || *p == '.') ++p;
    *start = b;
    *length = static_cast<unsigned>(p - b);
    if (*length > qdql_max_token_length) return false;
    if (kind) *kind = qdql_keyword_kind(b, *length);
    return true;
  }
  bool identifier(const char** start, unsigned* length) {
    qdql_token_type kind;
    return word(start, length, &kind) && kind == qdql_token_identifier;
  }
  // A value of the plain kinds; built when v is given.
  bool value(qdgl_value* v) {
    skip_space();
    if (*p >= '0' && *p <= '9') {
      const char* b = p;
      int n = 0;
      while (*p >= '0' && *p <= '9' && p - b < 9) n = n * 10 + (*p++ - '0');
      if ((*p >= '0' && *p <= '9') || (*b == '0' && p - b > 1)) return false;
      if (v) put(v, qdgl_value(n));
      return true;
    }
    if (*p == '\'') {
      const char* b = ++p;
      while (*p && *p != '\'') ++p;
      if (*p != '\'' || p[1] == 0 || p[1] == '\'') return false;
      if (v) put(v, qdgl_value(qdql_name(b, static_cast<unsigned>(p - b))));
      ++p;
      return true;
    }
    const char* b;
    unsigned n;
    qdql_token_type kind;
    if (!word(&b, &n, &kind)) return false;
    switch (kind) {
      case qdql_token_kw_null:
        if (v) *v = qdgl_value();
        return true;
      case qdql_token_kw_true:
        if (v) put(v, qdgl_value(qdgl_bool3_true));
        return true;
      case qdql_token_kw_false:
        if (v) put(v, qdgl_value(qdgl_bool3_false));
        return true;
      case qdql_token_kw_unknown:
        if (v) put(v, qdgl_value(qdgl_bool3_unknown));
        return true;
      default: return false;
    }
  }
  // Swapped in: an assignment would make a copy of the value's kind.
  static void put(qdgl_value* v, qdgl_value&& made) { v->swap(made); }
};

// The cell names the plain reader met last on this thread, known to be no
// keywords: a client reads the same columns reply after reply, and each
// name is then shared (names are immutable) instead of checked and made
// again.
struct recent_names {
  static constexpr unsigned kSlots = 16;
  qdql_name names[kSlots];
  unsigned lengths[kSlots] = {};

  // The name of the n characters at b, or null when it is a keyword.
  const qdql_name* find(const char* b, unsigned n) {
    unsigned h = n;
    for (unsigned i = 0; i < n; ++i) h = h * 31 + static_cast<unsigned char>(b[i]);
    const unsigned at = h % kSlots;
    if (lengths[at] == n && memcmp(static_cast<const char*>(names[at]), b, n) == 0)
      return &names[at];
    if (qdql_keyword_kind(b, n) != qdql_token_identifier) return nullptr;
    names[at] = qdql_name(b, n);
    lengths[at] = n;
    return &names[at];
  }
};

cr_value_type plain_column_type(qdql_token_type kind) {
  switch (kind) {
    case qdql_token_kw_boolean: return cr_value_type_boolean;
    case qdql_token_kw_integer: return cr_value_type_integer;
    case qdql_token_kw_char: return cr_value_type_char;
    case qdql_token_kw_unichar: return cr_value_type_unichar;
    case qdql_token_kw_binary: return cr_value_type_binary;
    default: return cr_value_type_null;
  }
}

}  // namespace

qdql_table_imp* qdql_table_imp::read_plain(const char* text) {
  plain_text in{text};
  const char* b;
  unsigned n;
  if (!in.identifier(&b, &n)) return nullptr;
  std::unique_ptr<qdql_table_imp> table(new (std::nothrow) qdql_table_imp(qdql_name(b, n)));
  if (!table) throw exc_not_enough_memory_t(__FILE__, __LINE__, "not enough memory");
  return table->parse_plain(in.p) ? table.release() : nullptr;
}

bool qdql_table_imp::parse_plain(const char* text) {
  // One pass that builds as it reads; read_plain drops the table when the
  // text turns out to be of another form.  The cells take the names of the
  // columns they repeat, which are known to be no keywords.  Only the
  // names are kept: a reply is read once, its values are its own.
  column_names texts;
  plain_text in{text};
  const char* b;
  unsigned n;
  qdql_token_type kind;
  if (in.take('(')) {
    do {
      if (!in.identifier(&b, &n)) return false;
      const char* name = b;
      const unsigned length = n;
      if (!in.word(&b, &n, &kind)) return false;
      const cr_value_type type = plain_column_type(kind);
      if (type == cr_value_type_null) return false;
      texts.add_column(qdql_name(name, length));
      add_column_info(texts.columns.back(), type);
    } while (in.take(','));
    if (!in.take(')')) return false;
  }
  if (!in.take('{')) return false;
  thread_local recent_names names;
  while (!in.take('}')) {
    qdql_row& row = qdql_row::make(*this, std::max(_meta.size(), in.cells_before_end()));
    do {
      if (!in.word(&b, &n, nullptr)) return false;
      const qdql_name* shared = texts.column(b, n);
      if (!shared) shared = names.find(b, n);
      if (!shared) return false;
      if (!in.take('=')) return false;
      qdgl_value v;
      if (!in.value(&v)) return false;
      row.insert_cell(*shared, static_cast<qdgl_value&&>(v));
    } while (!in.take(';'));
  }
  return true;
}

void qdql_table_imp::parse_meta_info(token_stream_of<qdql_token>& in) {
  for (;;) {
    token_ptr name = next_token(in);
    if (is(name, qdql_token_right_paren)) return;
    if (!is(name, qdql_token_identifier))
      grammar_throw_fnc(__FILE__, __LINE__, "expected column name", in);
    token_ptr type_kw = next_token(in);
    cr_value_type type;
    if (!column_type_of(type_kw, &type))
      grammar_throw_fnc(__FILE__, __LINE__,
                        "expected 'BOOLEAN', 'INTEGER', 'CHAR', 'UNICHAR' or 'BINARY'", in);
    token_ptr t = next_token(in);
    bool more;
    switch (t->get_type()) {
      case qdql_token_comma:
      case qdql_token_right_paren:
        add_column_info(name->get_str(), type);
        more = t->get_type() == qdql_token_comma;
        break;
      case qdql_token_kw_default: more = parse_default(in, name->get_str(), type); break;
      case qdql_token_kw_initially: more = parse_initially(in, name->get_str(), type); break;
      default:
        grammar_throw_fnc(__FILE__, __LINE__, "expected ',', ')' or 'DEFAULT' or 'INITIALLY'", in);
    }
    if (!more) return;
  }
}

bool qdql_table_imp::parse_initially(token_stream_of<qdql_token>& in, const qdql_name& name,
                                     cr_value_type type) {
  const qdgl_value initial = build_value_of_type(type, in);
  token_ptr t = next_token(in);
  if (is(t, qdql_token_comma) || is(t, qdql_token_right_paren)) {
    add_column_info(name, type, 0, qdgl_value(), 1, initial);
    return is(t, qdql_token_comma);
  }
  if (!is(t, qdql_token_kw_default))
    grammar_throw_fnc(__FILE__, __LINE__, "expected ',', ')' or 'DEFAULT'", in);
  const qdgl_value def = build_value_of_type(type, in);
  add_column_info(name, type, 1, def, 1, initial);
  t = next_token(in);
  if (is(t, qdql_token_comma)) return true;
  if (is(t, qdql_token_right_paren)) return false;
  grammar_throw_fnc(__FILE__, __LINE__, "expected ',' or ')'", in);
}

bool qdql_table_imp::parse_default(token_stream_of<qdql_token>& in, const qdql_name& name,
                                   cr_value_type type) {
  const qdgl_value def = build_value_of_type(type, in);
  token_ptr t = next_token(in);
  if (is(t, qdql_token_comma) || is(t, qdql_token_right_paren)) {
    add_column_info(name, type, 1, def, 0, qdgl_value());
    return is(t, qdql_token_comma);
  }
  if (!is(t, qdql_token_kw_initially))
    grammar_throw_fnc(__FILE__, __LINE__, "expected ',', ')' or 'INITIALLY'", in);
  const qdgl_value initial = build_value_of_type(type, in);
  add_column_info(name, type, 1, def, 1, initial);
  t = next_token(in);
  if (is(t, qdql_token_comma)) return true;
  if (is(t, qdql_token_right_paren)) return false;
  grammar_throw_fnc(__FILE__, __LINE__, "expected ',' or ')'", in);
}

qdql_table_imp& qdql_db::insert_table(token_stream_of<qdql_token>& in) {
  token_ptr name = next_token(in);
  if (!is(name, qdql_token_identifier))
    grammar_throw_fnc(__FILE__, __LINE__, "expected table identifier", in);
  token_ptr t = next_token(in);
  qdql_table_imp* table = nullptr;
  if (is(t, qdql_token_left_paren) || is(t, qdql_token_left_brace)) {
    push_token(in, t);
    table = new (std::nothrow) qdql_table_imp(name->get_str(), *this, in);
  } else if (is(t, qdql_token_colon)) {
    token_ptr base_name = next_token(in);
    if (!is(base_name, qdql_token_identifier))
      grammar_throw_fnc(__FILE__, __LINE__, "expected table identifier", in);
    qdql_table_imp& base = _tables[base_name->get_str()];
    table = new (std::nothrow) qdql_table_imp(name->get_str(), *this, base, in);
  } else {
    grammar_throw_fnc(__FILE__, __LINE__, "expected ':' or '(' or '{'", in);
  }
  if (!table) throw exc_not_enough_memory_t(__FILE__, __LINE__, "not enough memory");
  return *table;
}

// ---- timestamps --------------------------------------------------------

qdql_timestamp::qdql_timestamp(token_stream_of<qdql_token>& in) : qdql_timestamp() {
  stream_in(in);
}

void qdql_timestamp::stream_in(token_stream_of<qdql_token>& in) {
  const int64_t time = read_integer(in, INT64_MIN, INT64_MAX, "expected timestamp");
  const int64_t computer = read_integer(in, INT32_MIN, INT32_MAX, "expected computer id");
  const int64_t crc = read_integer(in, INT32_MIN, INT32_MAX, "expected crc");
  _time = time;
  _computer_id = static_cast<int32_t>(computer);
  _crc = static_cast<int32_t>(crc);
}

// ---- loading -----------------------------------------------------------

void qdql_db::load(token_stream_of<qdql_token>& in) {
  for (;;) {
    token_ptr t = next_token(in);
    if (is(t, qdql_token_semicolon)) break;
    push_token(in, t);
    insert_table(in);
  }
  replay_log(in);
  for (auto it = _tables.begin(); it != _tables.end(); ++it) it->init_columns_with_initial_values();
}

void qdql_db::replay_log(token_stream_of<qdql_token>& in) {
  // The statements are cut out of the file at their ";" first, so that a
  // statement cut short by a crash is never compiled as a shorter one.
  qdgl_input& input = in.get_input();
  std::string text;
  for (;;) {
    text.clear();
    const qdql_log_scan_result r = qdql_log_read_statement(input, text);
    if (r == qdql_log_end) return;
    if (r == qdql_log_unterminated) {
      qdlg_log_write(QDQL_LOG_UNTERMINATED_STATEMENT,
                     "qdql: unterminated statement at the end of the log of %s not executed: %s",
                     static_cast<const char*>(get_name()), trimmed(text.c_str()).c_str());
      return;
    }
    qdgl_input_str statement_input(text.c_str());
    stream_t statement_stream(statement_input, qdql_token_factory());
    qdql_pgm pgm(statement_stream);
    if (pgm.needs_args())
      grammar_throw_fnc(__FILE__, __LINE__, "logged statements should not require arguments", in);
    if (pgm.is_select())
      grammar_throw_fnc(__FILE__, __LINE__, "SELECT statements should not be in the log", in);
    std::unique_ptr<qdql_table_imp> result(pgm.exec(*this));
  }
}

void qdql_db::stream_out(qdgl_output& out) const {
  for (auto it = _tables.begin(); it != _tables.end(); ++it) it->stream_out(out);
  out << ";" << kCrLf;
}

void qdql_db::stream_in(token_stream_of<qdql_token>& in) {
  delete_members();
  for (;;) {
    token_ptr t = next_token(in);
    if (is(t, qdql_token_semicolon)) return;
    push_token(in, t);
    insert_table(in);
  }
}

// ---- the statement log -------------------------------------------------

void qdql_db::log(const qdql_name& text) {
  // White space around a statement means nothing to the reader, and the
  // ";" that ends the line is written here.
  std::string line = trimmed(text);
  if (!line.empty() && line.back() == ';') line = trimmed(line.substr(0, line.size() - 1).c_str());
  if (line.empty()) return;
  if (_log_damaged) throw exc_invalid_state_t(__FILE__, __LINE__, "exc_invalid_state");
  if (_log) {
    line += ";\r\n";
    write_log_line(line.data(), static_cast<unsigned>(line.size()));
  }
  ++_logged_count;
}

namespace {
// Writes all n bytes (the system may take them in parts), then syncs.
void write_all(qdgl_file& f, const char* data, unsigned n) {
  for (unsigned done = 0; done < n;) {
    const unsigned w = f.write(data + done, n - done);
    if (w == 0) throw exc_not_enough_disk_t(__FILE__, __LINE__, "exc_not_enough_disk");
    done += w;
  }
  f.flush();
}
}  // namespace

void qdql_db::write_log_line(const char* data, unsigned n) {
  const unsigned long start = _log->seek(0, qdgl_file::seek_end);
  try {
    write_all(*_log, data, n);
  } catch (...) {
    // Blank whatever part of the line reached the file, so that the next
    // append is not glued to it; the reader skips white space.
    try {
      const unsigned long end = _log->seek(0, qdgl_file::seek_end);
      if (end > start) {
        _log->seek(static_cast<long>(start), qdgl_file::seek_begin);
        const std::string blanks(end - start, ' ');
        write_all(*_log, blanks.data(), static_cast<unsigned>(blanks.size()));
      }
    } catch (...) {
      _log_damaged = true;
    }
    throw;
  }
}

// ---- tidying -----------------------------------------------------------

void qdql_db::open_log() {
  try {
    _log.reset(new qdgl_file(get_name(), qdgl_file::action_open_existing, qdgl_file::access_write,
                             qdgl_file::deny_write));
    _log->append();
  } catch (...) {
    // Without its log the database would take changes it cannot keep.
    _log.reset();
    _log_damaged = true;
    throw;
  }
}

void qdql_db::tidy(unsigned long id) {
  if (id != 0 && id == _last_tidy_id) return;
  if (is_transient()) return;
  const bool had_log = _log != nullptr;
  _log.reset();  // F must not be held open while it is replaced
  try {
    {
      qdgl_output_file out(_tidy_name, qdgl_output_file::mode_overwrite);
      stream_out(out);
      // On disk before the move: a crash then leaves the old file or the
      // new one whole, never an empty or partial F.
      out.flush_to_disk();
    }
    move_tidy_file(_tidy_name, get_name());
  } catch (...) {
    // Keep appending to the old file, which still holds the database; when
    // it cannot be reopened, refuse changes rather than lose them.
    if (had_log) {
      try {
        open_log();
      } catch (...) {}
    }
    throw;
  }
  open_log();
  _log_damaged = false;
  _logged_count = 0;
  if (id != 0) _last_tidy_id = id;
}
