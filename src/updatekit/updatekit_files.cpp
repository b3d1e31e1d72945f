// The stages of install and uninstall: the in-use check, the backup, the
// installation and the restore (the road and invariants in updatekit.h).
#include <fcntl.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "qdwin/errors.h"
#include "qdwin/file.h"
#include "qdwin/process.h"
#include "updatekit.h"
#include "updatekit_os.h"

using namespace qdwin;

namespace {

std::string run_name(const std::string& file, const char* suffix) {
  return file + suffix + std::to_string(static_cast<unsigned long>(::getpid()));
}

bool exists(const std::string& path) {
  return get_file_attributes(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The lists that install and uninstall walk, in their order.
std::vector<std::vector<kit_entry>*> lists(kit_run& run) {
  std::vector<std::vector<kit_entry>*> out = {&run.bin, &run.system32};
  if (run.server) out.push_back(&run.config);
  return out;
}
std::vector<const std::vector<kit_entry>*> lists(const kit_run& run) {
  std::vector<const std::vector<kit_entry>*> out = {&run.bin, &run.system32};
  if (run.server) out.push_back(&run.config);
  return out;
}

// Whether a process runs the file as its program or has it mapped as a
// library (Windows keeps a loaded image in use).
bool mapped(const std::vector<file_id>& images, const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  return std::any_of(images.begin(), images.end(), [&](const file_id& f) {
    return f.device == static_cast<uint64_t>(st.st_dev) &&
           f.inode == static_cast<uint64_t>(st.st_ino);
  });
}

// Moves the file that an earlier backup leaves in place to this run's
// name (invariant 1); false with the last error set.
bool keep_in_place(kit_entry& e) {
  const std::string kept = run_name(e.file, kKeptSuffix);
  delete_file(kept.c_str());
  if (!move_file(e.file.c_str(), kept.c_str(), 0)) return false;
  e.kept = kept;
  return true;
}

// Backs e up (step 1 of the backup).
bool back_up(kit_entry& e) {
  const std::string backup = e.file + kBackupSuffix;
  if (move_file(e.file.c_str(), backup.c_str(), 0)) {
    e.backed_up = true;
    return true;
  }
  const uint32_t error = get_last_error();
  if (error == ERROR_FILE_NOT_FOUND) {
    if (exists(backup)) return true;  // an earlier backup stands; there is no file
    std::printf("\n\nFile %s was not found while attempting to back it up.\n", e.file.c_str());
    return false;
  }
  if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) {
    // The earlier backup stays; the file in place is kept under this run's
    // name, so that a failure can put it back (invariant 1).
    if (keep_in_place(e) || get_last_error() == ERROR_FILE_NOT_FOUND) return true;
  }
  std::printf("\n\nAn error occurred while backing up %s, %u\n", e.file.c_str(), get_last_error());
  return false;
}

// Backs up a single file whose failures are ignored (updatekit, readme).
void back_up_quietly(kit_entry& e) {
  const std::string backup = e.file + kBackupSuffix;
  if (move_file(e.file.c_str(), backup.c_str(), 0)) {
    e.backed_up = true;
    return;
  }
  const uint32_t error = get_last_error();
  if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return;
  keep_in_place(e);
}

// Installs e's new file (invariant 2); false with the last error set.
bool copy_over(const kit_entry& e) {
  const std::string temp = run_name(e.file, kTempSuffix);
  delete_file(temp.c_str());
  bool ok = updatekit_os().copy_new_file(e.source.c_str(), temp.c_str()) &&
            move_file(temp.c_str(), e.file.c_str(), MOVEFILE_REPLACE_EXISTING);
  if (!ok) {
    const uint32_t error = get_last_error();
    delete_file(temp.c_str());
    set_last_error(error);
  }
  return ok;
}

bool install(kit_entry& e) {
  if (!copy_over(e)) {
    std::printf("\n\nAn error occurred while installing %s, %u\n", e.file.c_str(),
                get_last_error());
    return false;
  }
  e.installed = true;
  return true;
}

// Moves from back to the entry's file; false (printed) on a failure other
// than the ones a restore accepts.
bool put_back(const kit_entry& e, const std::string& from) {
  if (move_file(from.c_str(), e.file.c_str(), 0)) return true;
  const uint32_t error = get_last_error();
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_FILE_EXISTS ||
      error == ERROR_ALREADY_EXISTS)
    return true;
  std::printf("\n\nAn error occurred while restoring %s, %u\n", e.file.c_str(), error);
  return false;
}

// Clears one flag of every entry, the single files' included.
void clear_flags(kit_run& run, bool kit_entry::*flag) {
  for (auto* list : lists(run))
    for (kit_entry& e : *list) e.*flag = false;
  run.kit.*flag = run.readme.*flag = false;
}

// Runs step on each entry of the lists in their order, a "." after each,
// until one fails.
bool each_with_dots(kit_run& run, bool (*step)(kit_entry&)) {
  for (auto* list : lists(run))
    for (kit_entry& e : *list) {
      if (!step(e)) return false;
      std::printf(".");
      std::fflush(stdout);
    }
  return true;
}

}  // namespace

