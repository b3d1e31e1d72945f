// The notification wrappers that the host's vote function receives.
#include <new>

#include "wygl_gs_peer.h"

QDGL_NAMESPACE_BEGIN

namespace {

template <class W, class R>
qdgl_gs_notif_base* make_wrapper(const R* record) {
  qdgl_gs_notif_base* w = new (std::nothrow) W(record);
  if (w == nullptr) throw exc_not_enough_memory_t(__FILE__, __LINE__, "not enough memory");
  return w;
}

}  // namespace

qdgl_gs_notif::qdgl_gs_notif(const gvk_n_phase_notification_t* n)
    : _notif(make_wrapper<qdgl_gs_notif_n_phase>(n)), _kind(0) {}

qdgl_gs_notif::qdgl_gs_notif(const gvk_approved_notification_t* n, bool rejected)
    : _notif(rejected ? make_wrapper<qdgl_gs_notif_rejected>(n)
                      : make_wrapper<qdgl_gs_notif_approved>(n)),
      _kind(rejected ? 2 : 1) {}

// The base has no virtual destructor: delete through the real class.
qdgl_gs_notif::~qdgl_gs_notif() {
  if (_kind == 0)
    delete static_cast<qdgl_gs_notif_n_phase*>(_notif);
  else if (_kind == 2)
    delete static_cast<qdgl_gs_notif_rejected*>(_notif);
  else
    delete static_cast<qdgl_gs_notif_approved*>(_notif);
}

QDGL_NAMESPACE_END
