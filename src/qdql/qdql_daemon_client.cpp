// The database daemon client: the shared connection with its settings and
// retries, the request lines, the replies and the daemon's error reply.
#include "qdql_daemon_client.h"

#include <ctype.h>
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "qdgl_exc.h"
#include "qdgl_file.h"
#include "qdgl_input.h"
#include "qdgl_output.h"
#include "qdgl_sync.h"
#include "qdpl.h"
#include "qdql_class.h"
#include "qdwin/file.h"
#include "qdwin/winsock.h"

namespace {

using token_ptr = std::unique_ptr<qdql_token>;

const auto kOpenExisting = static_cast<qdql_action_requested>(18);
const char kFromDaemon[] = " (FROM QDQLD.EXE)";

// --- platform seams ------------------------------------------------------------

qdgl_rpc_client* connect_default(const char* service) {
  // The daemon listens on this node's own address.
  const std::string node = qdwin::node_address();
  return new qdgl_rpc_client(service, node.c_str());
}

void pause_default(int milliseconds) { qdpl_sleep(milliseconds); }

// The configuration-access library links against this one, so its path
// function is looked up when first needed: in the process, else in the
// library beside this one.
using db_name_fnc = uint32_t (*)(int, char**);

db_name_fnc find_db_name_fnc() {
  static const db_name_fnc fnc = [] {
    void* p = dlsym(RTLD_DEFAULT, "qdcf_get_db_name");
    if (!p) {
      Dl_info self;
      std::string dir;
      if (dladdr(reinterpret_cast<void*>(&pause_default), &self) && self.dli_fname) {
        dir = self.dli_fname;
        dir.erase(dir.rfind('/') == std::string::npos ? 0 : dir.rfind('/') + 1);
      }
      void* lib = dlopen((dir + "libqdcf.so").c_str(), RTLD_NOW | RTLD_GLOBAL);
      if (lib) p = dlsym(lib, "qdcf_get_db_name");
    }
    return reinterpret_cast<db_name_fnc>(p);
  }();
  return fnc;
}

uint32_t cluster_db_name_default(char** path) {
  const db_name_fnc fnc = find_db_name_fnc();
  return fnc ? fnc(2, path) : QDPL_RC_INVALID_PARAMETER;
}

constexpr qdql_daemon_os_calls kRealCalls{connect_default, pause_default, cluster_db_name_default};

// --- the shared connection -------------------------------------------------------

struct settings {
  qdgl_ntarray_of<char, 0> service;
  int retry_count = 0;
  int retry_pause = 0;
};

struct connection_state {
  qdgl_rpc_client* connection = nullptr;
  uint64_t generation = 0;  // counts the connections made
  settings current;
};

// Reply storage kept between two requests, at most.
constexpr size_t kKeptReply = 64u << 10;

connection_state& state() {
  static connection_state* s = new connection_state;  // lives to the end of the process
  return *s;
}

qdgl_sync_lock_private& request_lock() {
  static qdgl_sync_lock_private* lock = new qdgl_sync_lock_private;
  return *lock;
}

void forget_connection() {
  connection_state& s = state();
  delete s.connection;
  s.connection = nullptr;
}

settings read_settings() {
  char* path = nullptr;
  const uint32_t rc = qdql_daemon_os().cluster_db_name(&path);
  if (rc != 0) exc_t::throw_qdgs_error(__FILE__, __LINE__, rc);
  std::unique_ptr<char, void (*)(void*)> owned(path, qdpl_free);
  qdql_context ctx(path, kOpenExisting, qdql_snapshot_scope);
  settings s;
  s.service = ctx_getenv_str(ctx, "qdql_environment", "local_comm");
  s.retry_count = ctx_getenv_int(ctx, "qdql_environment", "server_connect_retry_count");
  s.retry_pause = ctx_getenv_int(ctx, "qdql_environment", "server_connect_retry_timeout");
  return s;
}

// Up to retry count + 1 attempts with a pause between two; the last failure
// becomes exc_server_died_t.
qdgl_rpc_client* connect_with_retries(const settings& s) {
  int remaining = s.retry_count;
  for (;;) {
    try {
      qdgl_rpc_client* c = qdql_daemon_os().connect(s.service);
      if (!c) throw exc_not_enough_memory_t(__FILE__, __LINE__, "not enough memory");
      return c;
    } catch (...) {
      if (remaining < 1) throw exc_server_died_t(__FILE__, __LINE__, "exc_server_died");
      --remaining;
      qdql_daemon_os().pause(s.retry_pause);
    }
  }
}

// The caller holds request_lock().
qdgl_rpc_client& get_daemon_connection() {
  connection_state& s = state();
  if (s.connection && s.connection->is_server_dead()) forget_connection();
  if (!s.connection) {
    s.current = read_settings();
    s.connection = connect_with_retries(s.current);
    ++s.generation;
  }
  return *s.connection;
}

// --- exchanges -------------------------------------------------------------------

// Sends the request and reads its whole reply (up to its 0x00) in place
// of reply's text.  A reply cut off by the connection's end means the
// connection is broken: it is forgotten and the failure is a communication
// failure.
template <class F>
void exchange_into(qdgl_rpc_client& client, F write, bool shared, std::string& reply) {
  reply.clear();
  try {
    qdgl_rpc_client_request req(client);
    write(static_cast<qdgl_output&>(req));
    req.end_of_request();
    // By the runs the stream holds at once, the 0x00 by get_char.
    for (;;) {
      const char* run = req.peek_run();
      if (run && *run) {
        const size_t n = strlen(run);
        reply.append(run, n);
        req.skip_run(n);
        continue;
      }
      const char c = req.get_char();
      if (c == 0) break;
      reply.push_back(c);
    }
  } catch (const exc_end_of_input_t&) {
    if (shared) forget_connection();
    throw exc_comm_failure_t(__FILE__, __LINE__, "exc_comm_failure");
  } catch (const std::bad_alloc&) {
    if (shared) forget_connection();
    throw exc_not_enough_memory_t(__FILE__, __LINE__, "not enough memory");
  }
}

template <class F>
std::string exchange_on(qdgl_rpc_client& client, F write, bool shared) {
  std::string reply;
  exchange_into(client, write, shared, reply);
  return reply;
}

// Gives up the kept reply's storage when it grew long.
struct reply_trim {
  std::string& reply;
  ~reply_trim() {
    if (reply.capacity() > kKeptReply) std::string().swap(reply);
  }
};

// One request of a context on the shared connection; its reply is taken in
// the thread's kept reply storage and given to read once the request lock
// is free again, and what read returns is the result.  A context whose
// connection was replaced sends nothing: its handle belonged to the old one.
template <class F, class R>
auto exchange(uint64_t connection, F write, R read) {
  thread_local std::string reply;
  reply_trim trim{reply};
  {
    qdgl_sync_monitor m(request_lock());
    connection_state& s = state();
    if (connection != s.generation || !s.connection || s.connection->is_server_dead())
      throw exc_server_died_t(__FILE__, __LINE__, "exc_server_died");
    exchange_into(*s.connection, write, true, reply);
  }
  return read(static_cast<const std::string&>(reply));
}

// A token stream over a reply text.
struct reply_reader {
  explicit reply_reader(const std::string& text)
      : in(text.c_str()), tokens(in, qdql_token_factory()) {}
  qdgl_input_str in;
  token_stream_of<qdql_token> tokens;
};

// The reply must be empty; a token starts an error reply.
void expect_empty(const std::string& reply) {
  reply_reader r(reply);
  token_ptr t(r.tokens.new_token());
  if (t) throw_daemon_error(r.tokens);
}

// The reply must begin with an integer; anything else is an error reply.
int expect_integer(const std::string& reply) {
  reply_reader r(reply);
  token_ptr t(r.tokens.new_token(token_expected));
  if (t->get_type() != qdql_token_literal_int) throw_daemon_error(r.tokens);
  return t->as_int();
}

// The full path of a file name as this process sees it (the daemon runs
// elsewhere), kept as it is spelled: the file system is case sensitive.
qdgl_ntarray_of<char, 0> full_path(const char* name) {
  const uint32_t length = qdwin::get_full_path_name(name, 0, nullptr);
  if (length != 0) {
    std::vector<char> buf(length);
    const uint32_t n = qdwin::get_full_path_name(name, length, buf.data());
    if (n != 0 && n < length) return qdgl_ntarray_of<char, 0>(buf.data(), n);
  }
  return qdgl_file::canonize(name);  // throws the system's error
}

// Daemon file names outlive their reply: each distinct one is kept once for
// the life of the process (a bounded number of them).
const char* keep_file_name(const char* text) {
  static std::set<std::string>* names = new std::set<std::string>;
  static qdgl_sync_lock_private* lock = new qdgl_sync_lock_private;
  qdgl_sync_monitor m(*lock);
  std::string name(text, strnlen(text, 254));
  auto it = names->find(name);
  if (it != names->end()) return it->c_str();
  if (names->size() >= 1024) return "qdqld";
  return names->insert(name).first->c_str();
}

// A status code token: a decimal number of up to 32 bits.
uint32_t status_code(const qdql_token& t) {
  if (t.get_type() == qdql_token_literal_int && t.int_out_of_range()) {
    char* end = nullptr;
    const unsigned long long v = strtoull(t.get_text(), &end, 10);
    if (end && *end == 0 && v <= UINT32_MAX) return static_cast<uint32_t>(v);
  }
  return static_cast<uint32_t>(t.as_int());
}

// The table of a selection reply; an error reply throws.
qdql_table_imp* read_table(const std::string& reply) {
  // A plain table is read at once; any other text, an error reply among
  // them, by the tokens.
  const char* text = reply.c_str();
  while (*text && isspace(static_cast<unsigned char>(*text))) ++text;
  if (strncmp(text, "exc", 3) != 0)
    if (qdql_table_imp* plain = qdql_table_imp::read_plain(text)) return plain;
  reply_reader r(reply);
  token_ptr name(r.tokens.new_token(token_expected));
  if (strcmp(name->get_text(), "exc") == 0) throw_daemon_error(r.tokens);
  std::unique_ptr<qdql_table_imp> table(new (std::nothrow) qdql_table_imp(name->get_str()));
  if (!table) throw exc_not_enough_memory_t(__FILE__, __LINE__, "not enough memory");
  table->parse(r.tokens);
  return table.release();
}

}  // namespace

