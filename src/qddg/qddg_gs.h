// qddg_gs: the group services reporter ("qdgs").
//
// A short-lived client of the node's group services daemon: one status
// query, and for a summary (detail 1) the daemon's text answer printed
// between two line ends; a detailed query (detail 2) makes the daemon
// write its report into its diagnostic database "qdgs_info.db" and sends
// nothing back.  The tool joins no group.  A failing client call ends the
// tool with the exception made from its return code.
//
// Threads: the main thread; the callbacks run inside gvk_dispatch on it.
#pragma once

#include <stdint.h>

#include "qddg.h"

class qddg_gs : public qddg_component {
 public:
  void usage() override;
  // "detail" selects QDDG_DETAIL, any other word help ("monitor" with the
  // message "Unsupported option").
  void set_option(const qdgl_ntarray_of<char, 0>& word) override;
  // ORs the section's bit into the mask; a word not in the table selects
  // help and leaves the mask.
  void set_entity(const qdgl_ntarray_of<char, 0>& word) override;
  void run() override;

 private:
  uint32_t _detail_mask = 0;  // 0 at run: every section (0x7F)
};
