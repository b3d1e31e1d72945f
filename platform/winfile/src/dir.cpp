// Directories, directory searches and the process's connections to other
// nodes' administrative shares.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "qdwin/errors.h"
#include "qdwin/file.h"
#include "qdwin/node.h"
#include "winfile_path.h"

namespace qdwin {

// Creates and removes directories, runs wildcard searches and counts share connections, turning
// POSIX failures into Windows error numbers. A search reads the whole directory into a find_object
// when it starts; later calls copy out stored entries and advance next, so changes on disk are not
// seen. Open searches are listed in a set that is consulted before a handle is dereferenced, and
// closing a search is what frees its entries. Connections are counted under a folded share name,
// so adding and cancelling have to fold alike. The set and the map each have their own mutex.
struct find_object {
  std::vector<find_data> entries;
  size_t next;
};

namespace {

bool fail(uint32_t error) {
  set_last_error(error);
  return false;
}

// Error of a missing name: 3 when its directory is missing too.
uint32_t missing_error(const std::string& path) {
  // For "/a/b" this gives 2 when /a is a directory and 3 otherwise; a name directly under the root
  // is checked against "/".
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ERROR_FILE_NOT_FOUND;
  struct stat st;
  const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? ERROR_FILE_NOT_FOUND
                                                              : ERROR_PATH_NOT_FOUND;
}

char fold(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Windows wildcard match without case: '*' any run, '?' one character.
bool wild_match(const char* p, const char* n) {
  // Only the latest '*' is remembered. On a mismatch it swallows one more character and matching
  // restarts behind it: "*ab" against "aab" fails at the second 'a', resumes there and then
  // matches.
  const char* star = nullptr;
  const char* resume = nullptr;
  while (*n) {
    if (*p == '*') {
      star = p++;
      resume = n;
    } else if (*p == '?' || (*p && fold(*p) == fold(*n))) {
      ++p;
      ++n;
    } else if (star) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (*p == '*') ++p;
  return *p == 0;
}

bool name_matches(const std::string& pattern, const char* name) {
  // "*.*" needs its own case, because wild_match would insist on a dot and miss a name such as
  // "README".
  if (pattern == "*.*" || pattern == "*") return true;
  return wild_match(pattern.c_str(), name);
}

uint64_t file_time(const struct timespec& t) {
  constexpr uint64_t kEpochDiff = 116444736000000000ull;  // 1601 to 1970, 100 ns
  // One second and 250 ns after 1970 gives kEpochDiff + 10000000 + 2. A time before 1970 wraps in
  // the unsigned cast, and the addition wraps it back to the right value.
  return kEpochDiff + static_cast<uint64_t>(t.tv_sec) * 10000000ull +
         static_cast<uint64_t>(t.tv_nsec) / 100;
}

// The searches open now, so that a closed handle is known without reading it.
std::mutex g_finds_mutex;
std::set<const find_object*> g_finds;

bool valid(find_handle h) {
  std::lock_guard<std::mutex> lock(g_finds_mutex);
  return h && g_finds.count(h) != 0;
}

// Connections of this process by share name (upper case), with their counts.
std::mutex g_connections_mutex;
std::map<std::string, int> g_connections;

// Makes the map key: "//node3/c$/" becomes "\\NODE3\C$". Trailing backslashes go, but the first
// two characters always stay.
std::string folded(const char* s) {
  std::string out(s);
  for (char& c : out) c = fold(c == '/' ? '\\' : c);
  while (out.size() > 2 && out.back() == '\\') out.pop_back();
  return out;
}

}  // namespace

bool create_directory(const char* path) {
  std::string mapped;
  if (!path || !*path) return fail(ERROR_PATH_NOT_FOUND);
  if (!to_linux(path, mapped)) return false;
  if (::mkdir(path, 0777) == 0) return true;
  if (errno == EEXIST) return fail(ERROR_ALREADY_EXISTS);
  // ENOTDIR means that a parent in the path is a file, which counts as a missing path here.
  if (errno == ENOENT || errno == ENOTDIR) return fail(ERROR_PATH_NOT_FOUND);
  return fail(error_from_errno(errno));
}

bool remove_directory(const char* path) {
  std::string mapped;
  if (!path || !*path) return fail(ERROR_PATH_NOT_FOUND);
  if (!to_linux(path, mapped)) return false;
  struct stat st;
  // lstat does not follow a final link, so a link to a directory is refused with ERROR_DIRECTORY.
  if (::lstat(path, &st) != 0) return fail(errno == ENOENT ? missing_error(path) : error_from_errno(errno));
  if (!S_ISDIR(st.st_mode)) return fail(ERROR_DIRECTORY);
  if (::rmdir(path) == 0) return true;
  // POSIX lets rmdir report a non-empty directory with either number.
  if (errno == ENOTEMPTY || errno == EEXIST) return fail(ERROR_DIR_NOT_EMPTY);
  return fail(error_from_errno(errno));
}

find_handle find_first_file(const char* pattern, find_data* data) {
  std::string mapped;
  if (!pattern || !*pattern || !data) {
    set_last_error(!data ? ERROR_INVALID_PARAMETER : ERROR_PATH_NOT_FOUND);
    return nullptr;
  }
  if (!to_linux(pattern, mapped)) return nullptr;
  const std::string full(pattern);
  const size_t slash = full.find_last_of('/');
  // A pattern without a slash searches the current directory, and "/x*" searches the root.
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : full.substr(0, slash);
  const std::string last = slash == std::string::npos ? full : full.substr(slash + 1);
  if (last.empty()) {
    set_last_error(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    set_last_error(errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : error_from_errno(errno));
    return nullptr;
  }
  find_object* h = new (std::nothrow) find_object{{}, 0};
  if (!h) {
    ::closedir(d);
    set_last_error(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  while (struct dirent* e = ::readdir(d)) {
    if (!name_matches(last, e->d_name) || std::strlen(e->d_name) >= MAX_PATH) continue;
    // Zeroed first, so an entry whose stat fails below reports size 0 and time 0.
    find_data fd{};
    std::snprintf(fd.file_name, sizeof fd.file_name, "%s", e->d_name);
    struct stat st;
    // Flag 0 follows links: a link to a directory is listed as a directory, and other links show
    // their target's size and time.
    if (::fstatat(::dirfd(d), e->d_name, &st, 0) == 0) {
      fd.attributes = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
      fd.last_write = file_time(st.st_mtim);
      fd.size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
    } else {
      fd.attributes = FILE_ATTRIBUTE_NORMAL;  // a dangling link: seen, as a file
    }
    h->entries.push_back(fd);
  }
  ::closedir(d);
  if (h->entries.empty()) {
    delete h;
    set_last_error(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  *data = h->entries[0];
  // Entry 0 has just been handed out, so find_next_file starts at 1.
  h->next = 1;
  {
    std::lock_guard<std::mutex> lock(g_finds_mutex);
    // Registered last, so the failure paths above can delete h without touching the set.
    g_finds.insert(h);
  }
  set_last_error(0);
  return h;
}

bool find_next_file(find_handle h, find_data* data) {
  if (!valid(h)) return fail(ERROR_INVALID_HANDLE);
  if (!data) return fail(ERROR_INVALID_PARAMETER);
  // next stays at the end, so further calls keep failing with the same error.
  if (h->next >= h->entries.size()) return fail(ERROR_NO_MORE_FILES);
  *data = h->entries[h->next++];
  return true;
}

bool find_close(find_handle h) {
  {
    std::lock_guard<std::mutex> lock(g_finds_mutex);
    // The erase decides who owns the deletion: a second close of the handle finds nothing to erase
    // and never reaches the delete.
    if (!h || g_finds.erase(h) == 0) return fail(ERROR_INVALID_HANDLE);
  }
  delete h;
  return true;
}

uint32_t WNetAddConnection2(const net_resource* resource, const char* password,
                            const char* user_name, uint32_t flags) {
  (void)password;  // the caller's own rights serve; nothing secret is kept
  (void)user_name;
  (void)flags;
  uint32_t rc = ERROR_SUCCESS;
  std::string mapped;
  if (!resource || !resource->remote_name) {
    rc = ERROR_INVALID_PARAMETER;
  } else if (resource->local_name && *resource->local_name) {
    rc = ERROR_NOT_SUPPORTED;
  } else {
    const std::string name = folded(resource->remote_name);
    // Only "\\HOST\X$" itself: the share, no directory below it.
    const size_t share = name.size() > 2 ? name.find('\\', 2) : std::string::npos;
    // In "\\NODE3\C$" the separator is at 7 and no backslash follows, so it passes; "\\NODE3\C$\x"
    // has another at 10 and gets 67.
    if (name.compare(0, 2, "\\\\") != 0 || share == std::string::npos ||
        name.find('\\', share + 1) != std::string::npos) {
      rc = ERROR_BAD_NET_NAME;
    } else {
      // Unknown node or server down: 53; no administrative share: 67.
      rc = map_path(name + "\\", &mapped);
      if (rc == ERROR_BAD_PATHNAME) rc = ERROR_BAD_NET_NAME;
      if (rc == ERROR_SUCCESS) {
        std::lock_guard<std::mutex> lock(g_connections_mutex);
        // A new key starts at 0, so the first connection counts 1; connecting twice takes two
        // cancels.
        ++g_connections[name];
      }
    }
  }
  set_last_error(rc);
  return rc;
}

uint32_t WNetCancelConnection2(const char* name, uint32_t flags, bool force) {
  (void)flags;
  (void)force;
  uint32_t rc = ERROR_NOT_CONNECTED;
  if (!name) {
    rc = ERROR_INVALID_PARAMETER;
  } else {
    std::lock_guard<std::mutex> lock(g_connections_mutex);
    auto it = g_connections.find(folded(name));
    if (it != g_connections.end()) {
      // The entry goes at zero, so that the next cancel of this name reports ERROR_NOT_CONNECTED.
      if (--it->second == 0) g_connections.erase(it);
      rc = ERROR_SUCCESS;
    }
  }
  set_last_error(rc);
  return rc;
}

}  // namespace qdwin