// --- the context -------------------------------------------------------------------

qdql_context_computer_local::qdql_context_computer_local(const qdql_db_name& name,
                                                         qdql_action_requested action,
                                                         qdql_scope_requested scope)
    : _handle(0), _connection(0) {
  const qdgl_ntarray_of<char, 0> path = full_path(name);
  qdgl_sync_monitor m(request_lock());
  qdgl_rpc_client& client = get_daemon_connection();
  const uint64_t generation = state().generation;
  const std::string reply = exchange_on(
      client,
      [&](qdgl_output& out) {
        out << "open " << qdgl_str_quoted(path, '\'') << " " << static_cast<int>(action) << " "
            << static_cast<int>(scope);
      },
      true);
  _handle = static_cast<uint32_t>(expect_integer(reply));
  _connection = generation;
}

qdql_context_computer_local::qdql_context_computer_local(long) : _handle(0), _connection(0) {
  throw exc_should_not_execute_t(__FILE__, __LINE__, "exc_should_not_execute");
}

qdql_context_computer_local::~qdql_context_computer_local() {
  try {
    const uint32_t handle = _handle;
    exchange(
        _connection,
        [handle](qdgl_output& out) { out << "close " << static_cast<unsigned long>(handle); },
        [](const std::string& reply) {
          reply_reader r(reply);
          token_ptr ignored(r.tokens.new_token());
        });
  } catch (...) {
    // Closing never fails visibly: the daemon drops a lost connection's
    // handles itself.
  }
}

