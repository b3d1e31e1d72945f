// The definition loader: a scanner and a parser of exactly the definition
// grammar, run in two passes over one file.
//
// Pass 1 creates the machine (lowest free slot), its states, groups and
// libraries and checks names; pass 2 resolves every state and group
// reference, fills in actions, transitions, limits and timeouts and starts
// the machine.  Each statement's action runs as the statement is read; a
// failing action ends the load, and a failed load leaves the table as it was.
//
// Grammar (terminals as written; "+": one or more):
//   file        := machine                     (the parse ends at endmachine)
//   machine     := beginmachine mstmt+ endmachine
//   mstmt       := name = ID | library = PATH | initialstate = ID
//                | eventgroup = ID gevent+ endeventgroup | beginstate sstmt+ endstate
//   gevent      := event = ID -> ID
//   sstmt       := name = ID | majorstate = ID | action = ACTION
//                | event = ID -> ID | eventgroup = ID
//                | maxentries = ID -> ID | timeout = ID -> ID
// Anything else is a "syntax error".
//
// The scanner's states: NORMAL, ACTION (right after "action ="), PATH (right
// after "library ="); back to NORMAL after the text.  At each point the
// longest match wins, the rule listed first between equals (see rules()).
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "qdwin/node.h"
#include "wyrs_engine.h"
#include "wyrs_engine_internal.h"

