// mscsctl: the test and demonstration command of a node's simulated
// Microsoft cluster.  The object calls go through the cluster library;
// delays, hangs, crashes and port counts are clussvc's test requests.
//
//   mscsctl [\\NODE] list                       groups and resources, states; for
//                                               a DLL's resource its monitor's
//                                               process and the state (and error)
//                                               it last reported
//   mscsctl [\\NODE] group NAME                 creates a group
//   mscsctl [\\NODE] resource NAME TYPE GROUP   creates a resource in a group
//   mscsctl [\\NODE] type NAME DLL [LOOKS IS]   creates a resource type of a DLL
//                                               (poll intervals in ms; 5000 60000)
//   mscsctl [\\NODE] online|offline NAME        a group (else a resource), then
//                                               waits up to 30 s while pending
//   mscsctl [\\NODE] fail RESOURCE              fails a resource
//   mscsctl [\\NODE] delay TYPE MS              online/offline delay of a type
//   mscsctl [\\NODE] watch [SECONDS] [COUNT]    prints the notifications
//   mscsctl [\\NODE] hang MS                    clussvc serves nothing for MS
//   mscsctl [\\NODE] crash                      clussvc ends at once
//   mscsctl [\\NODE] ports                      ports: queued and dropped events
//
// Exit status 0, else the Windows error number of the failed call.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "mscs/clus_wire.h"
#include "qdwin/cluster.h"
#include "qdwin/node.h"
#include "qdwin/ntnoded_endpoint.h"

using namespace qdwin;
namespace w = mscs::clus_wire;

