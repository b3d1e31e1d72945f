// The daemon's requests on the in-process contexts of the database library.
#include "qdqld_serve.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <charconv>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string_view>

#include "qdcf.h"
#include "qdgl_exc.h"
#include "qdgl_output.h"
#include "qdlg.h"
#include "qdpl.h"
#include "qdql_class.h"
#include "qdql_context.h"
#include "qdql_daemon_client.h"
#include "qdql_pgm.h"
#include "qdql_tables.h"
#include "qdql_token.h"
#include "qdqld_access.h"
#include "qdwin/node.h"

namespace qdqld {
namespace {

std::mutex& request_lock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

// Every live session, for tidy_all; guarded by request_lock().
std::set<session*>& sessions() {
  static std::set<session*>* all = new std::set<session*>;
  return *all;
}

bool g_cluster_mode = false;
qdgl_sync_sema* g_enabler = nullptr;
std::string& start_time() {
  static std::string* text = new std::string;
  return *text;
}

// An output stream that appends to a string.
class string_sink : public qdgl_output_imp {
 public:
  explicit string_sink(std::string& target) : target_(target) {}
  // Never echoed: a run goes to the string at once.
  void put_run(const char* s, size_t n) override { target_.append(s, n); }

 private:
  void really_put_char(char c) override { target_.push_back(c); }
  void really_put_run(const char* s, size_t n) override { target_.append(s, n); }
  std::string& target_;
};

// A selection's rows written into the reply as they are found, in the
// text form of the result table they would make: its name, " {", CRLF,
// each row that has cells (a CRLF between two), "}", CRLF, CRLF.  The
// rows' text is appended to the reply itself, the bytes the table's own
// writer gives (qdql_row::stream_out): integers and strings here, other
// values through the database's value writer.
class reply_rows : public qdql_row_sink {
 public:
  explicit reply_rows(std::string& reply) : reply_(reply) {}
  void begin(const char* name) override {
    // A "t" and digits is sent as it is (one name, no keyword, not "exc").
    bool counted = name[0] == 't' && name[1] != 0;
    for (const char* p = name + 1; counted && *p; ++p) counted = *p >= '0' && *p <= '9';
    if (counted)
      reply_.append(name);
    else
      reply_.append(static_cast<const char*>(reply_table_name(qdql_name(name))));
    reply_.append(" {\r\n");
    begun_ = true;
  }
  void row(const qdql_row& r) override {
    const qdql_row::cell_directory& cells = r.cells();
    if (cells.empty()) return;
    if (!first_) reply_.append("\r\n");
    first_ = false;
    // Each cell on its own line after eight blanks: name " = " value, the
    // last followed by ";".
    for (auto it = cells.begin(); it != cells.end();) {
      const char* name = it->get_name();
      const qdgl_value& v = it->get_value();
      const bool last = ++it == cells.end();
      reply_.append("        ");
      reply_.append(name);
      reply_.append(" = ");
      put_value(v);
      reply_.append(last ? ";\r\n" : "\r\n");
    }
  }
  void end() { reply_.append("}\r\n\r\n"); }
  bool begun() const { return begun_; }

 private:
  // What qdql_value_stream_out writes for v.
  void put_value(const qdgl_value& v) {
    if constexpr (!qdgl_build_compat) {
      if (v.is_int()) {
        char digits[16];
        reply_.append(digits, std::to_chars(digits, digits + sizeof digits, v.as_int()).ptr);
        return;
      }
      if (v.is_str()) {
        // Between single quotes, each quote inside doubled; the text ends
        // at its first 0.
        const char* p = v.as_charp();
        reply_.push_back('\'');
        for (const char* q; (q = strchr(p, '\'')) != nullptr; p = q + 1) {
          reply_.append(p, static_cast<size_t>(q - p) + 1);
          reply_.push_back('\'');
        }
        reply_.append(p);
        reply_.push_back('\'');
        return;
      }
    }
    string_sink out(reply_);
    qdql_value_stream_out(out, v);
  }

