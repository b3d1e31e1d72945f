// MVQD's command line: install, uninstall, help, and the dependency edit of
// the node's Oracle services.
//
// Sound forms kept here:
//   - -user without -password is refused (it would silently install the
//     service to run as LocalSystem).
//   - The password is never logged; its argument copy is overwritten as soon
//     as it has been read, and the program's own copy once the service is
//     created.
//   - Uninstall waits for the service to stop with 100 ms pauses between
//     its polls.
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mvqd.h"
#include "qdwin/errors.h"
#include "qdwin/svc.h"

namespace mvqd {
namespace {

using namespace qdwin;

// This one string serves as the service's name and display name, as the entry written into other
// services' dependency lists, and as the value for the %s in the result lines.
constexpr const char* kService = "MVQD";
// With the 100 ms pause before each poll, uninstall waits at most 10001 x 100 ms = 1000.1 s, a
// little under 17 minutes, for the service to stop.
constexpr int kStopPolls = 10001;
constexpr int kStopPollPauseMs = 100;

// Ignores case, so -INSTALL and -install are the same keyword; the OSD value of -depsvc is
// compared this way too.
bool same(const char* a, const char* b) { return ::strcasecmp(a, b) == 0; }

void usage(const char* program) {
  std::printf("Usage:\n");
  std::printf(" %s [-install|-uninstall|-help] \n\n", program);
  std::printf("   The service is started if no parameters are supplied.\n\n");
  std::printf("   Otherwise, the -install, -uninstall or -help keyword is required.\n\n");
  std::printf("   Install command invocation should appear as follows: \n\n");
  std::printf(" %s -install -depsvc OSD OSD -path /opt/mervox/bin -domain MYDOMAIN"
              " -user myname -password mypassword\n\n", program);
  std::printf("   where \n");
  std::printf("   -depsvc: optional parameter followed by at least one of the\n");
  std::printf("            supported service dependencies.\n");
  std::printf("            The default action is none.\n");
  std::printf("   -path: optional parameter followed by the execution location ");
  std::printf("of the service.\n");
  std::printf("          The default value is the current directory.\n\n");
  std::printf("   Uninstall command invocation should appear as follows:\n\n");
  std::printf(" %s -uninstall \n\n", program);
  std::printf("     This will remove the service from the NT Services ");
  std::printf("Control Panel.\n\n");
  std::printf(" %s -help \n\n", program);
  std::printf("     Returns this message.\n");
}

// Logs and prints the message, prints the usage text and gives back the exit code, so that a
// caller can write "return syntax_error(...)". The message goes through "%s", so a percent sign in
// it is not taken as a format.
int syntax_error(const char* program, const std::string& message) {
  log("%s", message.c_str());
  std::printf("%s\n", message.c_str());
  usage(program);
  return kExitSyntax;
}

// Deleter that lets sc_ptr close a service manager or service handle on every return path. Where a
// function holds both, the service is declared after the manager and is therefore closed first.
struct sc_closer {
  void operator()(sc_handle_* h) const { if (h) CloseServiceHandle(h); }
};
using sc_ptr = std::unique_ptr<sc_handle_, sc_closer>;

// Steps over each string and its terminator until it meets an empty string. For "A\0B\0\0" the
// pointer moves from offset 0 to 2 to 4, where the zero ends the loop, giving {A, B}. A null
// pointer gives an empty list.
std::vector<std::string> split_multi_sz(const char* p) {
  std::vector<std::string> out;
  if (p == nullptr) return out;
  while (*p) {
    out.emplace_back(p);
    p += out.back().size() + 1;
  }
  return out;
}

// Inverse of split_multi_sz: {A, B} becomes the five characters A, 0, B, 0, 0. An empty list still
// gives a terminator, and that matters to ChangeServiceConfig: an empty string clears the
// dependencies, while a null pointer would leave them as they are.
std::string join_multi_sz(const std::vector<std::string>& list) {
  std::string s;
  for (const auto& d : list) s += d + '\0';
  s += '\0';
  return s;
}

// Adds (add) or removes MVQD in the dependencies of every service whose
// name holds "oraclepgmservice" (any case).  A service that cannot be
// opened or changed is logged and skipped.
bool set_oracle_dependencies(bool add) {
  sc_ptr scm(OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!scm) {
    log("SetOracleSvcDep: Unable to open SCManager");
    return false;
  }
  DWORD needed = 0, count = 0, resume = 0;
  std::vector<char> buf;
  // Sizing call with no buffer: it is expected to fail with ERROR_MORE_DATA and to put the bytes
  // required into needed. Any other error ends the function before anything has been changed.
  if (!EnumServicesStatus(scm.get(), SERVICE_WIN32 | SERVICE_DRIVER, SERVICE_STATE_ALL, nullptr, 0,
                          &needed, &count, &resume)) {
    if (get_last_error() != ERROR_MORE_DATA) {
      log("SetOracleSvcDep: Unable to retrieve required buffer size, %d ", int(get_last_error()));
      return false;
    }
    buf.resize(needed);
    // The resume handle goes back to 0 so that the second call lists from the first service and
    // does not continue from where the sizing call ended.
    resume = 0;
    if (!EnumServicesStatus(scm.get(), SERVICE_WIN32 | SERVICE_DRIVER, SERVICE_STATE_ALL,
                            reinterpret_cast<ENUM_SERVICE_STATUS*>(buf.data()), DWORD(buf.size()),
                            &needed, &count, &resume)) {
      log("SetOracleSvcDep: Unable to enumerate service status, %d", int(get_last_error()));
      return false;
    }
  } else {
    count = 0;  // an empty buffer held everything: no services
  }
  std::vector<std::string> names;
  // With a count of 0 the buffer may be empty, but then the loop below does not read through this
  // pointer.
  const auto* entries = reinterpret_cast<const ENUM_SERVICE_STATUS*>(buf.data());
  for (DWORD i = 0; i < count; ++i) names.emplace_back(entries[i].lpServiceName);

  // From here to UnlockServiceDatabase there must be no return: the loop leaves by continue or
  // break only, so the lock is released on each path.
  SC_LOCK lock = LockServiceDatabase(scm.get());
  if (lock == nullptr) {
    log("SetOracleSvcDep: Unable to lock service database, %d", int(get_last_error()));
    return false;
  }
  // Turns false only when a configuration cannot be read after its size was obtained. Services
  // that cannot be opened, sized or changed leave it true, so the caller still sees success.
  bool ok = true;
  for (const std::string& name : names) {
    // Only this copy is lowered for the comparison; the service is opened under its name as
    // listed. A name such as OraclePGMService1 matches.
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    if (lower.find("oraclepgmservice") == std::string::npos) continue;
    sc_ptr svc(OpenService(scm.get(), name.c_str(), SERVICE_ALL_ACCESS));
    if (!svc) {
      log("SetOracleSvcDep: Unable to open service %s, %d", name.c_str(), int(get_last_error()));
      continue;
    }
    log("SetOracleSvcDep: Opened service %s", name.c_str());
    DWORD size = 0;
    // Another sizing call: ERROR_INSUFFICIENT_BUFFER is the normal answer here, and other errors
    // skip this service.
    if (!QueryServiceConfig(svc.get(), nullptr, 0, &size) &&
        get_last_error() != ERROR_INSUFFICIENT_BUFFER) {
      log("SetOracleSvcDep: Unable to retrieve required service config buffer size, %d",
          int(get_last_error()));
      continue;
    }
    // At least one whole structure is allocated, even if the reported size is smaller, because the
    // buffer is used as a QUERY_SERVICE_CONFIG. The strings that the structure points to lie in
    // this same buffer.
    std::vector<char> cfg(std::max<DWORD>(size, sizeof(QUERY_SERVICE_CONFIG)));
    auto* qc = reinterpret_cast<QUERY_SERVICE_CONFIG*>(cfg.data());
    if (!QueryServiceConfig(svc.get(), qc, DWORD(cfg.size()), &size)) {
      log("SetOracleSvcDep: Unable to query service configuration, %d", int(get_last_error()));
      ok = false;
      break;
    }
    // Copies the dependencies out of cfg, so the new list can be built without touching the
    // queried buffer.
    const std::vector<std::string> old = split_multi_sz(qc->lpDependencies);
    const std::string list = join_multi_sz(add ? add_dependency(old) : remove_dependency(old));
    // SERVICE_NO_CHANGE and the null pointers keep every other setting, so only the dependency
    // list is replaced. The list is passed by data() because it holds embedded zeros.
    if (!ChangeServiceConfig(svc.get(), SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                             nullptr, nullptr, nullptr, list.data(), nullptr, nullptr, nullptr))
      log("SetOracleSvcDep: Unable to change service config %s, %d", name.c_str(),
          int(get_last_error()));
  }
  UnlockServiceDatabase(lock);
  return ok;
}

// Registers the service for manual start in its own process, then edits the Oracle services if
// asked. It takes the options by pointer because it wipes the password in them.
bool install_service(const std::string& path, const std::string& account, install_options* o) {
  std::printf("Installation is starting.\n");
  log("InstallService: Installation is starting");
  sc_ptr scm(OpenSCManager(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
  if (!scm) {
    log("InstallService: Unable to open SCManager");
    return false;
  }
  // The password decides whether an account is passed at all. Without one both account and
  // password are null, and the service runs as LocalSystem.
  const bool with_account = !o->password.empty();
  sc_ptr svc(CreateService(scm.get(), kService, kService, SERVICE_ALL_ACCESS,
                           SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                           path.c_str(), nullptr, nullptr, nullptr,
                           with_account ? account.c_str() : nullptr,
                           with_account ? o->password.c_str() : nullptr));
  // Read straight after CreateService, because a later call could replace the last error before it
  // is examined below.
  const uint32_t err = get_last_error();
  ::explicit_bzero(o->password.data(), o->password.size());
  // Clearing comes after the overwrite: clear() only sets the length to 0 and would leave the
  // characters in memory.
  o->password.clear();
  if (!svc) {
    if (err == ERROR_SERVICE_EXISTS)
      log("InstallService: Service already exists. Reason %d", int(err));
    else
      log("InstallService: Unable to create new service. Reason %d", int(err));
    return false;
  }
  // When the dependency pass reports failure, the service just created is deleted again, so a
  // failed install does not leave MVQD registered.
  if (o->osd && !set_oracle_dependencies(true)) {
    log("InstallService: Unable to set service dependencies");
    DeleteService(svc.get());
    return false;
  }
  std::printf("Installation process is ending.\n");
  log("InstallService: Installation process is ending");
  return true;
}

// Works in a fixed order: dependencies, stop, wait, delete. Each failing step is logged and ends
// the function, so the service is deleted only after it was seen stopped.
bool uninstall_service() {
  std::printf("Uninstalling service %s...\n", kService);
  log("Uninstalling service %s", kService);
  // Done before the service itself is opened, so a failure here leaves MVQD registered and in
  // whatever state it was.
  if (!set_oracle_dependencies(false)) {
    log("UninstallService: Unable to remove service dependencies");
    return false;
  }
  sc_ptr scm(OpenSCManager(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
  if (!scm) {
    log("UninstallService: Unable to open SCManager");
    return false;
  }
  sc_ptr svc(OpenService(scm.get(), kService, SERVICE_ALL_ACCESS));
  if (!svc) {
    log("UninstallService: Unable to open service");
    return false;
  }
  SERVICE_STATUS st{};
  if (!QueryServiceStatus(svc.get(), &st)) {
    log("UninstallService: Unable to query service status");
    return false;
  }
  log("UninstallService: Service status state %d ", int(st.dwCurrentState));
  if (st.dwCurrentState != SERVICE_STOPPED) {
    std::printf("Removing service %s...\n", kService);
    log("UninstallService: Service is not stopped %d ", int(st.dwCurrentState));
    // On success this also refreshes st. If the service already reports stopped, the wait loop
    // below runs no round.
    if (!ControlService(svc.get(), SERVICE_CONTROL_STOP, &st)) {
      log("UninstallService: Unable to stop service");
      return false;
    }
  }
  for (int i = 0; i < kStopPolls && st.dwCurrentState != SERVICE_STOPPED; ++i) {
    ::usleep(kStopPollPauseMs * 1000);
    if (!QueryServiceStatus(svc.get(), &st)) {
      log("UninstallService: Unable to query service status while waiting for service to stop");
      return false;
    }
  }
  // Reached with another state only when all polls are used up; the service then stays registered.
  if (st.dwCurrentState != SERVICE_STOPPED) {
    log("UninstallService: Timeout waiting for service to stop");
    return false;
  }
  if (!DeleteService(svc.get())) {
    log("UninstallService: Unable to delete service");
    return false;
  }
  std::printf("Uninstall is complete\n");
  log("UninstallService: Processing is complete");
  return true;
}

// The command's result line (with the service's name), logged and shown.
int outcome(bool ok, const char* success, const char* failure, int failure_code) {
  // The chosen text is itself the format string, for the log and for the screen, so both texts
  // must hold exactly one %s and no other conversion.
  const char* text = ok ? success : failure;
  log(text, kService);
  std::printf(text, kService);
  std::printf("\n");
  return ok ? kExitOk : failure_code;
}

// A keyword's value: the next argument unless missing or an option.
bool value_after(int argc, char** argv, int i) {
  // A value beginning with '-' counts as missing: in "-user -password x" the user has no value.
  // The bounds test comes first, so argv is not read past its last argument.
  return i + 1 < argc && argv[i + 1][0] != '-';
}

}  // namespace

// For example /opt/my dir becomes "/opt/my dir/MVQD.EXE" with the quotes, since an unquoted blank
// in a service's path makes it ambiguous where the program name ends. An empty directory gives
// /MVQD.EXE.
std::string program_path(const std::string& directory) {
  std::string p = directory;
  if (p.empty() || (p.back() != '/' && p.back() != '\\')) p += '/';
  p += "MVQD.EXE";
  if (p.find(' ') != std::string::npos) p = "\"" + p + "\"";
  return p;
}

// Takes its own copy of the list and appends without looking for an existing entry;
// remove_dependency drops all of them at once.
std::vector<std::string> add_dependency(std::vector<std::string> list) {
  list.emplace_back(kService);
  return list;
}

// Keeps the order of the remaining entries, and a list without MVQD comes back equal.
std::vector<std::string> remove_dependency(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const auto& d : list)
    if (d != kService) out.push_back(d);
  return out;
}

// No argument means service mode. Otherwise one command keyword is chosen first, and only -install
// goes on to read further options.
int main_command(int argc, char** argv) {
  const char* program = argv[0];
  if (argc < 2) {
    std::printf("Enter Ctrl-C to terminate MVQD.\n");
    // Flushed now because run_service holds this thread until the service has ended, and buffered
    // text would not show until then.
    std::fflush(stdout);
    run_service();
    return kExitOk;
  }
  const char* keywords[] = {"-install", "-uninstall", "-help"};
  const char* command = nullptr;
  for (const char* k : keywords) {
    int n = 0;
    // Counts the keyword over all arguments, wherever it stands. The keywords are tried in the
    // order of the array, so "-help -install" runs the install, and a repeated keyword is a syntax
    // error.
    for (int i = 1; i < argc; ++i) n += same(argv[i], k);
    if (n == 0) continue;
    if (n > 1)
      return syntax_error(program, std::string("Main: Invalid command line syntax for ") + k + ".");
    command = k;
    break;
  }
  if (command == nullptr) return syntax_error(program, "Main: Invalid command line specified.");
  if (same(command, "-help")) {
    usage(program);
    return kExitOk;
  }
  if (same(command, "-uninstall")) {
    // The program name and the keyword make 2; anything more is refused before a service is
    // touched.
    if (argc != 2) return syntax_error(program, "Main: Uninstall does not accept any parameters. ");
    return outcome(uninstall_service(), "Main: Service %s has been uninstalled successfully",
                   "Main: Service %s cannot be uninstalled", kExitUninstall);
  }

  install_options o;
  int users = 0, passwords = 0, domains = 0, depsvcs = 0;
  bool path_seen = false, bad_account = false, bad_deps = false;
  // Mistakes in the account or the dependencies are only noted here and reported after the loop,
  // so a first -password that follows a bad -user or -depsvc is still read and overwritten.
  // Arguments that match no option are passed over.
  for (int i = 1; i < argc; ++i) {
    if (same(argv[i], "-path") && !path_seen) {
      path_seen = true;
      if (i + 1 < argc) {
        // Further words up to the next option are joined with single blanks, so an unquoted "-path
        // /opt/my dir" gives "/opt/my dir". A -path at the very end leaves the directory empty,
        // which selects the current one below.
        o.directory = argv[++i];
        while (i + 1 < argc && argv[i + 1][0] != '-') o.directory += std::string(" ") + argv[++i];
      }
    } else if (same(argv[i], "-domain")) {
      // A repeated -domain cancels the domain instead of being an error: "-domain A -domain B"
      // ends with none, and B is passed over as an unknown argument.
      if (++domains == 1 && value_after(argc, argv, i)) o.domain = argv[++i];
      else o.domain.clear();
    } else if (same(argv[i], "-user")) {
      if (++users > 1 || !value_after(argc, argv, i)) bad_account = true;
      else o.user = argv[++i];
    } else if (same(argv[i], "-password")) {
      if (++passwords > 1 || !value_after(argc, argv, i)) {
        bad_account = true;
      } else {
        o.password = argv[++i];
        ::explicit_bzero(argv[i], std::strlen(argv[i]));  // no copy stays in the arguments
      }
    } else if (same(argv[i], "-depsvc")) {
      int n = 0;
      // Consumes all words up to the next option, so that they are counted here. Exactly one word
      // is accepted, and it must be OSD; a bare -depsvc gives n = 0 and is refused.
      while (i + 1 < argc && argv[i + 1][0] != '-') {
        ++n;
        if (!same(argv[++i], "OSD")) bad_deps = true;
      }
      if (++depsvcs > 1 || n != 1) bad_deps = true;
      o.osd = true;
    }
  }
  if (domains > 1) o.domain.clear();
  // -password counts only with -user; a user without a password is refused
  // (it would run the service as LocalSystem instead).
  if (users == 0) {
    ::explicit_bzero(o.password.data(), o.password.size());
    o.password.clear();
    // Without -user, mistakes in -password no longer matter, because the password has just been
    // dropped.
    bad_account = false;
  }
  if (bad_account || (users > 0 && passwords == 0)) {
    ::explicit_bzero(o.password.data(), o.password.size());
    return syntax_error(program, "Main: Incorrect -user and/or -password syntax. ");
  }
  // Tested after the account, so when both are wrong only the account message appears.
  if (bad_deps) {
    ::explicit_bzero(o.password.data(), o.password.size());
    return syntax_error(program, "Main: Service Dependencies improperly provided.");
  }
  if (o.directory.empty()) {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr) {
      log("Main: Cannot access current directory. ");
      log("      Service cannot be installed.");
      std::printf("Main: Cannot access current directory. \n      Service cannot be installed.\n");
      return kExitSyntax;
    }
    o.directory = cwd;
  }
  log("Main: Installation directory is %s", o.directory.c_str());
  const std::string path = program_path(o.directory);
  // The domain "." stands for the local machine: user bob without a domain gives .\bob, with
  // domain DOM it gives DOM\bob. Without a user this text is not used, since install_service then
  // finds no password.
  const std::string account = (o.domain.empty() ? std::string(".") : o.domain) + "\\" + o.user;
  return outcome(install_service(path, account, &o), "Main: Service %s has been installed successfully",
                 "Main: Service %s has not been installed", kExitInstall);
}

}  // namespace mvqd
