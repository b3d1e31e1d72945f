// The daemon's trace stream: line assembly, level filter, time stamp and
// prefix, query capture, log output and log file switching.
#include "TraceStream.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "DelayedJob.h"
#include "Identifiers.h"
#include "qdgsd_utils_os.h"
#include "qdlg.h"
#include "qdpl.h"

namespace {

// Assembles trace text in one shared line buffer and writes each finished line to the log. The
// level last put into the stream decides whether the text after it is kept. At endl the line is
// captured for a running query, given its stamp and prefix, written and flushed, after which the
// log file may be switched. FunctionTrace objects form a chain that supplies the function name for
// the prefix. Settings, counters and the current file live in gModule. TraceLogConfigure has to
// run before TraceLogOpen, which opens the path stored there.
constexpr uint32_t kConstructedMarker = 0xBEEFDEAD;
constexpr int kSplitLength = 4000;
constexpr int kMaxIndent = 80;
constexpr int32_t kDefaultLogfileLength = 5000;

// Product-log message ids of this module.
constexpr unsigned long kMsgQueryRealloc = 0x2340002;
constexpr unsigned long kMsgLogWriteFailed = 0x2340003;
constexpr unsigned long kMsgLogRecovered = 0x340004;
constexpr unsigned long kMsgLogOpenFailed = 0x3340005;

struct TraceModule {
  // Line being assembled; always NUL-terminated within the buffer.
  char line[kTraceLineBufferSize];
  int length;
  int largest;
  bool cut;          // text was cut off the line being assembled
  uint32_t cutLines; // entries written cut since the start

  FunctionTrace* active;
  uint16_t depth;
  char indent[kMaxIndent + 1];

  bool noPrefix;
  bool exited;

  // Log settings and the current file.
  std::string names;
  std::string path;
  std::string bakPath;
  int32_t logfileLength;
  int32_t linesInFile;
  int32_t lostLines;
  bool setUp;
  // Owned here. output points to the same stream while a file is open, so the two must be changed
  // together.
  std::ofstream* file;
  std::ostream* output;      // null: standard output
  std::ostream* testOutput;  // replaces the log output when set

  // The global level found by BeginQueryString, which EndQueryString puts back.
  TraceLevel savedGlobal;
};

// Zero-initialised before any constructor runs; the strings are
// default-constructed with the module.
TraceModule gModule;
// Holds kConstructedMarker once the TraceStream constructor has run; until then CheckLength does
// not split lines.
uint32_t gConstructed = 0;

TraceModule& M() { return gModule; }

std::ostream& LogOutput() {
  TraceModule& m = M();
  if (m.testOutput) return *m.testOutput;
  return m.output ? *m.output : std::cout;
}

void Append(const char* s, size_t n) {
  TraceModule& m = M();
  // One byte stays reserved for the NUL, so a full line is still terminated.
  size_t room = static_cast<size_t>(kTraceLineBufferSize - 1 - m.length);
  if (n > room) {
    n = room;  // cut, never overrun
    m.cut = true;
  }
  std::memcpy(m.line + m.length, s, n);
  m.length += static_cast<int>(n);
  m.line[m.length] = '\0';
}

template <typename T>
void AppendNumber(T v, int base = 10) {
  // Wide enough for a 64-bit value in decimal or hexadecimal. to_chars writes no NUL, so the
  // length is taken from the returned pointer.
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v, base);
  Append(buf, static_cast<size_t>(r.ptr - buf));
}

void Rewind() {
  M().length = 0;
  M().line[0] = '\0';
  M().cut = false;
}

// What ends an entry that was cut to the line buffer's size.
constexpr char kCutMark[] = " [cut]";

