/*
 * Serves the cluster API to local clients over a Unix socket, with one thread for each connection.
 * A request is cut from the byte stream, decoded and checked in handle_request(), passed to the
 * object model, the notification hub or the registry, and answered with a framed status and
 * fields. Clients refer to objects and keys by numbers from a shared handle table, and a number
 * works only on the connection that got it. The mutex guards the tables of handles, connections
 * and threads and is not held during calls into the model or the hub. When a connection ends, its
 * handles and ports are closed with it.
 */
#include "clus_server.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>

#include "clus_proplist.h"
#include "qdwin/cluster.h"

namespace mscs {

using namespace qdwin;
namespace w = clus_wire;
using w::put_str;
using w::put_u32;
using w::reader;

namespace {

// A steady clock, so that a change of the system time neither shortens nor stretches a wait.
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A range test: it relies on the object kinds being numbered without foreign values between
// kResource and kNode.
bool is_object(uint32_t kind) { return kind >= w::kResource && kind <= w::kNode; }

}  // namespace

// On success the caller owns *fd and must close it and remove the socket file. On failure *fd is
// -1.
uint32_t listen_local(const std::string& path, int* fd) {
  *fd = -1;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The terminator must fit as well, hence >=. With the 108 bytes Linux has for sun_path, a path
  // of 107 bytes passes and one of 108 is refused.
  if (path.size() >= sizeof a.sun_path) return ERROR_FILENAME_EXCED_RANGE;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return ERROR_TOO_MANY_OPEN_FILES;
  ::unlink(path.c_str());
  // bind() refuses a path that already exists, which is why a socket file left by an earlier run
  // is unlinked first.
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 64) != 0) {
    ::close(s);
    return ERROR_ACCESS_DENIED;
  }
  *fd = s;
  return 0;
}

uint32_t clus_server::start(const std::string& path) {
  path_ = path;
  uint32_t rc = listen_local(path, &listen_fd_);
  if (rc != 0) return rc;
  acceptor_ = std::thread([this] { accept_loop(); });
  return 0;
}

// Ends the threads in a fixed order: first the acceptor, so that no connection is added any more,
// then the hub and the connections. Later calls return at once, without waiting for the first to
// finish.
void clus_server::stop() {
  if (stopping_.exchange(true)) return;
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(path_.c_str());
    listen_fd_ = -1;
  }
  // Comes before the joins, since a serving thread may be waiting in the hub for an event.
  hub_->close_all();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (auto& [c, fd] : conns_) ::shutdown(fd, SHUT_RDWR);
    // The threads are moved out and joined with the mutex free, because serve() takes it while
    // closing its handles and removing its connection.
    threads.swap(threads_);
  }
  for (std::thread& t : threads) t.join();
  std::lock_guard<std::mutex> l(mu_);
  // The serving threads have closed the handles of their connections by now; this sweep releases
  // keys that may still be in the table.
  for (auto& [h, e] : handles_)
    if (e.key) RegCloseKey(e.key);
  handles_.clear();
}

void clus_server::accept_loop() {
  while (!stopping_) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (stopping_) return;
      if (errno == EMFILE || errno == ENFILE) {
        // The waiting connection stays in the queue when descriptors run out, so accept would fail
        // again at once. The pause keeps the loop from spinning until some are freed.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      return;
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    // Serves only processes of the user this service runs as; the kernel supplies the peer's
    // identity, not the client.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
      ::close(fd);
      continue;
    }
    std::lock_guard<std::mutex> l(mu_);
    // Tested again under the mutex, so that no thread is added once stop() has begun.
    if (stopping_) {
      ::close(fd);
      return;
    }
    if (conns_.size() >= kMaxConnections) {
      ::close(fd);
      continue;
    }
    uint32_t conn = next_conn_++;
    // Registered before its thread starts, so that stop() can shut the connection down and serve()
    // finds its entry. The thread object stays in threads_ until stop() joins it, even if the
    // client leaves earlier.
    conns_[conn] = fd;
    threads_.emplace_back([this, fd, conn] { serve(fd, conn); });
  }
}

