// The checks of a per-user directory under /tmp.
#include "qdwin/private_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace qdwin {

// Makes the directory with mode 0700 when it is missing, then accepts it only if lstat, which does
// not follow a link, shows a directory of the effective user without group or other permissions.
bool private_dir_usable(const std::string& dir, const char* what) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st;
  if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
      (st.st_mode & 077) == 0)
    return true;
  std::fprintf(stderr,
               "%s: refusing the %s directory %s: not a directory of this user's closed to group "
               "and others\n",
               program_invocation_short_name, what, dir.c_str());
  return false;
}

}  // namespace qdwin