// Copies the entry (stamp, prefix, text, newline) into out, at most
// kTraceLineBufferSize bytes with its newline: a longer one, or one whose
// text was cut already, is cut and ends with kCutMark.  Its length.
size_t FormatEntry(char* out, const char* stamp, const char* prefix, const char* text,
                   size_t textLength, bool cut) {
  constexpr size_t kMax = kTraceLineBufferSize - 1;  // room before the newline
  size_t n = 0;
  auto put = [&](const char* s, size_t len) {
    if (len > kMax - n) {
      len = kMax - n;
      cut = true;
    }
    std::memcpy(out + n, s, len);
    n += len;
  };
  if (stamp) put(stamp, std::strlen(stamp));
  if (prefix) put(prefix, std::strlen(prefix));
  put(text, textLength);
  if (cut) {
    constexpr size_t kMark = sizeof kCutMark - 1;
    // Pulls the end back when the mark would not fit, so that it overwrites the tail of the text.
    // The newline still has its byte because kMax leaves one free.
    if (n > kMax - kMark) n = kMax - kMark;
    std::memcpy(out + n, kCutMark, kMark);
    n += kMark;
    ++M().cutLines;
  }
  out[n++] = '\n';
  return n;
}

// Indexed by the bit number of the level. Bit 11 has no name and is skipped when names are
// formatted.
const char* const kLevelNames[] = {
    "TRACE_EMERG",   "TRACE_ERROR", "TRACE_WEIRD",  "TRACE_WARNING",  "TRACE_FYI",
    "TRACE_BLOCK",   "TRACE_EVENT", "TRACE_MEMORY", "TRACE_CALLBACK", "TRACE_FSM",
    "TRACE_FSM_FYI", nullptr,       "TRACE_DEBUG",  "TRACE_DEBUG2",   "TRACE_DEBUG3",
};

// Appends the line text and "\n" to the query string; false when it cannot
// grow (the line is then dropped).
bool CaptureLine() {
  TraceModule& m = M();
  size_t used = gQueryString ? std::strlen(gQueryString) : 0;
  // The two extra bytes are for the newline and the NUL.
  size_t need = used + static_cast<size_t>(m.length) + 2;
  if (gQueryString == nullptr || need > static_cast<size_t>(gQueryStringSize)) {
    // The spare 1000 bytes save a reallocation for each line. With size 20000, 19950 bytes used
    // and a line of 100, need is 20052 and the buffer grows to 21100.
    long grown = static_cast<long>(gQueryStringSize) + m.length + 1000;
    if (grown < static_cast<long>(need)) grown = static_cast<long>(need);
    void* p = qdgsd_utils_os().queryRealloc(gQueryString, static_cast<int>(grown));
    if (p == nullptr) {
      qdlg_log_write(kMsgQueryRealloc, "QDGS Daemon:  QDPL_REALLOC_FAILURE for querystring.");
      return false;
    }
    gQueryString = static_cast<char*>(p);
    if (used == 0) gQueryString[0] = '\0';
    gQueryStringSize = static_cast<int>(grown);
  }
  std::memcpy(gQueryString + used, m.line, static_cast<size_t>(m.length));
  gQueryString[used + m.length] = '\n';
  gQueryString[used + m.length + 1] = '\0';
  return true;
}

void NoteWriteResult(std::ostream& out, int savedErrno) {
  TraceModule& m = M();
  if (!out.good()) {
    int state = static_cast<int>(out.rdstate());
    // A stream in a failed state refuses further output, so it is cleared to let the next line try
    // again. The state is read before that for the message.
    out.clear();
    ++m.lostLines;
    // Reports the first loss and then every 500th, so a full disk does not flood the product log.
    // The first good write afterwards reports the total and resets it.
    if (m.lostLines == 1 || m.lostLines % 500 == 0) {
      qdlg_log_write(kMsgLogWriteFailed,
                     "ERROR writing to log file %s (rdstate=%d errno=%d[%s].  Check filesystem.",
                     m.path.empty() ? "(standard output)" : m.path.c_str(), state, savedErrno,
                     std::strerror(savedErrno));
    }
  } else if (m.lostLines > 0) {
    qdlg_log_write(kMsgLogRecovered, "Lost %d lines to log file %s.  Writing to log now.",
                   m.lostLines, m.path.empty() ? "(standard output)" : m.path.c_str());
    m.lostLines = 0;
  }
}

