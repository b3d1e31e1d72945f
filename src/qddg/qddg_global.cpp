// qddg_global: the "all" reporter (qddg_global.h).
#include "qddg_global.h"

// Takes no lock, because the frame already holds qddg_output_lock() here and the mutex is not
// recursive.
void qddg_global::usage() {
  _out << "QDQL" << kEol;
  _sql.usage();
  _out << "QDGL" << kEol;
  _gs.usage();
  _out << "QDTS" << kEol;
  _ts.usage();
  _out.flush();
}

void qddg_global::set_option(const qdgl_ntarray_of<char, 0>& word) {
  // Checked before any part sees the word, so a refused word changes no part's mode.
  if (!(word == "detail" || word == "monitor" || word == "help"))
    throw exc_invalid_parameter_t(__FILE__, __LINE__, "exc_invalid_parameter");
  _sql.set_option(word);
  _gs.set_option(word);
  _ts.set_option(word);
}

void qddg_global::set_entity(const qdgl_ntarray_of<char, 0>&) {
  {
    std::lock_guard<std::mutex> g(qddg_output_lock());
    _out << "Global flags are not supported" << kEol;
  }
  throw exc_invalid_parameter_t(__FILE__, __LINE__, "exc_invalid_parameter");
}

// The frame activates only this object, so each part is activated here, just before its run.
void qddg_global::run() {
  qddg_component::run();
  _sql.activate();
  _sql.run();
  _gs.activate();
  _gs.run();
  _ts.activate();
  _ts.run();
}
