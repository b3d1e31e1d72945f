// The control channel of a running switch manager stand-in: a local stream
// socket <run dir>/meshmgr-a<n>.ctl (n: 0 for adapter 1, 1 for adapter 2;
// mode 0600) on which meshmgrctl sends one line, the manager answers with
// text and closes.  The manager serves only peers of its own user
// (SO_PEERCRED); a line is at most kMaxCtlLine bytes and must arrive within
// two seconds.
//
// Answers begin with "ok" or "error: <why>".
//
// The flag file <run dir>/meshmgr-a<n>.noconnect (written by meshmgrctl
// never-connect) makes the next meshmgr of that adapter serve its control
// socket without ever connecting to the service's pipes.
//
// Threads: the server's calls from its one control thread; call() from any.
#pragma once
#include <string>

namespace meshmgr {

constexpr size_t kMaxCtlLine = 1024;  // as standin::kMaxCtlLine

std::string ctl_path(int slot);       // slot 0 or 1
std::string noconnect_path(int slot);

// Listens on the slot's socket (a stale one replaced); -1 on failure.
int ctl_listen(int slot);
// Accepts one peer of this user and reads its line into *line; -1 when the
// listening socket failed, else the connection (0 <= fd) or -2 for a peer
// refused or too slow (already closed).
int ctl_accept(int listen_fd, std::string* line);
// Writes the answer and closes the connection.
void ctl_answer(int fd, const std::string& answer);

// Sends line to the slot's manager; its answer, or "" with *error set.
std::string ctl_call(int slot, const std::string& line, std::string* error);

}  // namespace meshmgr
