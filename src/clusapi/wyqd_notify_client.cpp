// wyqd_notify_client.cpp: the client side of the notification family --
// the four requests, and each daemon port's own connection.
//
// A daemon port (kind 1) is a handle on the owner record of its cluster or
// object; its id is the port's uuid text, and notify_port_ha_rpc_client
// its own HA connection, made with the configured client service name to
// the owner record's host, over which only gets travel (so a waiting get
// never holds up the record's shared connection).  A get reads its reply
// with a wait of W + T seconds (T the connection's ping time-out; without
// end for INFINITE), so a long wait is not taken for a broken connection.
#include <string.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cwchar>
#include <map>
#include <mutex>
#include <string>

#include "qdgl_value.h"
#include "wyqd_api_request.h"
#include "wyqd_clusapi.h"
#include "wyqd_ms_api.h"
#include "wyqd_notify_api.h"
#include "wyqd_trace.h"

using namespace qdwin;

namespace {

constexpr int kCreate = 0x1050000, kGet = 0x1050001, kRegister = 0x1050002, kClose = 0x1050003;
constexpr uint32_t kInfinite = 0xFFFFFFFFu;

// The gets in progress per port: the close deletes the port's own
// connection only once none uses it (its get ends with 6 when the close
// is approved), waiting at most 5000 ms; a connection still in use then is
// left rather than deleted under its user.
struct getters {
  std::mutex lock;
  std::condition_variable left;
  std::map<const wyqd_handle*, int> count;
};
getters& users() {
  static getters g;
  return g;
}
struct getter_hold {
  explicit getter_hold(const wyqd_handle* p) : port(p) {
    std::lock_guard<std::mutex> hold(users().lock);
    ++users().count[port];
  }
  ~getter_hold() {
    std::lock_guard<std::mutex> hold(users().lock);
    if (--users().count[port] == 0) users().count.erase(port);
    users().left.notify_all();
  }
  const wyqd_handle* port;
};

uint32_t something_null() {
  wyqd_trace("Something is NULL\n");
  return WYQD_API_INVALID_PARAMETER;
}

}  // namespace

uint32_t wyqd_notify_client_create(wyqd_record* owner, const wchar_t* port, uint32_t filter, uint32_t key,
                                   uint32_t cluster_number, std::wstring* uuid) {
  if (!owner || !owner->ha_rpc_client) return something_null();
  uint32_t reply = 0;
  uint32_t rc = wyqd_api_request(
      owner, kCreate, &reply,
      [&](qdgl_output& o) {
        o << wyqd_api_uni(port ? port : L"") << static_cast<int>(filter) << static_cast<int>(key)
          << static_cast<int>(cluster_number);
      },
      [&](qdgl_input& in) -> uint32_t {
        qdgl_value header[4];
        for (auto& v : header) in >> v;  // the request header
        *uuid = wyqd_api_read_uni(in);
        return 0;
      });
  return rc != 0 ? rc : reply;
}

uint32_t wyqd_notify_client_register(wyqd_handle* port, uint32_t filter, uint32_t key, wyqd_handle* object) {
  if (!port->id || !object->id || !port->owner || !port->owner->ha_rpc_client) return something_null();
  uint32_t reply = 0;
  uint32_t rc = wyqd_api_request(
      port->owner, kRegister, &reply,
      [&](qdgl_output& o) {
        o << wyqd_api_uni(port->id) << static_cast<int>(filter) << static_cast<int>(key) << wyqd_api_uni(object->id)
          << static_cast<int>(object->number);
      },
      wyqd_api_no_reply);
  return rc != 0 ? rc : reply;
}

uint32_t wyqd_notify_client_close(wyqd_handle* port) {
  if (!port->owner || !port->owner->ha_rpc_client || !port->id) return something_null();
  uint32_t reply = 0;
  uint32_t rc = wyqd_api_request(port->owner, kClose, &reply,
                                 [&](qdgl_output& o) { o << wyqd_api_uni(port->id); }, wyqd_api_no_reply);
  return rc != 0 ? rc : reply;
}

uint32_t wyqd_notify_client_close_uuid(wyqd_record* owner, const std::wstring& uuid) {
  if (!owner || !owner->ha_rpc_client) return something_null();
  uint32_t reply = 0;
  uint32_t rc = wyqd_api_request(owner, kClose, &reply, [&](qdgl_output& o) { o << wyqd_api_uni(uuid.c_str()); },
                                 wyqd_api_no_reply);
  return rc != 0 ? rc : reply;
}