namespace {

// Token codes handed from next() to the parser. The values double as indexes into kTerminalNames,
// so a new terminal needs a name at the same position there. T_EOI is accepted by no statement, so
// running out of text always ends in a syntax error.
enum Terminal : int {
  T_EOI = 0, T_IDENT, T_QSTRING, T_ACTIONTEXT, T_PATHTEXT, T_EQ, T_ARROW, T_COMMA,
  T_BEGINMACHINE, T_ENDMACHINE, T_BEGINSTATE, T_ENDSTATE, T_INITIALSTATE, T_NAME,
  T_MAJORSTATE, T_ACTION, T_EVENT, T_MAXENTRIES, T_TIMEOUT, T_EVENTGROUP, T_ENDEVENTGROUP,
  T_LIBRARY,
};
// Names printed by report(), in Terminal order. The entry for T_EOI reads "ERROR" because that
// code also follows an illegal character.
const char* const kTerminalNames[] = {
    "ERROR", "IDENTIFIER", "QSTRING", "ACTIONSTRING", "PATHSTRING", "EQ", "ARROW", "COMMA",
    "BEGINMACHINE", "ENDMACHINE", "BEGINSTATE", "ENDSTATE", "INITIALSTATE", "NAME", "MAJORSTATE",
    "ACTION", "EVENT", "MAXENTRIES", "TIMEOUT", "EVENTGROUP", "ENDEVENTGROUP", "LIBRARY",
};
struct Reserved {
  const char* word;
  Terminal terminal;
};
// In the order the rules list them.
const Reserved kReserved[] = {
    {"beginmachine", T_BEGINMACHINE}, {"initialstate", T_INITIALSTATE}, {"eventgroup", T_EVENTGROUP},
    {"endeventgroup", T_ENDEVENTGROUP}, {"beginstate", T_BEGINSTATE}, {"name", T_NAME},
    {"majorstate", T_MAJORSTATE}, {"action", T_ACTION}, {"event", T_EVENT},
    {"maxentries", T_MAXENTRIES}, {"endstate", T_ENDSTATE}, {"endmachine", T_ENDMACHINE},
    {"timeout", T_TIMEOUT}, {"library", T_LIBRARY},
};

// The values index scans[] in report().
enum ScanState { NORMAL = 0, ACTION = 1, PATH = 2 };
// The values index classes[] in report(), which also relies on OPERATOR and RESERVED being the two
// lowest: for those it prints the terminal's name, for the others the token's text.
enum TokenClass { OPERATOR = 0, RESERVED = 1, IDENTIFIER = 2, QSTRING = 3, ACTIONTEXT = 4, PATHTEXT = 5 };
// Longest token text kept. Longer text is cut without an error, though the scanner still consumes
// the whole match.
constexpr size_t kTokenMax = 127;

// The latest token only; each call of next() overwrites it, so a text needed beyond that must be
// copied first.
struct Token {
  int cls = OPERATOR;
  int line = 0;
  int value = T_EOI;
  char text[kTokenMax + 1] = {};
};

// Thrown to end the parse (the report is made before).
struct Abort {};

// Digits may stand first, so the number in "maxentries = 3 -> s" arrives as an ordinary T_IDENT
// and is converted later in limit().
bool is_ident_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
// Printable ASCII and tab. Leaving out '#' lets a line comment follow the action, and leaving out
// the line end stops the text there.
bool is_action_char(char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e && c != '#'); }
// Blanks and quotes belong to the set, so a path may contain spaces. Tab and '#' do not, so either
// one ends the path.
bool is_path_char(char c) {
  return c == ' ' || c == '"' || c == '-' || c == '.' || c == '/' || c == ':' || c == '\\' ||
         c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Copies at most max characters and always terminates, so the target needs room for max + 1 bytes:
// with max 3, "abcdef" becomes "abc" plus the zero.
void copy_text(char* to, const char* from, size_t max) {
  const size_t n = strnlen(from, max);
  memcpy(to, from, n);
  to[n] = 0;
}

// Holds the text and the machine across both passes. Pass 2 finds states and groups by counting
// them in file order, which works because it reads the same text that pass 1 created them from.
// Use it as run(1), then run(2) only if the first returned true.
class Loader {
 public:
  Loader(std::string text, const char* loadname) : text_(std::move(text)), loadname_(loadname) {}

  // One pass; true when accepted without error.
  bool run(int pass) {
    // The scanner and the position counters start afresh for each pass; machine_ is deliberately
    // not reset, since pass 2 fills in what pass 1 created.
    pass_ = pass;
    pos_ = 0;
    line_ = 0;
    depth_ = 0;
    scan_ = NORMAL;
    error_ = false;
    state_ = nullptr;
    group_index_ = 0;
    state_index_ = 0;
    try {
      parse();
    } catch (const Abort&) {
      return false;
    }
    return !error_;
  }

  // Empty until pass 1 has put the machine in the table, then set even if the load fails later.
  // The caller uses that to decide whether there is something to remove.
  SmMachineRef machine() const { return machine_; }
  int err() const { return err_; }

 private:
  // ---- scanner ---------------------------------------------------------------
  enum Rule { R_BLANK, R_NEWLINE, R_EQ, R_COPEN, R_CCLOSE, R_LCOMMENT, R_ACTION, R_PATH,
              // Order matters in this enum: next() tries the rules from first to last and keeps
              // the earlier of two equal lengths. R_RESERVED before R_IDENT makes "name" a
              // keyword, and R_ILLEGAL must stay last as the loop's bound and fallback.
              R_RESERVED, R_QSTRING, R_IDENT, R_ARROW, R_COMMA, R_ILLEGAL };

  // Length that rule r matches at pos_, or 0 for no match. It reads *p unchecked, so pos_ must be
  // inside the text; next() tests that first. Only R_RESERVED writes *reserved.
  size_t match(Rule r, int* reserved) const {
    const char* p = text_.data() + pos_;
    const size_t left = text_.size() - pos_;
    switch (r) {
      case R_BLANK: return *p == ' ' || *p == '\t';
      case R_NEWLINE: return *p == '\n';
      case R_EQ: return *p == '=';
      case R_COPEN: return left >= 2 && p[0] == '/' && p[1] == '*' ? 2 : 0;
      case R_CCLOSE: return left >= 2 && p[0] == '*' && p[1] == '/' ? 2 : 0;
      // The line end is part of the match, so next() has to count the line for this rule itself. A
      // comment on a last line without a line end runs to the end of the text.
      case R_LCOMMENT: {
        if (*p != '#') return 0;
        const void* lf = memchr(p, '\n', left);
        return lf ? static_cast<const char*>(lf) - p + 1 : left;
      }
      case R_ACTION: {
        if (scan_ != ACTION) return 0;
        size_t n = 0;
        while (n < left && is_action_char(p[n])) ++n;
        return n;
      }
      case R_PATH: {
        if (scan_ != PATH) return 0;
        size_t n = 0;
        while (n < left && is_path_char(p[n])) ++n;
        return n;
      }
      case R_RESERVED:
        if (scan_ != NORMAL) return 0;
        // The first word that is a prefix wins, so "eventgroup" has to be listed before "event".
        // Otherwise "eventgroup" would match 5 characters here against 10 for R_IDENT and become
        // an identifier. The same length contest makes "names" an identifier: 4 against 5.
        for (const Reserved& w : kReserved) {
          const size_t n = strlen(w.word);
          if (left >= n && memcmp(p, w.word, n) == 0) {
            *reserved = w.terminal;
            return n;
          }
        }
        return 0;
      // A string ends at a quote or at the line end, and either one is counted in the length. With
      // neither before the end of the text the rule does not match, and the opening quote falls to
      // R_ILLEGAL.
      case R_QSTRING: {
        if (scan_ != NORMAL || *p != '"') return 0;
        size_t n = 1;
        while (n < left && p[n] != '"' && p[n] != '\n') ++n;
        return n < left ? n + 1 : 0;
      }
      case R_IDENT: {
        if (scan_ != NORMAL) return 0;
        size_t n = 0;
        while (n < left && is_ident_char(p[n])) ++n;
        return n;
      }
      case R_ARROW: return scan_ == NORMAL && left >= 2 && p[0] == '-' && p[1] == '>' ? 2 : 0;
      case R_COMMA: return scan_ == NORMAL && *p == ',';
      // Matches any character, so every step of next() consumes at least one and the scan cannot
      // stall.
      case R_ILLEGAL: return 1;
    }
    return 0;
  }

  void set_token(int cls, int value, const char* text, size_t n) {
    tok_.cls = cls;
    tok_.value = value;
    tok_.line = line_;
    // Leaves room for the terminating zero in Token::text.
    n = std::min(n, kTokenMax);
    memcpy(tok_.text, text, n);
    tok_.text[n] = 0;
  }

  // Action and path text without leading blanks, tabs and quotes and
  // trailing blanks, tabs, line ends and quotes.
  void set_trimmed(int cls, int value, const char* text, size_t n) {
    while (n > 0 && (*text == ' ' || *text == '\t' || *text == '"')) ++text, --n;
    // Only the ends are trimmed, so the matched text ' "ls -l" ' is stored as 'ls -l' with its
    // inner blank intact.
    while (n > 0 && (text[n - 1] == ' ' || text[n - 1] == '\t' || text[n - 1] == '\n' || text[n - 1] == '"'))
      --n;
    set_token(cls, value, text, n);
  }

  // Scans up to the next token outside comments, stores it in tok_ and returns its terminal. The
  // current scan_ decides which rules apply, so the parser must set it before the call.
  int next() {
    for (;;) {
      if (pos_ >= text_.size()) {
        // End of text inside a block comment. This only prints the message; the load fails because
        // the parser gets T_EOI.
        if (depth_ > 0 && !eof_reported_) {
          printf("Error, unmatched \"/*\"\n");
          eof_reported_ = true;
        }
        set_token(OPERATOR, T_EOI, "", 0);
        return T_EOI;
      }
      size_t best = 0;
      int rule = R_ILLEGAL, reserved = T_EOI;
      for (int r = R_BLANK; r <= R_ILLEGAL; ++r) {
        int word = T_EOI;
        const size_t n = match(static_cast<Rule>(r), &word);
        // Strictly greater, so that the rule listed first keeps a tie.
        if (n > best) {
          best = n;
          rule = r;
          reserved = word;
        }
      }
      const char* p = text_.data() + pos_;
      pos_ += best;
      switch (rule) {
        // These rules are handled before the depth test below because line counting and comment
        // nesting must go on inside block comments.
        case R_BLANK: continue;
        case R_NEWLINE: ++line_; continue;
        case R_COPEN: ++depth_; continue;
        case R_CCLOSE:
          if (--depth_ < 0) {
            printf("Error, unmatched \"*/\" line %d\n", line_);
            depth_ = 0;
          }
          continue;
        case R_LCOMMENT:
          if (p[best - 1] == '\n') ++line_;
          continue;
        default: break;
      }
      // Inside a comment a match is dropped whole, whichever rule made it, so illegal characters
      // do no harm there.
      if (depth_ > 0) continue;
      switch (rule) {
        case R_EQ: set_token(OPERATOR, T_EQ, p, best); return T_EQ;
        case R_ACTION: set_trimmed(ACTIONTEXT, T_ACTIONTEXT, p, best); return T_ACTIONTEXT;
        case R_PATH: set_trimmed(PATHTEXT, T_PATHTEXT, p, best); return T_PATHTEXT;
        case R_RESERVED: set_token(RESERVED, reserved, p, best); return reserved;
        case R_QSTRING:
          if (p[best - 1] == '\n') ++line_;
          // Strips both delimiters; the match is at least two characters long, so best - 2 cannot
          // wrap.
          set_token(QSTRING, T_QSTRING, p + 1, best - 2);
          return T_QSTRING;
        case R_IDENT: set_token(IDENTIFIER, T_IDENT, p, best); return T_IDENT;
        case R_ARROW: set_token(OPERATOR, T_ARROW, p, best); return T_ARROW;
        case R_COMMA: set_token(OPERATOR, T_COMMA, p, best); return T_COMMA;
        default: {
          char c[2] = {*p, 0};
          printf("Error, illegal char: \"%s\" on line: %d\n", c, line_);
          // Skipping to the end makes this and any further call return T_EOI, which the parser
          // turns into a syntax error.
          pos_ = text_.size();
          set_token(OPERATOR, T_EOI, "", 0);
          return T_EOI;
        }
      }
    }
  }

  // ---- errors ----------------------------------------------------------------------
  void report(const char* text) {
    fprintf(stderr, "SMDL abort, line %d: %s.\n", line_, text);
    static const char* const scans[] = {"NORMAL", "ACTION", "PATH"};
    static const char* const classes[] = {"OPERATOR", "RESERVED", "IDENTIFIER", "QSTRING", "ACTION", "PATH"};
    const char* value = tok_.cls <= RESERVED ? kTerminalNames[tok_.value] : tok_.text;
    printf("Status: %d; Scan state: %s; Token class: %s; Type/value: <<%s>>;\n", -1,
           scan_ >= 0 && scan_ <= 2 ? scans[scan_] : "UNKNOWN", classes[tok_.cls], value);
    error_ = true;
    err_ = EINVAL;
  }
  [[noreturn]] void fail(const char* text) {
    report(text);
    throw Abort{};
  }
  // Ends the parse with a given errno value and prints nothing itself, for failures that are not
  // about the text, such as a taken name or a full table.
  [[noreturn]] void fail_errno(int e) {
    err_ = e;
    error_ = true;
    throw Abort{};
  }
  // Prints the text as it stands, without the line and token details of report().
  [[noreturn]] void fail_message(const char* text) {
    fputs(text, stderr);
    fail_errno(EINVAL);
  }
  void expect(int t) {
    if (next() != t) fail("syntax error");
  }
  // Returns a copy, because the next call of next() overwrites tok_.text.
  std::string expect_ident() {
    expect(T_IDENT);
    return tok_.text;
  }
  // "= ID -> ID"
  void expect_pair(std::string* a, std::string* b) {
    expect(T_EQ);
    *a = expect_ident();
    expect(T_ARROW);
    *b = expect_ident();
  }
  // Trace output for both passes. The format may use fewer arguments than are passed; printf
  // ignores the surplus.
  void echo(const char* format, const char* a = "", const char* b = "") {
    if (DebugFlag(36, 75)) printf(format, a, b);
  }

  // ---- parser ----------------------------------------------------------------------
  void parse() {
    if (next() != T_BEGINMACHINE) fail("syntax error");
    echo("BEGINMACHINE\n");
    begin_machine();
    int statements = 0;
    for (;; ++statements) {
      switch (next()) {
        case T_NAME: {
          expect(T_EQ);
          const std::string n = expect_ident();
          echo("NAME = %s\n", n.c_str());
          machine_name(n);
          break;
        }
        case T_LIBRARY: {
          expect(T_EQ);
          // Set between "=" and the text, so that exactly one token is scanned by the path rule.
          // It goes back to NORMAL before anything can fail.
          scan_ = PATH;
          const int t = next();
          scan_ = NORMAL;
          if (t != T_PATHTEXT) fail("syntax error");
          echo("LIBRARY = %s\n", tok_.text);
          library(tok_.text);
          break;
        }
        case T_INITIALSTATE: {
          expect(T_EQ);
          const std::string s = expect_ident();
          echo("INITIALSTATE = %s\n", s.c_str());
          initial_state(s);
          break;
        }
        case T_EVENTGROUP: {
          expect(T_EQ);
          const std::string g = expect_ident();
          echo("EVENTGROUP %s\n", g.c_str());
          group_begin(g);
          for (int events = 0;; ++events) {
            const int t = next();
            // The count enforces "one or more": an endeventgroup with no event before it fails the
            // next test and gives a syntax error.
            if (t == T_ENDEVENTGROUP && events > 0) break;
            if (t != T_EVENT) fail("syntax error");
            std::string e, s;
            expect_pair(&e, &s);
            echo("EVENT = %s -> %s\n", e.c_str(), s.c_str());
            group_event(e, s);
          }
          echo("ENDEVENTGROUP\n");
          group_end();
          break;
        }
        case T_BEGINSTATE:
          echo("BEGINSTATE\n");
          state_begin();
          state_body();
          break;
        case T_ENDMACHINE:
          if (statements == 0) fail("syntax error");
          echo("ENDMACHINE\n");
          end_machine();
          // Returning here leaves any text after endmachine unscanned.
          return;
        default:
          fail("syntax error");
      }
    }
  }

  // Reads the statements of one state up to endstate, which needs at least one statement before
  // it. state_ is the state being filled.
  void state_body() {
    for (int statements = 0;; ++statements) {
      const int t = next();
      switch (t) {
        case T_NAME: {
          expect(T_EQ);
          const std::string n = expect_ident();
          echo("NAME = %s\n", n.c_str());
          state_name(n);
          break;
        }
        case T_MAJORSTATE: {
          expect(T_EQ);
          const std::string n = expect_ident();
          echo("MAJORSTATE = %s\n", n.c_str());
          // Written in pass 2 like the other state data; pass 1 stores only the state's name.
          if (pass_ == 2 && state_) copy_text(state_->major_state, n.c_str(), kSmNameMax);
          break;
        }
        case T_ACTION: {
          expect(T_EQ);
          scan_ = ACTION;
          const int a = next();
          scan_ = NORMAL;
          if (a != T_ACTIONTEXT) fail("syntax error");
          echo("ACTION = %s\n", tok_.text);
          action(tok_.text);
          break;
        }
        case T_EVENT: {
          std::string e, s;
          expect_pair(&e, &s);
          echo("EVENT = %s -> %s\n", e.c_str(), s.c_str());
          // Events and event group references go into the same list, in file order.
          if (pass_ == 2 && state_) state_->events.push_back(transition(e, s));
          break;
        }
        case T_EVENTGROUP: {
          expect(T_EQ);
          const std::string g = expect_ident();
          echo("EVENTGROUP = %s\n", g.c_str());
          group_reference(g);
          break;
        }
        case T_MAXENTRIES:
        case T_TIMEOUT: {
          std::string n, s;
          expect_pair(&n, &s);
          echo(t == T_MAXENTRIES ? "MAXENTRIES = %s -> %s\n" : "TIMEOUT = %s -> %s\n", n.c_str(), s.c_str());
          limit(t == T_MAXENTRIES, n, s);
          break;
        }
        case T_ENDSTATE:
          if (statements == 0) fail("syntax error");
          echo("ENDSTATE\n");
          state_end();
          return;
        default:
          fail("syntax error");
      }
    }
  }

  // ---- semantic actions ------------------------------------------------------------
  void begin_machine() {
    if (pass_ == 1) {
      LogMessage(stdout, "Loading new state machine\n");
      // Checked before the machine gets its name and slot, so that it cannot collide with itself.
      if (loadname_ && SmNameTaken(loadname_)) fail_errno(EEXIST);
      SmMachineRef m(new (std::nothrow) SmMachine);
      if (!m) fail_errno(ENOMEM);
      if (loadname_) SmSetMachineName(m.get(), loadname_);
      if (SmInsertMachine(m) < 0) fail_errno(ENOSPC);
      // Assigned only after the insertion succeeded, so a failure above leaves machine() empty and
      // nothing is removed.
      machine_ = m;
    }
    state_index_ = 0;
    group_index_ = 0;
    // Pass 2 starts at the first state. In pass 1 the list is still empty and state_begin() sets
    // the pointer.
    state_ = machine_->states.empty() ? nullptr : machine_->states[0].get();
  }

  void machine_name(const std::string& n) {
    if (pass_ != 1) return;
    // The first name wins, and a load name given by the caller counts as the first. Later ones are
    // skipped without failing the load.
    if (machine_->name[0]) {
      if (DebugFlag(36, 75)) fprintf(stderr, "Redundant NAME definition (%s)ignored.\n", n.c_str());
      return;
    }
    if (SmNameTaken(n.c_str())) fail_errno(EEXIST);
    SmSetMachineName(machine_.get(), n.c_str());
  }

  void library(const char* path) {
    if (pass_ != 1) return;
    SmActionLibrary lib;
    copy_text(lib.path, path, kSmLibraryPathMax);
    machine_->libraries.push_back(lib);
  }

  // Looks a state up by name or ends the load with the given text. Called in pass 2 only, when all
  // states exist, so a state may be referenced before its definition.
  SmState* state_named(const std::string& s, const char* error) {
    SmState* st = FindState(machine_.get(), s.c_str());
    if (!st) fail(error);
    return st;
  }

  void initial_state(const std::string& s) {
    if (pass_ == 2) machine_->initial_state = state_named(s, "Undefined state");
  }

  SmTransition transition(const std::string& e, const std::string& s) {
    SmTransition t;
    copy_text(t.event_name, e.c_str(), kSmNameMax);
    // For the kSmIgnore name no state is looked up and next_state keeps its default.
    if (s != kSmIgnore) t.next_state = state_named(s, "Unknown state name");
    if (DebugFlag(36, 10)) printf("nextstate = %s\n", s.c_str());
    return t;
  }

  void group_begin(const std::string& g) {
    if (pass_ != 1) return;
    auto group = std::make_unique<SmEventGroup>();
    copy_text(group->name, g.c_str(), kSmNameMax);
    machine_->groups.push_back(std::move(group));
  }
  void group_event(const std::string& e, const std::string& s) {
    if (pass_ != 2) return;
    // The group is found by position, not by name: the n-th group in the text is the n-th one pass
    // 1 created, and group_end() moves on.
    machine_->groups[group_index_]->events.push_back(transition(e, s));
  }
  void group_end() {
    if (pass_ == 2) ++group_index_;
  }
  void group_reference(const std::string& g) {
    if (pass_ != 2 || !state_) return;
    SmEventGroup* found = nullptr;
    // Takes the first group of that name. The pointer stored below is not owning; the group stays
    // with the machine, and its address holds because the list keeps unique_ptrs.
    for (auto& group : machine_->groups)
      if (g == group->name) {
        found = group.get();
        break;
      }
    if (!found) fail("Unknown event group name");
    if (DebugFlag(36, 10)) printf("group = %s\n", g.c_str());
    SmTransition t;
    t.kind = 1;
    t.group = found;
    state_->events.push_back(t);
  }

  // Only pass 1 adds a state. In pass 2 state_ already points at the right one, moved there by
  // begin_machine() or state_end().
  void state_begin() {
    if (pass_ != 1) return;
    machine_->states.push_back(std::make_unique<SmState>());
    state_ = machine_->states.back().get();
  }
  void state_name(const std::string& n) {
    if (pass_ != 1) return;
    for (auto& s : machine_->states)
      if (s.get() != state_ && n == s->name) fail("Redundant state name.");
    copy_text(state_->name, n.c_str(), kSmNameMax);
  }
  void action(const char* text) {
    if (pass_ != 2 || !state_) return;
    // The split gets a scratch copy, and only its word count is used; what is stored is the
    // unsplit text, cut to kSmNameMax.
    std::string copy = text;
    char* words[101] = {};
    int count = 0;
    if (SplitArguments(copy.data(), &count, words, 100) == 0 && count > kSmActionWords)
      fail("Too many words in action text");
    copy_text(state_->action, text, kSmNameMax);
    if (DebugFlag(36, 10)) printf("action = %s\n", text);
  }
  void limit(bool max_entries, const std::string& n, const std::string& s) {
    if (pass_ != 2 || !state_) return;
    long value = 0;
    // Reads leading digits only: "12ab" gives 12 and "ab" gives 0. Capping at every digit keeps
    // the value within int: 9999999999 reaches 999999999 after nine digits, and the tenth caps it
    // at 2147483647.
    for (char c : n) {
      if (c < '0' || c > '9') break;
      value = std::min<long>(value * 10 + (c - '0'), INT_MAX);
    }
    SmState* target = state_named(s, "Undefined state");
    if (max_entries) {
      state_->max_entries = static_cast<int>(value);
      state_->overflow_state = target;
    } else {
      state_->timeout = static_cast<int>(value);
      state_->timeout_state = target;
    }
  }
  // Requires a name in both passes, then in pass 2 steps to the next state, or to null after the
  // last one.
  void state_end() {
    if (!state_ || !state_->name[0]) fail_message("Unnamed state encountered.\n");
    if (pass_ == 2) {
      ++state_index_;
      state_ = state_index_ < machine_->states.size() ? machine_->states[state_index_].get() : nullptr;
    }
  }
  // The name is required at the end rather than at the start, because it may come from any
  // statement or from the load name. Pass 2 starts the machine as its last step, when all
  // references are resolved.
  void end_machine() {
    if (!machine_->name[0]) fail_message("State machine name undefined.\n");
    if (pass_ != 2) return;
    if (!machine_->initial_state && machine_->states.empty()) fail("Undefined state");
    if (SM_StartMachine(machine_.get()) != 0) fail_errno(errno ? errno : EINVAL);
  }

  std::string text_;
  // Borrowed, so the caller's string must outlive the loader. Null means that the file must supply
  // the name.
  const char* loadname_;
  size_t pos_ = 0;
  int line_ = 0;
  int depth_ = 0;
  int scan_ = NORMAL;
  int pass_ = 1;
  bool error_ = false;
  bool eof_reported_ = false;
  int err_ = EINVAL;
  Token tok_;
  SmMachineRef machine_;
  // Points into machine_->states without owning. Adding states does not move them, since the list
  // holds unique_ptrs.
  SmState* state_ = nullptr;
  size_t state_index_ = 0;
  size_t group_index_ = 0;
};

// Whether path (resolved) lies in one of the directories (resolved).
bool inside(const std::string& path, const std::vector<std::string>& roots) {
  for (const std::string& r : roots) {
    char buf[PATH_MAX];
    // A directory that is empty or cannot be resolved is skipped and so admits nothing.
    if (r.empty() || !realpath(r.c_str(), buf)) continue;
    std::string root = buf;
    // The closing slash makes the prefix end at a whole path component: "/srv/a" becomes
    // "/srv/a/", which "/srv/ab/x" does not start with.
    if (root != "/" ) root += '/';
    if (path.compare(0, root.size(), root) == 0) return true;
  }
  return false;
}

// Returns the real path of file if it lies in one of the roots, else an empty string with errno
// set. realpath follows links and removes ".." first, so the test applies to the final target; the
// file must exist.
std::string resolve_into(const std::string& file, const std::vector<std::string>& roots) {
  char buf[PATH_MAX];
  if (!realpath(file.c_str(), buf)) return std::string();  // errno from realpath
  if (!inside(buf, roots)) {
    errno = EACCES;
    return std::string();
  }
  return buf;
}

}  // namespace

