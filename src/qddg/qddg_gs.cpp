// qddg_gs: the group services reporter (qddg_gs.h).
#include "qddg_gs.h"

#include <string.h>

#include "gvk.h"
#include "qdcf.h"
#include "qddg_os.h"
#include "qdpl.h"

namespace {

struct section {
  const char* word;
  uint32_t bit;
};
constexpr section kSections[] = {
    {"ns", 0x01},   {"mg", 0x02},     {"cl", 0x04},  {"gr", 0x08},
    {"vote", 0x10}, {"counts", 0x20}, {"pbs", 0x40}, {"long", 0x7F},
};
constexpr uint32_t kAllSections = 0x7F;

// The daemon's text answer between two line ends.
void on_query(const gvk_query_notification_t* n) {
  std::lock_guard<std::mutex> g(qddg_output_lock());
  qdgl_output& out = qdgl_output_file::std_output();
  out << kEol << n->gs_query_output << kEol;
  out.flush();
}

// A delayed error in place of the answer: the record's address.
void on_delayed_error(const gvk_delayed_error_notification_t* n) {
  std::lock_guard<std::mutex> g(qddg_output_lock());
  qdgl_output& out = qdgl_output_file::std_output();
  out << qdgl_output_voidp_proxy(n) << kEol;
  out.flush();
}

void check(int32_t rc, int line) {
  exc_t::throw_qdgs_error(__FILE__, line, static_cast<unsigned long>(static_cast<uint32_t>(rc)));
}

}  // namespace

void qddg_gs::usage() { qddg_detail_usage(_out, "qdgs"); }

void qddg_gs::set_option(const qdgl_ntarray_of<char, 0>& word) {
  _mode = qddg_detail_option(_out, word);
}

void qddg_gs::set_entity(const qdgl_ntarray_of<char, 0>& word) {
  for (const section& s : kSections) {
    if (word == s.word) {
      _detail_mask |= s.bit;
      return;
    }
  }
  set_option("help");
}

void qddg_gs::run() {
  qddg_component::run();
  // Copies: the interrupt handler may destroy the reporter while the calls
  // below block.
  const qddg_mode mode = _mode;
  if (mode == QDDG_HELP) {
    std::lock_guard<std::mutex> g(qddg_output_lock());
    usage();
    return;
  }
  const gvk_query_detail_t detail = mode == QDDG_DETAIL ? 2 : 1;
  if (_detail_mask == 0) _detail_mask = kAllSections;
  const uint32_t mask = _detail_mask;
  int32_t descriptor = 0;
  gvk_responsiveness_t responsiveness;
  memset(&responsiveness, 0, sizeof responsiveness);
  responsiveness.gs_responsiveness_type = GVK_NO_RESPONSIVENESS;
  const qddg_os_calls& os = qddg_os();
  check(os.gvk_init(&descriptor, 0, &responsiveness, nullptr, nullptr, on_delayed_error, on_query),
        __LINE__);
  check(os.gvk_query(detail, 1, mask), __LINE__);
  if (mode != QDDG_DETAIL) check(os.gvk_dispatch(1), __LINE__);
  check(os.gvk_quit(), __LINE__);
  // The detailed report is the daemon's to write, after the tool has gone:
  // where the user finds it.
  char* path = nullptr;
  if (mode == QDDG_DETAIL && qdcf_get_name(qdcf_name_diag, "qdgs_info.db", &path) == 0 && path) {
    std::lock_guard<std::mutex> g(qddg_output_lock());
    qdgl_output& out = qdgl_output_file::std_output();
    out << kEol << "The daemon writes the detailed report into " << path << kEol;
    out.flush();
  }
  if (path) qdpl_free(path);
}
