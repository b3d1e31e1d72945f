// The system's message texts and FormatMessage's inserts.
#include "qdwin/message.h"

#include <gtest/gtest.h>

#include "qdwin/errors.h"

using namespace qdwin;

namespace {

// format_message takes the text of a code, fills in the inserts and ends it with "\r\n";
// message_text returns the bare text, without the line end.
TEST(Message, TextsAndInserts) {
  std::string out;
  ASSERT_TRUE(format_message(2, {}, &out));
  EXPECT_EQ(out, "The system cannot find the file specified.\r\n");
  EXPECT_STREQ(message_text(ERROR_BAD_NETPATH), "The network path was not found.");
  EXPECT_STREQ(message_text(ERROR_PRIVILEGE_NOT_HELD), "A required privilege is not held by the client.");
  EXPECT_STREQ(message_text(ERROR_NO_MORE_ITEMS), "No more data is available.");
  ASSERT_TRUE(format_message(ERROR_BAD_EXE_FORMAT, {"libjunk.so"}, &out));
  EXPECT_EQ(out, "libjunk.so is not a valid Win32 application.\r\n");
  ASSERT_TRUE(format_message(ERROR_BAD_EXE_FORMAT, {}, &out));  // a missing insert stays
  EXPECT_EQ(out, "%1 is not a valid Win32 application.\r\n");
  // The insert goes in as given: "123" appears after the text's own 0x, where a conversion from
  // decimal would have given 0x7b.
  ASSERT_TRUE(format_message(ERROR_MR_MID_NOT_FOUND, {"123", "System"}, &out));
  EXPECT_EQ(out, "The system cannot find message text for message number 0x123 in the message file "
                 "for System.\r\n");

  // Every code of the layers has a text.
  for (uint32_t code : {ERROR_NO_MORE_FILES, ERROR_BAD_NET_NAME, ERROR_MOD_NOT_FOUND, ERROR_PROC_NOT_FOUND,
                        ERROR_BAD_PATHNAME, ERROR_MORE_DATA, ERROR_DIRECTORY, ERROR_REGISTRY_IO_FAILED,
                        ERROR_KEY_DELETED, ERROR_NOT_ALL_ASSIGNED, ERROR_NO_SUCH_PRIVILEGE,
                        RPC_S_SERVER_UNAVAILABLE, ERROR_NOT_CONNECTED, NERR_InvalidComputer})
    EXPECT_NE(message_text(code), nullptr) << code;

  // An unknown code must leave the output untouched, so it is preset to a value that a cleared or
  // overwritten string would lose.
  out = "kept";
  EXPECT_FALSE(format_message(777777, {}, &out));
  EXPECT_EQ(get_last_error(), ERROR_MR_MID_NOT_FOUND);
  EXPECT_EQ(out, "kept");
  EXPECT_EQ(message_text(777777), nullptr);
}

// Inserts are strings, yet numeric forms convert them: "255" gives ff with !x! and 00FF with
// !04X!. %n breaks the line, and %0 ends the text there without the usual "\r\n". With four
// inserts %9 stays as written, and so does %12, which is read as number twelve and not as %1
// followed by a 2.
TEST(Message, InsertForms) {
  const std::vector<std::string> inserts = {"7", "255", "node2", "-3"};
  const struct {
    const char* text;
    const char* expected;
  } rows[] = {
      {"%1!u! of %2!x!", "7 of ff\r\n"},
      {"%2!04X!|%4!d!|%3!s!|%3", "00FF|-3|node2|node2\r\n"},
      {"100%% on %3%nnext", "100% on node2\r\nnext\r\n"},
      {"no break%0 ignored", "no break"},
      {"%9 and %12", "%9 and %12\r\n"},
      {"%1!lu!", "7\r\n"},
  };
  for (const auto& r : rows) EXPECT_EQ(format_message_string(r.text, inserts), r.expected) << r.text;
}

}  // namespace