namespace {

// Printed to stderr, with ERROR_INVALID_PARAMETER as the result, when no verb is given or the
// arguments fit no verb. Each pair of backslashes in the literal prints as one, so the user sees
// \\NODE.
const char kUsage[] =
    "usage: mscsctl [\\\\NODE] list | group NAME | resource NAME TYPE GROUP |\n"
    "               type NAME DLL [LOOKS IS] |\n"
    "               online NAME | offline NAME | fail RESOURCE | delay TYPE MS |\n"
    "               watch [SECONDS] [COUNT] | hang MS | crash | ports\n";

// Each byte becomes one wide character with no UTF-8 decoding, so only ASCII names keep their
// text.
std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// The reverse of wide() for printing: a character outside ASCII becomes '?', and a null pointer
// gives an empty string.
std::string narrow(const wchar_t* s) {
  std::string out;
  for (; s && *s; ++s) out += *s < 0x80 ? char(*s) : '?';
  return out;
}

// Hands the error number back as an int, so a caller can print the failure and return its result
// in one statement.
int report(const char* what, uint32_t rc) {
  std::fprintf(stderr, "mscsctl: %s: error %u\n", what, unsigned(rc));
  return int(rc);
}

// A state of -1, which list() uses when the group could not be opened, ends in the default and
// prints as unknown.
const char* group_state(int s) {
  switch (s) {
    case ClusterGroupOnline: return "online";
    case ClusterGroupOffline: return "offline";
    case ClusterGroupFailed: return "failed";
    case ClusterGroupPartialOnline: return "partial";
    case ClusterGroupPending: return "pending";
    default: return "unknown";
  }
}

// Serves both the cluster's own view of a resource and the state last reported by its monitor, so
// the two columns of a list line use the same words.
const char* resource_state(int s) {
  switch (s) {
    case ClusterResourceOnline: return "online";
    case ClusterResourceOffline: return "offline";
    case ClusterResourceFailed: return "failed";
    case ClusterResourceOnlinePending: return "online-pending";
    case ClusterResourceOfflinePending: return "offline-pending";
    default: return "unknown";
  }
}

// One test request to the node's clussvc over its wire.
uint32_t test_request(const std::string& node, uint32_t op, const std::string& fields,
                      std::string* out) {
  // An empty node or this node's own name uses the local instance directory. Another name must be
  // found among the known hosts, else the call ends here, before a socket is made.
  std::string instance;
  host_entry host;
  if (node.empty() || same_name(node, node_name())) instance = instance_dir();
  else if (find_host(node, &host)) instance = host.instance;
  else return ERROR_BAD_NETPATH;
  sockaddr_un addr{};
  // Stays -1 unless ntnoded_address supplies a descriptor, which is then held until connect has
  // used the address.
  int dirfd = -1;
  if (!ntnoded_address(instance + "/run/" + w::kSocketName, addr, dirfd)) return RPC_S_SERVER_UNAVAILABLE;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (dirfd >= 0) ::close(dirfd);
  uint32_t status = RPC_S_SERVER_UNAVAILABLE;
  std::string buffered;
  // Limits each wait for received data to 60 seconds, so a service that accepts the connection but
  // stays silent cannot block the command forever.
  timeval tv{60, 0};
  if (ok) setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // The tests run in order and stop at the first failure, so nothing is sent without a connection.
  // On success the branch is empty because read_message has already filled status and out.
  if (ok && ntnoded_send_all(fd, w::frame(op, fields)) && w::read_message(fd, buffered, &status, out)) {
  } else if (op == w::kCrash && ok) {
    status = 0;  // the service ends without an answer
  } else {
    // Set again because a failed read may have left another value in status.
    status = RPC_S_SERVER_UNAVAILABLE;
  }
  if (fd >= 0) ::close(fd);
  return status;
}

// " monitor PID reported STATE [error N]" of a DLL's resource, else empty.
std::string monitor_column(const std::string& node, const std::string& resource) {
  std::string fields, out;
  w::put_str(fields, resource);
  // A failed request gives an empty column rather than an error, so list() still prints the
  // resource's line.
  if (test_request(node, w::kMonitorInfo, fields, &out) != 0) return {};
  w::reader r(out.data(), out.size());
  // The declarators run left to right, which matches the order of the fields in the answer. One
  // ok() test after the three reads covers them all.
  uint32_t pid = r.u32(), state = r.u32(), code = r.u32();
  if (!r.ok()) return {};
  // Process 0 and a state that is negative as a signed number both print as "-". For example, pid
  // 412 with ClusterResourceFailed and code 5 gives " monitor 412 reported failed error 5".
  std::string col = " monitor " + (pid ? std::to_string(pid) : std::string("-")) + " reported " +
                    (int32_t(state) < 0 ? std::string("-") : std::string(resource_state(int(state))));
  if (code != 0) col += " error " + std::to_string(code);
  return col;
}

int list(HCLUSTER c, const std::string& node) {
  HCLUSENUM e = ClusterOpenEnum(c, CLUSTER_ENUM_GROUP | CLUSTER_ENUM_RESOURCE);
  if (!e) return report("ClusterOpenEnum", get_last_error());
  // The index has no upper bound of its own; the loop ends when ClusterEnum answers
  // ERROR_NO_MORE_ITEMS.
  for (DWORD i = 0;; ++i) {
    wchar_t name[512];
    // Declared inside the loop because ClusterEnum replaces the buffer size with the name's
    // length; each round must start from the full 512 again.
    DWORD chars = 512, type = 0;
    DWORD rc = ClusterEnum(e, i, &type, name, &chars);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != 0) return report("ClusterEnum", rc);
    wchar_t owner[512], group[512];
    DWORD oc = 512, gc = 512;
    if (type == CLUSTER_ENUM_GROUP) {
      HGROUP g = OpenClusterGroup(c, name);
      // With -1 the owner buffer was not filled, so the print below tests s >= 0 before reading
      // it. The listing then goes on with the next object.
      int s = g ? GetClusterGroupState(g, owner, &oc) : -1;
      std::printf("group %s %s %s\n", narrow(name).c_str(), group_state(s), s >= 0 ? narrow(owner).c_str() : "");
      if (g) CloseClusterGroup(g);
    } else {
      HRESOURCE r = OpenClusterResource(c, name);
      int s = r ? GetClusterResourceState(r, owner, &oc, group, &gc) : -1;
      std::printf("resource %s %s %s%s\n", narrow(name).c_str(), resource_state(s),
                  s >= 0 ? narrow(group).c_str() : "", monitor_column(node, narrow(name)).c_str());
      if (r) CloseClusterResource(r);
    }
  }
  ClusterCloseEnum(e);
  return 0;
}

