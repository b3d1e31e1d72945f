// wyqd_registry_voter.cpp: the registry writes, applied to this node's hive
// and notified while voting (wyqd_registry_voter_api_*), and their mirror
// into MSCS's own keys after approval (wyqd_registry_worker_api_*).
#include <string.h>
#include <wctype.h>

#include <vector>

#include "qdgl_exc.h"
#include "qdgl_value.h"
#include "qdwin/security.h"
#include "wyqd_cluster_hive.h"
#include "wyqd_hive_path.h"
#include "wyqd_notify_manager.h"
#include "wyqd_registry_family.h"
#include "wyqd_registry_requests.h"
#include "wyqd_trace.h"

using namespace qdwin;

namespace {

// ---- one write on this node's copy, at path (the request's own, or its
// mirror's in MSCS's keys) -------------------------------------------------

const unsigned char* bytes(const std::vector<unsigned char>& b) { return b.empty() ? nullptr : b.data(); }

// The overloads share one signature so that the voter and worker templates can pick one by request
// type. The key is taken from path, not r.path, because the worker passes the mirror's path; the
// last parameter matters to the create alone. Empty data goes down as null with size 0.
uint32_t apply(const wyqd_reg_set_value& r, const std::wstring& path, uint32_t*) {
  return wyqd_cluster_value_set(path.c_str(), r.name.c_str(), static_cast<uint32_t>(r.access),
                                static_cast<uint32_t>(r.type), bytes(r.data),
                                static_cast<uint32_t>(r.data.size()));
}

uint32_t apply(const wyqd_reg_create_key& r, const std::wstring& path, uint32_t* disposition) {
  SECURITY_ATTRIBUTES sa{12, const_cast<unsigned char*>(bytes(r.sd)), false};
  // When sd_size is 0 the request carried no descriptor, so null attributes are passed. No key
  // handle is asked for, which leaves nothing to close.
  return wyqd_cluster_key_create(path.c_str(), static_cast<uint32_t>(r.access), r.subkey.c_str(),
                                 static_cast<uint32_t>(r.options), static_cast<uint32_t>(r.desired),
                                 r.sd_size ? &sa : nullptr, nullptr, disposition);
}

// path is the parent here; the key deleted is subkey below it.
uint32_t apply(const wyqd_reg_delete_key& r, const std::wstring& path, uint32_t*) {
  return wyqd_cluster_key_delete(path.c_str(), r.subkey.c_str(), static_cast<uint32_t>(r.access));
}

uint32_t apply(const wyqd_reg_delete_value& r, const std::wstring& path, uint32_t*) {
  return wyqd_cluster_value_delete(path.c_str(), static_cast<uint32_t>(r.access), r.name.c_str());
}

uint32_t apply(const wyqd_reg_set_key_security& r, const std::wstring& path, uint32_t*) {
  // The call below takes no length, so an empty descriptor has to be caught here.
  if (r.sd.empty()) return WYQD_RC_INVALID_PARAMETER;
  return wyqd_cluster_key_set_security(path.c_str(), static_cast<uint32_t>(r.access),
                                       static_cast<uint32_t>(r.information), r.sd.data());
}

// ---- the notification of an applied write -----------------------------------

wyqd_notify_manager& notifier() { return wyqd_notify_manager::getSelf(); }
// Value writes are reported by the key's path, without the value's name; creates and deletes of
// keys give the parent and the subkey. The path is the request's own, not the mirror's.
void notify(const wyqd_reg_set_value& r) { notifier().registry_value(wyqd_uni(r.path)); }
void notify(const wyqd_reg_delete_value& r) { notifier().registry_value(wyqd_uni(r.path)); }
void notify(const wyqd_reg_create_key& r) {
  notifier().registry_name(wyqd_uni(r.path), wyqd_uni(r.subkey));
}
void notify(const wyqd_reg_delete_key& r) {
  notifier().registry_name(wyqd_uni(r.path), wyqd_uni(r.subkey));
}
void notify(const wyqd_reg_set_key_security& r) { notifier().registry_attributes(wyqd_uni(r.path)); }

// Runs f with a value of the request type of command; false when command is
// none of the five writes.
template <class F>
bool with_write_type(int command, F f) {
  // The value handed to f is default-constructed and serves as a type tag, so a generic lambda is
  // compiled once per request type. For another command f does not run and the caller's variables
  // keep their initial values.
  switch (command) {
    case WYQD_CMD_CLUSTER_REG_SET_VALUE: f(wyqd_reg_set_value{}); return true;
    case WYQD_CMD_CLUSTER_REG_CREATE_KEY: f(wyqd_reg_create_key{}); return true;
    case WYQD_CMD_CLUSTER_REG_DELETE_KEY: f(wyqd_reg_delete_key{}); return true;
    case WYQD_CMD_CLUSTER_REG_DELETE_VALUE: f(wyqd_reg_delete_value{}); return true;
    case WYQD_CMD_CLUSTER_REG_SET_KEY_SECURITY: f(wyqd_reg_set_key_security{}); return true;
    default: return false;
  }
}

bool same_component(const std::wstring& a, const wchar_t* b) {
  size_t n = wcslen(b);
  // Equal length is required, so "nodes" matches L"Nodes" but "Nodes2" does not.
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (towlower(static_cast<wint_t>(a[i])) != towlower(static_cast<wint_t>(b[i]))) return false;
  return true;
}

// True when path's components begin with those of prefix.
bool below(const std::vector<std::wstring>& path, std::initializer_list<const wchar_t*> prefix) {
  // This also keeps path[i++] below within bounds.
  if (path.size() < prefix.size()) return false;
  size_t i = 0;
  for (const wchar_t* p : prefix)
    if (!same_component(path[i++], p)) return false;
  return true;
}

}  // namespace

