// The daemon's start-up sequence and the handlers that end it.
#include "GsdStart.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "CodeLevel.h"
#include "DispatchControl.h"
#include "GsEnv.h"
#include "GsdExit.h"
#include "GsdTrace.h"
#include "Identifiers.h"
#include "LogFile.h"
#include "PMClient.h"
#include "TraceStream.h"
#include "qdgsd_start_os.h"
#include "qdlg.h"
#include "qdpl.h"

// Written only by ParseCommandLine here, so GsdMain must parse the command line before it tests
// this to decide on registration with daemon control.
int32_t gUnderDaemonControl = 0;
int32_t gReportReadyPending = 0;
char* gProgramName = nullptr;

// The table is a function-local static returned by reference, so a test can replace single calls
// in it and later callers see the replacement.
qdgsd_start_os_calls& qdgsd_start_os() {
  static qdgsd_start_os_calls calls;
  return calls;
}

void qdgsd_start_reset_os() { qdgsd_start_os() = qdgsd_start_os_calls{}; }

namespace {

// Ends the process through GsdExit, so ParseCommandLine never continues past a bad option.
[[noreturn]] void Usage(const char* program) {
  std::fprintf(stderr, "Usage:  %s\n", program ? program : "qdgsd");
  std::fflush(stderr);
  GsdExit(1);
}

bool IsC(char c) { return c == 'c' || c == 'C'; }

}  // namespace

// Flags set by earlier arguments stay set when a later one stops the parse: "-cc foo" registers
// with daemon control and returns 2, whereas "foo -cc" returns 2 with both flags still 0.
int ParseCommandLine(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (arg == nullptr) return 1;
    if (arg[0] != '-' && arg[0] != '/') return 2;
    if (arg[1] == '\0') return 3;
    if (IsC(arg[1])) {
      // The tests run left to right, so for "-c" the terminator in arg[2] fails IsC and arg[3] is
      // never read. "-ccx" fails the terminator test and falls to Usage.
      if (IsC(arg[2]) && arg[3] == '\0') {
        gUnderDaemonControl = 1;
        gReportReadyPending = 1;
        continue;
      }
      Usage(argv[0]);
    }
    Usage(argv[0]);
  }
  return 0;
}

// Ends the process only while PMClient is not yet connected. Otherwise it returns, and the caller
// must choose the exit itself.
void FatalSignalHandler(int sig) {
  GsdFunctionRecord record(0x38050200, GsdFunctionRecord::kInterface, "_sigVal = %i", sig);
  if (PMClient::NotYetConnected()) {
    qdlg_log_write(
        0x3380105,
        "QDGS Daemon:  Not yet connected to tovik, received fatal signal (%lx).\nExiting "
        "immediately.  \n",
        static_cast<unsigned long>(sig));
    GsdExit(9);
  }
}

// Both console controls are disabled before the exit starts. A failed disable is only logged,
// because the daemon ends either way.
void ConsoleControlHandler(int sig) {
  GsdFunctionRecord record(0x38050300, GsdFunctionRecord::kInterface, "sig = %i", sig);
  qdpl_rc rc = qdgsd_start_os().exceptionDisable(QDPL_EXCEPTION_CTRLC);
  if (rc != QDPL_RC_OK) {
    qdlg_log_write(0x2380002,
                   "QDGS Daemon:  QDPL_EXCEPTION_DISABLE CTRLC CALL FAILED with rc = %lx.  \n", rc);
  }
  rc = qdgsd_start_os().exceptionDisable(QDPL_EXCEPTION_CTRLBREAK);
  if (rc != QDPL_RC_OK) {
    qdlg_log_write(0x2380003,
                   "QDGS Daemon:  QDPL_EXCEPTION_DISABLE CTRLB CALL FAILED with rc = %lx.  \n", rc);
  }
  // Must come before GsdExit(1): it ends the process with 9 when there is no connection yet, and
  // exit code 1 applies only if it returns.
  FatalSignalHandler(sig);
  GsdExit(1);
}

void DaemonStopCallback() {
  GsdFunctionRecord record(0x38050400);
  ConsoleControlHandler(6);
}

void ReportReadyIfPending() {
  if (!gReportReadyPending) return;
  // Cleared before the call, so a later call finds nothing pending and readiness is reported once.
  gReportReadyPending = 0;
  qdgsd_start_os().serviceReady();
}

