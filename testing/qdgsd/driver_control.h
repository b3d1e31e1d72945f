// The control channel of the group services test programs (the test
// driver qdgsd_driver and the name-server test daemon qdgsd_nstest): a qdpl
// session server named "qdgsd_driver", or what QDGSD_DRIVER_CONTROL names,
// takes text commands, one per message, from clients of the same user
// (driver_client.h); each runs on the main thread through the dispatcher
// and is answered with one text message ("ok ..." or "error ...").
//
// Open is called once, on the main thread, after the dispatcher exists; a
// channel that cannot be opened is traced at TRACE_ERROR and the program
// goes on without it.  The commands' functions run on the main thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace driver_control {

using Args = std::vector<std::string>;

struct Command {
  const char* name;
  size_t minArgs;  // words after the name
  size_t maxArgs;
  const char* usage;
  std::string (*run)(const Args& words);
};

// Serves the commands of the table (copied) from now on.
void Open(const std::vector<Command>& commands);

// query FORM [MASK]: a client's status query until the client connections
// answer it: with form bit 0 the snapshot (the name server's status report
// between its start and end lines) is the reply; with bit 1 the snapshot
// and the sections of MASK go into qdgs_info.db.
std::string Query(const Args& words);

}  // namespace driver_control
