// One node's directories, from here and on the node, and this machine's
// connection to the node's administrative share while the object lives.
#include <exception>
#include <wctype.h>

#include <string>

#include "wyrg_internal.h"

using namespace qdwin;

namespace {
uint32_t did(uint32_t ff) { return wyrg_id(WYRG_U_DRIVE, ff); }
}  // namespace

wyrg_net_drive::wyrg_net_drive(const char* host) {
  const std::wstring w = wyrg_wide(host);
  if (w.size() >= 260) wyrg_throw_w32(__FILE__, __LINE__, ERROR_INVALID_PARAMETER);
  init(w.c_str());
}

wyrg_net_drive::wyrg_net_drive(const wchar_t* host) { init(host ? host : L""); }

void wyrg_net_drive::init(const wchar_t* host) {
  wyrg_fn fn(did(0x02), "host = %S", host);
  _is_local = wyrg_net_host::host().is_local_host(host);
  const std::wstring root = wyrg_system_root();
  _local_root = root + L"\\Cluster";
  if (_is_local) {
    _remote_root = _local_root;
    return;
  }
  // Every node is taken to have this machine's SystemRoot: "C:\WINNT" is
  // reached as "\\host\C$\WINNT".
  const wchar_t x = root.empty() ? L'C' : static_cast<wchar_t>(towupper(static_cast<wint_t>(root[0])));
  _remote_drive = std::wstring(L"\\\\") + host + L"\\" + x + L"$";
  wyrg_trace(WYRG_DETAIL, fn.id(), "_remote_drive = %S", _remote_drive.c_str());
  const std::string share = wyrg_utf8(_remote_drive.c_str());
  net_resource nr;
  nr.type = RESOURCETYPE_ANY;
  nr.remote_name = share.c_str();
  const uint32_t rc = wyrg_os().WNetAddConnection2(&nr, nullptr, nullptr, 0);
  if (rc != 0) {
    _remote_drive.clear();  // nothing to cancel
    wyrg_throw_w32(__FILE__, __LINE__, rc);
  }
  _remote_root = std::wstring(L"\\\\") + host + L"\\" + x + L"$" + (root.size() > 2 ? root.substr(2) : L"") +
                 L"\\Cluster";
  wyrg_trace(WYRG_DETAIL, fn.id(), "remote cluster dir = %S", _remote_root.c_str());
}

wyrg_net_drive::~wyrg_net_drive() noexcept(false) {
  wyrg_fn fn(did(0x01));
  if (_is_local || _remote_drive.empty()) return;
  const uint32_t rc =
      wyrg_os().WNetCancelConnection2(wyrg_utf8(_remote_drive.c_str()).c_str(), CONNECT_UPDATE_PROFILE, false);
  if (rc == 0) return;
  if (rc == ERROR_NOT_CONNECTED) {
    wyrg_trace(WYRG_ERROR, fn.id(), "Netowrk drive not connected");
    return;
  }
  // Raising while another exception unwinds would end the process: then the
  // first failure stands and this one is only recorded.
  if (std::uncaught_exceptions() > 0) {
    wyrg_trace(WYRG_ERROR, fn.id(), "WNetCancelConnection2(%S) rc = %x(%d)", _remote_drive.c_str(), rc, rc);
    return;
  }
  wyrg_throw_w32(__FILE__, __LINE__, rc);
}

uint32_t wyrg_net_drive::setup_mvqd_dir() {
  const std::wstring dir = get_remote_path();
  if (wyrg_file_attributes(dir) != INVALID_FILE_ATTRIBUTES) return 0;
  const uint32_t e = wyrg_last_error();
  if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND) return e;
  wyrg_os().create_directory(wyrg_utf8(dir.c_str()).c_str());  // a failure shows in the next step
  return 0;
}

std::wstring wyrg_net_drive::get_remote_root() const { return _remote_root; }
std::wstring wyrg_net_drive::get_local_root() const { return _local_root; }
std::wstring wyrg_net_drive::get_remote_path() const { return _remote_root + L"\\MVQD"; }
std::wstring wyrg_net_drive::get_local_path() const { return _local_root + L"\\MVQD"; }
std::wstring wyrg_net_drive::get_remote_mscs_path() const { return _remote_root + L"\\MSCS"; }
