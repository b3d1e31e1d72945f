// The service control manager (ntsvc_server.h).
//
// A start's road: client thread (kStart) -> the lock taken -> the
// configuration read from the registry -> each stopped dependency started
// the same way and waited for until RUNNING -> a share-process service
// joins a running process of its ImagePath, any other gets a new process
// (fork, the channel's end as descriptor 3) -> wait for its kHello ->
// kStartService -> answer 0.  The process's reader thread then carries its
// status reports into the table; its end stops what it still ran (1067).
#include "ntsvc_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "local_server.h"
#include "qdwin/errors.h"
#include "qdwin/node.h"
#include "qdwin/ntnoded_endpoint.h"
#include "qdwin/registry.h"
#include "qdwin/svc.h"
#include "qdwin/svc_wire.h"
#include "qdwin/winproc.h"
#include "ntsvc_events.h"
#include "ntsvc_shutdown.h"

extern char** environ;

namespace ntnode {
namespace {

using namespace qdwin;
using namespace qdwin::svc_wire;
using clock_type = std::chrono::steady_clock;

constexpr const char* kServicesKey = "SYSTEM\\CurrentControlSet\\Services";
constexpr size_t kMaxClients = 64;
constexpr int kMaxDepth = 32;
constexpr uint32_t kShutdownInProgress = 1115;  // ERROR_SHUTDOWN_IN_PROGRESS  // dependency chains deeper than this are cycles

std::string g_instance;
int g_listen = -1;
int g_lock_file = -1;
volatile sig_atomic_t g_signalled = 0;
long g_divisor = 1;

std::mutex g_mu;  // everything below
std::condition_variable g_cv;
size_t g_clients = 0;

struct process {
  pid_t pid = 0;
  int fd = -1;               // the manager's end of the channel
  std::string image;         // the ImagePath it was started for (share-process services)
  bool share = false;
  bool connected = false;    // kHello came
  bool ended = false;        // its channel closed
  std::set<std::string> services;  // folded names not stopped
  uint32_t seq = 0;
  std::map<uint32_t, uint32_t> done;  // control seq -> handler's result
  std::condition_variable done_cv;     // a control's end, or the process's (with g_mu)
};

struct service {
  std::string name;  // as the registry spells it
  uint32_t status[kStatusWords] = {SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0};
  std::shared_ptr<process> p;
  bool marked = false;  // for deletion
  int handles = 0;      // open handles on every connection
  uint64_t runs = 0;      // reports that made it RUNNING (a waiter sees a brief one)
  uint64_t progress = 0;  // reports that moved its state or check point
};

std::map<std::string, service> g_services;  // by folded name; made when first used
std::vector<std::shared_ptr<process>> g_processes;

struct client {
  struct handle {
    std::string service;  // folded
    uint32_t access;
  };
  uint32_t access = 0;  // of the manager handle
  std::map<uint32_t, handle> handles;
  uint32_t next = 1;
};
client* g_lock_owner = nullptr;
bool g_shutting_down = false;  // starts are refused meanwhile
uint32_t g_lock_id = 0;

std::string fold(const std::string& s) {
  std::string out = s;
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

long limit_ms(long ms) { return std::max(1L, ms / g_divisor); }

// ---- the registry ----

struct config {
  uint32_t type = SERVICE_WIN32_OWN_PROCESS, start = SERVICE_DEMAND_START, error_control = 1;
  std::string path, display, account;
  std::vector<std::string> deps;
};

std::string key_path(const std::string& name) { return std::string(kServicesKey) + "\\" + name; }

bool get_dword(HKEY k, const char* name, uint32_t* v) {
  DWORD type = 0, size = sizeof *v;
  return RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<BYTE*>(v), &size) == 0 &&
         type == REG_DWORD;
}

// A value's bytes in one request as a rule (a second one when it is long).
bool get_text(HKEY k, const char* name, std::string* v) {
  std::string buf(1024, '\0');
  DWORD type = 0, size = DWORD(buf.size());
  LONG rc = RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size);
  if (rc == LONG(ERROR_MORE_DATA)) {
    buf.resize(size);
    rc = RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size);
  }
  if (rc != 0) return false;
  buf.resize(size);
  *v = buf;
  return true;
}

