// wyqd_ha_command.cpp: reading and writing the request header.
#include "wyqd_ha_command.h"

#include "qdgl_value.h"

wyqd_ha_command::wyqd_ha_command() : command_(0), sequence_(0), not_okay_(false), id_() {}

wyqd_ha_command::wyqd_ha_command(int command, int sequence, const qdgl_client_id& id)
    : command_(command), sequence_(sequence), not_okay_(false), id_(id) {}

// Delegating first sets all fields, so a null first value leaves command 0, sequence 0 and an
// empty id beside the flag.
wyqd_ha_command::wyqd_ha_command(qdgl_input& in) : wyqd_ha_command() {
  qdgl_value v;
  in >> v;
  if (v.is_null()) {
    not_okay_ = true;
    return;
  }
  command_ = v.as_int();
  read_rest(in);
}

// in must stand just past the command code, since the next value is taken as the sequence number.
wyqd_ha_command::wyqd_ha_command(int command, qdgl_input& in) : wyqd_ha_command() {
  command_ = command;
  read_rest(in);
}

void wyqd_ha_command::read_rest(qdgl_input& in) {
  qdgl_value v;
  in >> v;
  // A header that ends here keeps its command but has the flag set.
  if (v.is_null()) {
    not_okay_ = true;
    return;
  }
  sequence_ = v.as_int();
  id_ = qdgl_client_id(in);
}

void wyqd_ha_command::stream_out(qdgl_output& out) const {
  out << command_ << sequence_;
  id_.stream_out(out);
}

qdgl_output& operator<<(qdgl_output& out, const wyqd_ha_command& h) {
  h.stream_out(out);
  return out;
}

// A null first value does not throw, so h is then replaced by a header with the flag set.
qdgl_input& operator>>(qdgl_input& in, wyqd_ha_command& h) {
  wyqd_ha_command read(in);
  h = read;
  return in;
}
