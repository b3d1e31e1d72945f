// Service control on the nodes: one node's manager and service, the fan-out
// over node threads, and the start and stop of a service on every node or
// on one.
#include <string.h>

#include <string>
#include <vector>

#include "qdgl_exc.h"
#include "qdgl_gs_trc.h"
#include "qdwin/winsock.h"
#include "wyrg_fanout.h"
#include "wyrg_internal.h"

using namespace qdwin;

namespace {

// Starts and stops a Windows service on one cluster node or on all of them. A wyrg_service works
// through the connection of its wyrg_service_manager, which must therefore outlive it; start and
// stop send the request and then poll the state until it is reached or the time-out is used up.
// For all nodes, wyrg_fan_out gives each node a thread and a job record, waits for every thread
// and merges the results; for one node, on_one_node does the same work on the calling thread.
// Handles that cannot be opened raise, and both routes turn that into a returned code.
uint32_t fid(uint32_t ff) { return wyrg_id(WYRG_U_FREE, ff); }
uint32_t sid(uint32_t ff) { return wyrg_id(WYRG_U_SERVICE, ff); }

// Service states run from 1 (SERVICE_STOPPED) to 7 (SERVICE_PAUSED), so 0 cannot be mistaken for
// one. A poll that gets it simply goes round again.
constexpr DWORD kNoState = 0;  // a failed query: neither stopped nor running

std::string narrow(const std::wstring& w) { return wyrg_utf8(w.c_str()); }

// The service's state through handle h; kNoState when the query fails.
DWORD query(const wyrg_service& s, SC_HANDLE h) {
  SERVICE_STATUS st{};
  if (wyrg_os().QueryServiceStatus(h, &st)) return st.dwCurrentState;
  // Read before the traces, which could change the thread's last error.
  const uint32_t e = wyrg_last_error();
  wyrg_trace(WYRG_DETAIL, sid(0x03), "Failed to get status info. of Service %S on host %S rc = %x(%d)",
             s._name.c_str(), s._scm._host.c_str(), e, e);
  wyrg_trace(WYRG_DETAIL, sid(0x03), "_hService = %x", wytr_address(h));
  return kNoState;
}

void set_demand_start(const wyrg_service& s, const char* text) {
  // SERVICE_NO_CHANGE and the null pointers leave everything but the start type as it was. A
  // failure is only traced, so it never changes the result of the start or stop around it.
  if (!wyrg_os().ChangeServiceConfig(s._hService, SERVICE_NO_CHANGE, SERVICE_DEMAND_START, SERVICE_NO_CHANGE,
                                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)) {
    const uint32_t e = wyrg_last_error();
    wyrg_trace(WYRG_DETAIL, sid(0x05), text, s._name.c_str(), s._scm._host.c_str(), e, e);
  }
}

// A second handle of the service for the polls (closed on leaving).
struct poll_handle {
  SC_HANDLE h = nullptr;
  explicit poll_handle(const wyrg_service& s) {
    wyrg_trace(WYRG_DETAIL, sid(0x03), "_scm._hScm = %x", wytr_address(s._scm._hScm));
    // Opened through the manager connection of the service, which must still be open at this
    // point.
    h = wyrg_os().OpenService(s._scm._hScm, narrow(s._name).c_str(), SERVICE_ALL_ACCESS);
    if (!h) {
      const uint32_t e = wyrg_last_error();
      wyrg_trace(WYRG_DETAIL, sid(0x03), "Failed to open a handle of Service %S on host %S rc = %x(%d)",
                 s._name.c_str(), s._scm._host.c_str(), e, e);
      // The destructor does not run when the constructor raises, and there is no handle to close.
      // Both start and stop pass this exception on to their caller.
      wyrg_throw_w32(__FILE__, __LINE__, e);
    }
    wyrg_trace(WYRG_DETAIL, sid(0x03), "ahService = %x", wytr_address(h));
  }
  ~poll_handle() { wyrg_os().CloseServiceHandle(h); }
  // A copy would close the same handle twice.
  poll_handle(const poll_handle&) = delete;
  poll_handle& operator=(const poll_handle&) = delete;
};

}  // namespace

