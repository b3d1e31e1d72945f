// qdgl_gs_peer.h: the group peers and the request and reply streams of the
// core group-services wrapper (qdgl_gs).
//
// A server process replicates its requests through one group.  It holds two
// process-wide peers:
//   - qdgl_gs_proposal (qdgl_group): initialises the client interface (10
//     retries, 3 x timer base ms apart), joins the group as provider
//     "QDQLServer" (GVK_COLLIDE: again after 10 x timer base ms), owns the
//     proposal pipe through which the process's own requests leave, starts
//     the dispatch thread, keeps the cluster state, the group size and the
//     quorum, and leaves the group at the end (shutdown, quit);
//   - qdgl_gs_callback (callback): where the dispatch thread hands the
//     group's protocols to the server's service thread; owns the callback
//     pipe and knows the local provider.
// Streams on a peer:
//   - qdgl_gs_peer_request, the writing end of a request: a proposer thread
//     writes its request on the proposal peer, end_of_request() sends it and
//     waits for the outcome, which it then reads from the same stream;
//     holds the peer's lock for its whole life (one request per peer at a
//     time);
//   - qdgl_gs_peer_reply, the reading end: the service thread waits for a
//     delivered request on the callback peer (blocking mode), reads it and
//     answers with end_of_reply(vote, non_blocking).
// Texts end with one NUL; pieces of at most 2048 bytes travel through the
// peer's pipe (qdgl_gs_pipe.h).  The words the wrapper writes before a
// piece are the notification texts of qdgl_gscb.h.
//
// Threads: the peers' state words are written by the dispatch thread and
// read by any thread; a stream is used by one thread.  The first
// qdgl_group call and the first callback call must come before any
// concurrent use.  Waits of the streams have no time limit: leaving the
// group is the way out.
//
// Failures: a client-interface failure while joining (init after its
// retries, join other than a collision) or in shutdown throws
// exc_unmapped_t "unmapped GVK error" with the code; a failed construction
// is thrown again by every later qdgl_group call.  An abandoned peer lock
// makes the request constructor throw exc_owner_died_t.  An operation of
// the other peer, or a null group name, counts one internal logic warning
// and gives the default result.  Destroying a peer first ends the dispatch
// thread (within a bound; when it does not end, what it uses is kept).
// Only the core build has this wrapper.
#pragma once

#include <stdint.h>

#include <atomic>

#include "gvk.h"
#include "qdgl_build.h"
#include "qdgl_gs_pipe.h"
#include "qdgl_gscb.h"
#include "qdgl_input.h"
#include "qdgl_output.h"
#include "qdgl_sync.h"
#include "qdgl_thread.h"

QDGL_NAMESPACE_BEGIN

class qdgl_gs_peer_request;
class qdgl_gs_peer_reply;

class qdgl_gs_peer {
 public:
  enum cluster_state { UNKNOWN = 0, BIDDING = 1, RUNNING = 2 };
  // The client interface's vote values (1 approve, 2 continue, 3 reject).
  typedef gvk_vote_value_t qdgl_gs_vote_value;

  qdgl_gs_peer(const qdgl_gs_peer&) = delete;
  qdgl_gs_peer& operator=(const qdgl_gs_peer&) = delete;
  virtual ~qdgl_gs_peer();

  virtual bool is_cluster() const = 0;
  virtual bool has_quorum() const = 0;
  virtual void set_id(gvk_provider_t p) = 0;
  virtual gvk_provider_t get_id() const = 0;
  virtual void set_state(cluster_state s) = 0;
  virtual void set_state() = 0;
  virtual cluster_state get_state() const = 0;
  virtual void set_group_size(unsigned long n) = 0;
  virtual unsigned long get_group_size() const = 0;
  // "proposal" or "callback".
  virtual const char* get_type() const = 0;

  // The pipe (for the state machine and tests).
  qdgl_gs_pipe& pipe() { return *_pipe; }

 protected:
  qdgl_gs_peer();