  std::string& reply_;
  bool begun_ = false;
  bool first_ = true;
};

[[noreturn]] void bad_request(const char* what) {
  throw exc_invalid_protocol_t(__FILE__, __LINE__, what);
}

// Reads the fields of one request line; the words and the rest of the
// line are views into it (no copy per request).
class line_reader {
 public:
  explicit line_reader(const std::string& text) : s_(text), i_(0) {}

  std::string_view word() {
    const size_t start = i_;
    while (i_ < s_.size() && s_[i_] != ' ') ++i_;
    return std::string_view(s_).substr(start, i_ - start);
  }
  void blank() {
    if (i_ >= s_.size() || s_[i_] != ' ') bad_request("qdqld: expected a blank");
    ++i_;
  }
  // An optional "-" and up to 12 digits (which a long long always holds).
  long long number(long long low, long long high) {
    const bool negative = i_ < s_.size() && s_[i_] == '-';
    if (negative) ++i_;
    const size_t digits = i_;
    long long v = 0;
    while (i_ < s_.size() && isdigit(static_cast<unsigned char>(s_[i_])) && i_ - digits < 12)
      v = v * 10 + (s_[i_++] - '0');
    if (i_ == digits) bad_request("qdqld: expected a number");
    if (negative) v = -v;
    if (v < low || v > high) bad_request("qdqld: number out of range");
    return v;
  }
  uint32_t handle() {
    blank();
    return static_cast<uint32_t>(number(0, UINT32_MAX));
  }
  // A path between single quotes, each quote inside doubled.
  std::string quoted() {
    if (i_ >= s_.size() || s_[i_] != '\'') bad_request("qdqld: expected a quoted path");
    std::string out;
    for (++i_;; ++i_) {
      if (i_ >= s_.size()) bad_request("qdqld: unterminated quoted path");
      if (s_[i_] == '\'') {
        if (i_ + 1 < s_.size() && s_[i_ + 1] == '\'') {
          out.push_back('\'');
          ++i_;
          continue;
        }
        ++i_;
        return out;
      }
      out.push_back(s_[i_]);
    }
  }
  // A quoted path, or the rest of the line as it stands.
  std::string path() {
    if (i_ < s_.size() && s_[i_] == '\'') return quoted();
    return std::string(rest());
  }
  // The rest of the line; its data ends with the line's own 0.
  std::string_view rest() {
    std::string_view r = std::string_view(s_).substr(i_);
    i_ = s_.size();
    return r;
  }
  void end() {
    if (i_ != s_.size()) bad_request("qdqld: unexpected text at the end of the request");
  }