// The names of a double-null-terminated list.
std::vector<std::string> split_multi(const std::string& s) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < s.size()) {
    size_t end = s.find('\0', at);
    if (end == std::string::npos) end = s.size();
    if (end == at) break;
    out.push_back(s.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

std::string strip_nul(std::string s) {
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

// A service's configuration as last read, with its key held open and the
// key's last write then: one request tells whether it still holds.
struct cached_config {
  HKEY key = nullptr;
  FILETIME written{};
  config c;
};
std::map<std::string, cached_config> g_configs;  // by folded name, under g_mu

bool last_write(HKEY k, FILETIME* t) {
  return RegQueryInfoKeyA(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                          nullptr, t) == 0;
}

// 0, or 1060 when the service has no key (or its key is no service's).
// Under g_mu.
uint32_t read_config(const std::string& name, config* c) {
  std::string folded = fold(name);
  FILETIME t{};
  auto cached = g_configs.find(folded);
  if (cached != g_configs.end()) {
    if (last_write(cached->second.key, &t) && t.dwLowDateTime == cached->second.written.dwLowDateTime &&
        t.dwHighDateTime == cached->second.written.dwHighDateTime) {
      *c = cached->second.c;
      return 0;
    }
    RegCloseKey(cached->second.key);
    g_configs.erase(cached);
  }
  HKEY k = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key_path(name).c_str(), 0, KEY_READ, &k) != 0)
    return ERROR_SERVICE_DOES_NOT_EXIST;
  // The time before the values: a write in between is seen at the next read.
  bool timed = last_write(k, &t);
  std::string text;
  bool ok = get_dword(k, "Type", &c->type) && (c->type & SERVICE_WIN32) != 0;
  get_dword(k, "Start", &c->start);
  get_dword(k, "ErrorControl", &c->error_control);
  if (get_text(k, "ImagePath", &text)) c->path = strip_nul(text);
  c->display = name;
  if (get_text(k, "DisplayName", &text)) c->display = strip_nul(text);
  c->account = "LocalSystem";
  if (get_text(k, "ObjectName", &text)) c->account = strip_nul(text);
  if (get_text(k, "DependOnService", &text)) c->deps = split_multi(text);
  if (ok && timed)
    g_configs[folded] = cached_config{k, t, *c};
  else
    RegCloseKey(k);
  return ok ? 0u : uint32_t(ERROR_SERVICE_DOES_NOT_EXIST);
}

void set_dword(HKEY k, const char* name, uint32_t v) {
  RegSetValueExA(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
}
void set_text(HKEY k, const char* name, uint32_t type, const std::string& v) {
  RegSetValueExA(k, name, 0, type, reinterpret_cast<const BYTE*>(v.c_str()), DWORD(v.size() + 1));
}

void write_config(HKEY k, const config& c) {
  set_dword(k, "Type", c.type);
  set_dword(k, "Start", c.start);
  set_dword(k, "ErrorControl", c.error_control);
  set_text(k, "ImagePath", REG_EXPAND_SZ, c.path);
  set_text(k, "DisplayName", REG_SZ, c.display);
  set_text(k, "ObjectName", REG_SZ, c.account);
  if (c.deps.empty()) {
    RegDeleteValueA(k, "DependOnService");
  } else {
    std::string multi;
    for (auto& d : c.deps) multi += d + '\0';
    RegSetValueExA(k, "DependOnService", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(multi.data()),
                   DWORD(multi.size() + 1));
  }
}

// The subkey names of key (by the registry's spelling).
std::vector<std::string> subkeys(HKEY k) {
  std::vector<std::string> out;
  for (DWORD i = 0;; ++i) {
    char name[512];
    DWORD chars = sizeof name;
    if (RegEnumKeyExA(k, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != 0) break;
    out.emplace_back(name, chars);
  }
  return out;
}

// Every service's name and configuration, by folded name.
std::map<std::string, std::pair<std::string, config>> all_services() {
  std::map<std::string, std::pair<std::string, config>> out;
  HKEY k = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kServicesKey, 0, KEY_READ, &k) != 0) return out;
  for (auto& name : subkeys(k)) {
    config c;
    if (read_config(name, &c) == 0) out[fold(name)] = {name, c};
  }
  RegCloseKey(k);
  return out;
}

// Deletes key path and everything below it.
void delete_tree(const std::string& path) {
  HKEY k = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS, &k) == 0) {
    for (auto& sub : subkeys(k)) delete_tree(path + "\\" + sub);
    RegCloseKey(k);
  }
  RegDeleteKeyA(HKEY_LOCAL_MACHINE, path.c_str());
}

// The registry's spelling of a service's name (name itself when none).
std::string spelling(const std::string& name) {
  auto known = g_services.find(fold(name));
  if (known != g_services.end()) return known->second.name;
  HKEY k = nullptr;
  std::string out = name;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kServicesKey, 0, KEY_READ, &k) != 0) return out;
  for (auto& n : subkeys(k))
    if (same_name(n, name)) out = n;
  RegCloseKey(k);
  return out;
}

// Whether name is reached from deps through the services' dependencies.
bool reaches(const std::string& name, const std::vector<std::string>& deps, int depth = 0) {
  if (depth > kMaxDepth) return true;
  for (auto& d : deps) {
    if (same_name(d, name)) return true;
    config c;
    if (read_config(d, &c) == 0 && reaches(name, c.deps, depth + 1)) return true;
  }
  return false;
}

// ---- the table ----

service& entry(const std::string& name) {
  auto& s = g_services[fold(name)];
  if (s.name.empty()) s.name = name;
  return s;
}

uint32_t state(const service& s) { return s.status[1]; }

// The event log's record of a service that came to run or stopped, by its
// display name.
void report_state(const service& s) {
  config c;
  report_service_state(read_config(s.name, &c) == 0 ? c.display : s.name, s.status[1]);
}

void set_stopped(service& s, uint32_t exit_code) {
  const bool was_stopped = s.status[1] == SERVICE_STOPPED;
  s.status[1] = SERVICE_STOPPED;
  s.status[2] = 0;
  s.status[3] = exit_code;
  s.status[4] = 0;
  s.status[5] = 0;
  s.status[6] = 0;
  if (s.p) s.p->services.erase(fold(s.name));
  s.p.reset();
  if (!was_stopped) report_state(s);
}

// Deletes a marked service once it is stopped and its last handle closed.
void maybe_delete(const std::string& folded) {
  auto it = g_services.find(folded);
  if (it == g_services.end()) return;
  service& s = it->second;
  if (!s.marked || state(s) != SERVICE_STOPPED || s.handles > 0) return;
  auto cached = g_configs.find(folded);
  if (cached != g_configs.end()) {
    RegCloseKey(cached->second.key);
    g_configs.erase(cached);
  }
  delete_tree(key_path(s.name));
  g_services.erase(it);
}

bool send_process(process& p, uint32_t kind, const std::string& body) {
  return !p.ended && ntnoded_send_all(p.fd, frame(kind, body));
}

// ---- service processes ----

// Counts what a status report changes, for the waits on a dependency.
void count_report(service& s, const uint32_t (&words)[kStatusWords]) {
  if (words[1] == SERVICE_RUNNING && s.status[1] != SERVICE_RUNNING) s.runs++;
  if (words[1] != s.status[1] || words[5] != s.status[5]) s.progress++;
}