// Formats " ERROR <state> We (<node>.<incarnation>) <what><path>." into the
// line buffer.
void FormatOpenError(int state, const char* what) {
  Rewind();
  Append(" ERROR ", 7);
  AppendNumber(state);
  Append(" We (", 5);
  AppendNumber(static_cast<unsigned>(gMyNodeId.nodeNumber));
  Append(".", 1);
  if (gMyNodeId.incarnation.isNil()) {
    Append("Nil", 3);
  } else {
    AppendNumber(static_cast<unsigned>(gMyNodeId.incarnation.value()));
  }
  Append(what, std::strlen(what));
  Append(M().path.data(), M().path.size());
  Append(".", 1);
}

// Does not return: the process exits with status 3. It writes to the stream directly instead of
// through endl, so the message appears whatever trace levels are set.
[[noreturn]] void OpenFailed(std::ostream& out, int state, const char* what) {
  FormatOpenError(state, what);
  out << M().line << '\n';
  out.flush();
  qdlg_log_write(kMsgLogOpenFailed, "QDGS Daemon: %s", M().line);
  std::exit(3);
}

// Keeps one older generation of the log: the former backup is removed, the current file takes its
// name, and the path is opened afresh. The results of remove and rename are ignored, so a missing
// backup does no harm.
void SwitchLogFile() {
  TraceModule& m = M();
  m.linesInFile = 0;
  if (m.file) m.file->close();
  std::remove(m.bakPath.c_str());
  std::rename(m.path.c_str(), m.bakPath.c_str());
  auto* next = new std::ofstream(m.path, std::ios::out | std::ios::trunc);
  if (next->is_open()) {
    delete m.file;
    m.file = next;
    m.output = next;
    // No pointer is kept here. The object's main runs DumpTopOfTheLog.
    new TopOfTheLogCallback(0, 0, false);
    return;
  }
  // The previous file is closed and the new one did not open: the error line
  // goes to standard error and the product log.
  int state = static_cast<int>(next->rdstate());
  delete next;
  delete m.file;
  m.file = nullptr;
  // output pointed to the stream just deleted, so it must be cleared along with file.
  m.output = nullptr;
  OpenFailed(std::cerr, state, ") could not open new log file: ");
}

}  // namespace

char* gQueryString = nullptr;
// Before the first allocation this is the size to ask for; afterwards it is the size of the
// buffer, which CaptureLine raises as it grows.
int gQueryStringSize = 20000;
int gQueryInProgress = 0;

TraceStream gTraceStream;

TraceLocation::TraceLocation(const char* date, int32_t l, const char* f, const char* v)
    : line(l), file(f), version(v) {
  if (version == nullptr || std::strcmp(version, "%I%") == 0) version = date;
}

TraceStream::TraceStream()
    : globalLevel_(TRACE_NONE),
      lineLevel_(TRACE_NONE),
      lineEnabled_(0),
      capture_(0),
      location_(nullptr, 0, nullptr, nullptr) {
  // The module starts zeroed, and a length of 0 would not mean "no limit", so the default is set
  // here.
  M().logfileLength = kDefaultLogfileLength;
  gConstructed = kConstructedMarker;
}

// lineEnabled_ caches this test so that each operator checks one flag. Code that changes a level
// or the exited flag must call this or set the flag itself.
void TraceStream::Recompute() {
  lineEnabled_ = ((globalLevel_ & lineLevel_) != 0 && !M().exited) ? 1 : 0;
}

bool TraceStream::WouldWrite(TraceLevel level) const {
  return (globalLevel_ & level) != 0 && !M().exited;
}

// Ends the entry early when the next item might pass kSplitLength, so long output continues on a
// new line. The width is an estimate: a string counts as 80 whatever its length, so at 3950
// characters any string starts a new line (4030). A string longer than the room left is cut by
// Append.
void TraceStream::CheckLength(int width) {
  if (gConstructed == kConstructedMarker && M().length + width >= kSplitLength) *this << endl;
}

template <typename T>
TraceStream& TraceStream::Number(T v, int width) {
  CheckLength(width);
  if (lineEnabled_) AppendNumber(v);
  return *this;
}

