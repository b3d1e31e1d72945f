// qddg_sql: the configuration database reporter ("qdql").
//
// Asks the node's database daemon to write its state into the diagnostic
// database "qdql_info.db" (diagnostic directory of the node), reads the one
// row of its table qdql_config_info and prints the seven columns; a summary
// deletes the file afterwards, a detailed report leaves it.  Any failing
// call, an empty table or a column missing or of another type ends the tool
// with exc_postcondition_failed_t (the values before it printed, the file
// kept).  "-word" is ignored.
//
// Threads: the main thread.
#pragma once

#include "qddg.h"

class qddg_sql : public qddg_component {
 public:
  void usage() override;
  // "detail" selects QDDG_DETAIL, any other word help ("monitor" with the
  // message "Unsupported option").
  void set_option(const qdgl_ntarray_of<char, 0>& word) override;
  void run() override;
};
