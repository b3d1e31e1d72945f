// The statement interpreter: qdql_pgm::exec, a stack machine over the
// statement program that walks the rows of one table per statement.
//
// Row loop: the word that opens the table (pgm_table, or the last pgm_from)
// leaves the cursor on the first row; the words after it are the per-row
// part, which ends in a word that ends the pass (pgm_select_end,
// pgm_update_end, pgm_delete_where, or pgm_where / pgm_update_where for a
// row that does not qualify).  Each pass runs the remaining words again
// from the first; the words that act once per statement (pgm_table,
// pgm_from, pgm_order_asc, pgm_order_desc, pgm_select_column) take
// themselves and the name pushed for them out of the run's own list of
// words when they run.  The program itself is left as it was, so that a
// compiled statement runs again without a copy.
//
// Errors of the interpreter's own (every other error passes unchanged):
//   empty stack                  exc_state_underflow_t "exc_state_underflow"
//   no such cell (condition)     exc_does_not_exist_t "COLUMN <name> does not exist"
//   no such table (table, from)  exc_does_not_exist_t "TABLE <name> does not exist"
//   second table opened          exc_assertion_failed_t "assertion failed: !tablep"
//   OR of a non-boolean          exc_assertion_failed_t "assertion failed: rhs.is_bool3()"
//                                (or lhs)
// A statement that fails changes nothing: its changes to the database are
// undone through the database's statement journal, also when the final
// statement-log append fails, and nothing is logged.
#include <string.h>

#include <charconv>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "qdql_db.h"
#include "qdql_pgm.h"
#include "qdtr.h"

namespace {

// Trace identity of exec.
constexpr uint32_t exec_trace_id = 0x1E080100u;

[[noreturn]] void throw_missing(const char* what, const qdql_name& name) {
  const std::string text = std::string(what) + static_cast<const char*>(name) + " does not exist";
  throw exc_does_not_exist_t(__FILE__, __LINE__, text.c_str());
}

// The three truth values and NULL, shared by every run.
const qdgl_value& truth_value(qdgl_bool3 b) {
  // Made once and never destroyed, like the value kinds they share.
  static const qdgl_value* const values = [] {
    auto* v = new (std::nothrow) qdgl_value[3];
    if (!v) throw exc_not_enough_memory_t(__FILE__, __LINE__, "not enough memory");
    v[0] = qdgl_bool3_unknown;
    v[1] = qdgl_bool3_false;
    v[2] = qdgl_bool3_true;
    return v;
  }();
  return values[b.code() + 1];
}
const qdgl_value& null_value() {
  static const qdgl_value* const value = qdql_new<qdgl_value>();
  return *value;
}

// A list of trivially copyable items held in the object itself up to N of
// them, on the heap beyond: a run's words, operand stack and cell hints
// cost no allocation for a statement of common size.
template <class T, size_t N>
class small_list {
 public:
  small_list() = default;
  small_list(const small_list&) = delete;
  small_list& operator=(const small_list&) = delete;

  // n items of value v in place of the list's.
  void assign(size_t n, T v) {
    clear();
    reserve(n);
    for (size_t i = 0; i < n; ++i) data_[i] = v;
    size_ = n;
  }
  // The n items at from in place of the list's.
  void assign(const T* from, size_t n) {
    clear();
    reserve(n);
    if (n) memcpy(data_, from, n * sizeof(T));
    size_ = n;
  }
  void push_back(T v) {
    if (size_ == capacity_) reserve(capacity_ * 2);
    data_[size_++] = v;
  }
  void pop_back() { --size_; }
  // Removes the items [first, last).
  void erase(size_t first, size_t last) {
    memmove(data_ + first, data_ + last, (size_ - last) * sizeof(T));
    size_ -= last - first;
  }
  void clear() { size_ = 0; }
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  const T& back() const { return data_[size_ - 1]; }

 private:
  void reserve(size_t n) {
    if (n <= capacity_) return;
    std::unique_ptr<T[]> grown(new (std::nothrow) T[n]);
    if (!grown) throw exc_not_enough_memory_t(__FILE__, __LINE__, "not enough memory");
    if (size_) memcpy(grown.get(), data_, size_ * sizeof(T));
    heap_ = std::move(grown);
    data_ = heap_.get();
    capacity_ = n;
  }

  T local_[N];
  std::unique_ptr<T[]> heap_;
  T* data_ = local_;
  size_t size_ = 0;
  size_t capacity_ = N;
};

// The state of one run.
struct run_state {
  run_state(qdql_db& database, size_t constants) : db(database) { hints.assign(constants, 0u); }