TraceStream& TraceStream::operator<<(short v) { return Number(v, 8); }
TraceStream& TraceStream::operator<<(unsigned short v) { return Number(v, 8); }
TraceStream& TraceStream::operator<<(int v) { return Number(v, 12); }
TraceStream& TraceStream::operator<<(unsigned int v) { return Number(v, 12); }
TraceStream& TraceStream::operator<<(long v) { return Number(v, 12); }
TraceStream& TraceStream::operator<<(unsigned long v) { return Number(v, 12); }
TraceStream& TraceStream::operator<<(char v) {
  CheckLength(4);
  if (lineEnabled_) Append(&v, 1);
  return *this;
}
TraceStream& TraceStream::operator<<(const char* v) {
  CheckLength(80);
  if (lineEnabled_) {
    if (v == nullptr) v = "(null)";
    Append(v, std::strlen(v));
  }
  return *this;
}
TraceStream& TraceStream::operator<<(const void* v) {
  CheckLength(8);
  if (lineEnabled_) {
    Append("0x", 2);
    AppendNumber(reinterpret_cast<uintptr_t>(v), 16);
  }
  return *this;
}

// Affects only what follows; text already in the line stays. endl filters and labels the line by
// the level set last.
TraceStream& TraceStream::operator<<(TraceLevel level) {
  lineLevel_ = level;
  Recompute();
  return *this;
}

TraceStream& TraceStream::operator<<(TraceManipulator m) {
  // endl arrives here as a manipulator, so for a disabled level it does nothing at all.
  if (lineEnabled_) m(*this);
  return *this;
}

void TraceStream::SetGlobalLevel(TraceLevel level) {
  globalLevel_ = level;
  Recompute();
}

// Must be paired with EndQueryString and does not nest: a second call would save the already
// reduced level, and TRACE_BLOCK would stay off afterwards.
void TraceStream::BeginQueryString() {
  TraceModule& m = M();
  m.savedGlobal = globalLevel_;
  if (globalLevel_ & TRACE_BLOCK)
    SetGlobalLevel(static_cast<TraceLevel>(globalLevel_ & ~static_cast<uint32_t>(TRACE_BLOCK)));
  // With no query in progress, only TRACE_BLOCK is held back and nothing is captured.
  if (!gQueryInProgress) return;
  // An existing buffer is kept, and CaptureLine appends after the text it already holds.
  if (gQueryString == nullptr) {
    gQueryString = static_cast<char*>(qdpl_malloc(gQueryStringSize));
    if (gQueryString == nullptr) return;  // nothing to capture into
    std::memset(gQueryString, 0, static_cast<size_t>(gQueryStringSize));
  }
  capture_ = 1;
}

void TraceStream::EndQueryString() {
  capture_ = 0;
  SetGlobalLevel(M().savedGlobal);
}

TraceStream& endl(TraceStream& ts) {
  TraceModule& m = M();
  if (!ts.lineEnabled_) return ts;
  if (m.length > m.largest) m.largest = m.length;
  m.line[m.length] = '\0';

  // Capture first: a line that cannot be captured is dropped whole.
  if (ts.capture_ && !CaptureLine()) {
    Rewind();
    return ts;
  }

  std::ostream& out = LogOutput();
  // The stamp lies in DateString's static buffer, so it has to be copied into the entry before
  // another call overwrites it.
  const char* stamp = (ts.lineLevel_ & (TRACE_WEIRD | TRACE_FYI))
                          ? TimeClass::DateString(&currentStampTime)
                          : nullptr;
  std::string prefix;
  if (!m.noPrefix) {
    char names[256];
    // For a TRACE_FYI line outside any traced function the prefix reads " TRACE_FYI : in main: ".
    FormatTraceLevelNames(names, sizeof names, ts.lineLevel_);
    prefix.append(names).append(" in ").append(m.active ? m.active->Name() : "main").append(": ");
  }
  // No entry of the log is longer than the line buffer.
  static char entry[kTraceLineBufferSize];
  const size_t entryLength =
      FormatEntry(entry, stamp, m.noPrefix ? nullptr : prefix.c_str(), m.line,
                  static_cast<size_t>(m.length), m.cut);
  // Cleared so that the value handed to NoteWriteResult comes from this write and not from some
  // earlier call.
  errno = 0;
  out.write(entry, static_cast<std::streamsize>(entryLength));
  // Flushing makes a failed write show in the stream's state before NoteWriteResult looks at it.
  out.flush();
  NoteWriteResult(out, errno);
  Rewind();

  // Compares the count from before this line: with a length of 5000 the switch follows the 5001st
  // line. A length of -1 turns switching off, and without an open file there is nothing to switch.
  int32_t before = m.linesInFile++;
  if (before >= m.logfileLength && m.logfileLength != -1 && m.setUp && m.file != nullptr)
    SwitchLogFile();
  return ts;
}

