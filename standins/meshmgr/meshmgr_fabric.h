// The switch manager stand-in's fabric: one state per adapter number that
// every node's meshmgr of a test shares (the fabric's node entries, its
// names and its primary), kept in a file that each change reads and writes
// under an exclusive lock (flock), so the nodes' managers see one fabric.
//
// The file is <dir>/meshmgr-fabric<adapter>.state with dir
// QD_MESHMGR_FABRIC_DIR (a test gives its nodes one), else the node's run
// directory (a fabric of this node alone).  Mode 0600.  Lines:
//   fabric <hex> / topology <hex>      the names, hex-coded bytes
//   primary <node number>               -1 while the fabric has none
//   node <number> <fenced> <address> <hex name>
// A line that does not parse is dropped; at most 15 nodes are kept.
//
// Threads: any; every call takes the file's lock for its whole change.
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

#include "fsd/fsd_protocol.h"

namespace meshmgr {

struct fabric_node {
  uint32_t number = 0;
  uint32_t fenced = 0;
  uint32_t address = 0;  // IPv4, first octet most significant
  std::string name;
};

struct fabric_state {
  std::string fabric;
  std::string topology;
  int primary = -1;
  std::vector<fabric_node> nodes;
};

class fabric {
 public:
  // adapter: 1 or 2.  address: this node's IPv4 (first octet most
  // significant); name: its computer name.
  fabric(int adapter, uint32_t address, std::string name);

  // Adds this node's entry (lowest free number) unless the address has one.
  bool join();
  // Applies a request (start: names and primary; fence and unfence: the
  // listed numbers' flags; quiesce with stop: no primary any more).
  bool apply(const fsd::MeshmgrRequest& r);
  // A message of the current state: names, primary word (nonzero when
  // this node is the primary), node entries, this node's index.
  fsd::MeshmgrResponse message(uint32_t msgtype) const;

  const std::string& path() const { return path_; }

 private:
  template <class F>
  bool change(F&& f) const;

  int adapter_;
  uint32_t address_;
  std::string name_;
  std::string path_;
};

// Dotted IPv4 text as a number, first octet most significant; 0 when bad.
uint32_t address_of(const std::string& dotted);

}  // namespace meshmgr
