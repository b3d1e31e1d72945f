// The service commands' texts (svc_text.h).
#include "svc_text.h"

#include <cctype>
#include <cstdio>

#include "qdwin/message.h"

namespace svc_text {
namespace {

// Builds the printed output of the service commands from plain values and reads option words into
// a service_options. The formatting functions return whole strings, and the helpers at the top
// supply their columns, hex numbers and system messages. The functions that name a number return
// an empty string for a value they do not know, so the blocks still show the number without a
// name. No state is kept between calls.
std::string hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%x", v);
  return b;
}

// "        NAME               : " -- sc's label column.
std::string label(const char* name) {
  std::string s = "        ";
  s += name;
  // Pads to 27 characters, 8 of indent and 19 for the name, so with the colon and space a value
  // starts after 29. A name longer than 19 would be cut.
  s.resize(8 + 19, ' ');
  return s + ": ";
}

std::string lower(std::string s) {
  // The cast matters for bytes above 0x7f: a negative char passed to tolower is undefined
  // behaviour.
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The system's text of code without its line break, or "" when it has none.
std::string system_text(uint32_t code) {
  std::string text;
  if (!qdwin::format_message(code, {}, &text)) return "";
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// net's "System error N has occurred." block.
std::string system_error(uint32_t code) {
  std::string s = "System error " + std::to_string(code) + " has occurred.\n\n";
  const std::string text = system_text(code);
  // A code without a system text leaves just the line with its number.
  if (!text.empty()) s += text + "\n\n";
  return s;
}

std::string helpmsg(const std::string& text, int number) {
  return text + "\n\nMore help is available by typing NET HELPMSG " + std::to_string(number) +
         ".\n\n";
}

}  // namespace

std::string type_name(uint32_t type) {
  std::string s;
  // The interactive bit is masked out before the choice and added as a suffix later: 0x110 becomes
  // 0x10 and gives "WIN32_OWN_PROCESS (interactive)". Other combinations, such as 0x30, have no
  // name.
  switch (type & ~0x100u) {
    case 0x1: s = "KERNEL_DRIVER"; break;
    case 0x2: s = "FILE_SYSTEM_DRIVER"; break;
    case 0x10: s = "WIN32_OWN_PROCESS"; break;
    case 0x20: s = "WIN32_SHARE_PROCESS"; break;
    default: return "";
  }
  if (type & 0x100u) s += " (interactive)";
  return s;
}

const char* state_name(uint32_t state) {
  static const char* const kNames[] = {"",
                                       "STOPPED",
                                       "START_PENDING",
                                       "STOP_PENDING",
                                       "RUNNING",
                                       "CONTINUE_PENDING",
                                       "PAUSE_PENDING",
                                       "PAUSED"};
  // The index is the state's number, so the order of the table must not change; the empty first
  // entry stands for 0, which is no state.
  return state < 8 ? kNames[state] : "";
}

const char* start_name(uint32_t start) {
  static const char* const kNames[] = {"BOOT_START", "SYSTEM_START", "AUTO_START", "DEMAND_START",
                                       "DISABLED"};
  return start < 5 ? kNames[start] : "";
}

const char* error_control_name(uint32_t ec) {
  static const char* const kNames[] = {"IGNORE", "NORMAL", "SEVERE", "CRITICAL"};
  return ec < 4 ? kNames[ec] : "";
}

std::string controls_text(uint32_t accepted) {
  std::string s = "(";
  // Each bit is tested by itself: 0x5 gives "(STOPPABLE, NOT_PAUSABLE, ACCEPTS_SHUTDOWN)". Further
  // bits are not shown.
  s += (accepted & 0x1) ? "STOPPABLE" : "NOT_STOPPABLE";
  s += (accepted & 0x2) ? ", PAUSABLE" : ", NOT_PAUSABLE";
  s += (accepted & 0x4) ? ", ACCEPTS_SHUTDOWN" : ", IGNORES_SHUTDOWN";
  return s + ")";
}

std::string status_block(const status_view& v) {
  std::string s = "SERVICE_NAME: " + v.name + "\n";
  if (!v.display_name.empty()) s += "DISPLAY_NAME: " + v.display_name + "\n";
  // The type is printed in hex without its prefix, so 0x20 appears as "20  WIN32_SHARE_PROCESS".
  s += label("TYPE") + hex(v.type).substr(2) + "  " + type_name(v.type) + "\n";
  s += label("STATE") + std::to_string(v.state) + "  " + state_name(v.state) + "\n";
  // 32 spaces are the label's 29 plus a one-digit state and two spaces, which puts the controls
  // right under the state's name.
  s += std::string(32, ' ') + controls_text(v.controls) + "\n";
  s += label("WIN32_EXIT_CODE") + std::to_string(v.win32_exit) + "  (" + hex(v.win32_exit) + ")\n";
  s += label("SERVICE_EXIT_CODE") + std::to_string(v.specific_exit) + "  (" +
       hex(v.specific_exit) + ")\n";
  s += label("CHECKPOINT") + hex(v.check_point) + "\n";
  s += label("WAIT_HINT") + hex(v.wait_hint) + "\n";
  return s;
}

std::string config_block(const config_view& c) {
  auto number = [](uint32_t v, const char* name) {
    std::string n = std::to_string(v);
    // Fills the number up to four columns so that the names line up: 2 with AUTO_START gives "2
    // AUTO_START".
    n.resize(4, ' ');
    return n + name;
  };
  std::string s = "SERVICE_NAME: " + c.name + "\n";
  s += label("TYPE") + hex(c.type).substr(2) + "  " + type_name(c.type) + "\n";
  s += label("START_TYPE") + number(c.start, start_name(c.start)) + "\n";
  s += label("ERROR_CONTROL") + number(c.error_control, error_control_name(c.error_control)) + "\n";
  s += label("BINARY_PATH_NAME") + c.binary_path + "\n";
  s += label("LOAD_ORDER_GROUP") + c.load_order_group + "\n";
  s += label("TAG") + std::to_string(c.tag) + "\n";
  s += label("DISPLAY_NAME") + c.display_name + "\n";
  // Without dependencies the label is still printed, with nothing after it.
  if (c.dependencies.empty()) s += label("DEPENDENCIES") + "\n";
  // The first dependency shares the line with the label; each later one gets its own line, with
  // blanks in place of the label and the colon in the same column.
  for (size_t i = 0; i < c.dependencies.size(); ++i)
    s += (i == 0 ? label("DEPENDENCIES") : std::string(8 + 19, ' ') + ": ") + c.dependencies[i] +
         "\n";
  s += label("SERVICE_START_NAME") + c.start_name + "\n";
  return s;
}

std::string sc_success(const std::string& call) { return "[SC] " + call + " SUCCESS\n"; }

std::string sc_failure(const std::string& call, uint32_t code) {
  std::string s = "[SC] " + call + " FAILED " + std::to_string(code) + ":\n\n";
  const std::string text = system_text(code);
  if (!text.empty()) s += text + "\n\n";
  return s;
}

bool parse_options(const std::vector<std::string>& words, service_options* o, std::string* why) {
  struct word_value {
    const char* text;
    uint32_t value;
  };
  static const word_value kTypes[] = {{"own", 0x10},    {"share", 0x20},      {"kernel", 0x1},
                                      {"filesys", 0x2}, {"interact", 0x110}};
  static const word_value kStarts[] = {{"boot", 0},   {"system", 1},  {"auto", 2},
                                       {"demand", 3}, {"disabled", 4}};
  static const word_value kErrors[] = {{"ignore", 0}, {"normal", 1}, {"severe", 2}, {"critical", 3}};
  auto pick = [&](const auto& table, const std::string& value, uint32_t* out) {
    // Only the given value is lowered, so the words in the tables must be lower case. When none
    // matches, *out keeps its old value.
    for (const auto& t : table)
      if (lower(value) == t.text) {
        *out = t.value;
        return true;
      }
    return false;
  };
  // Options are applied as they are read: on a failure those before it are already in *o, and a
  // repeated option overwrites the earlier one.
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    const size_t eq = w.find('=');
    if (eq == std::string::npos) {
      *why = "\"" + w + "\" is not an option (option= value)";
      return false;
    }
    // The split is at the first equals sign, so a value may contain more of them.
    const std::string name = lower(w.substr(0, eq));
    std::string value = w.substr(eq + 1);
    if (value.empty()) {
      if (i + 1 >= words.size()) {
        *why = "the option " + w + " has no value";
        return false;
      }
      // An option that ends in its equals sign takes the next word whole, so "start= auto" and
      // "start=auto" mean the same. That next word may be empty, which is how a text option is set
      // to nothing.
      value = words[++i];
    }
    if (name == "type") {
      if (!pick(kTypes, value, &o->type)) {
        *why = "type= is own, share, kernel, filesys or interact, not \"" + value + "\"";
        return false;
      }
      // The flag tells an option that was given from one left out; the value alone cannot, since
      // start= boot is 0.
      o->has_type = true;
    } else if (name == "start") {
      if (!pick(kStarts, value, &o->start)) {
        *why = "start= is boot, system, auto, demand or disabled, not \"" + value + "\"";
        return false;
      }
      o->has_start = true;
    } else if (name == "error") {
      if (!pick(kErrors, value, &o->error_control)) {
        *why = "error= is normal, severe, critical or ignore, not \"" + value + "\"";
        return false;
      }
      o->has_error = true;
    } else if (name == "binpath") {
      o->binary_path = value;
      o->has_binary = true;
    } else if (name == "group") {
      o->group = value;
      o->has_group = true;
    } else if (name == "depend") {
      // Cleared first, so a second depend= replaces the list instead of adding to it.
      o->dependencies.clear();
      size_t from = 0;
      while (from <= value.size()) {
        size_t slash = value.find('/', from);
        if (slash == std::string::npos) slash = value.size();
        // Empty parts are skipped, because an empty string inside the list would end it early:
        // "A//B" gives "A\0B\0\0".
        if (slash > from) o->dependencies += value.substr(from, slash - from) + '\0';
        // After the last part this is one past the size, which ends the loop.
        from = slash + 1;
      }
      // The extra NUL closes the list; an empty value leaves it alone, an empty list that still
      // counts as given.
      o->dependencies += '\0';
      o->has_depend = true;
    } else if (name == "obj") {
      o->account = value;
      o->has_account = true;
    } else if (name == "displayname") {
      o->display_name = value;
      o->has_display = true;
    } else if (name == "password") {
      // Taken and dropped: never kept, never sent.
      o->has_password = true;
    } else {
      *why = "unknown option " + w.substr(0, eq + 1);
      return false;
    }
  }
  return true;
}

std::string net_starting(const std::string& d) { return "The " + d + " service is starting."; }
std::string net_started(const std::string& d) {
  return "The " + d + " service was started successfully.";
}
std::string net_stopping(const std::string& d) { return "The " + d + " service is stopping."; }
std::string net_stopped(const std::string& d) {
  return "The " + d + " service was stopped successfully.";
}

std::string net_failure(uint32_t code, const std::string& display) {
  // These codes have wording of their own with a help number; any other code gets the general
  // system error block. The display name appears just in the text for 1062.
  switch (code) {
    case 1056: return helpmsg("The requested service has already been started.", 2182);
    case 1060: return helpmsg("The service name is invalid.", 2185);
    case 1062: return helpmsg("The " + display + " service is not started.", 3521);
    default: return system_error(code);
  }
}

std::string net_not_started(const std::string& display, uint32_t win32_exit,
                            uint32_t specific_exit) {
  std::string s = "The " + display + " service could not be started.\n\n";
  // With 1066 the reason is in the service's own code, so specific_exit is printed in place of
  // win32_exit.
  if (win32_exit == 1066)
    return s + helpmsg("A service specific error occurred: " + std::to_string(specific_exit) + ".",
                       3547);
  // An exit code of 0 means that the service did not start yet gave no reason, so no system error
  // is printed.
  if (win32_exit == 0) return s + helpmsg("The service did not report an error.", 3534);
  return s + "A system error has occurred.\n\n" + system_error(win32_exit);
}

std::string net_log_line(const std::vector<std::string>& words) {
  std::string line;
  for (const std::string& w : words) {
    // An empty word is written as two quotes, so line is empty here just before the first word.
    if (!line.empty()) line += ' ';
    // Words with blanks, quotes or line breaks are quoted, and empty ones too, so that the words
    // can be told apart in the log.
    const bool quote = w.empty() || w.find_first_of(" \t\"\r\n") != std::string::npos;
    if (!quote) {
      line += w;
      continue;
    }
    line += '"';
    for (char c : w) {
      // A line break cannot enter the one-line log.
      if (c == '\n' || c == '\r') c = ' ';
      line += c;
      // A quote inside a word is doubled: the word a"b is logged as "a""b".
      if (c == '"') line += '"';
    }
    line += '"';
  }
  for (char& c : line)
    if (c == '\n' || c == '\r') c = ' ';
  return line;
}

}  // namespace svc_text
