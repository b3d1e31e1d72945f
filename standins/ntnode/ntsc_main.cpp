// ntsc: the node's service manager from the command line, as sc.
//
//   ntsc [\\HOST] query [NAME] [state= all|inactive]
//   ntsc [\\HOST] start NAME [ARG...]
//   ntsc [\\HOST] stop NAME
//   ntsc [\\HOST] create NAME binPath= PATH [type= own|share] [start= demand|auto|disabled]
//                 [error= normal|...] [depend= A/B] [DisplayName= TEXT] [obj= ACCOUNT]
//                 [group= GROUP] [password= ...]
//   ntsc [\\HOST] config NAME OPTION= VALUE...
//   ntsc [\\HOST] delete NAME
//   ntsc [\\HOST] qc NAME [BUFSIZE]
//   ntsc [\\HOST] enumdepend NAME [BUFSIZE]
//   ntsc [\\HOST] lock [READY-FILE]
//
// HOST is a node of the hosts table (this node without it).  Output as sc
// prints it (svc_text.h): the status block after query, start and stop, a
// "[SC] CALL SUCCESS" line, or "[SC] CALL FAILED N:" with the system's
// text.  The password option is taken and dropped: a service runs as the
// node's user and no password is kept or sent.  lock holds the database
// lock until "u" comes on standard input or the program is killed (at most
// 10 minutes), creating READY-FILE once it holds it.  Exit code 0, 1 when a
// call failed, 2 for a wrong command line.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qdwin/svc.h"
#include "svc_calls.h"
#include "svc_text.h"

