// wyqd_notify_probe: a cluster API client of the local node for the
// notification tests, one call a command, run in order:
//
//   wyqd_notify_probe COMMAND...      each COMMAND one argument, words
//                                     separated by blanks:
//   open                 OpenCluster(NULL)
//   watch FILTER KEY     CreateClusterNotifyPort(INVALID, cluster, ...)
//   again FILTER KEY     CreateClusterNotifyPort(port, cluster, ...)
//   register KIND NAME FILTER KEY   RegisterClusterNotify on the port with
//                        KIND group (OpenClusterGroup NAME) or key (the key
//                        NAME below the cluster's root)
//   next MS [LEN]        GetClusterNotify (MS -1 or INFINITE: without end;
//                        LEN the buffer in characters, default 260)
//   nextpar N MS         N GetClusterNotify at once, one thread each
//   set PATH NAME N      ClusterRegSetValue REG_DWORD N on the key PATH
//   setmany PATH NAME N  N sets of NAME (values 1 to N)
//   timedset PATH NAME N GAP   N sets of NAME (values 1 to N), GAP ms
//                        apart, each printed as "timedset: rc E T" (T the
//                        monotonic clock in ns just before the call, E
//                        just after its return)
//   timednext N MS       N GetClusterNotify, each printed as "timednext:
//                        rc name T" (T just after the return)
//   group NAME           CreateClusterGroup
//   unwatch              CloseClusterNotifyPort
//   closein MS           CloseClusterNotifyPort from another thread MS
//                        from now (the next commands run meanwhile)
//   sleep MS
//   await PATH MS        until the file PATH exists, at most MS (the test's
//                        gate between calls); "await: 0", or 258 at the end
// Prints one line per call: "<command>: <result> ..." (next: "next: rc
// key filter len name"), then "done".  Exit status 0.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <time.h>

#include <cstdint>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qdwin/cluster.h"
#include "qdwin/errors.h"

using namespace qdwin;

namespace {

HCLUSTER g_cluster = nullptr;
HCHANGE g_port = nullptr;
std::mutex g_out;
std::vector<std::thread> g_closers;

HCHANGE invalid_change() { return reinterpret_cast<HCHANGE>(~static_cast<uintptr_t>(0)); }

std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }
std::string narrow(const wchar_t* s) {
  std::string out;
  for (; s && *s; ++s) out.push_back(static_cast<char>(*s));
  return out;
}

void say(const std::string& line) {
  std::lock_guard<std::mutex> hold(g_out);
  printf("%s\n", line.c_str());
  fflush(stdout);
}

uint32_t number(const std::string& s) {
  if (s == "INFINITE" || s == "-1") return 0xFFFFFFFFu;
  return static_cast<uint32_t>(strtoul(s.c_str(), nullptr, 0));
}

HKEY key_of(const std::string& path, LONG* rc) {
  HKEY root = GetClusterKey(g_cluster, 0xF003F);
  HKEY k = nullptr;
  DWORD disposition = 0;
  *rc = root ? ClusterRegCreateKey(root, wide(path).c_str(), 0, 0xF003F, nullptr, &k, &disposition)
             : static_cast<LONG>(get_last_error());
  if (root) ClusterRegCloseKey(root);
  return k;
}

void next(uint32_t ms, DWORD length) {
  DWORD_PTR key = 0;
  DWORD filter = 0, chars = length;
  std::vector<wchar_t> name(length + 1, L'\0');
  DWORD rc = GetClusterNotify(g_port, &key, &filter, name.data(), &chars, ms);
  say("next: " + std::to_string(rc) + " " + std::to_string(key) + " 0x" +
      [&] {
        char b[16];
        snprintf(b, sizeof b, "%X", filter);
        return std::string(b);
      }() +
      " " + std::to_string(chars) + " " + (rc == 0 ? narrow(name.data()) : std::string()));
}

// The monotonic clock in ns, which every process of the machine shares.
std::string clock_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return std::to_string(static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec);
}

