// wyrsgout.h: the offline notifications of a group that stops being owned
// on this node.  No Microsoft notification reports it, so these build the
// records (the sender stores them) and hand them to the state manager's
// notify_state_change; nothing here writes the hive.
//
//   wyrsgout_issue_group_offline_notification            the group {1, state 1}
//   wyrsgout_issue_group_resource_offline_notifications  unless the group is
//       stored offline (1): its resources not stored offline (3) {0, state 3}
//       in Contains order up to the first unreadable one, then the group
//
// Exported action names; the machine's name is the group UUID.  Both end
// with 0 and set no return event.
#pragma once

#include "wyrs_smact.h"

extern "C" {
int wyrsgout_issue_group_offline_notification(SmActionContext* ctx);
int wyrsgout_issue_group_resource_offline_notifications(SmActionContext* ctx);
}