// ---- one node ---------------------------------------------------------------------

wyrg_service_manager::wyrg_service_manager(const wchar_t* host) : _hScm(nullptr), _host(host ? host : L"") {
  wyrg_fn fn(wyrg_id(WYRG_U_SCM, 0x01), "hostname = %S", _host.c_str());
  const std::string machine = narrow(_host);
  // An empty host becomes a null machine name, which means the local computer; the null database
  // selects the active one.
  _hScm = wyrg_os().OpenSCManager(machine.empty() ? nullptr : machine.c_str(), nullptr,
                                  static_cast<DWORD>(GENERIC_WRITE) | static_cast<DWORD>(SC_MANAGER_ALL_ACCESS));
  if (!_hScm) {
    const uint32_t e = wyrg_last_error();
    wyrg_trace(WYRG_DETAIL, fn.id(), "Failed to open a connection to SCManager on host %S rc = %x(%d)",
               _host.c_str(), e, e);
    // No wyrg_service can be built on a failed connection, so the code using _hScm need not test
    // it for null.
    wyrg_throw_w32(__FILE__, __LINE__, e);
  }
  wyrg_trace(WYRG_DETAIL, fn.id(), "_hScm = %x", wytr_address(_hScm));
}

wyrg_service_manager::~wyrg_service_manager() {
  wyrg_fn fn(wyrg_id(WYRG_U_SCM, 0x02));
  if (_hScm) wyrg_os().CloseServiceHandle(_hScm);
}

wyrg_service::wyrg_service(wyrg_service_manager& scm, const wchar_t* name)
    : _scm(scm), _hService(nullptr), _name(name ? name : L"") {
  wyrg_fn fn(sid(0x01), "service %S on hostname = %S", _name.c_str(), _scm._host.c_str());
  wyrg_trace(WYRG_DETAIL, fn.id(), "scm._hScm = %x", wytr_address(_scm._hScm));
  uint32_t e = 0;
  // Up to five attempts, one right after the other with no sleep between. The first handle ends
  // the loop; otherwise e holds the error of the fifth attempt, and that is the one raised.
  for (int i = 0; i < 5 && !_hService; ++i) {
    _hService = wyrg_os().OpenService(_scm._hScm, narrow(_name).c_str(), SERVICE_ALL_ACCESS);
    if (!_hService) {
      e = wyrg_last_error();
      wyrg_trace(WYRG_DETAIL, fn.id(), "Failed to open a handle of Service %S on host %S rc = %x(%d)",
                 _name.c_str(), _scm._host.c_str(), e, e);
    }
  }
  if (!_hService) wyrg_throw_w32(__FILE__, __LINE__, e);
  wyrg_trace(WYRG_DETAIL, fn.id(), "_hService = %x", wytr_address(_hService));
}

wyrg_service::~wyrg_service() {
  wyrg_fn fn(sid(0x02));
  if (_hService) wyrg_os().CloseServiceHandle(_hService);
}