// Handles the requests of one connection strictly in turn. Bytes read beyond a request stay in
// buffered and are used before the socket is read again, so a client may send several requests
// without waiting.
void clus_server::serve(int fd, uint32_t conn) {
  std::string buffered;
  bool limited = false;  // SO_RCVTIMEO set to the read limit
  while (!stopping_) {
    uint32_t op = 0;
    std::string body;
    // A request begun must come whole within the read limit; an idle
    // connection may wait for its next request as long as it likes.
    bool bad = false;
    bool got = w::next_message(buffered, &op, &body, &bad);
    if (!got && !bad) {
      // The limit set for an earlier request that came in pieces must be lifted, or an idle client
      // would be cut off by it.
      if (limited) {
        timeval none{0, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
        limited = false;
      }
      char b[8192];
      ssize_t n = ::recv(fd, b, sizeof b, 0);
      if (n < 0 && errno == EINTR) continue;
      // Zero means that the peer closed or that stop() shut the socket down; both lead to the
      // clean-up below.
      if (n <= 0) break;
      buffered.append(b, size_t(n));
      got = w::next_message(buffered, &op, &body, &bad);
      if (!got && !bad) {
        // Whole seconds only: a part of kReadLimitMs below 1000 is dropped by the division.
        timeval limit{kReadLimitMs / 1000, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        limited = true;
        got = w::read_message(fd, buffered, &op, &body);
      }
    }
    if (!got) break;
    // Holds back requests on all connections while a hang is set. It comes before the request is
    // handled, so the request that sets the hang is itself answered without delay. The short
    // sleeps let stop() through.
    while (!stopping_ && now_ms() < hang_until_ms_.load())
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    reader r(body.data(), body.size());
    std::string fields;
    uint32_t status = handle_request(conn, op, r, fields);
    // Killed before the reply is sent, so the client sees its connection break instead of an
    // answer.
    if (op == w::kCrash) ::kill(::getpid(), SIGKILL);
    // The fields are sent whatever the status is, which lets a failing request still report, for
    // instance, the room it needs.
    std::string msg = w::frame(status, fields);
    size_t at = 0;
    while (at < msg.size()) {
      ssize_t n = ::send(fd, msg.data() + at, msg.size() - at, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      at += size_t(n);
    }
    if (at < msg.size()) break;
  }
  // Handles and ports go first, while the connection is still registered. The entry is erased and
  // the descriptor closed under one lock, so stop() cannot shut down a reused number.
  close_connection(conn);
  std::lock_guard<std::mutex> l(mu_);
  conns_.erase(conn);
  ::close(fd);
}

// Takes over key, which is closed with the handle.
uint32_t clus_server::add_handle(uint32_t conn, uint32_t kind, const std::string& id, HKEY key) {
  std::lock_guard<std::mutex> l(mu_);
  uint32_t h;
  // Zero is never handed out, since requests use it for no handle. After 0xFFFFFFFF the counter
  // goes to 1, and numbers still in use are skipped.
  do {
    h = next_handle_++;
    if (next_handle_ == 0) next_handle_ = 1;
  } while (h == 0 || handles_.count(h));
  handles_[h] = {conn, kind, id, key};
  return h;
}

// A handle of another connection or kind is treated as if it did not exist. The entry is copied
// out so that the caller can go on without the mutex.
bool clus_server::find(uint32_t conn, uint32_t h, uint32_t kind, handle* out) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = handles_.find(h);
  if (it == handles_.end() || it->second.conn != conn || it->second.kind != kind) return false;
  *out = it->second;
  return true;
}

// Like find(), but takes whichever object kind the handle has; cluster and key handles are looked
// up by their own kinds.
bool clus_server::find_object(uint32_t conn, uint32_t h, handle* out) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = handles_.find(h);
  if (it == handles_.end() || it->second.conn != conn || !is_object(it->second.kind)) return false;
  *out = it->second;
  return true;
}

uint32_t clus_server::close_handle(uint32_t conn, uint32_t h) {
  handle e;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = handles_.find(h);
    if (it == handles_.end() || it->second.conn != conn) return ERROR_INVALID_HANDLE;
    // The entry leaves the table before its key is closed, so of two calls with the same number
    // only one can close the key. The rest runs with the mutex free.
    e = it->second;
    handles_.erase(it);
  }
  // The hub is told a name along with the number: the path for a key, otherwise what name_of()
  // supplies, with the id kept when it writes nothing.
  std::string name = e.id;
  if (e.key) RegCloseKey(e.key);
  else if (is_object(e.kind) || e.kind == w::kCluster) model_->name_of(e.kind, e.id, &name);
  hub_->handle_closed(h, name);
  return 0;
}

void clus_server::close_connection(uint32_t conn) {
  // Numbers are collected first because close_handle() takes the mutex itself and erases from the
  // table being walked.
  std::vector<uint32_t> mine;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (auto& [h, e] : handles_)
      if (e.conn == conn) mine.push_back(h);
  }
  for (uint32_t h : mine) close_handle(conn, h);
  hub_->close_owned(conn);
}

