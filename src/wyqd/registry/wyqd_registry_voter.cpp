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
#include "wyqd_trace.h"

using namespace qdwin;

namespace {

// One write's arguments, as the request carries them.
struct write_args {
  std::wstring path, name;  // name: the value or subkey name
  int access = 0, type = 0, options = 0, desired = 0, information = 0;
  qdgl_value data;  // BIN: value data or security descriptor
  int sd_size = 0;
};

qdgl_value read_bin(qdgl_input& in) {
  qdgl_value v;
  in >> v;
  (void)v.as_bin();  // throws unless BIN
  return v;
}

write_args read_args(qdgl_input& in, int command) {
  write_args a;
  a.path = wyqd_read_uni(in);
  a.access = wyqd_read_int(in);
  switch (command) {
    case WYQD_CMD_CLUSTER_REG_SET_VALUE:
      a.name = wyqd_read_uni(in);
      a.type = wyqd_read_int(in);
      a.data = read_bin(in);
      break;
    case WYQD_CMD_CLUSTER_REG_CREATE_KEY:
      a.name = wyqd_read_uni(in);
      a.options = wyqd_read_int(in);
      a.desired = wyqd_read_int(in);
      a.sd_size = wyqd_read_int(in);
      if (a.sd_size != 0) a.data = read_bin(in);
      break;
    case WYQD_CMD_CLUSTER_REG_DELETE_KEY:
    case WYQD_CMD_CLUSTER_REG_DELETE_VALUE:
      a.name = wyqd_read_uni(in);
      break;
    case WYQD_CMD_CLUSTER_REG_SET_KEY_SECURITY:
      a.information = wyqd_read_int(in);
      a.data = read_bin(in);
      break;
    default:
      break;
  }
  return a;
}

void write_args_out(qdgl_output& out, int command, const write_args& a) {
  out << wyqd_uni_value(a.path) << a.access;
  switch (command) {
    case WYQD_CMD_CLUSTER_REG_SET_VALUE:
      out << wyqd_uni_value(a.name) << a.type << a.data;
      break;
    case WYQD_CMD_CLUSTER_REG_CREATE_KEY:
      out << wyqd_uni_value(a.name) << a.options << a.desired << a.sd_size;
      if (a.sd_size != 0) out << a.data;
      break;
    case WYQD_CMD_CLUSTER_REG_DELETE_KEY:
    case WYQD_CMD_CLUSTER_REG_DELETE_VALUE:
      out << wyqd_uni_value(a.name);
      break;
    case WYQD_CMD_CLUSTER_REG_SET_KEY_SECURITY:
      out << a.information << a.data;
      break;
    default:
      break;
  }
}

// The descriptor's bytes, copied (the data value's bytes are shared).
std::vector<unsigned char> bytes_of(const qdgl_value& v) {
  if (!v.is_bin()) return {};
  const auto& b = v.as_bin();
  const unsigned char* p = b;
  return std::vector<unsigned char>(p, p + b.length());
}

// Applies a write below path (the product path, or its mirror).
uint32_t apply(int command, const std::wstring& path, const write_args& a, uint32_t* disposition) {
  std::vector<unsigned char> data = bytes_of(a.data);
  switch (command) {
    case WYQD_CMD_CLUSTER_REG_SET_VALUE:
      return wyqd_cluster_value_set(path.c_str(), a.name.c_str(), static_cast<uint32_t>(a.access),
                                    static_cast<uint32_t>(a.type), data.data(),
                                    static_cast<uint32_t>(data.size()));
    case WYQD_CMD_CLUSTER_REG_CREATE_KEY: {
      SECURITY_ATTRIBUTES sa{12, data.empty() ? nullptr : data.data(), false};
      return wyqd_cluster_key_create(path.c_str(), static_cast<uint32_t>(a.access), a.name.c_str(),
                                     static_cast<uint32_t>(a.options),
                                     static_cast<uint32_t>(a.desired), a.sd_size ? &sa : nullptr,
                                     nullptr, disposition);
    }
    case WYQD_CMD_CLUSTER_REG_DELETE_KEY:
      return wyqd_cluster_key_delete(path.c_str(), a.name.c_str(), static_cast<uint32_t>(a.access));
    case WYQD_CMD_CLUSTER_REG_DELETE_VALUE:
      return wyqd_cluster_value_delete(path.c_str(), static_cast<uint32_t>(a.access), a.name.c_str());
    case WYQD_CMD_CLUSTER_REG_SET_KEY_SECURITY:
      if (data.empty()) return WYQD_RC_INVALID_PARAMETER;
      return wyqd_cluster_key_set_security(path.c_str(), static_cast<uint32_t>(a.access),
                                           static_cast<uint32_t>(a.information), data.data());
    default:
      return WYQD_RC_INVALID_COMMAND;
  }
}

void notify(int command, const write_args& a) {
  wyqd_notify_manager& m = wyqd_notify_manager::getSelf();
  switch (command) {
    case WYQD_CMD_CLUSTER_REG_SET_VALUE:
    case WYQD_CMD_CLUSTER_REG_DELETE_VALUE:
      m.registry_value(wyqd_uni(a.path));
      break;
    case WYQD_CMD_CLUSTER_REG_CREATE_KEY:
    case WYQD_CMD_CLUSTER_REG_DELETE_KEY:
      m.registry_name(wyqd_uni(a.path), wyqd_uni(a.name));
      break;
    case WYQD_CMD_CLUSTER_REG_SET_KEY_SECURITY:
      m.registry_attributes(wyqd_uni(a.path));
      break;
    default:
      break;
  }
}

bool is_write(int command) {
  return command >= WYQD_CMD_CLUSTER_REG_SET_VALUE && command <= WYQD_CMD_CLUSTER_REG_SET_KEY_SECURITY;
}

bool same_component(const std::wstring& a, const wchar_t* b) {
  size_t n = wcslen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (towlower(static_cast<wint_t>(a[i])) != towlower(static_cast<wint_t>(b[i]))) return false;
  return true;
}

// True when path's components begin with those of prefix.
bool below(const std::vector<std::wstring>& path, std::initializer_list<const wchar_t*> prefix) {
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
  for (const wchar_t* k : kProperty)
    if (below(parts, {L"Tallowmere", L"Property", k})) return true;
  return below(parts, {L"Tallowmere", L"State"});
}

bool wyqd_registry_mirror_path(const std::wstring& path, std::wstring* mscs) {
  const std::vector<std::wstring> parts = wyqd_path_components(path);
  if (!below(parts, {L"Tallowmere", L"Property"})) return false;
  std::wstring rest;
  for (size_t i = 2; i < parts.size(); ++i) rest += (rest.empty() ? L"" : L"\\") + parts[i];
  *mscs = rest;
  return true;
}

// Applies and notifies one write on this node; any exception gives
// 0x20000004.
static uint32_t wyqd_registry_voter_api_apply(int command, const write_args& a, uint32_t* disposition) {
  try {
    uint32_t rc = apply(command, a.path, a, disposition);
    if (rc == 0) notify(command, a);
    return rc;
  } catch (...) {
    wyqd_trace("exception caught applying registry command %x", command);
    return WYQD_RC_GENERAL_FAILURE;
  }
}

namespace {

// A write that the worker mirrors into MSCS's keys needs the mirror's key
// (for a create, its parent) on this node's MSCS: without it every worker
// would fail, so the voter refuses it before the hive is touched.
uint32_t mirror_ready(const std::wstring& path) {
  std::wstring mscs;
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
  const int cmd = header.getCommand();
  if (!is_write(cmd)) {
    out << static_cast<int>(WYQD_RC_INVALID_COMMAND);
    return static_cast<int>(WYQD_RC_INVALID_COMMAND);
  }
  write_args a = read_args(in, cmd);
  uint32_t disposition = 0;
  uint32_t rc = mirror_ready(a.path);
  if (rc == 0) rc = wyqd_registry_voter_api_apply(cmd, a, &disposition);
  out << static_cast<int>(rc);
  if (rc == 0) {
    out << header;
    if (cmd == WYQD_CMD_CLUSTER_REG_CREATE_KEY) out << static_cast<int>(disposition);
    write_args_out(out, cmd, a);
  }
  return static_cast<int>(rc);
}

int wyqd_process_registry_worker(qdgl_input& in, int command) {
  if (!is_write(command)) return static_cast<int>(WYQD_RC_INVALID_COMMAND);
  if (command == WYQD_CMD_CLUSTER_REG_CREATE_KEY) {
    qdgl_value disposition;
    in >> disposition;  // this node's own, dropped
  }
  write_args a = read_args(in, command);
  std::wstring mscs;
  if (wyqd_registry_worker_skips_path(a.path) || !wyqd_registry_mirror_path(a.path, &mscs)) return 0;
  uint32_t ignored = 0;
  uint32_t rc = apply(command, mscs, a, &ignored);
  if (rc != 0) wyqd_trace("registry mirror of command %x failed rc = %x(%d)", command, rc, rc);
  return static_cast<int>(rc);
}
