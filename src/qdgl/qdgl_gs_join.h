// What both group-services wrappers (core qdgl_gs and compatibility
// wygl_gs) ask of the client library: the liveness checks of their set-up,
// and their join request, a two-phase group without batching, default
// vote reject, no source group, no merge, voting phases limited to
// QDGL_GS_VOTING_PHASE_TIME_LIMIT seconds of the wrapper's timer base.
//
// The set-up holds every text and record the request points to, so it
// must outlive the gvk_join call it is handed to; it is not copied.  Any
// thread.
#pragma once

#include <stdint.h>

#include <algorithm>
#include <string>

#include "gvk.h"
#include "qdgl_gs_trc.h"

QDGL_NAMESPACE_BEGIN

// Ping checks every QDGL_GS_RESPONSIVENESS_PING_INTERVAL seconds, each
// answered within QDGL_GS_RESPONSIVENESS_TIME_LIMIT seconds; no counter.
inline gvk_responsiveness_t qdgl_gs_ping_checks(unsigned long seconds) {
  gvk_responsiveness_t r{};
  r.gs_responsiveness_type = GVK_PING_RESPONSIVENESS;
  r.gs_responsiveness_interval =
      static_cast<uint32_t>(QDGL_GS_RESPONSIVENESS_PING_INTERVAL * seconds);
  r.gs_responsiveness_response_time_limit =
      static_cast<gvk_time_limit_t>(QDGL_GS_RESPONSIVENESS_TIME_LIMIT * seconds);
  r.gs_counter_location = nullptr;
  r.gs_counter_length = 0;
  return r;
}

// The wrapper's callbacks of a member.
struct qdgl_gs_join_callbacks {
  gvk_n_phase_cb_t n_phase;
  gvk_approved_cb_t approved;
  gvk_rejected_cb_t rejected;
  gvk_announcement_cb_t announcement;
  gvk_merge_cb_t merge;
};

class qdgl_gs_join_setup {
 public:
  // Local names longer than the client library takes are cut.
  static constexpr size_t kLocalNameMax = 16;

  qdgl_gs_join_setup(const char* group_name, unsigned long seconds, int16_t instance,
                     const char* local_name, const qdgl_gs_join_callbacks& callbacks)
      : _group(group_name), _local(local_name) {
    _local.resize(std::min(_local.size(), kLocalNameMax));
    _attributes.gs_version = 1;
    _attributes.gs_sizeof_group_attributes = 40;
    _attributes.gs_client_version = 1;
    _attributes.gs_batch_control = GVK_NO_BATCHING;
    _attributes.gs_num_phases = GVK_N_PHASES;
    _attributes.gs_source_reflection_num_phases = GVK_ONE_PHASE;
    _attributes.gs_group_default_vote = GVK_VOTE_REJECT;
    _attributes.gs_merge_control = GVK_MERGE_DONT_CARE;
    _attributes.gs_time_limit = static_cast<uint16_t>(QDGL_GS_VOTING_PHASE_TIME_LIMIT * seconds);
    _attributes.gs_source_reflection_time_limit = QDGL_GS_NO_TIME_LIMIT;
    _attributes.gs_group_name = _group.data();
    _attributes.gs_source_group_name = _no_source;
    _request.gs_group_attributes = &_attributes;
    _request.gs_provider_instance_number = instance;
    _request.gs_provider_local_name = _local.data();
    _request.gs_n_phase_protocol_callback = callbacks.n_phase;
    _request.gs_protocol_approved_callback = callbacks.approved;
    _request.gs_protocol_rejected_callback = callbacks.rejected;
    _request.gs_protocol_announcement_callback = callbacks.announcement;
    _request.gs_protocol_merge_callback = callbacks.merge;
  }
  qdgl_gs_join_setup(const qdgl_gs_join_setup&) = delete;
  qdgl_gs_join_setup& operator=(const qdgl_gs_join_setup&) = delete;

  const gvk_join_request_t* request() const { return &_request; }

 private:
  std::string _group;
  std::string _local;
  char _no_source[1] = {0};
  gvk_group_attributes_t _attributes{};
  gvk_join_request_t _request{};
};

QDGL_NAMESPACE_END