// One message of a process's channel, under g_mu.
void on_message(const std::shared_ptr<process>& p, uint32_t kind, const std::string& body) {
  reader r(body.data(), body.size());
  if (kind == kHello) {
    p->connected = true;
  } else if (kind == kStatus || kind == kStartFailed) {
    std::string name = r.str();
    uint32_t words[kStatusWords] = {};
    uint32_t error = 0;
    if (kind == kStatus)
      get_status(r, words);
    else
      error = r.u32();
    auto it = g_services.find(fold(name));
    if (!r.ok() || it == g_services.end() || it->second.p != p) return;
    service& s = it->second;
    if (kind == kStatus) count_report(s, words);
    if (kind == kStartFailed) {
      set_stopped(s, error);
    } else if (words[1] == SERVICE_STOPPED) {
      set_stopped(s, words[3]);
      s.status[0] = words[0];
      s.status[4] = words[4];
    } else {
      const bool came_to_run = s.status[1] != SERVICE_RUNNING && words[1] == SERVICE_RUNNING;
      std::copy(std::begin(words), std::end(words), s.status);
      if (came_to_run) report_state(s);
    }
    maybe_delete(it->first);
  } else if (kind == kControlDone) {
    uint32_t seq = r.u32();
    uint32_t error = r.u32();
    if (r.ok()) p->done[seq] = error;
    p->done_cv.notify_all();
  }
}