// online/offline of a group (else a resource), waiting while pending.
int change(HCLUSTER c, const std::string& name, bool online) {
  // Taken before the open and the request, so the time they need counts towards the 30 seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Groups are tried first, so a group hides a resource of the same name.
  if (HGROUP g = OpenClusterGroup(c, wide(name).c_str())) {
    DWORD rc = online ? OnlineClusterGroup(g, nullptr) : OfflineClusterGroup(g);
    // ERROR_IO_PENDING means the request was accepted and is still running, so it leads to the
    // polling below and not to an error.
    if (rc != 0 && rc != ERROR_IO_PENDING) return report(online ? "OnlineClusterGroup" : "OfflineClusterGroup", rc);
    int s = GetClusterGroupState(g, nullptr, nullptr);
    while (s == ClusterGroupPending && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      s = GetClusterGroupState(g, nullptr, nullptr);
    }
    // Reached after the deadline as well, and then prints pending. The result 0 says that the
    // request was accepted; the printed state says how far it came.
    std::printf("group %s %s\n", name.c_str(), group_state(s));
    CloseClusterGroup(g);
    return 0;
  }
  HRESOURCE r = OpenClusterResource(c, wide(name).c_str());
  if (!r) return report("no group or resource of that name", get_last_error());
  DWORD rc = online ? OnlineClusterResource(r) : OfflineClusterResource(r);
  if (rc != 0 && rc != ERROR_IO_PENDING) return report(online ? "OnlineClusterResource" : "OfflineClusterResource", rc);
  int s = GetClusterResourceState(r, nullptr, nullptr, nullptr, nullptr);
  // The pending states are numbered from ClusterResourcePending (128) upwards: 129 is online
  // pending and 130 offline pending. Settled states lie below, and so does the unknown state -1,
  // so either ends the wait.
  while (s >= ClusterResourcePending && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    s = GetClusterResourceState(r, nullptr, nullptr, nullptr, nullptr);
  }
  std::printf("resource %s %s\n", name.c_str(), resource_state(s));
  CloseClusterResource(r);
  return 0;
}

int watch(HCLUSTER c, int seconds, int count) {
  // The last argument is the key that comes back with each event. Only one cluster is registered
  // on this port, so the loop does not look at it.
  HCHANGE port = CreateClusterNotifyPort(nullptr, c, CLUSTER_CHANGE_ALL, 1);
  if (!port) return report("CreateClusterNotifyPort", get_last_error());
  // Printed once the port exists and flushed at once, so a script reading through a pipe can wait
  // for this line before it makes the changes it wants to see.
  std::printf("watching\n");
  std::fflush(stdout);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int seen = 0;
  // A count of 0 or less sets no limit, which leaves the deadline to end the loop.
  while ((count <= 0 || seen < count) && std::chrono::steady_clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    wchar_t name[1024];
    DWORD chars = 1024, filter = 0;
    DWORD_PTR key = 0;
    // The time left is cut to whole milliseconds and may be 0, or negative if the deadline passed
    // since the loop test. Raising it to 1 keeps a negative value from turning into a huge
    // unsigned timeout.
    DWORD rc = GetClusterNotify(port, &key, &filter, name, &chars, DWORD(std::max<long long>(1, left.count())));
    // Running out of time is the normal end of a watch, so it leaves the loop and the result is 0.
    if (rc == ERROR_WAIT_TIMEOUT) break;
    if (rc != 0) return report("GetClusterNotify", rc);
    std::printf("event 0x%08x %s\n", unsigned(filter), narrow(name).c_str());
    std::fflush(stdout);
    ++seen;
  }
  CloseClusterNotifyPort(port);
  return 0;
}