 private:
  const std::string& s_;
  size_t i_;
};

// The computer id: the one the daemon's time stamps carry, else the node's
// own (qd_computer of its computer database); -1 when neither is known.
long computer_id() {
  const long stamped = qdql_timestamp::get_computer_id();
  if (stamped >= 0) return stamped;
  char* path = nullptr;
  if (qdcf_get_db_name(qdcf_scope_computer, &path) != 0 || !path) return -1;
  std::unique_ptr<char, void (*)(void*)> owned(path, qdpl_free);
  try {
    qdql_context ctx(path, static_cast<qdql_action_requested>(qdql_existing_action | qdql_keep_action),
                     qdql_process_scope);
    return ctx_getenv_int(ctx, "qd_computer", "id");
  } catch (const exc_t& e) {  // no such table or not one row: not known
    qdlg_log_write(0, "qdqld: no computer id in %s: %s", path, error_reply(e).c_str());
    return -1;
  }
}

// Writes "qdql_info.db" of the node's diagnostic directory afresh.
void write_diagnostic() {
  char* path = nullptr;
  const uint32_t rc = qdcf_get_name(qdcf_name_diag, "qdql_info.db", &path);
  if (rc != 0) exc_t::throw_qdgs_error(__FILE__, __LINE__, rc);
  std::unique_ptr<char, void (*)(void*)> owned(path, qdpl_free);
  qdql_context ctx(path,
                   static_cast<qdql_action_requested>(qdql_create_action | qdql_replace_action),
                   qdql_process_scope);
  qdql_tables_create(ctx, qdql_config_qdql_info);
  ctx.exec(
      "insert into qdql_config_info ( start_mode, computer_id, instance_id, group_name, "
      "qd_install_dir, "
      "qd_instance_dir, last_restart_at ) values ( %s, %d, %d, %s, %s, %s, %s )",
      g_cluster_mode ? "cluster" : "standalone",
      static_cast<int>(computer_id()), static_cast<int>(getpid()), "",
      qdwin::install_dir().c_str(), qdwin::instance_dir().c_str(), start_time().c_str());
}

}  // namespace

void stop_serving() { request_lock().lock(); }

// The result's name when the client reads it back as one name token that
// is not the error marker; otherwise "selection".
qdql_name reply_table_name(const qdql_name& name) {
  const char* s = name;
  const size_t n = strlen(s);
  bool plain = n > 0 && n <= qdql_max_token_length && isalpha(static_cast<unsigned char>(s[0]));
  for (size_t i = 1; plain && i < n; ++i)
    plain = isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_' || s[i] == '.';
  if (plain && strcmp(s, "exc") != 0 &&
      qdql_keyword_kind(s, static_cast<unsigned>(n)) == qdql_token_identifier)
    return name;
  return qdql_name("selection");
}

void set_enabler(qdgl_sync_sema* enabler) {
  std::lock_guard<std::mutex> hold(request_lock());
  g_enabler = enabler;
}

bool cluster_mode() {
  std::lock_guard<std::mutex> hold(request_lock());
  return g_cluster_mode;
}

void set_start_time(const std::string& text) {
  std::lock_guard<std::mutex> hold(request_lock());
  start_time() = text;
}

session::session() : next_handle_(1) {
  std::lock_guard<std::mutex> hold(request_lock());
  sessions().insert(this);
}

session::~session() {
  std::lock_guard<std::mutex> hold(request_lock());
  sessions().erase(this);
  contexts_.clear();
  compiled_.clear();
}

size_t session::open_count() const {
  std::lock_guard<std::mutex> hold(request_lock());
  return contexts_.size();
}

std::string session::serve(const std::string& request) {
  std::string reply;
  serve(request, reply);
  return reply;
}

void session::serve(const std::string& request, std::string& reply) {
  std::lock_guard<std::mutex> hold(request_lock());
  try {
    try {
      reply.clear();
      run(request, reply);
      if (reply.size() > max_reply)
        throw exc_range_overflow_t(__FILE__, __LINE__, "qdqld: reply too long");
      return;
    } catch (const std::bad_alloc&) {
      throw exc_not_enough_memory_t(__FILE__, __LINE__, "not enough memory");
    }
  } catch (const exc_t& e) {
    reply.clear();
    put_error_reply(e, reply);
  } catch (...) {
    reply.clear();
    put_error_reply(exc_unexpected_t(__FILE__, __LINE__, "exc_unexpected"), reply);
  }
}

// Appends the error reply of e to reply; never throws (the text is cut
// short only when memory runs out).
void put_error_reply(const exc_t& e, std::string& reply) noexcept {
  try {
    string_sink out(reply);
    out << e;
  } catch (...) {}
}

std::string error_reply(const exc_t& e) {
  std::string reply;
  put_error_reply(e, reply);
  return reply;
}

qdql_context_process_local& session::context(uint32_t handle) {
  auto it = contexts_.find(handle);
  if (it == contexts_.end()) throw exc_invalid_handle_t(__FILE__, __LINE__, "exc_invalid_handle");
  return *it->second;
}

qdql_table_imp* session::select(qdql_context_process_local& ctx, std::string_view statement,
                                qdql_row_sink& rows) {
  // As the context compiles a text: its first statement.
  auto compile = [statement] {
    qdgl_input_str in(statement.data());
    token_stream_of<qdql_token> stream(in, qdql_token_factory());
    return std::make_unique<qdql_pgm>(stream);
  };
  if (statement.size() > max_compiled_length) return ctx.select(*compile(), rows);
  auto it = compiled_.find(statement);
  if (it == compiled_.end()) {
    std::unique_ptr<qdql_pgm> pgm = compile();
    if (compiled_.size() >= max_compiled) compiled_.clear();
    it = compiled_.emplace(std::string(statement), std::move(pgm)).first;
  }
  // A run leaves the program as it was: the kept one runs itself.
  return ctx.select(*it->second, rows);
}

void session::run(const std::string& request, std::string& reply) {
  line_reader in(request);
  const std::string_view word = in.word();
  string_sink out(reply);
  if (word == "open") {
    in.blank();
    const std::string path = in.quoted();
    in.blank();
    const auto action = static_cast<qdql_action_requested>(in.number(INT32_MIN, INT32_MAX));
    in.blank();
    const auto scope = static_cast<qdql_scope_requested>(in.number(INT32_MIN, INT32_MAX));
    in.end();
    if (scope != qdql_computer_scope && scope != qdql_cluster_scope)
      throw exc_invalid_parameter_t(__FILE__, __LINE__, "exc_invalid_parameter");
    if (contexts_.size() >= max_handles)
      throw exc_not_enough_handles_t(__FILE__, __LINE__, "exc_not_enough_handles");
    while (next_handle_ == 0 || contexts_.count(next_handle_)) ++next_handle_;
    confined_path(path);
    std::unique_ptr<qdql_context_process_local> ctx(
        new qdql_context_process_local(qdql_db_name(path.c_str()), action, scope));
    const uint32_t handle = next_handle_++;
    contexts_[handle] = std::move(ctx);
    out << static_cast<unsigned long>(handle);
  } else if (word == "close") {
    const uint32_t handle = in.handle();
    in.end();
    context(handle);
    contexts_.erase(handle);
  } else if (word == "exec" || word == "selection") {
    const uint32_t handle = in.handle();
    in.blank();
    // Ends with the request's own 0.
    const std::string_view statement = in.rest();
    qdql_context_process_local& ctx = context(handle);
    if (word == "exec") {
      ctx.exec(statement.data());
    } else {
      // Rows that the result would hold as they are go straight into the
      // reply; any other result is made as a table and written out.
      reply_rows rows(reply);
      std::unique_ptr<qdql_table_imp> table(select(ctx, statement, rows));
      if (rows.begun()) {
        rows.end();
      } else {
        if (!table) throw exc_assertion_failed_t(__FILE__, __LINE__, "assertion failed: table");
        table->set_name(reply_table_name(table->get_name()));
        table->stream_out(out);
      }
    }
  } else if (word == "tidy") {
    const uint32_t handle = in.handle();
    in.end();
    context(handle).tidy(0);
  } else if (word == "export") {
    const uint32_t handle = in.handle();
    in.blank();
    const std::string path = in.path();
    in.end();
    qdql_context_process_local& ctx = context(handle);
    confined_path(path);
    ctx.export_db(path.c_str());
  } else if (word == "action") {
    const uint32_t handle = in.handle();
    in.end();
    out << context(handle).get_action_performed();
  } else if (word == "diagnostic") {
    in.end();
    write_diagnostic();
    out << "0";
  } else if (word == "cluster") {
    in.end();
    g_cluster_mode = true;
    qdlg_log_write(0, "qdqld: cluster mode on");
    if (g_enabler) g_enabler->post();
    out << "0";
  } else if (word == "tidy_all") {
    in.end();
    qdlg_log_write(0, "qdqld: tidy_all");
    std::set<qdql_db*> done;
    for (session* s : sessions())
      for (auto& [handle, ctx] : s->contexts_)
        if (done.insert(ctx->get_db()).second) ctx->tidy(0);
    out << "0";
  } else {
    bad_request("qdqld: unknown request");
  }
}

}  // namespace qdqld