void qdql_context_computer_local::exec(const char* statement) {
  const uint32_t handle = _handle;
  exchange(
      _connection,
      [handle, statement](qdgl_output& out) {
        out << "exec " << static_cast<unsigned long>(handle) << " " << statement;
      },
      expect_empty);
}

qdql_table_imp* qdql_context_computer_local::select(const char* statement) {
  const uint32_t handle = _handle;
  return exchange(
      _connection,
      [handle, statement](qdgl_output& out) {
        out << "selection " << static_cast<unsigned long>(handle) << " " << statement;
      },
      read_table);
}

void qdql_context_computer_local::tidy(unsigned long) {
  const uint32_t handle = _handle;
  exchange(
      _connection,
      [handle](qdgl_output& out) { out << "tidy " << static_cast<unsigned long>(handle); },
      expect_empty);
}

void qdql_context_computer_local::export_db(const char* file) const {
  const qdgl_ntarray_of<char, 0> path = full_path(file);
  const uint32_t handle = _handle;
  // Quoted as "open" quotes its path, so that a blank or a quote in the
  // name cannot split it.
  exchange(
      _connection,
      [handle, &path](qdgl_output& out) {
        out << "export " << static_cast<unsigned long>(handle) << " "
            << qdgl_str_quoted(path, '\'');
      },
      expect_empty);
}

