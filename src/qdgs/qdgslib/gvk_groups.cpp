// The table of group records: one record per joined or subscribed group,
// indexed by its token, recycled last freed first; and the report of the
// daemon's loss to every group.
#include "gvk_internal.h"

namespace {

// Empties a record for reuse but leaves token and next_free alone: a record keeps the same token
// for as long as it exists, and the free list is the caller's concern.
void clear_record(grp_info* g) {
  for (int i = 0; i < CACHE_COUNT; i++) release_cache(&g->cache[i], i);
  g->provider.gs_provider_id = 0;
  g->flags = 0;
  g->batch_control = 0;
  memset(g->current_token, 0, sizeof g->current_token);
  memset(g->transient_token, 0, sizeof g->transient_token);
  g->callbacks = {};
}

// Adds four slots. Only the index array is replaced; existing records stay where they are, so
// pointers to them remain valid. Both blocks are obtained before anything shared is changed, so a
// failure leaves the table as it was.
bool grow() {
  int slots = supplicant.group_count;
  auto** index = static_cast<grp_info**>(qdgs_os().malloc((slots + 4) * sizeof(grp_info*)));
  auto* block = static_cast<grp_info*>(qdgs_os().malloc(4 * sizeof(grp_info)));
  if (!index || !block) {
    qdgs_os().free(index);
    qdgs_os().free(block);
    return false;
  }
  memset(index, 0, (slots + 4) * sizeof(grp_info*));
  memset(block, 0, 4 * sizeof(grp_info));
  if (slots) memcpy(index, supplicant.group_index, slots * sizeof(grp_info*));
  qdgs_os().free(supplicant.group_index);
  supplicant.group_index = index;
  // Pushing from the last to the first makes tokens come out in rising order: growing from 4 slots
  // pushes 7, 6, 5, 4, and the next group gets token 4. The new index entries stay null until a
  // record is handed out.
  for (int i = 3; i >= 0; i--) {
    block[i].token = slots + i;
    block[i].provider.gs_provider_id = kUnknownProvider;
    block[i].flags = GRP_LEFT;
    block[i].next_free = supplicant.free_list;
    supplicant.free_list = &block[i];
  }
  supplicant.group_count = slots + 4;
  return true;
}

}  // namespace

void release_cache(grp_cache* cache, int which) {
  // The flag of an expel record is a separate block and must be freed while the record can still
  // be read. The other kinds keep their data in the one block.
  if (which == CACHE_EXPEL_INFO && cache->buffer)
    qdgs_os().free(static_cast<gvk_expel_info_t*>(cache->buffer)->gs_deactivate_flag);
  qdgs_os().free(cache->buffer);
  cache->buffer = nullptr;
  cache->capacity = 0;
}

// Takes the head of the free list, growing the table only when that list is empty, and returns the
// token, or -1 when memory runs out. The group starts out as joining, with a request pending.
int alloc_grp_info() {
  if (!supplicant.free_list && !grow()) return -1;
  grp_info* g = supplicant.free_list;
  supplicant.free_list = g->next_free;
  g->next_free = nullptr;
  supplicant.group_index[g->token] = g;
  g->provider.gs_provider_id = kUnknownProvider;
  g->flags = GRP_JOINING | GRP_REQUEST_PENDING;
  return g->token;
}

// Answers null for a token out of range and for a free slot alike, so callers need just one test.
grp_info* get_grp_info(int token) {
  if (token < 0 || token >= supplicant.group_count) return nullptr;
  return supplicant.group_index[token];
}

// Freed records go to the head of the list: after freeing 2 and then 5, the next group gets token
// 5. Freeing a token twice does nothing the second time, since its index entry is already null.
void free_grp_info(int token) {
  grp_info* g = get_grp_info(token);
  if (!g) return;
  clear_record(g);
  g->next_free = supplicant.free_list;
  supplicant.free_list = g;
  supplicant.group_index[token] = nullptr;
}

void free_all_groups() {
  for (int t = 0; t < supplicant.group_count; t++) free_grp_info(t);
}

