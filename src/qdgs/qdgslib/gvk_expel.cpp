// gvk_expel: proposes that other providers of the group be taken out.
#include "gvk_internal.h"

namespace {

// Message id under which both the argument trace and the request itself are recorded.
constexpr uint32_t kId = ID_EXPEL;

// Runs before any argument has been checked, so it has to cope with a null request and a null
// provider array by itself. The count is printed as given, but at most 64 entries are read: a
// count of 100 shows entries 0 to 63.
void trace_args(int32_t token, const gvk_expel_request_t* r) {
  if (!gvk_tracing(kId)) return;
  gvk_trace(kId, "provider_token=%lx", static_cast<unsigned long>(token));
  if (!r) {
    gvk_trace(kId, "expel_info == NULL");
    return;
  }
  gvk_trace(
      kId,
      "expel_info = \n  gs_num_phases = %lx\n  gs_time_limit = %lx\n  gs_deactivate_phase = "
      "%lx\n  gs_deactivate_flag = %s\n",
      static_cast<unsigned long>(r->gs_num_phases), static_cast<unsigned long>(r->gs_time_limit),
      static_cast<unsigned long>(r->gs_deactivate_phase), make_ptr_safe(r->gs_deactivate_flag));
  gvk_trace(kId, "  expel_info.gs_expel_list = \n    expel_list.gs_count = %lx\n",
            static_cast<unsigned long>(r->gs_expel_list.gs_count));
  if (!r->gs_expel_list.gs_providers) {
    gvk_trace(kId, "    expel_info->gs_expel_list.gs_providers == NULL");
    return;
  }
  for (uint32_t i = 0; i < r->gs_expel_list.gs_count && i < 64; i++) {
    gvk_provider_t p = r->gs_expel_list.gs_providers[i];
    gvk_trace(kId,
              "    expelee[%lx] = \n      expelee->gs_instance_number = %lx\n      "
              "expelee->gs_node_number = %lx\n",
              static_cast<unsigned long>(i), static_cast<unsigned long>(p.gs_instance_number),
              static_cast<unsigned long>(p.gs_node_number));
  }
}

// Checks run from the general to the particular and nothing is sent until all have passed. The
// token is looked up before the request is tested for null, so a bad token with a null request
// answers with the token's error.
int32_t expel(int32_t token, const gvk_expel_request_t* r) {
  if (supplicant_version() < 2) {
    gvk_log(0x02320015, "The expel protocol is not supported in this version.\n");
    return GVK_UNSUPPORTED;
  }
  gvk_protocol_info info;
  int32_t rc = proposal_record(token, &info, "Provider token %ld not found by get_proto_info().\n");
  if (rc != GVK_OK) return rc;
  if (!r) return GVK_INVALID_ARGUMENT;
  // The flag is optional: null counts as length 0. At most 256 bytes are taken, so a longer flag
  // is cut there.
  long f = r->gs_deactivate_flag ? static_cast<long>(strnlen(r->gs_deactivate_flag, 256)) : 0;
  if (r->gs_num_phases != 1 && r->gs_num_phases != 2) {
    gvk_log(0x02320009, "Bad number of phases has been specified.\n");
    return GVK_INVALID_ARGUMENT;
  }
  // Zero passes for either number of phases. Phase 2 is refused for a one-phase proposal but
  // accepted for a two-phase one.
  if (r->gs_deactivate_phase < 0 || (r->gs_deactivate_phase > 1 && r->gs_num_phases == 1)) {
    gvk_log(0x02320019, "An invalid deactivate phase has been specified.\n");
    return GVK_BAD_DEACTIVATE_PHASE;
  }
  const gvk_provider_list_t& list = r->gs_expel_list;
  // The signed view refuses zero and also counts from 0x80000000 up, which turn negative.
  if (static_cast<int32_t>(list.gs_count) <= 0) {
    gvk_log(0x0232001B, "No providers to be expelled have been specified.\n");
    return GVK_INVALID_ARGUMENT;
  }
  long n = list.gs_count;
  namespace at = kgs::expel;
  long size = static_cast<long>(at::FlagAt(n) + at::kSpare) + f;
  // Testing the size here also bounds n before the pairwise scan below, whose cost grows with its
  // square.
  if (!list.gs_providers || size > kMaxBody) return GVK_INVALID_ARGUMENT;
  // Each provider is compared with those before it, so the later one of a pair is reported: for
  // ids 7, 9, 7 the match is found at i = 2, j = 0.
  for (long i = 1; i < n; i++) {
    for (long j = 0; j < i; j++) {
      if (list.gs_providers[i].gs_provider_id == list.gs_providers[j].gs_provider_id) {
        gvk_log(0x0232001C,
                "The same provider has been specified twice: Instance Number: %ld, Node Nu,ber: "
                "%ld\n",
                static_cast<long>(list.gs_providers[i].gs_instance_number),
                static_cast<long>(list.gs_providers[i].gs_node_number));
        return GVK_REPEATED_PROVIDER;
      }
    }
  }
  rc = send_body(KGS_EXPEL_MSG, size, [&](char* b) {
    fill_head(b, token, info.current_token, info.provider);
    put32(b + kgs::proposal::kPhases, r->gs_num_phases);
    put16(b + kgs::proposal::kTimeLimit, r->gs_time_limit);
    put32(b + at::kDeactivatePhase, static_cast<uint32_t>(r->gs_deactivate_phase));
    put32(b + at::kCount, static_cast<uint32_t>(n));
    for (long i = 0; i < n; i++)
      put32(b + at::kProviders + kgs::kProviderIdSize * i,
            static_cast<uint32_t>(list.gs_providers[i].gs_provider_id));
    // The length word goes ahead of the flag because the flag is sent without a terminator.
    put32(b + at::FlagLengthAt(n), static_cast<uint32_t>(f));
    if (f) memcpy(b + at::FlagAt(n), r->gs_deactivate_flag, f);
    // The two figures differ by kSpare, which is part of the size but is not written here.
    gvk_trace(kId, "Allocated %d bytes, used %d bytes\n", static_cast<int>(size),
              static_cast<int>(at::FlagAt(n) + f));
  });
  // Only a request that was sent marks the group as pending; after a failed send its flags stay as
  // they were.
  if (rc == GVK_OK) submit_proto_request(token);
  return rc;
}

}  // namespace

// The trace reads only the caller's arguments and so stays outside the locked call; expel runs
// inside it because it changes a group record that the whole library shares.
int32_t gvk_expel(int32_t provider_token, const gvk_expel_request_t* expel_info) {
  gvk_trace_entry(kId);
  trace_args(provider_token, expel_info);
  return gvk_locked_call(kId, [&] { return expel(provider_token, expel_info); });
}
