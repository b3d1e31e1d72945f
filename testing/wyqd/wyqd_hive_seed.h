// wyqd_hive_seed.h: a node's cluster registry laid out from a short text,
// for tests, the demo and the benchmark.  The node's hive must be mounted
// at HKLM\Cluster (its clussvc running, or mounted by the caller); MSCS's
// own keys are those mscssetup laid, and the description adds objects in
// MSCS's layout and in the product's subtree Cluster\Tallowmere.
//
// Always laid (when missing): Tallowmere\Property with Groups, Resources,
// Nodes, Networks, NetworkInterfaces; Tallowmere\List with Groups,
// Resources, Nodes; Tallowmere\State with its five kinds (Groups,
// NetworkInterfaces, Networks, Nodes, Resources); "TimeStamp" 0 -- the
// first time stamp, which the daemon only reads and raises.
//
// One line per item (blank lines and "#" lines are skipped; a trailing
// word "product" lays only the product's keys of an object, "mscs" only
// MSCS's):
//   cluster NAME                      ClusterName, the "Cluster Name"
//                                     resource's Parameters Name
//   address ADDRESS                   the "Cluster IP Address" resource's
//                                     Parameters Address
//   stamp N                           TimeStamp
//   node ID NAME                      Nodes\ID NodeName (both sides),
//                                     List\Nodes\ID, State\Nodes\ID
//   network ID ADDRESS                Networks\ID Name, Address (and Role 3
//                                     in MSCS's), State\Networks\ID
//   interface ID NODE NETWORK ADDRESS NetworkInterfaces\ID Node, Network,
//                                     Address, State\NetworkInterfaces\ID
//   group ID NAME [RESOURCE,...]      Groups\ID Name, Contains (MSCS's:
//                                     PersistentState 1), List, State
//   resource ID NAME                  Resources\ID Name (MSCS's: Type,
//                                     PersistentState 1), List, State
//   key PATH                          a key below Cluster
//   value PATH NAME TYPE DATA         TYPE sz, expand, dword, binary (hex
//                                     digits), multi (texts split at "|",
//                                     "-" none), typeN (type N, hex data);
//                                     DATA the rest of the line ("" for an
//                                     empty NAME: "-")
//   delete PATH                       a key below Cluster with its subtree
// PATH is below Cluster ("." Cluster itself); IDs are key names.
//
// wyqd_hive_seed returns 0 or the first registry error; *error then names
// the line.  A line it cannot read gives 87.  wyqd_hive_seed_hosts lays
// "node I NAME product" for each line I (from 1) of the node's hosts table
// when Tallowmere\Property\Nodes has no key yet, as an installed product
// lists every node of its cluster.
//
// Threads: one caller at a time per node.
#pragma once

#include <stdint.h>

#include <string>

uint32_t wyqd_hive_seed(const std::string& description, std::string* error);
uint32_t wyqd_hive_seed_hosts(std::string* error);
