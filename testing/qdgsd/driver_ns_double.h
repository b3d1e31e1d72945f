// The test driver's name-server double (test code only): what the
// meta-group layer and the frame expect of the name server, without an
// election.
//
// A static domain: when QDGSD_DRIVER_DOMAIN names a node number, the driver
// of that node forms the domain (NodeId {that node, 0}) and every other
// driver joins it at start-up; the name server's meta-group
// "ZtheNameServerXY" then holds the nodes that topology reports up (joins
// add them, deaths go through MGNodeDown, which also tells the broadcast
// service, pbs_node_down).  Without the variable there is no domain and a
// lookup is answered "no name server", as the frame's stand-in does.
//
// Lookups are answered from one table that every driver of the cluster
// shares: a text file (QDGSD_DRIVER_NS_TABLE, else "ns_table" in the parent
// of the node's instance directory, the cluster directory of the harness),
// read and rewritten under an exclusive flock, one line per group
// "<number> <sequence> <GL or -1> <name>".  The first provider lookup of a
// group creates its line with this node as GL; later lookups are told that
// GL; a subscriber lookup of a missing group fails.  NS::Update makes the
// caller GL; NS::Delete from the recorded GL leaves the group without GL
// (the next provider lookup takes it, with the next sequence), and so does
// a GL that topology reports dead to the asker.  A file
// serves every node alike, also while the forming node is down.
//
// Every call is written to the log as one line beginning "Name-server
// double: " and counted (DriverNsCalls).  Main thread only.
#pragma once

#include <string>

// Installs the double as the frame's name-server seam (over the driver's
// logging stand-in, which must be installed first) and the broadcast
// service's name-server hooks, and registers the double as the meta-group
// layer's calls into the name server and the meta-group layer's upcalls;
// before GsdMain.
void DriverNsInstall();
// Forms or joins the static domain (see above) with the name server's
// meta-group; after pbs_init.  True when a domain was set up.
bool DriverNsStart();
// Whether a domain was set up (the receiver then runs the ordering layer).
bool DriverNsDomain();
// "Lookup=n Update=n Delete=n Sent=n Acked=n Nacked=n Recovered=n
// Incoming=n Velk=n Potatoe=n Deaths=n Joins=n".
std::string DriverNsCalls();
