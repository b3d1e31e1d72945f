// updatekit: the service pack installer.
//
// An administrator runs it on each node, from the directory that holds the
// service pack's files (SOURCE, the current directory).  Without an
// argument it installs the pack over the installation (INSTALL,
// QD_INSTALL_DIR); "-uninstall" puts the files it replaced back;
// "-updateconfig" (servers only) raises the disk heartbeat interval of
// INSTALL/config/qdcluster.cfg from 1000 to 2000.  It writes its messages to
// standard output and always ends with the pause ("Press any key to
// continue . . .", one byte of standard input; end of input ends it); its
// exit status is 0 after success, 1 after a failure.
//
// Files.  The built-in lists keep the Windows names; one mapping gives each
// entry its file (kit_file):
//
//     "X.exe", "X.cmd"     INSTALL/bin/X
//     "X.dll"              the library table's file (qdwin/library.h):
//                          INSTALL/lib/libx.so, "MervoxClusApi.dll" as
//                          INSTALL/lib/libMervoxClusApi.so
//     "clusapi.dll"        SystemRoot\system32\clusapi.dll through map_path
//     config names         INSTALL/config/NAME
//
// SOURCE holds the new files under the last part of those names, flat
// (SOURCE/wyqdd, SOURCE/libwyqd.so, SOURCE/wy_release.h); clusapi.dll is
// installed from SOURCE/libMervoxClusApi.so.  A file F is backed up as
// F.V11C; a running updatekit is moved aside to F.V11D.
//
// The node is a server when INSTALL/bin/MVQD or its backup exists (or the
// backup's test fails with another error than "not found"), else a client:
// a client has its own, shorter bin list, and neither the config list nor
// "-updateconfig".
//
// The road of an install (each stage in updatekit_files.cpp):
//
//     pack check --ok--> in-use check --ok--> backup --ok--> installation --ok--> done
//          |                  |                 |                 |
//        fail               fail            restore(keep)     restore(delete)
//          v                  v                 v                 v
//        failed             failed            failed            failed
//
// Invariants of an install run:
//   1. Every entry's file ends the run either as the pack's new file (the
//      run succeeded) or as it was before the run, byte for byte, also when
//      an earlier run's backup stays (a repeated install): a file that an
//      earlier backup keeps in place is first moved to F.V11K<pid>, this
//      run's name, and put back on failure; the names are removed when the
//      run succeeds.
//   2. A file is never written in place: each copy goes to F.V11N<pid> in
//      F's directory, is written to the disk, and is renamed over F.  A
//      failed copy removes its temporary file, so F is whole or absent.
//   3. A backup (F.V11C) is made by a move only, never by a copy, and is
//      never replaced: an existing backup is the one from before the first
//      install and stays until an uninstall moves it back.
//
// Single-threaded; every call is made on the main thread.
#pragma once

#include <string>
#include <vector>

// One file of the lists, with what this run did to it.
struct kit_entry {
  std::string name;    // as the lists name it ("wyqdd.exe")
  std::string file;    // the installed file it stands for
  std::string source;  // the pack's new file
  bool backed_up = false;  // this run moved file to file.V11C
  bool installed = false;  // this run copied the new file to file
  std::string kept;        // this run moved the file to this name (invariant 1)
};

// The state of one run.
struct kit_run {
  std::string source_dir;  // SOURCE
  std::string install_dir;  // INSTALL
  bool server = false;
  std::vector<kit_entry> bin;       // the node's bin list
  std::vector<kit_entry> system32;  // clusapi.dll
  std::vector<kit_entry> config;    // servers only
  kit_entry kit;                    // updatekit.exe
  kit_entry readme;                 // readme.txt
};

// The suffixes of the backup, of a running updatekit moved aside, and of
// this run's kept and temporary files (followed by the process id).
inline constexpr const char* kBackupSuffix = ".V11C";
inline constexpr const char* kAsideSuffix = ".V11D";
inline constexpr const char* kKeptSuffix = ".V11K";
inline constexpr const char* kTempSuffix = ".V11N";

// The program: reads the directories, decides the node kind, runs the
// command of the arguments, pauses; the exit status.
int updatekit_main(int argc, char** argv);

// Fills the node's lists of run (its directories and kind set) with their
// files; system32 is SystemRoot's system32 directory, mapped.
void kit_build_lists(kit_run& run, const std::string& system32);

// The stages of install and uninstall (updatekit_files.cpp).  Each prints
// its messages and returns true on success.
// The pack's own check, before anything else of an install: SOURCE is no
// link (as named in PWD) and neither it nor any pack file may be written
// by a user other than root or the installer's, and no pack file is a
// link or other than a plain file (the message says which and why).  The
// copies open their sources the same way (O_NOFOLLOW through the
// directory), so a file swapped meanwhile is refused too (5).
bool kit_pack_check(const kit_run& run);
bool kit_in_use_check(const kit_run& run);
bool kit_backup(kit_run& run);
bool kit_installation(kit_run& run);
bool kit_restore(kit_run& run, bool deleting);
// Removes the kept files of a successful install.
void kit_drop_kept(kit_run& run);
// Whether every backup the uninstall needs exists (prints the first missing).
bool kit_backups_present(const kit_run& run);
// Sets every flag, as an uninstall restores everything.
void kit_set_all_flags(kit_run& run);

// "-updateconfig" on a server (updatekit_config.cpp).
bool kit_update_config(const kit_run& run);
