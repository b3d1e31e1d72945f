/*
 * Learns how processes end from the kernel's netlink process events instead of waitpid, so a
 * watched pid need not be a child. The constructor fills the status map, subscribes and only then
 * starts the reader thread. The reader stores statuses in that map under the mutex and wakes
 * wait(), which reads them under the same mutex. When subscribing fails no thread starts and the
 * descriptor stays -1, which the destructor and wait() test first.
 */
#include "qdtest_exits.h"

#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace qdtest {

exit_watch::exit_watch(const std::vector<pid_t>& pids) {
  for (pid_t p : pids) status_[p] = -1;
  const int fd = ::socket(PF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR);
  if (fd < 0) {
    why_not_ = std::string("no process-events connector: ") + std::strerror(errno);
    return;
  }
  // A busy machine ends many processes: room for seconds of its events.
  const int room = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
  sockaddr_nl self{};
  self.nl_family = AF_NETLINK;
  self.nl_groups = CN_IDX_PROC;
  // The request to listen: a netlink header, the connector's header, the op.
  alignas(nlmsghdr) char listen[NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_cn_mcast_op))] = {};
  auto* header = reinterpret_cast<nlmsghdr*>(listen);
  header->nlmsg_len = sizeof listen;
  header->nlmsg_type = NLMSG_DONE;
  auto* message = static_cast<cn_msg*>(NLMSG_DATA(header));
  message->id.idx = CN_IDX_PROC;
  message->id.val = CN_VAL_PROC;
  message->len = sizeof(proc_cn_mcast_op);
  const proc_cn_mcast_op op = PROC_CN_MCAST_LISTEN;
  std::memcpy(message->data, &op, sizeof op);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
      ::send(fd, listen, sizeof listen, 0) != static_cast<ssize_t>(sizeof listen)) {
    why_not_ = std::string("cannot listen to process events (needs root): ") + std::strerror(errno);
    ::close(fd);
    return;
  }
  // Set before the thread starts, because the reader uses it without taking the mutex.
  fd_ = fd;
  reader_ = std::thread([this] { read_events(); });
}

exit_watch::~exit_watch() {
  if (fd_ < 0) return;
  {
    std::lock_guard<std::mutex> g(m_);
    stop_ = true;
  }
  // Joined before the close: the reader still polls the descriptor until it sees the stop flag.
  reader_.join();
  ::close(fd_);
}

void exit_watch::read_events() {
  alignas(nlmsghdr) char buf[16384];
  for (;;) {
    {
      std::lock_guard<std::mutex> g(m_);
      if (stop_) return;
    }
    pollfd p{fd_, POLLIN, 0};
    // The 100 ms limit brings the loop back to the stop check when no event comes.
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) {
      // The kernel dropped events, perhaps a watched end among them, so waiters are woken rather
      // than left to time out.
      if (errno == ENOBUFS) {
        std::lock_guard<std::mutex> g(m_);
        lost_ = true;
        cv_.notify_all();
      }
      continue;
    }
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_event))) continue;
      const auto* msg = static_cast<const cn_msg*>(NLMSG_DATA(h));
      proc_event e;  // the message places it 4-byte aligned only
      std::memcpy(&e, msg->data, sizeof e);
      if (e.what != proc_event::PROC_EVENT_EXIT) continue;
      // The thread group's end: its leader's, whose code is the process's.
      const pid_t pid = e.event_data.exit.process_pid;
      // A thread's end carries its own id: thread 501 of process 500 gives 501 and 500 and is
      // skipped.
      if (pid != e.event_data.exit.process_tgid) continue;
      std::lock_guard<std::mutex> g(m_);
      auto it = status_.find(pid);
      // The first status stays, so a later process with a reused pid cannot replace it.
      if (it == status_.end() || it->second != -1) continue;
      // Already in waitpid's form: exit code 7 arrives as 7 * 256 = 1792.
      it->second = static_cast<int>(e.event_data.exit.exit_code);
      cv_.notify_all();
    }
  }
}

int exit_watch::wait(pid_t pid, int timeout_ms) {
  if (fd_ < 0) return -1;
  std::unique_lock<std::mutex> g(m_);
  auto it = status_.find(pid);
  if (it == status_.end()) return -1;
  cv_.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return it->second != -1 || lost_; });
  return it->second;
}

std::string exit_watch::text(int status) {
  if (status == -1) return "unknown";
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

}  // namespace qdtest
