// The statistics of the core wrapper's callbacks and their "qdgl_gs.trc"
// report.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <string>

#include "qdcf.h"
#include "qdgl_gs_os.h"
#include "qdgl_gs_trc.h"
#include "qdgl_gscb.h"
#include "qdpl.h"
#include "qdtest.h"
#include "qdtest_seam.h"

namespace {

// Builds one expected report line: the name is filled with blanks to column 53, then come "= ",
// the value and CR LF. The name may have at most 53 characters, since the unsigned subtraction
// would otherwise wrap to a huge count. The longest one used here has 52 and gets one blank.
std::string line(const std::string& name, const std::string& value) {
  return name + std::string(53 - name.size(), ' ') + "= " + value + "\r\n";
}

// The name comes back in a buffer that the caller must release with qdpl_free, so it is copied
// first. If the lookup fails, the expectation is recorded and the path stays empty.
std::string report_path() {
  char* name = nullptr;
  EXPECT_EQ(qdcf_get_name(qdcf_name_trc, "qdgl_gs.trc", &name), 0u);
  std::string path = name ? name : "";
  qdpl_free(name);
  return path;
}

// Needs a process record nobody has counted in yet, so it must run before the test below that
// calls update on that record.
TEST(GsStatistics, FreshReportHasTheSettingsAndZeroCounts) {
  qdgl_gscb_state_machine::report();
  // Read from the live counter instead of taken as 0, because warnings are counted for the whole
  // process.
  const std::string warnings = std::to_string(qdgl_gs_warning::warning().get());
  std::string want =
      line("QDGL_GS_INIT_RETRY_INTERVAL", "3") + line("QDGL_GS_INIT_RETRY_COUNT", "10") +
      line("QDGL_GS_RESPONSIVENESS_PING_INTERVAL", "20") +
      line("QDGL_GS_RESPONSIVENESS_TIME_LIMIT", "15") +
      line("QDGL_GS_VOTING_PHASE_TIME_LIMIT", "5") + line("QDGL_GS_NO_TIME_LIMIT", "0") +
      line("QDGL_GS_COLLISION_RETRY_INTERVAL", "10");
  // The order matters: the file is compared as one string, so a counter that moves, is added or is
  // renamed in the report must change here too.
  for (const char* counter :
       {"num_delayed_error_cb", "num_announcement_cb", "num_responsiveness_cb", "num_n_phase_cb",
        "num_approve_cb", "num_reject_cb", "num_merge_cb", "num_default_approve",
        "num_time_limit_exceeded_approve", "num_provider_failed_approve", "num_default_reject",
        "num_time_limit_exceeded_reject", "num_provider_failed_reject", "num_local_requests",
        "num_requests"})
    want += line(std::string("qdgl_gscb_statistics.") + counter, "0");
  want += line("qdgl_gs_warning.num_warnings (internal logic error)", warnings) + "\r\n";
  EXPECT_EQ(qdtest::read_file(report_path()), want);
  // Checks the helper itself against a literal, since a wrong width in line() would otherwise show
  // only as a mismatch of the whole file. 27 characters of name, 26 blanks, "= ", one digit and CR
  // LF make 58.
  EXPECT_EQ(want.substr(0, 58), "QDGL_GS_INIT_RETRY_INTERVAL                          = 3\r\n");
}

TEST(GsStatistics, OutcomeCountsFollowTheSummaryBits) {
  // The reason counters depend on the default bit: without it a time limit or failed provider adds
  // nothing to them. With both reasons set, the time limit wins, so the first row expects 1, 1, 1,
  // 0.
  struct {
    bool approved;
    uint32_t summary;
    uint32_t all, by_default, time_limit, failed;
  } const table[] = {
      {true, GVK_DEFAULT_APPROVE | GVK_TIME_LIMIT_EXCEEDED | GVK_PROVIDER_FAILED, 1, 1, 1, 0},
      {true, GVK_DEFAULT_APPROVE | GVK_PROVIDER_FAILED, 1, 1, 0, 1},
      {true, GVK_TIME_LIMIT_EXCEEDED, 1, 0, 0, 0},
      {true, GVK_EXPLICIT_APPROVE, 1, 0, 0, 0},
      {false, GVK_DEFAULT_REJECT | GVK_TIME_LIMIT_EXCEEDED, 1, 1, 1, 0},
      {false, GVK_DEFAULT_REJECT | GVK_PROVIDER_FAILED, 1, 1, 0, 1},
      {false, GVK_PROVIDER_FAILED, 1, 0, 0, 0},
  };
  for (const auto& c : table) {
    // A new record for each row, so the expected numbers are those of a single call.
    qdgl_gscb_statistics s;
    if (c.approved) {
      s.count_approved(c.summary);
      EXPECT_EQ(s.num_approve_cb, c.all);
      EXPECT_EQ(s.num_default_approve, c.by_default);
      EXPECT_EQ(s.num_time_limit_exceeded_approve, c.time_limit);
      EXPECT_EQ(s.num_provider_failed_approve, c.failed);
      EXPECT_EQ(s.num_reject_cb, 0u);
    } else {
      s.count_rejected(c.summary);
      EXPECT_EQ(s.num_reject_cb, c.all);
      EXPECT_EQ(s.num_default_reject, c.by_default);
      EXPECT_EQ(s.num_time_limit_exceeded_reject, c.time_limit);
      EXPECT_EQ(s.num_provider_failed_reject, c.failed);
      EXPECT_EQ(s.num_approve_cb, 0u);
    }
  }
  qdgl_gscb_statistics s;
  s.count_protocol(true);
  s.count_protocol(false);
  EXPECT_EQ(s.num_requests, 2u);
  EXPECT_EQ(s.num_local_requests, 1u);
}

// Expects absolute counts of 1, so no other test in the process may add approvals or n-phase
// callbacks to the shared record before it.
TEST(GsStatistics, CopyAndReportFollowTheProcessRecordAndNeverGrow) {
  qdgl_gscb_state_machine::update([](qdgl_gscb_statistics& s) {
    s.count_approved(GVK_EXPLICIT_APPROVE);
    ++s.num_n_phase_cb;
    s.count_protocol(true);
  });
  qdgl_gscb_statistics copy;
  qdgl_gscb_state_machine::report(copy);
  EXPECT_EQ(copy.num_approve_cb, 1u);
  EXPECT_EQ(copy.num_n_phase_cb, 1u);
  EXPECT_EQ(copy.collision_retry_interval, 10);
  qdgl_gscb_state_machine::report();
  const std::string first = qdtest::read_file(report_path());
  EXPECT_NE(first.find(line("qdgl_gscb_statistics.num_approve_cb", "1")), std::string::npos);
  // A second report with unchanged counts must leave the same content, which shows that the file
  // is replaced and not appended to.
  qdgl_gscb_state_machine::report();
  EXPECT_EQ(qdtest::read_file(report_path()), first);
}

// Without a trace directory name the host goes on; one warning is counted.
TEST(GsStatistics, ReportWithoutANameCountsAWarningAndGoesOn) {
  qdtest::scoped_os<qdgl_gs_os_calls> os(qdgl_gs_os, qdgl_gs_reset_os);
  // A nonzero return means failure, and the name pointer is left unwritten.
  os->get_name = [](qdcf_name_kind, const char*, char**) -> uint32_t { return 0x20000000u; };
  exc_t::be_quiet(true);
  const unsigned long before = qdgl_gs_warning::warning().get();
  qdgl_gscb_state_machine::report();
  EXPECT_EQ(qdgl_gs_warning::warning().get(), before + 1);
  // A name the file cannot be made under: the same.
  os->get_name = [](qdcf_name_kind, const char*, char** r) -> uint32_t {
    *r = static_cast<char*>(qdpl_malloc(64));
    // The 29 characters and the NUL fit the 64 bytes. Returning 0 makes the lookup succeed, so the
    // failure comes only when the file is to be made.
    strcpy(*r, "no-such-directory/qdgl_gs.trc");
    return 0;
  };
  qdgl_gscb_state_machine::report();
  EXPECT_EQ(qdgl_gs_warning::warning().get(), before + 2);
}

}  // namespace
