// The service commands' texts: sc's blocks and failure lines, its option
// pairs, net's messages and its log line.
#include "svc_text.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace svc_text;

TEST(SvcText, StatusBlockReadsAsScPrintsIt) {
  status_view v;
  v.name = "stub";
  v.type = 0x10;
  v.state = 4;
  // Bit 0x1 accepts stop and 0x4 accepts shutdown. The pause bit 0x2 is left out, so the middle
  // word must read NOT_PAUSABLE.
  v.controls = 0x1 | 0x4;
  // 1066 is the Win32 code saying that the service's own exit code counts, hence specific_exit
  // beside it. Exit codes print in decimal and then hex (1066 is 0x42a), the wait hint in hex only
  // (2000 is 0x7d0).
  v.win32_exit = 1066;
  v.specific_exit = 7;
  v.wait_hint = 2000;
  EXPECT_EQ(status_block(v),
            "SERVICE_NAME: stub\n"
            "        TYPE               : 10  WIN32_OWN_PROCESS\n"
            "        STATE              : 4  RUNNING\n"
            "                                (STOPPABLE, NOT_PAUSABLE, ACCEPTS_SHUTDOWN)\n"
            "        WIN32_EXIT_CODE    : 1066  (0x42a)\n"
            "        SERVICE_EXIT_CODE  : 7  (0x7)\n"
            "        CHECKPOINT         : 0x0\n"
            "        WAIT_HINT          : 0x7d0\n");
  // The same view is used again, so fields not set here keep their values. The first block had no
  // DISPLAY_NAME line because the name was still empty.
  v.display_name = "The Stub";
  v.type = 0x20;
  v.state = 1;
  // The reverse of the first mask: with only the pause bit set, each of the three words shows its
  // other form.
  v.controls = 0x2;
  const std::string s = status_block(v);
  EXPECT_NE(s.find("SERVICE_NAME: stub\nDISPLAY_NAME: The Stub\n"), std::string::npos) << s;
  EXPECT_NE(s.find(": 20  WIN32_SHARE_PROCESS\n"), std::string::npos) << s;
  EXPECT_NE(s.find(": 1  STOPPED\n"), std::string::npos) << s;
  EXPECT_NE(s.find("(NOT_STOPPABLE, PAUSABLE, IGNORES_SHUTDOWN)"), std::string::npos) << s;
}

TEST(SvcText, ConfigBlockListsEachDependency) {
  config_view c;
  c.name = "B";
  c.type = 0x10;
  c.start = 2;
  c.error_control = 1;
  c.binary_path = "C:\\bin\\svcstub.exe";
  c.display_name = "B";
  c.start_name = "LocalSystem";
  // Two entries show the layout: the first stands beside the label, the second on a line of its
  // own with a blank label. The load order group stays empty, and its line is still printed.
  c.dependencies = {"A", "C"};
  EXPECT_EQ(config_block(c),
            "SERVICE_NAME: B\n"
            "        TYPE               : 10  WIN32_OWN_PROCESS\n"
            "        START_TYPE         : 2   AUTO_START\n"
            "        ERROR_CONTROL      : 1   NORMAL\n"
            "        BINARY_PATH_NAME   : C:\\bin\\svcstub.exe\n"
            "        LOAD_ORDER_GROUP   : \n"
            "        TAG                : 0\n"
            "        DISPLAY_NAME       : B\n"
            "        DEPENDENCIES       : A\n"
            "                           : C\n"
            "        SERVICE_START_NAME : LocalSystem\n");
}

TEST(SvcText, NamesOfNumbersOutsideTheirTablesAreEmpty) {
  // 0x110 is 0x10 with the interactive flag 0x100, which is named after the base type instead of
  // making the number unknown.
  EXPECT_EQ(type_name(0x110), "WIN32_OWN_PROCESS (interactive)");
  EXPECT_EQ(type_name(0x40), "");
  EXPECT_STREQ(state_name(7), "PAUSED");
  EXPECT_STREQ(state_name(8), "");
  // States begin at 1, so a lookup has to guard the low end as well as the high one.
  EXPECT_STREQ(state_name(0), "");
  EXPECT_STREQ(start_name(4), "DISABLED");
  EXPECT_STREQ(start_name(5), "");
  EXPECT_STREQ(error_control_name(3), "CRITICAL");
  EXPECT_STREQ(error_control_name(4), "");
}

TEST(SvcText, FailuresCarryTheNumberAndTheSystemsText) {
  EXPECT_EQ(sc_success("CreateService"), "[SC] CreateService SUCCESS\n");
  EXPECT_EQ(sc_failure("OpenService", 1060),
            "[SC] OpenService FAILED 1060:\n\n"
            "The specified service does not exist as an installed service.\n\n");
  // A number without a text still names itself.
  EXPECT_EQ(sc_failure("StartService", 99999), "[SC] StartService FAILED 99999:\n\n");
}

