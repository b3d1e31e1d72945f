// The core wrapper's warning count, "qdgl.log" prefix and quiet end.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "qdgl_gs_trc.h"
#include "qdtest.h"

namespace {

// Exercises the core trace wrapper: a process-wide warning counter, the log prefix stream, the
// formatting of exception words, the mapping of signals to exception codes, and the quiet end of a
// faulting process. The counter, the log file and the installed flag are state of the whole
// process, so the counter tests compare against a starting value. Real faults are raised in a
// separate child program whose output is captured in a file and matched record by record, which
// leaves the test process running and its own handlers uninstalled.
TEST(GsWarning, FailedChecksAreCountedPassedOnesNot) {
  qdgl_gs_warning& w = qdgl_gs_warning::warning();
  EXPECT_EQ(&w, &qdgl_gs_warning::warning());
  const unsigned long before = w.get();
  EXPECT_TRUE(qdgl_gs_check(true, "held"));
  EXPECT_EQ(w.get(), before);
  // Trace bit 0x4 is clear here (no trace buffer): still counted.
  EXPECT_FALSE(qdgl_gs_check(false, "!is_full()"));
  EXPECT_EQ(w.get(), before + 1);
  w.log();
  EXPECT_EQ(w.get(), before + 2);
}

TEST(GsWarning, NoCountIsLostAcrossThreads) {
  qdgl_gs_warning& w = qdgl_gs_warning::warning();
  const unsigned long before = w.get();
  std::vector<std::thread> threads;
  // Four threads of 10000 calls must add exactly 40000; an increment that was not atomic could
  // lose some when threads overlap.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 10000; ++i) qdgl_gs_warning::warning().log();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(w.get(), before + 40000);
}

TEST(GsLog, FirstPrefixReplacesAnOlderLogLaterOnesAppend) {
  // The older text shows the replacement, which needs this to be the process's first use of the
  // prefix; an earlier one would leave this text in place and fail the comparison.
  ASSERT_TRUE(qdtest::write_file("qdgl.log", "an older log that must go\r\n"));
  gstrc_preffix("qdgl_gs_pipe.cpp", 42) << " first\r\n";
  gstrc_preffix("x.cpp", -3) << " second\r\n";
  // With nothing streamed after it, the prefix ends at the number, so the space before "first" and
  // "second" comes from the streamed text.
  gstrc_preffix("x.cpp", 7).flush();
  EXPECT_EQ(qdtest::read_file("qdgl.log"),
            "Trace qdgl_gs_pipe.cpp 42 first\r\nTrace x.cpp -3 second\r\nTrace x.cpp 7");
}

TEST(GsException, TextIsFormattedAsTheTraceGivesIt) {
  // The longest row, with three eight-digit values, takes 64 characters and a terminator, so 80
  // bytes hold it.
  char text[80];
  struct {
    qdgl_gs_exception_words w;
    const char* want;
  } const table[] = {
      {{0xC0000005u, 0, 0x401a2bu}, "Exception: Code: 0xc0000005  Flags: 0x0  Addr: 0x401a2b"},
      {{0xE06D7363u, 1, 0}, "Exception: Code: 0xe06d7363  Flags: 0x1  Addr: 0x0"},
      {{0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu},
       "Exception: Code: 0xffffffff  Flags: 0xffffffff  Addr: 0xffffffff"},
  };
  for (const auto& c : table) {
    const unsigned n = qdgl_gs_format_exception(text, c.w);
    EXPECT_STREQ(text, c.want);
    EXPECT_EQ(n, strlen(c.want));
  }
}

TEST(GsException, SignalsTakeTheWindowsExceptionCodes) {
  struct {
    int signal, si_code;
    uint32_t code;
  } const table[] = {
      {SIGSEGV, SEGV_MAPERR, 0xC0000005u}, {SIGSEGV, SEGV_ACCERR, 0xC0000005u},
      {SIGILL, ILL_ILLOPC, 0xC000001Du},   {SIGILL, ILL_PRVOPC, 0xC0000096u},
      {SIGFPE, FPE_INTDIV, 0xC0000094u},   {SIGFPE, FPE_INTOVF, 0xC0000095u},
      {SIGFPE, FPE_FLTDIV, 0xC000008Eu},   {SIGBUS, BUS_ADRALN, 0x80000002u},
      {SIGBUS, BUS_ADRERR, 0xC0000006u},
  };
  for (const auto& c : table) {
    // The signal alone does not decide the code: SIGILL gives 0xC000001D for ILL_ILLOPC but
    // 0xC0000096 for ILL_PRVOPC.
    const qdgl_gs_exception_words w = qdgl_gs_exception_for_signal(c.signal, c.si_code, 0x1234);
    EXPECT_EQ(w.code, c.code) << c.signal << "/" << c.si_code;
    EXPECT_EQ(w.flags, 0u);
    EXPECT_EQ(w.address, 0x1234u);
  }
}

// A faulting process traces the exception between the filter's entry and
// exit records and ends quietly, with nothing else on its output.
TEST(GsQuietEnd, FaultsAreTracedAndTheProcessEnds) {
  struct {
    const char* what;
    int status;
    // Fault addresses vary between runs, so those rows stop at "0x"; the terminate row has a fixed
    // zero address and is matched through its newline.
    const char* code;
  } const table[] = {
      {"segv", 128 + SIGSEGV, "Code: 0xc0000005  Flags: 0x0  Addr: 0x"},
      {"fpe", 128 + SIGFPE, "Code: 0xc0000094  Flags: 0x0  Addr: 0x"},
      {"ill", 128 + SIGILL, "Code: 0xc000001d  Flags: 0x0  Addr: 0x"},
      {"bus", 128 + SIGBUS, "Code: 0xc0000006  Flags: 0x0  Addr: 0x"},
      {"terminate", 128 + SIGABRT, "Code: 0xe06d7363  Flags: 0x1  Addr: 0x0\n"},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.what);
    const std::string out = std::string("fault-") + c.what + ".out";
    const std::string child = qdtest::test_bin("qdgl_gs_fault_child");
    // Under AddressSanitizer the program's own fault handlers must be let in.
    const char* asan = getenv("ASAN_OPTIONS");
    // Options already set are kept and the new one is joined on with a colon.
    const std::vector<std::string> env = {std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                                          ":allow_user_segv_handler=1"};
    EXPECT_EQ(qdtest::run_to_file(child, child, {c.what}, out, env, 20000), c.status);
    const std::string text = qdtest::read_file(out);
    const std::string entry = "hook 0x02160000 \n";
    // Searching backwards from position 0 can match only at the start, so output before the entry
    // record fails here.
    ASSERT_EQ(text.rfind(entry, 0), 0u) << text;
    const size_t line = text.find("hook 0x02020000 Exception: ");
    ASSERT_EQ(line, entry.size()) << text;
    EXPECT_NE(text.find(c.code, line), std::string::npos) << text;
    // Without a newline, npos + 1 wraps to 0 and the whole text is compared, which fails as it
    // should.
    const size_t exit_line = text.find('\n', line) + 1;
    EXPECT_EQ(text.substr(exit_line),
              std::string("hook 0x02170000 ") + std::string(4, '\0') + "\n");
  }
}

TEST(GsQuietEnd, InstallsOnce) {
  // Holds only while nothing earlier in this process has installed the handler.
  EXPECT_FALSE(qdgl_gs_trc_exp::installed());
  qdgl_gs_trc_exp::quiet_termination();
  EXPECT_TRUE(qdgl_gs_trc_exp::installed());
  qdgl_gs_trc_exp::quiet_termination();
  EXPECT_TRUE(qdgl_gs_trc_exp::installed());
}

}  // namespace
