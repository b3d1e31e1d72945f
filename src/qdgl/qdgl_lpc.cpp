// The local RPC: requests and replies over one shared pipe, handed over by
// two named semaphores, with a client lock and the server's alive mutex.
#include "qdgl_lpc.h"

QDGL_NAMESPACE_BEGIN

namespace {

// How long a client waits between two liveness tests.
constexpr long kSliceMs = 100;
// How long the repair of a dead client's exchange gives the server to
// finish a step that has already begun.
constexpr long kPatienceMs = 500;

[[noreturn]] void throw_server_died(const char* file, int line) {
  throw exc_server_died_t(file, line, "exc_server_died");
}

void release_quietly(qdgl_sync_lock& lock) {
  try {
    lock.release();
  } catch (const exc_t&) {}
}

// The liveness test: a server holds the alive mutex as long as it lives.
// Every acquisition, abandoned or not, is released again at once (a client
// that kept it would lock a restarted server out), and means that no server
// holds it.  The pipe is marked only while it is still the incarnation the
// caller talks to.  Failures inside count as a dead server.
void test_server(qdgl_sync_lock& alive, qdgl_pipe_shared& pipe, unsigned incarnation) {
  try {
    if (alive.request(0) == qdgl_wait_timed_out) return;
  } catch (const exc_t&) {
    throw_server_died(__FILE__, __LINE__);
  }
  try {
    if (pipe.get_incarnation_number() == incarnation) pipe.mark_server_died();
  } catch (const exc_t&) {}
  release_quietly(alive);
  throw_server_died(__FILE__, __LINE__);
}

}  // namespace

// Server.

qdgl_lpc_server::qdgl_lpc_server(const qdgl_ntarray_of<char, 0>& name)
    : qdgl_sync_lock_shared(name + "_alive", qdgl_action_create_or_open),
      pipe_(name + "_pipe", qdgl_action_create_or_open, pipe_size),
      client_sema_(name + "_sema_client", qdgl_action_create_or_open),
      server_sema_(name + "_sema_server", qdgl_action_create_or_open),
      client_lock_(name + "_lock", qdgl_action_create_or_open) {
  client_sema_.reset();
  server_sema_.reset();
  // A client still in a request (it finds out soon that the old server is
  // gone) finishes first; a client that died holding the lock left it
  // abandoned, which this take clears.
  try {
    client_lock_.request();
    client_lock_.release();
  } catch (const exc_t&) {}
  // Held also when a previous server abandoned it.
  request();
  // A client that tested the old server after the set-up may have marked
  // the new incarnation; no test can find a server dead from now on.
  pipe_.clear_server_died();
}

qdgl_lpc_server::~qdgl_lpc_server() { release_quietly(*this); }

qdgl_lpc_server_request::qdgl_lpc_server_request(qdgl_lpc_server& server)
    : server_(server), request_read_(false) {
  server.server_sema_.wait();
}

char qdgl_lpc_server_request::really_get_char() {
  if (request_read_) return end_of_input(0);
  const char c = server_.pipe_.get_char();
  if (c == 0) {
    request_read_ = true;
    server_.client_sema_.post();
  }
  return c;
}

const char* qdgl_lpc_server_request::really_peek_run() {
  return request_read_ ? nullptr : server_.pipe_.peek_run();
}

void qdgl_lpc_server_request::really_skip_run(size_t n) { server_.pipe_.skip_run(n); }

void qdgl_lpc_server_request::consume_request() {
  while (!request_read_) really_get_char();
}

// The client writes into the pipe until its byte 0: a reply written before
// that would interleave with it.
void qdgl_lpc_server_request::really_put_char(char c) {
  consume_request();
  server_.pipe_.put_char(c);
}

void qdgl_lpc_server_request::really_put_run(const char* s, size_t n) {
  consume_request();
  server_.pipe_.put_run(s, n);
}

qdgl_lpc_server_request::~qdgl_lpc_server_request() {
  try {
    consume_request();
  } catch (const exc_t&) {}
  try {
    // Cleared before the reply ends: once the client has the byte 0 the
    // next client may post it again.
    server_.server_sema_.reset();
    server_.pipe_.put_char(0);
    server_.pipe_.flush();
  } catch (const exc_t&) {}
}

// Client.

qdgl_lpc_client::qdgl_lpc_client(const qdgl_ntarray_of<char, 0>& name)
    : qdgl_sync_lock_shared(name + "_alive", qdgl_action_open),
      pipe_(name + "_pipe", qdgl_action_open, qdgl_lpc_server::pipe_size),
      client_sema_(name + "_sema_client", qdgl_action_open),
      server_sema_(name + "_sema_server", qdgl_action_open),
      client_lock_(name + "_lock", qdgl_action_open) {}

qdgl_lpc_client::~qdgl_lpc_client() = default;

