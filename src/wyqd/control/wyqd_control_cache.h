// wyqd_control_cache.h: the reply bytes of control codes already answered,
// per cluster object and control code; one cache per process.
//
// The control family answers a node or network-interface control from the
// cache when it holds (uuid, code), stores the group's answer after a
// forwarded control and flushes an object's entries after changing its
// properties.  The cache travels to a joining node inside the join stream
// (after the two managers, before the registry).
//
// Key order (the stream order): by code as signed integers, then by uuid
// over unsigned 16-bit units, a proper prefix first; uuids compare case by
// case ("ab" and "AB" are two keys).
//
// Stream form: the entry count (unsigned), then per entry UNI uuid, INT
// code, BIN bytes.  stream_in adds to what the cache holds; it stops early
// at an end of input or a null where bytes belong, keeping what it read; a
// value of a wrong kind throws its cast exception (entries read before it
// stay).
//
// Threads: every operation holds the cache's re-entrant lock for its whole
// run.  cache() is first called while the process is single-threaded.
// find of an absent key throws exc_assertion_failed_t "assertion failed:
// contains(uuid, code)" (or "contains(key)").
#pragma once

#include <map>

#include "qdgl_bytes.h"
#include "qdgl_input.h"
#include "qdgl_ntarray.h"
#include "qdgl_output.h"
#include "qdgl_sync.h"
#include "wytr.h"

struct wyqd_control_key {
  qdgl_ntarray_of<unsigned short, 0> uuid;
  int code = 0;

  wyqd_control_key() = default;
  wyqd_control_key(const unsigned short* u, int c) : uuid(u), code(c) {}

  bool operator==(const wyqd_control_key& o) const { return code == o.code && uuid == o.uuid; }
  bool operator<(const wyqd_control_key& o) const;
  bool is_same_uuid(const wyqd_control_key& o) const { return uuid == o.uuid; }
  bool is_same_uuid(const unsigned short* u) const { return uuid == u; }

  void stream_out(qdgl_output& out) const;
  // A UNI first value becomes uuid and the next value code; any other first
  // value leaves the key as it was (that one value consumed).
  void stream_in(qdgl_input& in);
};

qdgl_output& operator<<(qdgl_output& out, const wyqd_control_key& k);

class wyqd_control_cache : public wytr_class<0x61E0000u, 2048u, 0x68090000u, wyqd_control_cache> {
 public:
  using bytes = qdgl_refcounted_vector_of<unsigned char>;

  static wyqd_control_cache& cache();
  ~wyqd_control_cache();

  void insert(const unsigned short* uuid, int code, const unsigned char* data, int length);
  void insert(const unsigned short* uuid, int code, const bytes& data);
  bool contains(const unsigned short* uuid, int code);
  bool contains(const wyqd_control_key& key);
  bytes find(const unsigned short* uuid, int code);
  bytes find(const wyqd_control_key& key);
  void flush();
  void flush(const unsigned short* uuid);
  void stream_out(qdgl_output& out);
  void stream_in(qdgl_input& in);

 private:
  wyqd_control_cache() = default;
  bool contains_locked(const wyqd_control_key& key) const;

  qdgl_sync_lock_private lock_;
  std::map<wyqd_control_key, bytes> entries_;
};
