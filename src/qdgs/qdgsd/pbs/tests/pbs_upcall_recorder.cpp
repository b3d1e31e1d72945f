// The recording stand-in for the meta-group layer and the name server.
#include "pbs_upcall_recorder.h"

#include "MGGroup.h"
#include "MGNodeInfo.h"
#include "PBUpcalls.h"

namespace pbs_test {

std::vector<std::string>& Upcalls() {
  static std::vector<std::string> calls;
  return calls;
}

std::vector<Delivered>& Deliveries() {
  static std::vector<Delivered> d;
  return d;
}

namespace {
void Record(const char* call, MGGroup* g) {
  Upcalls().push_back(std::string(call) + " " + g->name.text());
}
void RecordMember(const char* call, MGGroup* g, MGNodeInfo* m) {
  Upcalls().push_back(std::string(call) + " " + g->name.text() + " " +
                      std::to_string(m->nodeId.nodeNumber));
}
}  // namespace

void ResetUpcalls() {
  RegisterUpcallRecorder();
  Upcalls().clear();
  gOnAcked = nullptr;
  Deliveries().clear();
  gPbsNameServerHooks.nodeIsVelk = [](MGGroup* g, MGNodeInfo* m) {
    RecordMember("NodeIsVelk", g, m);
  };
  gPbsNameServerHooks.nodeIsaPotatoe = [](MGGroup* g, MGNodeInfo* m) {
    RecordMember("NodeIsaPotatoe", g, m);
  };
}

}  // namespace pbs_test

using pbs_test::Record;

namespace {

void RecordIncoming(MGGroup* group, NodeNum source, PBContainer* message) {
  pbs_test::Deliveries().push_back({group->name.text(), source, *message->header(),
                                    std::string(message->payload(), message->payloadLength())});
  pbs_test::Upcalls().push_back(std::string("MGIncoming ") + group->name.text() + " " +
                                std::to_string(source));
  // Every delivered container names the node it was received from.
  if (message->sourceNode() != source)
    pbs_test::Upcalls().push_back("source node " + std::to_string(message->sourceNode()));
}
void RecordAcked(MGGroup* group) {
  Record("MGAcked", group);
  if (pbs_test::gOnAcked) pbs_test::gOnAcked(group);
}

}  // namespace

void pbs_test::RegisterUpcallRecorder() {
  PBMetaGroupUpcalls upcalls;
  upcalls.incoming = RecordIncoming;
  upcalls.sent = [](MGGroup* group) { Record("MGSent", group); };
  upcalls.acked = RecordAcked;
  upcalls.nacked = [](MGGroup* group) { Record("MGNacked", group); };
  upcalls.recovered = [](MGGroup* group) { Record("MGRecovered", group); };
  pbs_register_upcalls(upcalls);
}

// Registered as the program starts, so that a test that never resets the
// recorder still finds a table.
const bool gRecorderRegistered = (pbs_test::RegisterUpcallRecorder(), true);