uint32_t wyrg_service::start(unsigned long timeout_s, const wchar_t* argument, mode m) {
  wyrg_fn fn(sid(0x03));
  const std::wstring arg = argument ? argument : L"";
  wyrg_trace(WYRG_DETAIL, fn.id(), "service = %S on host = %S with timeout = %d optional param = %S",
             _name.c_str(), _scm._host.c_str(), static_cast<int>(timeout_s), arg.c_str());
  // A failed query gives kNoState, which counts as not running, so the start is attempted anyway.
  DWORD state = query(*this, _hService);
  if (state != SERVICE_RUNNING) {
    // Must stay alive until StartService returns, since argv points into it.
    const std::string a = narrow(arg);
    const char* argv[1] = {a.c_str()};
    wyrg_os().StartService(_hService, arg.empty() ? 0 : 1, arg.empty() ? nullptr : argv);  // the polls decide
    poll_handle p(*this);
    // One query a second: with timeout_s 3 the state is read at about 0, 1 and 2 seconds, and the
    // time-out is returned after the third sleep. With timeout_s 0 nothing is polled and the
    // time-out is returned right after the request.
    for (unsigned long i = 0; i < timeout_s; ++i) {
      state = query(*this, p.h);
      if (state == SERVICE_RUNNING) break;
      wyrg_sleep(1000);
    }
  } else if (m == demand_start) {
    // The mode is looked at only when the service was already running; a service that this call
    // starts keeps its start type.
    wyrg_trace(WYRG_DETAIL, fn.id(), "%S already running; disable automatic start flag", _name.c_str());
    set_demand_start(*this, "Failed to change service %S on host %S automatic restart option rc = %x(%d)");
  }
  if (state == SERVICE_RUNNING) {
    wyrg_trace(WYRG_DETAIL, fn.id(), "Service %S started on host %S successfuly", _name.c_str(), _scm._host.c_str());
    return 0;
  }
  wyrg_trace(WYRG_DETAIL, fn.id(), "Service %S failed to start on host %S", _name.c_str(), _scm._host.c_str());
  // Covers every way of not getting there: a refused StartService, a slow start and failing
  // queries all end in this one code, and the trace holds the details.
  return ERROR_SERVICE_REQUEST_TIMEOUT;
}

uint32_t wyrg_service::stop(unsigned long timeout_s) {
  wyrg_fn fn(sid(0x04), "service = %S on host = %S", _name.c_str(), _scm._host.c_str());
  DWORD state = query(*this, _hService);
  if (state != SERVICE_STOPPED) {
    poll_handle p(*this);
    // Shared by both loops, so settling and stopping together stay within timeout_s. With a
    // time-out of 100, a service that takes 30 polls to finish starting has 70 left to stop.
    unsigned long polls = 0;
    // A start in progress settles first (a stop sent now would be refused
    // and the service would run on), within the same time-out.
    while (state == SERVICE_START_PENDING && polls < timeout_s) {
      wyrg_sleep(1000);
      ++polls;
      state = query(*this, p.h);
    }
    // No stop request has been sent in this case; the service is left to finish its start.
    if (state == SERVICE_START_PENDING) {
      wyrg_trace(WYRG_DETAIL, fn.id(), "Service %S failed to STOP on host %S", _name.c_str(), _scm._host.c_str());
      return ERROR_SERVICE_REQUEST_TIMEOUT;
    }
    // The start may have failed while it was being waited for, and then there is nothing left to
    // stop. Any other state, kNoState included, gets the request.
    if (state != SERVICE_STOPPED) {
      SERVICE_STATUS st{};
      // A refusal is traced but does not end the stop: a service already stopping refuses the
      // control, yet the polls below can still see it reach SERVICE_STOPPED.
      if (!wyrg_os().ControlService(_hService, SERVICE_CONTROL_STOP, &st)) {
        const uint32_t e = wyrg_last_error();
        wyrg_trace(WYRG_DETAIL, fn.id(), "Failed to stop Service %S on host %S rc = %x(%d)", _name.c_str(),
                   _scm._host.c_str(), e, e);
      }
      for (; polls < timeout_s; ++polls) {
        state = query(*this, p.h);
        if (state == SERVICE_STOPPED) break;
        wyrg_sleep(1000);
      }
    }
  }
  if (state == SERVICE_STOPPED) {
    wyrg_trace(WYRG_DETAIL, fn.id(), "Service %S stopped successfully on host %S", _name.c_str(), _scm._host.c_str());
    return 0;
  }
  wyrg_trace(WYRG_DETAIL, fn.id(), "Service %S failed to STOP on host %S", _name.c_str(), _scm._host.c_str());
  return ERROR_SERVICE_REQUEST_TIMEOUT;
}