namespace {

// Whom a pack's directory or file may belong to, and who may write it:
// root or the user running the installer, no one else.
bool owner_only(const struct stat& st) {
  return (st.st_uid == 0 || st.st_uid == ::geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Opens a pack file for reading without following a link, through its
// directory (itself no link): the descriptor, or -1 with *why (an errno,
// or EPERM for a file another user may write, EINVAL for not a plain file).
int open_pack_file(const std::string& path, int* why) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (d < 0) {
    *why = errno;
    return -1;
  }
  const int fd = ::openat(d, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  *why = errno;
  ::close(d);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0)
    *why = errno;
  else if (!S_ISREG(st.st_mode))
    *why = EINVAL;
  else if (!owner_only(st))
    *why = EPERM;
  else
    return fd;
  ::close(fd);
  return -1;
}

}  // namespace

bool updatekit_copy_new_file(const char* from, const char* to) {
  int why = 0;
  const int src = open_pack_file(from, &why);
  if (src < 0) {
    set_last_error(why == ELOOP || why == EPERM || why == EINVAL ? ERROR_ACCESS_DENIED : error_from_errno(why));
    return false;
  }
  struct stat st;
  fhandle h = ::fstat(src, &st) == 0 ? create_file(to, GENERIC_WRITE, 0, CREATE_NEW, false) : nullptr;
  bool ok = h != nullptr;
  char buffer[65536];
  while (ok) {
    const ssize_t n = ::read(src, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      set_last_error(error_from_errno(errno));
      ok = false;
    }
    if (n <= 0) break;
    uint32_t done = 0;
    ok = write_file(h, buffer, static_cast<uint32_t>(n), &done) && done == static_cast<uint32_t>(n);
  }
  ok = ok && flush_file_buffers(h);
  const uint32_t error = get_last_error();
  if (h) close_handle(h);
  ::close(src);
  // The new file gets the pack file's permissions, less what lets another
  // user write it.
  if (ok) ::chmod(to, st.st_mode & 0755);
  set_last_error(ok ? 0 : error);
  return ok;
}

bool kit_pack_check(const kit_run& run) {
  const char* pwd = ::getenv("PWD");
  struct stat here, named;
  // The directory the administrator named (a link to it counts as the
  // link) and the one it leads to.
  if (pwd && ::lstat(pwd, &named) == 0 && S_ISLNK(named.st_mode) && ::stat(pwd, &named) == 0 &&
      ::stat(run.source_dir.c_str(), &here) == 0 && named.st_dev == here.st_dev && named.st_ino == here.st_ino) {
    std::printf("The service pack directory %s is a symbolic link.\n", pwd);
    std::printf("Please run updatekit from the service pack's own directory.\n");
    return false;
  }
  const int d = ::open(run.source_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (d < 0 || ::fstat(d, &here) != 0 || !owner_only(here)) {
    if (d >= 0) ::close(d);
    std::printf("The service pack directory %s can be written by another user.\n", run.source_dir.c_str());
    std::printf("Only root or the installing user may own and write the service pack's files.\n");
    return false;
  }
  ::close(d);
  std::vector<const kit_entry*> entries;
  for (const auto* list : lists(run))
    for (const kit_entry& e : *list) entries.push_back(&e);
  entries.push_back(&run.kit);
  entries.push_back(&run.readme);
  for (const kit_entry* e : entries) {
    int why = 0;
    const int fd = open_pack_file(e->source, &why);
    if (fd >= 0) {
      ::close(fd);
      continue;
    }
    if (why == ENOENT) continue;  // a missing file fails its copy as before
    if (why == ELOOP)
      std::printf("File %s is a symbolic link.\n", e->source.c_str());
    else if (why == EPERM)
      std::printf("File %s can be written by another user.\n", e->source.c_str());
    else if (why == EINVAL)
      std::printf("File %s is not a plain file.\n", e->source.c_str());
    else
      std::printf("File %s cannot be opened, %u.\n", e->source.c_str(), error_from_errno(why));
    std::printf("Only root or the installing user may own and write the service pack's files.\n");
    return false;
  }
  return true;
}

bool kit_in_use_check(const kit_run& run) {
  const std::vector<file_id> images = running_image_files();
  for (const kit_entry& e : run.bin) {
    if (!run.server &&
        (strcasecmp(e.name.c_str(), "qdtrcd.exe") == 0 || strcasecmp(e.name.c_str(), "qdtrc.dll") == 0))
      continue;
    fhandle h = create_file(e.file.c_str(), GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, false);
    bool in_use = false;
    if (h) {
      close_handle(h);
      in_use = mapped(images, e.file);
    } else {
      in_use = get_last_error() == ERROR_SHARING_VIOLATION;
    }
    if (in_use) {
      std::printf("File %s is in use.\n", e.file.c_str());
      std::printf("One or more of the cluster files is in use.\n");
      std::printf("Please ensure that all Quadrel are stopped.\n");
      return false;
    }
  }
  return true;
}

bool kit_backup(kit_run& run) {
  std::printf("Backing up original files.  \nPlease wait.");
  clear_flags(run, &kit_entry::backed_up);
  if (!each_with_dots(run, back_up)) return false;
  delete_file((run.kit.file + kAsideSuffix).c_str());
  back_up_quietly(run.kit);
  back_up_quietly(run.readme);
  return true;
}

bool kit_installation(kit_run& run) {
  std::printf("\n\nInstalling new files.  \nPlease wait.");
  clear_flags(run, &kit_entry::installed);
  return each_with_dots(run, install) && install(run.kit) && install(run.readme);
}

bool kit_restore(kit_run& run, bool deleting) {
  for (auto* list : lists(run))
    for (kit_entry& e : *list) {
      if (deleting && e.installed) delete_file(e.file.c_str());
      if (!e.kept.empty() && !put_back(e, e.kept)) return false;
      if (e.backed_up && !put_back(e, e.file + kBackupSuffix)) return false;
      e.kept.clear();
    }
  // updatekit: a running program cannot be deleted but can be moved to
  // another name.
  kit_entry& kit = run.kit;
  if (deleting && kit.installed && !delete_file(kit.file.c_str()))
    move_file(kit.file.c_str(), (kit.file + kAsideSuffix).c_str(), 0);
  for (kit_entry* e : {&run.kit, &run.readme}) {
    if (e == &run.readme && deleting && e->installed) delete_file(e->file.c_str());
    if (!e->kept.empty()) move_file(e->kept.c_str(), e->file.c_str(), 0);
    if (e->backed_up) move_file((e->file + kBackupSuffix).c_str(), e->file.c_str(), 0);
    e->kept.clear();
  }
  return true;
}

void kit_drop_kept(kit_run& run) {
  for (auto* list : lists(run))
    for (kit_entry& e : *list)
      if (!e.kept.empty()) delete_file(e.kept.c_str()), e.kept.clear();
  for (kit_entry* e : {&run.kit, &run.readme})
    if (!e->kept.empty()) delete_file(e->kept.c_str()), e->kept.clear();
}

bool kit_backups_present(const kit_run& run) {
  for (const auto* list : lists(run))
    for (const kit_entry& e : *list) {
      const std::string backup = e.file + kBackupSuffix;
      if (exists(backup)) continue;
      std::printf("Backup file %s was not found, %u.\n", backup.c_str(), get_last_error());
      std::printf("\nA backup copy of one or more required files was not found.\n");
      std::printf("The restoration of the original files cannot be performed.\n");
      std::printf("This can occur if the service pack has already been uninstalled.\n");
      return false;
    }
  return true;
}

void kit_set_all_flags(kit_run& run) {
  for (auto* list : lists(run))
    for (kit_entry& e : *list) e.backed_up = e.installed = true;
  run.kit.backed_up = run.kit.installed = true;
  run.readme.backed_up = run.readme.installed = true;
}
