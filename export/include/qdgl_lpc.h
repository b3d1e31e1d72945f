// qdgl_lpc.h: the local RPC, a request and reply channel between processes
// of one computer (core build).
//
// One server process and any number of client processes that know the
// channel's name N.  A client writes one request (ended by a byte 0) with
// the output stream operations, the server reads it and writes one reply,
// which the client reads back.  Everything runs over one shared pipe
// (qdgl_pipe.h) used in both directions in turn.  Named objects of N:
//   N "_alive"        mutex the server holds while it lives
//   N "_pipe"         the shared pipe, 4096 bytes (ring of 4068)
//   N "_sema_client"  posted when the server has read a whole request
//   N "_sema_server"  posted when a client starts a request
//   N "_lock"         mutex a client holds for the whole of one request
//
// Liveness: a client takes the alive mutex with a zero time-out.  Any
// acquisition, also of a mutex abandoned by a server that ended, means no
// server holds it: the client releases it at once, marks the server dead
// in the pipe and throws exc_server_died_t.  The mark stays until a new
// server sets the channel up, which also raises the incarnation number.
// While a client waits (for the server to read its request, for room or
// for the reply) it re-runs this test every 100 ms, so a server that dies
// mid-request never leaves a client waiting for ever.
//
// One side writes at a time: a server that starts its reply (or ends its
// request object) before it has read the request's byte 0 skips the rest
// of the request first, and a client request destroyed before
// end_of_request ends the request, so that the two never write at once.
//
// Failures:
//   - a client of a channel whose objects do not exist: exc_does_not_exist_t
//     from its constructor;
//   - a request made with an incarnation number other than the channel's,
//     or a channel set up again during the request: exc_reopen_t
//     ("exc_reopen");
//   - the server marked or found dead, or a liveness test that fails:
//     exc_server_died_t ("exc_server_died");
//   - a previous client died holding the client lock: exc_owner_died_t
//     ("exc_owner_died") from the next request's constructor, once; before
//     it throws, that request finishes the dead client's exchange with the
//     server (ends its request, drops its reply) and frees the lock;
//   - reading a client request's reply before end_of_request:
//     exc_assertion_failed_t; reading past the end of a request or a reply:
//     exc_end_of_input_t (or 0 after throw_on_eoi(false)).
//
// Threads: any number of client threads in any processes; they queue on
// the client lock, and a qdgl_lpc_client may be shared by threads of one
// process.  The liveness test needs a thread other than the server's (the
// server's own thread would simply take its recursive mutex again).  One
// server thread serves one request at a time.
#pragma once

#if !defined(QDGL_BUILD_CORE)
#error "qdgl_lpc.h belongs to the core build (link qdgl)"
#endif

#include <stddef.h>

#include "qdgl_build.h"
#include "qdgl_exc.h"
#include "qdgl_input.h"
#include "qdgl_ntarray.h"
#include "qdgl_output.h"
#include "qdgl_pipe.h"
#include "qdgl_sync.h"

QDGL_NAMESPACE_BEGIN

class qdgl_lpc_server : public qdgl_sync_lock_shared {
 public:
  // Size of the channel's pipe.
  static constexpr unsigned pipe_size = 4096;

  // Creates or opens the objects, sets the pipe up (a new incarnation),
  // waits for a client that is still in a request to finish, then takes
  // the alive mutex and keeps it.
  explicit qdgl_lpc_server(const qdgl_ntarray_of<char, 0>& name);
  // Releases the alive mutex and closes the objects; never throws.
  ~qdgl_lpc_server() override;

 private:
  friend class qdgl_lpc_server_request;
  qdgl_pipe_shared pipe_;
  qdgl_sync_sema_shared client_sema_;
  qdgl_sync_sema_shared server_sema_;
  qdgl_sync_lock_shared client_lock_;
};

class qdgl_lpc_client : public qdgl_sync_lock_shared {
 public:
  // Opens the objects of a running (or earlier) server.
  explicit qdgl_lpc_client(const qdgl_ntarray_of<char, 0>& name);
  // Closes them; it never holds the alive mutex.
  ~qdgl_lpc_client() override;

 private:
  friend class qdgl_lpc_client_request;
  qdgl_pipe_shared pipe_;
  qdgl_sync_sema_shared client_sema_;
  qdgl_sync_sema_shared server_sema_;
  qdgl_sync_lock_shared client_lock_;
};

// One request as the server sees it: read the request, then write the
// reply; the destructor ends the reply.
class qdgl_lpc_server_request : public qdgl_input_imp, public qdgl_output_imp {
 public:
  // Waits without limit until a client starts a request.
  explicit qdgl_lpc_server_request(qdgl_lpc_server& server);
  // Skips the rest of the request (up to its byte 0).
  void consume_request();
  // Skips what is left of the request, then ends the reply with a byte 0
  // and flushes; never throws.
  ~qdgl_lpc_server_request() override;

 private:
  char really_get_char() override;
  // The pipe's runs while the request lasts (a run never holds its 0).
  const char* really_peek_run() override;
  void really_skip_run(size_t n) override;
  // The reply; a request not read to its end is skipped first.
  void really_put_char(char c) override;
  void really_put_run(const char* s, size_t n) override;

  qdgl_lpc_server& server_;
  bool request_read_;  // the request's byte 0 has been read
};

// One request as a client sees it: write the request, call end_of_request,
// read the reply.  Holds the client lock for its whole life.
class qdgl_lpc_client_request : public qdgl_input_imp, public qdgl_output_imp {
 public:
  // Takes the client lock and starts a request; incarnation 0 accepts any
  // incarnation of the channel.
  qdgl_lpc_client_request(qdgl_lpc_client& client, unsigned incarnation);
  // Ends the request and waits until the server has read it.
  void end_of_request();
  // The channel's incarnation number, to pass to later requests.
  unsigned get_incarnation_number() const;
  // Ends a request not yet ended, drops an unread reply (unless the server
  // is dead or the channel was set up again) and frees the client lock;
  // never throws.
  ~qdgl_lpc_client_request() override;

 private:
  char really_get_char() override;
  // The pipe's runs while the reply lasts (a run never holds its 0).
  const char* really_peek_run() override;
  void really_skip_run(size_t n) override;
  void really_put_char(char c) override;
  void really_put_run(const char* s, size_t n) override;

  // The liveness test of the request's incarnation.
  void check_server();
  static void check_during_wait(void* self);
  // Waits for the client semaphore, testing the server between slices.
  void wait_until_read();
  // Reads and drops bytes up to the reply's byte 0.
  void drain_reply();
  // Finishes the exchange that a client that died holding the lock left.
  void repair_after_dead_client();

  qdgl_lpc_client& client_;
  unsigned incarnation_;  // the channel's, when the request started
  bool ended_;            // end_of_request wrote the byte 0
  bool reply_read_;       // the reply's byte 0 has been read
};

QDGL_NAMESPACE_END
