// qdgl_rpc.h: the text RPC over TCP.  One request and its reply at a time
// over one connection; each message is the text form of values followed by
// one 0x00 byte.  The classes frame, buffer and move bytes only.
//
// Server: qdgl_rpc_server_factory listens; qdgl_rpc_server accepts one
// connection; per exchange a qdgl_rpc_server_request reads the request
// (operator>>, get_char), consume_request() skips the rest of it, the
// reply is written (stream_out, put_char) and the destructor sends it.
// Client: qdgl_rpc_client connects; per exchange a qdgl_rpc_client_request
// takes writes, end_of_request() sends them, the reply is read from the
// same object and the destructor drains what is left of it.
//
// Builds: the compatibility build buffers a whole message and sends it at
// its end (reads up to 16384 bytes); dead-peer marks on both sides; a peer
// that closed makes fill_buffer throw the integer 0; retries use reget,
// resend and the socket's reconnect.  The core build reads and sends in
// pieces of up to 64 KB as a message is written, a closed peer is the end of input
// (exc_end_of_input_t), a failed read or send is exc_comm_failure_t, and live servers are kept in
// a registry that close_all_connections() closes.
//
// Bytes that follow a message's 0x00 in the same read are kept with the
// connection and start the next exchange on it, so a peer that sends early
// loses nothing.
//
// Message size: a message longer than qdgl_rpc_max_message_size() bytes
// (64 MB unless set) is refused: the connection is closed and the read
// throws (core build: exc_comm_failure_t "rpc message too long";
// compatibility build: 10053, as a failed read); the peer is marked dead.
//
// Threads: compatibility build: a client may be shared by threads, each
// exchange holding the client's lock from construction to end; a server and
// its exchanges belong to one thread.  Core build: one exchange at a time
// per object; the server registry is locked.
#pragma once

#include <string>
#include <vector>

#include "qdgl_build.h"
#include "qdgl_exc.h"
#include "qdgl_input.h"
#include "qdgl_output.h"
#include "qdgl_socket.h"
#include "qdgl_sync.h"

QDGL_NAMESPACE_BEGIN

// Largest message (bytes before its 0x00) a reader accepts; process-wide.
unsigned qdgl_rpc_max_message_size();
// Sets it (0 restores the default).  Any thread.
void qdgl_rpc_set_max_message_size(unsigned bytes);

class qdgl_rpc_server_factory : public qdgl_socket_factory {
 public:
  enum type { stream = 1 };
  qdgl_rpc_server_factory(const char* service, type t);
#if defined(QDGL_BUILD_COMPAT)
  qdgl_rpc_server_factory(const char* service, const char* host);
  qdgl_rpc_server_factory(const char* service, const unsigned short* host);
#endif
};

class qdgl_rpc_server : qdgl_ban_copy_and_assignment {
 public:
  // Blocks until a client connects and accepts it.
  explicit qdgl_rpc_server(qdgl_rpc_server_factory& factory);
  virtual ~qdgl_rpc_server();

  // The accepted connection, for questions about its peer.
  qdgl_socket& get_socket() { return _socket; }

#if defined(QDGL_BUILD_COMPAT)
  bool is_client_dead() const { return _is_client_dead; }
#else
  // Closes the socket of every live server and frees every slot.
  static void close_all_connections();
#endif

 private:
  friend class qdgl_rpc_server_request;
  // The core build's registry of live servers (close_all_connections);
  // nothing in the compatibility build.
  void enter_registry();
  void leave_registry() noexcept;

  [[no_unique_address]] qdgl_compat_only<bool> _is_client_dead;
  qdgl_socket _socket;
  std::string pending_;  // bytes read past the last message
#if defined(QDGL_BUILD_CORE)
  size_t slot_;
  static std::vector<qdgl_rpc_server*> _sockets;
#endif
};

