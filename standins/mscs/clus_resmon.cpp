/*
 * Runs resource monitor processes and carries messages between them and the object model over a
 * local socket. A first send launches the process and a thread for it, the accepting thread
 * matches the incoming connection to that process and flushes what was queued, and the monitor's
 * thread then reads reports and answers until the connection ends. The maps of monitors and of
 * waiting control calls are shared under one mutex, and one condition variable signals hellos,
 * answers and stopping. The events are called with that mutex free.
 */
#include "clus_resmon.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "clus_server.h"  // listen_local
#include "mscs/resmon_wire.h"
#include "qdwin/errors.h"
#include "qdwin/winproc.h"

namespace mscs {

using namespace qdwin;
namespace w = resmon_wire;

uint32_t monitor_host::start(const std::string& path, events ev) {
  // The events are stored before a thread exists that could call them, so they are read later
  // without the mutex.
  ev_ = std::move(ev);
  path_ = path;
  uint32_t rc = listen_local(path, &listen_fd_);
  if (rc != 0) return rc;
  acceptor_ = std::thread([this] { accept_loop(); });
  return 0;
}

// Marks the host as stopping under the mutex, wakes the threads and then joins them with the mutex
// free, because run() takes it again before it ends. A second call returns at once.
void monitor_host::stop() {
  std::vector<std::shared_ptr<monitor>> all;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (stopping_) return;
    stopping_ = true;
    for (auto& [n, m] : monitors_) all.push_back(m);
    for (auto& m : ended_) all.push_back(m);
    monitors_.clear();
    ended_.clear();
    for (auto& m : all) {
      // The flag ends a wait for the hello, and the shutdown ends a read that is blocking on the
      // connection.
      m->ended = true;
      if (m->fd >= 0) ::shutdown(m->fd, SHUT_RDWR);
    }
    cv_.notify_all();
  }
  // Shutdown wakes the accept call. The descriptor is closed only after the join, so the accepting
  // thread cannot meet a reused number.
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& m : all)
    if (m->thread.joinable()) m->thread.join();
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(path_.c_str());
    listen_fd_ = -1;
  }
}

// If the process cannot be created, pid stays 0 and the monitor is registered all the same. Its
// thread then skips the wait for the hello and goes straight to the clean-up, which reports the
// loss.
std::shared_ptr<monitor_host::monitor> monitor_host::launch(uint32_t n) {
  auto m = std::make_shared<monitor>();
  m->number = n;
  // Found beside clussvc, its command line begins with the program's name.
  process_handle p = create_process_argv({w::kProgram, "-monitor", std::to_string(n)}, nullptr, nullptr, 0);
  if (p != nullptr) {
    m->process = p;
    m->pid = process_id(p);
  }
  monitors_[n] = m;
  m->thread = std::thread([this, m] { run(m); });
  return m;
}

bool monitor_host::write_all(int fd, const std::string& msg) {
  size_t at = 0;
  while (at < msg.size()) {
    // Never blocks: a monitor that takes no more is ended.
    ssize_t n = ::send(fd, msg.data() + at, msg.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
    // A short send is continued from at. A full socket buffer gives an error here and counts as
    // failure, and MSG_NOSIGNAL turns a closed peer into an error instead of a signal.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += size_t(n);
  }
  return true;
}

void monitor_host::send(uint32_t n, uint32_t kind, const std::string& id, const std::string& more) {
  std::string fields;
  w::put_str(fields, id);
  fields += more;
  std::string msg = w::frame(kind, fields);
  std::lock_guard<std::mutex> l(mu_);
  if (stopping_) return;
  auto it = monitors_.find(n);
  std::shared_ptr<monitor> m = it == monitors_.end() ? launch(n) : it->second;
  // The set is updated before the message is written, so a resource whose open message could not
  // be delivered is still among the ids given to lost().
  if (kind == w::kOpen) m->open.insert(id);
  if (kind == w::kClose) m->open.erase(id);
  if (m->fd < 0) {
    m->queued.push_back(msg);
    return;
  }
  // Shut down and not closed, because the monitor's thread may be reading from the descriptor and
  // closes it itself.
  if (!write_all(m->fd, msg)) ::shutdown(m->fd, SHUT_RDWR);  // its thread ends it
}

uint32_t monitor_host::pid_of(uint32_t n) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = monitors_.find(n);
  return it == monitors_.end() || it->second->fd < 0 ? 0 : it->second->pid;
}

