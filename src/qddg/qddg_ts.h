// qddg_ts: the topology services reporter ("qdts").
//
// Prints the node's view of the configured topology (counts, the adapter
// table, the node list, the network table) and, in monitor mode, subscribes
// to the adapters and the nodes and prints every event until the tool is
// interrupted.  "-adapter" and "-node" subscribe at once, while the
// arguments are parsed.
//
// Threads: construction, the options and run on the main thread; the
// destructor on the interrupt handler's thread (or in qddg_global's).
//
// The run handshake (_run_sema, manual reset, set while the reporter lives):
//
//   state      event                          next       by
//   idle       run reaches the event loop     looping    run (_looping set)
//   looping    destructor resets _run_sema    stopping   ~qddg_ts
//   stopping   loop finds _run_sema reset     done       run (posts, clears)
//   looping    an event fails (exception)     done       run (posts, clears)
//   idle/done  destructor                     -          ~qddg_ts: no wait
//
// Invariants:
//   1. The destructor waits on _run_sema only while the event loop runs (a
//      run in help mode, one that has not reached the loop, or one that has
//      already posted is never waited for, so an interrupt cannot hang).
//   2. _looping and the reset/post of _run_sema change under
//      qddg_output_lock(), so the destructor's test and its reset are one
//      step against run's post.
//   3. Everything the reporter writes (summary, events, "Closing...") is
//      written under qddg_output_lock(), so the handler's line never cuts
//      into another; the calls that may wait on the daemon (the first
//      count, which connects; the subscriptions; the event wait) are made
//      without it.
#pragma once

#include <memory>

#include "qddg.h"
#include "qdgl_sync.h"
#include "qdts.h"

class qddg_ts : public qddg_component {
 public:
  qddg_ts();
  // Writes "Closing...", stops the event loop and waits until it let go
  // (invariant 1), then destroys the reporter.
  ~qddg_ts() override;
  // Switches the configuration summary on.
  void activate() override;
  void usage() override;
  // "monitor" selects QDDG_MONITOR, any other word help ("detail" with the
  // message "Unsupported option").
  void set_option(const qdgl_ntarray_of<char, 0>& word) override;
  // "adapter" or "node" subscribes at once (exc_postcondition_failed_t on a
  // refused subscription); any other word selects help.
  void set_entity(const qdgl_ntarray_of<char, 0>& word) override;
  // Usage (help), or the summary (when activated), then in monitor mode the
  // subscriptions (when none was made) and the event loop.
  void run() override;

 private:
  enum entity { adapters = 0, nodes = 1 };
  void subscribe(entity e);
  void print_summary();
  void print_event(int timeout_seconds);
  // The end of a run: the loop no longer runs, _run_sema posted.
  void let_go();

  bool _summary = false;
  bool _subscribed = false;
  qdgl_sync_sema_private _run_sema;
  bool _looping = false;
  std::unique_ptr<Hb_Group> _group;
};