uint32_t wyrg_service::is_running(bool* running, mode m) {
  wyrg_fn fn(sid(0x05), "service = %S on host = %S", _name.c_str(), _scm._host.c_str());
  *running = false;
  // A failed query is reported as not running, and the return value is still 0, so the caller
  // cannot tell the two apart.
  if (query(*this, _hService) == SERVICE_RUNNING) {
    *running = true;
    // A side effect of asking: with demand_start, a service found running loses its automatic
    // start.
    if (m == demand_start) set_demand_start(*this, "Failed to change service %S automatic restart option on host %S rc = %x(%d)");
  }
  return 0;
}

// ---- the work record and the fan-out ------------------------------------------------

wyrg_node_job::wyrg_node_job()
    : node_index(-1), result(0), timeout_s(500), mode(wyrg_service::demand_start) {
  // Done before a thread can get the record, so that a wait ends only on that thread's own post.
  done.reset();
}

// A null service or argument becomes an empty string; the start thread takes an empty argument to
// mean none.
wyrg_node_job::wyrg_node_job(int index, const wchar_t* svc, uint32_t timeout, const wchar_t* arg,
                             wyrg_service::mode m)
    : node_index(index), result(0), service(svc ? svc : L""), argument(arg ? arg : L""), timeout_s(timeout),
      mode(m) {
  done.reset();
  wyrg_trace(WYRG_ENTRY, wyrg_id(WYRG_U_JOB, 0x01), "id = %d", index);
}

wyrg_node_job::~wyrg_node_job() { wyrg_trace(WYRG_ENTRY, wyrg_id(WYRG_U_JOB, 0x02), "id = %d", node_index); }

uint32_t wyrg_fan_out(uint32_t id, const wyrg_fan_plan& plan) {
  std::vector<wyrg_node_job*> jobs;
  size_t started = 0;
  uint32_t result = 0;
  try {
    const unsigned n = wyrg_net_host::host().get_list().as_value_array().get_size();
    // Checked before the first record is made, so too many nodes end the call with no thread
    // started.
    if (n >= WYRG_MAX_SIZE)
      throw exc_assertion_failed_t(__FILE__, __LINE__, "assertion failed: MAX_SIZE > wyrg_net_hostnames.get_size()");
    // With the room reserved, push_back cannot fail after new, and every record is in the list
    // that is deleted at the end.
    jobs.reserve(n);
    for (unsigned i = 0; i < n; ++i) {
      if (plan.before_record) wyrg_trace(WYRG_DETAIL, id, plan.before_record, static_cast<int>(i));
      jobs.push_back(new wyrg_node_job(static_cast<int>(i), plan.service, plan.timeout_s, plan.argument, plan.mode));
      if (plan.before_thread) wyrg_trace(WYRG_DETAIL, id, plan.before_thread, static_cast<int>(i));
      // A refused thread raises with its record already in jobs but not counted in started. If the
      // third of four is refused, jobs holds 3 and started is 2: two threads are waited for and
      // three records deleted.
      if (!wyrg_os().start_thread(plan.body, jobs.back(), 0x100000)) exc_t::throw_last_w32_error(__FILE__, __LINE__);
      ++started;
    }
    for (size_t i = 0; i < jobs.size(); ++i) {
      if (plan.before_wait) wyrg_trace(WYRG_DETAIL, id, plan.before_wait, static_cast<int>(i));
      // The threads are detached, so this wait is the only way to know that one has finished;
      // result may be read only after it.
      jobs[i]->done.wait();
      // The last failure in node order wins: results 0, 5 and 2 give 2. The other codes appear
      // only in the summaries of the node threads.
      if (jobs[i]->result != 0) result = static_cast<uint32_t>(jobs[i]->result);
    }
  } catch (...) {
    result = wyrg_caught(id, result);
    // A started thread still uses its record: wait for it first.
    for (size_t i = 0; i < started; ++i) {
      // Guarded one by one, so a wait that raises does not skip the waits for the remaining
      // threads.
      try {
        jobs[i]->done.wait();
      } catch (...) {
      }
    }
  }
  try {
    if (result != 0) wyrg_trace(WYRG_SUMMARY, id, plan.summary, result, result);
    // Inside a try so that an exception here cannot skip the deletes below.
    qdgl_gs_trc_exp::quiet_termination();
  } catch (...) {
    wyrg_trace(WYRG_ERROR, id, "Exception caught - 2");
  }
  // The records belong to this function; the threads only borrow them until they post done.
  for (wyrg_node_job* j : jobs) delete j;
  return result;
}

