// Daemon domains and the per-group state of the broadcast service.
//
// The domain list holds the domains this daemon knows, the current one
// first, the ids it replaced after it, and always last the initial record
// that start-up creates (id 0xFFFF.Nil, one entry: the grovel group), which
// nothing here removes or edits.  Each record maps group numbers to this
// node's meta-groups (the records do not own them).
//
// pbs_create_group, pbs_delete_group and pbs_new_node set up, tear down and
// extend a meta-group's broadcast state; pbs_form_domain,
// pbs_new_domain_ID, pbs_delete_domain_ID and pbs_reinit follow the name
// server's domain changes; pbs_stamp_header stamps an outgoing header from a
// group's state; pbs_status writes every group's state to the log (and into
// a status query's answer while one is captured).
//
// Every operation returns 0 (pbs_stamp_header the header) and reports no
// failure: an absent old domain id or a kept id that is not listed leaves
// the list as it is (with the initial record).  Main thread only.
#pragma once

#include <cstdint>

#include "Identifiers.h"
#include "PBContainer.h"

class MGGroup;
class MGNodeInfo;

struct PBDomain {
  PBDomain* next;
  NodeId domainId;
  uint32_t numGroups;
  MGGroup** groups;
};

// The group leader's expectation for its latest broadcast.
enum EPBAckType : int32_t {
  kNotExpectingAcks = 0,
  kType4Broadcast = 1,
  kAckHack = 2,
  kInternalSync = 3
};

// Entries of the table of a formed or joined domain.
constexpr uint32_t kPBInitialDomainGroups = 16;

extern PBDomain* domainList;
// Set by pbs_form_domain and pbs_join_domain, cleared by pbs_init and
// pbs_reinit.
extern bool domainEstablished;

int pbs_create_group(MGGroup* group);
int pbs_delete_group(MGGroup* group);
// Deletes every timer, job and tracker that names the group (the trackers'
// sends go on, detached from it).  pbs_delete_group starts with it, and every
// MGGroup's destructor runs pbs_delete_group once the service is in use.
void pbs_cancel_group_jobs(MGGroup* group);
// The destructor's hook: pbs_delete_group.
void pbs_group_gone(MGGroup* group);
int pbs_new_node(MGGroup* group, MGNodeInfo* node);
int pbs_form_domain(MGGroup* nsMetaGroup, const NodeId* domainId);
// Joins the domain that the announcement (a broadcast of the name server's
// meta-group) names: a new current record, the group's marks from the
// announcement's HWM, the announcement kept in the recovery cache under it
// (one reference of its own).  Its acknowledgement is sent by the caller
// until the lazy acknowledgements exist.
int pbs_join_domain(MGGroup* nsMetaGroup, PBContainer* announcement);
// A new current record with the old one's groups (the old record stays).
// With a container (the name server's message that comes with the change):
// it is also kept in the name server's group's recovery cache under its
// HWM, the group's HWM moves on by one and the message is acknowledged at
// once.
int pbs_new_domain_ID(const NodeId* old_domain, const NodeId* new_domain, PBContainer* container);
int pbs_delete_domain_ID(const NodeId* keep_this_one);
int pbs_reinit();
void pbs_status();
PBMessageHeader* pbs_stamp_header(MGGroup* group, PBContainer* container, bool leaveSeqNumAlone);

// Start-up (pbs_init): the grovel group's state reset and the initial record.
void pbs_init_domains(MGGroup* grovel_group);
// The record of a domain id, or null.
PBDomain* pbs_find_domain(const NodeId& id);
// For tests: frees every record (the initial one too).
void pbs_domains_reset_for_test();
