// wyrs_batch_probe: the state batch figure of wyrs_membership_bench, run in
// node 1's environment of a gscluster --wyrs cluster:
//
//   wyrs_batch_probe NODES SAMPLES GAP_MS
//
// Each sample hands the resource state manager (the one wyrsd runs, made
// here with its client to the node's cluster service) a batch of one
// record through notify_state_change: interface IF1's state, 1 and 2 in
// turn, stored by the cluster service (so every node's cluster service
// writes it into its own hive while the batch is voted), and reads
// Tallowmere\State\NetworkInterfaces\IF1 "State" on every node's registry
// (NODE1..NODES, through their registry servers) until all hold the new
// value.  No node's resource services write that value themselves between
// membership changes.  Prints "batch: MS" per sample, the monotonic clock
// just before notify_state_change to the last node's read that showed it;
// "failed: WHY" and exit status 1 when a sample did not arrive within 20 s.
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "qdwin/registry.h"
#include "wyrs_state_manager.h"

using namespace qdwin;

namespace {

int64_t now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

wygb_state_changed::wide wide(const char* text) {
  std::vector<unsigned short> w;
  for (const char* c = text; *c; ++c) w.push_back(static_cast<unsigned short>(*c));
  return wygb_state_changed::wide(w.data(), static_cast<unsigned>(w.size()));
}

// IF1's state in one node's hive, -1 when it cannot be read.
long state_of(HKEY root) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, L"Cluster\\Tallowmere\\State\\NetworkInterfaces\\IF1", 0, KEY_READ, &key) != 0) return -1;
  DWORD value = 0, type = 0, size = sizeof value;
  const long rc = RegQueryValueExW(key, L"State", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  RegCloseKey(key);
  return rc == 0 ? static_cast<long>(value) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: wyrs_batch_probe NODES SAMPLES GAP_MS\n");
    return 2;
  }
  const int nodes = std::atoi(argv[1]), samples = std::atoi(argv[2]), gap_ms = std::atoi(argv[3]);
  std::vector<HKEY> roots;
  for (int n = 1; n <= nodes; ++n) {
    HKEY r = nullptr;
    const std::wstring host = L"NODE" + std::to_wstring(n);
    if (RegConnectRegistryW(host.c_str(), HKEY_LOCAL_MACHINE, &r) != 0) {
      std::printf("failed: node %d's registry did not connect\n", n);
      return 1;
    }
    roots.push_back(r);
  }
  try {
    wyrs_state_manager::create();
  } catch (...) {
    std::printf("failed: the state manager was not made\n");
    return 1;
  }
  int status = 0;
  for (int i = 0; i < samples && status == 0; ++i) {
    const int state = 1 + i % 2;
    wygb_state_changed record(wygb_state_changed::NetworkInterface, wide("IF1"), wide("IF1"), state,
                              wygb_state_changed::ClusterServiceStores);
    const int64_t start = now_ns();
    if (wyrs_state_manager::getSelf()->notify_state_change({record}) != 0) {
      std::printf("failed: notify_state_change refused sample %d\n", i);
      status = 1;
      break;
    }
    size_t seen = 0;
    while (seen < roots.size() && now_ns() - start < 20000000000LL) {
      if (state_of(roots[seen]) == state)
        ++seen;
      else
        usleep(200);
    }
    const int64_t end = now_ns();
    if (seen < roots.size()) {
      std::printf("failed: sample %d's state %d not on node %zu within 20 s\n", i, state, seen + 1);
      status = 1;
      break;
    }
    std::printf("batch: %.3f\n", static_cast<double>(end - start) / 1e6);
    std::fflush(stdout);
    usleep(static_cast<useconds_t>(gap_ms) * 1000);
  }
  wyrs_state_manager::destroy();
  for (HKEY r : roots) RegCloseKey(r);
  return status;
}