// ---- host names ----------------------------------------------------------------------

uint32_t resolve_host_name(std::wstring* wide_out, const char* host) {
  wyrg_fn fn(fid(0x08));
  // A null host is treated as an empty name, which resolves without error and which
  // wyrg_service_manager opens as the local computer.
  const char* h = host ? host : "";
  wyrg_trace(WYRG_DETAIL, fn.id(), "hostname = %s", h);
  if (strcasecmp(h, ".") == 0) {
    char buf[260] = {};
    if (qdwin::gethostname(buf, sizeof buf) != 0) return wyrg_last_error();
    wyrg_trace(WYRG_DETAIL, fn.id(), "localhostname = %s", buf);
    // Keeps only the part before the first dot, so "nodea.cluster.local" becomes "nodea". A name
    // given by the caller is not shortened.
    if (char* dot = strchr(buf, '.')) *dot = 0;
    wyrg_trace(WYRG_DETAIL, fn.id(), "localhostname = %s", buf);
    *wide_out = wyrg_wide(buf);
  } else {
    *wide_out = wyrg_wide(h);
  }
  // 259 characters is the longest name accepted, which leaves room for the terminator in a 260
  // character buffer.
  if (wide_out->size() >= 260) {
    qdwin::set_last_error(ERROR_INVALID_PARAMETER);
    return ERROR_INVALID_PARAMETER;
  }
  return 0;
}

// ---- all nodes ----------------------------------------------------------------------

namespace {

// The body of a service node thread: the node's manager and the job's
// service opened, work(service) its result (the caught result when
// something raises); the failure summary; done posted.
template <class F>
void service_node_job(void* arg, uint32_t id, const char* summary, F work) {
  auto* job = static_cast<wyrg_node_job*>(arg);
  wyrg_fn fn(id);
  wyrg_trace(WYRG_DETAIL, id, "thread id = %d", job->node_index);
  uint32_t result = 0;
  try {
    const std::wstring host = wyrg_net_host::host().name(static_cast<unsigned>(job->node_index));
    // Declared before the service, so on leaving, the service handle is closed first and the
    // connection after it.
    wyrg_service_manager scm(host.c_str());
    wyrg_service svc(scm, job->service.c_str());
    result = work(*job, svc);
  } catch (...) {
    result = wyrg_caught(id, result);
  }
  // Stored before the post, because wyrg_fan_out reads it as soon as its wait returns.
  job->result = result;
  try {
    if (result != 0) wyrg_trace(WYRG_SUMMARY, id, summary, job->service.c_str(), job->node_index + 1, result, result);
    // The last use of job: once it is posted, wyrg_fan_out may delete the record. The summary
    // above reads job->service and so has to come first.
    job->done.post();
  } catch (...) {
    wyrg_trace(WYRG_ERROR, id, "Exception caught - 2");
  }
}

void service_start_node_thread(void* arg) {
  service_node_job(arg, fid(0x11), "Start %S service failed on node %d rc = %x(%d)",
                   [](wyrg_node_job& job, wyrg_service& svc) {
                     wyrg_trace(WYRG_DETAIL, fid(0x11), "To start %S", job.service.c_str());
                     if (job.argument.empty()) return svc.start(job.timeout_s, nullptr, job.mode);
                     wyrg_trace(WYRG_DETAIL, fid(0x11), "Start %S with %S on %d", job.service.c_str(),
                                job.argument.c_str(), job.node_index);
                     return svc.start(job.timeout_s, job.argument.c_str(), job.mode);
                   });
}

// Stopped unless it is: a service running, starting or stopping is
// stopped (and with demand_start a running one is switched first).
uint32_t stop_service(wyrg_service& svc, unsigned long timeout_s, wyrg_service::mode m) {
  bool running = false;
  // Called for its side effect, the switch to manual start; the flag is not used, because stop
  // reads the state itself and also handles a service that is starting or stopping.
  svc.is_running(&running, m);
  return svc.stop(timeout_s);
}

void service_stop_node_thread(void* arg) {
  service_node_job(arg, fid(0x14), "Stop %S service failed on node %d rc = %x(%d)",
                   [](wyrg_node_job& job, wyrg_service& svc) { return stop_service(svc, job.timeout_s, job.mode); });
}

}  // namespace

