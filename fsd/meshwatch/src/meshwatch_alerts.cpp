// The enclosure alerts (meshwatch_alerts.h).
#include "fsd/meshwatch_alerts.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <vector>

#include "fsd/meshwatch_server.h"
#include "fsd/meshwatch_state.h"
#include "fsd/meshwatch_trace.h"
#include "qdwin/node.h"
#include "qdwin/registry.h"
#include "qdwin/winproc.h"

namespace fsd {
namespace {

using namespace qdwin;

// Turns enclosure events from the monitor into alerts. Each On... callback packs a message id and
// typed inserts into one block and hands it to FormatedAlert, which sends it as an error record to
// the consoles of the found adapters and, where the systems-management software is installed,
// starts the alert program with the same block rendered as text. One ServiceProcessor serves the
// process; g_object_lock covers creating, looking up and removing it, but not the use of a pointer
// already handed out.
std::mutex g_object_lock;
std::unique_ptr<ServiceProcessor> g_object;

// kind selects the field that counts: text for kInsertText, number for the other two, a character
// travelling as its unsigned code.
struct insert {
  uint32_t kind;
  int32_t number;
  const char* text;
};

insert text(const char* s) { return {kInsertText, 0, s}; }
insert number(int n) { return {kInsertNumber, n, nullptr}; }
insert character(char c) { return {kInsertCharacter, static_cast<unsigned char>(c), nullptr}; }

// The count and order of the inserts must match the specifiers of message id, since
// AlertMessageText fills by position and refuses a differing argc. A text as long as the field is
// stored without a NUL, so readers must bound it by the width.
AlertArgs block_of(uint32_t id, std::initializer_list<insert> inserts) {
  AlertArgs b{};
  b.id = id;
  int i = 0;
  for (const insert& in : inserts) {
    MessageArg& a = b.args[i++];
    a.kind = in.kind;
    if (in.kind == kInsertText) {
      const size_t n = in.text ? ::strnlen(in.text, sizeof a.value) : 0;
      std::memcpy(a.value, in.text, n);  // NUL-ended when shorter than the field
    } else if (in.kind == kInsertCharacter) {
      a.value[0] = static_cast<unsigned char>(in.number);
    } else {
      std::memcpy(a.value, &in.number, sizeof in.number);
    }
  }
  b.argc = static_cast<uint32_t>(i);
  return b;
}

// A field's text up to its NUL or its end.
std::string field_text(const char* s, size_t width) { return std::string(s, ::strnlen(s, width)); }

// Whether the systems-management software is installed: its SLRootPath
// value can be read (what it holds is not used).
bool solvane_installed() {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Mervox\\Solvane\\CurrentVersion", 0, KEY_READ, &key) != 0)
    return false;
  DWORD type = 0, size = 0;
  // A null data buffer asks for type and size only, so success just means that the value exists.
  const LONG rc = RegQueryValueExA(key, "SLRootPath", nullptr, &type, nullptr, &size);
  RegCloseKey(key);
  return rc == 0;
}

// The alert program as this node starts it: its Windows name without
// ".exe", found by the process layer's search (the service's own
// directory, the current one, then PATH).
constexpr const char* kAlertProgram = "tollbell.exe";
constexpr const char* kAlertProgramFile = "tollbell";

}  // namespace

ServiceProcessor::ServiceProcessor() {
  monitor_.SetObserver(this);
  int status = 0;
  if (!monitor_.Initialise(&status)) {
    // An Initialise that fails with kSpHasDevices gets one Rescan; after other failures the object
    // exists but is not marked active.
    if (status != sp::kSpHasDevices || !monitor_.Rescan(&status)) return;
  }
  uint32_t count = 0;
  if (monitor_.GetDeviceCount(&count) && count > 0) {
    active_ = true;
    count_ = count;
  }
}

ServiceProcessor::~ServiceProcessor() = default;

void ServiceProcessor::Name(const char* serial, char name[256]) {
  // Cleared first, so a serial the monitor does not find gives an empty name instead of stack
  // contents.
  std::memset(name, 0, 256);
  if (sp::SPTarrow* d = monitor_.FindDevice(serial)) d->GetName(name);
}

void ServiceProcessor::OnPowerSupplyFailure(const char* serial, int index) {
  static const char* const kSupply[4] = {"1A", "2A", "1B", "2B"};
  char name[256];
  Name(serial, name);
  // The mask keeps index inside the four labels: 2 gives "1B", and 5 gives 5 & 3 = 1, "2A".
  FormatedAlert(name, serial, 1, '1', block_of(kAlertSupply, {text(name), text(serial), text(kSupply[index & 3])}));
}

void ServiceProcessor::OnFanFailure(const char* serial, int bank, int fan) {
  char name[256];
  Name(serial, name);
  // Fans count from 0 in the event and from 1 in the text: bank 1, fan 0 is reported as fan 1, B.
  FormatedAlert(name, serial, 2, '2',
                block_of(kAlertFan, {text(name), text(serial), number(fan + 1), character(bank == 0 ? 'A' : 'B')}));
}

void ServiceProcessor::OnTemperature(const char* serial) {
  char name[256];
  Name(serial, name);
  FormatedAlert(name, serial, 3, '1', block_of(kAlertTemperature, {text(name), text(serial)}));
}

void ServiceProcessor::OnBoardTemperature(const char* serial, int board) {
  char name[256];
  Name(serial, name);
  FormatedAlert(name, serial, 4, '1',
                block_of(kAlertBoardTemperature, {text(name), text(serial), text(board == 0 ? "A" : "B")}));
}

void ServiceProcessor::OnDeviceLost(const sp::SPDeviceStatus& status) {
  // Name and serial come from the status passed in, so the alert does not depend on FindDevice
  // still knowing the lost device.
  const std::string name = field_text(status.name, sizeof status.name);
  const std::string serial = field_text(status.serial, sizeof status.serial);
  FormatedAlert(name.c_str(), serial.c_str(), 5, '2', block_of(kAlertLost, {text(name.c_str()), text(serial.c_str())}));
}

void ServiceProcessor::OnDeviceFound(const char* serial) {
  char name[256];
  Name(serial, name);
  FormatedAlert(name, serial, 6, '6', block_of(kAlertFound, {text(name), text(serial)}));
}

void ServiceProcessor::FormatedAlert(const char*, const char*, int alert_type, char severity,
                                     const AlertArgs& block) {
  MeshmgrResponse record;
  record.command = kNoCommand;
  record.completion = kSuccess;
  record.seq = kAlertSeq;
  record.msgtype = kError;
  record.message = block;
  // The event names no adapter, so the consoles of each found one get it. send_to_parties leaves
  // the adapter's stored status alone; SendToInterestedParties would replace it with the alert.
  for (int slot = 0; slot < 2; ++slot)
    if (mw().adapters[slot].found) send_to_parties(record, slot);  // invariant 2
  if (!solvane_installed()) return;
  const std::string command = AlertCommandLine(AlertMessageText(block), severity, alert_type);
  std::vector<std::string> words = command_line_words(command.c_str());
  if (!words.empty() && same_name(words[0], kAlertProgram)) words[0] = kAlertProgramFile;
  if (process_handle p = create_process_argv(words, nullptr, nullptr, DETACHED_PROCESS)) close_process(p);
  TraceMessage(61, "FormatedAlert", kTraceString, command.c_str(), 0);
}

// A quote inside the text would end its word early, so quotes are dropped: Fan "A" with severity
// '2' and type 2 gives /T:"Fan A", /SEV:2 and /ATYPE:0002.
std::string ServiceProcessor::AlertCommandLine(const std::string& text, char severity, int alert_type) {
  std::string quoted;
  for (char c : text)
    if (c != '"') quoted += c;  // invariant 3
  // Backslashes before the closing quote are doubled, so that the quote
  // still ends the text's word.
  size_t trailing = 0;
  while (trailing < quoted.size() && quoted[quoted.size() - 1 - trailing] == '\\') ++trailing;
  quoted.append(trailing, '\\');
  char tail[64];
  std::snprintf(tail, sizeof tail, "\" /APP:Wardmont  /SEV:%c /TYPE:DEVFLT /ATYPE:%04d", severity, alert_type);
  return std::string(kAlertProgram) + " /T:\"" + quoted + tail;
}

std::string ServiceProcessor::AlertMessageText(const AlertArgs& block) {
  std::string out;
  if (const char* t = trace_text(static_cast<int>(block.id)); t && *t) {
    // Pieces end at each specifier ("%" and the letter after it); the rest
    // is the tail.
    std::vector<std::string> pieces;
    std::string s(t), tail;
    size_t from = 0;
    // "Fan %d in %s" gives the pieces "Fan " and " in " and an empty tail. Exactly one character
    // after each % is skipped; a % at the very end stays in the tail.
    for (size_t at = s.find('%'); at != std::string::npos && at + 1 < s.size(); at = s.find('%', from)) {
      pieces.push_back(s.substr(from, at - from));
      from = at + 2;
    }
    tail = s.substr(from);
    // The insert's kind, not the specifier's letter, decides the formatting. A count mismatch
    // leaves out empty, which leads to the fallback text below.
    if (block.argc == pieces.size()) {
      for (size_t i = 0; i < pieces.size(); ++i) {
        const MessageArg& a = block.args[i];
        out += pieces[i];
        if (a.kind == kInsertText) {
          out += field_text(reinterpret_cast<const char*>(a.value), sizeof a.value);
        } else if (a.kind == kInsertCharacter) {
          out += static_cast<char>(a.value[0]);
        } else {
          int32_t n = 0;
          std::memcpy(&n, a.value, sizeof n);
          out += std::to_string(n);
        }
      }
      out += tail;
    }
  }
  if (out.empty()) {
    char text[128];
    std::snprintf(text, sizeof text,
                  "The description for message id (%d) could not be found or as an invalid parameter.",
                  static_cast<int>(block.id));
    out = text;
  }
  return out;
}

ServiceProcessor* alert_object() {
  std::lock_guard<std::mutex> hold(g_object_lock);
  return g_object.get();
}

ServiceProcessor* install_alert_object() {
  std::lock_guard<std::mutex> hold(g_object_lock);
  if (!g_object) {
    // The monitor's threads take no process signal: the debug mode's
    // Ctrl+C goes to its own waiting thread.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    // Built with the lock held, and the mutex is not recursive: the constructor must not call
    // alert_object or install_alert_object on this thread.
    g_object = std::make_unique<ServiceProcessor>();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  return g_object.get();
}

void remove_alert_object() {
  std::unique_ptr<ServiceProcessor> gone;
  {
    std::lock_guard<std::mutex> hold(g_object_lock);
    // Only the swap happens under the lock. The object is destroyed when gone leaves scope, after
    // the release, so a thread calling alert_object during the teardown gets null instead of
    // blocking.
    gone.swap(g_object);
  }
}

}  // namespace fsd