class qdgl_rpc_client : qdgl_ban_copy_and_assignment {
 public:
#if defined(QDGL_BUILD_COMPAT)
  // Connects to the service on the local host / the host.
  explicit qdgl_rpc_client(const char* service);
  qdgl_rpc_client(const char* service, const char* host);
  qdgl_rpc_client(const char* service, const unsigned short* host);
  bool is_server_dead() const { return _is_server_dead; }
#else
  // A null host is "127.0.0.1" (this node's address).
  explicit qdgl_rpc_client(const char* service, const char* host = nullptr);
  bool is_server_dead() const { return _is_server_dead != 0; }
#endif
  virtual ~qdgl_rpc_client();

  // The connection, for a retrying user (reconnect, retry counter).
  qdgl_socket& get_socket() { return _socket; }

 private:
  friend class qdgl_rpc_client_request;
#if defined(QDGL_BUILD_COMPAT)
  bool _is_server_dead;
  qdgl_sync_lock_private _lock;
#else
  int _is_server_dead;
#endif
  qdgl_socket _socket;
  std::string pending_;  // bytes read past the last message
};

// An input and an output stream over one socket (not owned).
class qdgl_rpc_input_output : public qdgl_input_imp,
                              public qdgl_input_buffer_mixin,
                              public qdgl_output_imp,
                              public qdgl_output_buffer_mixin {
 public:
  ~qdgl_rpc_input_output() override;
  // Sends what is buffered.
  void flush() override;

 protected:
  qdgl_rpc_input_output(qdgl_socket& socket, std::string& pending);
  // One socket read appended to the input buffer.  Compatibility build: a
  // closed peer throws the integer 0; core build: adds nothing.
  void fill_buffer() override;
  // Writes all n bytes (a failed write throws).
  void really_flush_buffer(const char* data, length_type n) override;
#if defined(QDGL_BUILD_COMPAT)
  // Drops the buffered input and reads the socket once more.
  void reget();
  // Sends the bytes of the last flush again (nothing before any flush).
  void resend();
#endif
  qdgl_socket& socket() { return socket_; }

 private:
  char really_get_char() override;
  void really_put_char(char c) override;
  // The buffered bytes as runs, with the same effect as one character at
  // a time.
  void really_put_run(const char* s, size_t n) override;
  const char* really_peek_run() override;
  void really_skip_run(size_t n) override;

  qdgl_socket& socket_;
  std::string& pending_;  // the connection's bytes not yet given to a reader
  size_t message_bytes_;  // bytes of the current message given so far  // bytes received since the
                          // last 0x00
};

class qdgl_rpc_server_request : public qdgl_rpc_input_output {
 public:
  explicit qdgl_rpc_server_request(qdgl_rpc_server& server);
  // Sends the reply (unless the client is marked dead).  Never throws: a
  // failed send marks the client dead (compatibility build; test
  // is_client_dead()) and the connection is then to be dropped.
  ~qdgl_rpc_server_request() override;
  // Reads and drops the rest of the request, its 0x00 included.
  void consume_request();

 protected:
  void fill_buffer() override;
  void really_flush_buffer(const char* data, length_type n) override;

 private:
  // Marks the client dead after a failure (compatibility build; traced
  // under the function's trace id); nothing in the core build.
  void mark_client_dead(uint32_t trace_id);
  qdgl_rpc_server& _server;
};

class qdgl_rpc_client_request : public qdgl_rpc_input_output {
 public:
  // Starts an exchange (compatibility build: takes the client's lock).
  explicit qdgl_rpc_client_request(qdgl_rpc_client& client);
  // Drains the reply unless the server is marked dead; never throws.
  ~qdgl_rpc_client_request() override;
  // Ends the request and sends it.
  void end_of_request();
#if defined(QDGL_BUILD_COMPAT)
  // Marks the server dead: no reply is awaited (for requests without one).
  void quit_without_wait();
#endif

 protected:
  void fill_buffer() override;
  void really_flush_buffer(const char* data, length_type n) override;
  qdgl_rpc_client& client() { return _client; }

 private:
  void mark_server_dead();
  qdgl_rpc_client& _client;
};

QDGL_NAMESPACE_END
