// wyqd_ha_command.h: the header of every cluster service request and
// group proposal, the command codes by family and the result codes.  The
// one definition of the request protocol; the daemon, its tools and the
// cluster API library include it.
//
// Wire form of a request (values of the general library's text form):
//   1. INT command code   bits 0-15 operation, 16-23 family, bit 24
//                         WYQD_CMD_GROUP (all daemons vote), 25-31 zero
//   2. INT sequence number
//   3. UNI client UUID text   } qdgl_client_id's stream form
//   4. INT connection number  }
//   5. the family's arguments; then the RPC terminator (one NUL).
// Reply: INT result code (0 success), then the family's results.
//
// Reading: a first value that is null (end of input, end of line, an empty
// request) gives a header with the not-okay flag set and nothing more read;
// any other malformed value throws the value's cast exception.  operator>>
// leaves its target unchanged when the read throws.  The flag never goes
// on the wire.  Two headers are equal when command and sequence are.
//
// Threads: a header is a value; one thread uses an object at a time.
#pragma once

#include <stdint.h>

#include "qdgl_client_id.h"
#include "qdgl_input.h"
#include "qdgl_output.h"
#include "wyqd_requests.h"  // every command code, from wyqd_requests.def

// Bit of a group request.
constexpr int WYQD_CMD_GROUP = 0x01000000;

// Families (the command's third byte).
enum wyqd_family : int {
  WYQD_FAMILY_INTERNAL = 0x00,
  WYQD_FAMILY_QUERY = 0x01,
  WYQD_FAMILY_REGISTRY = 0x02,
  WYQD_FAMILY_CONTROL = 0x03,
  WYQD_FAMILY_STATE = 0x04,
  WYQD_FAMILY_NOTIFY = 0x05,
  WYQD_FAMILY_ACTION = 0x06,
  WYQD_FAMILY_CONFIG = 0x07,
  WYQD_FAMILY_CONNECT = 0x08,
  WYQD_FAMILY_COMM = 0x09,
};

inline int wyqd_family_of(int command) { return (command & 0xFF0000) >> 16; }
inline bool wyqd_is_group(int command) { return (command & WYQD_CMD_GROUP) != 0; }

// Result codes.
constexpr uint32_t WYQD_RC_INVALID_PARAMETER = 0x20000000u;
constexpr uint32_t WYQD_RC_NO_MEMORY = 0x20000001u;
constexpr uint32_t WYQD_RC_GENERAL_FAILURE = 0x20000004u;
constexpr uint32_t WYQD_RC_CONNECTION_NOT_FOUND = 0x20090005u;
constexpr uint32_t WYQD_RC_INVALID_COMMAND = 0x20650000u;
constexpr uint32_t WYQD_RC_INTERNAL_ERROR = 0x20650001u;
constexpr uint32_t WYQD_RC_SERVER_NOT_READY = 0x20650002u;
constexpr uint32_t WYQD_RC_STATE_READ_FAILED = 0x20660000u;
constexpr uint32_t WYQD_RC_STATE_WRITE_FAILED = 0x20660001u;
constexpr uint32_t WYQD_RC_MS_API_NULL = 0x206E0000u;
constexpr uint32_t WYQD_RC_UNKNOWN_EXCEPTION = 0x206E0001u;

class wyqd_ha_command {
 public:
  // Command 0, sequence 0, empty client id, flag clear.
  wyqd_ha_command();
  wyqd_ha_command(int command, int sequence, const qdgl_client_id& id);
  // Reads a whole header (see above).
  explicit wyqd_ha_command(qdgl_input& in);
  // Reads the rest of a header whose command the caller already read.
  wyqd_ha_command(int command, qdgl_input& in);

  int getCommand() const { return command_; }
  int getSequenceNo() const { return sequence_; }
  const qdgl_client_id& getClientID() const { return id_; }
  bool isConnectionOkay() const { return !not_okay_; }
  int getFamily() const { return wyqd_family_of(command_); }

  // Items 1 to 4 of the wire form.
  void stream_out(qdgl_output& out) const;

  bool operator==(const wyqd_ha_command& o) const {
    return command_ == o.command_ && sequence_ == o.sequence_;
  }

 private:
  void read_rest(qdgl_input& in);

  int command_;
  int sequence_;
  bool not_okay_;
  qdgl_client_id id_;
};

qdgl_output& operator<<(qdgl_output& out, const wyqd_ha_command& h);
qdgl_input& operator>>(qdgl_input& in, wyqd_ha_command& h);
