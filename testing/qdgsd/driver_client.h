// The client side of the test driver's control channel (qdgsd_driver): one
// text command to the driver of this node (the instance directory of the
// calling process), one text reply back.
//
// A command is one line of words (see qdgsd_driver.cpp for the table); the
// reply begins with "ok" when the driver carried it out and with "error"
// otherwise.  Any thread; one call at a time per thread.
#pragma once

#include <cstring>
#include <string>

#include "qdpl_session.h"

namespace qdgsd_driver {

// The control channel's server name, unless QDGSD_DRIVER_CONTROL names another.
constexpr const char* kDefaultControlName = "qdgsd_driver";
// Longest command and reply, in bytes.
constexpr int kMaxCommand = 4096;
constexpr int kMaxReply = 64 * 1024;

enum class call_result { ok, unreachable, failed };

// Sends text to the named driver and waits at most timeout_ms for the
// reply.  unreachable: no driver serves the name; failed: the session broke
// or no reply came in time.
inline call_result command(const std::string& server, const std::string& text, std::string* reply,
                           int timeout_ms = 30000) {
  reply->clear();
  if (text.empty() || text.size() > static_cast<size_t>(kMaxCommand)) return call_result::failed;
  qdpl_session session;
  if (qdpl_session_client_new(&session, server.c_str(), 0, 0, 0) != 0)
    return call_result::unreachable;
  call_result result = call_result::failed;
  qdpl_outmsg out;
  void* data = nullptr;
  if (qdpl_outmsg_new(&out, session, static_cast<int>(text.size()), &data) == 0) {
    std::memcpy(data, text.data(), text.size());
    if (qdpl_write_block(out) == 0) {
      qdpl_inmsg in;
      void* bytes = nullptr;
      int length = 0;
      if (qdpl_read_timed_block(&in, session, &bytes, &length, nullptr, timeout_ms) == 0) {
        if (length > 0 && length <= kMaxReply) {
          reply->assign(static_cast<const char*>(bytes), static_cast<size_t>(length));
          result = call_result::ok;
        }
        qdpl_inmsg_delete(in);
      }
    }
    qdpl_outmsg_delete(out);
  }
  qdpl_session_delete(session);
  return result;
}

}  // namespace qdgsd_driver
