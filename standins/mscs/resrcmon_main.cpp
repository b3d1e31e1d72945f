// resrcmon: the node's resource monitor, started by clussvc as
// "resrcmon -monitor N" (mscs/resmon_wire.h).  It hosts the resource DLLs
// of the types whose DllName is not clussvc's own (qdwin/resapi.h) and
// reports each resource's state to clussvc.
//
//   - A type's DLL is loaded through the library name table, and only from
//     the installation's lib directory: another name fails the type with
//     126 and nothing is loaded.  Startup runs once per type; its failure
//     fails every resource of the type with its code.
//   - Each resource has a thread of its own that makes its calls in order
//     (Open, Online, Offline, Close, the LooksAlive and IsAlive polls);
//     Terminate is made on the link's thread at once, so that it reaches a
//     resource whose Online hangs.  A call's result that comes after a
//     Terminate is dropped.
//   - Reports: Online 0: 2; 997: 129, the end from SetResourceStatus (2 or
//     4); another code: 4 and a line of the log.  Offline alike with 130
//     and 3.  LooksAlive FALSE leads to IsAlive; IsAlive FALSE: 4.
//   - LogEvent and the monitor's own lines go to the node's
//     %SystemRoot%\Cluster\cluster.log.
//   - The link's end (clussvc gone) ends the monitor.
//
// Resource states as the monitor keeps them:
//   Offline --online 0--> Online;  --online 997--> OnlinePending
//   OnlinePending --status 2/4--> Online/Failed
//   Online --offline 0--> Offline; --offline 997--> OfflinePending
//   OfflinePending --status 3/4--> Offline/Failed
//   Online --IsAlive FALSE--> Failed;  any --terminate--> Offline (clussvc
//   has failed it)
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "clus_proplist.h"
#include "mscs/resmon_wire.h"
#include "qdwin/library.h"
#include "qdwin/message.h"
#include "qdwin/node.h"
#include "qdwin/resapi.h"
#include "qdwin/winproc.h"

using namespace qdwin;
namespace w = mscs::resmon_wire;
using clock_type = std::chrono::steady_clock;

