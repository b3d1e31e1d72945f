// Decoding of the field-tagged part of protocol and subscription
// notifications into the records handed to callbacks, through the group's
// caches.  The decoders never read past a field or the part: such a field
// answers GVK_BAD_NOTIFICATION.
#include "gvk_internal.h"

namespace {

constexpr unsigned long kBadField = 0x0332001F;

namespace fl = kgs::field;

// Serves the trace, which runs before the id has been checked, so an unknown id must still give a
// printable string.
const char* field_name(int id) {
  switch (id) {
    case KGS_PROTOCOL_TOKEN_FIELD: return "KGS_PROTOCOL_TOKEN_FIELD";
    case KGS_PHASE_INFO_FIELD: return "KGS_PHASE_INFO_FIELD";
    case KGS_PROPOSING_PROVIDER_FIELD: return "KGS_PROPOSING_PROVIDER_FIELD";
    case KGS_WHATS_CHANGED_FIELD: return "KGS_WHATS_CHANGED_FIELD";
    case KGS_CURRENT_PROVIDERS_FIELD: return "KGS_CURRENT_PROVIDERS_FIELD";
    case KGS_CHANGING_PROVIDERS_FIELD: return "KGS_CHANGING_PROVIDERS_FIELD";
    case KGS_LEAVE_INFO_FIELD: return "KGS_LEAVE_INFO_FIELD";
    case KGS_EXPEL_INFO_FIELD: return "KGS_EXPEL_INFO_FIELD";
    case KGS_CURRENT_GROUP_STATE_FIELD: return "KGS_CURRENT_GROUP_STATE_FIELD";
    case KGS_PROPOSED_GROUP_STATE_FIELD: return "KGS_PROPOSED_GROUP_STATE_FIELD";
    case KGS_SOURCE_GROUP_STATE_FIELD: return "KGS_SOURCE_GROUP_STATE_FIELD";
    case KGS_PROVIDER_MESSAGE_FIELD: return "KGS_PROVIDER_MESSAGE_FIELD";
    case KGS_SUBSCRIPTION_SPECIAL_FIELD: return "KGS_SUBSCRIPTION_SPECIAL_FIELD";
    default: return "UNKNOWN_FIELD";
  }
}

// Gives the slot in a group's cache array, or -1 for an id whose data is not cached. decode_cached
// uses the result as an index without testing it, so its callers may pass only ids listed here;
// add_cached tests for -1 itself.
int cache_of(int id) {
  switch (id) {
    case KGS_CURRENT_PROVIDERS_FIELD: return CACHE_CURRENT_PROVIDERS;
    case KGS_CHANGING_PROVIDERS_FIELD: return CACHE_CHANGING_PROVIDERS;
    case KGS_LEAVE_INFO_FIELD: return CACHE_LEAVE_INFO;
    case KGS_EXPEL_INFO_FIELD: return CACHE_EXPEL_INFO;
    case KGS_CURRENT_GROUP_STATE_FIELD: return CACHE_CURRENT_STATE;
    case KGS_PROPOSED_GROUP_STATE_FIELD: return CACHE_PROPOSED_STATE;
    case KGS_SOURCE_GROUP_STATE_FIELD: return CACHE_SOURCE_STATE;
    case KGS_PROVIDER_MESSAGE_FIELD: return CACHE_PROVIDER_MESSAGE;
    default: return -1;
  }
}

// Makes the cache fit n units: false (cache left empty) when no block can
// be had.  A block of capacity below n, or of capacity 0, is replaced.
bool fit(grp_cache* c, int which, uint32_t n) {
  // A large enough block is reused in place, so a record handed out earlier is overwritten by the
  // next field of its kind. Otherwise the old block is freed first, and pointers into it are dead
  // from then on.
  if (c->buffer && c->capacity != 0 && static_cast<uint32_t>(c->capacity) >= n) return true;
  release_cache(c, which);
  size_t bytes = 0;
  int32_t capacity = 0;
  switch (which) {
    case CACHE_CURRENT_PROVIDERS:
    case CACHE_CHANGING_PROVIDERS:
      // Ten spare entries save allocations while a group grows: a list of 5 gets room for 15, and
      // the block is replaced only when a 16th entry arrives.
      capacity = static_cast<int32_t>(n + 10);
      bytes = sizeof(gvk_provider_list_t) + (n + 10) * sizeof(gvk_provider_t);
      break;
    case CACHE_LEAVE_INFO:
      capacity = static_cast<int32_t>(n + 10);
      bytes = sizeof(gvk_leave_list_t) + (n + 10) * sizeof(gvk_leave_entry_t);
      break;
    case CACHE_PROVIDER_MESSAGE:
      // Messages get twice their length and 8 bytes more, so 20 bytes reserve 48. The limit of
      // 0x3FFFFFF0 in decode_cached keeps this sum within int32_t.
      capacity = static_cast<int32_t>(2 * n + 8);
      bytes = sizeof(gvk_provider_message_t) + 2 * n + 8;
      break;
    // The expel record is the one kind with a second block, for its flag. The cache is set only
    // when both blocks exist, so a failure leaves it empty with nothing leaked. The capacity
    // counts flag bytes without the terminator, for which one more byte is allocated.
    case CACHE_EXPEL_INFO: {
      capacity = static_cast<int32_t>(n);
      auto* e = static_cast<gvk_expel_info_t*>(qdgs_os().malloc(sizeof(gvk_expel_info_t)));
      if (!e) return false;
      memset(e, 0, sizeof *e);
      e->gs_deactivate_flag = static_cast<char*>(qdgs_os().malloc(static_cast<int>(n + 1)));
      if (!e->gs_deactivate_flag) {
        qdgs_os().free(e);
        return false;
      }
      c->buffer = e;
      c->capacity = capacity;
      return true;
    }
    default:  // state values
      // State values get no slack. A value of length 0 leaves capacity 0, which the test at the
      // top never accepts, so the block is replaced by the next field of that kind.
      capacity = static_cast<int32_t>(n);
      bytes = sizeof(gvk_state_value_t) + n;
      break;
  }
  void* b = qdgs_os().malloc(static_cast<int>(bytes ? bytes : 1));
  if (!b) return false;
  memset(b, 0, bytes);
  c->buffer = b;
  c->capacity = capacity;
  return true;
}

// The unread bytes from p up to end. has() compares n with what is left instead of forming p + n,
// so a huge length cannot carry a pointer past the end, and a negative one is refused.
struct reader {
  char* p;
  char* end;
  bool has(long n) const { return n >= 0 && end - p >= n; }
};

// Decodes one cached field at r.p (head already checked): the cache's
// record, or null with *rc set.  *advance is the bytes the payload's own
// counts take.
void* decode_cached(int id, reader r, grp_info* group, long* advance, int* rc) {
  int which = cache_of(id);
  grp_cache* c = &group->cache[which];
  // The count word must lie inside the part before it is read. The comma expression stores the
  // error in *rc and returns null, so callers test the record first and then pass rc on.
  if (!r.has(fl::kEntries)) return *rc = GVK_BAD_NOTIFICATION, nullptr;
  uint32_t n = get32(r.p + fl::kCount);
  switch (id) {
    case KGS_CURRENT_PROVIDERS_FIELD:
    case KGS_CHANGING_PROVIDERS_FIELD:
    case KGS_LEAVE_INFO_FIELD: {
      long unit = id == KGS_LEAVE_INFO_FIELD ? fl::kLeaveEntrySize : kgs::kProviderIdSize;
      // The count is capped before it is multiplied by the entry size and before fit adds its
      // slack. As in the other branches, the checks come before fit, so a malformed field leaves
      // the cached record of the last good one untouched.
      if (n > 0x0FFFFFFF || !r.has(fl::kEntries + unit * n))
        return *rc = GVK_BAD_NOTIFICATION, nullptr;
      if (!fit(c, which, n)) return *rc = GVK_OUT_OF_MEMORY, nullptr;
      // The list records and the leave list have one shape: count, then a
      // pointer to the entries just behind the record.
      auto* list = static_cast<gvk_provider_list_t*>(c->buffer);
      list->gs_count = n;
      list->gs_providers = reinterpret_cast<gvk_provider_t*>(list + 1);
      // Entries are copied as raw bytes, which relies on the entry size in the notification being
      // no larger than the entry type fit used to size the block.
      memcpy(list->gs_providers, r.p + fl::kEntries, unit * n);
      *advance = fl::kEntries + unit * n;
      return list;
    }
    case KGS_EXPEL_INFO_FIELD: {
      if (!r.has(fl::kExpelFlag)) return *rc = GVK_BAD_NOTIFICATION, nullptr;
      // In this field the first word is the deactivate phase, not a count; n is then read again as
      // the length of the flag.
      uint32_t phase = n;
      n = get32(r.p + fl::kExpelFlagLength);
      // The upper limit keeps n + 1, the size fit asks for, within an int.
      if (n > 0x7FFFFFF0 || !r.has(fl::kExpelFlag + static_cast<long>(n)))
        return *rc = GVK_BAD_NOTIFICATION, nullptr;
      if (!fit(c, which, n)) return *rc = GVK_OUT_OF_MEMORY, nullptr;
      auto* e = static_cast<gvk_expel_info_t*>(c->buffer);
      e->gs_deactivate_phase = phase;
      e->gs_deactivate_flag_length = n;
      memcpy(e->gs_deactivate_flag, r.p + fl::kExpelFlag, n);
      // The terminator goes into the extra byte from fit and is not counted in
      // gs_deactivate_flag_length. A flag of length 0 becomes an empty string, not a null pointer.
      e->gs_deactivate_flag[n] = 0;
      *advance = fl::kExpelFlag + n;
      return e;
    }
    default: {  // state values and the provider message: length, bytes
      // A provider message is filled in through the state value type too, and extract_fields casts
      // the result back. Both records must therefore keep the same layout, a length followed by a
      // pointer to the bytes.
      if (n > 0x3FFFFFF0 || !r.has(fl::kValueBytes + static_cast<long>(n)))
        return *rc = GVK_BAD_NOTIFICATION, nullptr;
      if (!fit(c, which, n)) return *rc = GVK_OUT_OF_MEMORY, nullptr;
      auto* s = static_cast<gvk_state_value_t*>(c->buffer);
      s->gs_length = static_cast<int32_t>(n);
      // The bytes sit in the same block just behind the record, so freeing the record frees them
      // as well.
      s->gs_state = reinterpret_cast<char*>(s + 1);
      if (n) memcpy(s->gs_state, r.p + fl::kValueBytes, n);
      *advance = fl::kValueBytes + n;
      return s;
    }
  }
}

void trace_field(char* p, int id, int len) {
  if (!gvk_tracing(ID_DISPATCH_TIMED)) return;
  gvk_trace(ID_DISPATCH_TIMED, "PTR=%lx ID=%s, LEN=%d\n",
            static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)), field_name(id), len);
}

}  // namespace

