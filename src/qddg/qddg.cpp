// qddg: the diagnostics tool's frame: command line, banner, usage, the
// interrupt handler and the exit codes.
//
//   qddg <component> <diagnostic options> <help>
//
// Exit codes: 0 the report ran to its end or a usage text was shown; 1 the
// interrupt handler ended the tool; 2 an exception of the general library
// ended the run (its text form written).
//
// Threads: the main thread parses and runs; the platform layer calls the
// interrupt handler on a thread of its own.  The handler destroys the
// active reporter, flushes the output and ends the process itself with
// _exit(1): the main thread never returns to a destroyed reporter, and no
// static destructor runs under the handler.  A main thread whose run
// returns while the handler works waits for it, so the tool ends with 1.
#include <ctype.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "qddg.h"
#include "qddg_global.h"
#include "qddg_gs.h"
#include "qddg_os.h"
#include "qddg_sql.h"
#include "qddg_ts.h"
#include "qdpl.h"
#include "qdpl_session.h"
#include "trc.h"

#ifndef QDDG_SOURCE_ID
#define QDDG_SOURCE_ID "qddg.cpp, qddg, 3.0, ......."
#endif

namespace {

// The active reporter: null until the first argument chose one.
std::atomic<qddg_component*> active{nullptr};
std::atomic<bool> interrupted{false};

void qddg_exception_handler(int kind) {
  if (kind != QDPL_EXCEPTION_CTRLC && kind != QDPL_EXCEPTION_CTRLBREAK) return;
  if (interrupted.exchange(true)) return;
  delete active.exchange(nullptr);
  {
    std::lock_guard<std::mutex> g(qddg_output_lock());
    qdgl_output_file::std_output().flush();
  }
  _exit(1);
}

void general_usage(qdgl_output& out) {
  out << "usage:\tqddg <component> <diagnostic options> <help>" << kEol
      << "\tcomponent\t\t\t\tqdgs | qdts | qdql | all" << kEol << "\tdiagnostic options" << kEol
      << "\t\tnone specified\t\t\tSummary report" << kEol << "\t\tdetail\t\t\t\tDetailed report"
      << kEol << "\t\tmonitor\t-<monitored entity>\tContinuous report" << kEol
      << "\t\tmonitored entity\t\tQD component entity" << kEol << "\t\thelp\t\t\t\tHelp text"
      << kEol << kEol << "NOTE" << kEol << kEol
      << "The \"detail\" diagnostic option works for \"qdgs\" and \"qdql\" components." << kEol
      << "The \"monitor\" diagnostic option works for the \"qdts\" component only." << kEol;
}

qddg_component* create(const std::string& word) {
  qddg_component* c = nullptr;
  try {
    if (word == "qdgs")
      c = new qddg_gs;
    else if (word == "qdts")
      c = new qddg_ts;
    else if (word == "qdql")
      c = new qddg_sql;
    else if (word == "all")
      c = new qddg_global;
    else
      throw exc_invalid_parameter_t(__FILE__, __LINE__, "exc_invalid_parameter");
  } catch (const std::bad_alloc&) {
    throw exc_not_enough_memory_t(__FILE__, __LINE__, "not enough memory");
  }
  return c;
}

// A run that returned while the handler works: the handler ends the tool.
void wait_if_interrupted() {
  while (interrupted.load()) qdpl_sleep(1000);
}

int run(int argc, char** argv, qdgl_output& out) {
  if (argc < 2) {
    std::lock_guard<std::mutex> g(qddg_output_lock());
    out << "Core Quadrel" << kEol << "Version 3.0" << kEol
        << "Bldlvl: " << trcGetBldLvl(QDDG_SOURCE_ID) << kEol << kEol;
    throw exc_invalid_parameter_t(__FILE__, __LINE__, "exc_invalid_parameter");
  }
  for (int kind : {QDPL_EXCEPTION_CTRLC, QDPL_EXCEPTION_CTRLBREAK})
    exc_t::throw_qdpl_error(__FILE__, __LINE__,
                            qdpl_exception_enable(kind, qddg_exception_handler));
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == nullptr)
      throw exc_assertion_failed_t(__FILE__, __LINE__, "assertion failed: NULL != argv[i]");
    std::string word = argv[i];
    for (char& ch : word) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    if (qddg_component* c = active.load()) {
      c->parse_argument(word.c_str());
      continue;
    }
    qddg_component* c = create(word);
    active.store(c);
    c->activate();
  }
  if (qddg_component* c = active.load()) c->run();
  wait_if_interrupted();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef QDDG_TEST_PAUSE_MS
  qddg_os().pause_ms = QDDG_TEST_PAUSE_MS;
#endif
  qdgl_output& out = qdgl_output_file::std_output();
  // The frame writes every exception it catches itself, on the output.
  exc_t::be_quiet(true);
  try {
    return run(argc, argv, out);
  } catch (const exc_invalid_parameter_t&) {
    wait_if_interrupted();
    std::lock_guard<std::mutex> g(qddg_output_lock());
    general_usage(out);
    out.flush();
    if (qddg_component* c = active.load()) {
      out << "\nComponent" << kEol;
      c->usage();
    }
    out.flush();
    return 0;
  } catch (const exc_t& e) {
    wait_if_interrupted();
    std::lock_guard<std::mutex> g(qddg_output_lock());
    out << e << kEol;
    out.flush();
    return 2;
  }
}