qdgl_lpc_client_request::qdgl_lpc_client_request(qdgl_lpc_client& client, unsigned incarnation)
    : client_(client), incarnation_(0), ended_(false), reply_read_(false) {
  qdgl_pipe_shared& pipe = client.pipe_;
  if (client.client_lock_.request(-1) == qdgl_wait_owner_died) {
    incarnation_ = pipe.get_incarnation_number();
    pipe.set_wait_check(kSliceMs, check_during_wait, this);
    try {
      repair_after_dead_client();
    } catch (const exc_t&) {}
    pipe.set_wait_check(-1, nullptr, nullptr);
    release_quietly(client.client_lock_);
    throw exc_owner_died_t(__FILE__, __LINE__, "exc_owner_died");
  }
  try {
    incarnation_ = pipe.get_incarnation_number();
    if (incarnation != 0 && incarnation != incarnation_)
      throw exc_reopen_t(__FILE__, __LINE__, "exc_reopen");
    if (pipe.is_server_dead()) throw_server_died(__FILE__, __LINE__);
    check_server();
    pipe.set_wait_check(kSliceMs, check_during_wait, this);
    client.client_sema_.reset();
    client.server_sema_.post();
  } catch (const exc_t&) {
    pipe.set_wait_check(-1, nullptr, nullptr);
    release_quietly(client.client_lock_);
    throw;
  }
}

void qdgl_lpc_client_request::check_server() { test_server(client_, client_.pipe_, incarnation_); }

void qdgl_lpc_client_request::check_during_wait(void* self) {
  auto* r = static_cast<qdgl_lpc_client_request*>(self);
  if (r->client_.pipe_.get_incarnation_number() != r->incarnation_)
    throw exc_reopen_t(__FILE__, __LINE__, "exc_reopen");
  r->check_server();
}

// A server that posts and then ends between a slice and the test has read
// the request all the same: the semaphore is looked at once more.
void qdgl_lpc_client_request::wait_until_read() {
  while (client_.client_sema_.wait(kSliceMs) != qdgl_wait_acquired) {
    try {
      check_during_wait(this);
    } catch (const exc_t&) {
      if (client_.client_sema_.wait(0) == qdgl_wait_acquired) return;
      throw;
    }
  }
}

void qdgl_lpc_client_request::end_of_request() {
  if (ended_) return;
  qdgl_pipe_shared& pipe = client_.pipe_;
  if (pipe.is_server_dead()) throw_server_died(__FILE__, __LINE__);
  check_server();
  pipe.put_char(0);
  ended_ = true;
  pipe.flush();
  wait_until_read();
}

unsigned qdgl_lpc_client_request::get_incarnation_number() const {
  return client_.pipe_.get_incarnation_number();
}

char qdgl_lpc_client_request::really_get_char() {
  if (!ended_)
    throw exc_assertion_failed_t(__FILE__, __LINE__,
                                 "assertion failed: end_of_request before the reply");
  if (reply_read_) return end_of_input(0);
  const char c = client_.pipe_.get_char();
  if (c == 0) reply_read_ = true;
  return c;
}

const char* qdgl_lpc_client_request::really_peek_run() {
  return ended_ && !reply_read_ ? client_.pipe_.peek_run() : nullptr;
}

void qdgl_lpc_client_request::really_skip_run(size_t n) { client_.pipe_.skip_run(n); }

// After end_of_request the server writes: a second writer would break the
// pipe.
void qdgl_lpc_client_request::really_put_char(char c) {
  if (ended_) throw exc_assertion_failed_t(__FILE__, __LINE__, "assertion failed: !_ended");
  client_.pipe_.put_char(c);
}

void qdgl_lpc_client_request::really_put_run(const char* s, size_t n) {
  if (ended_) throw exc_assertion_failed_t(__FILE__, __LINE__, "assertion failed: !_ended");
  client_.pipe_.put_run(s, n);
}

void qdgl_lpc_client_request::drain_reply() {
  while (!reply_read_)
    if (client_.pipe_.get_char() == 0) reply_read_ = true;
}

// The dead client held the lock somewhere in its exchange.  The server
// semaphore tells whether the server serves a request (it is cleared when
// the reply ends), the client semaphore whether it has read all of it; a
// request it is still reading is ended for it, and a reply is dropped, so
// that the next request meets a clean pipe.
void qdgl_lpc_client_request::repair_after_dead_client() {
  qdgl_pipe_shared& pipe = client_.pipe_;
  if (pipe.is_server_dead()) return;
  check_server();
  if (client_.server_sema_.wait(0) == qdgl_wait_acquired) {
    if (client_.client_sema_.wait(0) != qdgl_wait_acquired) {
      // Unread bytes ending in a 0 are a whole request.  With none unread,
      // a set empty flag means either nothing was written or the server
      // has just taken the byte 0 and is about to post.
      const bool whole =
          pipe.has_unread()
              ? pipe.last_written_is_end()
              : pipe.empty() && client_.client_sema_.wait(kPatienceMs) == qdgl_wait_acquired;
      if (!whole) pipe.put_char(0);
      pipe.flush();
      wait_until_read();
    }
    ended_ = true;
    drain_reply();
  } else if (pipe.has_unread()) {
    ended_ = true;
    drain_reply();
  }
}

qdgl_lpc_client_request::~qdgl_lpc_client_request() {
  qdgl_pipe_shared& pipe = client_.pipe_;
  try {
    if (!pipe.is_server_dead() && pipe.get_incarnation_number() == incarnation_) {
      check_server();
      if (!ended_) {
        pipe.put_char(0);
        ended_ = true;
        pipe.flush();
        wait_until_read();
      }
      drain_reply();
    }
  } catch (const exc_t&) {}
  pipe.set_wait_check(-1, nullptr, nullptr);
  release_quietly(client_.client_lock_);
}

QDGL_NAMESPACE_END
