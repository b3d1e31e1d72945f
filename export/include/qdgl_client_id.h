// qdgl_client_id.h: the identity of a cluster service client, and the
// system's message texts of Windows error codes (compatibility build only).
//
// A qdgl_client_id is a UUID text naming the client process plus a
// connection number telling its connections apart.  getClientID() is the
// process identity (a fresh UUID, connection 0), built once on first use;
// getConnectionID() hands out 1, 2, ..., INT_MAX, then 1 again.
//
// Failures:
//   - qdgl_client_id(qdgl_input&) throws what the value reader throws (a
//     value of the wrong kind: the value's cast exception).
//   - stream_out never throws: it returns 0, or 0x206E0001 when writing
//     failed.
//   - getClientID throws exc_t::throw_w32_error's exception when no UUID
//     could be made.
//   - error_string never fails: a code without a message gives "".
//
// Threads: getClientID, getConnectionID and error_string may be called from
// any thread.  One identity object is used by one thread at a time.
//
// Order: identities are ordered by (UUID text, connection number), so they
// can be keys of ordered containers.
#pragma once

#include <string>

#include "qdgl_build.h"
#include "qdgl_input.h"
#include "qdgl_output.h"

#if defined(QDGL_BUILD_COMPAT)

QDGL_NAMESPACE_BEGIN

class qdgl_client_id {
 public:
  using uni_string = std::basic_string<unsigned short>;

  // Status that stream_out returns when writing failed.
  static constexpr int stream_out_failed = 0x206E0001;

  qdgl_client_id() : uuid_(), connection_(0) {}
  qdgl_client_id(const uni_string& uuid, int connection) : uuid_(uuid), connection_(connection) {}
  qdgl_client_id(const qdgl_client_id&) = default;
  qdgl_client_id& operator=(const qdgl_client_id&) = default;
  ~qdgl_client_id() = default;
  // Reads the UUID text (a UNI value) and the connection number (an int).
  explicit qdgl_client_id(qdgl_input& in);

  // Writes the UUID text as a UNI value, then the connection number.
  int stream_out(qdgl_output& out) const;

  uni_string get_UUID() const { return uuid_; }
  int get_connection_id() const { return connection_; }
  void set_connection_id(int connection) { connection_ = connection; }

  bool operator==(const qdgl_client_id& o) const {
    return uuid_ == o.uuid_ && connection_ == o.connection_;
  }
  bool operator<(const qdgl_client_id& o) const {
    if (uuid_ != o.uuid_) return uuid_ < o.uuid_;
    return connection_ < o.connection_;
  }

  // The process identity (same object for every call).
  static const qdgl_client_id& getClientID();
  // The next connection number.
  static int getConnectionID();

 private:
  uni_string uuid_;
  int connection_;
};

// The system's message text of a Windows error code, its line end
// included; at most 259 characters; "" when the code has no message.
std::basic_string<unsigned short> error_string(unsigned long code);

QDGL_NAMESPACE_END

#endif  // QDGL_BUILD_COMPAT
