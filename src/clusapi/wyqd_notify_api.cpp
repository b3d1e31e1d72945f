// wyqd_notify_api.cpp: the exported notification calls, routed per handle
// (wyqd_notify_api.h).
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "qdwin/errors.h"
#include "wyqd_clusapi.h"
#include "wyqd_ms_api.h"
#include "wyqd_notify_api.h"
#include "wyqd_trace.h"

using namespace qdwin;

namespace {

// Sorts each handle by kind, then answers a notification call from the cluster service, from local
// state or through the Microsoft library's function pointers. A port made without a cluster starts
// on the no-cluster record; the first service cluster or object given to it moves it to that owner
// and gives it a uuid and a connection of its own. Gets travel over that connection, and the close
// ends the service's port, the connection and the handle in that order. The top filter bit also
// marks the cluster or object handle, so that its later close is reported to the service.
constexpr uint32_t kHandleClose = 0x80000000u;
constexpr uint32_t kNotSupported = 50;
constexpr uint32_t kInvalidHandle = 6;

// All bits set, the Win32 INVALID_HANDLE_VALUE; callers pass it on purpose to mean "no port yet"
// or "no cluster", so it is kept apart from null.
const void* invalid_handle() { return reinterpret_cast<const void*>(~static_cast<uintptr_t>(0)); }
bool is_invalid(const void* h) { return h == invalid_handle(); }
// Null and the invalid value give 0 without a lookup, so a kind other than 0 also proves that the
// handle is neither of them.
uint16_t kind_of(const void* h) { return h && !is_invalid(h) ? wyqd_handle_kind(h) : 0; }

wyqd_handle* as_handle(const void* h) { return static_cast<wyqd_handle*>(const_cast<void*>(h)); }

template <class R>
R fail(uint32_t rc, R value) {
  wyqd_api_set(rc);
  return value;
}

// Moves a no-cluster port onto the owner record of a daemon object or
// cluster (stored with kind 1, linked first in its list).
uint32_t relink(wyqd_handle* port, wyqd_record* owner) {
  // The unlink comes first, while port->owner still names the no-cluster record; the new owner is
  // written only once the port is off the old list.
  uint32_t rc = wyqd_handle_unlink(port);
  if (rc != 0) {
    wyqd_trace("Remove from list failed\n");
    return rc;
  }
  rc = wyqd_handle_store(port, owner->kind);
  if (rc != 0) {
    wyqd_trace("Add to list failed\n");
    return rc;
  }
  // The owner's list is shared by its handles, so the head insertion runs under the owner's guard.
  // With A as head, adding P gives P, A: P.next is A, A.previous is P and P.previous is null.
  owner->guard->enterCriticalRegion();
  port->owner = owner;
  port->next = owner->handles;
  port->previous = nullptr;
  if (owner->handles) owner->handles->previous = port;
  owner->handles = port;
  owner->guard->leaveCriticalRegion();
  return 0;
}

// Gives port (new, or a no-cluster port) the uuid the service returned and
// its own connection; on failure the service's port is closed again.
uint32_t complete(wyqd_handle* port, wyqd_record* owner, const std::wstring& uuid, bool from_nocluster) {
  uint32_t rc = 0;
  // A port from wyqd_handle_new already has its owner and skips this; a no-cluster port must move
  // first, because the connect below takes the host name from port->owner.
  if (from_nocluster) rc = relink(port, owner);
  if (rc == 0) {
    port->id = wyqd_api_dup(uuid.c_str());
    if (!port->id) {
      wyqd_trace("malloc wchar failed\n");
      rc = WYQD_API_NO_MEMORY;
    }
  }
  if (rc == 0) rc = wyqd_notify_client_connect(port);
  if (rc != 0) {
    // The service made its port before this function ran, so a local failure has to close it
    // there. The uuid text is used rather than port->id, which is null when the copy failed.
    wyqd_notify_client_close_uuid(owner, uuid);
    free(port->id);
    // Cleared so that the handle, which the caller still holds or frees next, keeps no pointer to
    // freed text.
    port->id = nullptr;
  }
  return rc;
}

}  // namespace