// Writes each set bit's name after a blank and closes with " :", as in " TRACE_ERROR TRACE_FYI :".
// Text that does not fit is cut and still terminated; with size 0 nothing is written. Returns the
// length without the NUL.
int FormatTraceLevelNames(char* buf, int size, TraceLevel level) {
  int n = 0;
  auto put = [&](const char* s) {
    for (; *s && n < size - 1; ++s) buf[n++] = *s;
  };
  for (int bit = 0; bit < 15; ++bit) {
    if ((level & (1u << bit)) && kLevelNames[bit]) {
      put(" ");
      put(kLevelNames[bit]);
    }
  }
  put(" :");
  if (size > 0) buf[n] = '\0';
  return n;
}

TraceStream& operator<<(TraceStream& ts, TraceLevelNames names) {
  char buf[256];
  FormatTraceLevelNames(buf, sizeof buf, names.level);
  return ts << static_cast<const char*>(buf);
}

namespace {
void AppendIndent(TraceStream& ts, uint16_t depth) {
  TraceModule& m = M();
  // Filled on first use, as the module starts zeroed.
  if (m.indent[0] != ' ') {
    std::memset(m.indent, ' ', kMaxIndent);
    m.indent[kMaxIndent] = '\0';
  }
  int n = depth < kMaxIndent ? depth : kMaxIndent;
  // Points into the tail of the 80 blanks, so no copy is needed: depth 3 starts at offset 77 and
  // gives three blanks. Deeper nesting stays at 80.
  ts << static_cast<const char*>(m.indent + (kMaxIndent - n));
}
}  // namespace

// Each object remembers the one active before it, and the destructor puts that one back. They must
// therefore be destroyed in reverse order of creation, as scoped locals are.
FunctionTrace::FunctionTrace(TraceLevel level, const char* name)
    : level_(level), previous_(M().active), name_(name) {
  TraceModule& m = M();
  TraceStream& ts = gTraceStream;
  // Entering and Exiting lines carry the indent in place of the usual level and function prefix.
  m.noPrefix = true;
  TraceLevel saved;
  // Saved so that a caller's own line level survives the trace lines written here.
  ts.GetLevel(saved);
  ts << level_;
  AppendIndent(ts, m.depth);
  ts << "Entering: " << name_ << endl;
  // Counted even when the level is disabled, so the indent of enabled functions still shows the
  // true nesting.
  ++m.depth;
  ts << saved;
  m.active = this;
  // Looks only at the direct caller, so recursion through another traced function is not reported.
  if (previous_ && previous_->name_ == name_) {
    ts << TRACE_FYI << "Recursive call to " << name_ << endl;
    ts << saved;
  }
  m.noPrefix = false;
}

FunctionTrace::~FunctionTrace() {
  TraceModule& m = M();
  TraceStream& ts = gTraceStream;
  m.noPrefix = true;
  m.active = previous_;
  TraceLevel saved;
  ts.GetLevel(saved);
  ts << level_;
  // Lowered before indenting so that Exiting lines up with its Entering line. The check keeps the
  // unsigned depth from wrapping if it was reset to 0 while this object was alive.
  if (m.depth > 0) --m.depth;
  AppendIndent(ts, m.depth);
  ts << "Exiting:  " << name_ << endl;
  ts << saved;
  m.noPrefix = false;
}

