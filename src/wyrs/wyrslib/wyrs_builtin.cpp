// The builtin actions deliver and sync.  Not built yet: both fail with their
// error event, so a machine that names them goes on.
#include <errno.h>
#include <stdio.h>

#include "wyrs_engine.h"

namespace {
int not_built(SmActionContext* ctx, const char* event) {
  snprintf(ctx->return_data, sizeof ctx->return_data, "%d Not available.", ENOSYS);
  snprintf(ctx->return_event, sizeof ctx->return_event, "%s", event);
  return -1;
}
}  // namespace

int SM_BADeliver(SmActionContext* ctx) { return not_built(ctx, "DELIVER_ERROR"); }
int SM_BASync(SmActionContext* ctx) { return not_built(ctx, "SYNC_ERROR"); }
