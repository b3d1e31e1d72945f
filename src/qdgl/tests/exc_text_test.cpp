// The stream side of exceptions, in each build.
#include <gtest/gtest.h>

#include <string>

#include "qdgl_exc.h"
#include "qdgl_input.h"
#include "qdgl_output.h"

namespace {

// Hands the token error an input stream rather than a text, so the message can only come from what
// the stream still holds. The text is copied into the returned string while the exception is still
// alive.
std::string invalid_token_text(const char* input) {
  qdgl_input_str in(input);
  try {
    token_throw_fnc("lexer.cpp", 7, in);
  } catch (const exc_invalid_token_t& e) {
    EXPECT_EQ(e.code, 0x20030010u);
    return e.text;
  }
  ADD_FAILURE() << "no exception";
  return {};
}

TEST(ExcText, InvalidTokenShowsTheInputAtHand) {
  exc_t::be_quiet(true);
  EXPECT_EQ(invalid_token_text("abc"), "Invalid token found near: <abc>");
  EXPECT_EQ(invalid_token_text(""), "Invalid token found near: <>");
  const std::string hundred(100, 'x');
  EXPECT_EQ(invalid_token_text(hundred.c_str()),
            "Invalid token found near: <" + std::string(80, 'x') + " ...>");
  // Exactly 80 characters already bring the " ..." mark, although nothing is cut off; the mark
  // therefore does not prove that more input follows.
  const std::string eighty(80, 'y');
  EXPECT_EQ(invalid_token_text(eighty.c_str()), "Invalid token found near: <" + eighty + " ...>");
}

TEST(ExcText, TextFormNamesFileLineCodeAndText) {
  exc_t::be_quiet(true);
  exc_does_not_exist_t e("src/it's.cpp", 12, "no such table");
  qdgl_ntarray_of<char, 0> out;
  {
    // The inner block ends the stream's life before out is read below.
    qdgl_output_str s(out);
    s << e;
  }
  const std::string text(static_cast<const char*>(out));
#if defined(QDGL_BUILD_CORE)
  // The quote inside the file name comes out doubled, and the code is decimal: 537067554 is
  // 0x20030022.
  EXPECT_EQ(text, "exc 'src/it''s.cpp' 12 537067554 'no such table'");
#else
  // The compatibility build's number and quoting formats add their blanks.
  EXPECT_EQ(text.substr(0, 4), "exc ");
  EXPECT_NE(text.find("'src/it''s.cpp'"), std::string::npos);
  EXPECT_NE(text.find("12"), std::string::npos);
  EXPECT_NE(text.find("537067554"), std::string::npos);
  EXPECT_NE(text.find("'no such table'"), std::string::npos);
#endif
}

}  // namespace
