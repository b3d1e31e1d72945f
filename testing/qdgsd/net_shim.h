// The data-path fault shim of the multi-node tests: a qdrm network seam over
// the default one that drops, duplicates, delays (with jitter), reorders and
// cuts the datagrams this process sends, per ordered pair of nodes, as a
// table file says.  The product program never links it; the test driver and
// test programs of the group services daemon install it before PrmInit.
//
// The table file is named by QD_NET_SHIM_FILE.  The harness (gsd_cluster)
// writes the whole table and renames it into place, so a reader never sees
// half a table; the shim looks at the file again before a send when at least
// a millisecond has passed since its last look, and takes a changed file at
// once.  A missing file is an empty table (no faults); a file that does not
// parse is ignored (the old table stays) with one line on standard error.
//
// Table text, one entry per line ('#' starts a comment):
//   node N ADDRESS          node number N has the dotted IPv4 ADDRESS
//   link FROM TO KEY=V ...  the faults of datagrams from node FROM to node
//                           TO (a number or '*' for every node); keys:
//                           drop=P dup=P (percent), delay=MS jitter=MS (the
//                           delay is MS plus 0 to jitter MS), reorder=P
//                           (percent held back a further hold=MS, default
//                           30, so that later datagrams overtake them),
//                           cut=1 (nothing passes: a partition)
// The last link line that matches a pair gives its faults.  The sender is
// the node whose address is this process's node address (QD_NODE_ADDRESS);
// datagrams of an unknown sender or to an unknown address pass untouched.
// The shim changes no byte of a datagram.
//
// Threads: the seam is called on the thread that calls qdrm.  Delayed
// datagrams go out from one thread of the shim's own, started at the first
// delay; closing a socket drops the datagrams still held for it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// The environment variable that names the table file.
constexpr const char* kGsdNetShimFileEnv = "QD_NET_SHIM_FILE";

// Installs the shim over the network seam of qdrm's current instance when
// QD_NET_SHIM_FILE is set: true then (the shim lives as long as the
// process); false, changing nothing, when the variable is unset or empty.
// Call on the thread that calls qdrm, before PrmInit.
bool gsd_net_shim_install();

// The faults of one ordered pair.
struct gsd_link_fault {
  int drop = 0;       // percent of datagrams not sent
  int dup = 0;        // percent sent twice
  int delay_ms = 0;   // every datagram held this long ...
  int jitter_ms = 0;  // ... plus 0 to this many ms more
  int reorder = 0;    // percent held back hold_ms more
  int hold_ms = 30;
  bool cut = false;  // nothing passes
  bool operator==(const gsd_link_fault&) const = default;
};

// The table as the file holds it.  Node numbers run from 0 to 2047; -1 in a
// rule stands for '*'.
struct gsd_net_table {
  struct rule {
    int from = -1;
    int to = -1;
    gsd_link_fault fault;
  };
  std::map<int, std::string> nodes;  // node number -> dotted address
  std::vector<rule> rules;

  // The faults of from -> to: the last matching rule's, else none.
  gsd_link_fault fault(int from, int to) const;
};

// The table's text, and its parse (false with the line and reason in
// *error; *out is then unchanged).
std::string gsd_net_table_format(const gsd_net_table& table);
bool gsd_net_table_parse(const std::string& text, gsd_net_table* out, std::string* error);

// What the installed shim did so far (all zero when none is installed).
struct gsd_net_shim_counts {
  uint64_t sent = 0;        // datagrams offered by qdrm
  uint64_t dropped = 0;     // by drop=
  uint64_t cut = 0;         // by cut=1
  uint64_t duplicated = 0;  // extra copies
  uint64_t delayed = 0;     // copies held before sending
  uint64_t reloads = 0;     // tables taken from the file
};
gsd_net_shim_counts gsd_net_shim_get_counts();