// Walks the part field by field and hangs each result on the proposal. The pointers stored there
// lead into the group's caches: they hold until the next field of that kind is decoded or the
// caches are released, and the receiver must not free them. The length in a field's head is only
// traced here; the step to the next field comes from the payload's own counts.
int extract_fields(char* fields, gvk_proposal_t* proposal, grp_info* group, int length) {
  // A negative length is treated as an empty part, which answers 0 and leaves the proposal as it
  // was.
  reader r{fields, fields + (length > 0 ? length : 0)};
  while (r.p < r.end) {
    if (!r.has(fl::kData)) return GVK_BAD_NOTIFICATION;
    int id = static_cast<int16_t>(get16(r.p + fl::kId));
    trace_field(r.p, id, static_cast<int16_t>(get16(r.p + fl::kLength)));
    long advance = 0;
    int rc = 0;
    switch (id) {
      case KGS_PROTOCOL_TOKEN_FIELD:
        if (!r.has(fl::kData + kgs::kProtocolTokenSize)) return GVK_BAD_NOTIFICATION;
        // The token goes into the group record and not into the proposal; get_proto_info hands it
        // out from there.
        group->transient_token[0] = get32(r.p + fl::kData);
        group->transient_token[1] = get32(r.p + fl::kData + 4);
        advance = fl::kData + kgs::kProtocolTokenSize;
        break;
      // These three fields carry a single 32-bit word each and differ only in where it is stored.
      case KGS_PHASE_INFO_FIELD:
      case KGS_PROPOSING_PROVIDER_FIELD:
      case KGS_WHATS_CHANGED_FIELD: {
        if (!r.has(fl::kData + 4)) return GVK_BAD_NOTIFICATION;
        uint32_t w = get32(r.p + fl::kData);
        if (id == KGS_PHASE_INFO_FIELD)
          proposal->gs_phase_info = w;
        else if (id == KGS_PROPOSING_PROVIDER_FIELD)
          proposal->gs_proposed_by.gs_provider_id = static_cast<int32_t>(w);
        else
          proposal->gs_what_changed = w;
        advance = fl::kData + 4;
        break;
      }
      case KGS_CURRENT_PROVIDERS_FIELD:
      case KGS_CHANGING_PROVIDERS_FIELD:
      case KGS_LEAVE_INFO_FIELD:
      case KGS_EXPEL_INFO_FIELD:
      case KGS_CURRENT_GROUP_STATE_FIELD:
      case KGS_PROPOSED_GROUP_STATE_FIELD:
      case KGS_SOURCE_GROUP_STATE_FIELD:
      case KGS_PROVIDER_MESSAGE_FIELD: {
        void* rec = decode_cached(id, r, group, &advance, &rc);
        // decode_cached sets rc whenever it returns null. Fields decoded before the bad one stay
        // in the proposal, so after an error it may be partly filled.
        if (!rec) return rc;
        switch (id) {
          case KGS_CURRENT_PROVIDERS_FIELD:
            proposal->gs_current_providers = static_cast<gvk_provider_list_t*>(rec);
            break;
          case KGS_CHANGING_PROVIDERS_FIELD:
            proposal->gs_changing_providers = static_cast<gvk_provider_list_t*>(rec);
            break;
          case KGS_LEAVE_INFO_FIELD:
            proposal->gs_leave_info = static_cast<gvk_leave_list_t*>(rec);
            break;
          case KGS_EXPEL_INFO_FIELD:
            proposal->gs_expel_info = static_cast<gvk_expel_info_t*>(rec);
            break;
          case KGS_CURRENT_GROUP_STATE_FIELD:
            proposal->gs_current_state_value = static_cast<gvk_state_value_t*>(rec);
            break;
          case KGS_PROPOSED_GROUP_STATE_FIELD:
            proposal->gs_proposed_state_value = static_cast<gvk_state_value_t*>(rec);
            break;
          case KGS_SOURCE_GROUP_STATE_FIELD:
            proposal->gs_source_state_value = static_cast<gvk_state_value_t*>(rec);
            break;
          default: proposal->gs_provider_message = static_cast<gvk_provider_message_t*>(rec); break;
        }
        break;
      }
      // The size of an unknown field cannot be worked out here, so decoding ends. The answer is
      // still 0: what came before is kept and the rest of the part is left unread.
      default:
        gvk_log(kBadField, "Bad Field ID ptr=%d endptr=%d, *ptr=%lx\n",
                static_cast<int>(reinterpret_cast<uintptr_t>(r.p)),
                static_cast<int>(reinterpret_cast<uintptr_t>(r.end)),
                static_cast<unsigned long>(get32(r.p)));
        return 0;
    }
    // Each case that gets here has set advance to more than zero; a new case must do so too, or
    // the loop would never end.
    r.p += advance;
  }
  return 0;
}

