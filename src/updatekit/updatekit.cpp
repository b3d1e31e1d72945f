// The installer's frame: its file lists and their mapping to this node's
// files, the directories, the node kind, the command line, the final
// messages and the pause.
#include <strings.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "qdwin/errors.h"
#include "qdwin/file.h"
#include "qdwin/library.h"
#include "qdwin/node.h"
#include "updatekit.h"

namespace {

// The bin list of a server (56 names) and of a client (31 names).
const char* const kServerBin[] = {
    "wyconfig.exe", "wyqdd.exe", "wydg_save_hive_remote.exe", "wyregistry.exe", "wyrg_init.exe",
    "wyrg_load.exe", "wyrg_restore.exe", "wyrg_save.exe", "wyrg_start.exe", "wyrg_stop.exe",
    "wyrg_unload.exe", "wyrsd.exe", "wyrs_timeserv_restype.exe", "wy_nodeid_sync.exe",
    "qdccd.exe", "qdccmgr.exe", "qddg.exe", "qdgsd.exe", "qdqlced.exe", "qdqld.exe",
    "qdqlsh.exe", "qdqltidy.exe", "qdtrc.exe", "qdtrcd.exe", "qdtrd.exe", "qdtsd.exe",
    "MVQD.exe", "tracectl.exe", "wyqd.dll", "wygb.dll", "wygb_panic.dll", "wygl.dll",
    "wygl_gs.dll", "wyrg.dll", "wyrsch.dll", "wyrsse.dll", "wyrssm.dll", "wyrstr.dll",
    "wyrs_timeserv_dll.dll", "wyut.dll", "MervoxClusApi.dll", "qdcc.dll", "qdcf.dll", "qdgl.dll",
    "qdgl_gs.dll", "qdgs.dll", "qdlg.dll", "qdpa.dll", "qdpl.dll", "qdql.dll", "qdql_gs.dll",
    "qdrm.dll", "qdtr.dll", "qdtrc.dll", "qdts.dll", "wydg.cmd",
};
// MVQD.exe belongs to the server list only and must stay out of this one: is_server takes a node
// with that file or its backup for a server, so a client given it would change kind on the next
// run.
const char* const kClientBin[] = {
    "wydg_save_hive_remote.exe", "qdtrcd.exe", "tracectl.exe", "wyqd.dll", "wygb.dll",
    "wygb_panic.dll", "wygl.dll", "wygl_gs.dll", "wyrg.dll", "wyrsch.dll", "wyrsse.dll",
    "wyrssm.dll", "wyrstr.dll", "wyrs_timeserv_dll.dll", "wyut.dll", "MervoxClusApi.dll",
    "qdcc.dll", "qdcf.dll", "qdgl.dll", "qdgl_gs.dll", "qdgs.dll", "qdlg.dll", "qdpa.dll",
    "qdpl.dll", "qdql.dll", "qdql_gs.dll", "qdrm.dll", "qdtr.dll", "qdtrc.dll", "qdts.dll",
    "wydg.cmd",
};
const char* const kConfig[] = {"wy_release.h"};

// The length test comes first so that the pointer never falls before the start of s: "a" against
// ".dll" is 1 < 4 and gives false without the subtraction.
bool ends_with_ci(const std::string& s, const char* tail) {
  const size_t n = std::char_traits<char>::length(tail);
  return s.size() >= n && strcasecmp(s.c_str() + s.size() - n, tail) == 0;
}

// Without a slash find_last_of returns npos, and npos + 1 wraps to 0, so the whole string comes
// back; "/x/lib/libwyqd.so" gives "libwyqd.so".
std::string base_name(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

// The installed file of a bin-list name: programs and commands in bin/
// without their extension, libraries as the library table names them.
std::string bin_file(const std::string& install, const std::string& name) {
  // install plays no part for a library; the table alone decides the path.
  if (ends_with_ci(name, ".dll")) return qdwin::library_path(name.c_str());
  // Both extensions are four characters long, which the 4 below depends on: "wyqdd.exe" has 9
  // characters and keeps the first 5, "wyqdd".
  if (ends_with_ci(name, ".exe") || ends_with_ci(name, ".cmd"))
    return install + "/bin/" + name.substr(0, name.size() - 4);
  return install + "/bin/" + name;
}

// The flags and the kept name stay at their defaults, so a new entry says that this run has done
// nothing to its file yet.
kit_entry entry(const kit_run& run, const std::string& name, const std::string& file,
                const std::string& source_name) {
  kit_entry e;
  e.name = name;
  e.file = file;
  e.source = run.source_dir + "/" + source_name;
  return e;
}

// The value of an environment variable as GetEnvironmentVariable gives it:
// false with ERROR_ENVVAR_NOT_FOUND when it is unset or empty.
bool read_variable(const char* name, std::string* value, uint32_t* error) {
  const char* v = std::getenv(name);
  // The error is written on this path only; a caller that tests it after a success must have set
  // it to 0 itself.
  if (!v || !*v) {
    *error = qdwin::ERROR_ENVVAR_NOT_FOUND;
    return false;
  }
  *value = v;
  while (value->size() > 1 && value->back() == '/') value->pop_back();
  // Trailing slashes are gone by now, so that callers can append "/bin/" and the like: "/opt/qd//"
  // has become "/opt/qd", while a lone "/" is kept by the size test.
  return true;
}

// Reads SOURCE, INSTALL and SystemRoot in this order; the first failure is
// printed and ends the reading.
bool read_directories(kit_run& run, std::string* system32) {
  // A current directory that does not fit here with its terminating null makes getcwd fail, and
  // the run ends with the message below instead of using a cut path.
  char cwd[4096];
  if (!::getcwd(cwd, sizeof cwd)) {
    std::printf("Unable to read current directory, %u\n", qdwin::error_from_errno(errno));
    return false;
  }
  run.source_dir = cwd;
  uint32_t error = 0;
  if (!read_variable("QD_INSTALL_DIR", &run.install_dir, &error)) {
    std::printf("Unable to read QD_INSTALL_DIR, %u\n", error);
    return false;
  }
  std::string root;
  // One error variable serves both steps: map_path runs only when the variable was read, and its
  // result, 0 for success, replaces the 0 set above. Either failure therefore reaches the same
  // message.
  if (read_variable("SystemRoot", &root, &error))
    error = qdwin::map_path(root + "\\system32", system32);
  if (error != 0) {
    std::printf("Unable to read SystemRoot directory, %u\n", error);
    return false;
  }
  return true;
}

// A server when MVQD or, failing that, its backup exists, or when the
// backup's test fails otherwise than "not found".
bool is_server(const std::string& install) {
  const std::string mvqd = bin_file(install, "MVQD.exe");
  if (qdwin::get_file_attributes(mvqd.c_str()) != qdwin::INVALID_FILE_ATTRIBUTES) return true;
  // MVQD can be absent while its backup is there, since the backup stage moves the file away
  // before the new one is copied in.
  if (qdwin::get_file_attributes((mvqd + kBackupSuffix).c_str()) != qdwin::INVALID_FILE_ATTRIBUTES)
    return true;
  // The last error must still be that of the backup's test, so no other call may come between the
  // two.
  return qdwin::get_last_error() != qdwin::ERROR_FILE_NOT_FOUND;
}

void usage() {
  std::printf("\n\nUsage: updatekit <option>\n");
  std::printf("       One of the following options must be specified.\n");
  std::printf("       -updateconfig    (updates configuration files)\n");
  std::printf("       -uninstall       (uninstalls the service pack)\n\n");
}

bool install_command(kit_run& run) {
  std::printf("Installation of the service pack begins.\n\n");
  if (!kit_pack_check(run)) return false;
  if (!kit_in_use_check(run)) return false;
  // The two checks above return without a restore because no file has been moved yet. From here on
  // a failure has to put back what was moved.
  if (!kit_backup(run)) {
    std::printf("\nUnable to backup the original files.\n");
    // No new file has been copied at this stage, so the restore is told not to delete.
    if (!kit_restore(run, false)) std::printf("Unable to restore the original files.\n");
    return false;
  }
  if (!kit_installation(run)) {
    std::printf("\nUnable to install the new files.\n");
    // Some new files may already be in place, hence the restore with deleting.
    if (kit_restore(run, true))
      std::printf("\nThe original files have been restored.\n");
    else
      std::printf("\nUnable to restore the original files.\n");
    return false;
  }
  // The kept files are what a failed install is put back from, so they may go only once every
  // stage has succeeded.
  kit_drop_kept(run);
  return true;
}

bool uninstall_command(kit_run& run) {
  std::printf("Uninstall of the service pack begins.\n\n");
  // Both checks come before the first move, so a missing backup ends the uninstall with the
  // installation as it was.
  if (!kit_backups_present(run)) return false;
  if (!kit_in_use_check(run)) return false;
  // The flags record what this run did, and an uninstall has installed nothing itself; they must
  // be set before kit_restore is called.
  kit_set_all_flags(run);
  if (!kit_restore(run, true)) {
    std::printf("Unable to restore the original files.\n");
    return false;
  }
  std::printf("The original files have been restored.\n");
  return true;
}

// The command of the arguments; true on success.
bool run_command(kit_run& run, int argc, char** argv) {
  if (argc > 2) {
    std::printf("\nToo many arguments have been specified.\n\n");
    return false;
  }
  // This branch returns either way, so argv[1] exists for the code below it.
  if (argc < 2) {
    if (install_command(run)) {
      std::printf("\n\nThe service pack has been installed.\n");
      std::printf("\nPlease see %s/config/readme.txt for further information.\n\n",
                  run.install_dir.c_str());
      return true;
    }
    std::printf("\nThe service pack has not been installed.\n\n");
    return false;
  }
  const char* arg = argv[1];
  if (strcasecmp(arg, "-uninstall") == 0) {
    if (uninstall_command(run)) {
      std::printf("\nThe service pack has been uninstalled.\n");
      return true;
    }
    std::printf("\nThe uninstall processing has been terminated.\n\n");
    return false;
  }
  if (strcasecmp(arg, "-updateconfig") == 0) {
    if (!run.server) {
      std::printf("\nThe -updateconfig option is only valid on a cluster server.\n\n");
      return false;
    }
    // A file without the old value also counts as success, so repeating the option after an update
    // ends with the same message and status.
    if (kit_update_config(run)) {
      std::printf("\nProcessing of the configuration file is complete.\n\n");
      return true;
    }
    std::printf("\nThe configuration file was not updated.\n\n");
    return false;
  }
  // Asking for help is a success and gives exit status 0, whereas an unknown argument falls
  // through to the failure below.
  for (const char* help : {"-?", "/?", "-h", "/h", "-help", "/help"})
    if (strcasecmp(arg, help) == 0) {
      usage();
      return true;
    }
  std::printf("\nAn invalid argument has been specified.\n\n");
  return false;
}

// The command interpreter's pause: one byte of standard input, or its end.
// On a terminal any key counts, without Enter (the terminal's mode is put
// back after).
void pause_console() {
  std::printf("Press any key to continue . . . ");
  // The prompt has no newline, so a buffered stdout could hold it back while the read is already
  // waiting.
  std::fflush(stdout);
  termios saved;
  // saved is filled only when raw is true, which is why both tcsetattr calls depend on it.
  const bool raw = ::isatty(0) && ::tcgetattr(0, &saved) == 0;
  if (raw) {
    termios one = saved;
    one.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    // With these two values a read waits without a time limit until one byte is there.
    one.c_cc[VMIN] = 1;
    one.c_cc[VTIME] = 0;
    ::tcsetattr(0, TCSANOW, &one);
  }
  char c;
  // Bounded: a read returns a byte, the end, or an error; EINTR is retried
  // a few times only.
  for (int i = 0; i < 100 && ::read(0, &c, 1) < 0 && errno == EINTR; ++i) {
  }
  if (raw) ::tcsetattr(0, TCSANOW, &saved);
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace

// run.server must be decided before this call, and the lists are appended to, so a second call on
// the same run would double them.
void kit_build_lists(kit_run& run, const std::string& system32) {
  const std::string& inst = run.install_dir;
  auto add_bin = [&](const char* name) {
    const std::string file = bin_file(inst, name);
    run.bin.push_back(entry(run, name, file, base_name(file)));
  };
  if (run.server)
    for (const char* name : kServerBin) add_bin(name);
  else
    for (const char* name : kClientBin) add_bin(name);
  // The pack has no file named after clusapi.dll: its source is the one that the MervoxClusApi.dll
  // entry of the bin list uses too, so one new file goes to two places.
  run.system32.push_back(entry(run, "clusapi.dll", system32 + "/clusapi.dll",
                               base_name(bin_file(inst, "MervoxClusApi.dll"))));
  if (run.server)
    for (const char* name : kConfig)
      run.config.push_back(entry(run, name, inst + "/config/" + name, name));
  // These two entries stand outside the vectors, so a loop over the lists does not reach them.
  const std::string kit = bin_file(inst, "updatekit.exe");
  run.kit = entry(run, "updatekit.exe", kit, base_name(kit));
  run.readme = entry(run, "readme.txt", inst + "/config/readme.txt", "readme.txt");
}

int updatekit_main(int argc, char** argv) {
  kit_run run;
  std::string system32;
  bool ok = read_directories(run, &system32);
  if (!ok) {
    std::printf("\nThe service pack could not be processed.\n\n");
  } else {
    // The order is fixed: the node kind needs the install directory, the lists need the kind, and
    // the command needs the lists.
    run.server = is_server(run.install_dir);
    kit_build_lists(run, system32);
    ok = run_command(run, argc, argv);
  }
  std::fflush(stdout);
  // The pause comes after failures too, so the messages can be read before a console window
  // closes.
  pause_console();
  return ok ? 0 : 1;
}