void GsdMain(int argc, char** argv, const UpperLayerStart& layers) {
  GsdFunctionRecord record(0x38050100);
  // The main thread writes the trace stream; it gives the lock up only while
  // the dispatcher sleeps.
  TraceStreamLockTake();
  qdlg_log_write(0x380001, "QDGS Daemon:  START OF MAIN \n");

  // Has to precede every gs_get_env below, including those in OpenLogFile. Its failure code
  // becomes the exit code unchanged.
  int rc = gs_get_env_init();
  qdlg_log_write(0x380003, "QDGS Daemon:  gs_get_env_init() returned %lx\n",
                 static_cast<unsigned long>(rc));
  if (rc != 0) {
    qdlg_log_write(0x3380104,
                   "QDGS Daemon:  Exiting because configuration data could not be accessed.\n");
    GsdExit(rc);
  }

  void* value = nullptr;
  TraceLevel level = kDefaultTraceLevel;
  // A failed read keeps the default level and is not fatal. The value is a heap copy that this
  // function frees.
  if (gs_get_env(&value, "log_level") == 0) {
    level = static_cast<TraceLevel>(*static_cast<int32_t*>(value));
    qdpl_free(value);
  }
  gTraceStream.SetGlobalLevel(level);

  if (argc > 1) ParseCommandLine(argc, argv);

  if (argc > 0 && argv[0] != nullptr) {
    size_t n = std::strlen(argv[0]);
    // One byte more than the length for the terminator: "qdgsd" needs 6. If the allocation fails,
    // gProgramName stays null and start-up goes on.
    gProgramName = static_cast<char*>(qdpl_malloc(static_cast<int>(n + 1)));
    if (gProgramName) {
      std::memset(gProgramName, 0, n + 1);
      std::memcpy(gProgramName, argv[0], n);
    }
  }

  // Failure to register is fatal, unlike failure to enable the console handlers below, which only
  // leaves a log message.
  if (gUnderDaemonControl) {
    qdcc_rc crc = qdgsd_start_os().serviceAlive(DaemonStopCallback);
    if (crc != QDCC_RC_OK) {
      qdlg_log_write(0x3380100,
                     "QDGS Daemon:  qdcc_service_alive () call failed with rc = %lx.  \n  ",
                     static_cast<unsigned long>(crc));
      GsdExit(1);
    }
  }

  qdpl_rc prc = qdgsd_start_os().exceptionEnable(QDPL_EXCEPTION_CTRLC, ConsoleControlHandler);
  if (prc != QDPL_RC_OK) {
    qdlg_log_write(0x2380004,
                   "QDGS Daemon:  QDGS_D_QDPL_EXCEPTION_ENABLE_CTRLC_CALL_FAILED with rc = %lx \n",
                   prc);
  }
  prc = qdgsd_start_os().exceptionEnable(QDPL_EXCEPTION_CTRLBREAK, ConsoleControlHandler);
  if (prc != QDPL_RC_OK) {
    qdlg_log_write(0x2380005,
                   "QDGS Daemon:  QDGS_D_QDPL_EXCEPTION_ENABLE_CTRLB_CALL_FAILED with rc = %lx \n",
                   prc);
  }

  const char* codeLevel = std::getenv("KGSD_CODELEVEL");
  gCodeLevel.SetCodeLevel(codeLevel ? codeLevel : "Ovalis-2.3");

  DispatchControl::Create();

  // Affects only these log messages; the steps that follow run the same way in both cases.
  if (std::getenv("KGSD_INTERACTIVE") != nullptr) {
    qdlg_log_write(0x380006,
                   "QDGS Daemon:  Running interactively, did not initialize RQC connections.\n");
    value = nullptr;
    if (gs_get_env(&value, "logfile_names") == 0) {
      qdlg_log_write(0x380007, "QDGS Daemon:  LOGFILE is %s\n", static_cast<char*>(value));
      qdpl_free(value);
    }
  }

  OpenLogFile();
  DumpTopOfTheLog();
  if (std::atexit(traceStreamExitroutine) != 0) {
    qdlg_log_write(0x2380006, "QDGS Daemon:  traceStreamExitroutine failed with rc = %lx\n", 1UL);
  }

  value = nullptr;
  // Any failure ends the daemon with 1, not with rc, because it must not run under an incarnation
  // that was not stored.
  rc = gs_increment_incarnation_number(&value);
  if (rc != 0) {
    qdlg_log_write(0x3380103, "QDGS Daemon:  Error in gs_increment_incarnation_number():  %lx\n.",
                   static_cast<unsigned long>(rc));
    GsdExit(1);
  }
  int32_t incarnation = *static_cast<int32_t*>(value);  // kept for the life of the process
  qdlg_log_write(0x380008, "QDGS Daemon:  Incarnation number incremented to:  %lx\n",
                 static_cast<unsigned long>(static_cast<uint32_t>(incarnation)));
  // Only the low 16 bits identify this run to peers: a stored number of 65538 (0x10002) becomes
  // incarnation 2.
  gMyNodeId.incarnation = SequenceNum(static_cast<uint16_t>(incarnation & 0xFFFF));

  PMClient::Init(&gMyNodeId.nodeNumber);
  // Built after Init has been handed the node number's address. The node number fills the low bits
  // and the incarnation starts at bit 16: node 3 with incarnation 0x12 gives 0x120003.
  uint32_t nodeId = static_cast<uint32_t>(gMyNodeId.nodeNumber) |
                    (static_cast<uint32_t>(gMyNodeId.incarnation.value()) << 16);
  qdlg_log_write(0x380009, "QDGS Daemon:  Our NodeId is:  %lx\n",
                 static_cast<unsigned long>(nodeId));

  // Each layer hook may be null and is then skipped.
  if (layers.createSuppControl) layers.createSuppControl();
  DispatchControl::UpdateCurrentTime();
  if (layers.initNameServer) layers.initNameServer();
  if (layers.prepareForSupplicants) {
    int prepared = layers.prepareForSupplicants();
    // A negative result is negated into the exit code, so -5 ends the process with 5. Zero and
    // positive results go on to the main loop.
    if (prepared < 0) GsdExit(-prepared);
  }
  gDispatchControl->MainLoop();
}
