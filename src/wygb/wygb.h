// wygb: the status mapping library of the compatibility layer.
//
//  - wygb_rc_map: the system's 32-bit status codes as Win32 error codes, for
//    the cluster API library (SetLastError and its returned codes).
//  - error_message: the system's text of a Win32 error code, for error
//    traces of the cluster service and the cluster registry library.
//  - wygb_state_changed: one state change of one cluster object, the record
//    that resource services send to the cluster service in batches.
//
// Every function here is reentrant and may be called from any thread;
// records are values without locks, each used by one thread at a time.
#pragma once

#include <stdint.h>

#include "qdgl_input.h"
#include "qdgl_ntarray.h"
#include "qdgl_output.h"

extern "C" {
// The Win32 error code of a status code: an exact table first; then any
// other code with the failure bit 0x20000000 gives 31 (ERROR_GEN_FAILURE)
// and a code without it passes through unchanged.  Never fails.
uint32_t wygb_rc_map(uint32_t code);
}

// The system's message text of a Win32 error code, with the system's line
// end ("\r\n"); "" when the system has no text for the code.
qdgl_ntarray_of<unsigned short, 0> error_message(unsigned long code);

// One state change of one cluster object.  Comparisons look at the object
// UUID alone.  Text form: type (int), UUID (wide string), name (wide
// string), state (int), who stores (int), in the general library's value
// text form.
class wygb_state_changed {
 public:
  enum ObjectType : int32_t { Resource = 0, Group = 1, Node = 2, Network = 3, NetworkInterface = 4 };
  enum WhoStores : int32_t { ClusterServiceStores = 0, SenderStores = 1 };
  using wide = qdgl_ntarray_of<unsigned short, 0>;

  wygb_state_changed();
  wygb_state_changed(ObjectType type, const wide uuid = wide(), const wide name = wide(),
                     int state = -1, WhoStores who = SenderStores);
  // Reads the five fields; throws exc_t with status 0x20000004 when the
  // stream ends early or holds a value of another kind.
  explicit wygb_state_changed(qdgl_input& in);
  wygb_state_changed(const wygb_state_changed& other);
  wygb_state_changed& operator=(const wygb_state_changed& other);
  ~wygb_state_changed();

  ObjectType getObjectType() const { return type_; }
  wide getObjectUUID() const { return uuid_; }
  wide getObjectName() const { return name_; }
  int getState() const { return state_; }
  bool doesWYQDUpdateRegistry() const { return who_ == ClusterServiceStores; }

  void setObjectType(ObjectType type) { type_ = type; }
  void setObjectUUID(const wide& uuid) { uuid_ = uuid; }
  void setObjectName(const wide& name) { name_ = name; }
  void setState(int state) { state_ = state; }
  void setWYQDUpdateRegistry() { who_ = ClusterServiceStores; }

  bool operator==(const wygb_state_changed& o) const { return uuid_ == o.uuid_; }
  bool operator!=(const wygb_state_changed& o) const { return !(uuid_ == o.uuid_); }
  bool operator<(const wygb_state_changed& o) const { return uuid_ < o.uuid_; }
  bool operator>(const wygb_state_changed& o) const { return o.uuid_ < uuid_; }

  // Writes the record; 0, or 0x20000004 when writing failed (what was
  // written before the failure stays in the stream).
  int stream_out(qdgl_output& out) const;

 private:
  ObjectType type_;
  wide uuid_;
  wide name_;
  int32_t state_;
  WhoStores who_;
};
