// wyqd_notify_manager.cpp: the least notification manager (one log line per
// call).
#include "wyqd_notify_manager.h"

#include <fcntl.h>
#include <unistd.h>

#include "qdgl_exc.h"
#include "qdgl_utf.h"
#include "wyqd_ha_command.h"

namespace {
wyqd_notify_manager* g_self = nullptr;
std::mutex g_self_lock;
}  // namespace

wyqd_notify_manager::wyqd_notify_manager(const std::string& log_dir)
    : path_(log_dir.empty() ? std::string() : log_dir + "wyqd_notify.log") {}

void wyqd_notify_manager::create(const std::string& log_dir) {
  std::lock_guard<std::mutex> hold(g_self_lock);
  if (g_self) throw exc_already_exists_t("wyqd_notify_manager", __LINE__, "exc_already_exists");
  g_self = new wyqd_notify_manager(log_dir);
}

wyqd_notify_manager& wyqd_notify_manager::getSelf() {
  std::lock_guard<std::mutex> hold(g_self_lock);
  if (!g_self) throw exc_assertion_failed_t(__FILE__, __LINE__, "unexpected null pointer");
  return *g_self;
}

void wyqd_notify_manager::destroy() {
  std::lock_guard<std::mutex> hold(g_self_lock);
  delete g_self;
  g_self = nullptr;
}

void wyqd_notify_manager::note(const char* what, std::initializer_list<uni> texts, int number) {
  try {
    std::string line = what;
    for (const uni& t : texts) line += std::string(" ") + static_cast<const char*>(qdgl_uni_to_qdgl_str(t));
    if (number != 0) line += " " + std::to_string(number);
    line += "\n";
    std::lock_guard<std::mutex> hold(lock_);
    if (path_.empty()) return;
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    ssize_t w = write(fd, line.data(), line.size());
    (void)w;
    close(fd);
  } catch (...) {
  }
}

int wyqd_notify_manager::stream_out(qdgl_output& out) {
  try {
    out << 0;
    return 0;
  } catch (...) {
    return static_cast<int>(WYQD_RC_STATE_WRITE_FAILED);
  }
}

int wyqd_notify_manager::reset(qdgl_input& in) {
  try {
    qdgl_value count;
    in >> count;
    return count.as_int() == 0 ? 0 : static_cast<int>(WYQD_RC_STATE_READ_FAILED);
  } catch (...) {
    return static_cast<int>(WYQD_RC_STATE_READ_FAILED);
  }
}

void wyqd_notify_manager::client_died(const qdgl_client_id& id) {
  note("client_died", {uni(id.get_UUID().c_str())}, id.get_connection_id());
}

void wyqd_notify_manager::created_group(uni u, uni n) { note("created_group", {u, n}); }
void wyqd_notify_manager::deleted_group(uni u, uni n) { note("deleted_group", {u, n}); }
void wyqd_notify_manager::created_resource(uni u, uni n, uni gu, uni gn) {
  note("created_resource", {u, n, gu, gn});
}
void wyqd_notify_manager::deleted_resource(uni u, uni n, uni gu, uni gn) {
  note("deleted_resource", {u, n, gu, gn});
}
void wyqd_notify_manager::change_cluster_group(const qdgl_value&, const qdgl_value&, uni ou,
                                               uni on, uni nu, uni nn) {
  note("change_cluster_group", {ou, on, nu, nn});
}
void wyqd_notify_manager::created_resource_type(uni t, uni n) { note("created_resource_type", {t, n}); }
void wyqd_notify_manager::deleted_resource_type(uni t, uni n) { note("deleted_resource_type", {t, n}); }
void wyqd_notify_manager::resource_state(uni u, uni n) { note("resource_state", {u, n}); }
void wyqd_notify_manager::group_state(uni u, uni n) { note("group_state", {u, n}); }
void wyqd_notify_manager::node_state(uni u, uni n) { note("node_state", {u, n}); }
void wyqd_notify_manager::network_state(uni u, uni n) { note("network_state", {u, n}); }
void wyqd_notify_manager::netinterface_state(uni u, uni n) { note("netinterface_state", {u, n}); }
void wyqd_notify_manager::resource_property(uni u, uni n) { note("resource_property", {u, n}); }
void wyqd_notify_manager::group_property(uni u, uni n) { note("group_property", {u, n}); }
void wyqd_notify_manager::node_property(uni u, uni n) { note("node_property", {u, n}); }
void wyqd_notify_manager::network_property(uni u, uni n) { note("network_property", {u, n}); }
void wyqd_notify_manager::netinterface_property(uni u, uni n) { note("netinterface_property", {u, n}); }
void wyqd_notify_manager::cluster_property(uni o, uni n) { note("cluster_property", {o, n}); }
void wyqd_notify_manager::closed_handle(uni i, uni n, int h) { note("closed_handle", {i, n}, h); }
void wyqd_notify_manager::registry_name(uni k, uni s) { note("registry_name", {k, s}); }
void wyqd_notify_manager::registry_attributes(uni k) { note("registry_attributes", {k}); }
void wyqd_notify_manager::registry_value(uni k) { note("registry_value", {k}); }