// Does for subscriptions what extract_fields does for proposals, with fewer kinds of field and a
// stricter walk. Each payload is confined to the length in its head, and that length also gives
// the step. Provider lists and the state value belong to the group's caches, while special data
// belongs to the notification.
int extract_sub_fields(char* fields, gvk_subscription_notification_t* n, grp_info* group,
                       int length) {
  reader r{fields, fields + (length > 0 ? length : 0)};
  while (r.p < r.end) {
    if (!r.has(fl::kData)) return GVK_BAD_NOTIFICATION;
    int id = static_cast<int16_t>(get16(r.p + fl::kId));
    int len = static_cast<int16_t>(get16(r.p + fl::kLength));
    trace_field(r.p, id, len);
    // The length was read as a signed 16-bit number, so 0xFFFF arrives as -1. It is refused here
    // because a negative step would move the reader backwards.
    if (len < 0 || !r.has(fl::kData + static_cast<long>(len))) return GVK_BAD_NOTIFICATION;
    // The payload must lie inside the field its head declares.
    reader f{r.p, r.p + fl::kData + len};
    // Filled in only because decode_cached demands it; the step below uses len. If the head says
    // 20 bytes and the counts take up fewer, the remainder is skipped.
    long advance = 0;
    int rc = 0;
    switch (id) {
      case KGS_CURRENT_PROVIDERS_FIELD:
      case KGS_CHANGING_PROVIDERS_FIELD:
      case KGS_CURRENT_GROUP_STATE_FIELD: {
        void* rec = decode_cached(id, f, group, &advance, &rc);
        if (!rec) return rc;
        if (id == KGS_CURRENT_PROVIDERS_FIELD)
          n->gs_current_providers = static_cast<gvk_provider_list_t*>(rec);
        else if (id == KGS_CHANGING_PROVIDERS_FIELD)
          n->gs_changing_providers = static_cast<gvk_provider_list_t*>(rec);
        else
          n->gs_current_state_value = static_cast<gvk_state_value_t*>(rec);
        break;
      }
      // Special data has no cache. Each field gets a record and a data block of its own, which
      // free_special_data releases.
      case KGS_SUBSCRIPTION_SPECIAL_FIELD: {
        if (!f.has(fl::kSpecialData)) return GVK_BAD_NOTIFICATION;
        uint32_t count = get32(f.p + fl::kCount);
        if (count > 0x7FFFFFF0 || !f.has(fl::kSpecialData + static_cast<long>(count)))
          return GVK_BAD_NOTIFICATION;
        auto* s = static_cast<gvk_special_data_t*>(qdgs_os().malloc(sizeof(gvk_special_data_t)));
        if (!s) return GVK_OUT_OF_MEMORY;
        s->gs_length = count;
        s->gs_special_word = get32(f.p + fl::kSpecialWord);
        // At least one byte is requested, so that a null result means lack of memory even when
        // count is 0.
        s->gs_data = static_cast<char*>(qdgs_os().malloc(static_cast<int>(count ? count : 1)));
        if (!s->gs_data) {
          qdgs_os().free(s);
          return GVK_OUT_OF_MEMORY;
        }
        if (count) memcpy(s->gs_data, f.p + fl::kSpecialData, count);
        // An earlier special field is dropped only once its successor is complete, so a failed
        // allocation leaves the old one in place. The pointer must be null or a live record when
        // the notification comes in.
        free_special_data(n->gs_special_data);
        n->gs_special_data = s;
        break;
      }
      // Decoding also stops here although len is known: fields behind an unknown one are not read,
      // and the answer is 0.
      default:
        gvk_log(kBadField, "Bad Field ID ptr=%lx endptr=%lx, *ptr=%lx\n",
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(r.p)),
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(r.end)),
                static_cast<unsigned long>(get32(r.p)));
        return 0;
    }
    r.p += fl::kData + len;
  }
  return 0;
}