TEST(SvcText, OptionPairs) {
  service_options o;
  std::string why;
  // Mixes the accepted forms: option and value as two words, both in one word (type=share), and an
  // option name in capitals.
  ASSERT_TRUE(parse_options({"binPath=", "C:\\bin\\svcstub.exe", "START=", "auto", "type=share",
                             "depend=", "A/B", "DisplayName=", "The Stub", "obj=", "LocalSystem",
                             "password=", "secret", "error=", "severe"},
                            &o, &why))
      << why;
  EXPECT_TRUE(o.has_binary && o.has_start && o.has_type && o.has_depend && o.has_display &&
              o.has_account && o.has_password && o.has_error);
  EXPECT_FALSE(o.has_group);
  EXPECT_EQ(o.binary_path, "C:\\bin\\svcstub.exe");
  EXPECT_EQ(o.start, 2u);
  EXPECT_EQ(o.type, 0x20u);
  EXPECT_EQ(o.error_control, 2u);
  // The length is given because a plain literal would end at its first NUL. The five bytes are A,
  // NUL, B, NUL and the closing NUL.
  EXPECT_EQ(o.dependencies, std::string("A\0B\0\0", 5));
  EXPECT_EQ(o.display_name, "The Stub");
  EXPECT_EQ(o.account, "LocalSystem");

  service_options none;
  // A lone slash names no service, yet has_depend is set, which tells an emptied list from an
  // option that was not given.
  ASSERT_TRUE(parse_options({"depend=", "/"}, &none, &why)) << why;
  EXPECT_TRUE(none.has_depend);
  EXPECT_EQ(none.dependencies, std::string("\0", 1));

  struct bad {
    std::vector<std::string> words;
    const char* reason;
  } const kBad[] = {
      {{"start=", "sometimes"}, "start= is"},
      {{"type=", "odd"}, "type= is"},
      {{"error=", "loud"}, "error= is"},
      {{"binPath="}, "has no value"},
      {{"colour=", "red"}, "unknown option colour="},
      {{"auto"}, "is not an option"},
  };
  // Each case gets fresh options and a cleared reason, so text left by the case before cannot
  // satisfy the search.
  for (const auto& b : kBad) {
    service_options x;
    why.clear();
    EXPECT_FALSE(parse_options(b.words, &x, &why)) << b.reason;
    EXPECT_NE(why.find(b.reason), std::string::npos) << why;
  }
}

TEST(SvcText, NetMessages) {
  EXPECT_EQ(net_starting("Stub"), "The Stub service is starting.");
  EXPECT_EQ(net_started("Stub"), "The Stub service was started successfully.");
  EXPECT_EQ(net_stopping("Stub"), "The Stub service is stopping.");
  EXPECT_EQ(net_stopped("Stub"), "The Stub service was stopped successfully.");
  EXPECT_EQ(net_failure(1060, "x"),
            "The service name is invalid.\n\nMore help is available by typing NET HELPMSG "
            "2185.\n\n");
  EXPECT_EQ(net_failure(1056, "x"),
            "The requested service has already been started.\n\nMore help is available by "
            "typing NET HELPMSG 2182.\n\n");
  // Of the three errors net words itself, this one puts the service's name in its text; 1060 and
  // 1056 leave the argument out.
  EXPECT_EQ(net_failure(1062, "Stub"),
            "The Stub service is not started.\n\nMore help is available by typing NET HELPMSG "
            "3521.\n\n");
  EXPECT_EQ(net_failure(5, "x"), "System error 5 has occurred.\n\nAccess is denied.\n\n");
  // With 1066 the service's own code 42 is shown and 1066 is not. Another nonzero code, such as
  // 1067 below, gives the system's text, and 0 leads to help message 3534.
  EXPECT_EQ(net_not_started("Stub", 1066, 42),
            "The Stub service could not be started.\n\nA service specific error occurred: "
            "42.\n\nMore help is available by typing NET HELPMSG 3547.\n\n");
  EXPECT_EQ(net_not_started("Stub", 1067, 0),
            "The Stub service could not be started.\n\nA system error has occurred.\n\nSystem "
            "error 1067 has occurred.\n\nThe process terminated unexpectedly.\n\n");
  EXPECT_NE(net_not_started("Stub", 0, 0).find("HELPMSG 3534"), std::string::npos);
}

TEST(SvcText, NetLogLineReadsBackWordByWord) {
  EXPECT_EQ(net_log_line({"start", "crashnt"}), "start crashnt");
  // The second word has a space and quotes, so it is wrapped and each inner quote doubled. The
  // empty word becomes a bare pair of quotes, or it would vanish between the spaces when read
  // back.
  EXPECT_EQ(net_log_line({"stop", "My \"Svc\"", ""}), "stop \"My \"\"Svc\"\"\" \"\"");
  // A line break in a word cannot split the log line.
  EXPECT_EQ(net_log_line({"start", "a\nb"}), "start \"a b\"");
}

}  // namespace