  qdql_db& db;
  // Operands are references to values that outlive the pass: constants,
  // placeholder values, cells of the row under test, the shared truth
  // values.  Nothing is copied per row.
  small_list<const qdgl_value*, 16> stack;
  qdql_table_imp* tablep = nullptr;
  qdql_row_iter_imp cursor;
  bool done = false;
  std::unique_ptr<qdql_table_imp> resultp;
  qdql_table_imp* new_tablep = nullptr;
  qdql_row* new_rowp = nullptr;
  bool distinct = false;
  qdql_row_comparator order_keys;
  qdql_column_names select_columns;
  // A SELECT of one table walks that table itself and copies only the rows
  // that pass into the working table, which gives the same rows as copying
  // them all and deleting those that fail.
  bool filter_in_place = false;
  // The rows that pass are the result as they are (no ORDER BY, DISTINCT
  // or column list, a table that is not a view): the result holds the
  // table's rows instead of copies (qdql_table_imp::share_row).
  bool share_rows = false;
  // Where such rows go one at a time instead (no result table is made).
  qdql_row_sink* sink = nullptr;
  bool streaming = false;
  // Per constant that names a column: the place of its cell in the last
  // row read (qdql_row::find_cell).
  small_list<unsigned, 16> hints;

  const qdgl_value& top() const {
    if (stack.empty()) throw exc_state_underflow_t(__FILE__, __LINE__, "exc_state_underflow");
    return *stack.back();
  }
  void pop() {
    if (stack.empty()) throw exc_state_underflow_t(__FILE__, __LINE__, "exc_state_underflow");
    stack.pop_back();
  }
  // A copy of the top value, popped.
  qdgl_value take() {
    qdgl_value v = top();
    stack.pop_back();
    return v;
  }
  // A name on top (as_str), popped.
  qdql_name take_name() {
    qdql_name n = top().as_str();
    stack.pop_back();
    return n;
  }
  // A name on top (the string conversion), popped.
  qdql_name take_charp() {
    qdql_name n(static_cast<const char*>(top()));
    stack.pop_back();
    return n;
  }
  void push_ref(const qdgl_value& v) { stack.push_back(&v); }
  void push(qdgl_bool3 b) { stack.push_back(&truth_value(b)); }
  void push_null() { stack.push_back(&null_value()); }

  // Appends a copy of the row to the working table.
  void copy_row(const qdql_row& row) { resultp->insert_row_copy(row); }

  bool at_end() const { return !tablep || cursor.at_end(); }

  // The first table of a SELECT: a working table named T + "." holding a
  // copy of every row of T.
  void open_first(qdql_table_imp& table) {
    std::unique_ptr<qdql_table_imp> work(qdql_new<qdql_table_imp>(table.get_name() + "."));
    work->make_rows_in_blocks(true);
    for (auto r = table.begin(); !r.at_end(); ++r) work->insert_row_copy(*r);
    resultp = std::move(work);
  }

  // A later table of a SELECT: the cross product of T's rows (outer) with
  // the working table's rows (inner), T's cells named T + "." + column, the
  // working table's cells named its name + cell name.
  void join(qdql_table_imp& table) {
    qdql_table_imp& previous = *resultp;
    const qdql_name prefix = previous.get_name();
    // The inner rows' cells with their names in the new table.
    struct cell_ref {
      qdql_name name;
      const qdgl_value* value;
    };
    std::vector<std::vector<cell_ref>> inner;
    for (auto w = previous.begin(); !w.at_end(); ++w) {
      std::vector<cell_ref> cells;
      for (auto c = w->cells().begin(); c != w->cells().end(); ++c)
        cells.push_back({prefix.empty() ? c->get_name() : prefix + c->get_name(), &c->get_value()});
      inner.push_back(std::move(cells));
    }
    const qdql_name qualifier = table.get_name() + ".";
    std::unique_ptr<qdql_table_imp> work(qdql_new<qdql_table_imp>());
    work->make_rows_in_blocks(true);
    for (auto r = table.begin(); !r.at_end(); ++r) {
      std::vector<cell_ref> outer;
      for (auto c = r->cells().begin(); c != r->cells().end(); ++c)
        outer.push_back({qualifier + c->get_name(), &c->get_value()});
      for (const auto& cells : inner) {
        qdql_row& row = work->insert_row();
        for (const cell_ref& c : outer) row.insert_cell(c.name, *c.value);
        for (const cell_ref& c : cells) row.insert_cell(c.name, *c.value);
      }
    }
    resultp = std::move(work);
  }
};

}  // namespace