  friend class qdgl_gs_peer_request;
  friend class qdgl_gs_peer_reply;

  std::atomic<qdgl_gs_vote_value> _vote{GVK_VOTE_APPROVE};
  qdgl_sync_sema_private _sema_client;
  qdgl_sync_sema_private _sema_server;
  qdgl_gs_pipe* _pipe = nullptr;
  qdgl_sync_lock_private _lock;
};

class qdgl_gs_proposal : public qdgl_gs_peer {
 public:
  // The process-wide proposal peer, made (and the group joined) by the
  // first call; later calls return it and ignore their arguments.  Throws
  // what the construction threw (then, and at every later call).
  static qdgl_gs_proposal& qdgl_group(const char* group_name, unsigned long timer_base_ms,
                                      qdgl_sync_sema_shared* cluster_enabled);

  ~qdgl_gs_proposal() override;

  // Leaves the group (collisions retried every 10 x timer base ms); throws
  // the client-interface error of any other failure after quitting.
  void shutdown();
  // Leaves the group once; on failure quits the client interface.  Never
  // throws for a failed leave.
  void quit();
  // From now on has_quorum() is false.
  void force_reboot() { _force_reboot = 1; }

  bool is_cluster() const override { return _cluster_state != UNKNOWN; }
  bool has_quorum() const override { return _cluster_state == RUNNING && _force_reboot == 0; }
  void set_id(gvk_provider_t p) override;
  gvk_provider_t get_id() const override;
  void set_state(cluster_state s) override;
  // Commits the state set; the step into RUNNING posts the cluster-enabled
  // semaphore (when one was given).
  void set_state() override;
  cluster_state get_state() const override { return _state; }
  void set_group_size(unsigned long n) override;
  unsigned long get_group_size() const override { return _group_size; }
  const char* get_type() const override { return "proposal"; }

  unsigned long timer_base() const { return _timer_base; }
  int32_t provider_token() const { return _provider_token; }
  // The committed state.
  cluster_state get_cluster_state() const { return _cluster_state; }

  // The semaphore posted on each step of the committed state into RUNNING.
  static qdgl_sync_sema_shared* sema_cluster_enabled;

 private:
  qdgl_gs_proposal(const char* group_name, unsigned long timer_base_ms,
                   qdgl_sync_sema_shared* cluster_enabled);
  // Deletes the thread object after a failed leave.
  void drop_thread();

  qdgl_pl_thread* _thread = nullptr;
  int _provider_token = 0;
  unsigned long _timer_base;
  std::atomic<cluster_state> _state{UNKNOWN};
  std::atomic<cluster_state> _cluster_state{UNKNOWN};
  std::atomic<unsigned long> _group_size{0};
  std::atomic<int32_t> _force_reboot{0};
};

class qdgl_gs_callback : public qdgl_gs_peer {
 public:
  // The process-wide callback peer, made by the first call.
  static qdgl_gs_callback& callback();

  ~qdgl_gs_callback() override;

  bool is_cluster() const override;
  bool has_quorum() const override;
  void set_id(gvk_provider_t p) override;
  gvk_provider_t get_id() const override;
  void set_state(cluster_state s) override;
  void set_state() override;
  cluster_state get_state() const override;
  void set_group_size(unsigned long n) override;
  unsigned long get_group_size() const override;
  const char* get_type() const override { return "callback"; }

 private:
  qdgl_gs_callback();

  std::atomic<int32_t> _id{-1};  // both halves 0xFFFF: not known yet
};