// Decodes one request, appends reply fields to out and returns the status. The cases read their
// fields in wire order, check that the body held exactly these, then resolve handles and only then
// call the model, so a malformed request changes nothing. A new case should keep that order.
uint32_t clus_server::handle_request(uint32_t conn, uint32_t op, reader& r, std::string& out) {
  // Also false when reading ran past the end of the body, so a short text left by a failed read is
  // not accepted.
  auto bounded = [&](const std::string& s, size_t max) { return r.ok() && s.size() <= max; };
  auto done = [&] { return r.at_end(); };
  handle e, other;
  // The cluster or an object handle of this connection.
  auto any = [&](uint32_t h, handle* to) {
    // Tries the object kinds first, then the cluster, and leaves *to with the entry that matched.
    if (find_object(conn, h, to)) return true;
    return find(conn, h, w::kCluster, to);
  };
  switch (op) {
    case w::kOpenCluster:
      if (!done()) return ERROR_INVALID_PARAMETER;
      // The cluster handle has an empty id, as there is just one cluster to refer to.
      put_u32(out, add_handle(conn, w::kCluster, "", nullptr));
      return 0;
    case w::kClose: {
      uint32_t h = r.u32();
      if (!done()) return ERROR_INVALID_PARAMETER;
      return close_handle(conn, h);
    }
    case w::kGetInformation: {
      std::string name;
      uint32_t rc = model_->information(&name);
      if (rc != 0) return rc;
      put_str(out, name);
      put_u32(out, 4);     // major
      put_u32(out, 0);     // minor
      put_u32(out, 1381);  // build
      put_str(out, "Mervox");
      put_str(out, "Simulated MSCS 1.0");
      return 0;
    }
    case w::kSetClusterName: {
      std::string name = r.str();
      if (!done() || !bounded(name, w::kMaxName)) return ERROR_INVALID_PARAMETER;
      return model_->set_cluster_name(name);
    }
    case w::kGetQuorum: {
      std::string res, path;
      uint32_t size = 0;
      uint32_t rc = model_->quorum(&res, &path, &size);
      if (rc != 0) return rc;
      put_str(out, res);
      put_str(out, path);
      put_u32(out, size);
      return 0;
    }
    case w::kSetQuorum: {
      uint32_t h = r.u32();
      std::string path = r.str();
      uint32_t size = r.u32();
      if (!done() || !bounded(path, w::kMaxPath)) return ERROR_INVALID_PARAMETER;
      if (!find(conn, h, w::kResource, &e)) return ERROR_INVALID_HANDLE;
      return model_->set_quorum(e.id, path, size);
    }
    case w::kSetNetworkPriority:
    case w::kSetGroupNodeList: {
      // Only the node list starts with a group handle. It is read here to keep the wire order but
      // looked up after the list.
      uint32_t group = op == w::kSetGroupNodeList ? r.u32() : 0;
      uint32_t n = r.u32();
      // The count is bounded before the loop, so a huge number in a short request is refused at
      // once.
      if (!r.ok() || n > w::kMaxList) return ERROR_INVALID_PARAMETER;
      uint32_t kind = op == w::kSetGroupNodeList ? w::kNode : w::kNetwork;
      std::vector<std::string> ids;
      for (uint32_t i = 0; i < n; ++i) {
        uint32_t h = r.u32();
        if (!r.ok()) return ERROR_INVALID_PARAMETER;
        // One bad handle refuses the whole list; the model is called only when the complete list
        // was resolved.
        if (!find(conn, h, kind, &e)) return ERROR_INVALID_HANDLE;
        ids.push_back(e.id);
      }
      if (!done()) return ERROR_INVALID_PARAMETER;
      if (op == w::kSetNetworkPriority) return model_->set_network_priority(ids);
      if (!find(conn, group, w::kGroup, &e)) return ERROR_INVALID_HANDLE;
      return model_->set_group_nodes(e.id, ids);
    }
    case w::kEnum: {
      uint32_t h = r.u32(), type = r.u32();
      if (!done()) return ERROR_INVALID_PARAMETER;
      if (!any(h, &e)) return ERROR_INVALID_HANDLE;
      std::vector<std::pair<uint32_t, std::string>> items;
      uint32_t rc = model_->enumerate(e.kind, e.id, type, &items);
      if (rc != 0) return rc;
      put_u32(out, uint32_t(items.size()));
      for (auto& [t, name] : items) {
        put_u32(out, t);
        put_str(out, name);
      }
      return 0;
    }
    case w::kOpenObject: {
      uint32_t kind = r.u32();
      std::string name = r.str();
      if (!done() || !bounded(name, w::kMaxName) || !is_object(kind)) return ERROR_INVALID_PARAMETER;
      std::string id;
      uint32_t rc = model_->open(kind, name, &id);
      if (rc != 0) return rc;
      // The handle stores the id that the model returned, not the name the client sent, and later
      // requests pass that id on.
      put_u32(out, add_handle(conn, kind, id, nullptr));
      return 0;
    }
    case w::kCreateGroup: {
      std::string name = r.str();
      if (!done() || !bounded(name, w::kMaxName)) return ERROR_INVALID_PARAMETER;
      std::string id;
      uint32_t rc = model_->create_group(name, &id);
      if (rc != 0) return rc;
      put_u32(out, add_handle(conn, w::kGroup, id, nullptr));
      return 0;
    }
    case w::kCreateResource: {
      uint32_t g = r.u32();
      std::string name = r.str(), type = r.str();
      uint32_t flags = r.u32();
      if (!done() || !bounded(name, w::kMaxName) || !bounded(type, w::kMaxName)) return ERROR_INVALID_PARAMETER;
      if (!find(conn, g, w::kGroup, &e)) return ERROR_INVALID_HANDLE;
      std::string id;
      uint32_t rc = model_->create_resource(e.id, name, type, flags, &id);
      if (rc != 0) return rc;
      // A handle is added only after the model has succeeded, so a failed creation leaves nothing
      // for the client to close.
      put_u32(out, add_handle(conn, w::kResource, id, nullptr));
      return 0;
    }
    case w::kCreateResourceType: {
      std::string name = r.str(), display = r.str(), dll = r.str();
      uint32_t looks = r.u32(), is = r.u32();
      if (!done() || !bounded(name, w::kMaxName) || !bounded(display, w::kMaxName) || !bounded(dll, w::kMaxPath))
        return ERROR_INVALID_PARAMETER;
      return model_->create_type(name, display, dll, looks, is);
    }
    case w::kDelete: {
      uint32_t h = r.u32();
      if (!done()) return ERROR_INVALID_PARAMETER;
      if (!find_object(conn, h, &e)) return ERROR_INVALID_HANDLE;
      // The handle stays in the table after the object is removed, and the client still has to
      // close it.
      return model_->remove(e.kind, e.id);
    }
    case w::kDeleteResourceType: {
      std::string name = r.str();
      if (!done() || !bounded(name, w::kMaxName)) return ERROR_INVALID_PARAMETER;
      return model_->remove_type(name);
    }
    case w::kGetState: {
      uint32_t h = r.u32();
      if (!done()) return ERROR_INVALID_PARAMETER;
      if (!find_object(conn, h, &e)) return ERROR_INVALID_HANDLE;
      // Sent as unsigned: a state of -1 travels as 0xFFFFFFFF and must be turned back into a
      // signed number by the client.
      int32_t st = -1;
      std::string node, group;
      uint32_t rc = model_->state(e.kind, e.id, &st, &node, &group);
      if (rc != 0) return rc;
      put_u32(out, uint32_t(st));
      put_str(out, node);
      put_str(out, group);
      return 0;
    }
    case w::kSetName: {
      uint32_t h = r.u32();
      std::string name = r.str();
      if (!done() || !bounded(name, w::kMaxName)) return ERROR_INVALID_PARAMETER;
      if (!find_object(conn, h, &e)) return ERROR_INVALID_HANDLE;
      return model_->set_name(e.kind, e.id, name);
    }
    case w::kAction: {
      uint32_t h = r.u32(), action = r.u32(), node = r.u32();
      if (!done()) return ERROR_INVALID_PARAMETER;
      if (!find_object(conn, h, &e)) return ERROR_INVALID_HANDLE;
      std::string node_id;
      // Zero means that no node was named, and the model then gets an empty node id.
      if (node != 0) {
        if (!find(conn, node, w::kNode, &other)) return ERROR_INVALID_HANDLE;
        node_id = other.id;
      }
      return model_->act(e.kind, e.id, action, node_id);
    }
    case w::kChangeGroup:
    case w::kResourceNode:
    case w::kDependency: {
      uint32_t h = r.u32(), h2 = r.u32();
      // A group change carries two handles and no third number. Reading one anyway would fail the
      // test for the end of the body.
      uint32_t how = op == w::kChangeGroup ? 0 : r.u32();
      if (!done()) return ERROR_INVALID_PARAMETER;
      // The second handle must be of the kind that fits the request: a group, a node, or for a
      // dependency another resource.
      uint32_t kind2 = op == w::kChangeGroup ? w::kGroup : op == w::kResourceNode ? w::kNode : w::kResource;
      if (!find(conn, h, w::kResource, &e) || !find(conn, h2, kind2, &other)) return ERROR_INVALID_HANDLE;
      if (op == w::kChangeGroup) return model_->change_group(e.id, other.id);
      if (op == w::kResourceNode) return model_->resource_node(e.id, other.id, how != 0);
      uint32_t can = 0;
      uint32_t rc = model_->dependency(e.id, other.id, how, &can);
      // Value 2 is the one that asks a question, so the reply has a field only then.
      if (rc == 0 && how == 2) put_u32(out, can);
      return rc;
    }
    case w::kGetId: {
      uint32_t h = r.u32();
      if (!done()) return ERROR_INVALID_PARAMETER;
      if (!find_object(conn, h, &e)) return ERROR_INVALID_HANDLE;
      std::string id;
      uint32_t rc = model_->object_id(e.kind, e.id, &id);
      if (rc == 0) put_str(out, id);
      return rc;
    }
    case w::kGetNetworkName: {
      uint32_t h = r.u32();
      if (!done()) return ERROR_INVALID_PARAMETER;
      if (!find(conn, h, w::kResource, &e)) return ERROR_INVALID_HANDLE;
      std::string name;
      uint32_t rc = model_->network_name(e.id, &name);
      if (rc == 0) put_str(out, name);
      return rc;
    }
    case w::kGetNetInterface: {
      std::string node = r.str(), network = r.str();
      if (!done() || !bounded(node, w::kMaxName) || !bounded(network, w::kMaxName)) return ERROR_INVALID_PARAMETER;
      std::string name;
      uint32_t rc = model_->net_interface(node, network, &name);
      if (rc == 0) put_str(out, name);
      return rc;
    }
    case w::kControl: {
      uint32_t kind = r.u32(), h = r.u32();
      std::string type = r.str();
      uint32_t code = r.u32();
      std::string in = r.str();
      uint32_t room = r.u32();
      if (!done() || !bounded(type, w::kMaxName) || !bounded(in, w::kMaxData)) return ERROR_INVALID_PARAMETER;
      // A resource type is addressed by its name and needs no handle; for the other kinds the id
      // from the handle replaces the name.
      std::string id = type;
      if (kind != w::kResourceType) {
        // The kind comes from the client, so is_object() keeps it from passing the number of a
        // cluster or key handle here.
        if (!find(conn, h, kind, &e) || !is_object(kind)) return ERROR_INVALID_HANDLE;
        id = e.id;
      }
      std::string data;
      uint32_t bytes = 0, rc = 0;
      // The client's figure is capped, so that it cannot ask for an answer larger than kMaxData.
      const uint32_t bounded_room = room > w::kMaxData ? uint32_t(w::kMaxData) : room;
      // A DLL's resource or type answers first; else (or when it refuses)
      // the cluster's own answer.
      if (!model_->dll_control(kind, id, code, in, bounded_room, &data, &bytes, &rc))
        rc = model_->control(kind, id, code, in, bounded_room, &data, &bytes);
      // These statuses carry fields although two of them are not 0. With ERROR_MORE_DATA the byte
      // count lets the client call again with enough room.
      if (rc == 0 || rc == ERROR_MORE_DATA || rc == ERROR_RESOURCE_PROPERTIES_STORED) {
        put_u32(out, bytes);
        put_str(out, data);
      }
      return rc;
    }
    case w::kGetKey: {
      uint32_t h = r.u32();
      std::string type = r.str();
      uint32_t sam = r.u32();
      if (!done() || !bounded(type, w::kMaxName)) return ERROR_INVALID_PARAMETER;
      std::string path;
      uint32_t rc;
      // A type name asks for that type's key and needs a cluster handle. Without one, the key of
      // the object or cluster behind the handle is opened.
      if (!type.empty()) {
        if (!find(conn, h, w::kCluster, &e)) return ERROR_INVALID_HANDLE;
        rc = model_->key_path(w::kResourceType, type, &path);
      } else {
        if (!any(h, &e)) return ERROR_INVALID_HANDLE;
        rc = model_->key_path(e.kind, e.id, &path);
      }
      if (rc != 0) return rc;
      HKEY k = nullptr;
      rc = RegOpenKeyExA(model_->root(), path.c_str(), 0, sam, &k);
      if (rc != 0) return rc;
      // The path is kept as the handle's id, because the model's registry calls and the
      // notifications work with it as well as with the open key.
      put_u32(out, add_handle(conn, w::kKey, path, k));
      return 0;
    }
    case w::kRegCreate:
    case w::kRegOpen: {
      uint32_t h = r.u32();
      std::string sub = r.str();
      uint32_t options = op == w::kRegCreate ? r.u32() : 0;
      uint32_t sam = r.u32();
      if (!done() || !bounded(sub, w::kMaxPath)) return ERROR_INVALID_PARAMETER;
      if (!find(conn, h, w::kKey, &e)) return ERROR_INVALID_HANDLE;
      HKEY k = nullptr;
      uint32_t disposition = 0;
      // Creating goes through the model, which is also given the path, while opening changes
      // nothing and goes straight to the registry.
      uint32_t rc = op == w::kRegCreate ? model_->reg_create(e.key, e.id, sub, options, sam, &k, &disposition)
                                        : RegOpenKeyExA(e.key, sub.c_str(), 0, sam, &k);
      if (rc != 0) return rc;
      // Joins the parent's path and the subkey without a stray separator: A and B give A\B, an
      // empty parent gives B, and an empty subkey gives A.
      std::string path = e.id.empty() ? sub : sub.empty() ? e.id : e.id + "\\" + sub;
      put_u32(out, add_handle(conn, w::kKey, path, k));
      if (op == w::kRegCreate) put_u32(out, disposition);
      return 0;
    }
    case w::kRegDeleteKey:
    case w::kRegDeleteValue: {
      uint32_t h = r.u32();
      std::string name = r.str();
      if (!done() || !bounded(name, w::kMaxPath)) return ERROR_INVALID_PARAMETER;
      if (!find(conn, h, w::kKey, &e)) return ERROR_INVALID_HANDLE;
      // As with creating a key, changes go through the model together with the path of the key
      // they apply to.
      return op == w::kRegDeleteKey ? model_->reg_delete_key(e.key, e.id, name)
                                    : model_->reg_delete_value(e.key, e.id, name);
    }
    case w::kRegEnumKey: {
      uint32_t h = r.u32(), index = r.u32();
      if (!done()) return ERROR_INVALID_PARAMETER;
      if (!find(conn, h, w::kKey, &e)) return ERROR_INVALID_HANDLE;
      char name[1024];
      // Goes in as the size of the buffer and comes back as the length without the terminator,
      // which is why the string is built from exactly chars bytes.
      DWORD chars = sizeof name;
      FILETIME t{};
      uint32_t rc = RegEnumKeyExA(e.key, index, name, &chars, nullptr, nullptr, nullptr, &t);
      if (rc != 0) return rc;
      put_str(out, std::string(name, chars));
      put_u32(out, t.dwLowDateTime);
      put_u32(out, t.dwHighDateTime);
      return 0;
    }
    case w::kRegSetValue: {
      uint32_t h = r.u32();
      std::string name = r.str();
      uint32_t type = r.u32();
      std::string data = r.str();
      if (!done() || !bounded(name, w::kMaxName) || !bounded(data, w::kMaxData)) return ERROR_INVALID_PARAMETER;
      if (!find(conn, h, w::kKey, &e)) return ERROR_INVALID_HANDLE;
      return model_->reg_set_value(e.key, e.id, name, type, data);
    }
    case w::kRegQueryValue: {
      uint32_t h = r.u32();
      std::string name = r.str();
      // The flag with tells whether the client wants the data or just the type and size.
      uint32_t room = r.u32(), with = r.u32();
      if (!done() || !bounded(name, w::kMaxName)) return ERROR_INVALID_PARAMETER;
      if (!find(conn, h, w::kKey, &e)) return ERROR_INVALID_HANDLE;
      // Queried by wide name, so that text data comes back in wide form; wide_bytes() adds the
      // terminator the call needs.
      std::string wname = wide_bytes(name);
      // One query into the caller's room: the data, or 234 with the size.
      DWORD type = 0, size = with ? DWORD(std::min<size_t>(room, w::kMaxData)) : 0;
      std::string data(size, '\0');
      uint32_t rc = RegQueryValueExW(e.key, reinterpret_cast<const wchar_t*>(wname.data()), nullptr, &type,
                                     with ? reinterpret_cast<BYTE*>(data.data()) : nullptr, &size);
      // No data is sent here. The size is the one the value needs, so the client can repeat the
      // request with that much room.
      if (rc == ERROR_MORE_DATA) {
        put_u32(out, type);
        put_u32(out, size);
        return rc;
      }
      if (rc != 0) return rc;
      // Without a buffer the size is still reported below, but the data field goes out empty.
      data.resize(with ? size : 0);
      put_u32(out, type);
      put_u32(out, size);
      put_str(out, data);
      return 0;
    }
    case w::kRegEnumValue: {
      uint32_t h = r.u32(), index = r.u32(), name_room = r.u32(), room = r.u32(), with = r.u32();
      if (!done()) return ERROR_INVALID_PARAMETER;
      if (!find(conn, h, w::kKey, &e)) return ERROR_INVALID_HANDLE;
      wchar_t name[1024];
      DWORD chars = 1024, type = 0, size = 0;
      // A first call without a data buffer gets the name, type and size, from which the next lines
      // decide whether the caller's room is enough.
      uint32_t rc = RegEnumValueW(e.key, index, name, &chars, nullptr, &type, nullptr, &size);
      if (rc != 0) return rc;
      std::string data;
      // chars leaves out the terminator, so a name of 5 units needs room for 6. The data size
      // matters only if the client asked for the data.
      bool fits = chars + 1 <= name_room && (!with || size <= room);
      if (fits && with) {
        data.assign(size, '\0');
        // Set again because the first call replaced the capacity with the length of the name.
        chars = 1024;
        rc = RegEnumValueW(e.key, index, name, &chars, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size);
        if (rc != 0) return rc;
        // Cut to what the second call delivered, in case the value became shorter between the two.
        data.resize(size);
      }
      put_str(out, utf8_of_wide(name, chars));
      put_u32(out, type);
      put_u32(out, size);
      put_str(out, data);
      // Even when it does not fit, the reply has the name, type and needed size, with the data
      // left empty.
      return fits ? 0u : uint32_t(ERROR_MORE_DATA);
    }
    case w::kRegQueryInfo: {
      uint32_t h = r.u32();
      if (!done()) return ERROR_INVALID_PARAMETER;
      if (!find(conn, h, w::kKey, &e)) return ERROR_INVALID_HANDLE;
      // Sent in this order: number of subkeys, longest subkey name, number of values, longest
      // value name, largest value data, size of the security descriptor. The longest class name is
      // not asked for, hence the null among the arguments.
      DWORD v[6] = {};
      FILETIME t{};
      uint32_t rc = RegQueryInfoKeyW(e.key, nullptr, nullptr, nullptr, &v[0], &v[1], nullptr, &v[2], &v[3], &v[4],
                                     &v[5], &t);
      if (rc != 0) return rc;
      for (DWORD x : v) put_u32(out, x);
      put_u32(out, t.dwLowDateTime);
      put_u32(out, t.dwHighDateTime);
      return 0;
    }
    case w::kRegGetSecurity: {
      uint32_t h = r.u32(), information = r.u32(), room = r.u32();
      if (!done()) return ERROR_INVALID_PARAMETER;
      if (!find(conn, h, w::kKey, &e)) return ERROR_INVALID_HANDLE;
      DWORD size = 0;
      uint32_t rc = RegGetKeySecurity(e.key, information, nullptr, &size);
      // The call without a buffer is there to learn the size, so a buffer that is too small is the
      // expected result and not a failure.
      if (rc != 0 && rc != ERROR_INSUFFICIENT_BUFFER) return rc;
      if (size > room || size > w::kMaxData) {
        put_u32(out, size);
        return ERROR_INSUFFICIENT_BUFFER;
      }
      std::string d(size, '\0');
      rc = RegGetKeySecurity(e.key, information, d.data(), &size);
      if (rc != 0) return rc;
      d.resize(size);
      put_u32(out, size);
      put_str(out, d);
      return 0;
    }
    case w::kRegSetSecurity: {
      uint32_t h = r.u32(), information = r.u32();
      std::string d = r.str();
      if (!done() || !bounded(d, w::kMaxData)) return ERROR_INVALID_PARAMETER;
      if (!find(conn, h, w::kKey, &e)) return ERROR_INVALID_HANDLE;
      return model_->reg_set_security(e.key, e.id, information, d);
    }
    case w::kCreatePort: {
      uint32_t port = r.u32(), filter = r.u32();
      uint64_t key = w::get_u64(r);
      if (!done()) return ERROR_INVALID_PARAMETER;
      uint32_t out_port = 0;
      // The 0 stands for no handle, as this filter belongs to the port itself. The connection
      // number is passed along so that close_owned() can later find the port.
      uint32_t rc = hub_->create(port, filter, key, 0, conn, &out_port);
      if (rc == 0) put_u32(out, out_port);
      return rc;
    }
    case w::kRegisterNotify: {
      uint32_t port = r.u32(), filter = r.u32(), h = r.u32();
      uint64_t key = w::get_u64(r);
      if (!done()) return ERROR_INVALID_PARAMETER;
      std::string name;
      bool is_key = false;
      // The handle's kind decides what is watched: a key by its path, the cluster through
      // create(), an object by its name. The search by kind is needed because the request does not
      // say which it is.
      if (find(conn, h, w::kKey, &e)) {
        is_key = true;
        name = e.id;
      } else if (find(conn, h, w::kCluster, &e)) {
        // On the cluster: every change of the filter, as the port's own.
        uint32_t same = 0;
        return hub_->create(port, filter, key, h, conn, &same);
      } else if (find_object(conn, h, &e)) {
        model_->name_of(e.kind, e.id, &name);
      } else {
        return ERROR_INVALID_HANDLE;
      }
      return hub_->add(port, filter, key, h, is_key, name);
    }
    case w::kGetNotify: {
      uint32_t port = r.u32(), ms = r.u32(), room = r.u32();
      if (!done()) return ERROR_INVALID_PARAMETER;
      notify_event ev;
      uint32_t needed = 0;
      // Waited for in slices, so that a client gone meanwhile (its port's
      // connection closed) ends the wait.
      int fd = -1;
      {
        std::lock_guard<std::mutex> l(mu_);
        // The descriptor stays valid without the mutex, because the thread that closes it is the
        // one running this request.
        auto it = conns_.find(conn);
        if (it != conns_.end()) fd = it->second;
      }
      // 0xFFFFFFFF means no time limit. INT64_MAX as the end keeps the time left far above a
      // slice.
      int64_t end = ms == 0xFFFFFFFFu ? INT64_MAX : now_ms() + ms;
      uint32_t rc;
      for (;;) {
        int64_t left = end - now_ms();
        // For 500 ms the slices are about 200, 200 and 100. In the third round the time left is
        // below 200, so the loop ends after it. A wait of 0 asks the hub once.
        uint32_t slice = uint32_t(std::max<int64_t>(0, std::min<int64_t>(left, 200)));
        rc = hub_->get(port, slice, room, &ev, &needed);
        if (rc != ERROR_WAIT_TIMEOUT || left <= 200 || stopping_) break;
        char b;
        // Peeking leaves a request that the client has already sent in the socket for serve().
        // Only a result of 0 means the peer has closed; no data yet is an error and lets the wait
        // go on.
        if (fd >= 0 && ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) == 0) break;  // the peer is gone
      }
      // On this status the reply holds just the room needed, so the client can ask again with
      // more.
      if (rc == ERROR_MORE_DATA) put_u32(out, needed);
      if (rc != 0) return rc;
      w::put_u64(out, ev.key);
      put_u32(out, ev.filter);
      put_str(out, ev.name);
      return 0;
    }
    case w::kClosePort: {
      uint32_t port = r.u32();
      if (!done()) return ERROR_INVALID_PARAMETER;
      return hub_->close(port);
    }
    case w::kSetDelay: {
      std::string type = r.str();
      uint32_t ms = r.u32();
      // At most ten minutes, the same bound as for kHang.
      if (!done() || !bounded(type, w::kMaxName) || ms > 600000) return ERROR_INVALID_PARAMETER;
      model_->set_delay(type, ms);
      return 0;
    }
    case w::kHang: {
      uint32_t ms = r.u32();
      if (!done() || ms > 600000) return ERROR_INVALID_PARAMETER;
      // The end time is stored and not the duration, so the connections check it on their own and
      // the hang runs out without being cleared.
      hang_until_ms_ = now_ms() + ms;
      return 0;
    }
    // Nothing is done here; serve() ends the process once this returns.
    case w::kCrash: return 0;
    case w::kPortStats: {
      std::vector<port_stats> st = hub_->stats();
      put_u32(out, uint32_t(st.size()));
      for (const port_stats& p : st) {
        put_u32(out, p.port);
        put_u32(out, p.queued);
        put_u32(out, p.dropped);
      }
      return 0;
    }
    case w::kMonitorInfo: {
      std::string name = r.str();
      if (!done() || !bounded(name, w::kMaxName)) return ERROR_INVALID_PARAMETER;
      std::string id;
      // Used just to turn the name into an id. No handle is added, so the client has nothing to
      // close.
      uint32_t rc = model_->open(w::kResource, name, &id);
      if (rc != 0) return rc;
      uint32_t pid = 0, code = 0;
      // The preset -1 is sent as 0xFFFFFFFF if monitor_info() leaves the state alone.
      int32_t state = -1;
      if (!model_->monitor_info(id, &pid, &state, &code)) return ERROR_INVALID_FUNCTION;
      put_u32(out, pid);
      put_u32(out, uint32_t(state));
      put_u32(out, code);
      return 0;
    }
    case w::kFailStart: {
      std::string name = r.str();
      uint32_t on = r.u32();
      if (!done() || !bounded(name, w::kMaxName)) return ERROR_INVALID_PARAMETER;
      model_->set_fail_start(name, on != 0);
      return 0;
    }
    // An unknown operation is answered with a status and the connection stays open.
    default: return ERROR_INVALID_FUNCTION;
  }
}

}  // namespace mscs