void run(const std::string& command) {
  std::istringstream in(command);
  std::string verb;
  in >> verb;
  std::vector<std::string> w;
  for (std::string x; in >> x;) w.push_back(x);
  auto arg = [&](size_t i) { return i < w.size() ? w[i] : std::string(); };
  if (verb == "open") {
    g_cluster = OpenCluster(nullptr);
    say("open: " + std::string(g_cluster ? "0" : std::to_string(get_last_error())));
  } else if (verb == "watch" || verb == "again") {
    HCHANGE p = CreateClusterNotifyPort(verb == "watch" ? invalid_change() : g_port, g_cluster, number(arg(0)),
                                        number(arg(1)));
    const DWORD e = get_last_error();
    say(verb + ": " + (p ? (verb == "again" && p == g_port ? "same" : "0") : std::to_string(e)));
    if (p) g_port = p;
  } else if (verb == "register") {
    HANDLE object = nullptr;
    if (arg(0) == "group") {
      object = reinterpret_cast<HANDLE>(OpenClusterGroup(g_cluster, wide(arg(1)).c_str()));
    } else {
      LONG rc = 0;
      object = reinterpret_cast<HANDLE>(key_of(arg(1), &rc));
    }
    if (!object) return say("register: no object " + std::to_string(get_last_error()));
    say("register: " + std::to_string(RegisterClusterNotify(g_port, number(arg(2)), object, number(arg(3)))));
  } else if (verb == "next") {
    next(number(arg(0)), w.size() > 1 ? number(arg(1)) : 260);
  } else if (verb == "nextpar") {
    std::vector<std::thread> t;
    for (uint32_t i = 0; i < number(arg(0)); ++i) t.emplace_back([&] { next(number(arg(1)), 260); });
    for (auto& x : t) x.join();
  } else if (verb == "set" || verb == "setmany") {
    LONG rc = 0;
    HKEY k = key_of(arg(0), &rc);
    if (!k) return say(verb + ": " + std::to_string(rc));
    const uint32_t n = number(arg(2));
    uint32_t failed = 0;
    for (uint32_t i = verb == "set" ? n : 1; i <= n; ++i) {
      DWORD v = i;
      if (ClusterRegSetValue(k, wide(arg(1)).c_str(), 4, reinterpret_cast<const BYTE*>(&v), 4) != 0) ++failed;
    }
    ClusterRegCloseKey(k);
    say(verb + ": " + std::to_string(failed));
  } else if (verb == "timedset") {
    LONG rc = 0;
    HKEY k = key_of(arg(0), &rc);
    if (!k) return say("timedset: " + std::to_string(rc) + " 0");
    for (uint32_t i = 1; i <= number(arg(2)); ++i) {
      if (i > 1) usleep(number(arg(3)) * 1000);
      DWORD v = i;
      const std::string t = clock_ns();
      rc = ClusterRegSetValue(k, wide(arg(1)).c_str(), 4, reinterpret_cast<const BYTE*>(&v), 4);
      say("timedset: " + std::to_string(rc) + " " + clock_ns() + " " + t);
    }
    ClusterRegCloseKey(k);
  } else if (verb == "timednext") {
    for (uint32_t i = 0; i < number(arg(0)); ++i) {
      DWORD_PTR key = 0;
      DWORD filter = 0, chars = 260;
      std::vector<wchar_t> name(chars + 1, L'\0');
      const DWORD rc = GetClusterNotify(g_port, &key, &filter, name.data(), &chars, number(arg(1)));
      const std::string t = clock_ns();
      say("timednext: " + std::to_string(rc) + " " + (rc == 0 ? narrow(name.data()) : std::string("-")) + " " + t);
      if (rc != 0) break;
    }
  } else if (verb == "group") {
    HGROUP g = CreateClusterGroup(g_cluster, wide(arg(0)).c_str());
    say("group: " + std::string(g ? "0" : std::to_string(get_last_error())));
  } else if (verb == "unwatch") {
    BOOL ok = CloseClusterNotifyPort(g_port);
    say("unwatch: " + std::string(ok ? "0" : std::to_string(get_last_error())));
    if (ok) g_port = nullptr;
  } else if (verb == "closein") {
    const uint32_t ms = number(arg(0));
    g_closers.emplace_back([ms] {
      usleep(ms * 1000);
      say(std::string("closein: ") + (CloseClusterNotifyPort(g_port) ? "0" : std::to_string(get_last_error())));
    });
  } else if (verb == "sleep") {
    usleep(number(arg(0)) * 1000);
  } else if (verb == "await") {
    const std::string path = arg(0);
    const uint32_t ms = number(arg(1));
    uint32_t waited = 0;
    while (access(path.c_str(), F_OK) != 0 && waited < ms) {
      usleep(20 * 1000);
      waited += 20;
    }
    say(std::string("await: ") + (access(path.c_str(), F_OK) == 0 ? "0" : "258"));
  } else {
    say("unknown: " + verb);
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) run(argv[i]);
  for (auto& t : g_closers) t.join();
  say("done");
  return 0;
}
