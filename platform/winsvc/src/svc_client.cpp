// The client calls of qdwin/svc.h: a call's road is the handle's
// connection (one per OpenSCManager) -> the arguments checked and framed
// (svc_wire.h) -> one request and its answer under the connection's lock ->
// the answer laid out in the caller's records.
//
// Invariants:
//   1. Every handle given out is in g_handles until CloseServiceHandle; any
//      other value is bad (6), so a closed handle never reaches a manager.
//   2. A manager handle owns its connection; service handles and the lock
//      share it and fail with 6 once the manager handle is closed.
//   3. A password never leaves the caller's process.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "qdwin/node.h"
#include "qdwin/ntnoded_endpoint.h"
#include "qdwin/svc.h"
#include "qdwin/svc_wire.h"

namespace qdwin {

struct sc_handle_ {};
struct sc_lock_ {};

namespace {

using namespace svc_wire;

struct connection {
  std::mutex lock;
  int fd = -1;
  std::string buffered;
  bool closed = false;
  ~connection() {
    if (fd >= 0) ::close(fd);
  }
};

struct handle : sc_handle_ {
  std::shared_ptr<connection> conn;
  bool manager = false;
  uint32_t server = 0;  // the manager's number of a service handle
};

struct lock_handle : sc_lock_ {
  std::shared_ptr<connection> conn;
  uint32_t server = 0;
};

// The handles given out, kept to the process's end (never destroyed: a
// handle open at exit is no leak, and other threads may still use them).
std::mutex& g_lock = *new std::mutex;
std::set<const void*>& g_handles = *new std::set<const void*>;  // handle objects
std::set<const void*>& g_locks = *new std::set<const void*>;    // lock_handle objects

BOOL fail(uint32_t error) {
  set_last_error(error);
  return FALSE;
}

template <class T>
T* lookup(const void* p) {
  std::lock_guard<std::mutex> g(g_lock);
  return g_handles.count(p) ? static_cast<T*>(const_cast<void*>(p)) : nullptr;
}

// One request and its answer.  A manager that cannot be reached or breaks
// off gives 1722, and the connection stays broken.
uint32_t call(connection& c, uint32_t op, const std::string& fields, std::string* out) {
  std::lock_guard<std::mutex> g(c.lock);
  if (c.closed || c.fd < 0) return RPC_S_SERVER_UNAVAILABLE;
  uint32_t status = 0;
  if (!ntnoded_send_all(c.fd, frame(op, fields)) || !read_message(c.fd, c.buffered, &status, out)) {
    ::close(c.fd);
    c.fd = -1;
    c.closed = true;
    return RPC_S_SERVER_UNAVAILABLE;
  }
  return status;
}

// The instance directory of the node machine names: 0, or 53.
uint32_t machine_instance(const char* machine, std::string* instance) {
  std::string m = machine ? machine : "";
  if (m.rfind("\\\\", 0) == 0) m = m.substr(2);
  if (m.empty() || same_name(m, node_name())) {
    *instance = qdwin::instance_dir();
    return instance->empty() ? uint32_t(ERROR_BAD_NETPATH) : 0u;
  }
  host_entry host;
  if (m.size() > MAX_COMPUTERNAME_LENGTH || !find_host(m, &host)) return ERROR_BAD_NETPATH;
  *instance = host.instance;
  return 0;
}

int connect_manager(const std::string& instance, int* error) {
  const int fd = ntnoded_connect(instance + "/run/" + kSocketName, error);
  if (fd < 0) return -1;
  // Longer than any wait of the manager's (a start with its dependencies),
  // so that a manager that stops answering fails the call, not the caller.
  timeval tv{300, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

// A service name as the manager takes it: 87 null or too long, 123 empty or
// with a path separator.
uint32_t check_name(const char* name) {
  if (name == nullptr) return ERROR_INVALID_PARAMETER;
  size_t n = std::strlen(name);
  if (n > kMaxName) return ERROR_INVALID_PARAMETER;
  if (n == 0 || std::strpbrk(name, "\\/")) return ERROR_INVALID_NAME;
  return 0;
}

// A double-null-terminated list as names joined by '\0' (87 past the bound).
uint32_t dependency_list(const char* deps, std::string* out) {
  out->clear();
  if (deps == nullptr) return 0;
  const char* p = deps;
  while (*p) {
    size_t n = std::strlen(p);
    if (out->size() + n + 2 > kMaxDependencies) return ERROR_INVALID_PARAMETER;
    if (!out->empty()) *out += '\0';
    out->append(p, n);
    p += n + 1;
  }
  return 0;
}

handle* service_handle(SC_HANDLE h) {
  handle* s = lookup<handle>(h);
  return s && !s->manager ? s : nullptr;
}

handle* manager_handle(SC_HANDLE h) {
  handle* m = lookup<handle>(h);
  return m && m->manager ? m : nullptr;
}

// The number an answer (status rc, fields out) gives: 0 and the number, or
// the error (1722 for an answer without one).
uint32_t answer_number(uint32_t rc, const std::string& out, uint32_t* number) {
  reader r(out.data(), out.size());
  *number = r.u32();
  return rc == 0 && !r.ok() ? uint32_t(RPC_S_SERVER_UNAVAILABLE) : rc;
}

// The client handle of an answer that gives a service handle's number.
SC_HANDLE new_service_handle(const std::shared_ptr<connection>& conn, uint32_t rc, const std::string& out) {
  uint32_t server = 0;
  rc = answer_number(rc, out, &server);
  set_last_error(rc);
  if (rc != 0) return nullptr;
  auto* s = new handle;
  s->conn = conn;
  s->server = server;
  std::lock_guard<std::mutex> g(g_lock);
  g_handles.insert(s);
  return s;
}

void read_status(reader& r, SERVICE_STATUS* st) {
  uint32_t w[kStatusWords];
  get_status(r, w);
  *st = SERVICE_STATUS{w[0], w[1], w[2], w[3], w[4], w[5], w[6]};
}

struct enum_entry {
  std::string name, display;
  SERVICE_STATUS status{};
};

bool read_entries(const std::string& out, std::vector<enum_entry>* entries) {
  reader r(out.data(), out.size());
  uint32_t n = r.u32();
  for (uint32_t i = 0; r.ok() && i < n; ++i) {
    enum_entry e;
    e.name = r.str();
    e.display = r.str();
    read_status(r, &e.status);
    entries->push_back(std::move(e));
  }
  return r.ok();
}

// Lays entries [first, end) out in the caller's buffer: the records from its
// start, their strings from its end.  FALSE with 234 and the bytes the rest
// needs when not all fit.
BOOL lay_out(const std::vector<enum_entry>& entries, size_t first, ENUM_SERVICE_STATUS* buffer,
             DWORD size, DWORD* needed, DWORD* returned, size_t* next) {
  auto* base = reinterpret_cast<char*>(buffer);
  size_t records = 0, strings = 0, i = first;
  for (; i < entries.size(); ++i) {
    size_t s = entries[i].name.size() + entries[i].display.size() + 2;
    if (buffer == nullptr || (records + 1) * sizeof(ENUM_SERVICE_STATUS) + strings + s > size) break;
    char* name = base + size - strings - s;
    std::memcpy(name, entries[i].name.c_str(), entries[i].name.size() + 1);
    char* display = name + entries[i].name.size() + 1;
    std::memcpy(display, entries[i].display.c_str(), entries[i].display.size() + 1);
    buffer[records] = ENUM_SERVICE_STATUS{name, display, entries[i].status};
    records++;
    strings += s;
  }
  *returned = DWORD(records);
  *next = i;
  size_t rest = 0;
  for (size_t j = i; j < entries.size(); ++j)
    rest += sizeof(ENUM_SERVICE_STATUS) + entries[j].name.size() + entries[j].display.size() + 2;
  *needed = DWORD(rest);
  if (i < entries.size()) return fail(ERROR_MORE_DATA);
  set_last_error(0);
  return TRUE;
}

}  // namespace

SC_HANDLE OpenSCManager(const char* machine, const char* database, DWORD access) {
  if (database && std::strcmp(database, "ServicesActive") != 0) {
    set_last_error(ERROR_DATABASE_DOES_NOT_EXIST);
    return nullptr;
  }
  std::string instance;
  if (uint32_t rc = machine_instance(machine, &instance)) {
    set_last_error(rc);
    return nullptr;
  }
  auto conn = std::make_shared<connection>();
  int error = 0;
  conn->fd = connect_manager(instance, &error);
  if (conn->fd < 0 && ntnoded_denied(error)) {
    set_last_error(ERROR_ACCESS_DENIED);  // the manager's socket is not this user's to reach
    return nullptr;
  }
  std::string fields, out;
  put_u32(fields, access);
  uint32_t rc = call(*conn, kOpenManager, fields, &out);
  if (rc != 0) {
    set_last_error(rc);
    return nullptr;
  }
  auto* m = new handle;
  m->conn = conn;
  m->manager = true;
  std::lock_guard<std::mutex> g(g_lock);
  g_handles.insert(m);
  set_last_error(0);
  return m;
}

BOOL CloseServiceHandle(SC_HANDLE h) {
  handle* p = nullptr;
  {
    std::lock_guard<std::mutex> g(g_lock);
    if (!g_handles.count(h)) return fail(ERROR_INVALID_HANDLE);
    g_handles.erase(h);
    p = static_cast<handle*>(h);
  }
  std::unique_ptr<handle> owned(p);
  if (p->manager) {
    std::lock_guard<std::mutex> g(p->conn->lock);
    p->conn->closed = true;  // the manager closes its handles with the connection
    if (p->conn->fd >= 0) ::close(p->conn->fd);
    p->conn->fd = -1;
    return TRUE;
  }
  std::string fields, out;
  put_u32(fields, p->server);
  uint32_t rc = call(*p->conn, kClose, fields, &out);
  // A connection already closed took the handle with it.
  if (rc != 0 && rc != RPC_S_SERVER_UNAVAILABLE) return fail(rc);
  return TRUE;
}

SC_HANDLE CreateService(SC_HANDLE manager, const char* name, const char* display, DWORD access,
                        DWORD type, DWORD start, DWORD error_control, const char* path,
                        const char* group, DWORD* tag_id, const char* dependencies,
                        const char* account, const char*) {
  handle* m = manager_handle(manager);
  std::string deps;
  uint32_t rc = m ? check_name(name) : ERROR_INVALID_HANDLE;
  if (rc == 0 && (path == nullptr || *path == 0 || tag_id != nullptr)) rc = ERROR_INVALID_PARAMETER;
  if (rc == 0) rc = dependency_list(dependencies, &deps);
  if (rc != 0) {
    set_last_error(rc);
    return nullptr;
  }
  std::string fields, out;
  put_str(fields, name);
  put_str(fields, display ? display : name);
  put_u32(fields, access);
  put_u32(fields, type);
  put_u32(fields, start);
  put_u32(fields, error_control);
  put_str(fields, path);
  put_str(fields, deps);
  put_str(fields, account ? account : "");
  (void)group;
  return new_service_handle(m->conn, call(*m->conn, kCreate, fields, &out), out);
}

SC_HANDLE OpenService(SC_HANDLE manager, const char* name, DWORD access) {
  handle* m = manager_handle(manager);
  uint32_t rc = m ? check_name(name) : ERROR_INVALID_HANDLE;
  if (rc != 0) {
    set_last_error(rc);
    return nullptr;
  }
  std::string fields, out;
  put_str(fields, name);
  put_u32(fields, access);
  return new_service_handle(m->conn, call(*m->conn, kOpen, fields, &out), out);
}

namespace {

// A call on a service handle with its number first: the status, the answer
// in *out.
uint32_t service_call(SC_HANDLE service, uint32_t op, const std::string& more, std::string* out) {
  handle* s = service_handle(service);
  if (s == nullptr) return ERROR_INVALID_HANDLE;
  std::string fields;
  put_u32(fields, s->server);
  fields += more;
  return call(*s->conn, op, fields, out);
}

BOOL done(uint32_t rc) {
  if (rc != 0) return fail(rc);
  set_last_error(0);
  return TRUE;
}

}  // namespace

BOOL DeleteService(SC_HANDLE service) {
  std::string out;
  return done(service_call(service, kDelete, "", &out));
}

BOOL StartService(SC_HANDLE service, DWORD argc, const char** argv) {
  if (argc > kMaxArguments || (argc > 0 && argv == nullptr)) return fail(ERROR_INVALID_PARAMETER);
  std::string fields, out;
  put_u32(fields, argc);
  for (DWORD i = 0; i < argc; ++i) {
    if (argv[i] == nullptr || std::strlen(argv[i]) > kMaxArgument) return fail(ERROR_INVALID_PARAMETER);
    put_str(fields, argv[i]);
  }
  return done(service_call(service, kStart, fields, &out));
}

BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status) {
  if (status == nullptr) return fail(ERROR_INVALID_PARAMETER);
  std::string fields, out;
  put_u32(fields, control);
  uint32_t rc = service_call(service, kControl, fields, &out);
  if (out.size() == kStatusWords * 4) {
    reader r(out.data(), out.size());
    read_status(r, status);
  }
  return done(rc);
}

BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status) {
  if (status == nullptr) return fail(ERROR_INVALID_PARAMETER);
  std::string out;
  uint32_t rc = service_call(service, kQueryStatus, "", &out);
  if (rc == 0) {
    reader r(out.data(), out.size());
    read_status(r, status);
  }
  return done(rc);
}

BOOL QueryServiceConfig(SC_HANDLE service, QUERY_SERVICE_CONFIG* buffer, DWORD size, DWORD* needed) {
  if (needed == nullptr) return fail(ERROR_INVALID_PARAMETER);
  std::string out;
  uint32_t rc = service_call(service, kQueryConfig, "", &out);
  if (rc != 0) return fail(rc);
  reader r(out.data(), out.size());
  DWORD type = r.u32(), start = r.u32(), error_control = r.u32();
  std::string path = r.str(), group = r.str(), deps = r.str(), account = r.str(), display = r.str();
  if (!r.ok()) return fail(RPC_S_SERVER_UNAVAILABLE);
  // The dependency list in its double-null-terminated form.
  std::string multi = deps.empty() ? std::string(1, '\0') : deps + std::string(2, '\0');
  size_t total = sizeof(QUERY_SERVICE_CONFIG) + path.size() + 1 + group.size() + 1 + multi.size() +
                 account.size() + 1 + display.size() + 1;
  *needed = DWORD(total);
  if (buffer == nullptr || size < total) return fail(ERROR_INSUFFICIENT_BUFFER);
  char* at = reinterpret_cast<char*>(buffer + 1);
  auto put = [&at](const std::string& s, size_t n) {
    char* p = at;
    std::memcpy(p, s.data(), n);
    at += n;
    return p;
  };
  buffer->dwServiceType = type;
  buffer->dwStartType = start;
  buffer->dwErrorControl = error_control;
  buffer->dwTagId = 0;
  buffer->lpBinaryPathName = put(path, path.size() + 1);
  buffer->lpLoadOrderGroup = put(group, group.size() + 1);
  buffer->lpDependencies = put(multi, multi.size());
  buffer->lpServiceStartName = put(account, account.size() + 1);
  buffer->lpDisplayName = put(display, display.size() + 1);
  return done(0);
}

BOOL ChangeServiceConfig(SC_HANDLE service, DWORD type, DWORD start, DWORD error_control,
                         const char* path, const char* group, DWORD* tag_id,
                         const char* dependencies, const char* account, const char*,
                         const char* display) {
  std::string deps;
  if (tag_id != nullptr) return fail(ERROR_INVALID_PARAMETER);
  if (uint32_t rc = dependency_list(dependencies, &deps)) return fail(rc);
  (void)group;
  uint32_t has = 0;
  if (path) has |= kHasPath;
  if (dependencies) has |= kHasDependencies;
  if (account) has |= kHasAccount;
  if (display) has |= kHasDisplay;
  std::string fields, out;
  put_u32(fields, type);
  put_u32(fields, start);
  put_u32(fields, error_control);
  put_u32(fields, has);
  put_str(fields, path ? path : "");
  put_str(fields, deps);
  put_str(fields, account ? account : "");
  put_str(fields, display ? display : "");
  return done(service_call(service, kChangeConfig, fields, &out));
}

BOOL EnumServicesStatus(SC_HANDLE manager, DWORD type, DWORD state, ENUM_SERVICE_STATUS* services,
                        DWORD size, DWORD* needed, DWORD* returned, DWORD* resume) {
  handle* m = manager_handle(manager);
  if (m == nullptr) return fail(ERROR_INVALID_HANDLE);
  if (needed == nullptr || returned == nullptr) return fail(ERROR_INVALID_PARAMETER);
  std::string fields, out;
  put_u32(fields, type);
  put_u32(fields, state);
  uint32_t rc = call(*m->conn, kEnum, fields, &out);
  if (rc != 0) return fail(rc);
  std::vector<enum_entry> entries;
  if (!read_entries(out, &entries)) return fail(RPC_S_SERVER_UNAVAILABLE);
  size_t first = resume ? std::min<size_t>(*resume, entries.size()) : 0, next = 0;
  BOOL ok = lay_out(entries, first, services, size, needed, returned, &next);
  if (resume) *resume = ok ? 0 : DWORD(next);
  return ok;
}

BOOL EnumDependentServices(SC_HANDLE service, DWORD state, ENUM_SERVICE_STATUS* services,
                           DWORD size, DWORD* needed, DWORD* returned) {
  if (needed == nullptr || returned == nullptr) return fail(ERROR_INVALID_PARAMETER);
  std::string fields, out;
  put_u32(fields, state);
  uint32_t rc = service_call(service, kEnumDependents, fields, &out);
  if (rc != 0) return fail(rc);
  std::vector<enum_entry> entries;
  if (!read_entries(out, &entries)) return fail(RPC_S_SERVER_UNAVAILABLE);
  size_t next = 0;
  if (lay_out(entries, 0, services, size, needed, returned, &next)) return TRUE;
  // All or nothing here: the bytes needed are those of the whole list.
  *returned = 0;
  DWORD all = 0;
  for (const auto& e : entries)
    all += DWORD(sizeof(ENUM_SERVICE_STATUS) + e.name.size() + e.display.size() + 2);
  *needed = all;
  return fail(ERROR_MORE_DATA);
}

SC_LOCK LockServiceDatabase(SC_HANDLE manager) {
  handle* m = manager_handle(manager);
  if (m == nullptr) {
    set_last_error(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  std::string out;
  uint32_t server = 0;
  uint32_t rc = answer_number(call(*m->conn, kLock, "", &out), out, &server);
  if (rc != 0) {
    set_last_error(rc);
    return nullptr;
  }
  auto* l = new lock_handle;
  l->conn = m->conn;
  l->server = server;
  std::lock_guard<std::mutex> g(g_lock);
  g_locks.insert(static_cast<const void*>(l));
  set_last_error(0);
  return l;
}

BOOL UnlockServiceDatabase(SC_LOCK lock) {
  lock_handle* l = nullptr;
  {
    std::lock_guard<std::mutex> g(g_lock);
    if (!g_locks.count(static_cast<const void*>(lock))) return fail(ERROR_INVALID_SERVICE_LOCK);
    g_locks.erase(static_cast<const void*>(lock));
    l = static_cast<lock_handle*>(lock);
  }
  std::unique_ptr<lock_handle> owned(l);
  std::string fields, out;
  put_u32(fields, l->server);
  return done(call(*l->conn, kUnlock, fields, &out));
}

BOOL ServiceManagerShutdown(const char* machine, BOOL reboot) {
  SC_HANDLE m = OpenSCManager(machine, nullptr, SC_MANAGER_CONNECT);
  if (m == nullptr) return FALSE;
  std::string fields, out;
  put_u32(fields, reboot ? 1 : 0);
  uint32_t rc = call(*static_cast<handle*>(m)->conn, kShutdown, fields, &out);
  CloseServiceHandle(m);
  return done(rc);
}

}  // namespace qdwin
