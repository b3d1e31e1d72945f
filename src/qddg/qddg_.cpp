// qddg_: writing the group views of an event's record (qddg_.h).
#include "qddg_.h"

#include "qddg.h"
#include "qddg_os.h"
#include "qdgl_exc.h"

namespace {

// A call of the topology client that must succeed.
void require(int rc) {
  // Every code except HB_SUCCESS throws, so a view may stop after part of its text is already in
  // the stream.
  if (rc != HB_SUCCESS)
    throw exc_postcondition_failed_t(__FILE__, __LINE__, "exc_postcondition_failed");
}

}  // namespace

// The first node is read through the replaceable call table and must exist; after it, any result
// but HB_SUCCESS ends the list.
qdgl_output& operator<<(qdgl_output& out, const qddg_node_group& g) {
  Hb_Group& group = g.record();
  out << "Nodes:" << kEol;
  short node = 0;
  require(qddg_os().hb_get_first_node(&group, &node));
  out << static_cast<int>(node) << kEol;
  while (hb_get_next_node(&group, &node) == HB_SUCCESS) out << static_cast<int>(node) << kEol;
  return out;
}

qdgl_output& operator<<(qdgl_output& out, const qddg_adapter_group& g) {
  // Other events return before the record is touched, so none of the calls below can throw for
  // them.
  if (g.event() != Hb_New_Group) return out;
  Hb_Group& group = g.record();
  Hb_Adapter_Id id{}, leader{}, member{};
  int status = 0;
  require(hb_get_group_id(&group, &id));
  out << "Group id:\t" << static_cast<int>(id.adapter) << kEol;
  out << "Incarnation:\t" << static_cast<unsigned>(id.value) << kEol;
  require(hb_get_group_leader_id(&group, &leader));
  require(hb_get_group_status(&group, &status));
  // Any status other than Hb_Group_Stable is shown as unstable.
  out << "Group status:\t" << (status == Hb_Group_Stable ? "Hb_Group_Stable" : "Hb_Group_Unstable")
      << kEol;
  out << "Group leader:\t" << static_cast<int>(leader.adapter) << kEol << kEol;
  out << "ADAPTER GROUP MEMBERS" << kEol << kEol << "Adapter id\tIncarnation" << kEol;
  require(hb_get_first_adapter(&group, &member));
  // The first member is already read, so it is printed before advancing; a group of one gives one
  // line.
  do {
    out << static_cast<int>(member.adapter) << "\t\t" << static_cast<unsigned>(member.value)
        << kEol;
  } while (hb_get_next_adapter(&group, &member) == HB_SUCCESS);
  return out;
}
