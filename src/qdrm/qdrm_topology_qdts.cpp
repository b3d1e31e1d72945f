// The default topology seam: the topology client qdts.
#include <cstring>

#include "qdrm_seams.h"
#include "qdts.h"

namespace {

class qdts_topology final : public qdrm_topology {
 public:
  bool my_node(short* node, int* error) override {
    if (hb_get_my_node_number(node) == HB_SUCCESS) return true;
    *error = hb_get_errno();
    return false;
  }

  bool ip_route(short node, uint32_t addresses[11], short* count) override {
    unsigned char route[HB_ROUTE_BYTES];
    short n = 0;
    // A route without addresses counts as a failure, so on true the caller gets at least one
    // address; on false the outputs stay untouched.
    if (hb_read_ip_route(node, route, &n) != HB_SUCCESS || n <= 0) return false;
    if (n > HB_ROUTE_MAX_ADDRESSES) n = HB_ROUTE_MAX_ADDRESSES;
    std::memcpy(addresses, route, static_cast<size_t>(n) * 4);
    *count = n;
    return true;
  }

  // The addresses of the node's configured adapters.
  bool node_has_address(short node, uint32_t address) override {
    // Both are in-out: each next call goes on from the adapter and cursor the previous one left.
    short adapter = -1;
    int cursor = 0;
    int rc = hb_get_first_configured_adapter_in_node(node, &adapter, &cursor);
    // The count ends the walk even if the adapter list never reports its end.
    for (int i = 0; rc == HB_SUCCESS && adapter >= 0 && i < HB_MAX_ADAPTERS; ++i) {
      int a = 0;
      // An adapter whose address can't be read is passed over, not taken as the end.
      if (hb_get_adapter_address_by_number(adapter, &a) == HB_SUCCESS &&
          static_cast<uint32_t>(a) == address)
        return true;
      rc = hb_get_next_configured_adapter_in_node(node, &adapter, &cursor);
    }
    return false;
  }
};

}  // namespace

qdrm_topology* qdrm_topology_default() {
  static qdts_topology topology;
  return &topology;
}
