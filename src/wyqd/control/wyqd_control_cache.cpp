// wyqd_control_cache.cpp: the control cache and its stream form.
#include "wyqd_control_cache.h"

#include "qdgl_exc.h"
#include "qdgl_utf.h"
#include "qdgl_value.h"
#include "wyqd_trace.h"

// Gives the map a strict order: equal keys reach the shared terminator and yield false both ways.
// For one code, "ab" sorts before "abc" because the third units compare as 0 against 'c'.
bool wyqd_control_key::operator<(const wyqd_control_key& o) const {
  if (code != o.code) return code < o.code;
  const unsigned short* a = uuid;
  const unsigned short* b = o.uuid;
  for (;; ++a, ++b) {
    if (*a != *b) return *a < *b;  // a proper prefix has 0 first
    // Must follow the inequality test. Tested first, the end of "ab" would answer false against
    // "abc" in both directions, and the map would take the two for one key.
    if (*a == 0) return false;
  }
}

void wyqd_control_key::stream_out(qdgl_output& out) const { out << qdgl_value(uuid) << code; }

void wyqd_control_key::stream_in(qdgl_input& in) {
  qdgl_value v;
  in >> v;
  if (!v.is_uni()) return;
  qdgl_value c;
  in >> c;
  uuid = v.as_uni();
  code = c.as_int();
}

qdgl_output& operator<<(qdgl_output& out, const wyqd_control_key& k) {
  k.stream_out(out);
  return out;
}

wyqd_control_cache& wyqd_control_cache::cache() {
  static wyqd_control_cache the_cache;
  return the_cache;
}

wyqd_control_cache::~wyqd_control_cache() {
  qdgl_sync_monitor hold(lock_);
  entries_.clear();
}

void wyqd_control_cache::insert(const unsigned short* uuid, int code, const unsigned char* data,
                                int length) {
  insert(uuid, code, bytes(data, length));
}

void wyqd_control_cache::insert(const unsigned short* uuid, int code, const bytes& data) {
  qdgl_sync_monitor hold(lock_);
  // A second insert for the same uuid and code replaces the earlier bytes.
  entries_[wyqd_control_key(uuid, code)] = data;
}

// The caller must hold lock_. This compares every entry with == instead of using the map's order,
// so its cost grows with the number of entries.
bool wyqd_control_cache::contains_locked(const wyqd_control_key& key) const {
  for (const auto& e : entries_)
    if (e.first == key) return true;
  return false;
}

bool wyqd_control_cache::contains(const unsigned short* uuid, int code) {
  qdgl_sync_monitor hold(lock_);
  if (contains_locked(wyqd_control_key(uuid, code))) return true;
  wyqd_trace("wyqd_control_cache (%s, %d) not found",
             static_cast<const char*>(qdgl_uni_to_qdgl_str(uuid)), code);
  return false;
}

bool wyqd_control_cache::contains(const wyqd_control_key& key) {
  qdgl_sync_monitor hold(lock_);
  if (contains_locked(key)) return true;
  wyqd_trace("wyqd_control_cache key not found");
  return false;
}

wyqd_control_cache::bytes wyqd_control_cache::find(const unsigned short* uuid, int code) {
  qdgl_sync_monitor hold(lock_);
  // contains takes lock_ again, which works only because the lock is re-entrant. Holding it from
  // here to the return keeps a flush from falling between the check and the lookup; without the
  // check, operator[] would add an empty entry for an absent key.
  if (!contains(uuid, code))
    throw exc_assertion_failed_t("wyqd_control_cache", __LINE__,
                                 "assertion failed: contains(uuid, code)");
  return entries_[wyqd_control_key(uuid, code)];
}

wyqd_control_cache::bytes wyqd_control_cache::find(const wyqd_control_key& key) {
  qdgl_sync_monitor hold(lock_);
  if (!contains(key))
    throw exc_assertion_failed_t("wyqd_control_cache", __LINE__, "assertion failed: contains(key)");
  return entries_[key];
}

void wyqd_control_cache::flush() {
  qdgl_sync_monitor hold(lock_);
  entries_.clear();
}

void wyqd_control_cache::flush(const unsigned short* uuid) {
  qdgl_sync_monitor hold(lock_);
  // Keys sort by code first, so one object's entries are not adjacent and the whole map is walked:
  // with (1, a), (1, b), (2, a), flushing a removes the first and the third.
  for (auto it = entries_.begin(); it != entries_.end();) {
    // Steps on before the erase, which invalidates only the erased iterator.
    auto here = it++;
    if (here->first.is_same_uuid(uuid)) entries_.erase(here);
  }
}

void wyqd_control_cache::stream_out(qdgl_output& out) {
  qdgl_sync_monitor hold(lock_);
  // The count and the entries are written under one hold of the lock, so they agree.
  out << static_cast<unsigned long>(entries_.size());
  for (const auto& e : entries_) out << e.first << qdgl_value(e.second);
}

void wyqd_control_cache::stream_in(qdgl_input& in) {
  qdgl_sync_monitor hold(lock_);
  qdgl_value count;
  in >> count;
  int n = count.as_int();
  wyqd_trace("Stream in %d cache entries", n);
  wyqd_control_key key;
  // A count of 0 or less reads no entries.
  for (int i = 0; i < n; ++i) {
    key.stream_in(in);
    qdgl_value b;
    in >> b;
    // When the input ends where a key belongs, key still holds the previous entry's values.
    // Leaving before the assignment keeps that entry's bytes from being overwritten.
    if (b.is_eoi() || b.is_null()) break;
    entries_[key] = b.as_bin();
  }
}
