// The platform layer behind the client library's seam.
#include "qdgs_os.h"

#include <errno.h>
#include <unistd.h>

namespace {

// Fills the table of operations that the client library calls in place of the platform, and hands
// out the one shared copy by reference, so a test can replace an entry and later restore them all.
int platform_getcwd(char* buffer, size_t size) { return getcwd(buffer, size) ? 0 : errno; }

qdgs_os_ops platform_ops() {
  // The entries are matched by position, so their order must follow the fields of qdgs_os_ops;
  // swapping two of the same type, such as lock request and release, would still compile.
  return {qdpl_malloc,
          qdpl_free,
          qdpl_lock_private_new,
          qdpl_lock_private_req_block,
          qdpl_lock_private_rel,
          qdpl_lock_private_delete,
          qdpl_session_client_new,
          qdpl_session_delete,
          qdpl_outmsg_new,
          qdpl_outmsg_set_length,
          qdpl_write_block,
          qdpl_outmsg_delete,
          qdpl_read_block,
          qdpl_read_timed_block,
          qdpl_inmsg_delete,
          platform_getcwd};
}

qdgs_os_ops ops = platform_ops();

}  // namespace

qdgs_os_ops& qdgs_os() { return ops; }
void qdgs_reset_os() { ops = platform_ops(); }