uint32_t wyqd_notify_client_get(wyqd_handle* port, DWORD_PTR* key, DWORD* filter, wchar_t* name, DWORD* chars,
                                uint32_t milliseconds) {
  if (!key || !filter || !name || !chars) return WYQD_API_INVALID_PARAMETER;
  if (!port->owner || !port->id || !port->notify_port_ha_rpc_client) return something_null();
  getter_hold in_use(port);
  wyqd_ha_rpc_client& own = *port->notify_port_ha_rpc_client;
  wyqd_record via{};  // the request routine's view of the port's own connection
  via.ha_rpc_client = &own;
  const uint32_t buffer = *chars;
  uint32_t reply = 0;
  uint32_t rc = wyqd_api_request_all(
      &via, kGet, &reply,
      [&](qdgl_output& o) {
        // The reply's wait: W + T, or without end (the request holds the
        // connection's lock, so no ping reads meanwhile).
        const int t = own.getPingInterval() > 0 ? own.getPingInterval() : 1;
        const long long wait = milliseconds == kInfinite ? INT_MAX : (milliseconds + 999LL) / 1000 + t;
        own.get_socket().doSelectWait(static_cast<int>(wait > INT_MAX ? INT_MAX : wait));
        o << wyqd_api_uni(port->id) << static_cast<int>(milliseconds) << static_cast<int>(buffer);
      },
      [&](qdgl_input& in, uint32_t code) -> uint32_t {
        own.get_socket().doSelectWait(own.getPingInterval() > 0 ? own.getPingInterval() : 1);
        if (code == 234) {
          *chars = static_cast<DWORD>(wyqd_api_read_int(in));
          return 0;
        }
        if (code != 0) return 0;
        qdgl_value header[4];
        for (auto& v : header) in >> v;
        const uint32_t k = static_cast<uint32_t>(wyqd_api_read_int(in));
        const uint32_t f = static_cast<uint32_t>(wyqd_api_read_int(in));
        (void)wyqd_api_read_int(in);  // the name length; the text itself counts
        const std::wstring got = wyqd_api_read_uni(in);
        *key = k;
        *filter = f;
        // Never past the caller's buffer: a name that does not fit (a
        // daemon's fault) is cut, terminated, and answered 234.
        if (got.size() + 1 > buffer) {
          if (buffer > 0) {
            wmemcpy(name, got.c_str(), buffer - 1);
            name[buffer - 1] = L'\0';
          }
          *chars = static_cast<DWORD>(got.size() + 1);
          return 234;
        }
        wmemcpy(name, got.c_str(), got.size() + 1);
        *chars = static_cast<DWORD>(got.size());
        return 0;
      });
  return rc != 0 ? rc : reply;
}

uint32_t wyqd_notify_client_connect(wyqd_handle* port) {
  if (!port || !port->owner) return something_null();
  if (port->notify_port_ha_rpc_client) {
    wyqd_trace("assertion failed: hChange && (hChange->notify_port_ha_rpc_client==0)\n");
    return exc_assertion_failed_t(__FILE__, __LINE__, "assertion failed").code;
  }
  char service[261];
  uint32_t length = sizeof(service);
  uint32_t rc = wyqd_client_service_name(service, &length);
  if (rc != 0) return rc;
  std::string host;
  for (const wchar_t* p = port->owner->name; p && *p; ++p) host.push_back(static_cast<char>(*p));
  try {
    port->notify_port_ha_rpc_client = new wyqd_ha_rpc_client(service, port->owner->name ? host.c_str() : nullptr, true);
    return 0;
  } catch (exc_t& e) {
    wyqd_trace("ERROR exc rc=%d\n", static_cast<int>(e.code));
    return e.code;
  } catch (...) {
    wyqd_trace("ERROR catch\n");
    return 0x20000004u;
  }
}

uint32_t wyqd_notify_client_disconnect(wyqd_handle* port) {
  try {
    std::unique_lock<std::mutex> hold(users().lock);
    if (!users().left.wait_for(hold, std::chrono::milliseconds(5000), [&] { return users().count.count(port) == 0; })) {
      wyqd_trace("Port connection still in use: left open\n");
      port->notify_port_ha_rpc_client = nullptr;
      return 0;
    }
    hold.unlock();
    delete port->notify_port_ha_rpc_client;
    port->notify_port_ha_rpc_client = nullptr;
    return 0;
  } catch (exc_t& e) {
    return e.code;
  } catch (...) {
    return 0x20000004u;
  }
}
