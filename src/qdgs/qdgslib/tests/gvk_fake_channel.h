// A fake daemon channel for the client library's tests, over its seam
// (qdgs_os.h): a session read answers the block set in fake_channel::next,
// and every block the library writes is kept in fake_channel::written (its
// header and body).  Operations the fake does not replace stay the
// platform layer's.  start() makes the library initialised on it.
//
// The thread that calls the library only.
#pragma once

#include <string>
#include <vector>

#include "gvk_internal.h"

namespace fake_channel {

// The block the next read answers.
inline std::string next;
// The blocks written since the test last cleared them.
inline std::vector<std::string> written;

namespace detail {

// An outgoing block: its bytes and the length set.
struct out_block {
  std::string bytes;
  int length = 0;
};

inline qdpl_rc read(qdpl_inmsg* msg, qdpl_session, void** data, int* length, int*) {
  *msg = reinterpret_cast<qdpl_inmsg>(&next);
  *data = next.data();
  *length = static_cast<int>(next.size());
  return 0;
}
inline qdpl_rc read_timed(qdpl_inmsg* msg, qdpl_session s, void** data, int* length, int* b, int) {
  return read(msg, s, data, length, b);
}
inline qdpl_rc inmsg_delete(qdpl_inmsg) { return 0; }
inline qdpl_rc outmsg_new(qdpl_outmsg* msg, qdpl_session, int size, void** data) {
  auto* b = new out_block{std::string(static_cast<size_t>(size > 0 ? size : 1), '\0'), size};
  *data = b->bytes.data();
  *msg = reinterpret_cast<qdpl_outmsg>(b);
  return 0;
}
inline qdpl_rc set_length(qdpl_outmsg msg, int length) {
  reinterpret_cast<out_block*>(msg)->length = length;
  return 0;
}
inline qdpl_rc write(qdpl_outmsg msg) {
  auto* b = reinterpret_cast<out_block*>(msg);
  written.push_back(b->bytes.substr(0, static_cast<size_t>(b->length)));
  return 0;
}
inline qdpl_rc outmsg_delete(qdpl_outmsg msg) {
  delete reinterpret_cast<out_block*>(msg);
  return 0;
}

}  // namespace detail

// Puts the fake's reads and writes in the seam.
inline void install() {
  qdgs_os_ops& os = qdgs_os();
  os.read_block = detail::read;
  os.read_timed_block = detail::read_timed;
  os.inmsg_delete = detail::inmsg_delete;
  os.outmsg_new = detail::outmsg_new;
  os.outmsg_set_length = detail::set_length;
  os.write_block = detail::write;
  os.outmsg_delete = detail::outmsg_delete;
}

// An initialised library of version 2 on the fake channel with the given
// callbacks of the session, no groups and no blocks written.
inline void start(gvk_responsiveness_cb_t responsiveness, gvk_delayed_error_cb_t delayed_error,
                  gvk_query_cb_t query) {
  install();
  if (!qdpl_big_lock) qdgs_os().lock_new(&qdpl_big_lock);
  supplicant.callbacks = {responsiveness, delayed_error, query};
  supplicant.version = 2;
  supplicant.initialised = 1;
  daemon_is_alive();
  free_all_groups();
  written.clear();
}

}  // namespace fake_channel