HCHANGE CreateClusterNotifyPort(HCHANGE change, HCLUSTER cluster, DWORD filter, DWORD_PTR notify_key) {
  const uint16_t kc = kind_of(change), kk = kind_of(cluster);
  const bool ic = is_invalid(change), ik = is_invalid(cluster);
  // Service requests carry the key in 32 bits; the Microsoft library is given notify_key whole.
  const uint32_t key = static_cast<uint32_t>(notify_key);
  wyqd_trace("Going to WY Cluster:0x%X Handle:0x%X Filter:0x%X Key:%d\n",
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(cluster)),
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(change)), filter, static_cast<int>(key));
  // With both values invalid the port is purely local: no request is sent until a later call
  // brings a service cluster or object.
  if (ic && ik) {
    wyqd_handle* h = wyqd_handle_new(wyqd_nocluster_handle ? wyqd_nocluster_handle->owner : nullptr);
    if (!h) {
      wyqd_trace("malloc noClus record failed\n");
      return fail<HCHANGE>(WYQD_API_NO_MEMORY, nullptr);
    }
    wyqd_api_set(0);
    return reinterpret_cast<HCHANGE>(h);
  }
  if (change && cluster && (ic || kc == WYQD_KIND_SERVICE) && (ik || kk == WYQD_KIND_SERVICE)) {
    // With this pair refused and the double invalid case answered above, cluster is a service
    // handle from here on, which the cast and the owner access below rely on.
    if (kc == WYQD_KIND_SERVICE && ik) {
      wyqd_trace("invalid parameters\n");
      return fail<HCHANGE>(WYQD_API_INVALID_PARAMETER, nullptr);
    }
    wyqd_handle* c = as_handle(cluster);
    wyqd_handle* port = kc == WYQD_KIND_SERVICE ? as_handle(change) : nullptr;
    if (!c->owner || !c->owner->ha_rpc_client) return fail<HCHANGE>(WYQD_API_INVALID_PARAMETER, nullptr);
    std::wstring uuid;
    // For an existing port its own id is sent, so the service extends that port; the handle then
    // keeps its id and connection, and the returned uuid is not stored.
    uint32_t rc = wyqd_notify_client_create(c->owner, port ? port->id : L"", filter, key, c->number, &uuid);
    if (rc != 0) return fail<HCHANGE>(rc, nullptr);
    if (!port) {
      port = wyqd_handle_new(c->owner);
      if (!port) {
        wyqd_trace("malloc record failed\n");
        // No handle exists to carry the uuid, so the service's new port is closed at once.
        wyqd_notify_client_close_uuid(c->owner, uuid);
        return fail<HCHANGE>(WYQD_API_NO_MEMORY, nullptr);
      }
      rc = complete(port, c->owner, uuid, false);
      if (rc != 0) {
        wyqd_handle_free(port);
        return fail<HCHANGE>(rc, nullptr);
      }
    }
    // Set only after the service accepted the filter. close_wy tests this mark and sends the close
    // command only for marked handles; others are just freed locally.
    if (filter & kHandleClose) c->notify_on_close = 1;
    wyqd_api_set(0);
    return reinterpret_cast<HCHANGE>(port);
  }
  if (kc == WYQD_KIND_NOCLUSTER) {
    // A no-cluster port with a daemon cluster becomes a daemon port, as a
    // registration makes it; with any other cluster nothing is kept.
    if (kk != WYQD_KIND_SERVICE) return fail<HCHANGE>(kNotSupported, nullptr);
    wyqd_handle* c = as_handle(cluster);
    wyqd_handle* port = as_handle(change);
    if (!c->owner || !c->owner->ha_rpc_client) return fail<HCHANGE>(WYQD_API_INVALID_PARAMETER, nullptr);
    std::wstring uuid;
    uint32_t rc = wyqd_notify_client_create(c->owner, L"", filter, key, c->number, &uuid);
    // The same handle is converted in place, so the value the caller already holds stays good and
    // is returned.
    if (rc == 0) rc = complete(port, c->owner, uuid, true);
    if (rc != 0) return fail<HCHANGE>(rc, nullptr);
    if (filter & kHandleClose) c->notify_on_close = 1;
    wyqd_api_set(0);
    return change;
  }
  // Product handles never reach the Microsoft library.
  if (kc == WYQD_KIND_SERVICE || kk == WYQD_KIND_SERVICE) return fail<HCHANGE>(kInvalidHandle, nullptr);
  wyqd_trace("Going to MS Change:0x%X\n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(change)));
  if (!wy_MSCreateClusterNotifyPort) return fail<HCHANGE>(WYQD_API_MS_NULL, nullptr);
  HCHANGE result = wy_MSCreateClusterNotifyPort(change, cluster, filter, notify_key);
  // Only success resets the last error; after a failure the library's own code stays for the
  // caller.
  if (result) qdwin::set_last_error(0);
  return result;
}

