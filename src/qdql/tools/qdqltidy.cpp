// qdqltidy: tidies database files in place.  Each file named on the
// command line is opened in this process and its statement log integrated
// into the database; failures are reported (the exception's own text, then
// "Error while cleaning up <name>") and the other files are processed
// regardless.  The exit code is 0 when every file was tidied, 1 when any
// failed, so scripts can tell.
#include "qdgl_exc.h"
#include "qdgl_output.h"
#include "qdql_class.h"

int main(int argc, char** argv) {
  exc_t::be_quiet(false);
  qdgl_output& err = qdgl_output_file::std_error();
  if (argc < 2) {
    err << "Usage: " << (argc > 0 && argv[0] ? argv[0] : "qdqltidy") << " databases\r\n"
        << "\teach database's log is integrated into the database\r\n";
    err.flush();
    return 0;
  }
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    try {
      qdql_context db(argv[i], static_cast<qdql_action_requested>(18), qdql_process_scope);
      db.tidy(0);
    } catch (...) {
      err << "Error while cleaning up " << argv[i] << "\r\n";
      err.flush();
      status = 1;
    }
  }
  return status;
}
