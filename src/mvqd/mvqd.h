// MVQD: the product's NT service program.  It does no cluster work itself:
// started by the node's service control manager it runs the daemon manager
// ("qdccmgr start") as a detached child and reports start-up progress until
// that child has ended; a stop or shutdown control runs "qdccmgr stop".  From
// the command line it installs and removes the service "MVQD", optionally
// adding it to the dependencies of the node's Oracle services ("OSD").
//
// Threads: the main thread (command line, then the service control
// dispatcher, which also runs the control handler and so the stop path),
// the service main thread and the progress thread.  The status record is
// guarded by one lock; log writes from every thread and process of the node
// are serialised by the named log mutex.
//
// Waits (the start's 2 x 360000 ms, the emergency stop's 360000 ms, the
// progress period of 2000 ms) are divided by QD_MVQD_TIME_DIVISOR (1 to
// 1000, tests only; 1 when unset or out of range).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mvqd {

// Exit codes of the program.
enum : int {
  kExitOk = 0,
  kExitEnvironment = 1,  // QD_INSTALL_DIR not set, no log mutex
  kExitSyntax = 3,       // a bad command line
  kExitInstall = 4,      // installing failed
  kExitUninstall = 5,    // removing failed
};

// The daemon manager's "already active" code: counts as success.
constexpr uint32_t kAlreadyActive = 0x20090000u;

// ---- log (mvqd_log.cpp) -----------------------------------------------------

// Reads QD_INSTALL_DIR, makes the log path (the node's log directory +
// "MVQD.log"), creates the log mutex and writes the start line.  Returns
// kExitOk or kExitEnvironment (after its message).
int init_log();
// Appends "\n<date> <time> MESSAGE : <text>" under the log mutex, rotating a
// log over 100000 bytes first.
void log(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The log's path (empty before init_log).
const std::string& log_path();
// Rotation: path's name without its extension + ".1.log" / ".2.log"; the
// first older log becomes the second, the log the first.
void rotate_log(const std::string& path);
// The installation directory as read by init_log.
const std::string& install_dir();
// The divisor of the waits (see above).
long time_divisor();

// ---- command line, install, uninstall (mvqd_install.cpp) --------------------

// What the install command carries.
struct install_options {
  std::string directory;  // empty: the current directory
  bool osd = false;       // -depsvc OSD
  std::string domain;
  std::string user;
  std::string password;   // cleared once used
};

// Runs the command line (argv[0] the program name): its exit code.  The
// password's argument copy is overwritten once read.
int main_command(int argc, char** argv);
// The program path that install registers: directory + "/MVQD.EXE" (no
// second separator when the directory ends with one), in double quotes when
// it holds a blank.
std::string program_path(const std::string& directory);
// Dependency lists ("A\0B\0\0" as a vector of strings): add appends "MVQD",
// remove drops every "MVQD" (case-sensitive).
std::vector<std::string> add_dependency(std::vector<std::string> list);
std::vector<std::string> remove_dependency(const std::vector<std::string>& list);

// ---- service (mvqd_service.cpp) --------------------------------------------

// Runs as the service: creates the service-active mutex and hands the main
// thread to the dispatcher.  Returns when the service has ended or the
// dispatcher could not connect (logged).
void run_service();

}  // namespace mvqd