namespace {

using namespace qdwin;

constexpr int kLockHoldMs = 10 * 60 * 1000;

// Returns 2, so a wrong command line can be told from a failed call, for which failed returns 1.
int usage(const std::string& why = "") {
  if (!why.empty()) std::fprintf(stderr, "ntsc: %s\n", why.c_str());
  std::fprintf(stderr,
               "usage: ntsc [\\\\HOST] query [NAME] [state= all|inactive] | start NAME [ARG...] |\n"
               "       stop NAME | create NAME binPath= PATH [OPTION= VALUE...] |\n"
               "       config NAME OPTION= VALUE... | delete NAME | qc NAME [BUFSIZE] |\n"
               "       enumdepend NAME [BUFSIZE] | lock [READY-FILE]\n"
               "options: type= own|share  start= auto|demand|disabled  error= normal|severe|...\n"
               "         depend= A/B  DisplayName= TEXT  obj= ACCOUNT  group= GROUP\n");
  return 2;
}

// Reads the last error itself, so it must follow the failed call directly, with no other call in
// between that could change it. The text goes to standard output, where the success lines go too.
int failed(const char* call) {
  std::fputs(svc_text::sc_failure(call, get_last_error()).c_str(), stdout);
  return 1;
}

// A buffer size argument: 0 to 1 MiB.
bool buffer_size(const std::string& text, DWORD* out) {
  // Digits only, since strtoul alone would also take a sign or leading spaces. Seven of them reach
  // at most 9999999, so the conversion cannot overflow before the limit below is checked.
  if (text.empty() || text.size() > 7 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  *out = DWORD(std::strtoul(text.c_str(), nullptr, 10));
  return *out <= (1u << 20);
}

// Closes what main opened on every one of its return paths, the service before its manager. A copy
// would close both handles twice, so pass the members, not the struct.
struct handles {
  SC_HANDLE manager = nullptr, service = nullptr;
  ~handles() {
    if (service) CloseServiceHandle(service);
    if (manager) CloseServiceHandle(manager);
  }
};

void print_status(const std::string& name, const SERVICE_STATUS& s) {
  std::printf("\n%s\n", svc_text::status_block(svc_calls::view_of(name, s)).c_str());
}

// The services of an enumeration buffer, each as a status block with its
// display name.
void print_entries(const ENUM_SERVICE_STATUS* e, DWORD count) {
  for (DWORD i = 0; i < count; ++i)
    std::printf("%s\n", svc_text::status_block(svc_calls::view_of(e[i].lpServiceName,
                                                                   e[i].ServiceStatus,
                                                                   e[i].lpDisplayName))
                            .c_str());
}

// Lists services, only the active ones unless state= says otherwise, fetching them in pieces
// through one buffer that each round overwrites; a piece is therefore printed before the next is
// asked for.
int query_all(SC_HANDLE manager, const std::vector<std::string>& opts) {
  DWORD state = SERVICE_ACTIVE;
  for (size_t i = 0; i < opts.size(); ++i) {
    std::string value;
    // Both spellings work: "state= all" as two words, as sc wants it, and "state=all" as one.
    if (opts[i] == "state=" && i + 1 < opts.size())
      value = opts[++i];
    else if (opts[i].rfind("state=", 0) == 0)
      value = opts[i].substr(6);
    else
      return usage("query: unknown option \"" + opts[i] + "\"");
    if (value == "all")
      state = SERVICE_STATE_ALL;
    else if (value == "inactive")
      state = SERVICE_INACTIVE;
    else
      return usage("query: state= is all or inactive, not \"" + value + "\"");
  }
  DWORD resume = 0;
  std::vector<char> buf(64 * 1024);
  // Every round returns at least one entry or ends; bounded all the same.
  for (int round = 0; round < 100000; ++round) {
    DWORD needed = 0, count = 0;
    auto* e = reinterpret_cast<ENUM_SERVICE_STATUS*>(buf.data());
    // resume starts at 0 and is updated by the call, so each round goes on where the one before
    // stopped.
    const BOOL ok = EnumServicesStatus(manager, SERVICE_WIN32, state, e, DWORD(buf.size()),
                                       &needed, &count, &resume);
    // ERROR_MORE_DATA only says that this is not the last piece; the entries that did fit are
    // valid.
    if (!ok && get_last_error() != ERROR_MORE_DATA) return failed("EnumServicesStatus");
    // Not even one entry fitted. The buffer grows to the size asked for and the same place is
    // tried again; a size that is no larger than the present one, or is above 16 MiB, ends the
    // command instead of looping.
    if (count == 0 && !ok) {
      if (needed <= buf.size() || needed > (16u << 20)) return failed("EnumServicesStatus");
      buf.resize(needed);
      continue;
    }
    if (round == 0) std::printf("\n");
    print_entries(e, count);
    if (ok) return 0;
  }
  return 0;
}

// Turns the option words into one CreateService call. Options not given get the defaults of a
// demand-started service with its own process and normal error control, or null where the manager
// is to choose.
int create(SC_HANDLE manager, const std::string& name, const std::vector<std::string>& words) {
  svc_text::service_options o;
  std::string why;
  if (!svc_text::parse_options(words, &o, &why)) return usage("create: " + why);
  if (!o.has_binary) return usage("create: binPath= is needed");
  SC_HANDLE s = CreateService(
      manager, name.c_str(), o.has_display ? o.display_name.c_str() : nullptr, SERVICE_ALL_ACCESS,
      o.has_type ? o.type : SERVICE_WIN32_OWN_PROCESS,
      o.has_start ? o.start : SERVICE_DEMAND_START,
      o.has_error ? o.error_control : SERVICE_ERROR_NORMAL, o.binary_path.c_str(),
      o.has_group ? o.group.c_str() : nullptr, nullptr,
      o.has_depend ? o.dependencies.c_str() : nullptr,
      o.has_account ? o.account.c_str() : nullptr, nullptr);
  if (!s) return failed("CreateService");
  // Only the success line is wanted, so the new service's handle is closed at once.
  CloseServiceHandle(s);
  std::fputs(svc_text::sc_success("CreateService").c_str(), stdout);
  return 0;
}

int config(SC_HANDLE service, const std::vector<std::string>& words) {
  svc_text::service_options o;
  std::string why;
  if (!svc_text::parse_options(words, &o, &why)) return usage("config: " + why);
  // SERVICE_NO_CHANGE and null both mean "leave this field", so "config X start= auto" changes the
  // start type and nothing else. An option given with an empty value is passed as an empty string,
  // which is not the same as leaving it out.
  if (!ChangeServiceConfig(service, o.has_type ? o.type : SERVICE_NO_CHANGE,
                           o.has_start ? o.start : SERVICE_NO_CHANGE,
                           o.has_error ? o.error_control : SERVICE_NO_CHANGE,
                           o.has_binary ? o.binary_path.c_str() : nullptr,
                           o.has_group ? o.group.c_str() : nullptr, nullptr,
                           o.has_depend ? o.dependencies.c_str() : nullptr,
                           o.has_account ? o.account.c_str() : nullptr, nullptr,
                           o.has_display ? o.display_name.c_str() : nullptr))
    return failed("ChangeServiceConfig");
  std::fputs(svc_text::sc_success("ChangeServiceConfig").c_str(), stdout);
  return 0;
}

// size is the buffer the user asked for, so that a too small one can be tried on purpose; with 0
// the call gets a null pointer and only reports what it needs.
int query_config(SC_HANDLE service, const std::string& name, DWORD size) {
  // At least one byte, so that data() points at something even for size 0; the call is still told
  // the true size.
  std::vector<char> buf(size ? size : 1);
  DWORD needed = 0;
  auto* c = reinterpret_cast<QUERY_SERVICE_CONFIG*>(buf.data());
  if (!QueryServiceConfig(service, size ? c : nullptr, size, &needed)) {
    const int rc = failed("QueryServiceConfig");
    if (get_last_error() == ERROR_INSUFFICIENT_BUFFER)
      std::printf("[SC] QueryServiceConfig needs %u bytes\n", unsigned(needed));
    return rc;
  }
  svc_text::config_view v;
  v.name = name;
  v.type = c->dwServiceType;
  v.start = c->dwStartType;
  v.error_control = c->dwErrorControl;
  v.tag = c->dwTagId;
  // These pointers lead into buf, which therefore has to outlive c. A null one is shown as empty
  // text.
  v.binary_path = c->lpBinaryPathName ? c->lpBinaryPathName : "";
  v.load_order_group = c->lpLoadOrderGroup ? c->lpLoadOrderGroup : "";
  v.display_name = c->lpDisplayName ? c->lpDisplayName : "";
  v.start_name = c->lpServiceStartName ? c->lpServiceStartName : "";
  v.dependencies = svc_calls::split_multi(c->lpDependencies);
  std::printf("%s\n%s", svc_text::sc_success("QueryServiceConfig").c_str(),
              svc_text::config_block(v).c_str());
  return 0;
}

// Stopped dependents are listed as well. Unlike query_all this makes a single call: if the list
// does not fit, the failure and the size needed are printed, and none of the entries.
int enum_depend(SC_HANDLE service, DWORD size) {
  std::vector<char> buf(size ? size : 1);
  DWORD needed = 0, count = 0;
  auto* e = reinterpret_cast<ENUM_SERVICE_STATUS*>(buf.data());
  if (!EnumDependentServices(service, SERVICE_STATE_ALL, size ? e : nullptr, size, &needed,
                             &count)) {
    const int rc = failed("EnumDependentServices");
    if (get_last_error() == ERROR_MORE_DATA)
      std::printf("[SC] EnumDependentServices: more data, need %u bytes\n", unsigned(needed));
    return rc;
  }
  std::printf("Enum: entriesRead = %u\n\n", unsigned(count));
  print_entries(e, count);
  return 0;
}

// Takes the database lock, announces it, and holds it until told to let go or the time is up; both
// ways out of the loop lead to the unlock below.
int lock(SC_HANDLE manager, const std::string& ready) {
  SC_LOCK l = LockServiceDatabase(manager);
  if (!l) return failed("LockServiceDatabase");
  std::printf("Active LOCK for database obtained\n");
  // Into a pipe the line would otherwise sit in the buffer for as long as the lock is held, and a
  // program waiting for it would see nothing.
  std::fflush(stdout);
  if (!ready.empty()) {
    // Created only once the lock is held, so a script can take the file's appearance as proof of
    // it. A failure to create it does not end the hold.
    const int fd = ::open(ready.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  // Until "u" on standard input (its end leaves the lock held), a kill or
  // the bound.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLockHoldMs);
  // Turns false at the end of standard input. From then on poll would report it ready at once
  // every time, so the loop sleeps instead of spinning.
  bool input = true;
  // The clock is the usual bound: 100000 rounds of 100 ms would be 10000 s against the 600 s
  // allowed. A round that finds a byte waiting takes almost no time, though, so a flood of other
  // input can use up the rounds first.
  for (int round = 0; round < 100000 && std::chrono::steady_clock::now() < end; ++round) {
    if (!input) {
      ::usleep(100000);
      continue;
    }
    pollfd p{0, POLLIN, 0};
    // Neither a timeout nor an interrupted poll ends the hold; both go back to check the clock.
    if (::poll(&p, 1, 100) <= 0) continue;
    char c = 0;
    // One byte per round, so other characters before the "u", such as line ends, are skipped.
    const ssize_t n = ::read(0, &c, 1);
    if (n <= 0) input = false;
    if (n == 1 && (c == 'u' || c == 'U')) break;
  }
  if (!UnlockServiceDatabase(l)) return failed("UnlockServiceDatabase");
  std::printf("[SC] UnlockServiceDatabase SUCCESS\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  std::string host;
  if (!a.empty() && a[0].rfind("\\\\", 0) == 0) {
    host = a[0];
    a.erase(a.begin());
  }
  if (a.empty()) return usage();
  const std::string verb = a[0];
  // Declared ahead of the checks and calls below, so that whichever of them returns, the handles
  // opened by then are closed.
  handles h;
  const bool known = verb == "query" || verb == "start" || verb == "stop" || verb == "create" ||
                     verb == "config" || verb == "delete" || verb == "qc" ||
                     verb == "enumdepend" || verb == "lock";
  // The words are checked before the manager is contacted, so a mistyped command gets its usage
  // text even when no manager runs.
  if (!known) return usage("unknown command \"" + verb + "\"");
  // An equals sign tells an option from a name: "query" and "query state= all" list services,
  // "query Spooler" asks for one. For lock the next word is the ready file.
  const bool named = !(verb == "lock" || (verb == "query" && (a.size() < 2 || a[1].find('=') !=
                                                                               std::string::npos)));
  if (named && a.size() < 2) return usage(verb + " needs a service name");
  // The manager checks the rights of this handle: creating a service and locking the database need
  // more than connecting and enumerating, so only these two verbs ask for full access.
  h.manager = OpenSCManager(host.empty() ? nullptr : host.c_str(), nullptr,
                            verb == "create" || verb == "lock" ? SC_MANAGER_ALL_ACCESS
                                                               : SC_MANAGER_CONNECT |
                                                                     SC_MANAGER_ENUMERATE_SERVICE);
  if (!h.manager) return failed("OpenSCManager");
  if (verb == "lock") return lock(h.manager, a.size() > 1 ? a[1] : "");
  if (!named) return query_all(h.manager, std::vector<std::string>(a.begin() + 1, a.end()));
  const std::string name = a[1];
  // named together with the size check above guarantees at least two words here, so begin() + 2 is
  // within the vector.
  const std::vector<std::string> rest(a.begin() + 2, a.end());
  // Has to come before OpenService, which would fail for a service that does not exist yet.
  if (verb == "create") return create(h.manager, name, rest);
  DWORD size = 8192;
  // The size is optional: without a word 8192 stands, and a second word or a bad number is
  // refused.
  if ((verb == "qc" || verb == "enumdepend") && !rest.empty() &&
      (rest.size() > 1 || !buffer_size(rest[0], &size)))
    return usage(verb + ": BUFSIZE is a number of bytes up to 1048576");
  if ((verb == "query" || verb == "stop" || verb == "delete") && !rest.empty())
    return usage(verb + ": too many words");
  h.service = OpenService(h.manager, name.c_str(), SERVICE_ALL_ACCESS);
  if (!h.service) return failed("OpenService");
  SERVICE_STATUS s{};
  if (verb == "query") {
    if (!QueryServiceStatus(h.service, &s)) return failed("QueryServiceStatus");
    print_status(name, s);
    return 0;
  }
  if (verb == "start") {
    if (rest.size() > 64) return usage("start: at most 64 arguments");
    // Holds pointers into the strings of rest, which stays alive and unchanged through the call.
    std::vector<const char*> args;
    for (const auto& r : rest) args.push_back(r.c_str());
    if (!StartService(h.service, DWORD(args.size()), args.empty() ? nullptr : args.data()))
      return failed("StartService");
    // StartService returns once the start is under way, without waiting for the service to run, so
    // the block printed here may well show it as still starting.
    if (!QueryServiceStatus(h.service, &s)) return failed("QueryServiceStatus");
    print_status(name, s);
    return 0;
  }
  if (verb == "stop") {
    // The call itself fills s with the status after the handler has answered, so no second query
    // is needed.
    if (!ControlService(h.service, SERVICE_CONTROL_STOP, &s)) return failed("ControlService");
    print_status(name, s);
    return 0;
  }
  if (verb == "delete") {
    // This marks the service for deletion. It goes away only when it is stopped and its last
    // handle is closed, at the earliest when h is destroyed on the return below.
    if (!DeleteService(h.service)) return failed("DeleteService");
    std::fputs(svc_text::sc_success("DeleteService").c_str(), stdout);
    return 0;
  }
  if (verb == "config") return config(h.service, rest);
  if (verb == "qc") return query_config(h.service, name, size);
  // Only enumdepend is left here: known admits no other verb, and all the rest have returned
  // above.
  return enum_depend(h.service, size);
}
