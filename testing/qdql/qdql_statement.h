// Runs one statement of the configuration database's SQL language against a
// database, for tests and benchmarks: the text is compiled, its placeholders
// filled from a variable argument list, and the statement executed while the
// database's monitor is held.  Any thread that may run statements on db.
#pragma once

#include <stdarg.h>

#include <memory>
#include <string>

#include "qdgl_input.h"
#include "qdql_db.h"
#include "qdql_pgm.h"

// Compiles text, fills its placeholders from args (one per placeholder, in
// number order; args is left as it was) and runs it on db.  Returns the
// SELECT result, null for other statements; when logged is given it
// receives the statement's text as filled, before it runs.  Throws what
// compiling or running throws.
inline std::unique_ptr<qdql_table_imp> qdql_run_statement(qdql_db& db, const char* text,
                                                          va_list args,
                                                          std::string* logged = nullptr) {
  qdgl_input_str in(text);
  token_stream_of<qdql_token> ts(in, qdql_token_factory());
  qdql_pgm p(ts);
  if (p.needs_args()) {
    va_list copy;
    va_copy(copy, args);
    p.fill_args(copy);
    va_end(copy);
  }
  qdgl_sync_monitor lock(db);
  if (logged) *logged = p.get_str();
  return std::unique_ptr<qdql_table_imp>(p.exec(db));
}