bool wyqd_registry_worker_skips_path(const std::wstring& path) {
  const std::vector<std::wstring> parts = wyqd_path_components(path);
  static const wchar_t* const kProperty[] = {L"Groups", L"NetworkInterfaces", L"Networks", L"Nodes",
                                             L"Resources", L"ResourceTypes"};
  // Tallowmere\Property\Groups\x is skipped, whereas Tallowmere\Property itself and
  // Tallowmere\Property\GroupsX are not.
  for (const wchar_t* k : kProperty)
    if (below(parts, {L"Tallowmere", L"Property", k})) return true;
  return below(parts, {L"Tallowmere", L"State"});
}

bool wyqd_registry_mirror_path(const std::wstring& path, std::wstring* mscs) {
  const std::vector<std::wstring> parts = wyqd_path_components(path);
  // On false *mscs is left untouched.
  if (!below(parts, {L"Tallowmere", L"Property"})) return false;
  std::wstring rest;
  // Starts after the two prefix components: Tallowmere\Property\A\B becomes A\B, and the bare
  // prefix gives an empty string.
  for (size_t i = 2; i < parts.size(); ++i) rest += (rest.empty() ? L"" : L"\\") + parts[i];
  *mscs = rest;
  return true;
}

// Applies and notifies one write on this node; any exception gives
// 0x20000004.
template <class Request>
static uint32_t wyqd_registry_voter_api_apply(const Request& r, uint32_t* disposition) {
  try {
    uint32_t rc = apply(r, r.path, disposition);
    // Notified after the write has succeeded, so a refused write raises no event.
    if (rc == 0) notify(r);
    return rc;
  } catch (...) {
    wyqd_trace("exception caught applying registry command %x", Request::command);
    return WYQD_RC_GENERAL_FAILURE;
  }
}

namespace {
// A write that the worker mirrors into MSCS's keys needs the mirror's key
// (for a create, its parent) on this node's MSCS: without it every worker
// would fail, so the voter refuses it before the hive is touched.
uint32_t mirror_ready(const std::wstring& path) {
  std::wstring mscs;
  // A path without a mirror has nothing to check. The worker makes the same two tests, and both
  // places must agree or a write could be mirrored without this check.
  if (wyqd_registry_worker_skips_path(path) || !wyqd_registry_mirror_path(path, &mscs)) return 0;
  HKEY key = nullptr;
  const uint32_t rc = wyqd_cluster_key_get(mscs.c_str(), KEY_READ, &key);
  if (rc == 0) {
    wyqd_cluster_key_get_free(key);
    return 0;
  }
  wyqd_trace("Refused: the mirror %ls of %ls cannot be opened rc=%d", mscs.c_str(), path.c_str(), rc);
  return rc;
}

}  // namespace

int wyqd_process_registry_voter(qdgl_input& in, qdgl_output& out, const wyqd_ha_command& header) {
  // Stays in force when the command is none of the writes, because the lambda that replaces it is
  // then not run.
  int rc = static_cast<int>(WYQD_RC_INVALID_COMMAND);
  const bool write = with_write_type(header.getCommand(), [&](auto type) {
    using Request = decltype(type);
    // The arguments are read in full before the hive is touched. This read is outside the try
    // block in wyqd_registry_voter_api_apply, so a cast exception leaves the voter.
    const Request r = wyqd_request_read<Request>(in);
    uint32_t disposition = 0;
    uint32_t code = mirror_ready(r.path);
    if (code == 0) code = wyqd_registry_voter_api_apply(r, &disposition);
    rc = static_cast<int>(code);
    out << rc;
    if (code == 0) {
      // A refused vote ends after its code. An approved one continues with what the worker reads,
      // in the order it reads it, so a change here needs the matching change in the worker.
      out << header;
      if constexpr (Request::command == WYQD_CMD_CLUSTER_REG_CREATE_KEY)
        out << static_cast<int>(disposition);
      wyqd_request_write(out, r);
    }
  });
  // The lambda writes the code for the known commands; this covers the rest, so the vote gets
  // exactly one.
  if (!write) out << rc;
  return rc;
}

int wyqd_process_registry_worker(qdgl_input& in, int command) {
  int rc = static_cast<int>(WYQD_RC_INVALID_COMMAND);
  with_write_type(command, [&](auto type) {
    using Request = decltype(type);
    if constexpr (Request::command == WYQD_CMD_CLUSTER_REG_CREATE_KEY) {
      // The voter put the disposition ahead of the arguments, so it must be taken off before the
      // request is read.
      qdgl_value disposition;
      in >> disposition;  // this node's own, dropped
    }
    const Request r = wyqd_request_read<Request>(in);
    // Set before the early return, so that a write without a mirror counts as success.
    rc = 0;
    std::wstring mscs;
    if (wyqd_registry_worker_skips_path(r.path) || !wyqd_registry_mirror_path(r.path, &mscs)) return;
    uint32_t ignored = 0;
    // Calls apply directly, with the mirror's path and no notify: the voter has already raised the
    // event for this write.
    rc = static_cast<int>(apply(r, mscs, &ignored));
    if (rc != 0) wyqd_trace("registry mirror of command %x failed rc = %x(%d)", command, rc, rc);
  });
  return rc;
}
