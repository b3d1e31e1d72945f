// tollbell: the stand-in of the systems-management software's alert
// program.  Each run appends its arguments as one line to the node's
// log/tollbell.log, quoted as the Windows run time splits them
// (qdwin::command_line_words gives them back); line ends inside an
// argument become blanks, so a run stays one line.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qdwin/node.h"
#include "qdwin/winproc.h"

int main(int argc, char** argv) {
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    std::string w = argv[i];
    for (char& c : w)
      if (c == '\n' || c == '\r') c = ' ';
    words.push_back(w);
  }
  const std::string line = qdwin::quoted_command_line(words) + "\n";
  const std::string path = qdwin::log_dir() + "/tollbell.log";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return 1;
  const bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  return ok ? 0 : 1;
}
