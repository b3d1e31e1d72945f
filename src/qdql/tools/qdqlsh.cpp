// qdqlsh: the administrators' interactive SQL shell.
//
// Keeps a table of open databases by name ("local" is the process-local
// database), one of them current.  Each line of standard input is one SQL
// statement run against the current database, or one of the commands open,
// close, switch and help; a SELECT is printed as an aligned table, any
// other statement answers "done".  An empty line or the end of the input
// ends the shell.  Errors are written by the exceptions themselves to
// standard error; the shell then asks for the next line.
//
// Placeholders (%b, %d, %s, %u, %x, %i) have no argument values in a shell
// line, so such lines are refused before they reach the database.
#include <stdio.h>
#include <string.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qdgl_exc.h"
#include "qdgl_input.h"
#include "qdgl_output.h"
#include "qdgl_value.h"
#include "qdql_class.h"
#include "qdql_tkn.h"
#include "qdql_token.h"

namespace {

using name_t = qdgl_ntarray_of<char, 0>;

const qdql_action_requested open_existing = static_cast<qdql_action_requested>(18);

bool equal_ignoring_case(const char* a, const char* b) {
  for (;; ++a, ++b) {
    char x = *a, y = *b;
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
    if (x == 0) return true;
  }
}

bool is_space(char c) { return c == ' ' || (c >= 9 && c <= 13); }

const char* program_name = "qdqlsh";

void print_usage() {
  qdgl_output& err = qdgl_output_file::std_error();
  err << "Usage: " << program_name << " [filename [scope]]\r\n"
      << "\tscope may be snapshot, process, computer, or cluster\r\n"
      << "\tscope defaults to process\r\n"
      << "\tterminate stdin with an empty line\r\n"
      << "\teach line in stdin is:\r\n"
      << "\t\tSQL statement           (exec against current DB)\r\n"
      << "\t\topen   filename [scope] (open another DB)\r\n"
      << "\t\tswitch filename|local   (switch to open or local DB)\r\n"
      << "\t\tclose  filename         (close DB)\r\n"
      << "\t\thelp                    (display this help)\r\n";
  err.flush();
}

class shell {
 public:
  shell() : current_(&qdql_context::local()) { databases_[name_t("local")] = current_; }
  shell(const shell&) = delete;
  shell& operator=(const shell&) = delete;
  ~shell() { close_databases(); }

  // open: a name, an optional scope word and nothing more.
  void open_database(qdql_tkn_factory& f) {
    const name_t name = read_filename(f);
    const qdql_scope_requested scope = read_scope(f);
    if (!f.empty()) f.throw_exc(qdql_tkn_exc_invalid_grammar, "expected end of statement");
    auto ctx = std::make_unique<qdql_context>(name, open_existing, scope);
    // The name's earlier context (never the local one) is closed once the
    // new one is open, so that no open database becomes unreachable.
    auto it = databases_.find(name);
    if (it != databases_.end() && it->second != &qdql_context::local()) delete it->second;
    current_ = ctx.release();
    databases_[name] = current_;
  }

  void close_database(qdql_tkn_factory& f) {
    const name_t name = read_filename(f);
    if (name == "local") throw exc_invalid_operation_t(__FILE__, __LINE__, "cannot close local DB");
    auto it = databases_.find(name);
    if (it == databases_.end()) {
      const std::string text = std::string(name) + " does not exist";
      throw exc_does_not_exist_t(__FILE__, __LINE__, text.c_str());
    }
    if (it->second == current_)
      throw exc_invalid_protocol_t(__FILE__, __LINE__, "cannot close current db; use switch first");
    qdql_context* ctx = it->second;
    databases_.erase(it);
    delete ctx;
  }

  void switch_database(qdql_tkn_factory& f) {
    const name_t name = read_filename(f);
    auto it = databases_.find(name);
    if (it == databases_.end()) {
      const std::string text = std::string(name) + " has not been opened";
      throw exc_does_not_exist_t(__FILE__, __LINE__, text.c_str());
    }
    current_ = it->second;
  }

  // One input line: a command or a statement.
  void run_line(const char* line) {
    qdgl_input_str in(line);
    qdql_tkn_factory f(in);
    qdql_tkn t;
    t.next(f);
    if (t.kind() == qdql_tkn_identifier) {
      const char* word = t.value().as_charp();
      if (equal_ignoring_case(word, "help")) {
        print_usage();
      } else if (equal_ignoring_case(word, "open")) {
        open_database(f);
      } else if (equal_ignoring_case(word, "close")) {
        close_database(f);
      } else if (equal_ignoring_case(word, "switch")) {
        switch_database(f);
      } else {
        print_usage();
      }
      return;
    }
    refuse_placeholders(line);
    if (t.kind() == qdql_tkn_select) {
      qdql_relation r(*current_, line);
      print_relation(r);
      return;
    }
    current_->exec(line);
    qdgl_output_file::std_output() << "done\r\n";
  }

 private:
  static name_t read_filename(qdql_tkn_factory& f) {
    std::string name;
    char c = f.get_non_space_char();
    qdgl_input& in = f.input();
    while (c != 0 && !is_space(c)) {
      name += c;
      c = in.get_char();
    }
    in.return_char();
    if (name.empty()) f.throw_exc(qdql_tkn_exc_invalid_grammar, "expected filename");
    return name_t(name.c_str());
  }