qdql_table_imp* qdql_pgm::exec(qdql_db& db) const { return run(db, nullptr); }

qdql_table_imp* qdql_pgm::exec(qdql_db& db, qdql_row_sink& sink) const { return run(db, &sink); }

qdql_table_imp* qdql_pgm::run(qdql_db& db, qdql_row_sink* sink) const {
  if (qdtr_entry_on())
    qdtr_entry_text(exec_trace_id)("%s, %p", static_cast<const char*>(_str),
                                   static_cast<void*>(&db));
  qdgl_trc_scope<exec_trace_id, 0x21, 0x1000> trace_exit(this);
  qdgl_sync_monitor monitor(_lock());

  // A SELECT changes nothing in db; every other statement runs inside a
  // statement journal, which undoes it unless it completes and is logged.
  std::unique_ptr<qdql_statement_journal> journal;
  if (!is_select()) journal.reset(qdql_new<qdql_statement_journal>(db));

  run_state st(db, _constants.size());
  st.sink = sink;
  // The words this run works through, taken out as they act once.
  small_list<uint32_t, 64> program;
  program.assign(_program.data(), _program.size());
  size_t pc = 0;
  // Takes the word at pc and the name word that pushed its operand out of
  // the run's words; pc then stands on the word that followed.
  auto remove_word = [&] {
    size_t first = pc;
    if (pc > 0) {
      const uint32_t before = program[pc - 1] & 0xFFFFu;
      if (before == pgm_identifier || before == pgm_arg_identifier) first = pc - 1;
    }
    program.erase(first, pc + 1);
    pc = first;
  };
  // Nothing a pass leaves on the stack is read by the next one; clearing it
  // keeps no reference to a row that the pass removed.
  auto end_pass = [&] {
    if (st.cursor.at_end()) st.done = true;
    st.stack.clear();
    pc = 0;
  };
  auto condition = [&] {
    const bool b = st.top().as_bool();
    st.pop();
    return b;
  };
  // One table in the FROM list: the SELECT filters that table in place.
  unsigned from_count = 0;
  bool rows_as_they_are = true;
  bool inserting = false;
  for (uint32_t w : _program) {
    const uint32_t code = w & 0xFFFFu;
    if (code == pgm_from) ++from_count;
    if (code == pgm_insert) inserting = true;
    if (code == pgm_distinct || code == pgm_order_asc || code == pgm_order_desc ||
        code == pgm_select_column)
      rows_as_they_are = false;
  }

  while (pc < program.size() && !st.done) {
    const uint32_t word = program[pc];
    const unsigned index = word >> 16;
    switch (word & 0xFFFFu) {
      case pgm_null: st.push_null(); break;
      case pgm_unknown: st.push(qdgl_bool3(qdgl_bool3_unknown)); break;
      case pgm_false: st.push(qdgl_bool3(qdgl_bool3_false)); break;
      case pgm_true: st.push(qdgl_bool3(qdgl_bool3_true)); break;
      case pgm_identifier:
        // A column name followed by pgm_column_value: look the cell up at
        // once rather than pushing the name and popping it again.
        if (pc + 1 < program.size() && (program[pc + 1] & 0xFFFFu) == pgm_column_value &&
            index < _constants.size()) {
          if (st.at_end()) {
            st.done = true;
            continue;
          }
          const qdql_name& name = _constants[index].as_str();
          const qdql_cell* cell = st.cursor->find_cell(name, st.hints[index]);
          if (!cell) throw_missing("COLUMN ", name);
          // A row's whole condition `column = literal`: compared and tested
          // here, as the words that follow would (the same comparison, the
          // same rows passed), without a trip through the stack.
          if (pc + 4 < program.size() && (program[pc + 2] & 0xFFFFu) == pgm_literal &&
              (program[pc + 2] >> 16) < _constants.size() &&
              (program[pc + 3] & 0xFFFFu) == pgm_eq &&
              ((program[pc + 4] & 0xFFFFu) == pgm_where ||
               (program[pc + 4] & 0xFFFFu) == pgm_update_where)) {
            if ((cell->get_value() == _constants[program[pc + 2] >> 16]).as_bool()) {
              pc += 5;
              continue;
            }
            qdql_row& row = *st.cursor;
            ++st.cursor;
            if ((program[pc + 4] & 0xFFFFu) == pgm_where && !st.filter_in_place) row.erase();
            end_pass();
            continue;
          }
          st.push_ref(cell->get_value());
          pc += 2;
          continue;
        }
        [[fallthrough]];
      case pgm_literal:
        if (index >= _constants.size())
          throw exc_assertion_failed_t(__FILE__, __LINE__, "assertion failed: index");
        st.push_ref(_constants[index]);
        break;
      case pgm_arg:
      case pgm_arg_identifier:
        if (index >= _args.size())
          throw exc_assertion_failed_t(__FILE__, __LINE__, "assertion failed: index");
        st.push_ref(_args[index]);
        break;
      case pgm_column_value: {
        if (st.at_end()) {
          st.done = true;
          continue;
        }
        const qdql_cell* cell = st.cursor->find_cell(st.top().as_str());
        if (!cell) throw_missing("COLUMN ", st.top().as_str());
        st.pop();
        st.push_ref(cell->get_value());
        break;
      }
      case pgm_is_null: {
        const bool null = st.top().is_null();
        st.pop();
        st.push(qdgl_bool3(null));
        break;
      }
      case pgm_lt:
      case pgm_le:
      case pgm_gt:
      case pgm_ge:
      case pgm_eq:
      case pgm_ne: {
        if (st.stack.size() < 2)
          throw exc_state_underflow_t(__FILE__, __LINE__, "exc_state_underflow");
        const qdgl_value& rhs = *st.stack.back();
        const qdgl_value& lhs = *st.stack[st.stack.size() - 2];
        qdgl_bool3 result(qdgl_bool3_unknown);
        switch (word & 0xFFFFu) {
          case pgm_lt: result = lhs < rhs; break;
          case pgm_le: result = lhs <= rhs; break;
          case pgm_gt: result = lhs > rhs; break;
          case pgm_ge: result = lhs >= rhs; break;
          case pgm_eq: result = lhs == rhs; break;
          default: result = lhs != rhs; break;
        }
        st.stack.pop_back();
        st.stack.pop_back();
        st.push(result);
        break;
      }
      case pgm_and: {
        const qdgl_bool3 rhs = st.top().as_bool3();
        st.pop();
        const qdgl_bool3 lhs = st.top().as_bool3();
        st.pop();
        st.push(lhs && rhs);
        break;
      }
      case pgm_or: {
        if (!st.top().is_bool3())
          throw exc_assertion_failed_t(__FILE__, __LINE__, "assertion failed: rhs.is_bool3()");
        const qdgl_bool3 rhs = st.top().as_bool3();
        st.pop();
        if (!st.top().is_bool3())
          throw exc_assertion_failed_t(__FILE__, __LINE__, "assertion failed: lhs.is_bool3()");
        const qdgl_bool3 lhs = st.top().as_bool3();
        st.pop();
        st.push(lhs || rhs);
        break;
      }
      case pgm_not: {
        const qdgl_bool3 v = st.top().as_bool3();
        st.pop();
        st.push(!v);
        break;
      }
      case pgm_table: {
        const qdql_name name = st.take_name();
        if (st.tablep)
          throw exc_assertion_failed_t(__FILE__, __LINE__, "assertion failed: !tablep");
        st.tablep = db.tables().find(name);
        if (!st.tablep) throw_missing("TABLE ", name);
        // The statement changes rows of the table: rows a result holds
        // are left to it first.  Appending a row changes none.
        if (!inserting) st.tablep->prepare_change();
        st.cursor = st.tablep->begin();
        remove_word();
        continue;
      }
      case pgm_from: {
        const qdql_name name = st.take_name();
        qdql_table_imp* table = db.tables().find(name);
        if (!table) {
          st.resultp.reset();
          throw_missing("TABLE ", name);
        }
        if (from_count == 1) {
          st.tablep = table;
          st.filter_in_place = true;
          st.share_rows = rows_as_they_are && !table->is_view();
          st.streaming = st.share_rows && st.sink;
          if (st.streaming) {
            // The name the result table would get (result_counter moves
            // only under _lock, held for the whole run).
            char name[24] = "t";
            *std::to_chars(name + 1, name + sizeof name - 1, result_counter + 1).ptr = 0;
            st.sink->begin(name);
          } else {
            st.resultp.reset(qdql_new<qdql_table_imp>(table->get_name() + "."));
            st.resultp->make_rows_in_blocks(true);
          }
        } else {
          if (st.resultp)
            st.join(*table);
          else
            st.open_first(*table);
          st.tablep = st.resultp.get();
        }
        st.cursor = st.tablep->begin();
        remove_word();
        continue;
      }
      case pgm_where: {
        if (st.at_end()) {
          st.done = true;
          continue;
        }
        if (condition()) break;
        qdql_row& row = *st.cursor;
        ++st.cursor;
        if (!st.filter_in_place) row.erase();
        end_pass();
        continue;
      }
      case pgm_distinct: st.distinct = true; break;
      case pgm_order_asc:
      case pgm_order_desc:
        st.order_keys.push_back(st.take_name(), (word & 0xFFFFu) == pgm_order_asc ? 1u : 0u);
        remove_word();
        continue;
      case pgm_select_column:
        st.select_columns.add(st.take_name());
        remove_word();
        continue;
      case pgm_select_end:
      case pgm_update_end:
        if (st.at_end()) {
          st.done = true;
          continue;
        }
        if (st.streaming)
          st.sink->row(*st.cursor);
        else if (st.share_rows)
          st.resultp->share_row(*st.cursor);
        else if (st.filter_in_place)
          st.copy_row(*st.cursor);
        ++st.cursor;
        end_pass();
        continue;
      case pgm_delete_where: {
        if (st.at_end()) {
          st.done = true;
          continue;
        }
        const bool qualifies = condition();
        qdql_row& row = *st.cursor;
        ++st.cursor;
        if (qualifies) row.erase();
        end_pass();
        continue;
      }
      case pgm_update_where:
        if (st.at_end()) {
          st.done = true;
          continue;
        }
        if (condition()) break;
        ++st.cursor;
        end_pass();
        continue;
      case pgm_set: {
        if (st.at_end()) {
          st.done = true;
          continue;
        }
        const qdql_name name = st.take_charp();
        const qdgl_value value = st.take();
        st.cursor->set_cell(name, value);
        break;
      }
      case pgm_insert:
        if (!st.tablep)
          throw exc_assertion_failed_t(__FILE__, __LINE__, "assertion failed: tablep");
        st.new_rowp = &st.tablep->insert_row();
        break;
      case pgm_insert_value: {
        if (!st.new_rowp)
          throw exc_assertion_failed_t(__FILE__, __LINE__, "assertion failed: new_rowp");
        const qdql_name name = st.take_charp();
        const qdgl_value value = st.take();
        st.new_rowp->insert_cell(name, value);
        break;
      }
      case pgm_create_table: st.new_tablep = &db.insert_table(st.take_name()); break;
      case pgm_column:
      case pgm_column_default:
      case pgm_column_initially:
      case pgm_column_initially_default: {
        if (!st.new_tablep)
          throw exc_assertion_failed_t(__FILE__, __LINE__, "assertion failed: new_tablep");
        const uint32_t code = word & 0xFFFFu;
        qdgl_value def, initial;
        if (code == pgm_column_default || code == pgm_column_initially_default) def = st.take();
        if (code == pgm_column_initially || code == pgm_column_initially_default)
          initial = st.take();
        const cr_value_type type = static_cast<cr_value_type>(st.top().as_int());
        st.pop();
        const qdql_name name = st.take_name();
        if (code == pgm_column)
          st.new_tablep->add_column_info(name, type);
        else
          st.new_tablep->add_column_info(name, type, code != pgm_column_initially, def,
                                         code != pgm_column_default, initial);
        break;
      }
      case pgm_drop_table: {
        const qdql_name name = st.take_name();
        db.drop_table(db.tables()[name]);
        break;
      }
      case pgm_commit: {
        const int crc = st.top().as_int();
        st.pop();
        const int computer = st.top().as_int();
        st.pop();
        const int time = st.top().as_int();
        st.pop();
        db.set_timestamp(qdql_timestamp(time, computer, crc));
        break;
      }
      default:  // pgm_end, and codes above 40
        break;
    }
    ++pc;
  }

  if (st.streaming) {
    ++result_counter;
    return nullptr;
  }
  if (st.resultp) {
    qdql_table_imp& result = *st.resultp;
    // Rows made in the result later (it may become a table of the
    // process-local database) are allocations of their own again.
    result.make_rows_in_blocks(false);
    if (!st.order_keys.empty()) result.sort(st.order_keys);
    if (!st.select_columns.empty()) result.project(st.select_columns);
    if (st.distinct) result.remove_duplicate_rows();
    ++result_counter;
    result.set_name(qdql_name("t") + std::to_string(result_counter).c_str());
    return st.resultp.release();
  }
  db.log(_str);
  if (journal) journal->commit();
  return nullptr;
}