// Accepts a decimal number only if the whole string is used and it fits 32 bits: "250" passes,
// while "", "12x" and "4294967296" fail. On failure *out is left untouched.
bool number(const std::string& s, uint32_t* out) {
  char* end = nullptr;
  unsigned long v = std::strtoul(s.c_str(), &end, 10);
  if (s.empty() || *end || v > 0xFFFFFFFFul) return false;
  *out = uint32_t(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  std::string node;
  // rfind from position 0 can match only at the start, so this is a prefix test. "\\N1" gives node
  // "N1", and the erase moves the verb to a[0].
  if (!a.empty() && a[0].rfind("\\\\", 0) == 0) {
    node = a[0].substr(2);
    a.erase(a.begin());
  }
  if (a.empty()) {
    std::fputs(kUsage, stderr);
    return ERROR_INVALID_PARAMETER;
  }
  const std::string verb = a[0];
  uint32_t n = 0;
  std::string fields, out;
  // The test requests are handled before OpenCluster because they use their own connection and
  // need no cluster handle. A wrong count or a bad number matches none of them and goes on to the
  // verbs below.
  if (verb == "delay" && a.size() == 3 && number(a[2], &n)) {
    // The wire fields go in order: the type name first, then the delay.
    w::put_str(fields, a[1]);
    w::put_u32(fields, n);
    uint32_t rc = test_request(node, w::kSetDelay, fields, &out);
    return rc ? report("delay", rc) : 0;
  }
  if (verb == "hang" && a.size() == 2 && number(a[1], &n)) {
    w::put_u32(fields, n);
    uint32_t rc = test_request(node, w::kHang, fields, &out);
    return rc ? report("hang", rc) : 0;
  }
  if (verb == "crash" && a.size() == 1) {
    uint32_t rc = test_request(node, w::kCrash, fields, &out);
    return rc ? report("crash", rc) : 0;
  }
  if (verb == "ports" && a.size() == 1) {
    uint32_t rc = test_request(node, w::kPortStats, fields, &out);
    if (rc) return report("ports", rc);
    w::reader r(out.data(), out.size());
    uint32_t count = r.u32();
    // The count comes from the answer, so the loop also stops at kMaxList or when the data runs
    // out. An entry cut short is not printed.
    for (uint32_t i = 0; r.ok() && i < count && i < w::kMaxList; ++i) {
      uint32_t port = r.u32(), queued = r.u32(), dropped = r.u32();
      if (r.ok()) std::printf("port %u queued %u dropped %u\n", port, queued, dropped);
    }
    return 0;
  }

  // A null name opens the local cluster. The temporary wide string lives until the call returns.
  HCLUSTER c = OpenCluster(node.empty() ? nullptr : wide(node).c_str());
  if (!c) return report("OpenCluster", get_last_error());
  // From here on each branch sets rc instead of returning, so that the handle is closed once at
  // the end.
  int rc = -1;
  if (verb == "list" && a.size() == 1) {
    rc = list(c, node);
  } else if (verb == "group" && a.size() == 2) {
    HGROUP g = CreateClusterGroup(c, wide(a[1]).c_str());
    rc = g ? 0 : report("CreateClusterGroup", get_last_error());
    if (g) {
      std::printf("group %s created\n", a[1].c_str());
      CloseClusterGroup(g);
    }
  } else if (verb == "type" && (a.size() == 3 || a.size() == 5)) {
    // Poll intervals in milliseconds, kept when the two optional arguments are absent.
    uint32_t looks = 5000, is = 60000;
    if (a.size() == 5 && (!number(a[3], &looks) || !number(a[4], &is))) {
      std::fputs(kUsage, stderr);
      rc = ERROR_INVALID_PARAMETER;
    } else {
      // The type's name is passed twice, the second time as its display name.
      DWORD e = CreateClusterResourceType(c, wide(a[1]).c_str(), wide(a[1]).c_str(), wide(a[2]).c_str(), looks, is);
      rc = e ? report("CreateClusterResourceType", e) : 0;
      if (e == 0) std::printf("type %s created (%s)\n", a[1].c_str(), a[2].c_str());
    }
  } else if (verb == "resource" && a.size() == 4) {
    HGROUP g = OpenClusterGroup(c, wide(a[3]).c_str());
    // A group that cannot be opened leaves r null too, so the next line needs one test and uses g
    // to name the step that failed.
    HRESOURCE r = g ? CreateClusterResource(g, wide(a[1]).c_str(), wide(a[2]).c_str(), 0) : nullptr;
    rc = r ? 0 : report(g ? "CreateClusterResource" : "OpenClusterGroup", get_last_error());
    if (r) {
      std::printf("resource %s created in %s\n", a[1].c_str(), a[3].c_str());
      CloseClusterResource(r);
    }
    if (g) CloseClusterGroup(g);
  } else if ((verb == "online" || verb == "offline") && a.size() == 2) {
    rc = change(c, a[1], verb == "online");
  } else if (verb == "fail" && a.size() == 2) {
    HRESOURCE r = OpenClusterResource(c, wide(a[1]).c_str());
    DWORD e = r ? FailClusterResource(r) : get_last_error();
    rc = e == 0 ? 0 : report("FailClusterResource", e);
    if (r) CloseClusterResource(r);
  } else if (verb == "watch" && a.size() <= 3) {
    // Without arguments the watch lasts an hour and has no event limit.
    uint32_t seconds = 3600, count = 0;
    if ((a.size() > 1 && !number(a[1], &seconds)) || (a.size() > 2 && !number(a[2], &count))) {
      std::fputs(kUsage, stderr);
      rc = ERROR_INVALID_PARAMETER;
    } else {
      // Capped at one day before the conversion to int: 100000 becomes 86400.
      rc = watch(c, int(std::min<uint32_t>(seconds, 86400)), int(count));
    }
  } else {
    std::fputs(kUsage, stderr);
    rc = ERROR_INVALID_PARAMETER;
  }
  CloseCluster(c);
  return rc;
}
