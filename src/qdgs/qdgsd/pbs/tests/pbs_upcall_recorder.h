// A recording stand-in for the layers above the broadcast service: every
// MG upcall and name-server hook call becomes one line "<call> <group>" (or
// "<call> <group> <node>") in Upcalls(); MGIncoming also keeps a copy of
// the message's header and payload.
#pragma once

#include <string>
#include <vector>

#include "PBContainer.h"

class MGGroup;

namespace pbs_test {

struct Delivered {
  std::string group;
  int source;
  PBMessageHeader header;
  std::string payload;
};

std::vector<std::string>& Upcalls();
std::vector<Delivered>& Deliveries();
// Registers the recorder as the meta-group layer's upcall table (also done
// when the test program starts).
void RegisterUpcallRecorder();
// Registers the recorder, clears both lists and installs the name-server
// hooks (and clears OnAcked).
void ResetUpcalls();
// Run by MGAcked after its line, when set.
inline void (*gOnAcked)(MGGroup* group) = nullptr;

}  // namespace pbs_test