// Points the proposal at records kept from earlier notifications, for the fields named in the
// mask. Naming one that was just decoded does no harm, as extract_fields stored the same cache
// pointer. Nothing is copied, so the lifetime rule for cached records applies here too.
void add_cached(gvk_proposal_t* proposal, grp_info* group, unsigned fields) {
  // Field ids serve as mask bits, so each set bit is used directly as an id: a mask of 0x5 handles
  // ids 1 and 4. Bits above 0x1000 are ignored.
  for (unsigned bit = 1; bit <= 0x1000; bit <<= 1) {
    if (!(fields & bit)) continue;
    int which = cache_of(static_cast<int>(bit));
    // A provider message does have a cache but is turned away, so a message left from an earlier
    // notification is not presented again.
    if (which < 0 || bit == KGS_PROVIDER_MESSAGE_FIELD) {
      gvk_trace(ID_DISPATCH_TIMED, "Unexpected Field ID bit = %d(%0X)\n", bit, bit);
      continue;
    }
    // Null if no such field has been cached yet, and the proposal then gets a null pointer.
    void* b = group->cache[which].buffer;
    switch (bit) {
      case KGS_CURRENT_PROVIDERS_FIELD:
        proposal->gs_current_providers = static_cast<gvk_provider_list_t*>(b);
        break;
      case KGS_CHANGING_PROVIDERS_FIELD:
        proposal->gs_changing_providers = static_cast<gvk_provider_list_t*>(b);
        break;
      case KGS_LEAVE_INFO_FIELD: proposal->gs_leave_info = static_cast<gvk_leave_list_t*>(b); break;
      case KGS_EXPEL_INFO_FIELD: proposal->gs_expel_info = static_cast<gvk_expel_info_t*>(b); break;
      case KGS_CURRENT_GROUP_STATE_FIELD:
        proposal->gs_current_state_value = static_cast<gvk_state_value_t*>(b);
        break;
      case KGS_PROPOSED_GROUP_STATE_FIELD:
        proposal->gs_proposed_state_value = static_cast<gvk_state_value_t*>(b);
        break;
      // Only the source state can get here: the test above has removed uncached ids and the
      // provider message, and the other cached ids have their own cases.
      default: proposal->gs_source_state_value = static_cast<gvk_state_value_t*>(b); break;
    }
  }
}

// The data block goes first because its address is held in the record. Null is accepted, which
// extract_sub_fields needs for the first special field of a notification.
void free_special_data(gvk_special_data_t* data) {
  if (!data) return;
  qdgs_os().free(data->gs_data);
  qdgs_os().free(data);
}
