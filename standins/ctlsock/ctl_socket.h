// The control channel of a running stand-in: a local stream socket in the
// node's run directory (mode 0600) on which its control command sends one
// line; the stand-in answers with text and closes.  Only peers of the
// stand-in's own user are served (SO_PEERCRED), and the command talks only
// to a socket of its own user; a line is at most kMaxCtlLine bytes and
// must arrive within two seconds.
//
// Threads: the stand-in's calls from its one control thread; ctl_call from
// any.
#pragma once
#include <cstddef>
#include <string>

namespace standin {

constexpr size_t kMaxCtlLine = 1024;

// Listens on path (a stale socket replaced); -1 on failure.
int ctl_listen(const std::string& path);
// Accepts one peer of this user and reads its line into *line; -1 when the
// listening socket failed (or was shut down), else the connection
// (0 <= fd) or -2 for a peer refused or too slow (already closed).
int ctl_accept(int listen_fd, std::string* line);
// Writes the answer (a newline added when missing) and closes.
void ctl_answer(int fd, const std::string& answer);
// Sends line to the stand-in listening on path; its answer, or "" with
// *error set (who stands behind path is named by what).
std::string ctl_call(const std::string& path, const std::string& line, const char* what, std::string* error);

}  // namespace standin
