// qdtrcd: the trace keeper.  Started by trcOn; holds the trace buffer of its
// key open until trace is turned off, so that the buffer outlives the
// processes that write into it.
//
// It creates its event (named for the key and its own process id) first and
// stores its process id in the header last: once trcOn sees the id, the
// keeper is waiting and trcOff can wake it.
#include <fcntl.h>
#include <unistd.h>

#include "qdwin/errors.h"
#include "qdwin/kobj.h"
#include "qdwin/process.h"
#include "trc_internal.h"

namespace {

// Standard handles go to /dev/null rather than being closed, so that no
// later open of the keeper takes their numbers.
void quiet_standard_handles() {
  int fd = ::open("/dev/null", O_RDWR);
  if (fd < 0) return;
  for (int std_fd = 0; std_fd <= 2; ++std_fd)
    if (fd != std_fd) ::dup2(fd, std_fd);
  if (fd > 2) ::close(fd);
}

// Closes the buffer this keeper kept.  A buffer turned on again since then
// has another keeper, whose buffer must stay open.
void close_kept_buffer(int32_t me) {
  if (trcSemP() != 0) return;
  if (trcPtr && trc::load_keeper_pid(trcPtr) == me) trc::close_header(trcPtr);
  trcSemV();
}

}  // namespace

int main() {
  if (!trcAttach(0, 0, nullptr)) return 1;
  quiet_standard_handles();
  if (::chdir("/") != 0) {
    // Working directory stays; nothing depends on it.
  }
  const int32_t me = static_cast<int32_t>(qdwin::current_process_id());
  qdwin::handle ev = qdwin::create_event(trc::keeper_event_name(me).c_str(), true, false);
  if (!ev) return static_cast<int>(qdwin::get_last_error());
  trc::store_keeper_pid(trcPtr, me);

  uint32_t r = qdwin::wait(ev, qdwin::INFINITE);
  if (r != qdwin::WAIT_OBJECT_0) {
    uint32_t err = qdwin::get_last_error();
    close_kept_buffer(me);
    return static_cast<int>(err ? err : 1);
  }
  qdwin::close_handle(ev);
  close_kept_buffer(me);
  return 0;
}
