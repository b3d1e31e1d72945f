// qddg_: the views of an event's group record that the topology reporter
// prints: the member nodes of a node group, the id, leader, status and
// member adapters of an adapter group's new-group event.
//
// A view holds the record it shows and the output stream; it lives only
// while one event is printed, on the main thread.  Writing a view throws
// exc_postcondition_failed_t when the record's first member (or, for an
// adapter group, its id, leader or status) cannot be read.
#pragma once

#include "qdgl_output.h"
#include "qdts.h"

class qddg_group {
 public:
  qddg_group(Hb_Group& group, qdgl_output& out) : _group(group), _out(out) {}
  virtual ~qddg_group() = default;
  // The record shown (its iteration cursor moves while it is written).
  Hb_Group& record() const { return _group; }

 protected:
  Hb_Group& _group;
  qdgl_output& _out;
};

// A node group record (group type 0).
class qddg_node_group : public qddg_group {
 public:
  using qddg_group::qddg_group;
};

// An adapter group record (group type 1) and the event that delivered it:
// only a new-group event (4) is written.
class qddg_adapter_group : public qddg_group {
 public:
  qddg_adapter_group(Hb_Group& group, qdgl_output& out, int event)
      : qddg_group(group, out), _event(event) {}
  int event() const { return _event; }

 private:
  int _event;
};

// "Nodes:", then each member node's number on a line of its own.
qdgl_output& operator<<(qdgl_output& out, const qddg_node_group& g);
// For a new-group event: id, incarnation, status, leader, then the member
// adapters with their instance numbers; for any other event nothing.
qdgl_output& operator<<(qdgl_output& out, const qddg_adapter_group& g);