namespace {

constexpr DWORD kRevisionMismatch = 1306;  // ERROR_REVISION_MISMATCH: a table not of version 1.0

std::wstring wide(const std::string& utf8) {
  std::string b = mscs::wide_bytes(utf8);
  return std::wstring(reinterpret_cast<const wchar_t*>(b.data()), b.size() / sizeof(wchar_t) - 1);
}
std::string narrow(LPCWSTR w) {
  if (w == nullptr) return {};
  size_t n = 0;
  while (w[n] != 0 && n < 65536) ++n;
  return mscs::utf8_of_wide(w, n);
}

// ---- the log -------------------------------------------------------------

std::mutex g_log_mu;
std::string g_log_path;

void log_line(const std::string& who, unsigned level, const std::string& text) {
  std::string t = text;
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
  auto now = std::chrono::system_clock::now();
  time_t secs = std::chrono::system_clock::to_time_t(now);
  int ms = int(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  tm parts{};
  gmtime_r(&secs, &parts);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d-%02d:%02d:%02d.%03d", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, ms);
  std::string line = std::string(stamp) + " [RM " + std::to_string(::getpid()) + "] " + who + ": level " +
                     std::to_string(level) + ": " + t + "\n";
  std::lock_guard<std::mutex> l(g_log_mu);
  if (g_log_path.empty()) return;
  if (FILE* f = std::fopen(g_log_path.c_str(), "a")) {
    std::fputs(line.c_str(), f);
    std::fclose(f);
  }
}

// ---- the link to clussvc -----------------------------------------------------

int g_fd = -1;
std::mutex g_send_mu;

void send_message(uint32_t kind, const std::string& fields) {
  std::string msg = w::frame(kind, fields);
  std::lock_guard<std::mutex> l(g_send_mu);
  size_t at = 0;
  while (at < msg.size()) {
    ssize_t n = ::send(g_fd, msg.data() + at, msg.size() - at, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    at += size_t(n);
  }
}

void report(const std::string& id, int32_t state, uint32_t code) {
  std::string f;
  w::put_str(f, id);
  w::put_u32(f, uint32_t(state));
  w::put_u32(f, code);
  send_message(w::kReport, f);
}

// ---- types and resources -----------------------------------------------------

struct type_entry {
  std::string name;
  hmodule module = nullptr;
  CLRES_FUNCTION_TABLE* table = nullptr;
  uint32_t error = 0;  // Startup's failure (the type's resources fail with it)
};

struct op {
  uint32_t kind;
  uint64_t generation;  // the resource's terminate count when it was asked
};

struct resource {
  std::string id, name;
  uintptr_t number = 0;  // its RESOURCE_HANDLE
  type_entry* type = nullptr;
  uint32_t looks_ms = 0, is_ms = 0;
  // Under g_mu:
  std::deque<op> ops;
  int32_t state = ClusterResourceOffline;
  uint64_t terminated = 0;  // Terminate calls so far
  bool opened = false;      // Open gave an id
  uint32_t open_error = 0;  // Open's failure
  bool closing = false;
  RESID rid = nullptr;
  HRESOURCE handle = nullptr;
  HKEY key = nullptr;
  std::condition_variable cv;
  std::thread thread;
  // Controls (their own threads) and Terminate hold it shared, Close
  // alone: the DLL's id is never used after its Close.
  std::shared_mutex calls;
};

std::mutex g_mu;
std::map<std::string, std::unique_ptr<type_entry>> g_types;      // folded name
std::map<std::string, std::shared_ptr<resource>> g_resources;    // id
std::map<uintptr_t, std::shared_ptr<resource>> g_by_number;
uintptr_t g_next_number = 1;

// The node's cluster, opened once for the resources' keys.
HCLUSTER the_cluster() {
  static std::mutex mu;
  static HCLUSTER cluster = nullptr;
  std::lock_guard<std::mutex> l(mu);
  if (cluster == nullptr) cluster = OpenCluster(nullptr);
  return cluster;
}

std::string folded(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::shared_ptr<resource> by_handle(RESOURCE_HANDLE h) {
  std::lock_guard<std::mutex> l(g_mu);
  auto it = g_by_number.find(reinterpret_cast<uintptr_t>(h));
  return it == g_by_number.end() ? nullptr : it->second;
}

// SetResourceStatus: the end of a pending call; dropped for a resource that
// is not pending or is closed.
DWORD set_status(RESOURCE_HANDLE h, RESOURCE_STATUS* status) {
  if (status == nullptr) return ERROR_INVALID_PARAMETER;
  std::shared_ptr<resource> r = by_handle(h);
  if (!r) return ERROR_INVALID_HANDLE;
  int32_t s = status->ResourceState;
  {
    std::lock_guard<std::mutex> l(g_mu);
    bool ends_online = r->state == ClusterResourceOnlinePending && (s == ClusterResourceOnline || s == ClusterResourceFailed);
    bool ends_offline =
        r->state == ClusterResourceOfflinePending && (s == ClusterResourceOffline || s == ClusterResourceFailed);
    if (r->closing || (!ends_online && !ends_offline)) return 0;
    r->state = s;
    r->cv.notify_all();
  }
  report(r->id, s, 0);
  return 0;
}

// The inserts of a LogEvent's format as text, taken from args in their
// order: numbers by their conversion ('l' is 32 bits as on Windows, "I64"
// and "ll" 64), the rest wide strings ("S" and "hs" narrow).
std::vector<std::string> inserts_of(const std::string& format, va_list args) {
  std::map<int, std::string> kinds;
  for (size_t i = 0; i + 1 < format.size(); ++i) {
    if (format[i] != '%') continue;
    if (format[i + 1] == '%') {
      ++i;
      continue;
    }
    size_t j = i + 1;
    int n = 0;
    while (j < format.size() && std::isdigit(static_cast<unsigned char>(format[j])) && n < 100) n = n * 10 + (format[j++] - '0');
    if (n == 0) continue;
    std::string fmt;
    if (j < format.size() && format[j] == '!') {
      size_t end = format.find('!', j + 1);
      if (end != std::string::npos) fmt = format.substr(j + 1, end - j - 1);
    }
    kinds.emplace(n, fmt);
    i = j - 1;
  }
  std::vector<std::string> out;
  for (int n = 1; kinds.count(n); ++n) {
    const std::string& f = kinds[n];
    char conv = f.empty() ? 's' : f.back();
    if (std::string("udixXoc").find(conv) != std::string::npos) {
      bool wide64 = f.find("I64") != std::string::npos || f.find("ll") != std::string::npos;
      bool is_signed = conv == 'd' || conv == 'i';
      long long v = wide64 ? va_arg(args, long long) : is_signed ? (long long)va_arg(args, int) : (long long)va_arg(args, unsigned);
      out.push_back(std::to_string(v));
    } else if (f == "S" || f == "hs") {
      const char* s = va_arg(args, const char*);
      out.push_back(s ? s : "");
    } else {
      out.push_back(narrow(va_arg(args, const wchar_t*)));
    }
  }
  return out;
}

void log_event(RESOURCE_HANDLE h, LOG_LEVEL level, LPCWSTR format, ...) {
  std::shared_ptr<resource> r = by_handle(h);
  std::string f = narrow(format);
  va_list args;
  va_start(args, format);
  std::vector<std::string> ins = inserts_of(f, args);
  va_end(args);
  log_line(r ? r->name : std::string("(unknown resource)"), unsigned(level), format_message_string(f.c_str(), ins));
}

// Loads a type's DLL and runs its Startup once.  Under g_mu.
type_entry* type_of(const std::string& name, const std::string& dll) {
  auto& slot = g_types[folded(name)];
  if (slot) return slot.get();
  slot = std::make_unique<type_entry>();
  type_entry* t = slot.get();
  t->name = name;
  // DllName is the hive's, which any writer of the hive sets: only a
  // library of the installation is loaded.
  const std::string path = library_path(dll.c_str());
  if (path.empty() || !path_inside(install_dir() + "/lib", path)) {
    t->error = ERROR_MOD_NOT_FOUND;
    log_line(name, LOG_ERROR, "DllName \"" + dll + "\" is no library of the installation; not loaded, error 126");
    return t;
  }
  t->module = load_library(dll.c_str());
  if (t->module == nullptr) {
    t->error = get_last_error();
    log_line(name, LOG_ERROR, "cannot load " + dll + ", error " + std::to_string(t->error));
    return t;
  }
  auto startup = reinterpret_cast<PSTARTUP_ROUTINE>(get_proc_address(t->module, "Startup"));
  if (startup == nullptr) {
    t->error = ERROR_PROC_NOT_FOUND;
    log_line(name, LOG_ERROR, dll + " has no Startup, error 127");
    return t;
  }
  CLRES_FUNCTION_TABLE* table = nullptr;
  DWORD rc = startup(wide(name).c_str(), CLRES_VERSION_V1_00, CLRES_VERSION_V1_00, set_status, log_event, &table);
  if (rc != 0) {
    t->error = rc;
    log_line(name, LOG_ERROR, "Startup of type " + name + " (" + dll + ") failed, error " + std::to_string(rc));
    return t;
  }
  const CLRES_V1_FUNCTIONS* f = table ? &table->V1Functions : nullptr;
  if (f == nullptr || table->Version != CLRES_VERSION_V1_00 || table->TableSize < sizeof(CLRES_FUNCTION_TABLE) ||
      !f->Open || !f->Close || !f->Online || !f->Offline || !f->Terminate || !f->LooksAlive || !f->IsAlive) {
    t->error = kRevisionMismatch;
    log_line(name, LOG_ERROR, dll + ": Startup gave no function table of version 1.0, error 1306");
    return t;
  }
  t->table = table;
  return t;
}

// Carries out one queued call of r on its thread (g_mu not held).
void do_op(resource& r, const op& o) {
  const CLRES_V1_FUNCTIONS* f = r.type->table ? &r.type->table->V1Functions : nullptr;
  auto stale = [&] {
    std::lock_guard<std::mutex> l(g_mu);
    return r.terminated != o.generation || r.closing;
  };
  switch (o.kind) {
    case w::kOpen: {
      if (!f) return;
      HCLUSTER cluster = the_cluster();
      uint32_t err = 0;
      r.handle = cluster ? OpenClusterResource(cluster, wide(r.name).c_str()) : nullptr;
      r.key = r.handle ? GetClusterResourceKey(r.handle, KEY_ALL_ACCESS) : nullptr;
      RESID id = nullptr;
      if (r.key == nullptr) {
        err = get_last_error();
      } else {
        set_last_error(0);
        id = f->Open(wide(r.name).c_str(), r.key, reinterpret_cast<RESOURCE_HANDLE>(r.number));
        if (id == nullptr) err = get_last_error() ? get_last_error() : uint32_t(ERROR_RESOURCE_NOT_FOUND);
      }
      if (id == nullptr) log_line(r.name, LOG_ERROR, "Open failed, error " + std::to_string(err));
      std::lock_guard<std::mutex> l(g_mu);
      r.rid = id;
      r.opened = id != nullptr;
      r.open_error = err;
      return;
    }
    case w::kOnline:
    case w::kOffline: {
      bool online = o.kind == w::kOnline;
      uint32_t cant = 0;
      {
        std::lock_guard<std::mutex> l(g_mu);
        if (!f) cant = r.type->error;
        else if (!r.opened) cant = r.open_error;
        // Without its type or its Open nothing of the DLL's runs: an
        // online fails with the reason, an offline ends offline.
        if (cant == 0) r.state = online ? ClusterResourceOnlinePending : ClusterResourceOfflinePending;
        else r.state = online ? ClusterResourceFailed : ClusterResourceOffline;
      }
      if (cant != 0) {
        report(r.id, online ? ClusterResourceFailed : ClusterResourceOffline, online ? cant : 0);
        return;
      }
      HANDLE event = nullptr;
      DWORD rc = online ? f->Online(r.rid, &event) : f->Offline(r.rid);
      if (stale()) return;
      int32_t s;
      {
        std::lock_guard<std::mutex> l(g_mu);
        if (rc == 0) r.state = online ? ClusterResourceOnline : ClusterResourceOffline;
        else if (rc != ERROR_IO_PENDING) r.state = ClusterResourceFailed;
        else if (r.state != (online ? ClusterResourceOnlinePending : ClusterResourceOfflinePending)) return;  // already ended by a status
        s = r.state;
      }
      if (rc != 0 && rc != ERROR_IO_PENDING)
        log_line(r.name, LOG_ERROR, std::string(online ? "Online" : "Offline") + " failed, error " + std::to_string(rc));
      report(r.id, s, rc == ERROR_IO_PENDING ? 0 : rc);
      return;
    }
    case w::kClose: {
      std::unique_lock<std::shared_mutex> calls(r.calls);
      bool opened;
      {
        std::lock_guard<std::mutex> l(g_mu);
        opened = r.opened;
        r.opened = false;
      }
      if (f && opened) f->Close(r.rid);
      if (r.key) ClusterRegCloseKey(r.key);
      if (r.handle) CloseClusterResource(r.handle);
      r.key = nullptr;
      r.handle = nullptr;
      return;
    }
  }
}

// A resource's thread: its calls in order, and the polls while it is online.
void resource_thread(std::shared_ptr<resource> r) {
  auto next_looks = clock_type::now() + std::chrono::milliseconds(r->looks_ms);
  auto next_is = clock_type::now() + std::chrono::milliseconds(r->is_ms);
  for (;;) {
    op o{0, 0};
    bool poll_looks = false, poll_is = false;
    {
      std::unique_lock<std::mutex> l(g_mu);
      for (;;) {
        if (!r->ops.empty()) break;
        if (r->closing) {
          g_by_number.erase(r->number);
          return;
        }
        bool polling = r->state == ClusterResourceOnline && r->opened;
        if (!polling) {
          r->cv.wait(l);
          next_looks = clock_type::now() + std::chrono::milliseconds(r->looks_ms);
          next_is = clock_type::now() + std::chrono::milliseconds(r->is_ms);
          continue;
        }
        auto now = clock_type::now();
        if (now >= next_is) { poll_is = true; break; }
        if (now >= next_looks) { poll_looks = true; break; }
        r->cv.wait_until(l, std::min(next_looks, next_is));
      }
      if (!poll_looks && !poll_is) {
        o = r->ops.front();
        r->ops.pop_front();
      }
      o.generation = poll_looks || poll_is ? r->terminated : o.generation;
    }
    if (!poll_looks && !poll_is) {
      do_op(*r, o);
      next_looks = clock_type::now() + std::chrono::milliseconds(r->looks_ms);
      next_is = clock_type::now() + std::chrono::milliseconds(r->is_ms);
      std::lock_guard<std::mutex> l(g_mu);
      if (o.kind == w::kClose) r->closing = true;
      continue;
    }
    const CLRES_V1_FUNCTIONS& f = r->type->table->V1Functions;
    bool alive = true;
    if (poll_looks) {
      next_looks = clock_type::now() + std::chrono::milliseconds(r->looks_ms);
      alive = f.LooksAlive(r->rid) != 0;
    }
    if (poll_is || !alive) {
      next_is = clock_type::now() + std::chrono::milliseconds(r->is_ms);
      alive = f.IsAlive(r->rid) != 0;
    }
    if (alive) continue;
    {
      std::lock_guard<std::mutex> l(g_mu);
      if (r->terminated != o.generation || r->state != ClusterResourceOnline) continue;
      r->state = ClusterResourceFailed;
    }
    log_line(r->name, LOG_ERROR, "IsAlive failed; the resource failed");
    report(r->id, ClusterResourceFailed, 0);
  }
}

// ResourceControl or ResourceTypeControl, answered to clussvc: 1 when the
// entry is null or the resource or type is unknown here.
void control(const std::string& id, uint32_t call, bool type, uint32_t code, std::string in, uint32_t room) {
  PRESOURCE_CONTROL_ROUTINE rc_entry = nullptr;
  PRESOURCE_TYPE_CONTROL_ROUTINE type_entry_point = nullptr;
  RESID rid = nullptr;
  std::shared_ptr<resource> keep;
  {
    std::lock_guard<std::mutex> l(g_mu);
    if (type) {
      auto it = g_types.find(folded(id));
      if (it != g_types.end() && it->second->table) type_entry_point = it->second->table->V1Functions.ResourceTypeControl;
    } else {
      auto it = g_resources.find(id);
      if (it != g_resources.end() && it->second->opened && it->second->type->table) {
        keep = it->second;
        rid = keep->rid;
        rc_entry = keep->type->table->V1Functions.ResourceControl;
      }
    }
  }
  std::shared_lock<std::shared_mutex> calls;
  if (keep) {
    calls = std::shared_lock<std::shared_mutex>(keep->calls);
    std::lock_guard<std::mutex> l(g_mu);
    if (!keep->opened) rc_entry = nullptr;  // closed meanwhile
  }
  std::string out(room, '\0');
  DWORD returned = 0, status = ERROR_INVALID_FUNCTION;
  if (type_entry_point)
    status = type_entry_point(wide(id).c_str(), code, in.empty() ? nullptr : in.data(), DWORD(in.size()),
                              room ? out.data() : nullptr, room, &returned);
  else if (rc_entry)
    status = rc_entry(rid, code, in.empty() ? nullptr : in.data(), DWORD(in.size()), room ? out.data() : nullptr, room,
                      &returned);
  out.resize(status == 0 ? std::min<size_t>(returned, room) : 0);
  std::string f;
  w::put_str(f, id);
  w::put_u32(f, call);
  w::put_u32(f, status);
  w::put_u32(f, returned);
  w::put_str(f, out);
  send_message(w::kAnswer, f);
}

void enqueue(const std::string& id, uint32_t kind) {
  std::lock_guard<std::mutex> l(g_mu);
  auto it = g_resources.find(id);
  if (it == g_resources.end()) return;
  it->second->ops.push_back({kind, it->second->terminated});
  it->second->cv.notify_all();
  if (kind == w::kClose) g_resources.erase(it);  // the thread ends after the close
}

void handle_message(uint32_t kind, w::reader& rd) {
  std::string id = rd.str();
  if (!rd.ok() || id.empty() || id.size() > mscs::clus_wire::kMaxName) return;
  switch (kind) {
    case w::kOpen: {
      std::string name = rd.str(), type = rd.str(), dll = rd.str();
      uint32_t looks = rd.u32(), is = rd.u32();
      if (!rd.at_end()) return;
      std::lock_guard<std::mutex> l(g_mu);
      if (g_resources.count(id)) return;
      auto r = std::make_shared<resource>();
      r->id = id;
      r->name = name;
      r->number = g_next_number++;
      r->looks_ms = std::max<uint32_t>(looks, 1);
      r->is_ms = std::max<uint32_t>(is, 1);
      r->type = type_of(type, dll);
      r->ops.push_back({w::kOpen, 0});
      g_resources[id] = r;
      g_by_number[r->number] = r;
      r->thread = std::thread(resource_thread, r);
      r->thread.detach();
      return;
    }
    case w::kOnline:
    case w::kOffline:
    case w::kClose: enqueue(id, kind); return;
    case w::kControl: {
      uint32_t call = rd.u32(), type = rd.u32(), code = rd.u32();
      std::string in = rd.str();
      uint32_t room = rd.u32();
      if (!rd.at_end() || room > mscs::clus_wire::kMaxData) return;
      // On a thread of its own: a control never waits for another call.
      std::thread([id, call, type, code, in, room] { control(id, call, type != 0, code, in, room); }).detach();
      return;
    }
    case w::kTerminate: {
      std::shared_ptr<resource> r;
      {
        std::lock_guard<std::mutex> l(g_mu);
        auto it = g_resources.find(id);
        if (it == g_resources.end()) return;
        r = it->second;
        ++r->terminated;
        r->state = ClusterResourceOffline;
        r->cv.notify_all();
      }
      // Made at once, also while another call of the resource hangs.
      std::shared_lock<std::shared_mutex> calls(r->calls);
      RESID rid = nullptr;
      {
        std::lock_guard<std::mutex> l(g_mu);
        if (r->type->table && r->opened) rid = r->rid;
      }
      if (rid) r->type->table->V1Functions.Terminate(rid);
      return;
    }
    default: return;
  }
}

uint32_t parse_monitor_number(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "-monitor") == 0) return uint32_t(std::strtoul(argv[i + 1], nullptr, 10));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t number = parse_monitor_number(argc, argv);
  std::string log;
  if (map_path(system_root() + "\\Cluster\\cluster.log", &log) == 0) g_log_path = log;
  std::string path = run_dir() + "/" + w::kSocketName;
  g_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (g_fd < 0 || path.size() >= sizeof a.sun_path) return 1;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  if (::connect(g_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::fprintf(stderr, "resrcmon: cannot reach clussvc on %s\n", path.c_str());
    return 1;
  }
  std::string hello;
  w::put_u32(hello, number);
  send_message(w::kHello, hello);
  log_line("resrcmon", LOG_INFORMATION, "monitor " + std::to_string(number) + " started");
  std::string buffered;
  for (;;) {
    uint32_t kind = 0;
    std::string body;
    bool bad = false;
    while (!w::next_message(buffered, &kind, &body, &bad)) {
      char b[8192];
      ssize_t n = bad ? 0 : ::recv(g_fd, b, sizeof b, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // clussvc is gone: so is its monitor.
        log_line("resrcmon", LOG_INFORMATION, "monitor " + std::to_string(number) + ": clussvc gone; ending");
        exit_process(0);
      }
      buffered.append(b, size_t(n));
    }
    w::reader rd(body.data(), body.size());
    handle_message(kind, rd);
  }
}