// Only traces the failure and returns, so the caller carries on. Like other lines, it appears only
// if the global level includes TRACE_EMERG.
void ha_assert(const char* text, const char* file, int line, const char* date,
               const char* version) {
  TraceLevel saved;
  gTraceStream.GetLevel(saved);
  gTraceStream << TraceLocation(date, line, file, version) << TRACE_EMERG
               << "Failed assertion: " << text << "." << endl;
  gTraceStream << saved;
}

void traceStreamExitroutine() {
  // Makes Recompute answer 0 for every later level change; the flag below stops the line already
  // under way.
  M().exited = true;
  gTraceStream.lineEnabled_ = 0;
}

// Only stores the settings and opens nothing. Setting setUp is what lets endl switch files later;
// null names or paths become empty strings.
void TraceLogConfigure(const char* logfileNames, int32_t logfileLength, const char* path) {
  TraceModule& m = M();
  m.names = logfileNames ? logfileNames : "";
  m.logfileLength = logfileLength;
  m.path = path ? path : "";
  m.bakPath = m.path + ".bak";
  m.setUp = true;
}

void TraceLogOpen(const char* failureText) {
  TraceModule& m = M();
  // Truncates an existing file at the path. The previous stream is deleted only after this one has
  // opened, so a failure can still be reported through it.
  auto* f = new std::ofstream(m.path, std::ios::out | std::ios::trunc);
  if (!f->is_open()) {
    int state = static_cast<int>(f->rdstate());
    delete f;
    OpenFailed(LogOutput(), state, failureText);
  }
  delete m.file;
  m.file = f;
  m.output = f;
}

int32_t TraceLogLinesInFile() { return M().linesInFile; }
uint32_t TraceCutLines() { return M().cutLines; }

int32_t TraceLogLostLines() { return M().lostLines; }
int TraceLargestLine() { return M().largest; }

// The stream is not owned and must outlive its use here; null brings back the normal output.
void TraceLogSetOutputForTest(std::ostream* out) { M().testOutput = out; }

void TraceStreamResetForTest() {
  TraceModule& m = M();
  delete m.file;
  m.file = nullptr;
  m.output = nullptr;
  m.testOutput = nullptr;
  m.names.clear();
  m.path.clear();
  m.bakPath.clear();
  m.logfileLength = kDefaultLogfileLength;
  m.linesInFile = 0;
  m.lostLines = 0;
  m.setUp = false;
  m.largest = 0;
  m.cutLines = 0;
  m.active = nullptr;
  m.depth = 0;
  m.noPrefix = false;
  m.exited = false;
  Rewind();
  if (gQueryString) qdpl_free(gQueryString);
  gQueryString = nullptr;
  gQueryStringSize = 20000;
  gQueryInProgress = 0;
  TraceLevel global = gTraceStream.GlobalLevel();
  // Saving the current level first lets EndQueryString stop the capture without changing the
  // level.
  m.savedGlobal = global;
  gTraceStream.EndQueryString();
  gTraceStream << TRACE_NONE;
}

// ---- State dump ---------------------------------------------------------

namespace {
TopOfTheLogHooks gHooks;
}

void SetTopOfTheLogHooks(const TopOfTheLogHooks& hooks) { gHooks = hooks; }

const TopOfTheLogHooks& TopOfTheLogHooksInForce() { return gHooks; }

void DumpTopOfTheLog() {
  if (gHooks.nameServerDump) gHooks.nameServerDump();
  if (gHooks.metaGroupDumpAll) gHooks.metaGroupDumpAll();
  // An unset hook and one that answers false are treated alike: a line saying there is no data
  // takes the place of the display.
  if (!gHooks.supplicantDisplay || !gHooks.supplicantDisplay()) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI << "Not yet any supplicant data to display."
                 << endl;
  }
  gTraceStream << TRACE_LOCATION << TRACE_FYI << "Largest traceStream buffer size so far ["
               << M().largest << "] (largest allowed [" << kTraceLineBufferSize << "])" << endl;
  if (M().cutLines > 0)
    gTraceStream << TRACE_LOCATION << TRACE_FYI << "Entries cut to the line buffer so far ["
                 << static_cast<unsigned long>(M().cutLines) << "]" << endl;
}

void TopOfTheLogCallback::main() { DumpTopOfTheLog(); }
