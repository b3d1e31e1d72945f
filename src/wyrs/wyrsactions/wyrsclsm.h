// wyrsclsm.h: the cluster machine's actions (machine wyrsclsm, one per
// node, loaded last from "wyrsclsm.smd").  The cluster service hands it
// every request that changes the run state of a group, a resource or a
// node as a deferred event, "<reply handle> <arguments>"; the action
// checks what this node can check, answers at once when it must, else
// attaches a return-code record (wyrssm_rc.h) and hands the request to
// every node: a provider message "<EVENT> <target> <data> <rc text>" or a
// LOCK, UNLOCK, PAUSE or RESUME proposal "<object> <rc text>"
// (wyrssm_requests.h says what every node does with them).  The answer
// comes back as "RC", which wyrsclsm_handle_rc gives the requester once.
//
// Transitions (smd/wyrsclsm.smd):
//   from          event                         to           function
//   initializing  SUCCESS                       initialized  wyrsclsm_initialize
//   initializing  FAILURE                       failed       wyrsclsm_fail
//   initialized   SUCCESS                       waiting      wyrscfsm_notify_initialized
//   waiting       INITIALIZED                   running      (waitevent)
//   waiting, running  LOCAL_GROUP_START, _DELETE, _ONLINE, _MOVE, _OFFLINE,
//                 _FAILED, _RESET, _LOCK, _UNLOCK   the state of wyrsclsm_bcast_group_<x>
//                 LOCAL_NODE_PAUSE, _RESUME     wyrsclsm_bcast_node_pause, _resume
//                 LOCAL_RESOURCE_ONLINE, _OFFLINE, _FAIL
//                                               wyrsclsm_bcast_resource_online, _offline, _fail
//                 LOCAL_NODE_EVICT, LOCAL_RESOURCE_CHANGE_GROUP
//                                               wyrsclsm_unsupported
//                 RC                            wyrsclsm_handle_rc
//                 COLLIDE, COLLIDE_LOCK, _UNLOCK, _PAUSE, _RESUME
//                                               wyrsclsm_handle_collide, _collide_lock, ...
//                 NODEFAILED                    wyrsclsm_handle_nodefailed
//                 (each action SUCCESS -> running)
//   running       INITIALIZED                   (ignored)
//   any           SHUTDOWN                      shutdown -> quiesced  wyrsclsm_shutdown
//
// Answers given at once (rc = last error, text):
//   1     "Unsupported function"   evict, change group, an unlock of an unknown command
//   5050  "ERROR_CLUSTER_NODE_DOWN"         pause of a node that is not up
//   5058  "ERROR_CLUSTER_NODE_NOT_PAUSED"   resume of a node that is not paused
//   87    "Unknown Group Name "     online or move of a group this cluster lacks
//   5023  (its text)                move while a resource of the group is pending
//   87    "Unavailable Move Target "  the target's state cannot be read
//   70    "Target not available"    the target is not up
//   70    "Node not available"      no target and the owner is not up;
//                                   a resource's group owner is not up
//   1722  "Node not available"      the group has no owner
//   5013, 5041 "Error"              offline of a group without entry / not in sync
//   5007  "Error"                   a resource whose group cannot be found
//   87    "Error"                   a request too long to propose (8: no memory)
// Online, offline, move and the resource requests are recorded pending
// before their message goes out; a node failure answers them 5023.
//
// Every action runs on the machine's thread and sets SUCCESS (shutdown:
// QUIESCED); the pending list is shared with the dispatch thread.
#pragma once

#include "wyrs_smact.h"

extern "C" {
int wyrsclsm_initialize(SmActionContext* ctx);
int wyrsclsm_shutdown(SmActionContext* ctx);
int wyrsclsm_fail(SmActionContext* ctx);
int wyrsclsm_unsupported(SmActionContext* ctx);
int wyrsclsm_bcast_node_pause(SmActionContext* ctx);
int wyrsclsm_bcast_node_resume(SmActionContext* ctx);
int wyrsclsm_bcast_group_start(SmActionContext* ctx);
int wyrsclsm_bcast_group_delete(SmActionContext* ctx);
int wyrsclsm_bcast_group_online(SmActionContext* ctx);
int wyrsclsm_bcast_group_offline(SmActionContext* ctx);
int wyrsclsm_bcast_group_move(SmActionContext* ctx);
int wyrsclsm_bcast_group_failed(SmActionContext* ctx);
int wyrsclsm_bcast_group_reset(SmActionContext* ctx);
int wyrsclsm_bcast_group_lock(SmActionContext* ctx);
int wyrsclsm_bcast_group_unlock(SmActionContext* ctx);
int wyrsclsm_bcast_resource_online(SmActionContext* ctx);
int wyrsclsm_bcast_resource_offline(SmActionContext* ctx);
int wyrsclsm_bcast_resource_fail(SmActionContext* ctx);
int wyrsclsm_handle_rc(SmActionContext* ctx);
int wyrsclsm_handle_collide(SmActionContext* ctx);
int wyrsclsm_handle_collide_lock(SmActionContext* ctx);
int wyrsclsm_handle_collide_unlock(SmActionContext* ctx);
int wyrsclsm_handle_collide_pause(SmActionContext* ctx);
int wyrsclsm_handle_collide_resume(SmActionContext* ctx);
int wyrsclsm_handle_nodefailed(SmActionContext* ctx);
// The owner of the named group machine's record (a new number, freed
// with wyrssm_free_node), null without entry, record or owner.
int* wyrssm_get_group_owner(const char* name);
}