int qdql_context_computer_local::get_action_performed() const {
  const uint32_t handle = _handle;
  // An empty reply has no result: it fails as an error reply cut short.
  return exchange(
      _connection,
      [handle](qdgl_output& out) { out << "action " << static_cast<unsigned long>(handle); },
      expect_integer);
}

qdql_db* qdql_context_computer_local::get_db() const {
  throw exc_should_not_execute_t(__FILE__, __LINE__, "exc_should_not_execute");
}

qdql_timestamp qdql_context_computer_local::get_timestamp() const {
  throw exc_should_not_execute_t(__FILE__, __LINE__, "exc_should_not_execute");
}

void qdql_context_computer_local::push_back(qdql_table_imp&) {
  throw exc_should_not_execute_t(__FILE__, __LINE__, "exc_should_not_execute");
}

// --- shared functions --------------------------------------------------------------

void qdql_daemon_send(const char* request, bool read_reply) {
  const settings s = read_settings();
  std::unique_ptr<qdgl_rpc_client> own(qdql_daemon_os().connect(s.service));
  if (!own) throw exc_not_enough_memory_t(__FILE__, __LINE__, "not enough memory");
  const std::string reply = exchange_on(
      *own, [request](qdgl_output& out) { out << request; }, false);
  if (!read_reply) return;
  reply_reader r(reply);
  token_ptr first(r.tokens.new_token());
  if (first && strcmp(first->get_text(), "exc") == 0) throw_daemon_error(r.tokens);
}

qdgl_ntarray_of<char, 0> ctx_getenv_str(const qdql_context& ctx, const char* table,
                                        const char* column) {
  qdql_relation env(ctx, "select %i from %i", column, table);
  if (env.size() != 1)
    throw exc_assertion_failed_t(__FILE__, __LINE__, "assertion failed: env.size() == 1");
  qdql_cursor row = env.begin();
  return qdgl_ntarray_of<char, 0>(row[column]->as_charp());
}

int ctx_getenv_int(const qdql_context& ctx, const char* table, const char* column) {
  qdql_relation env(ctx, "select %i from %i", column, table);
  if (env.size() != 1)
    throw exc_assertion_failed_t(__FILE__, __LINE__, "assertion failed: env.size() == 1");
  qdql_cursor row = env.begin();
  return row[column]->as_int();
}

void throw_daemon_error(token_stream_of<qdql_token>& reply) {
  token_ptr file(reply.new_token(token_expected));
  token_ptr line(reply.new_token(token_expected));
  token_ptr code(reply.new_token(token_expected));
  token_ptr message(reply.new_token(token_expected));
  const int at = line->as_int();
  const uint32_t rc = status_code(*code);
  token_ptr more(reply.new_token());
  if (more)
    throw exc_assertion_failed_t(__FILE__, __LINE__, "assertion failed: tokens.new_token() == 0");
  const std::string text = std::string(message->get_text()) + kFromDaemon;
  const char* where = keep_file_name(file->get_text());
  exc_t::throw_qdgl_error(where, at, rc, text.c_str());
  // A failure reported with the success code must not read as success.
  throw exc_invalid_protocol_t(where, at, text.c_str());
}

qdql_daemon_os_calls& qdql_daemon_os() {
  static qdql_daemon_os_calls calls = kRealCalls;
  return calls;
}

void qdql_daemon_reset_os() { qdql_daemon_os() = kRealCalls; }

void qdql_daemon_disconnect() {
  qdgl_sync_monitor m(request_lock());
  forget_connection();
}
