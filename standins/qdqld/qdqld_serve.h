// qdqld_serve.h: the requests of the configuration database daemon.
//
// The daemon holds the node's databases of computer and cluster scope for
// its clients.  One session serves one client connection: it keeps the
// databases that the connection opened (in-process contexts of the database
// library) under handles of its own, numbered from 1; a handle means nothing
// on another connection, and the session's end closes its databases.
//
// Requests (one text each) and replies:
//   open 'path' action scope   the new handle          (scope 2 or 3 only)
//   close handle               empty
//   exec handle statement      empty
//   selection handle statement a table name and the table's body
//   tidy handle                empty
//   export handle 'path'       empty                   (an unquoted path: the
//                                                       rest of the line)
//   action handle              the action performed
//   diagnostic                 0, after writing "qdql_info.db"
//   cluster                    0, the daemon now runs in cluster mode
//   tidy_all                   0, after tidying every open database
// A quoted path doubles each quote inside it; the paths of open and export
// must lie in the node's configuration directory (qdqld_access.h), else
// exc_permission_denied_t.  Every failure is the error
// reply: "exc", the file in quotes, the line, the status code, the message
// in quotes.  An unknown request or a malformed line is
// exc_invalid_protocol_t, an unknown handle exc_invalid_handle_t, another
// scope exc_invalid_parameter_t, a reply above max_reply bytes
// exc_range_overflow_t.  A selection result whose name could be taken for
// an error reply ("exc") or does not read back as one name is renamed
// "selection".
//
// Threads: any; every request and every session's end hold one lock for
// the whole daemon, so requests run one at a time.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "qdgl_exc.h"
#include "qdgl_sync.h"

#include "qdql_data.h"

class qdql_context_process_local;
class qdql_pgm;
class qdql_row_sink;
class qdql_table_imp;

namespace qdqld {

// Bounds of one request and one reply (bytes before the 0x00).
constexpr size_t max_request = 1u << 20;
constexpr size_t max_reply = 16u << 20;
// Databases one connection may hold open at once.
constexpr size_t max_handles = 4096;
// Selections a session keeps compiled (by their text, up to that length).
constexpr size_t max_compiled = 32;
constexpr size_t max_compiled_length = 2048;

class session {
 public:
  session();
  session(const session&) = delete;
  session& operator=(const session&) = delete;
  // Closes every database the session holds.
  ~session();

  // The reply to one request (without the 0x00 that ends it).  Never throws:
  // failures are error replies.
  std::string serve(const std::string& request);
  // The same reply in place of reply's text, reusing its storage (a
  // connection keeps one buffer for all its replies).  Never throws.
  void serve(const std::string& request, std::string& reply);
  size_t open_count() const;

 private:
  // Appends the reply to reply; failures throw.
  void run(const std::string& request, std::string& reply);
  qdql_context_process_local& context(uint32_t handle);
  // The result of the selection statement on ctx, from the statement's
  // program compiled once for the session; statement's data ends with a 0.
  // A result of one table's rows as they are goes to rows instead (null).
  qdql_table_imp* select(qdql_context_process_local& ctx, std::string_view statement,
                         qdql_row_sink& rows);

  std::map<uint32_t, std::unique_ptr<qdql_context_process_local>> contexts_;
  // A client mostly repeats its queries: each program is kept and run again.
  // Compiling reads no database, so a program serves every handle.  Found
  // by a view of the request's text.
  std::map<std::string, std::unique_ptr<qdql_pgm>, std::less<>> compiled_;
  uint32_t next_handle_;
};

// The error reply of an exception (without the 0x00 that ends it).
std::string error_reply(const exc_t& e);
// The same appended to reply; never throws.
void put_error_reply(const exc_t& e, std::string& reply) noexcept;

// The name a selection result is sent under: its own when the client reads
// it back as one name that is not the error marker "exc", else "selection".
qdql_name reply_table_name(const qdql_name& name);

// Waits for the request being served and keeps every later one waiting
// for good (the daemon is about to end).
void stop_serving();
// Whether the daemon was switched to cluster mode ("cluster").
bool cluster_mode();
// The cluster-enablement event (not owned; null for none), posted after
// every "cluster" request, once cluster mode is on.
void set_enabler(qdgl_sync_sema* enabler);
// The time the daemon started, as written to the diagnostic database.
void set_start_time(const std::string& text);

}  // namespace qdqld