  static qdql_scope_requested read_scope(qdql_tkn_factory& f) {
    static const char* const words[] = {"snapshot", "process", "computer", "cluster"};
    qdql_tkn t;
    t.next(f);
    if (t.kind() == qdql_tkn_end) {
      f.push_back(t);
      return qdql_process_scope;
    }
    if (t.kind() == qdql_tkn_identifier)
      for (int i = 0; i < 4; ++i)
        if (equal_ignoring_case(t.value().as_charp(), words[i]))
          return static_cast<qdql_scope_requested>(i);
    f.throw_exc(qdql_tkn_exc_invalid_grammar,
                "expected optional scope ('snapshot', 'process', 'computer' or 'cluster')");
  }

  // A placeholder would make the database read argument values that a
  // shell line does not have.  The line is lexed as the database will lex
  // it, so placeholders inside quoted literals do not count.
  static void refuse_placeholders(const char* line) {
    qdgl_input_str in(line);
    token_stream_of<qdql_token> ts(in, qdql_token_factory());
    for (;;) {
      std::unique_ptr<qdql_token> t(ts.new_token());
      if (!t) return;
      if (t->is_arg())
        throw exc_invalid_operation_t(
            __FILE__, __LINE__, "placeholders (%b %d %s %u %x %i) cannot be used in the shell");
    }
  }

  static void print_relation(qdql_relation& r) {
    qdgl_output& out = qdgl_output_file::std_output();
    if (r.empty()) {
      out << r.get_name() << " = <empty table>\r\n";
      return;
    }
    std::vector<std::string> columns;
    qdql_cursor first = r.begin();
    for (qdql_cell_iter c = first.begin(); c != first.end(); ++c) columns.push_back(c.get_name());
    std::vector<unsigned> width;
    for (const std::string& name : columns) width.push_back(static_cast<unsigned>(name.size()));
    for (qdql_cursor row = r.begin(); row != r.end(); ++row)
      for (size_t i = 0; i < columns.size(); ++i) {
        const unsigned n = row[columns[i].c_str()]->output_length();
        if (n > width[i]) width[i] = n;
      }
    out << r.get_name() << ":\r\n";
    for (size_t i = 0; i < columns.size(); ++i) {
      const unsigned pad = width[i] - static_cast<unsigned>(columns[i].size());
      if (first[columns[i].c_str()]->is_int()) {
        out.put_chars(' ', pad);
        out << columns[i].c_str();
        out.put_char(' ');
      } else {
        out << columns[i].c_str();
        out.put_char(' ');
        out.put_chars(' ', pad);
      }
    }
    out << "\r\n";
    for (size_t i = 0; i < columns.size(); ++i) {
      out.put_chars('-', width[i]);
      out.put_char('+');
    }
    out << "\r\n";
    for (qdql_cursor row = r.begin(); row != r.end(); ++row) {
      for (size_t i = 0; i < columns.size(); ++i) {
        const qdgl_value& v = *row[columns[i].c_str()];
        const unsigned pad = width[i] - v.output_length();
        if (v.is_int()) {
          out.put_chars(' ', pad);
          v.stream_out(out);
          out.put_char(' ');
        } else {
          v.stream_out(out);
          out.put_char(' ');
          out.put_chars(' ', pad);
        }
      }
      out << "\r\n";
    }
  }

  // Every context but the local one; a failure stops the closing quietly.
  void close_databases() {
    try {
      for (auto it = databases_.begin(); it != databases_.end(); it = databases_.erase(it))
        if (it->second != &qdql_context::local()) delete it->second;
    } catch (...) {}
  }

  std::map<name_t, qdql_context*> databases_;
  qdql_context* current_;
};

// One line of standard input without its carriage returns; false at the
// end of the input when nothing was read.
bool read_line(qdgl_input& in, std::string& line) {
  line.clear();
  for (;;) {
    const char c = in.get_char();
    if (c == 0 && in.empty()) return !line.empty();
    if (c == '\n') return true;
    if (c == '\r' || c == 0) continue;
    line += c;
  }
}

int run(int argc, char** argv) {
  exc_t::be_quiet(false);
  shell sh;
  if (argc > 1) {
    qdgl_input_arguments args(argv + 1);
    qdql_tkn_factory f(args);
    sh.open_database(f);
  }
  qdgl_input& in = qdgl_input_file::std_input();
  in.throw_on_eoi(false);
  qdgl_output& out = qdgl_output_file::std_output();
  std::string line;
  for (;;) {
    try {
      out << "> ";
      out.flush();
      if (!read_line(in, line) || line.empty()) break;
      sh.run_line(line.c_str());
    } catch (...) {
      out << "\r\ntry again or type <enter> to exit\r\n";
    }
  }
  out << "bye!";
  out.flush();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 0 && argv[0]) program_name = argv[0];
  try {
    return run(argc, argv);
  } catch (const exc_t&) {
    print_usage();
    return 1;
  } catch (int status) {
    print_usage();
    return status;
  } catch (...) {
    qdgl_output_file::std_output() << "caught unknown C++ exception\r\n";
    qdgl_output_file::std_output().flush();
    return 1;
  }
}
