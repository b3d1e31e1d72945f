// qdql_file.h: the database text file and its statement log.
//
// Every persistent database is one text file F: a table section (every
// table with its column list and rows), a line ";" that ends it, then the
// statement log, which grows by one line per change statement and one
// commit line per change ("commit <time> <computer id> 0;").  Tidying
// writes the tidy file F + "d" afresh, syncs it to disk, moves it over F and
// starts an empty log; a crash leaves either the old F, or F + "d" alone
// (which opening reads when F is missing), whole.  The file operations are
// members of qdql_db (qdql_db.h):
//
//   qdql_db(name, dbms, input, scope)   loads: table section, then the log
//                                       replayed statement by statement,
//                                       then the INITIALLY values applied
//   stream_out / stream_in              the table section and its ";"
//   log(text)                           appends text ";" CRLF and syncs it
//                                       (white space around the text and a
//                                       ";" it ends with are dropped first;
//                                       a text left empty is not logged)
//   tidy(id)                            rewrites the file, starts a new log
//
// Every line written ends with CR LF; tidying writes exactly:
//   name [" : " base] [" (" CRLF columns joined by ", " CRLF ")"] " {" CRLF
//   rows (cells on lines of their own after eight blanks, the last cell
//   followed by ";", an empty line between two rows) "}" CRLF CRLF
// for every table in creation order, then ";" CRLF.
//
// The log is replayed only up to its last statement ended by ";": a log
// cut by a crash (or by an editor) is never read as a shorter statement of
// another meaning.  Unterminated text at the end is not executed; it is
// reported with its text in the product log under
// QDQL_LOG_UNTERMINATED_STATEMENT.
//
// A log append either adds the whole line or leaves the file's content as
// it was: a write or sync that fails has the bytes it may have added blanked
// (white space, which the reader skips) and throws; when even that fails the
// log is marked damaged and every further append throws
// exc_invalid_state_t ("exc_invalid_state") until a tidy rewrites the file.
//
// Failures: a damaged table section throws the SQL syntax error
// (exc_invalid_grammar_t), exc_does_not_exist_t (a base table not defined
// before) or exc_unexpected_end_of_input_t (the file ends before its ";");
// a complete log statement that does not compile, has placeholders, is a
// SELECT or fails throws its error and the database is not made.  File
// errors are those of qdgl_file (system errors; 32 when another process
// holds the file against us).
//
// Threads: as qdql_db (hold its lock).
#pragma once

#include <memory>
#include <string>

#include "qdgl_file.h"
#include "qdgl_input.h"
#include "qdql_data.h"

// Product log message of an unterminated statement at the end of a log
// (warning class): "qdql: unterminated statement at the end of the log of
// %s not executed: %s".
inline constexpr unsigned long QDQL_LOG_UNTERMINATED_STATEMENT = 0x01300001ul;

// The tidy file name of a database file: name + "d".
qdql_name qdql_tidy_file_name(const qdql_name& name);

// True when e is the system's sharing violation (error 32): the file is held
// by another process against the caller's access.  Never throws.
bool qdql_is_sharing_error(const exc_t& e);

// What qdql_log_read_statement found.
enum qdql_log_scan_result {
  qdql_log_statement = 0,     // a statement ended by ";" (the ";" included)
  qdql_log_unterminated = 1,  // text without a ";" before the end
  qdql_log_end = 2,           // only white space before the end
};

// Reads characters from in (which returns 0 at its end) up to and
// including the next ";" that stands outside a quoted literal ('...' and
// "...", quotes inside doubled), appending them to text.
qdql_log_scan_result qdql_log_read_statement(qdgl_input& in, std::string& text);

// The whole text of an open database file from its position on as an
// input: read at once into one buffer of the file's size (a file input
// reads a few hundred bytes per system call), so that the readers take rows
// straight from the text; a file that grows while it is read is read to its
// new end.  The readers stop
// at the first 0 byte, as they do on a file input.  The file's read errors
// throw from the constructor; the file stays open with the caller.
class qdql_file_text : qdgl_ban_copy_and_assignment {
 public:
  explicit qdql_file_text(qdgl_file& file);
  qdgl_input& input() { return _input; }

 private:
  std::unique_ptr<char[]> _text;
  qdgl_input_str _input;
};