// Walks by token and not by record, so a group may be freed during a walk without breaking it.
grp_info* next_grp_info(int token) {
  for (int t = token < 0 ? 0 : token + 1; t < supplicant.group_count; t++)
    if (supplicant.group_index[t]) return supplicant.group_index[t];
  return nullptr;
}

grp_info* first_grp_info() { return next_grp_info(-1); }

int store_join_callbacks(int token, const grp_callbacks* callbacks) {
  grp_info* g = get_grp_info(token);
  if (!g) return -1;
  g->callbacks = *callbacks;
  return 0;
}

int store_batch_attr(int token, gvk_batch_ctrl_t batch) {
  grp_info* g = get_grp_info(token);
  if (!g) return -1;
  g->batch_control = batch;
  return 0;
}

int store_subscribe_callback(int token, gvk_subscription_cb_t callback) {
  grp_info* g = get_grp_info(token);
  if (!g) return -1;
  g->callbacks.subscription = callback;
  return 0;
}

// Copies the tokens, provider and flags out, so the caller's view does not follow later changes. A
// group that has left or been removed counts as unknown, and info is then not written.
int get_proto_info(int token, gvk_protocol_info* info) {
  grp_info* g = get_grp_info(token);
  if (!g || (g->flags & (GRP_LEFT | GRP_REMOVED))) return -1;
  memcpy(info->current_token, g->current_token, sizeof g->current_token);
  memcpy(info->transient_token, g->transient_token, sizeof g->transient_token);
  info->provider = g->provider;
  info->flags = g->flags;
  return 0;
}

void submit_proto_request(int token) {
  if (grp_info* g = get_grp_info(token)) g->flags |= GRP_REQUEST_PENDING;
}

void submit_proto_vote(int token) {
  if (grp_info* g = get_grp_info(token)) g->flags &= ~GRP_VOTE_DUE;
}

// Drops the caches but keeps the slot, so the token is not given to another group until
// free_grp_info is called. The flags are replaced as a whole, and GRP_LEFT makes get_proto_info
// and kill_grp_info pass the record over.
void unsubscribe_grp_info(int token) {
  grp_info* g = get_grp_info(token);
  if (!g) return;
  for (int i = 0; i < CACHE_COUNT; i++) release_cache(&g->cache[i], i);
  g->provider.gs_provider_id = kUnknownProvider;
  g->flags = GRP_UNSUBSCRIBED | GRP_LEFT;
}

// Rearms kill_grp_info, which otherwise reports a loss only once.
void daemon_is_alive() { supplicant.daemon_lost = 0; }

bool kill_grp_info(uint32_t id) {
  if (supplicant.daemon_lost) return true;
  // Set before the first callback, because the lock is given up during callbacks and a second call
  // arriving then must return at once.
  supplicant.daemon_lost = 1;
  gvk_provider_list_t empty{0, nullptr};
  for (grp_info* g = first_grp_info(); g; g = next_grp_info(g->token)) {
    if (g->flags & (GRP_LEFT | GRP_DEATH_REPORTED)) continue;
    auto* cached = static_cast<gvk_provider_list_t*>(g->cache[CACHE_CURRENT_PROVIDERS].buffer);
    bool joining = (g->flags & GRP_JOINING) != 0;
    // The notification is a shared object, so it is cleared for each group to keep fields of the
    // previous one from showing through.
    memset(&notification, 0, sizeof notification);
    // A group with both callbacks hears only through the announcement. One with neither is not
    // told, but is freed with the others at the end.
    if (g->callbacks.announcement) {
      g->flags |= GRP_DEATH_REPORTED;
      gvk_announcement_notification_t& n = notification.announcement;
      n.gs_notification_type = GVK_ANNOUNCEMENT_NOTIFICATION;
      n.gs_provider_token = g->token;
      n.gs_summary_code = GVK_GROUP_SERVICES_HAS_DIED_HORRIBLY;
      n.gs_affected_providers = joining || !cached ? &empty : cached;
      // The callback and the reported mark are dealt with before unlocking, since the record may
      // change while the callback runs.
      gvk_announcement_cb_t cb = g->callbacks.announcement;
      uint32_t ends = gvk_unlock_for_callback(id);
      cb(&n);
      if (!gvk_relock(id, ends)) return false;
    } else if (g->callbacks.subscription) {
      g->flags |= GRP_DEATH_REPORTED;
      gvk_subscription_notification_t& n = notification.subscription;
      n.gs_notification_type = GVK_SUBSCRIPTION_NOTIFICATION;
      n.gs_subscriber_token = g->token;
      // The kind and the list filled in belong together: a joining subscriber gets an empty list
      // of current providers, any other gets the last known members as the changing ones.
      n.gs_subscription_kind = joining ? 0x188 : 0x184;
      if (joining)
        n.gs_current_providers = &empty;
      else
        n.gs_changing_providers = cached ? cached : &empty;
      gvk_subscription_cb_t cb = g->callbacks.subscription;
      uint32_t ends = gvk_unlock_for_callback(id);
      cb(&n);
      // Without the lock the shared table must not be touched, so the function leaves without
      // freeing anything.
      if (!gvk_relock(id, ends)) return false;
    }
  }
  // This releases the caches whose lists were just handed to callbacks, so a receiver must not
  // keep those pointers.
  free_all_groups();
  deinitialize();
  return true;
}

