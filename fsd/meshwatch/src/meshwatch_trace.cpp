// The trace log (meshwatch_trace.h).
#include "fsd/meshwatch_trace.h"

#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <mutex>

#include "fsd/fsd_protocol.h"
#include "qdwin/errors.h"
#include "qdwin/message.h"
#include "qdwin/node.h"

namespace fsd {
namespace {

// Keeps one log file of numbered messages, plus the path mapping and error text that go with it.
// TraceMessage looks the number up in kMessages, has fill put the caller's string and number into
// the text, writes the line and then lets rotate_if_due start a new file if the log has grown too
// long. g_log is the shared state: it is used only under this lock, and while it is null messages
// are dropped silently. open_trace_log must therefore succeed before anything is recorded.
std::mutex g_lock;            // the trace lock
std::FILE* g_log = nullptr;   // invariant 1

// The number is the key callers pass. Gaps such as 24 and 25 are simply numbers trace_text does
// not find.
struct message { int number; const char* text; };
// The service's string table (U.S. English), texts as the service has them.
constexpr message kMessages[] = {
    {1, "Mervox Solvane Tarn Switch Service Entered"},
    {2, "User %s does not have administrative authority."},
    {3, "Communication pipe %s created successfully."},
    {4, "%s failed with error %d"},
    {5, "Could not find usable WinSock."},
    {6, "Invalid Parameter"},
    {7, "Communication pipe to meshmgr already open"},
    {8, "CreateProcess failed for executable %s"},
    {9, "Switch Service is exiting.  Code = %d"},
    {10, "%s failed.  %s"},
    {11, "Switch Manger %d  is not responding and cannot be restarted."},
    {12, "Sent event notification to GUI running at %s on port %d"},
    {13, "Receiving on port %d."},
    {14, "Received Hello packet from %s"},
    {15, "Found Adapter %d"},
    {16, "Failed creating key %s with return code %d"},
    {17, "Equery fails error = %d"},
    {18, "Timeout on  %s %d"},
    {19, "Attempt to send a message to the Switch Manager failed."},
    {20, "Command sent to Switch Manager"},
    {21, "Attempt to receive a message from the Switch Manager failed."},
    {22, "Received Command Packet"},
    {23, "Invalid Command received on Command Socket"},
    {26, "Sent %s command to Switch Manager for adapter %d"},
    {27, "Received an unexpected response from Switch Manager"},
    {28, "Received a command response from Switch Manager"},
    {29, "%s added to Interested Parties list for adapter %d"},
    {30, "%s removed from Interested Parties list for adapter %d"},
    {31, "%s\\top\\%s.%s.sfd"},
    {33, "Unable to write Switch Fabric Definition file to filesystem"},
    {34, "Lost contact with Switch Manager for adapter %d"},
    {35, "Sent Hello response to GUI at %s for adapter %d"},
    {36, "Unable to connect to meshmgr. %s fails because"},
    {37, "completes successfully."},
    {38, "Waiting for commands from a GUI."},
    {39, "Sending Hello response to %s on port %d"},
    {40, "Commands will be sent to port %d"},
    {41, "Accepting connection from %s"},
    {42, "Unknown packet type received"},
    {43, "Unable to read file %s"},
    {44, "Unable to write file %s"},
    {45, "Broadcasting via Switch Fabric.  Interface address = %s. Packet type = %d."},
    {46, "Receive Monitor request packet form %s"},
    {47, "Received EndMonitor request packet form %s"},
    {48, "Wrong size data packet received from Switch Manager.  Size = %d"},
    {49, "Invoked with code %d"},
    {50, "Broken Pipe to adapter %d"},
    {51, "Lost contact with GUI at %s"},
    {52, "Thread terminating."},
    {53, "The Switch Manager for adapter %s has terminated.  The exit code was %d."},
    {54, "Switch Manager %s sent event %d"},
    {55, "Reading Switch Fabric Definition file %s"},
    {61, "Command issued for Solvane alert %s"},
    // Enclosure alerts (their inserts: meshwatch_alerts.h).
    {5000, "Mervox Solvane Tarn Switch %s with serial number %s has a failure in power supply %s."},
    {5001, "Mervox Solvane Tarn Switch %s with serial number %s has a failure in fan %d on side %c."},
    {5002, "Mervox Solvane Tarn Switch %s with serial number %s has exceeded maximum recommended temperature."},
    {5003, "Mervox Solvane Tarn Switch %s with serial number %s has exceeded maximum recommended temperature on "
           "board %s."},
    {5004, "Mervox Solvane Tarn Switch %s with serial number %s is no longer responding."},
    {5005, "Mervox Solvane Tarn Switch %s with serial number %s has been found."},
};

constexpr size_t kMaxText = 300;  // a loaded message's characters

// "%d.%d.%d.%d" of an address held first octet most significant.
std::string dotted(uint32_t a) {
  char b[20];
  std::snprintf(b, sizeof b, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
  return b;
}

// The text with its "%s" and "%d" placeholders filled in order from args
// (each already text), "%%" as '%'; a placeholder without an argument stays.
// Filling by text keeps a kind that does not match its message from reading
// arguments that were never passed.
std::string fill(const std::string& fmt, std::initializer_list<std::string> args) {
  // "%s failed with error %d" with {"WSAStartup", "5"} becomes "WSAStartup failed with error 5".
  // It is a single pass over fmt, so a '%' inside an argument is not expanded, and surplus
  // arguments are ignored.
  std::string out;
  auto next = args.begin();
  for (size_t i = 0; i < fmt.size(); ++i) {
    // A '%' as the last character has nothing after it and is copied as it is.
    if (fmt[i] == '%' && i + 1 < fmt.size()) {
      char c = fmt[i + 1];
      if (c == '%') {
        out += '%';
        ++i;
        continue;
      }
      // "%s" and "%d" are treated alike because the arguments are already text. Any other
      // conversion falls through, is copied unchanged and uses up no argument.
      if ((c == 's' || c == 'd') && next != args.end()) {
        out += *next++;
        ++i;
        continue;
      }
    }
    out += fmt[i];
  }
  return out;
}

// Runs with g_lock held and g_log open, both ensured by TraceMessage, which also flushes
// afterwards. A dump has no date, thread or function prefix.
void dump(const MeshmgrResponse& r) {
  std::FILE* f = g_log;
  std::fprintf(f, "Resonse from meshmgr - command = %s \n", command_name(r.command).c_str());
  std::fprintf(f, "                     completion code = %s \n", completion_name(r.completion).c_str());
  std::fprintf(f, "                     event = %s \n", msgtype_name(r.msgtype).c_str());
  std::fprintf(f, "                     node count = %d \n", static_cast<int>(r.node_count));
  std::fprintf(f, "                     primary name = %s \n", std::string(text_of(r.primary_name)).c_str());
  std::fprintf(f, "                     switch fabric name = %s \n",
               std::string(text_of(r.switchfabric_name)).c_str());
  std::fprintf(f, "                     topology name = %s \n", std::string(text_of(r.topology_name)).c_str());
  std::fprintf(f, "                     node_index = %d \n", static_cast<int>(r.node_index));
  for (int i = 0; i < r.nodes_used(); ++i) {  // at most 15 entries, whatever node_count says
    const NodeEntry& n = r.nodes[i];
    std::fprintf(f, "                        nodename = %s ", std::string(text_of(n.name)).c_str());
    std::fputs(n.fenced ? " fenced " : " unfenced ", f);
    std::fprintf(f, " external = %s ", dotted(n.externalIP).c_str());
    std::fprintf(f, " internal = %s \n", dotted(n.switchIP).c_str());
  }
}

// Invariant 2: the name deleted, then opened "w".
std::FILE* open_fresh(const std::string& path) {
  ::unlink(path.c_str());
  // As the old name is already gone, "w" creates a new file; a process that still has the old one
  // open keeps its contents instead of seeing them cut to nothing.
  return std::fopen(path.c_str(), "w");
}

// The caller holds g_lock and has checked g_log.
void rotate_if_due() {
  // The stream began with an empty file, so its position is the log's size. A failed ftell gives
  // -1, which counts as not due.
  long size = std::ftell(g_log);
  if (size <= kTraceRotateBytes) return;
  std::fclose(g_log);
  // One earlier log is kept: the previous ".last" is deleted, the full log takes its name and a
  // new one begins.
  std::string log = service_log_path(), last = log + ".last";
  ::unlink(last.c_str());
  std::rename(log.c_str(), last.c_str());
  // If this fails g_log is null, and later messages are dropped until open_trace_log succeeds.
  g_log = open_fresh(log);
}

}  // namespace

const char* trace_text(int number) {
  for (const message& m : kMessages)
    if (m.number == number) return m.text;
  return nullptr;
}

// For kTraceDump pointer is a MeshmgrResponse. For every other kind it must be null or a
// NUL-terminated string, because it is read as one even when the kind does not use it.
void TraceMessage(int number, const char* function, int kind, const void* pointer, long number_arg) {
  // Read before the lock and the time and file calls, which could replace the error the caller
  // wants reported.
  uint32_t last_error = qdwin::get_last_error();  // taken when the call began
  std::lock_guard<std::mutex> hold(g_lock);
  if (!g_log) return;
  if (kind == kTraceDump) {
    if (pointer) dump(*static_cast<const MeshmgrResponse*>(pointer));
  } else {
    struct timeval tv{};
    ::gettimeofday(&tv, nullptr);
    struct tm lt{};
    ::localtime_r(&tv.tv_sec, &lt);
    char date[16], clock[16];
    std::strftime(date, sizeof date, "%m/%d/%y", &lt);
    std::strftime(clock, sizeof clock, "%H:%M:%S", &lt);
    // The milliseconds are not padded: 45000 microseconds print as "45", not "045".
    std::fprintf(g_log, "%s %s. %hu - ", date, clock, static_cast<unsigned short>(tv.tv_usec / 1000));
    std::fprintf(g_log, " thread = %d ", static_cast<int>(::syscall(SYS_gettid)));
    std::fprintf(g_log, "%s ", function ? function : "");
    const char* text = trace_text(number);
    // The prefix is already in the log by now, so an unknown number still shows when and from
    // which function it came.
    if (!text) {
      std::fputs("Message not found \n", g_log);
      std::fflush(g_log);
      return;  // no rotation check on this path
    }
    // The limit applies to the template; the inserted strings can make the line longer.
    std::string fmt(text, std::min(std::strlen(text), kMaxText));
    std::string s = pointer ? static_cast<const char*>(pointer) : "";
    // Narrowed to int to suit "%d": with a 64-bit long, 4294967295 prints as -1.
    std::string n = std::to_string(static_cast<int>(number_arg));
    std::string line;
    switch (kind) {
      case kTraceString: line = fill(fmt, {s}); break;
      case kTraceNumber: line = fill(fmt, {n}); break;
      case kTraceStringNumber: line = fill(fmt, {s, n}); break;
      case kTraceNumberString: line = fill(fmt, {n, s}); break;
      case kTraceStringError: {
        char err[256];
        // FormatSystemError prints the current last error in its hex part, so the value saved at
        // entry is put back for text and number to agree.
        qdwin::set_last_error(last_error);
        line = fill(fmt, {s, FormatSystemError(last_error, err, sizeof err)});
        break;
      }
      // Kinds without inserts, such as kTraceText, write the template as it stands, without going
      // through fill.
      default: line = fmt; break;
    }
    std::fprintf(g_log, "%s \n", line.c_str());
  }
  // Flushed for each message, so that a process ending right afterwards does not lose the line in
  // the stream's buffer.
  std::fflush(g_log);
  rotate_if_due();
}

char* FormatSystemError(uint32_t code, char* buffer, size_t size) {
  // Saved because format_message may change it, and put back on both paths after that call. It is
  // also the number printed, so callers set it to code first.
  uint32_t last_error = qdwin::get_last_error();
  if (!buffer || size == 0) return buffer;
  buffer[0] = '\0';
  std::string text;
  // The 14 are " (0x" with 4, up to 8 hex digits, ")" and the closing NUL. A 256-byte buffer thus
  // takes texts of up to 242 characters; a longer or unknown one leaves the buffer empty.
  if (!qdwin::format_message(code, {}, &text) || text.size() + 14 > size) {
    qdwin::set_last_error(last_error);
    return buffer;
  }
  // Assumes the text ends in a two-character line end.
  if (text.size() >= 2) text.resize(text.size() - 2);  // its line end
  std::snprintf(buffer, size, "%s (0x%x)", text.c_str(), last_error);
  qdwin::set_last_error(last_error);
  return buffer;
}

std::string meshwatch_path(const std::string& install_dir, const std::string& below) {
  // A name shorter than the prefix compares unequal, so short or empty names are fine. The match
  // is case-sensitive.
  auto starts = [&](const char* p) { return below.compare(0, std::strlen(p), p) == 0; };
  // Each of the three prefixes has four characters, hence substr(4): "log\MESHWTCH.LOG" becomes
  // log_dir()/MESHWTCH.LOG. Backslashes further on are kept.
  if (starts("log\\")) return qdwin::log_dir() + "/" + below.substr(4);
  if (starts("\\\\.\\")) return qdwin::instance_dir() + "/dev/" + below.substr(4);
  if (starts("top\\")) return qdwin::instance_dir() + "/top/" + below.substr(4);
  if (qdwin::same_name(below, "meshmgr.exe")) return qdwin::program_path("meshmgr");
  // Only here does install_dir count, so callers with one of the names above may pass it empty.
  return install_dir + "/" + below;
}

std::string service_log_path() { return meshwatch_path("", "log\\MESHWTCH.LOG"); }

bool open_trace_log(const std::string& path, bool rotate) {
  std::lock_guard<std::mutex> hold(g_lock);
  // Opening again replaces the current log, and it is closed before its file may be renamed below.
  if (g_log) std::fclose(g_log);
  g_log = nullptr;
  // Without rotate the old file is not kept, since open_fresh deletes it. With it, a missing old
  // log only makes the rename fail, which does no harm.
  if (rotate) {
    std::string last = path + ".last";
    ::unlink(last.c_str());
    std::rename(path.c_str(), last.c_str());
  }
  g_log = open_fresh(path);
  return g_log != nullptr;
}

void close_trace_log() {
  // Closing twice does no harm, as g_log is null the second time.
  std::lock_guard<std::mutex> hold(g_lock);
  if (g_log) std::fclose(g_log);
  g_log = nullptr;
}

bool trace_log_open() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_log != nullptr;
}

}  // namespace fsd
