// String tables, the safe formatter, code page 1252 and message records.
#include "meshpanel/texts.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

namespace meshpanel {

// The table files, compiled in (string_tables.cpp, made by the build).
extern const char* const kStringTable1031;
extern const char* const kStringTable1033;
extern const char* const kStringTable1034;
extern const char* const kStringTable1036;
extern const char* const kStringTable1040;
extern const char* const kStringTable1041;

namespace {

using Table = std::map<uint32_t, std::string>;

// A backslash before any character other than n, r or t yields that character, so a doubled
// backslash gives one. A lone backslash at the end is kept.
std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char c = s[++i];
      out += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Each entry is a decimal id, a tab and the text. Blank lines, lines starting with '#' and lines
// without a tab or a purely numeric id are skipped; a repeated id keeps its last text.
Table parse(const char* data) {
  Table t;
  std::string_view all(data);
  while (!all.empty()) {
    size_t end = all.find('\n');
    std::string_view line = all.substr(0, end);
    all = end == std::string_view::npos ? std::string_view() : all.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    uint32_t id = 0;
    // A line that starts with a tab has no id and must not be stored as id 0.
    bool ok = tab > 0;
    for (size_t i = 0; i < tab; ++i) {
      if (line[i] < '0' || line[i] > '9') ok = false;
      else id = id * 10 + static_cast<uint32_t>(line[i] - '0');
    }
    // Only the first tab separates, so later ones belong to the text. Unescaping comes after the
    // split, so an escaped newline can't end the entry.
    if (ok) t[id] = unescape(line.substr(tab + 1));
  }
  return t;
}

struct Tables {
  Table by_lang[6];
};

// Any language without a table of its own gets slot 1, English. The numbers must match the order
// of data[] in tables().
int slot_of(int primary) {
  switch (primary) {
    case kLangGerman: return 0;
    case kLangSpanish: return 2;
    case kLangFrench: return 3;
    case kLangItalian: return 4;
    case kLangJapanese: return 5;
    default: return 1;
  }
}

// Parsed once; never destroyed (worker threads may trace during exit).
const Tables& tables() {
  // The static initialiser runs once even if several threads arrive together.
  static const Tables* t = [] {
    auto* n = new Tables;
    const char* const data[6] = {kStringTable1031, kStringTable1033, kStringTable1034,
                                 kStringTable1036, kStringTable1040, kStringTable1041};
    for (int i = 0; i < 6; ++i) n->by_lang[i] = parse(data[i]);
    return n;
  }();
  return *t;
}

std::atomic<int> g_language{kLangEnglish};

}  // namespace

void SetLanguage(int primary) {
  // An unsupported language is stored as English, so that Language() agrees with the table in use.
  // MessageText relies on this when it compares with kLangEnglish.
  g_language = slot_of(primary) == 1 ? kLangEnglish : primary;
}
int Language() { return g_language; }

// Looks in the language's own table, then in the English one; null when neither has the id. The
// pointer stays valid until the process ends, as the tables are never changed or freed.
const char* LoadStringIn(int primary, uint32_t id) {
  const Tables& t = tables();
  const Table& own = t.by_lang[slot_of(primary)];
  auto it = own.find(id);
  if (it != own.end()) return it->second.c_str();
  it = t.by_lang[1].find(id);
  return it == t.by_lang[1].end() ? nullptr : it->second.c_str();
}

const char* LoadString(uint32_t id) { return LoadStringIn(Language(), id); }

// --- Formatter ---------------------------------------------------------------

namespace {

// One conversion of a text: its form ("%-5ld") and its letter.
struct Conversion {
  std::string form;  // from '%' through the letter, length modifiers removed
  char letter = 0;
};

// Parses the conversion at text[i] ('%'); returns the index after it.
size_t parse_conversion(std::string_view text, size_t i, Conversion* c) {
  size_t j = i + 1;
  // The form stops before the letter, which render() appends with a length of its own. "%-5ld"
  // gives form "%-5" and letter 'd'. The size limits below bound the digits copied.
  c->form = "%";
  while (j < text.size() && std::strchr("-+ #0", text[j])) c->form += text[j++];
  while (j < text.size() && text[j] >= '0' && text[j] <= '9' && c->form.size() < 8) c->form += text[j++];
  if (j < text.size() && text[j] == '.') {
    c->form += text[j++];
    while (j < text.size() && text[j] >= '0' && text[j] <= '9' && c->form.size() < 12) c->form += text[j++];
  }
  while (j < text.size() && std::strchr("hlLqjzt", text[j])) ++j;
  // A text that ends inside a conversion gives letter 0. The returned index is past the '%' even
  // then, so the callers' loops advance.
  c->letter = j < text.size() ? text[j] : 0;
  return j < text.size() ? j + 1 : j;
}

// The test for 0 is needed because strchr also finds the terminating NUL.
bool is_number_letter(char c) { return c && std::strchr("diuxXoc", c); }

std::string render(const Conversion& c, const TextArg& a) {
  char buf[256];
  if (c.letter == 's') {
    std::string s = a.is_text ? a.text : std::to_string(a.number);
    // Width and precision applied by hand: the text may hold anything.
    std::string out = s;
    size_t dot = c.form.find('.');
    if (dot != std::string::npos) {
      size_t prec = static_cast<size_t>(std::atoi(c.form.c_str() + dot + 1));
      if (out.size() > prec) out.resize(prec);
    }
    // Skips the flags to reach the width. With "%-5.2s", "abc" is first cut to "ab" and then
    // padded to five bytes with blanks on the right.
    size_t k = 1;
    bool left = false;
    while (k < c.form.size() && std::strchr("-+ #0", c.form[k])) left |= c.form[k++] == '-';
    size_t width = static_cast<size_t>(std::atoi(c.form.c_str() + k));
    if (out.size() < width) {
      if (left) out.append(width - out.size(), ' ');
      else out.insert(0, width - out.size(), ' ');
    }
    return out;
  }
  // A text given to a numeric conversion prints as 0; the opposite case, a number for 's', prints
  // in decimal above.
  int64_t n = a.is_text ? 0 : a.number;
  std::string form = c.form;
  if (c.letter == 'c') {
    form += 'c';
    std::snprintf(buf, sizeof buf, form.c_str(), static_cast<int>(static_cast<unsigned char>(n)));
  } else if (c.letter == 'd' || c.letter == 'i') {
    form += "lld";
    // The value is narrowed to 32 bits, then widened to match "lld": 4294967295 prints as -1.
    std::snprintf(buf, sizeof buf, form.c_str(), static_cast<long long>(static_cast<int32_t>(n)));
  } else {
    form += "ll";
    form += c.letter;
    // Going through uint32_t keeps the sign from spreading to 64 bits: -1 with 'x' prints
    // ffffffff.
    std::snprintf(buf, sizeof buf, form.c_str(), static_cast<unsigned long long>(static_cast<uint32_t>(n)));
  }
  return buf;
}

}  // namespace

// Arguments are taken in order. A conversion without an argument prints nothing, and surplus
// arguments are ignored. Inserted text isn't scanned again, so a '%' inside it stays as it is.
std::string Format(std::string_view text, const std::vector<TextArg>& args, size_t limit) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < text.size() && out.size() < limit;) {
    if (text[i] != '%') {
      out += text[i++];
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '%') {
      out += '%';
      i += 2;
      continue;
    }
    Conversion c;
    size_t after = parse_conversion(text, i, &c);
    if (c.letter == 's' || is_number_letter(c.letter)) {
      if (next < args.size()) out += render(c, args[next]);
      ++next;
    } else {
      // No argument is used up here; a single '%' at the end of the text is also copied this way.
      out.append(text.substr(i, after - i));  // not a conversion: as written
    }
    i = after;
  }
  // The last piece may overshoot: with a limit of 10, 8 bytes plus a 5-byte argument make 13, cut
  // back to 10.
  if (out.size() > limit) out.resize(limit);
  return out;
}

