// Per-user directories in a place every user may write to (/tmp): the
// machine-wide state of one user's processes (share locks, exit records).
//
// Thread-safe.
#pragma once
#include <string>

namespace qdwin {

// Makes dir with mode 0700 when missing and tells whether it may be used:
// a directory (not a link) owned by this user, closed to group and others.
// Otherwise one line on standard error names it and what it is for (what),
// and the caller must not use it: another user who made it first could
// read or forge what it holds.
bool private_dir_usable(const std::string& dir, const char* what);

}  // namespace qdwin
