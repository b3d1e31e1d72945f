// wyqdd_startup.h: the cluster service daemon's start-up and run, the whole
// of the program wyqdd, shared with the tests' host (testing/wyqd/wyqd_host).
//
//   wyqdd [-cc]
//
// Blocks, in order (each guarded as a whole; a failure ends the process in
// wyqd_shutdown with the reason given, its exit status the reason's low
// byte):
//   1-2  command line (none, or "-cc" alone; else the usage text in the
//        error trace), registration with daemon control under -cc  -> 0x1
//   3    cluster database: wyqd_environment, qdts_tunables, qd_topology
//        (peer addresses), log path, local quorum; ha_ping_timeout below
//        1000 ms is refused (no ping time-out); the handshake limits
//        (handshake_limit, handshake_limit_per_address,
//        handshake_timeout ms) where set, else 128, 32, 5000         -> 0x2
//   4    computer database: qd_computer.id                          -> 0x3
//   5    MSCS must not run: test fails -> 0x30; running -> stopped (fails
//        -> 0x80000033), 5000 ms (the seam), -> 0x80000031 (node shutdown)
//   6    the cluster hive mounted (-> 0x10), the quorum log set aside
//        (-> 0x11)
//   7    timer, notify and server managers, control cache, the families
//                                                                   -> 0x58
//   8    cluster name, RPC server, group peer ("Group Services probably
//        is not running." -> 0x20), join (a failure is traced only)
//   9    the join driver                                            -> 0x21
//   10   ready: reported to daemon control under -cc (0x42 on failure),
//        then the wait for the RPC server's end and the shutdown's
//   11   without -cc 7000 ms; 0
// The trace file log/wyqd.trc is opened first, so that even a usage error
// is in it.  Threads: the caller's (the main thread) throughout; the
// library starts the others.
#pragma once

struct wyqdd_hooks {
  // After the hive is mounted, before its time stamp is read and the
  // quorum log is set aside.
  void (*hive_mounted)() = nullptr;
  // After the managers and the families, before the RPC server starts.
  void (*managers_created)() = nullptr;
  // Once the daemon serves (after daemon control was told).
  void (*ready)() = nullptr;
};

// Runs the daemon; returns 0 on a normal end, or does not return.
int wyqdd_start(int argc, char** argv, const wyqdd_hooks& hooks);