// Registers a numbered slot, sends the request and waits for run() to fill the slot. The wait
// releases the mutex, so reports and other calls go on meanwhile.
uint32_t monitor_host::control(uint32_t n, const std::string& id, bool type, uint32_t code, const std::string& in,
                               uint32_t room, std::string* out, uint32_t* bytes) {
  std::unique_lock<std::mutex> l(mu_);
  auto it = monitors_.find(n);
  if (stopping_ || it == monitors_.end() || it->second->fd < 0) return ERROR_INVALID_FUNCTION;
  uint32_t call = next_call_++;
  std::string fields;
  w::put_str(fields, id);
  w::put_u32(fields, call);
  w::put_u32(fields, type ? 1 : 0);
  w::put_u32(fields, code);
  w::put_str(fields, in);
  w::put_u32(fields, room);
  // The slot must exist before the request leaves, since run() drops an answer whose number it
  // does not find.
  calls_[call];
  if (!write_all(it->second->fd, w::frame(w::kControl, fields))) {
    calls_.erase(call);
    return ERROR_INVALID_FUNCTION;
  }
  cv_.wait_for(l, std::chrono::milliseconds(kControlLimitMs), [&] { return calls_[call].done || stopping_; });
  // Once the slot is erased, an answer that comes too late finds no entry and is ignored.
  answer a = calls_[call];
  calls_.erase(call);
  if (!a.done || a.out.size() > room) return ERROR_INVALID_FUNCTION;
  *out = a.out;
  *bytes = a.bytes;
  return a.status;
}

void monitor_host::accept_loop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::lock_guard<std::mutex> l(mu_);
      if (stopping_) return;
      if (errno == EMFILE || errno == ENFILE) continue;
      return;
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
      ::close(fd);
      continue;
    }
    // The hello, within the limit.
    timeval limit{kHelloLimitMs / 1000, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string buffered, body;
    uint32_t kind = 0;
    // Bytes after the hello are refused, because run() starts with an empty buffer of its own and
    // would never see them.
    if (!clus_wire::read_message(fd, buffered, &kind, &body) || kind != w::kHello || !buffered.empty()) {
      ::close(fd);
      continue;
    }
    w::reader r(body.data(), body.size());
    uint32_t n = r.u32();
    // Lifts the hello's time limit, since a monitor may stay silent for long between reports.
    timeval none{0, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    std::lock_guard<std::mutex> l(mu_);
    auto it = monitors_.find(n);
    if (!r.at_end() || stopping_ || it == monitors_.end() || it->second->fd >= 0 || it->second->ended ||
        it->second->pid == 0 || uint32_t(cred.pid) != it->second->pid) {
      ::close(fd);
      continue;
    }
    monitor& m = *it->second;
    m.fd = fd;
    // The queue is flushed under the mutex, so a send() from another thread cannot put its message
    // ahead of the older ones.
    for (const std::string& msg : m.queued)
      if (!write_all(fd, msg)) {
        ::shutdown(fd, SHUT_RDWR);
        break;
      }
    m.queued.clear();
    cv_.notify_all();
  }
}

// The life of one monitor: wait for the hello, read until the connection fails, then unregister,
// end the process and report the loss. Without a hello in time fd stays -1 and the reading loop is
// skipped.
void monitor_host::run(std::shared_ptr<monitor> m) {
  int fd = -1;
  {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait_for(l, std::chrono::milliseconds(kHelloLimitMs), [&] { return m->fd >= 0 || m->ended || m->pid == 0; });
    fd = m->fd;
  }
  std::string buffered;
  while (fd >= 0) {
    uint32_t kind = 0;
    std::string body;
    if (!clus_wire::read_message(fd, buffered, &kind, &body)) break;
    w::reader r(body.data(), body.size());
    if (kind == w::kAnswer) {
      // Skips the leading string; the reader must pass it to reach the call number.
      r.str();
      uint32_t call = r.u32(), status = r.u32(), bytes = r.u32();
      std::string output = r.str();
      std::lock_guard<std::mutex> l(mu_);
      auto c = calls_.find(call);
      if (!r.at_end() || c == calls_.end() || c->second.done) continue;
      c->second = {true, status, bytes, output};
      cv_.notify_all();
      continue;
    }
    if (kind != w::kReport || !ev_.report) continue;
    std::string id = r.str();
    int32_t state = int32_t(r.u32());
    uint32_t code = r.u32();
    if (r.at_end()) ev_.report(id, state, code);
  }
  std::vector<std::string> ids;
  bool stopping;
  {
    std::lock_guard<std::mutex> l(mu_);
    stopping = stopping_;
    m->ended = true;
    auto it = monitors_.find(m->number);
    // Compared by pointer, so that a newer monitor started under the same number is not removed.
    if (it != monitors_.end() && it->second == m) monitors_.erase(it);
    ids.assign(m->open.begin(), m->open.end());
    if (!stopping) {
      // Joined by a later end or by stop().
      for (auto e = ended_.begin(); e != ended_.end();)
        if ((*e)->ended && (*e)->fd == -2) {
          if ((*e)->thread.joinable()) (*e)->thread.join();
          e = ended_.erase(e);
        } else {
          ++e;
        }
      ended_.push_back(m);
    }
  }
  auto p = static_cast<process_handle>(m->process);
  if (p) {
    terminate_process(p, 1);
    wait_process(p, 10000);
    close_process(p);
    m->process = nullptr;
  }
  if (fd >= 0) ::close(fd);
  // Called after the process is gone and with the mutex free, so the handler may call send() and
  // thereby launch a successor.
  if (!stopping && ev_.lost) ev_.lost(m->number, ids);
  std::lock_guard<std::mutex> l(mu_);
  m->fd = -2;  // done: its thread may be joined
}

}  // namespace mscs
