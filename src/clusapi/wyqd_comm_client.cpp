// wyqd_comm_client.cpp: qd_rs_state_changed, the resource services'
// batches of state changes to the cluster service (comm family 0x09), over
// a connection of the caller's.  No routing, no lock, no mapping, no last
// error: the cluster service's code comes back as it is.
#include <deque>

#include "qdgl_exc.h"
#include "wygb.h"
#include "wyqd_clusapi.h"
#include "wyqd_ha_rpc_client.h"
#include "wyqd_state_family.h"
#include "wyqd_trace.h"

__attribute__((visibility("default"))) int qd_rs_state_changed(
    const std::deque<wygb_state_changed>& batch, wyqd_ha_rpc_client& connection) {
  wyqd_trace("Got called\n");
  try {
    wyqd_ha_rpc_client_request r(WYQD_CMD_RS_STATE_CHANGED, connection);
    r << static_cast<int>(batch.size());
    for (const wygb_state_changed& change : batch) change.stream_out(r);
    r.end_of_request();
    return wyqd_api_read_int(r);
  } catch (exc_t& e) {
    wyqd_trace("ERROR catch exc rc=%d\n", static_cast<int>(e.code));
    return static_cast<int>(e.code);
  } catch (...) {
    wyqd_trace("ERROR catch\n");
    return static_cast<int>(0x20000004u);
  }
}
