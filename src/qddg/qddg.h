// qddg: the diagnostics tool's reporters and their common base.
//
// The tool reports one component of the node's core cluster layer through
// that component's client library: "qdgs" (group services, qddg_gs),
// "qdts" (topology services, qddg_ts), "qdql" (the configuration database,
// qddg_sql) or "all" (qddg_global, the three in turn).  The frame (qddg.cpp)
// lower-cases every argument, creates the reporter the first word names,
// calls its activate at once, hands it every later word through
// parse_argument and finally calls run.
//
// Every line the tool writes ends with CR LF (kEol); all output goes to the
// general library's standard output stream.
//
// Threads: everything runs on the main thread, except the destructor of the
// active reporter, which the frame's interrupt handler calls on the platform
// layer's handler thread (see qddg_ts.h for the one handshake between them);
// the output stream is shared through qddg_output_lock().
#pragma once

#include <mutex>

#include "qdgl_exc.h"
#include "qdgl_ntarray.h"
#include "qdgl_output.h"

// What a reporter's run does.
enum qddg_mode : int {
  QDDG_HELP = 0,     // the usage text and nothing else
  QDDG_DETAIL = 1,   // detailed report (group services, database)
  QDDG_SUMMARY = 2,  // summary report: every reporter starts with it
  QDDG_MONITOR = 3,  // summary, then the continuous event report (topology)
};

// Held by whoever writes the output stream while the interrupt handler may
// run: the reporters' report lines, the handler's "Closing..." and its last
// flush.  Never held across a call that may block on a daemon.
inline std::mutex& qddg_output_lock() {
  static std::mutex lock;
  return lock;
}

// The line end of everything the tool writes.
inline constexpr const char kEol[] = "\r\n";

// The message of an option word a reporter does not support.
inline void qddg_unsupported_option(qdgl_output& out) {
  std::lock_guard<std::mutex> g(qddg_output_lock());
  out << "Unsupported option" << kEol << kEol;
  out.flush();
}

// The usage text of a reporter with a summary and a detailed report
// ("qdgs", "qdql").
inline void qddg_detail_usage(qdgl_output& out, const char* component) {
  out << "usage:\tqddg " << component << " <diagnostic options> <help>" << kEol
      << "\tdiagnostic options" << kEol << "\t\tnone specified\tSummary report" << kEol
      << "\t\tdetail\t\tDetailed report" << kEol << "\t\thelp\t\tHelp text" << kEol;
  out.flush();
}

// The mode an option word selects in such a reporter: "detail" the
// detailed report, any other word help ("monitor" with the message).
inline qddg_mode qddg_detail_option(qdgl_output& out, const qdgl_ntarray_of<char, 0>& word) {
  if (word == "detail") return QDDG_DETAIL;
  if (word == "monitor") qddg_unsupported_option(out);
  return QDDG_HELP;
}

// Base of the reporters.  The virtual operations are in slot order; the
// base's do nothing except parse_argument, which every reporter inherits.
class qddg_component {
 public:
  qddg_component() : _out(qdgl_output_file::std_output()) {}
  qddg_component(const qddg_component&) = delete;
  qddg_component& operator=(const qddg_component&) = delete;
  // Virtual: the interrupt handler destroys the active reporter through a
  // base pointer.
  virtual ~qddg_component() = default;
  // Called once right after the reporter was chosen (and by qddg_global on
  // each part before its run).
  virtual void activate() {}
  // Writes the component's usage text and flushes.
  virtual void usage() {}
  // One command-line word after the component word: "-word" goes to
  // set_entity without its '-', every other word to set_option.
  virtual void parse_argument(const char* word) {
    if (word[0] == '-')
      set_entity(qdgl_ntarray_of<char, 0>(word + 1));
    else
      set_option(qdgl_ntarray_of<char, 0>(word));
  }
  // An option word ("detail", "monitor", "help", ...).
  virtual void set_option(const qdgl_ntarray_of<char, 0>&) {}
  // A monitored-entity or section word given as "-word".
  virtual void set_entity(const qdgl_ntarray_of<char, 0>&) {}
  // Produces the report; every reporter calls the base's first.
  virtual void run() {}

 protected:
  qdgl_output& _out;
  qddg_mode _mode = QDDG_SUMMARY;
};