// Reads a process's channel until it closes, then stops what it still ran
// (1067) and reaps it.
void process_reader(std::shared_ptr<process> p) {
  std::string buffered;
  for (;;) {
    uint32_t kind = 0;
    std::string body;
    if (!read_message(p->fd, buffered, &kind, &body)) break;
    // Every whole message that came with it too, so that a waiter wakes
    // once (a handler's status report and its end arrive together).
    std::lock_guard<std::mutex> g(g_mu);
    bool bad = false;
    do {
      on_message(p, kind, body);
    } while (next_message(buffered, &kind, &body, &bad));
    g_cv.notify_all();
  }
  {
    std::lock_guard<std::mutex> g(g_mu);
    p->ended = true;
    p->done_cv.notify_all();
    std::set<std::string> left = p->services;
    for (auto& folded : left) {
      auto it = g_services.find(folded);
      if (it == g_services.end() || it->second.p != p) continue;
      std::fprintf(stderr, "ntsvcd: the process of %s (pid %d) ended without reporting STOPPED\n",
                   it->second.name.c_str(), int(p->pid));
      set_stopped(it->second, ERROR_PROCESS_ABORTED);
      maybe_delete(folded);
    }
    g_cv.notify_all();
  }
  // Waited for but not reaped: its pid stays its own (a zombie) until it
  // is out of the table, so a kill of the table's processes never reaches
  // another process that took the pid.
  siginfo_t info{};
  while (::waitid(P_PID, id_t(p->pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  {
    std::lock_guard<std::mutex> g(g_mu);
    ::close(p->fd);
    p->fd = -1;
    g_processes.erase(std::remove(g_processes.begin(), g_processes.end(), p), g_processes.end());
    g_cv.notify_all();
  }
  while (::waitpid(p->pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

bool is_file(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The program and arguments of an ImagePath: 0, or 2 for a missing program.
uint32_t program_of(const std::string& image, std::vector<std::string>* argv) {
  *argv = command_line_words(image.c_str());
  if (argv->empty()) return ERROR_FILE_NOT_FOUND;
  std::string word = (*argv)[0], file;
  if (word.find_first_of("/\\:") == std::string::npos)
    file = program_path(word);
  else if (map_path(word, &file) != 0)
    return ERROR_FILE_NOT_FOUND;
  // "...\X.exe" runs X when only that exists.
  if (!is_file(file) && file.size() > 4 && same_name(file.substr(file.size() - 4), ".exe"))
    file.resize(file.size() - 4);
  if (!is_file(file)) return ERROR_FILE_NOT_FOUND;
  (*argv)[0] = file;
  return 0;
}

// Starts a process for image with its channel: 0, or the Windows error of
// the failed exec (2 missing, 5 denied).
uint32_t spawn(const std::string& image, bool share, std::shared_ptr<process>* out) {
  std::vector<std::string> words;
  if (uint32_t rc = program_of(image, &words)) return rc;
  int sv[2];
  int report[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return error_from_errno(errno);
  if (::pipe2(report, O_CLOEXEC) != 0) {
    ::close(sv[0]);
    ::close(sv[1]);
    return error_from_errno(errno);
  }
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::string channel = std::string(kChannelVariable) + "=" + std::to_string(kChannelFd);
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, kChannelVariable, std::strlen(kChannelVariable)) != 0) envp.push_back(*e);
  envp.push_back(channel.data());
  envp.push_back(nullptr);
  int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_t pid = ::fork();
  if (pid == 0) {
    // The child: only calls safe after fork.
    ::setsid();
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGTERM, SIGINT, SIGPIPE, SIGCHLD}) signal(sig, SIG_DFL);
    if (devnull >= 0) ::dup2(devnull, 0);
    if (sv[1] == kChannelFd)
      ::fcntl(kChannelFd, F_SETFD, 0);
    else
      ::dup2(sv[1], kChannelFd);
    ::execve(argv[0], argv.data(), envp.data());
    int e = errno;
    (void)!::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  if (devnull >= 0) ::close(devnull);
  ::close(sv[1]);
  ::close(report[1]);
  if (pid < 0) {
    ::close(sv[0]);
    ::close(report[0]);
    return error_from_errno(errno);
  }
  int e = 0;
  ssize_t n;
  while ((n = ::read(report[0], &e, sizeof e)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n > 0) {
    ::close(sv[0]);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return error_from_errno(e);
  }
  auto p = std::make_shared<process>();
  p->pid = pid;
  p->fd = sv[0];
  p->image = image;
  p->share = share;
  g_processes.push_back(p);
  std::thread(process_reader, p).detach();
  *out = p;
  return 0;
}

// Waits (g_mu held through lk) until done() or ms passed; done()'s value.
bool wait_for(std::unique_lock<std::mutex>& lk, long ms, const std::function<bool()>& done) {
  return g_cv.wait_until(lk, clock_type::now() + std::chrono::milliseconds(ms), done);
}

// ---- the calls ----

uint32_t check_name(const std::string& name) {
  if (name.size() > kMaxName) return ERROR_INVALID_PARAMETER;
  if (name.empty() || name.find_first_of("\\/") != std::string::npos) return ERROR_INVALID_NAME;
  return 0;
}

uint32_t start_service(std::unique_lock<std::mutex>& lk, const std::string& name,
                       const std::vector<std::string>& args, int depth);

// Starts dep unless it runs, and waits until it runs: 0, 1068 or 1075.
// The wait is 30 s, and goes on while the service reports progress (its
// state or check point moves) within its wait hint, up to 20 minutes in
// all; a RUNNING it reports only briefly counts.
uint32_t start_dependency(std::unique_lock<std::mutex>& lk, const std::string& dep, int depth) {
  config c;
  if (read_config(dep, &c) != 0) return ERROR_SERVICE_DEPENDENCY_DELETED;
  std::string folded = fold(dep);
  service& d = entry(spelling(dep));
  uint64_t runs = d.runs, progress = d.progress;
  if (state(d) == SERVICE_RUNNING) return 0;
  if (state(d) == SERVICE_STOPPED) {
    uint32_t rc = start_service(lk, dep, {}, depth + 1);
    if (rc == ERROR_CIRCULAR_DEPENDENCY) return rc;
    if (rc != 0 && rc != ERROR_SERVICE_ALREADY_RUNNING) return ERROR_SERVICE_DEPENDENCY_FAIL;
  }
  auto now = clock_type::now();
  auto deadline = now + std::chrono::milliseconds(limit_ms(30000));
  auto last = now + std::chrono::milliseconds(limit_ms(20 * 60 * 1000));
  for (;;) {
    auto it = g_services.find(folded);
    if (it == g_services.end()) return ERROR_SERVICE_DEPENDENCY_FAIL;
    service& s = it->second;
    if (s.runs != runs || state(s) == SERVICE_RUNNING) return 0;
    if (state(s) == SERVICE_STOPPED) return ERROR_SERVICE_DEPENDENCY_FAIL;
    now = clock_type::now();
    if (s.progress != progress) {
      progress = s.progress;
      long hint = std::max(limit_ms(30000), long(s.status[6]) / g_divisor);
      deadline = std::min(last, std::max(deadline, now + std::chrono::milliseconds(hint)));
    }
    if (now >= deadline) return ERROR_SERVICE_DEPENDENCY_FAIL;
    g_cv.wait_until(lk, deadline);
  }
}

uint32_t start_service(std::unique_lock<std::mutex>& lk, const std::string& name_in,
                       const std::vector<std::string>& args, int depth) {
  if (depth > kMaxDepth) return ERROR_CIRCULAR_DEPENDENCY;
  config c;
  if (uint32_t rc = read_config(name_in, &c)) return rc;
  std::string name = spelling(name_in);
  std::string folded = fold(name);
  service* s = &entry(name);
  if (s->marked) return ERROR_SERVICE_MARKED_FOR_DELETE;
  if (c.start == SERVICE_DISABLED) return ERROR_SERVICE_DISABLED;
  if (g_lock_owner) return ERROR_SERVICE_DATABASE_LOCKED;
  if (g_shutting_down) return kShutdownInProgress;
  if (state(*s) != SERVICE_STOPPED) return ERROR_SERVICE_ALREADY_RUNNING;
  for (auto& d : c.deps) {
    if (same_name(d, name)) return ERROR_CIRCULAR_DEPENDENCY;
    if (uint32_t rc = start_dependency(lk, d, depth)) return rc;
  }
  s = &entry(name);
  if (state(*s) != SERVICE_STOPPED) return ERROR_SERVICE_ALREADY_RUNNING;
  bool share = (c.type & SERVICE_WIN32_SHARE_PROCESS) != 0;
  std::shared_ptr<process> p;
  if (share) {
    for (auto& q : g_processes)
      if (q->share && !q->ended && !q->services.empty() && same_name(q->image, c.path)) p = q;
  }
  const uint32_t pending[kStatusWords] = {c.type & SERVICE_WIN32, SERVICE_START_PENDING, 0, 0, 0, 0, 2000};
  std::copy(std::begin(pending), std::end(pending), s->status);
  if (!p) {
    uint32_t rc = spawn(c.path, share, &p);
    if (rc != 0) {
      set_stopped(*s, rc);
      return rc;
    }
  }
  s->p = p;
  p->services.insert(folded);
  bool connected = wait_for(lk, limit_ms(30000), [&] { return p->connected || p->ended; });
  auto it = g_services.find(folded);
  if (!connected || p->ended) {
    if (!p->ended) ::kill(p->pid, SIGKILL);
    if (it != g_services.end() && it->second.p == p) set_stopped(it->second, ERROR_SERVICE_REQUEST_TIMEOUT);
    std::fprintf(stderr, "ntsvcd: %s: its program did not connect in time\n", name.c_str());
    return connected ? ERROR_PROCESS_ABORTED : ERROR_SERVICE_REQUEST_TIMEOUT;
  }
  std::string body;
  put_str(body, name);
  put_u32(body, share ? 0 : 1);
  put_u32(body, uint32_t(args.size()));
  for (auto& a : args) put_str(body, a);
  if (!send_process(*p, kStartService, body)) return ERROR_PROCESS_ABORTED;
  return 0;
}

uint32_t control_access(uint32_t control) {
  switch (control) {
    case SERVICE_CONTROL_STOP: return SERVICE_STOP;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE: return SERVICE_PAUSE_CONTINUE;
    case SERVICE_CONTROL_INTERROGATE: return SERVICE_INTERROGATE;
    default: return control >= 128 && control <= 255 ? uint32_t(SERVICE_USER_DEFINED_CONTROL) : 0u;
  }
}

bool accepted(uint32_t control, uint32_t accepts) {
  switch (control) {
    case SERVICE_CONTROL_STOP: return accepts & SERVICE_ACCEPT_STOP;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE: return accepts & SERVICE_ACCEPT_PAUSE_CONTINUE;
    case SERVICE_CONTROL_SHUTDOWN: return accepts & SERVICE_ACCEPT_SHUTDOWN;
    default: return true;
  }
}

// Sends control to the service's handler and waits for it.
uint32_t control_service(std::unique_lock<std::mutex>& lk, const std::string& folded, uint32_t control) {
  auto it = g_services.find(folded);
  if (it == g_services.end()) return ERROR_SERVICE_DOES_NOT_EXIST;
  service& s = it->second;
  uint32_t st = state(s);
  if (st == SERVICE_STOPPED) return ERROR_SERVICE_NOT_ACTIVE;
  // A starting service gets the controls it says it accepts (a stop while
  // it starts, say); a stopping one only interrogate.
  if (control != SERVICE_CONTROL_INTERROGATE &&
      (st == SERVICE_STOP_PENDING || (st == SERVICE_START_PENDING && !accepted(control, s.status[2]))))
    return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  if (!accepted(control, s.status[2])) return ERROR_INVALID_SERVICE_CONTROL;
  if (control == SERVICE_CONTROL_STOP) {
    // Its running dependents (those the table knows run; a stopped one has no say).
    for (auto& [other, o] : g_services) {
      if (other == folded || state(o) == SERVICE_STOPPED) continue;
      config c;
      if (read_config(o.name, &c) != 0) continue;
      for (auto& d : c.deps)
        if (same_name(d, s.name)) return ERROR_DEPENDENT_SERVICES_RUNNING;
    }
  }
  std::shared_ptr<process> p = s.p;
  if (!p || !p->connected) return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  uint32_t seq = ++p->seq;
  std::string body;
  put_u32(body, seq);
  put_str(body, s.name);
  put_u32(body, control);
  if (!send_process(*p, kServiceControl, body)) return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  // On the process's own condition: its status reports wake no control's waiter.
  bool answered = p->done_cv.wait_until(lk, clock_type::now() + std::chrono::milliseconds(limit_ms(30000)),
                                        [&] { return p->done.count(seq) || p->ended; });
  if (!answered) return ERROR_SERVICE_REQUEST_TIMEOUT;
  uint32_t rc = p->done.count(seq) ? p->done[seq] : 0;
  p->done.erase(seq);
  return rc;
}

// The services that depend on folded, each before what it depends on.
void dependents(const std::map<std::string, std::pair<std::string, config>>& all, const std::string& name,
                std::vector<std::string>* out, std::set<std::string>* seen, int depth = 0) {
  if (depth > kMaxDepth) return;
  for (auto& [f, nc] : all) {
    if (seen->count(f)) continue;
    bool depends = false;
    for (auto& d : nc.second.deps) depends = depends || same_name(d, name);
    if (!depends) continue;
    seen->insert(f);
    dependents(all, nc.first, out, seen, depth + 1);
    out->push_back(f);
  }
}

void put_entry(std::string& out, const std::string& name, const config& c) {
  put_str(out, name);
  put_str(out, c.display);
  auto it = g_services.find(fold(name));
  uint32_t words[kStatusWords] = {c.type & (SERVICE_WIN32 | SERVICE_INTERACTIVE_PROCESS), SERVICE_STOPPED,
                                  0, 0, 0, 0, 0};
  if (it != g_services.end()) std::copy(std::begin(it->second.status), std::end(it->second.status), words);
  put_status(out, words);
}

bool state_matches(uint32_t filter, const std::string& folded) {
  auto it = g_services.find(folded);
  bool stopped = it == g_services.end() || state(it->second) == SERVICE_STOPPED;
  return (filter & (stopped ? SERVICE_INACTIVE : SERVICE_ACTIVE)) != 0;
}

uint32_t map_access(uint32_t access, bool manager) {
  uint32_t out = access & 0x0FFFFFFFu;
  if (manager) {
    if (access & GENERIC_READ) out |= SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS;
    if (access & GENERIC_WRITE) out |= SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE | SC_MANAGER_MODIFY_BOOT_CONFIG;
    if (access & GENERIC_EXECUTE) out |= SC_MANAGER_CONNECT | SC_MANAGER_LOCK;
    if (access & GENERIC_ALL) out |= SC_MANAGER_ALL_ACCESS;
  } else {
    if (access & GENERIC_READ)
      out |= SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_INTERROGATE | SERVICE_ENUMERATE_DEPENDENTS;
    if (access & GENERIC_WRITE) out |= SERVICE_CHANGE_CONFIG;
    if (access & GENERIC_EXECUTE) out |= SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE | SERVICE_USER_DEFINED_CONTROL;
    if (access & GENERIC_ALL) out |= SERVICE_ALL_ACCESS;
  }
  return out;
}

// Checks a configuration's fields: 0, 87 or 123; 1059 for a cycle.
uint32_t check_config(const std::string& name, const config& c) {
  uint32_t type = c.type & ~SERVICE_INTERACTIVE_PROCESS;
  if (type != SERVICE_WIN32_OWN_PROCESS && type != SERVICE_WIN32_SHARE_PROCESS) return ERROR_INVALID_PARAMETER;
  if (c.start < SERVICE_AUTO_START || c.start > SERVICE_DISABLED || c.error_control > SERVICE_ERROR_CRITICAL)
    return ERROR_INVALID_PARAMETER;
  if (c.path.empty() || c.path.size() > kMaxPath || c.account.size() > kMaxPath || c.display.size() > kMaxName)
    return ERROR_INVALID_PARAMETER;
  size_t bytes = 1;
  for (auto& d : c.deps) {
    if (uint32_t rc = check_name(d)) return rc;
    bytes += d.size() + 1;
  }
  if (bytes > kMaxDependencies) return ERROR_INVALID_PARAMETER;
  if (reaches(name, c.deps)) return ERROR_CIRCULAR_DEPENDENCY;
  return 0;
}

std::vector<std::string> split_joined(const std::string& s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  size_t at = 0;
  for (;;) {
    size_t end = s.find('\0', at);
    out.push_back(s.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

struct answer {
  uint32_t status = 0;
  std::string fields;
};

uint32_t add_handle(client& c, const std::string& name, uint32_t access, answer& a) {
  service& s = entry(name);
  s.handles++;
  uint32_t h = c.next++;
  c.handles[h] = client::handle{fold(name), map_access(access, false)};
  put_u32(a.fields, h);
  return 0;
}

void close_handle(client& c, uint32_t h) {
  auto it = c.handles.find(h);
  if (it == c.handles.end()) return;
  std::string folded = it->second.service;
  c.handles.erase(it);
  auto s = g_services.find(folded);
  if (s != g_services.end()) {
    s->second.handles--;
    maybe_delete(folded);
  }
}

// Starts the services of names (the auto-start ones), each after its
// dependencies.
void start_all(std::unique_lock<std::mutex>& lk, const std::vector<std::string>& names) {
  for (auto& name : names) {
    auto it = g_services.find(fold(name));
    if (it != g_services.end() && state(it->second) != SERVICE_STOPPED) continue;
    uint32_t rc = start_service(lk, name, {}, 0);
    if (rc != 0 && rc != ERROR_SERVICE_ALREADY_RUNNING)
      std::fprintf(stderr, "ntsvcd: the auto-start service %s did not start (error %u)\n", name.c_str(), rc);
  }
}

void auto_start_locked(std::unique_lock<std::mutex>& lk) {
  std::vector<std::string> names;
  for (auto& [f, nc] : all_services())
    if (nc.second.start == SERVICE_AUTO_START) names.push_back(nc.first);
  start_all(lk, names);
}

// The services not stopped, each after those of them that depend on it.
std::vector<std::string> stop_order() {
  auto all = all_services();
  std::vector<std::string> order;
  std::set<std::string> seen;
  std::function<void(const std::string&, int)> visit = [&](const std::string& f, int depth) {
    if (seen.count(f) || depth > kMaxDepth) return;
    seen.insert(f);
    for (auto& [other, o] : g_services) {
      if (state(o) == SERVICE_STOPPED || !all.count(other)) continue;
      for (auto& d : all[other].second.deps)
        if (fold(d) == f) visit(other, depth + 1);
    }
    order.push_back(f);
  };
  for (auto& [f, s] : g_services)
    if (state(s) != SERVICE_STOPPED) visit(f, 0);
  return order;
}

// The node's shutdown: shutdown (5) to each running service that accepts
// it, dependents first, each given 20 s (divided) to stop; then every
// service process ends and what still ran is STOPPED; with reboot the
// auto-start services start again.  Starts meanwhile give 1115.
void shutdown_services(std::unique_lock<std::mutex>& lk, bool reboot) {
  g_shutting_down = true;
  for (auto& f : stop_order()) {
    auto it = g_services.find(f);
    if (it == g_services.end() || state(it->second) == SERVICE_STOPPED) continue;
    service& s = it->second;
    std::shared_ptr<process> p = s.p;
    if (!p || !p->connected || !(s.status[2] & SERVICE_ACCEPT_SHUTDOWN)) continue;
    std::string body;
    put_u32(body, ++p->seq);
    put_str(body, s.name);
    put_u32(body, SERVICE_CONTROL_SHUTDOWN);
    if (!send_process(*p, kServiceControl, body)) continue;
    if (!wait_for(lk, limit_ms(20000), [&] {
          auto now = g_services.find(f);
          return now == g_services.end() || state(now->second) == SERVICE_STOPPED;
        }))
      std::fprintf(stderr, "ntsvcd: %s did not stop for the shutdown in time\n", s.name.c_str());
  }
  for (auto& [f, s] : g_services)
    if (state(s) != SERVICE_STOPPED) set_stopped(s, 0);
  for (auto& p : g_processes) ::kill(p->pid, SIGKILL);
  wait_for(lk, 5000, [] { return g_processes.empty(); });
  g_shutting_down = false;
  if (reboot) auto_start_locked(lk);
}

// One request, g_mu held through lk.
answer dispatch(client& c, std::unique_lock<std::mutex>& lk, uint32_t op, reader& r) {
  answer a;
  auto fail = [&a](uint32_t rc) {
    a.status = rc;
    return a;
  };
  if (op == kOpenManager) {
    c.access = map_access(r.u32(), true);
    return a;
  }
  // The service handle of a call on one, and its access.
  client::handle* h = nullptr;
  auto service_op = [&](uint32_t need) -> uint32_t {
    uint32_t n = r.u32();
    auto it = c.handles.find(n);
    if (!r.ok() || it == c.handles.end()) return ERROR_INVALID_HANDLE;
    h = &it->second;
    if (need && (h->access & need) != need) return ERROR_ACCESS_DENIED;
    if (!g_services.count(h->service)) return ERROR_INVALID_HANDLE;
    return 0;
  };
  switch (op) {
    case kCreate: {
      std::string name = r.str();
      config cfg;
      cfg.display = r.str();
      uint32_t access = r.u32();
      cfg.type = r.u32();
      cfg.start = r.u32();
      cfg.error_control = r.u32();
      cfg.path = r.str();
      cfg.deps = split_joined(r.str());
      cfg.account = r.str();
      if (!r.at_end()) return fail(ERROR_INVALID_PARAMETER);
      if (!(c.access & SC_MANAGER_CREATE_SERVICE)) return fail(ERROR_ACCESS_DENIED);
      if (uint32_t rc = check_name(name)) return fail(rc);
      if (cfg.account.empty()) cfg.account = "LocalSystem";
      if (cfg.display.empty()) cfg.display = name;
      auto it = g_services.find(fold(name));
      if (it != g_services.end() && it->second.marked) return fail(ERROR_SERVICE_MARKED_FOR_DELETE);
      config old;
      if (read_config(name, &old) == 0) return fail(ERROR_SERVICE_EXISTS);
      if (uint32_t rc = check_config(name, cfg)) return fail(rc);
      HKEY k = nullptr;
      LONG rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, key_path(name).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                nullptr, &k, nullptr);
      if (rc != 0) return fail(uint32_t(rc));
      write_config(k, cfg);
      RegCloseKey(k);
      service& s = entry(spelling(name));
      s.status[0] = cfg.type & (SERVICE_WIN32 | SERVICE_INTERACTIVE_PROCESS);
      add_handle(c, s.name, access, a);
      return a;
    }
    case kOpen: {
      std::string name = r.str();
      uint32_t access = r.u32();
      if (!r.at_end()) return fail(ERROR_INVALID_PARAMETER);
      if (uint32_t rc = check_name(name)) return fail(rc);
      config cfg;
      if (uint32_t rc = read_config(name, &cfg)) return fail(rc);
      std::string spelled = spelling(name);
      service& s = entry(spelled);
      if (state(s) == SERVICE_STOPPED) s.status[0] = cfg.type & (SERVICE_WIN32 | SERVICE_INTERACTIVE_PROCESS);
      add_handle(c, spelled, access, a);
      return a;
    }
    case kClose: {
      uint32_t n = r.u32();
      if (!c.handles.count(n)) return fail(ERROR_INVALID_HANDLE);
      close_handle(c, n);
      return a;
    }
    case kDelete: {
      if (uint32_t rc = service_op(DELETE)) return fail(rc);
      service& s = g_services[h->service];
      if (s.marked) return fail(ERROR_SERVICE_MARKED_FOR_DELETE);
      s.marked = true;
      maybe_delete(h->service);
      return a;
    }
    case kStart: {
      if (uint32_t rc = service_op(SERVICE_START)) return fail(rc);
      uint32_t argc = r.u32();
      if (argc > kMaxArguments) return fail(ERROR_INVALID_PARAMETER);
      std::vector<std::string> args;
      for (uint32_t i = 0; i < argc; ++i) args.push_back(r.str());
      if (!r.at_end()) return fail(ERROR_INVALID_PARAMETER);
      for (auto& arg : args)
        if (arg.size() > kMaxArgument) return fail(ERROR_INVALID_PARAMETER);
      std::string name = g_services[h->service].name;
      return fail(start_service(lk, name, args, 0));
    }
    case kControl: {
      uint32_t n = r.u32();
      uint32_t control = r.u32();
      auto it = c.handles.find(n);
      if (!r.at_end() || it == c.handles.end()) return fail(ERROR_INVALID_HANDLE);
      uint32_t need = control_access(control);
      if (need == 0) return fail(ERROR_INVALID_PARAMETER);  // shutdown is the manager's own
      if ((it->second.access & need) != need) return fail(ERROR_ACCESS_DENIED);
      std::string folded = it->second.service;
      a.status = control_service(lk, folded, control);
      auto s = g_services.find(folded);
      if (s != g_services.end() && a.status != ERROR_SERVICE_DOES_NOT_EXIST) put_status(a.fields, s->second.status);
      return a;
    }
    case kQueryStatus: {
      if (uint32_t rc = service_op(SERVICE_QUERY_STATUS)) return fail(rc);
      put_status(a.fields, g_services[h->service].status);
      return a;
    }
    case kQueryConfig: {
      if (uint32_t rc = service_op(SERVICE_QUERY_CONFIG)) return fail(rc);
      config cfg;
      if (uint32_t rc = read_config(g_services[h->service].name, &cfg)) return fail(rc);
      put_u32(a.fields, cfg.type);
      put_u32(a.fields, cfg.start);
      put_u32(a.fields, cfg.error_control);
      put_str(a.fields, cfg.path);
      put_str(a.fields, "");
      std::string deps;
      for (auto& d : cfg.deps) deps += (deps.empty() ? "" : std::string(1, '\0')) + d;
      put_str(a.fields, deps);
      put_str(a.fields, cfg.account);
      put_str(a.fields, cfg.display);
      return a;
    }
    case kChangeConfig: {
      if (uint32_t rc = service_op(SERVICE_CHANGE_CONFIG)) return fail(rc);
      uint32_t type = r.u32(), start = r.u32(), error_control = r.u32(), has = r.u32();
      std::string path = r.str(), deps = r.str(), account = r.str(), display = r.str();
      if (!r.at_end()) return fail(ERROR_INVALID_PARAMETER);
      service& s = g_services[h->service];
      if (s.marked) return fail(ERROR_SERVICE_MARKED_FOR_DELETE);
      config cfg;
      if (uint32_t rc = read_config(s.name, &cfg)) return fail(rc);
      if (type != SERVICE_NO_CHANGE) cfg.type = type;
      if (start != SERVICE_NO_CHANGE) cfg.start = start;
      if (error_control != SERVICE_NO_CHANGE) cfg.error_control = error_control;
      if (has & kHasPath) cfg.path = path;
      if (has & kHasDependencies) cfg.deps = split_joined(deps);
      if ((has & kHasAccount) && !account.empty()) cfg.account = account;
      if (has & kHasDisplay) cfg.display = display.empty() ? s.name : display;
      if (uint32_t rc = check_config(s.name, cfg)) return fail(rc);
      HKEY k = nullptr;
      if (LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, key_path(s.name).c_str(), 0, KEY_ALL_ACCESS, &k))
        return fail(uint32_t(rc));
      write_config(k, cfg);
      RegCloseKey(k);
      return a;
    }
    case kEnum: {
      uint32_t type = r.u32(), filter = r.u32();
      if (!r.at_end()) return fail(ERROR_INVALID_PARAMETER);
      if (!(c.access & SC_MANAGER_ENUMERATE_SERVICE)) return fail(ERROR_ACCESS_DENIED);
      if (filter == 0 || filter > SERVICE_STATE_ALL || (type & SERVICE_TYPE_ALL) == 0)
        return fail(ERROR_INVALID_PARAMETER);
      auto all = all_services();
      std::string body;
      uint32_t n = 0;
      for (auto& [f, nc] : all) {
        if (!(nc.second.type & type) || !state_matches(filter, f)) continue;
        put_entry(body, nc.first, nc.second);
        n++;
      }
      put_u32(a.fields, n);
      a.fields += body;
      return a;
    }
    case kEnumDependents: {
      if (uint32_t rc = service_op(SERVICE_ENUMERATE_DEPENDENTS)) return fail(rc);
      uint32_t filter = r.u32();
      if (!r.at_end() || filter == 0 || filter > SERVICE_STATE_ALL) return fail(ERROR_INVALID_PARAMETER);
      auto all = all_services();
      std::vector<std::string> order;
      std::set<std::string> seen{h->service};
      dependents(all, g_services[h->service].name, &order, &seen);
      std::string body;
      uint32_t n = 0;
      for (auto& f : order) {
        if (!state_matches(filter, f)) continue;
        put_entry(body, all[f].first, all[f].second);
        n++;
      }
      put_u32(a.fields, n);
      a.fields += body;
      return a;
    }
    case kLock: {
      if (!(c.access & SC_MANAGER_LOCK)) return fail(ERROR_ACCESS_DENIED);
      if (g_lock_owner) return fail(ERROR_SERVICE_DATABASE_LOCKED);
      g_lock_owner = &c;
      put_u32(a.fields, ++g_lock_id);
      return a;
    }
    case kShutdown: {
      uint32_t reboot = r.u32();
      if (!r.at_end()) return fail(ERROR_INVALID_PARAMETER);
      shutdown_services(lk, reboot != 0);
      return a;
    }
    case kUnlock: {
      uint32_t id = r.u32();
      if (g_lock_owner != &c || id != g_lock_id) return fail(ERROR_INVALID_SERVICE_LOCK);
      g_lock_owner = nullptr;
      g_cv.notify_all();
      return a;
    }
    default: return fail(ERROR_INVALID_FUNCTION);
  }
}

void serve_client(int fd) {
  client c;
  std::string buffered;
  for (;;) {
    uint32_t op = 0;
    std::string body;
    if (!read_message(fd, buffered, &op, &body)) break;
    answer a;
    {
      std::unique_lock<std::mutex> lk(g_mu);
      reader r(body.data(), body.size());
      a = dispatch(c, lk, op, r);
      g_cv.notify_all();
    }
    if (!ntnoded_send_all(fd, frame(a.status, a.fields))) break;
  }
  ::close(fd);
  std::lock_guard<std::mutex> g(g_mu);
  while (!c.handles.empty()) close_handle(c, c.handles.begin()->first);
  if (g_lock_owner == &c) g_lock_owner = nullptr;
  g_clients--;
  g_cv.notify_all();
}

void accept_client() {
  int fd = ::accept4(g_listen, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  ucred cred{};
  socklen_t len = sizeof cred;
  bool own = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == getuid();
  std::lock_guard<std::mutex> g(g_mu);
  if (!own || g_clients >= kMaxClients) {
    ::close(fd);
    return;
  }
  timeval tv{5, 0};  // a client that does not read its answers is dropped
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  g_clients++;
  std::thread(serve_client, fd).detach();
}

// The auto-start services of the registry as the manager starts, once the
// node's registry answers (at most 10 s).
std::vector<std::string> boot_services() {
  for (int i = 0; i < 1000; ++i) {
    HKEY k = nullptr;
    LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM", 0, KEY_READ, &k);
    if (rc == 0) RegCloseKey(k);
    if (rc != LONG(RPC_S_SERVER_UNAVAILABLE)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::lock_guard<std::mutex> g(g_mu);
  std::vector<std::string> out;
  for (auto& [f, nc] : all_services())
    if (nc.second.start == SERVICE_AUTO_START) out.push_back(nc.first);
  return out;
}

// The manager's side of a shutdown carried out (ntsvc_shutdown.h).
class manager_host : public shutdown_host {
 public:
  void shut_down_services() override {
    std::unique_lock<std::mutex> lk(g_mu);
    shutdown_services(lk, false);  // the node's boot starts them again
  }
  int64_t now_ms() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  void pause_ms(int ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
  bool stopping() override { return g_signalled != 0; }
  void log(const std::string& line) override { std::fprintf(stderr, "ntsvcd: %s\n", line.c_str()); }
};

// With shutdowns carried out: once a request is done, the manager ends as
// the machine would (0 power off, 3 reboot).
void watch_shutdowns() {
  manager_host host;
  const int code = shutdown_watch(host, g_instance);
  if (code < 0) return;
  ::unlink((g_instance + "/run/" + kSocketName).c_str());
  std::fflush(stderr);
  std::_Exit(code);
}

void on_signal(int) { g_signalled = 1; }

}  // namespace

bool svc_server_start(const std::string& instance_dir) {
  g_instance = instance_dir;
  if (const char* d = std::getenv("QD_SVC_TIME_DIVISOR")) {
    long v = std::strtol(d, nullptr, 10);
    if (v >= 1 && v <= 1000) g_divisor = v;
  }
  signal(SIGCHLD, SIG_DFL);  // its service processes are reaped by their readers
  std::string run = instance_dir + "/run";
  if (!make_dirs(run)) {
    std::fprintf(stderr, "ntsvcd: cannot make %s\n", run.c_str());
    return false;
  }
  g_lock_file = ::open((run + "/ntsvc.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (g_lock_file < 0 || flock(g_lock_file, LOCK_EX | LOCK_NB) != 0) {
    std::fprintf(stderr, "ntsvcd: another manager runs for %s\n", instance_dir.c_str());
    return false;
  }
  std::string path = run + "/" + kSocketName;
  g_listen = listen_local(path, "ntsvcd");
  if (g_listen < 0) return false;
  on_stop_signals(on_signal);
  return true;
}

void svc_server_run() {
  // The list is taken before the first client is served: a service created
  // after the manager's start is no boot's.
  std::thread([names = boot_services()] {
    std::unique_lock<std::mutex> lk(g_mu);
    start_all(lk, names);
  }).detach();
  if (shutdowns_carried_out()) std::thread(watch_shutdowns).detach();
  while (!g_signalled) {
    pollfd p{g_listen, POLLIN, 0};
    if (::poll(&p, 1, 200) > 0 && (p.revents & POLLIN)) accept_client();
  }
  ::close(g_listen);
  ::unlink((g_instance + "/run/" + kSocketName).c_str());
  // The node goes down: its services' processes with it.
  {
    std::lock_guard<std::mutex> g(g_mu);
    for (auto& p : g_processes) ::kill(p->pid, SIGKILL);
  }
  // The client and process threads still use the tables: no destructor
  // may run under them.
  std::fflush(stderr);
  ::_exit(0);
}

}  // namespace ntnode
