// qdtrace: the trace command.  Turns the node's trace buffer on, changes its
// selection, clears it, dumps it into a file and turns it off, through the
// control operations of the trace client.
//
//   qdtrace on [-l BYTES] [-f FILE [-m]] [-s] [-n] [SELECTION]
//   qdtrace chg [SELECTION]
//   qdtrace clear | off | dump FILE
//
// The program name (argv[0]) does not matter: daemon control runs it under
// another name.  Exit code: 0 success, 2 bad command line, the trace error
// number (16, 23, 36, 38, 45) when an operation fails with one, else 1.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qdwin/node.h"
#include "trc.h"

namespace {

// Turns one command word and its options into calls of the trace client. main picks the word; for
// "on" and "chg", parse fills an options value whose masks, filters and flags go to trcOn or
// trcChg, while clear, off and dump take no options. Command line errors go through usage and give
// 2 before any trace call is made. Trace calls that fail go through failed, which explains
// trcErrno and picks the exit code.
const char kUsage[] =
    "usage: qdtrace on [-l BYTES] [-f FILE [-m]] [-s] [-n] [SELECTION]\n"
    "       qdtrace chg [SELECTION]\n"
    "       qdtrace clear | off | dump FILE\n"
    "  -l BYTES   record area, a multiple of 65536 (default 1048576)\n"
    "  -f FILE    records go to the trace file FILE\n"
    "  -m         with -f: keep the records in memory too\n"
    "  -s         stop when full\n"
    "  -n         native: no buffer\n"
    "SELECTION:\n"
    "  -k M=LIST  selection mask M (0-5) selects exactly LIST (default all)\n"
    "  -x M=LIST  exit-trap mask M (0-3) is LIST, the others all; arms the trap\n"
    "  -p PID  -t TID  -c CALLERID   filters (default -1: any)\n"
    "  -v VALUE   value filter (default 0: any)\n"
    "  -w WORD    spare filter word\n"
    "  -d COUNT   countdown of records of events 0 to 3\n"
    "  -D BYTES   maximum data bytes per record\n"
    "LIST: all | none | N[-N][,N[-N]...] with N from 0 to 255\n";

// The masks have no initial value here: parse sets them to all ones before it reads any option, so
// they must not be used before parse has run. -x reaches only exit masks 0 to 3; rows 4 and 5 stay
// all ones.
struct options {
  uint32_t length = 1048576;
  std::string file;
  bool memory_too = false;
  bool stop = false;
  bool native = false;
  uint8_t masks[6][32];
  uint8_t exit_masks[6][32];
  bool exit_trap = false;
  int32_t pid = -1, tid = -1, cpid = -1;
  uint32_t value = 0;
  int32_t spare = 0, countdown = 0, max_data = TRC_MAX_DATA_LIMIT;
};

// Returns the exit code, so a caller can report and leave in one statement.
int usage(const char* why) {
  std::fprintf(stderr, "qdtrace: %s\n%s", why, kUsage);
  return 2;
}

// Base 0 accepts decimal, 0x hexadecimal and octal with a leading 0, so "010" is 8. A null string
// is refused, which lets callers pass a missing option value straight in. *out is written only on
// success.
bool parse_long(const char* s, long long lo, long long hi, long long* out) {
  // An empty string must be caught here: strtoll would return 0 with end at the terminator, which
  // looks like a good number below.
  if (!s || !*s) return false;
  // strtoll sets errno on overflow but never clears it, so an older error would be taken for a bad
  // number.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s, &end, 0);
  if (errno || *end || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// "M=LIST" into masks[M]; false when malformed.
bool parse_mask(const char* arg, int max_index, uint8_t (*masks)[32]) {
  const char* eq = std::strchr(arg, '=');
  if (!eq || eq == arg) return false;
  long long m;
  if (!parse_long(std::string(arg, eq).c_str(), 0, max_index, &m)) return false;
  uint8_t* mask = masks[m];
  std::string list = eq + 1;
  if (list == "all") {
    std::memset(mask, 0xFF, 32);
    return true;
  }
  // Starting from zero makes the list select exactly what it names, and a second list for the same
  // M replaces the first. In "1=30-34,11", events 30 and 31 set 0xC0 in byte 3, 32 to 34 set 0x07
  // in byte 4, and 11 sets 0x08 in byte 1.
  std::memset(mask, 0, 32);
  if (list == "none") return true;
  size_t pos = 0;
  // The <= gives an empty last item its turn: for "5," pos becomes 2, the size of the list, and
  // parse_long refuses the empty item. An empty list fails the same way.
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    std::string item =
        list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    // The search starts at 1 so that a leading minus stays with its number: "-5" is refused as
    // below 0 instead of being split.
    size_t dash = item.find('-', 1);
    long long a, b;
    if (dash == std::string::npos) {
      if (!parse_long(item.c_str(), 0, 255, &a)) return false;
      b = a;
    } else if (!parse_long(item.substr(0, dash).c_str(), 0, 255, &a) ||
               !parse_long(item.substr(dash + 1).c_str(), 0, 255, &b) || b < a) {
      return false;
    }
    for (long long v = a; v <= b; ++v) mask[v / 8] |= static_cast<uint8_t>(1u << (v % 8));
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return true;
}

// Parses the options of "on" (all) or "chg" (selection only).  Returns 0, or
// the exit code of a usage error.
int parse(int argc, char** argv, int first, bool on, options& o) {
  std::memset(o.masks, 0xFF, sizeof o.masks);
  std::memset(o.exit_masks, 0xFF, sizeof o.exit_masks);
  for (int i = first; i < argc; ++i) {
    std::string opt = argv[i];
    // Takes the next word whatever it looks like, so that "-p -1" works, and moves i past it. At
    // the end of the command line it gives null, which the callers below refuse.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    long long v;
    // The options tested together with on are unknown to "chg" and fall through to the usage
    // error.
    if (on && opt == "-l") {
      // Only the 32-bit range is checked here; whether the buffer can have this length is left to
      // trcOn.
      if (!parse_long(value(), 0, 0xFFFFFFFFLL, &v)) return usage("-l needs a length in bytes");
      o.length = static_cast<uint32_t>(v);
    } else if (on && opt == "-f") {
      const char* f = value();
      if (!f || !*f) return usage("-f needs a file name");
      o.file = f;
    } else if (on && opt == "-m") {
      o.memory_too = true;
    } else if (on && opt == "-s") {
      o.stop = true;
    } else if (on && opt == "-n") {
      o.native = true;
    } else if (opt == "-k") {
      const char* m = value();
      if (!m || !parse_mask(m, 5, o.masks)) return usage("-k needs M=LIST with M from 0 to 5");
    } else if (opt == "-x") {
      const char* m = value();
      if (!m || !parse_mask(m, 3, o.exit_masks)) return usage("-x needs M=LIST with M from 0 to 3");
      o.exit_trap = true;
    } else if (opt == "-p" || opt == "-t" || opt == "-c" || opt == "-w" || opt == "-d" ||
               opt == "-D") {
      if (!parse_long(value(), INT32_MIN, INT32_MAX, &v))
        return usage((opt + " needs a number").c_str());
      int32_t n = static_cast<int32_t>(v);
      if (opt == "-p") o.pid = n;
      if (opt == "-t") o.tid = n;
      if (opt == "-c") o.cpid = n;
      if (opt == "-w") o.spare = n;
      if (opt == "-d") o.countdown = n;
      if (opt == "-D") o.max_data = n;
    } else if (opt == "-v") {
      if (!parse_long(value(), 0, 0xFFFFFFFFLL, &v)) return usage("-v needs a 32-bit value");
      o.value = static_cast<uint32_t>(v);
    } else {
      return usage(("unknown option " + opt).c_str());
    }
  }
  // Checked after the loop because -m may come before -f.
  if (o.memory_too && o.file.empty()) return usage("-m goes with -f");
  return 0;
}

std::string describe(int err) {
  switch (err) {
    case TRC_EEXIST: return "trace is already on (the buffer exists)";
    case TRC_ENOENT: return "no trace buffer is on (not found or closed)";
    case TRC_EINVAL: return "invalid request (length under 65536, or not possible for this buffer)";
    case TRC_ENOKEEPER: return "the trace keeper process did not start";
    case TRC_ESHORT: return "short write while dumping";
    default:
      // A negative number carries a system error: -13 prints as "system error 13".
      if (err < 0) return "system error " + std::to_string(-err);
      return "error " + std::to_string(err);
  }
}

int failed(const char* word) {
  int err = trcErrno;
  // "on" gives 23 too where the keeper it starts is missing.
  const std::string keeper = qdwin::program_path("qdtrcd");
  const std::string why = std::strcmp(word, "on") == 0 && err == TRC_ENOENT && ::access(keeper.c_str(), X_OK) != 0
                              ? "the trace keeper " + keeper + " was not found (install qdtrcd beside qdtrace)"
                              : describe(err);
  std::fprintf(stderr, "qdtrace: %s: %s (trcErrno %d)\n", word, why.c_str(), err);
  // Only the documented numbers become exit codes; others, negative ones included, give 1.
  switch (err) {
    case TRC_EEXIST:
    case TRC_ENOENT:
    case TRC_EINVAL:
    case TRC_ENOKEEPER:
    case TRC_ESHORT: return err;
    default: return 1;
  }
}

// Dumps into a new file beside the target and renames it over the target
// once complete, so that a failing dump leaves an existing file as it was.
int dump(const char* target) {
  // The temporary name lies in the target's directory, so the rename stays within one file system
  // and can replace the target in one step. mkstemp writes the chosen name into its argument,
  // hence the writable, zero-terminated copy.
  std::string tmp = std::string(target) + ".XXXXXX";
  std::vector<char> name(tmp.begin(), tmp.end());
  name.push_back('\0');
  // mkstemp creates the file with mode 0600; the fchmod below lets other users read the dump.
  int fd = ::mkstemp(name.data());
  if (fd < 0) {
    std::fprintf(stderr, "qdtrace: dump: cannot create a file beside %s: %s\n", target,
                 std::strerror(errno));
    return 1;
  }
  ::fchmod(fd, 0644);
  if (trcDump(0, fd) != 0) {
    ::close(fd);
    ::unlink(name.data());
    return failed("dump");
  }
  // The order matters: the name changes only after the data has been flushed and close has
  // reported no error.
  if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(name.data(), target) != 0) {
    std::fprintf(stderr, "qdtrace: dump: cannot write %s: %s\n", target, std::strerror(errno));
    ::unlink(name.data());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage("a word is missing");
  std::string word = argv[1];
  options o;
  if (word == "on") {
    if (int rc = parse(argc, argv, 2, true, o)) return rc;
    uint32_t flags =
        o.file.empty() ? TRC_FLAG_MEMORY : (o.memory_too ? TRC_FLAG_MEMORY : 0) | TRC_FLAG_FILE;
    // Assigns instead of adding, which drops the memory and file bits, so it has to come before
    // the stop and exit-trap bits are added.
    if (o.native) flags = TRC_FLAG_NATIVE;
    if (o.stop) flags |= TRC_FLAG_STOP_WHEN_FULL;
    if (o.exit_trap) flags |= TRC_FLAG_EXIT_TRAP;
    if (trcOn(0, o.masks, o.pid, o.tid, o.cpid, o.value, o.spare, o.countdown, o.max_data, flags,
              o.exit_masks, o.file.empty() ? nullptr : o.file.c_str(), o.length) != 0)
      return failed("on");
    return 0;
  }
  if (word == "chg") {
    // "chg" does not merge with the current selection. Options left out are sent with their
    // defaults, so a plain "chg" sets the masks back to all and the filters back to any.
    if (int rc = parse(argc, argv, 2, false, o)) return rc;
    if (!trcAttach(0, 0, nullptr)) return failed("chg");
    if (trcChg(0, o.masks, o.pid, o.tid, o.cpid, o.value, o.spare, o.countdown, o.max_data,
               o.exit_trap ? TRC_FLAG_EXIT_TRAP : 0, o.exit_masks) != 0)
      return failed("chg");
    return 0;
  }
  if (word == "clear" || word == "off") {
    if (argc != 2) return usage(("\"" + word + "\" takes no arguments").c_str());
    if ((word == "clear" ? trcClear(0) : trcOff(0)) != 0) return failed(word.c_str());
    return 0;
  }
  if (word == "dump") {
    // An empty name is refused here; dump would otherwise create a temporary file named by its
    // suffix alone.
    if (argc != 3 || !*argv[2]) return usage("\"dump\" takes one file name");
    return dump(argv[2]);
  }
  return usage(("unknown word \"" + word + "\"").c_str());
}