void SmSetMachineName(SmMachine* m, const char* name) {
  // Takes the slot lock itself, so a caller must not hold it: std::mutex is not recursive. During
  // a load it is taken inside the table lock, and that order has to be kept.
  std::lock_guard<std::mutex> hold(SmSlotLock());
  copy_text(m->name, name, kSmNameMax);
}

std::string SmResolveDefinitionPath(const char* path) {
  std::string mapped;
  // If the mapping fails, the path is used as given.
  if (qdwin::map_path(path, &mapped) != 0) mapped = path;
  if (mapped.empty()) {
    errno = ENOENT;
    return mapped;
  }
  // A relative path is taken from the definition directory, which goes through the same mapping.
  if (mapped[0] != '/') {
    std::string dir = SM_DefinitionDirectory(), d;
    if (qdwin::map_path(dir, &d) == 0) dir = d;
    if (!dir.empty() && dir.back() != '/') dir += '/';
    mapped = dir + mapped;
  }
  return resolve_into(mapped, {qdwin::instance_dir(), qdwin::install_dir()});
}

std::string SmResolveLibraryPath(const char* name) {
  const std::string file = qdwin::library_path(name);
  if (file.empty()) {
    errno = ENOENT;
    return file;
  }
  return resolve_into(file, {qdwin::install_dir() + "/lib", qdwin::instance_dir()});
}

