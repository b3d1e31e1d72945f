// TraceStream: the group services daemon's one human-readable log.
//
// Every layer of the daemon writes lines through the global gTraceStream:
//
//   gTraceStream << TRACE_LOCATION << TRACE_FYI << "value " << n << endl;
//
// A line is written only when its level shares a bit with the global level.
// endl puts a time stamp (levels TRACE_WEIRD and TRACE_FYI only) and a prefix
// (the level names and the name of the active traced function) before the
// text, copies the line into a client's query answer while one is being
// captured, writes it to the log output and switches to a fresh log file
// every logfile_length + 1 lines.  Until the log file is set up the log
// output is standard output.
//
// FunctionTrace objects write the "Entering:"/"Exiting:" lines of traced
// functions; ha_assert reports a failed, non-fatal assertion.
//
// Threads: the daemon's main thread only (the stream has no lock).  The one
// exception, the topology receiver thread, must keep its lines apart from the
// main thread's itself.
//
// Nothing here fails loudly: a line that cannot be written is counted and
// reported to the product log, and the next line is tried again.  No entry
// of the log (stamp, prefix, text and newline) is longer than the 4096-byte
// line buffer: a longer one is cut to it, ends with " [cut]" and is counted
// (TraceCutLines), never overrun.  The only fatal
// case is a log file that cannot be opened at a switch: the process ends with
// exit code 3.
#pragma once

#include <cstdint>
#include <iosfwd>

// A set of level bits.  A line carries one level (usually one bit); the
// stream writes it when it shares a bit with the global level.
enum TraceLevel : uint32_t {
  TRACE_NONE = 0,
  TRACE_EMERG = 0x1,
  TRACE_ERROR = 0x2,
  TRACE_WEIRD = 0x4,
  TRACE_WARNING = 0x8,
  TRACE_FYI = 0x10,
  TRACE_BLOCK = 0x20,  // function entry and exit lines
  TRACE_EVENT = 0x40,
  TRACE_MEMORY = 0x80,
  TRACE_CALLBACK = 0x100,
  TRACE_FSM = 0x200,
  TRACE_FSM_FYI = 0x400,
  TRACE_DEBUG = 0x1000,
  TRACE_DEBUG2 = 0x2000,
  TRACE_DEBUG3 = 0x4000,
};

constexpr TraceLevel operator|(TraceLevel a, TraceLevel b) {
  return static_cast<TraceLevel>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}
constexpr TraceLevel operator&(TraceLevel a, TraceLevel b) {
  return static_cast<TraceLevel>(static_cast<uint32_t>(a) & static_cast<uint32_t>(b));
}

// The level the daemon uses when log_level is not configured (0x61F).
constexpr TraceLevel kDefaultTraceLevel = static_cast<TraceLevel>(1567);

// Size of the line buffer; lines are ended before they come near it.
constexpr int kTraceLineBufferSize = 4096;

// Where a line comes from.  Built from (build date, line, file, version);
// a missing version or the unexpanded keyword "%I%" takes the build date.
struct TraceLocation {
  int32_t line;
  const char* file;
  const char* version;
  TraceLocation(const char* date, int32_t line, const char* file, const char* version);
};

#define TRACE_LOCATION TraceLocation(__DATE__, __LINE__, __FILE__, nullptr)

class TraceStream;
using TraceManipulator = TraceStream& (*)(TraceStream&);

// Ends the line being assembled (writes it when it is enabled).
TraceStream& endl(TraceStream& ts);

class TraceStream {
 public:
  TraceStream();
  TraceStream(const TraceStream&) = delete;
  TraceStream& operator=(const TraceStream&) = delete;

  // Values are appended only to enabled lines.  Each insertion first ends a
  // line that would grow to 4000 characters or more with it.
  TraceStream& operator<<(short v);
  TraceStream& operator<<(unsigned short v);
  TraceStream& operator<<(int v);
  TraceStream& operator<<(unsigned int v);
  TraceStream& operator<<(long v);
  TraceStream& operator<<(unsigned long v);
  TraceStream& operator<<(char v);
  TraceStream& operator<<(const char* v);  // null writes "(null)"
  TraceStream& operator<<(const void* v);

  // Sets the level of the line being assembled.
  TraceStream& operator<<(TraceLevel level);
  // Applies the manipulator (endl) to enabled lines only.
  TraceStream& operator<<(TraceManipulator m);

  // Copies the level of the line being assembled.  Printers save it, write at
  // a level of their own and restore it by inserting it again.
  void GetLevel(TraceLevel& level) const { level = lineLevel_; }
  void SetGlobalLevel(TraceLevel level);
  TraceLevel GlobalLevel() const { return globalLevel_; }
  bool LineEnabled() const { return lineEnabled_ != 0; }
  // Whether a line at this level would be written now (lets hot paths skip
  // building a line that would be dropped anyway).
  bool WouldWrite(TraceLevel level) const;