class qdgl_gs_peer_request : public qdgl_input_imp,
                             public qdgl_output_imp,
                             public qdgl_gs_text_sink {
 public:
  enum qdgl_gs_block { blocking = 0, non_blocking = 1 };

  // Takes the peer's lock (waits while another request stream on the peer
  // lives); blocking mode wakes a reply stream waiting on the peer.
  qdgl_gs_peer_request(qdgl_gs_peer& peer, qdgl_gs_block mode);
  // Drains the pipe unless a piece was extracted; releases the lock.
  ~qdgl_gs_peer_request() override;

  // Writes the end-of-message mark, sends the last piece and waits until
  // the other end has finished.
  void end_of_request();
  // A piece received: a null or empty one ends the request; one that ends
  // a text waits until the other end has finished.
  void attach(const gvk_provider_message_t* m) override;
  qdgl_output& words() override { return *this; }
  // The next outgoing piece of the other end's answer (owned by the pipe).
  const gvk_provider_message_t* extract();
  // The vote the reply left (approve when none), set back to approve.
  qdgl_gs_peer::qdgl_gs_vote_value get_vote();
  // Reads and drops the rest of the outcome.
  void consume_reply();
  // Ends the text written so far unless it has ended (end_of_request).
  void finish() {
    if (!_ended) end_of_request();
  }

 private:
  void really_put_char(char c) override;
  char really_get_char() override;
  void drain();

  qdgl_gs_peer& _peer;
  int _extracted = 0;
  bool _ended = false;  // the last text written has been ended
  // Holds the peer's lock (on the heap: its release may throw, which a
  // stream's destructor must not).
  qdgl_sync_monitor* _monitor;
};

class qdgl_gs_peer_reply : public qdgl_input_imp, public qdgl_output_imp, public qdgl_gs_text_sink {
 public:
  enum qdgl_gs_block { blocking = 0, non_blocking = 1 };

  // Blocking mode waits until a request begins on the peer.
  qdgl_gs_peer_reply(qdgl_gs_peer& peer, qdgl_gs_block mode);
  ~qdgl_gs_peer_reply() override;

  bool has_msg() const;
  // A piece of the outcome: a null or empty one ends the text with a NUL.
  void attach(const gvk_provider_message_t* m) override;
  qdgl_output& words() override { return *this; }
  const gvk_provider_message_t* extract() const;
  void consume_request();
  // Wakes the requester.
  void end_of_reply();
  // Leaves the vote; non_blocking also ends the reply text (and waits
  // while its further pieces are sent), blocking only wakes the requester.
  void end_of_reply(qdgl_gs_peer::qdgl_gs_vote_value vote, qdgl_gs_block mode);

 private:
  void really_put_char(char c) override;
  char really_get_char() override;

  qdgl_gs_peer& _peer;
};

// The notification texts written into the streams.
qdgl_gs_peer_request& operator<<(qdgl_gs_peer_request& r, const gvk_n_phase_notification_t* n);
qdgl_gs_peer_request& operator<<(qdgl_gs_peer_request& r, const gvk_approved_notification_t* n);
qdgl_gs_peer_request& operator<<(qdgl_gs_peer_request& r, const gvk_announcement_notification_t* n);
qdgl_gs_peer_request& operator<<(qdgl_gs_peer_request& r, const gvk_provider_message_t* m);
qdgl_gs_peer_request& operator<<(qdgl_gs_peer_request& r, gvk_provider_t p);
qdgl_gs_peer_reply& operator<<(qdgl_gs_peer_reply& r, const gvk_approved_notification_t* n);
qdgl_gs_peer_reply& operator<<(qdgl_gs_peer_reply& r, const gvk_delayed_error_notification_t* n);
qdgl_gs_peer_reply& operator<<(qdgl_gs_peer_reply& r, const gvk_announcement_notification_t* n);
qdgl_gs_peer_reply& operator<<(qdgl_gs_peer_reply& r, const gvk_n_phase_notification_t* n);
qdgl_gs_peer_reply& operator<<(qdgl_gs_peer_reply& r, gvk_provider_t p);
// Rejected notifications have the approved record's layout: write them
// with these.
void qdgl_gs_write_rejected(qdgl_gs_peer_request& r, const gvk_rejected_notification_t* n);
void qdgl_gs_write_rejected(qdgl_gs_peer_reply& r, const gvk_rejected_notification_t* n);

QDGL_NAMESPACE_END
