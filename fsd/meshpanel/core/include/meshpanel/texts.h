// The switch console's texts: the string tables of its six languages, the
// safe formatter every message goes through, the conversion of texts to
// and from the protocol's 8-bit code page, and the text of a message
// record that an ERROR message or an enclosure alert carries.
//
// Texts are UTF-8 inside the console; protocol fields are code page 1252
// (the one place that says so is kProtocolCodePage).  The tables are data
// (fsd/meshpanel/strings/<language>.txt, compiled in): ids are the
// interface, since traces carry them and message records name them.
//
// Threads: any thread.  The language is process-wide (the console sets it
// once, at start, before its threads run).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "fsd/fsd_protocol.h"

namespace meshpanel {

// Primary language identifiers of the six tables.
enum : int {
  kLangGerman = 7,
  kLangEnglish = 9,
  kLangSpanish = 10,
  kLangFrench = 12,
  kLangItalian = 16,
  kLangJapanese = 17,
};

// The table in use: primary language 7, 9, 10, 12, 16 or 17; any other
// value selects English.  The console's "thread locale".
void SetLanguage(int primary);
int Language();  // the primary language of the table in use (9 by default)

// The text of an id in the table in use (an id the table lacks is looked up
// in English); null when no table has it.
const char* LoadString(uint32_t id);
// The same in one language's table (an unknown language: English).
const char* LoadStringIn(int primary, uint32_t id);

// One argument of a text: a number or a string.
struct TextArg {
  bool is_text = false;
  int64_t number = 0;
  std::string text;
  TextArg() = default;
  template <class N, class = std::enable_if_t<std::is_integral_v<N>>>
  TextArg(N n) : number(static_cast<int64_t>(n)) {}  // NOLINT: implicit, as printf's arguments
  TextArg(const char* s) : is_text(true), text(s ? s : "") {}        // NOLINT
  TextArg(std::string s) : is_text(true), text(std::move(s)) {}      // NOLINT
  TextArg(std::string_view s) : is_text(true), text(s) {}            // NOLINT
};

// printf of a text with its arguments, never reading past them: %d %i %u
// %ld %x %X %c %s %% (with flags, width and precision), taken in order.  A
// conversion whose argument is missing writes nothing; a number given to
// %s is written in decimal, a string given to a number conversion as 0.
// The result is cut to limit bytes.
std::string Format(std::string_view text, const std::vector<TextArg>& args,
                   size_t limit = 1000);
// The string of id formatted with its arguments; empty when there is none.
std::string FormatId(uint32_t id, const std::vector<TextArg>& args);

// --- Code page of the protocol ---------------------------------------------

inline constexpr int kProtocolCodePage = 1252;

// ToAnsi: clears the whole buffer (size bytes), converts text (UTF-8) to the
// code page and returns 1 only when every character has an equivalent
// (one byte each), the result and its NUL fit and the bytes convert back to
// the same text; 0 otherwise (the buffer holds what was converted).  Only
// kProtocolCodePage is known; another code page converts nothing (0).
int ToAnsi(int code_page, std::string_view text, char* buffer, size_t size);
// The UTF-8 text of code-page bytes (a protocol field's text_of()).
std::string FromAnsi(std::string_view bytes);

// --- Message records ---------------------------------------------------------

// MessageText: the text of a message record (id, argument count, up to four
// arguments of a kind and 32 value bytes).  Each placeholder of the id's
// text takes the argument of its place by the argument's kind: 1 and 2 (and
// any kind above 5) a 32-bit integer for %d %i %u %x %X %c; 3 the value's
// first byte for %c; 4 a string read within its 32 bytes for %s; 5 the same,
// but empty unless the language is English.  A conversion that does not take
// its argument's kind, a count that differs from the placeholders (or above
// 4), an id without text or an empty result give 62004 with the id.
std::string MessageText(const fsd::MessageRecord& record);

}  // namespace meshpanel