DWORD RegisterClusterNotify(HCHANGE change, DWORD filter, HANDLE object, DWORD_PTR notify_key) {
  const uint16_t kc = kind_of(change), ko = kind_of(object);
  const uint32_t key = static_cast<uint32_t>(notify_key);
  if (change && object && ko == WYQD_KIND_SERVICE && (kc == WYQD_KIND_SERVICE || kc == WYQD_KIND_NOCLUSTER)) {
    wyqd_trace("Going to WY Change:0x%X\n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(change)));
    wyqd_handle* port = as_handle(change);
    wyqd_handle* o = as_handle(object);
    if (kc == WYQD_KIND_NOCLUSTER) {
      if (!o->owner || !o->owner->ha_rpc_client) {
        wyqd_trace("invalid parameters\n");
        return wyqd_api_set(WYQD_API_INVALID_PARAMETER);
      }
      std::wstring uuid;
      // The port is created with filter 0 and cluster number 0; the caller's filter goes out with
      // the registration below.
      uint32_t rc = wyqd_notify_client_create(o->owner, L"", 0, key, 0, &uuid);
      if (rc != 0) {
        wyqd_trace("Port Creation failed\n");
        return wyqd_api_set(rc);
      }
      rc = complete(port, o->owner, uuid, true);
      if (rc != 0) return wyqd_api_set(rc);
    }
    // Must follow the conversion, since the request needs the port->id and port->owner that
    // complete fills in.
    uint32_t rc = wyqd_notify_client_register(port, filter, key, o);
    if (rc == 0 && (filter & kHandleClose)) o->notify_on_close = 1;
    return wyqd_api_set(rc);
  }
  if (kc == WYQD_KIND_SERVICE || ko == WYQD_KIND_SERVICE) return wyqd_api_set(kInvalidHandle);
  wyqd_trace("Going to MS Change:0x%X\n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(change)));
  if (!wy_MSRegisterClusterNotify || !wy_MSCreateClusterNotifyPort) return wyqd_api_set(WYQD_API_MS_NULL);
  HCHANGE ms_port = change;
  if (kc == WYQD_KIND_NOCLUSTER) {
    wyqd_handle* port = as_handle(change);
    // The paired port is made on the first Microsoft object and reused for later ones;
    // CloseClusterNotifyPort closes it.
    if (!port->paired_ms_port) {
      HCHANGE made = wy_MSCreateClusterNotifyPort(reinterpret_cast<HCHANGE>(const_cast<void*>(invalid_handle())),
                                                  reinterpret_cast<HCLUSTER>(const_cast<void*>(invalid_handle())), 0, 0);
      if (!made) return wyqd_api_set(qdwin::get_last_error());
      port->paired_ms_port = made;
    }
    ms_port = static_cast<HCHANGE>(port->paired_ms_port);
  }
  return wyqd_api_set(static_cast<uint32_t>(wy_MSRegisterClusterNotify(ms_port, filter, object, notify_key)));
}

DWORD GetClusterNotify(HCHANGE change, DWORD_PTR* notify_key, LPDWORD filter_type, LPWSTR name,
                              LPDWORD name_chars, DWORD milliseconds) {
  const uint16_t kc = kind_of(change);
  // Null and unknown handles go to the Microsoft library, while the invalid value is let through
  // to be refused below.
  if (!change || (!is_invalid(change) && kc != WYQD_KIND_SERVICE && kc != WYQD_KIND_NOCLUSTER)) {
    wyqd_trace("Going to MS Change:0x%X\n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(change)));
    if (!wy_MSGetClusterNotify) return wyqd_api_set(WYQD_API_MS_NULL);
    return wyqd_api_set(static_cast<uint32_t>(
        wy_MSGetClusterNotify(change, notify_key, filter_type, name, name_chars, milliseconds)));
  }
  uint32_t rc;
  if (kc == WYQD_KIND_NOCLUSTER) {
    wyqd_trace("No CLUSTER 0X%x\n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(change)));
    // pause returns after each handled signal, so the loop is what keeps an infinite wait from
    // ending early.
    if (milliseconds == 0xFFFFFFFFu)
      for (;;) pause();  // an empty port without end: as long as the caller waits
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    // The Win32 wait time-out code: a port with no cluster has no event to deliver, so a wait of
    // 500 ms sleeps 500 ms and then reports this.
    rc = 258;
  } else if (is_invalid(change)) {
    wyqd_trace("Something is NULL\n");
    rc = WYQD_API_INVALID_PARAMETER;
  } else {
    wyqd_trace("Going to WY Change:0x%X\n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(change)));
    rc = wyqd_notify_client_get(as_handle(change), notify_key, filter_type, name, name_chars, milliseconds);
  }
  // The Microsoft route has returned by now, so this wait covers the product's outcomes, refusals
  // included.
  wyqd_private_wait();
  return wyqd_api_set(rc);
}

BOOL CloseClusterNotifyPort(HCHANGE change) {
  const uint16_t kc = kind_of(change);
  uint32_t rc = 0;
  if (kc == WYQD_KIND_SERVICE) {
    wyqd_handle* port = as_handle(change);
    // The order matters: closing at the service ends a get still waiting on the port, so the
    // disconnect, which waits up to 5000 ms for gets to leave, can then delete the connection. A
    // failed step stops the chain and keeps the handle.
    rc = wyqd_notify_client_close(port);
    if (rc == 0) rc = wyqd_notify_client_disconnect(port);
    if (rc == 0) rc = wyqd_handle_free(port);
    return wyqd_api_set(rc) == 0;
  }
  if (!wy_MSCloseClusterNotifyPort) return wyqd_api_set(WYQD_API_MS_NULL) == 0;
  if (kc == WYQD_KIND_NOCLUSTER) {
    wyqd_handle* port = as_handle(change);
    // Closed before the handle is freed, as the handle holds the only reference; if it fails, both
    // are kept and the close can be tried again.
    if (port->paired_ms_port && !wy_MSCloseClusterNotifyPort(static_cast<HCHANGE>(port->paired_ms_port)))
      return wyqd_api_set(qdwin::get_last_error()) == 0;
    port->paired_ms_port = nullptr;
    return wyqd_api_set(wyqd_handle_free(port)) == 0;
  }
  if (!wy_MSCloseClusterNotifyPort(change)) return wyqd_api_set(qdwin::get_last_error()) == 0;
  return wyqd_api_set(0) == 0;
}
