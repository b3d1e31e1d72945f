// wyqd_writer: a client of one node's cluster service that writes, one
// after the other, REG_DWORD values through the cluster API library
// (OpenCluster, GetClusterKey, ClusterRegCreateKey of KEY, then
// ClusterRegSetValue of value "w<i mod SLOTS>" = i for i = 1, 2, ...), and
// prints one line per write:
//
//   <i> <result> <start ms> <latency ms>
//
// (ms since the Unix epoch at the call's start, and the call's duration).
// A result of 0 is an acknowledged write.  It stops after SECONDS, when the
// file STOP exists, or after COUNT writes, whichever comes first (each
// bounded; SECONDS at most 3600), and waits PAUSE ms between writes.
// After a failure other than 5925 (no quorum) it starts itself again (the
// same process, exec) with the writes left and the time left, numbering on
// from the next i: the cluster API library's connection is not reused
// after its server was lost.
//
//   wyqd_writer KEY SLOTS SECONDS [PAUSE [STOP [COUNT [FIRST [END]]]]]
//
// (FIRST the first i, END the end in ms since the epoch, for the restart.)
//
// Exit status 0, or 2 for bad arguments or when the cluster cannot be
// opened.
#include <clusapi.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

bool exists(const std::string& path) {
  struct stat st;
  return !path.empty() && stat(path.c_str(), &st) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: wyqd_writer KEY SLOTS SECONDS [PAUSE [STOP [COUNT]]]\n");
    return 2;
  }
  const std::string key_path = argv[1];
  const long slots = strtol(argv[2], nullptr, 10);
  const long seconds = strtol(argv[3], nullptr, 10);
  const long pause = argc > 4 ? strtol(argv[4], nullptr, 10) : 0;
  const std::string stop = argc > 5 ? argv[5] : "";
  const long count = argc > 6 ? strtol(argv[6], nullptr, 10) : 1000000;
  const long first = argc > 7 ? strtol(argv[7], nullptr, 10) : 1;
  if (slots < 1 || slots > 100000 || seconds < 1 || seconds > 3600 || pause < 0 || pause > 60000 ||
      count < 1 || first < 1) {
    fprintf(stderr, "wyqd_writer: SLOTS 1-100000, SECONDS 1-3600, PAUSE 0-60000, COUNT > 0\n");
    return 2;
  }
  const long long end = argc > 8 ? std::min(strtoll(argv[8], nullptr, 10), now_ms() + seconds * 1000LL)
                                 : now_ms() + seconds * 1000LL;
  HCLUSTER cluster = nullptr;
  HKEY key = nullptr;
  // The cluster and the key, again until they open (the node may be down).
  auto open = [&] {
    if (key) return true;
    if (!cluster) cluster = OpenCluster(nullptr);
    if (!cluster) return false;
    HKEY root = GetClusterKey(cluster, KEY_ALL_ACCESS);
    if (!root) {
      CloseCluster(cluster);
      cluster = nullptr;
      return false;
    }
    DWORD disposition = 0;
    const std::wstring w = wide(key_path);
    LONG rc = ClusterRegOpenKey(root, w.c_str(), KEY_ALL_ACCESS, &key);
    if (rc != 0) rc = ClusterRegCreateKey(root, w.c_str(), 0, KEY_ALL_ACCESS, nullptr, &key, &disposition);
    ClusterRegCloseKey(root);
    if (rc != 0) key = nullptr;
    return key != nullptr;
  };
  for (long i = first; i < first + count && now_ms() < end && !exists(stop); ++i) {
    const long long start = now_ms();
    unsigned long rc;
    if (!open()) {
      rc = GetLastError() ? GetLastError() : 1u;
    } else {
      const std::wstring name = L"w" + std::to_wstring(i % slots);
      DWORD v = static_cast<DWORD>(i);
      rc = ClusterRegSetValue(key, name.c_str(), REG_DWORD, reinterpret_cast<const BYTE*>(&v),
                              sizeof v);
    }
    printf("%ld %lu %lld %lld\n", i, rc, start, now_ms() - start);
    fflush(stdout);
    // A node without its service: a new process, after a pause.
    if (rc != 0 && rc != 5925) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      const std::string left = std::to_string(first + count - i - 1);
      const std::string next = std::to_string(i + 1);
      const std::string until = std::to_string(end);
      const std::string pause_text = std::to_string(pause);
      std::vector<char*> args = {argv[0], argv[1], argv[2], argv[3], const_cast<char*>(pause_text.c_str()),
                                 const_cast<char*>(stop.c_str()), const_cast<char*>(left.c_str()),
                                 const_cast<char*>(next.c_str()), const_cast<char*>(until.c_str()),
                                 nullptr};
      if (first + count - i - 1 < 1 || now_ms() >= end) break;
      execv("/proc/self/exe", args.data());
      break;
    }
    if (pause > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause));
  }
  if (key) ClusterRegCloseKey(key);
  if (cluster) CloseCluster(cluster);
  return 0;
}