int SM_LoadStateMachine(const char* path, const char* loadname) {
  if (!path) {
    errno = EINVAL;
    return -1;
  }
  if (DebugFlag(36, 40)) printf("SM_LoadStateMachine: loading \"%s\"\n", path);
  const std::string file = SmResolveDefinitionPath(path);
  FILE* f = file.empty() ? nullptr : fopen(file.c_str(), "r");
  if (!f) {
    // Saved before fprintf, which may change errno.
    const int e = errno ? errno : ENOENT;
    fprintf(stderr, "Unable to open SMDL file %s\n", path);
    errno = e;
    return -1;
  }
  // Text mode: CR LF arrives as LF.
  std::string text;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  fclose(f);
  // Erasing the CR leaves i on the LF, and the search goes on from there.
  for (size_t i = 0; (i = text.find("\r\n", i)) != std::string::npos;) text.erase(i, 1);

  std::string name;
  // Cut to the length a machine name can hold, so that the check for a taken name compares the
  // same text that is stored.
  if (loadname) name.assign(loadname, strnlen(loadname, kSmNameMax));
  // Held over both passes and the removal after a failure.
  std::lock_guard<std::mutex> hold(SmTableLock());
  Loader loader(std::move(text), loadname ? name.c_str() : nullptr);
  bool ok = loader.run(1);
  if (ok && DebugFlag(36, 30)) printf("SM_LoadStateMachine: 1st pass successful.\n");
  if (ok) {
    ok = loader.run(2);
    if (ok && DebugFlag(36, 30)) printf("SM_LoadStateMachine: 2nd pass successful.\n");
  }
  if (ok) {
    // Signalled only once pass 2 has started the machine.
    qdwin::set_event(SmLoadEvent());
    return 0;
  }
  fprintf(stderr, "SM_LoadStateMachine: SMDL error - load aborted.\n");
  // Undoes the insertion of pass 1. The local reference keeps the machine alive during the call.
  if (SmMachineRef m = loader.machine()) SmRemoveMachine(m.get());
  // Set last, so that the output and the removal cannot overwrite it.
  errno = loader.err();
  return -1;
}