  // Start and stop copying lines into gQueryString (client status queries).
  void BeginQueryString();
  void EndQueryString();

  // Stores the location of the line (kept, not printed).
  void SetLocation(const TraceLocation& location) { location_ = location; }
  const TraceLocation& Location() const { return location_; }

 private:
  friend TraceStream& endl(TraceStream& ts);
  friend class FunctionTrace;
  friend void traceStreamExitroutine();
  void Recompute();
  void CheckLength(int width);
  template <typename T>
  TraceStream& Number(T v, int width);

  TraceLevel globalLevel_;
  TraceLevel lineLevel_;
  uint16_t lineEnabled_;
  uint16_t capture_;
  TraceLocation location_;
};

// Saves the line level of a stream and restores it when it goes out of
// scope, so that a writer can use a level of its own.
class TraceLevelScope {
 public:
  explicit TraceLevelScope(TraceStream& ts) : ts_(ts) { ts.GetLevel(saved_); }
  ~TraceLevelScope() { ts_ << saved_; }
  TraceLevelScope(const TraceLevelScope&) = delete;
  TraceLevelScope& operator=(const TraceLevelScope&) = delete;

 private:
  TraceStream& ts_;
  TraceLevel saved_;
};

inline TraceStream& operator<<(TraceStream& ts, const TraceLocation& location) {
  ts.SetLocation(location);
  return ts;
}

// Writes the names of a level set: for each named bit a blank and its name,
// then " :".  (Inserting a TraceLevel itself sets the line level.)
struct TraceLevelNames {
  TraceLevel level;
};
TraceStream& operator<<(TraceStream& ts, TraceLevelNames names);
// The same text into buf (always terminated); returns its length.
int FormatTraceLevelNames(char* buf, int size, TraceLevel level);

extern TraceStream gTraceStream;

// Entry and exit lines of a traced function, on the function's stack.  The
// name is a string literal, compared by address to detect recursion.
class FunctionTrace {
 public:
  FunctionTrace(TraceLevel level, const char* name);
  ~FunctionTrace();
  FunctionTrace(const FunctionTrace&) = delete;
  FunctionTrace& operator=(const FunctionTrace&) = delete;
  const char* Name() const { return name_; }

 private:
  TraceLevel level_;
  FunctionTrace* previous_;
  const char* name_;
};

// Non-fatal assertion report: "Failed assertion: <text>." at TRACE_EMERG.
void ha_assert(const char* text, const char* file, int line, const char* date, const char* version);

// Registered with atexit by the daemon's main: nothing is logged any more
// while the process exits.
void traceStreamExitroutine();

// Client status query capture (see TraceStream::BeginQueryString).  The
// query handler owns the finished text: it frees it with qdpl_free and sets
// gQueryString to null.
extern char* gQueryString;
extern int gQueryStringSize;
extern int gQueryInProgress;

// ---- Log file of the stream --------------------------------------------
//
// Filled by the daemon's log file set-up.  TraceLogConfigure stores the
// settings and the path (and its ".bak" path) and marks the log as set up, so
// that the stream may switch files from then on.  TraceLogOpen opens the path
// for writing, truncating, and attaches the log output to it; when it cannot,
// it writes " ERROR <state> We (<node id>) <failureText><path>." to the log
// output and ends the process with exit code 3.
void TraceLogConfigure(const char* logfileNames, int32_t logfileLength, const char* path);
void TraceLogOpen(const char* failureText);

// Lines counted towards the current file, and lines lost since the last
// successful write.
int32_t TraceLogLinesInFile();
int32_t TraceLogLostLines();
// Entries written cut (ending " [cut]") since the start.
uint32_t TraceCutLines();
// Largest line length so far.
int TraceLargestLine();

// Seam for tests: writes go to this stream instead of the log output (null
// restores the log output).  The stream is not owned.
void TraceLogSetOutputForTest(std::ostream* out);
// Seam for tests: back to the state of a fresh process (standard output, no
// log file, counters 0, no query capture), keeping the global level.
void TraceStreamResetForTest();

// ---- State dump at the top of every log file ----------------------------
//
// The layers above the frame register their dumps here; a missing one is
// skipped (a missing supplicant display writes "Not yet any supplicant data
// to display.").  supplicantDisplay returns false when the supplicant layer
// does not exist yet.
struct TopOfTheLogHooks {
  void (*nameServerDump)() = nullptr;
  void (*metaGroupDumpAll)() = nullptr;
  bool (*supplicantDisplay)() = nullptr;
};
void SetTopOfTheLogHooks(const TopOfTheLogHooks& hooks);
// The hooks set last (a layer installed later adds its own to them).
const TopOfTheLogHooks& TopOfTheLogHooksInForce();
void DumpTopOfTheLog();