uint32_t wyrg_service_start(const wchar_t* service, uint32_t timeout_s, const wchar_t* argument,
                            wyrg_service::mode m) {
  wyrg_fn fn(fid(0x12), "To start %S service", service);
  // The null text makes wyrg_fan_out skip the trace before each wait.
  wyrg_fan_plan plan{service, timeout_s, argument, m, service_start_node_thread,
                     "To allocate thread %d data", "To spawn off thread %d", nullptr,
                     "service_start failed rc = %x(%d)"};
  // The time-out applies to each node, and the nodes run side by side, so the call lasts about as
  // long as the slowest one.
  return wyrg_fan_out(fn.id(), plan);
}

uint32_t wyrg_service_stop(const wchar_t* service, uint32_t timeout_s, wyrg_service::mode m) {
  wyrg_fn fn(fid(0x15), "To stop %S service", service);
  wyrg_fan_plan plan{service, timeout_s, nullptr, m, service_stop_node_thread, nullptr, nullptr,
                     "_sema_wait for thread %d", "service_stop failed rc = %x(%d)"};
  // Returns only when every started node thread has finished, which lets the callers unmount the
  // hives straight afterwards.
  return wyrg_fan_out(fn.id(), plan);
}

namespace {

// The one-node functions: host resolved, its manager and the service
// opened, work(service) the result (the caught result when something
// raises); the failure summary; the quiet end on a fault installed.
template <class F>
uint32_t on_one_node(uint32_t id, const wchar_t* service, const char* host, const char* summary, F work) {
  uint32_t result = 0;
  std::wstring name;
  // A host that cannot be resolved returns here, before any connection is opened and without the
  // summary trace.
  if ((result = resolve_host_name(&name, host)) != 0) return result;
  try {
    wyrg_service_manager scm(name.c_str());
    wyrg_service svc(scm, service);
    result = work(svc);
  } catch (...) {
    result = wyrg_caught(id, result);
  }
  if (result != 0) wyrg_trace(WYRG_SUMMARY, id, summary, result, result);
  qdgl_gs_trc_exp::quiet_termination();
  return result;
}

}  // namespace

uint32_t wyrg_service_start_on_node(const wchar_t* service, uint32_t timeout_s, const wchar_t* argument,
                                    wyrg_service::mode m, const char* host) {
  wyrg_fn fn(fid(0x13), "To start %S service on %si with optional param %S", service, host ? host : "",
             argument ? argument : L"");
  // The lambda may hold references to the parameters because it runs on this thread, before the
  // call returns.
  return on_one_node(fn.id(), service, host, "service_start failed rc = %x(%d)",
                     [&](wyrg_service& svc) { return svc.start(timeout_s, argument, m); });
}

uint32_t wyrg_service_stop_on_node(const wchar_t* service, uint32_t timeout_s, wyrg_service::mode m,
                                   const char* host) {
  wyrg_fn fn(fid(0x16), "To stop %S service on %s", service, host ? host : "");
  // Goes through stop_service like the node threads, so the mode and the time-out mean the same
  // for one node as for all.
  return on_one_node(fn.id(), service, host, "service_stop failed rc = %x(%d)",
                     [&](wyrg_service& svc) { return stop_service(svc, timeout_s, m); });
}
