// Child program of the process tests.
//   exit N        ends with exit code N
//   argv FILE     writes its arguments, one a line, to FILE
//   fds           ends with the number of open descriptors above 2
//   session       ends with 0 when it leads a session of its own
//   stdnull       ends with 0 when descriptors 0 to 2 are all /dev/null
//   sleep MS      sleeps MS milliseconds
//   where FILE    writes its directory, uid and gid, one a line, to FILE
//   exit32 N [MS] sleeps MS milliseconds, then exit_process(N) (N in any base)
//   cmdline FILE  writes get_command_line() to FILE
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "qdwin/winproc.h"

int main(int argc, char** argv) {
  if (argc < 2) return 100;
  const char* mode = argv[1];
  if (!strcmp(mode, "exit") && argc == 3) return atoi(argv[2]);
  if (!strcmp(mode, "argv") && argc >= 3) {
    std::ofstream out(argv[2]);
    for (int i = 0; i < argc; ++i) out << argv[i] << "\n";
    return 0;
  }
  if (!strcmp(mode, "fds")) {
    DIR* d = opendir("/proc/self/fd");
    if (!d) return 101;
    int n = 0;
    const int own = dirfd(d);
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      const int fd = atoi(e->d_name);
      if (fd > 2 && fd != own) ++n;
    }
    closedir(d);
    return n;
  }
  if (!strcmp(mode, "session")) return getsid(0) == getpid() ? 0 : 1;
  if (!strcmp(mode, "stdnull")) {
    struct stat null_st;
    if (stat("/dev/null", &null_st) != 0) return 102;
    for (int fd = 0; fd <= 2; ++fd) {
      struct stat st;
      if (fstat(fd, &st) != 0 || st.st_rdev != null_st.st_rdev || !S_ISCHR(st.st_mode)) return 1;
    }
    return 0;
  }
  if (!strcmp(mode, "where") && argc == 3) {
    char dir[4096];
    if (!getcwd(dir, sizeof dir)) return 103;
    std::ofstream out(argv[2]);
    out << dir << "\n" << getuid() << "\n" << getgid() << "\n";
    return 0;
  }
  if (!strcmp(mode, "sleep") && argc == 3) {
    usleep(static_cast<useconds_t>(atoi(argv[2])) * 1000);
    return 0;
  }
  if (!strcmp(mode, "exit32") && argc >= 3) {
    if (argc > 3) usleep(static_cast<useconds_t>(atoi(argv[3])) * 1000);
    qdwin::exit_process(static_cast<uint32_t>(strtoul(argv[2], nullptr, 0)));
  }
  if (!strcmp(mode, "cmdline") && argc >= 3) {
    std::ofstream out(argv[2]);
    out << qdwin::get_command_line();
    return 0;
  }
  return 100;
}
