// net: starts and stops the node's services through its service manager,
// with net's messages.
//
//   net start              lists the services that run
//   net start NAME [ARG...] starts NAME (its dependencies first) and waits
//                          until it runs
//   net stop NAME [/y]     stops NAME and waits until it is stopped; services
//                          that depend on it and run are named and, when the
//                          answer on standard input is Y (or /y is given),
//                          stopped first
//
// Every call first appends its words as one line to the node's log/net.log
// (svc_text::net_log_line).  Exit code 0, 2 for a call that failed or a
// wrong command line (net's own).
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "qdwin/svc.h"
#include "svc_calls.h"
#include "svc_text.h"

namespace {

using namespace qdwin;

constexpr int kAnswerMs = 60000;  // how long the Y/N question waits

// The usage text goes to standard error, while failure messages and the services' progress go to
// standard output. The 2 it returns is the exit code, so main can end with its result.
int syntax() {
  std::fputs(
      "The syntax of this command is:\n\n"
      "NET START [service [arguments]]\n"
      "NET STOP service [/Y]\n\n",
      stderr);
  return 2;
}

// Handed to wait_while_pending as its progress callback by start and stop_one. A dot has no
// newline after it, so without the flush it could sit in the output buffer until the wait is over.
void dot() {
  std::fputc('.', stdout);
  std::fflush(stdout);
}

// Returns the exit code 2 so that callers can write "return failure(...)". They pass the typed
// name while no display name is known yet, and an empty one when the call concerned no particular
// service.
int failure(uint32_t code, const std::string& display) {
  std::fputs(svc_text::net_failure(code, display).c_str(), stdout);
  return 2;
}

// Owns one service handle and closes it on every way out of start and stop. Copying is disabled
// because two copies would close the same handle twice; a null h means the service was not opened.
struct service {
  service() = default;
  service(const service&) = delete;
  service& operator=(const service&) = delete;
  SC_HANDLE h = nullptr;
  std::string name, display;
  ~service() {
    if (h) CloseServiceHandle(h);
  }
};

// On failure name and display stay empty, so the caller must report with the name it passed in and
// read the last error before making another call.
bool open_service(SC_HANDLE manager, const std::string& name, service* s) {
  s->h = OpenService(manager, name.c_str(), SERVICE_ALL_ACCESS);
  if (!s->h) return false;
  s->name = name;
  s->display = svc_calls::display_name_of(s->h, name);
  return true;
}

int list_started(SC_HANDLE manager) {
  std::vector<std::string> names;
  std::vector<char> buf(64 * 1024);
  DWORD resume = 0;
  // Each round continues where resume stands. A successful call is the last one; ERROR_MORE_DATA
  // with entries means take them and go on; ERROR_MORE_DATA with no entries means the buffer
  // cannot hold even the next one and has to grow.
  for (int round = 0; round < 100000; ++round) {
    DWORD needed = 0, count = 0;
    auto* e = reinterpret_cast<ENUM_SERVICE_STATUS*>(buf.data());
    const BOOL ok = EnumServicesStatus(manager, SERVICE_WIN32, SERVICE_ACTIVE, e,
                                       DWORD(buf.size()), &needed, &count, &resume);
    if (!ok && get_last_error() != ERROR_MORE_DATA) return failure(get_last_error(), "");
    if (!ok && count == 0) {
      // Growing helps only when more than the present size is asked for. With the first buffer of
      // 65536 bytes, a needed of 70000 resizes and retries, while 65536 or less would repeat the
      // same round and therefore fails, as does anything above 16 MiB.
      if (needed <= buf.size() || needed > (16u << 20)) return failure(get_last_error(), "");
      buf.resize(needed);
      continue;
    }
    // The names are copied into strings because the next round overwrites buf. A service with a
    // null or empty display name is listed under its service name.
    for (DWORD i = 0; i < count; ++i)
      names.emplace_back(e[i].lpDisplayName && *e[i].lpDisplayName ? e[i].lpDisplayName
                                                                   : e[i].lpServiceName);
    if (ok) break;
  }
  std::printf("These Windows services are started:\n\n");
  for (const auto& n : names) std::printf("   %s\n", n.c_str());
  std::printf("\nThe command completed successfully.\n\n");
  return 0;
}

int start(SC_HANDLE manager, const std::string& name, const std::vector<std::string>& args) {
  service s;
  if (!open_service(manager, name, &s)) return failure(get_last_error(), name);
  if (args.size() > 64) return failure(ERROR_INVALID_PARAMETER, s.display);
  // These pointers borrow the strings in args, which must stay unchanged until StartService has
  // returned.
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  if (!StartService(s.h, DWORD(argv.size()), argv.empty() ? nullptr : argv.data()))
    return failure(get_last_error(), s.display);
  std::printf("%s\n", svc_text::net_starting(s.display).c_str());
  std::fflush(stdout);
  SERVICE_STATUS st{};
  if (!svc_calls::wait_while_pending(s.h, svc_calls::pending_limit_ms(), &st, dot))
    return failure(get_last_error(), s.display);
  // The wait ending without an error does not say where the service ended up. Running is success,
  // stopped reports the service's own exit codes, and any other state is reported as a request
  // time-out.
  if (st.dwCurrentState == SERVICE_RUNNING) {
    std::printf("%s\n\n", svc_text::net_started(s.display).c_str());
    return 0;
  }
  if (st.dwCurrentState == SERVICE_STOPPED) {
    std::fputs(
        svc_text::net_not_started(s.display, st.dwWin32ExitCode, st.dwServiceSpecificExitCode)
            .c_str(),
        stdout);
    return 2;
  }
  std::printf("The %s service is starting.\nThe %s service could not be started.\n\n",
              s.display.c_str(), s.display.c_str());
  return failure(ERROR_SERVICE_REQUEST_TIMEOUT, s.display);
}

// Stops one running service and waits; 0 when it stopped.
int stop_one(service& s) {
  SERVICE_STATUS st{};
  // A service that was not active gets only the failure message; other errors first print that the
  // service could not be stopped. Both return 2.
  if (!ControlService(s.h, SERVICE_CONTROL_STOP, &st)) {
    const uint32_t code = get_last_error();
    if (code != ERROR_SERVICE_NOT_ACTIVE)
      std::printf("The %s service could not be stopped.\n\n", s.display.c_str());
    return failure(code, s.display);
  }
  std::printf("%s\n", svc_text::net_stopping(s.display).c_str());
  std::fflush(stdout);
  if (!svc_calls::wait_while_pending(s.h, svc_calls::pending_limit_ms(), &st, dot))
    return failure(get_last_error(), s.display);
  if (st.dwCurrentState != SERVICE_STOPPED) {
    std::printf("The %s service could not be stopped.\n\n", s.display.c_str());
    return failure(ERROR_SERVICE_REQUEST_TIMEOUT, s.display);
  }
  std::printf("%s\n\n", svc_text::net_stopped(s.display).c_str());
  return 0;
}

// The user's answer to net's question: a line from standard input
// starting with Y (bounded in time; no answer is No).
bool answer_yes() {
  std::string line;
  // Reading one byte at a time leaves whatever follows the newline unread. The time limit starts
  // afresh for each byte, and 256 bytes end the line. Only the first character decides, so "yes"
  // agrees and " y" does not.
  for (int round = 0; round < 256; ++round) {
    pollfd p{0, POLLIN, 0};
    if (::poll(&p, 1, kAnswerMs) <= 0) break;
    char c = 0;
    if (::read(0, &c, 1) != 1 || c == '\n') break;
    line += c;
  }
  return !line.empty() && std::toupper(static_cast<unsigned char>(line[0])) == 'Y';
}

int stop(SC_HANDLE manager, const std::string& name, bool yes) {
  service s;
  if (!open_service(manager, name, &s)) return failure(get_last_error(), name);
  // The running dependents, in the order to stop them.
  std::vector<std::string> dependents;
  {
    DWORD needed = 0, count = 0;
    // This first call passes no buffer and serves to learn the size; its result is ignored because
    // needed carries the answer. Zero leaves the list empty, and the service is then stopped
    // without a question.
    EnumDependentServices(s.h, SERVICE_ACTIVE, nullptr, 0, &needed, &count);
    if (needed > 0 && needed <= (16u << 20)) {
      std::vector<char> buf(needed);
      auto* e = reinterpret_cast<ENUM_SERVICE_STATUS*>(buf.data());
      if (EnumDependentServices(s.h, SERVICE_ACTIVE, e, needed, &needed, &count))
        for (DWORD i = 0; i < count; ++i) dependents.emplace_back(e[i].lpServiceName);
    }
  }
  if (!dependents.empty()) {
    std::printf(
        "The following services are dependent on the %s service.\n"
        "Stopping the %s service will also stop these services.\n\n",
        s.display.c_str(), s.display.c_str());
    // The vector gets its final size at once: a service can be neither copied nor moved, so the
    // vector could not grow later. A dependent that cannot be opened is still named in the list,
    // but has no handle and is skipped when stopping.
    std::vector<service> deps(dependents.size());
    for (size_t i = 0; i < dependents.size(); ++i)
      if (!open_service(manager, dependents[i], &deps[i])) deps[i].display = dependents[i];
    for (const auto& d : deps) std::printf("   %s\n", d.display.c_str());
    std::printf("\nDo you want to continue this operation? (Y/N) [N]: ");
    std::fflush(stdout);
    if (yes) std::printf("Y\n");
    if (!yes && !answer_yes()) {
      std::printf("\n");
      return 2;
    }
    std::printf("\n");
    // The first dependent that fails to stop ends the command before the named service is touched.
    // Dependents stopped earlier in the loop stay stopped.
    for (auto& d : deps)
      if (d.h && stop_one(d) != 0) return 2;
  }
  return stop_one(s);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  svc_calls::append_net_log(svc_text::net_log_line(a));
  if (a.empty()) return syntax();
  std::string verb = a[0];
  std::transform(verb.begin(), verb.end(), verb.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  if (verb != "start" && verb != "stop") return syntax();
  bool yes = false;
  // The flag may stand before or after the service name: "stop /y foo" and "stop foo /y" both
  // leave two words, which is what the size check below expects.
  std::erase_if(a, [&](const std::string& w) {
    const bool flag = w == "/y" || w == "/Y" || w == "/yes" || w == "/YES";
    yes = yes || flag;
    return flag;
  });
  if (verb == "stop" && a.size() != 2) return syntax();
  SC_HANDLE manager = OpenSCManager(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE);
  if (!manager) return failure(get_last_error(), "");
  int rc;
  if (verb == "start")
    rc = a.size() == 1 ? list_started(manager)
                       : start(manager, a[1], std::vector<std::string>(a.begin() + 2, a.end()));
  else
    rc = stop(manager, a[1], yes);
  CloseServiceHandle(manager);
  return rc;
}
