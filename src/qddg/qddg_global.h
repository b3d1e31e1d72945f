// qddg_global: the "all" reporter: the database, group services and
// topology reporters in this order, each given the option words.
//
// Its own mode stays QDDG_SUMMARY; "detail", "monitor" and "help" go to the
// three parts, any other word and every "-word" are refused with
// exc_invalid_parameter_t (the frame shows the usage and ends with 0).
// The parts are built in the order _sql, _gs, _ts and destroyed in reverse,
// so an interrupt during the first two parts still passes the topology
// part's destructor ("Closing...").
//
// Threads: the main thread; the destructor on the interrupt handler's.
#pragma once

#include "qddg.h"
#include "qddg_gs.h"
#include "qddg_sql.h"
#include "qddg_ts.h"

class qddg_global : public qddg_component {
 public:
  void usage() override;
  void set_option(const qdgl_ntarray_of<char, 0>& word) override;
  void set_entity(const qdgl_ntarray_of<char, 0>& word) override;
  void run() override;

 private:
  qddg_sql _sql;
  qddg_gs _gs;
  qddg_ts _ts;
};