void print_grp_info() {
  uint32_t id = ID_INTERNAL;
  if (!gvk_tracing(id)) return;
  gvk_trace(id, "%d Groups Exist\n", supplicant.group_count);
  gvk_trace(id, "Active Groups:\n");
  // Boils a cache down to capacity, block address, count and data address, with zeros for the last
  // three when it is empty. The list argument must match the kind of cache, as it decides how the
  // block is read. Addresses are cut to the width of unsigned.
  auto words = [](const grp_cache& c, bool list) {
    struct w {
      int cap;
      unsigned buf;
      int n;
      unsigned data;
    } r{c.capacity, static_cast<unsigned>(reinterpret_cast<uintptr_t>(c.buffer)), 0, 0};
    if (c.buffer) {
      if (list) {
        auto* l = static_cast<gvk_provider_list_t*>(c.buffer);
        r.n = static_cast<int>(l->gs_count);
        r.data = static_cast<unsigned>(reinterpret_cast<uintptr_t>(l->gs_providers));
      } else {
        auto* s = static_cast<gvk_state_value_t*>(c.buffer);
        r.n = s->gs_length;
        r.data = static_cast<unsigned>(reinterpret_cast<uintptr_t>(s->gs_state));
      }
    }
    return r;
  };
  for (int t = 0; t < supplicant.group_count; t++) {
    grp_info* g = supplicant.group_index[t];
    if (!g) continue;
    gvk_trace(id, "index = %d provider_token = %d array_ptr = %x (size = %d)\n", t, g->token,
              static_cast<unsigned>(reinterpret_cast<uintptr_t>(g)),
              static_cast<int>(sizeof(grp_info)));
    gvk_trace(id, "provider=%d,%d protocol_token=%d,%d/%d,%d(current/transient),flags=%x\n",
              g->provider.gs_instance_number, g->provider.gs_node_number, g->current_token[0],
              g->current_token[1], g->transient_token[0], g->transient_token[1], g->flags);
    auto a = words(g->cache[CACHE_CURRENT_PROVIDERS], true);
    auto b = words(g->cache[CACHE_CHANGING_PROVIDERS], true);
    gvk_trace(id, "providers:curr[%d/%x/%d/%x] changing[%d/%x/%d/%x]\n", a.cap, a.buf, a.n, a.data,
              b.cap, b.buf, b.n, b.data);
    a = words(g->cache[CACHE_CURRENT_STATE], false);
    b = words(g->cache[CACHE_PROPOSED_STATE], false);
    gvk_trace(id, "state:curr[[%d/%x/%d/%x] changing[%d/%x/%d/%x]\n", a.cap, a.buf, a.n, a.data,
              b.cap, b.buf, b.n, b.data);
  }
  gvk_trace(id, "Free Groups:\n");
  // Tokens appear in the order in which alloc_grp_info will hand them out.
  for (grp_info* g = supplicant.free_list; g; g = g->next_free)
    gvk_trace(id, "provider_token=%d\n", g->token);
}
