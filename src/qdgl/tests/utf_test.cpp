// Tests of UTF-16 <-> UTF-8 conversion: the table of forms both ways, lone
// surrogates, unchecked continuation bytes, cut sequences and overlong forms.
#include "qdgl_utf.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using u16 = std::vector<unsigned short>;

std::string utf8(const u16& units) {
  u16 z = units;
  z.push_back(0);
  const qdgl_ntarray_of<char, 0> s = qdgl_uni_to_qdgl_str(z.data());
  return std::string(s, s.length());
}

u16 utf16(const std::string& bytes) {
  const qdgl_ntarray_of<unsigned short, 0> w = qdgl_str_to_qdgl_uni(bytes.c_str());
  const unsigned short* p = w;
  return u16(p, p + w.length());
}

}  // namespace

TEST(Utf, RoundTripTable) {
  const struct {
    u16 units;
    std::string bytes;
  } rows[] = {
      {{}, ""},
      {{'a', 'B', '~'}, "aB~"},
      {{0x7F}, "\x7F"},
      {{0x80}, "\xC2\x80"},
      {{0xE9}, "\xC3\xA9"},
      {{0x7FF}, "\xDF\xBF"},
      {{0x800}, "\xE0\xA0\x80"},
      {{0x20AC}, "\xE2\x82\xAC"},
      {{0xFFFF}, "\xEF\xBF\xBF"},
      {{0xD800, 0xDC00}, "\xF0\x90\x80\x80"},
      {{0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
      {{0xDBFF, 0xDFFF}, "\xF4\x8F\xBF\xBF"},
      {{0xD800}, "\xED\xA0\x80"},  // lone high surrogate at the end
      {{0xD800, 'a'},
       "\xED\xA0\x80"
       "a"},                       // lone, followed by a letter
      {{0xDC00}, "\xED\xB0\x80"},  // lone low surrogate
      {{'n', 0xE9, 0x20AC, 0xD83D, 0xDE00}, "n\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(utf8(r.units), r.bytes);
    EXPECT_EQ(utf16(r.bytes), r.units);
  }
}

TEST(Utf, EmptyAndNull) {
  EXPECT_EQ(qdgl_uni_to_qdgl_str(nullptr).length(), 0u);
  const unsigned short empty[] = {0};
  EXPECT_EQ(qdgl_uni_to_qdgl_str(empty).length(), 0u);
  EXPECT_EQ(qdgl_str_to_qdgl_uni(qdgl_ntarray_of<char, 0>()).length(), 0u);
}

TEST(Utf, UncheckedBytes) {
  const struct {
    std::string bytes;
    u16 units;
  } rows[] = {
      {"\x80", {0x0080}},  // a stray continuation byte stands for itself
      {"\xBF"
       "a",
       {0x00BF, 'a'}},
      {"\xC3\x41", {0x0081}},          // the following byte is not tested
      {"\xF4\x90\x80\x80", {0xFFFD}},  // above U+10FFFF
      {"\xF8\x88\x80\x80\x80", {0xFFFD}},
      {"\xFC\x84\x80\x80\x80\x80", {0xFFFD}},
  };
  for (const auto& r : rows) EXPECT_EQ(utf16(r.bytes), r.units);
}

TEST(Utf, OverlongFormsGiveTheReplacementCharacter) {
  // Overlong forms would hide a 0 or an ASCII character inside a name.
  for (const std::string& bytes :
       {std::string("\xC0\x80"), std::string("\xC1\xBF"), std::string("\xC0\xAF"),
        std::string("\xE0\x80\x80"), std::string("\xE0\x9F\xBF"), std::string("\xF0\x80\x80\x80"),
        std::string("\xF0\x8F\xBF\xBF"), std::string("\xF8\x80\x80\x80\x80"),
        std::string("\xFC\x80\x80\x80\x80\x80")}) {
    EXPECT_EQ(utf16(bytes), u16{0xFFFD}) << bytes.size();
  }
  // The name goes on after the replacement.
  EXPECT_EQ(utf16("a\xC0\x80"
                  "b"),
            (u16{'a', 0xFFFD, 'b'}));
  // The shortest forms of the boundaries are kept.
  EXPECT_EQ(utf16("\xC2\x80"), u16{0x80});
  EXPECT_EQ(utf16("\xE0\xA0\x80"), u16{0x800});
  EXPECT_EQ(utf16("\xF0\x90\x80\x80"), (u16{0xD800, 0xDC00}));
}

TEST(Utf, CutSequencesThrow) {
  for (const std::string& bytes : {std::string("\xC3"), std::string("ab\xE2\x82"),
                                   std::string("\xF0\x9F\x98"), std::string("\xFC\x80")}) {
    try {
      utf16(bytes);
      ADD_FAILURE() << "converted " << bytes.size() << " bytes";
    } catch (const exc_unexpected_end_of_input_t& e) {
      EXPECT_STREQ(e.text, "exc_unexpected_end_of_input");
    }
  }
}

TEST(Utf, LongTextsAreLinear) {
  u16 units;
  std::string bytes;
  for (int i = 0; i < 200000; ++i) {
    units.push_back(0x20AC);
    bytes += "\xE2\x82\xAC";
  }
  EXPECT_EQ(utf8(units), bytes);
  EXPECT_EQ(utf16(bytes), units);
}