std::string FormatId(uint32_t id, const std::vector<TextArg>& args) {
  const char* t = LoadString(id);
  return t ? Format(t, args) : std::string();
}

// --- Code page 1252 ----------------------------------------------------------

namespace {

// The characters of 0x80 to 0x9F (0: none).
const char32_t kHigh[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                            0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                            0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                            0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Returns -1 for a character the code page lacks. The euro sign, 0x20AC, is entry 0 of kHigh and
// gives 0x80.
int byte_of(char32_t c) {
  if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return static_cast<int>(c);
  for (int i = 0; i < 32; ++i)
    if (kHigh[i] && kHigh[i] == c) return 0x80 + i;
  return -1;
}

char32_t char_of(unsigned char b) {
  if (b >= 0x80 && b < 0xA0) return kHigh[b - 0x80];
  return b;
}

// Decodes one UTF-8 character; false for a malformed sequence.
bool next_char(std::string_view s, size_t* i, char32_t* c) {
  unsigned char b = static_cast<unsigned char>(s[*i]);
  // The leading bits tell how many continuation bytes follow; a stray continuation byte gives -1.
  // On failure neither i nor c is changed.
  int extra = b < 0x80 ? 0 : (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : -1;
  if (extra < 0) return false;
  char32_t v = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k <= extra; ++k) {
    if (*i + static_cast<size_t>(k) >= s.size()) return false;
    unsigned char n = static_cast<unsigned char>(s[*i + static_cast<size_t>(k)]);
    if ((n & 0xC0) != 0x80) return false;
    v = (v << 6) | (n & 0x3F);
  }
  *i += static_cast<size_t>(extra) + 1;
  *c = v;
  return true;
}

// Three bytes are enough, since the largest character in kHigh is 0x2122. 0x20AC becomes E2 82 AC.
void append_utf8(std::string* out, char32_t c) {
  if (c < 0x80) {
    *out += static_cast<char>(c);
  } else if (c < 0x800) {
    *out += static_cast<char>(0xC0 | (c >> 6));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *out += static_cast<char>(0xE0 | (c >> 12));
    *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::string FromAnsi(std::string_view bytes) {
  std::string out;
  for (char ch : bytes) {
    // A byte without a character becomes '?', and so does a zero byte.
    char32_t c = char_of(static_cast<unsigned char>(ch));
    append_utf8(&out, c ? c : U'?');
  }
  return out;
}

// Returns 1 only if the whole text fits and converts back to the same bytes. An unmappable
// character is written as '?' and conversion goes on, so the buffer can hold text although the
// result is 0.
int ToAnsi(int code_page, std::string_view text, char* buffer, size_t size) {
  if (!buffer || size == 0) return 0;
  // Clearing first leaves the buffer terminated on every later return.
  std::memset(buffer, 0, size);
  if (code_page != kProtocolCodePage) return 0;
  size_t n = 0;
  bool ok = true;
  for (size_t i = 0; i < text.size();) {
    char32_t c = 0;
    if (!next_char(text, &i, &c)) return 0;
    int b = byte_of(c);
    if (b < 0 || b == 0) ok = false;
    if (n + 1 >= size) return 0;  // the byte and the NUL must fit
    buffer[n++] = static_cast<char>(b < 0 ? '?' : b);
  }
  if (!ok) return 0;
  // Converting back also refuses overlong UTF-8, which next_char accepts: C0 AF decodes to "/",
  // which differs from the input bytes.
  return FromAnsi(std::string_view(buffer, n)) == text ? 1 : 0;
}

// --- Message records ---------------------------------------------------------

std::string MessageText(const fsd::MessageRecord& record) {
  const std::string not_found = FormatId(62004, {static_cast<int64_t>(record.id)});
  const char* t = LoadString(record.id);
  // argc is checked before it is used, as it comes with the record and args has a fixed size.
  if (!t || record.argc > static_cast<uint32_t>(fsd::kMaxMessageArgs)) return not_found;
  std::string_view text(t);
  // The placeholders, in order.
  std::vector<char> letters;
  // This walk must split the text exactly as Format does, so that argument k meets placeholder k.
  for (size_t i = 0; i < text.size();) {
    if (text[i] != '%') {
      ++i;
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '%') {
      i += 2;
      continue;
    }
    Conversion c;
    i = parse_conversion(text, i, &c);
    // Letters that Format would copy unchanged are recorded too. They accept no argument kind
    // below, so such a text ends as not_found.
    letters.push_back(c.letter);
  }
  if (letters.size() != record.argc) return not_found;
  std::vector<TextArg> args;
  for (size_t k = 0; k < letters.size(); ++k) {
    const fsd::MessageArg& a = record.args[k];
    const char l = letters[k];
    const bool wants_text = l == 's';
    const bool wants_number = is_number_letter(l);
    if (a.kind == fsd::kArgString || a.kind == fsd::kArgEnglishString) {
      if (!wants_text) return not_found;
      std::string s = FromAnsi(fsd::text_of(reinterpret_cast<const char*>(a.value), sizeof a.value));
      // An English-only string is blanked in other languages; its empty argument stays so that the
      // following ones keep their places.
      if (a.kind == fsd::kArgEnglishString && Language() != kLangEnglish) s.clear();
      args.emplace_back(std::move(s));
    } else if (a.kind == fsd::kArgChar) {
      if (!wants_number) return not_found;
      args.emplace_back(static_cast<int64_t>(a.value[0]));
    } else {
      if (!wants_number) return not_found;
      // The value is stored low byte first: 2C 01 00 00 is 300, and FF FF FF FF becomes -1 through
      // the int32_t cast.
      uint32_t v = static_cast<uint32_t>(a.value[0]) | static_cast<uint32_t>(a.value[1]) << 8 |
                   static_cast<uint32_t>(a.value[2]) << 16 | static_cast<uint32_t>(a.value[3]) << 24;
      args.emplace_back(static_cast<int64_t>(static_cast<int32_t>(v)));
    }
  }
  std::string out = Format(text, args);
  return out.empty() ? not_found : out;
}

}  // namespace meshpanel
