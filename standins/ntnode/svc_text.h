// The texts of the service commands ntsc and net, as a Windows user knows
// them from sc and net: the status and configuration blocks, the failure
// lines with the system's message text, net's messages, and the parsing of
// sc's "option= value" pairs.  Pure functions of their arguments, for any
// thread; the programs (ntsc_main.cpp, net_main.cpp) do the calls.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace svc_text {

// ---- names of numbers (sc's words; "" for a number without one) ----
std::string type_name(uint32_t type);          // 0x10 "WIN32_OWN_PROCESS", 0x20 "WIN32_SHARE_PROCESS"
const char* state_name(uint32_t state);        // 1 "STOPPED" ... 7 "PAUSED"
const char* start_name(uint32_t start);        // 2 "AUTO_START", 3 "DEMAND_START", 4 "DISABLED"
const char* error_control_name(uint32_t ec);   // 0 "IGNORE", 1 "NORMAL", 2 "SEVERE", 3 "CRITICAL"
// "(STOPPABLE, NOT_PAUSABLE, ACCEPTS_SHUTDOWN)" of a status's controls.
std::string controls_text(uint32_t accepted);

// One service's status as sc prints it (each line ends in '\n').
struct status_view {
  std::string name;          // SERVICE_NAME
  std::string display_name;  // printed as DISPLAY_NAME when not empty (enumerations)
  uint32_t type = 0, state = 0, controls = 0, win32_exit = 0, specific_exit = 0, check_point = 0,
           wait_hint = 0;
};
std::string status_block(const status_view& s);

// One service's configuration as "sc qc" prints it, after its SUCCESS line.
struct config_view {
  std::string name;
  uint32_t type = 0, start = 0, error_control = 0, tag = 0;
  std::string binary_path, load_order_group, display_name, start_name;
  std::vector<std::string> dependencies;  // services, and groups with their '+'
};
std::string config_block(const config_view& c);

// "[SC] CALL SUCCESS\n" and sc's failure text: "[SC] CALL FAILED N:\n\n"
// then the system's text of N (as FormatMessage gives it) and a blank line.
std::string sc_success(const std::string& call);
std::string sc_failure(const std::string& call, uint32_t code);

// ---- sc's "option= value" pairs (create, config) ----
// What an option sets; has_* says whether it was given.
struct service_options {
  bool has_type = false, has_start = false, has_error = false, has_binary = false,
       has_group = false, has_depend = false, has_account = false, has_display = false,
       has_password = false;
  uint32_t type = 0, start = 0, error_control = 0;
  std::string binary_path, group, account, display_name;
  // The dependencies in the double-null form CreateService takes (names
  // separated by '/' on the command line); "" with has_depend: none.
  std::string dependencies;
};
// Parses words like {"binPath=", "C:\\x.exe", "start=", "auto"} (also
// "start=auto" in one word); option names compare without case.  false
// with the reason in *why for an unknown option, a missing or bad value.
// The password is taken and dropped at once: the service runs as the
// node's user and nothing keeps or sends it.
bool parse_options(const std::vector<std::string>& words, service_options* out, std::string* why);

// ---- net's messages ----
std::string net_starting(const std::string& display);   // "The X service is starting."
std::string net_started(const std::string& display);    // "The X service was started successfully."
std::string net_stopping(const std::string& display);
std::string net_stopped(const std::string& display);
// The failure text of a net call's Windows error (the NET HELPMSG forms
// for the ones net words itself: 1056, 1060, 1062; "System error N has
// occurred." with the system's text otherwise).  display: the service.
std::string net_failure(uint32_t code, const std::string& display);
// A service that stopped instead of reaching RUNNING: its exit codes.
std::string net_not_started(const std::string& display, uint32_t win32_exit,
                            uint32_t specific_exit);

// The line net.log gets for a call: its words joined by single spaces, a
// word holding a space or a quote in double quotes (quotes doubled), so
// that the line reads back word by word.
std::string net_log_line(const std::vector<std::string>& words);

}  // namespace svc_text
