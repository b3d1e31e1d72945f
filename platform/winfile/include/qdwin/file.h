// Windows files on POSIX: CreateFile-like opening with a disposition, an
// access and a share mode, and the handle operations the product uses.
//
// Share modes hold between all processes of the machine, whatever node
// (instance directory) they belong to: an open that asks for an access which
// a holder of the same file does not share, or that refuses to share an
// access a holder has, fails with ERROR_SHARING_VIOLATION (32), as do
// delete_file and move_file of a file (source or replaced target) that any
// handle without FILE_SHARE_DELETE holds open.  Sharing is recorded with
// open-file-description locks on a small lock file per file (keyed by the
// file's device and inode, in a per-user directory of the machine), so a
// holder that dies releases its share at once.  Processes of other users
// do not see each other's share modes.
//
// The program file of a running process of this user counts as held open
// for reading, sharing reading only: an open for writing or one that does
// not share reading, delete_file and a move that replaces it fail with
// ERROR_SHARING_VIOLATION; moving it to another name works, as on Windows.
//
// A file opened with CREATE_ALWAYS or TRUNCATE_EXISTING is emptied only
// after the share check passed: a refused opener never touches the data.
// The name "nul" or "nul:" (any case, in any directory) is the null device;
// it has no share modes.  Directories cannot be opened (ERROR_ACCESS_DENIED).
//
// Paths: every call takes the product's Windows paths ("C:\WINNT\x",
// "\\NODE3\C$\x") as well as Linux ones, through map_path (qdwin/node.h);
// a path that maps to none fails with map_path's error (53, 67, 161).
//
// Failures return null/false (or the documented failure value) and set the
// last error (errors.h) to the Windows number; successes of create_file that
// met an existing file with OPEN_ALWAYS or CREATE_ALWAYS set it to
// ERROR_ALREADY_EXISTS, others to 0.
//
// Threads: any call from any thread; one handle must not be closed while
// another thread uses it.  Reads and writes of one handle from two threads
// at once move the one file position unpredictably, as on Windows.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace qdwin {

struct file_object;
using fhandle = file_object*;

// Access rights.
enum : uint32_t {
  GENERIC_READ = 0x80000000u,
  GENERIC_WRITE = 0x40000000u,
};
// Share modes: what other openers may do meanwhile.
enum : uint32_t {
  FILE_SHARE_READ = 1,
  FILE_SHARE_WRITE = 2,
  FILE_SHARE_DELETE = 4,
};
// Dispositions.
enum : uint32_t {
  CREATE_NEW = 1,         // fails with ERROR_FILE_EXISTS (80) when it exists
  CREATE_ALWAYS = 2,      // creates or empties
  OPEN_EXISTING = 3,      // fails with 2 (or 3 for a missing directory)
  OPEN_ALWAYS = 4,        // opens or creates
  TRUNCATE_EXISTING = 5,  // opens and empties; fails when missing
};
// Seek origins.
enum : uint32_t { FILE_BEGIN = 0, FILE_CURRENT = 1, FILE_END = 2 };
// move_file flags.
enum : uint32_t { MOVEFILE_REPLACE_EXISTING = 1, MOVEFILE_COPY_ALLOWED = 2 };
// Standard handles.
enum : int { STD_INPUT_HANDLE = -10, STD_OUTPUT_HANDLE = -11, STD_ERROR_HANDLE = -12 };
constexpr uint32_t INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;
constexpr uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr uint32_t FILE_ATTRIBUTE_NORMAL = 0x80;

// Opens or creates path.  access: GENERIC_READ and/or GENERIC_WRITE (at
// least one); share: FILE_SHARE_* bits; disposition: one of the five above.
// Another value fails with ERROR_INVALID_PARAMETER (87) before anything is
// touched.  inheritable: the descriptors survive exec.  New files get mode
// 0666 less the umask (the directory's default).
fhandle create_file(const char* path, uint32_t access, uint32_t share, uint32_t disposition,
                    bool inheritable);

// Reads up to n bytes at the file position; *done is the number read (0 at
// the end).  ERROR_ACCESS_DENIED on a handle without read access.
bool read_file(fhandle h, void* buf, uint32_t n, uint32_t* done);
// Writes n bytes at the file position; *done is the number written (fewer
// only when the system wrote fewer).  ERROR_ACCESS_DENIED without write
// access; ERROR_DISK_FULL when no byte could be written for lack of room.
bool write_file(fhandle h, const void* buf, uint32_t n, uint32_t* done);
// Moves the file position; *pos (when given) the new position.  A negative
// resulting position fails with ERROR_INVALID_PARAMETER.
bool set_file_pointer(fhandle h, int64_t offset, uint32_t method, uint64_t* pos);
// Makes the current position the end of the file.
bool set_end_of_file(fhandle h);
// Writes the file's buffers to the disk; ERROR_INVALID_HANDLE for a console,
// pipe or device, which has none.
bool flush_file_buffers(fhandle h);
// The time of the last write as a Windows file time (100 ns since 1601-01-01 UTC).
bool get_file_time(fhandle h, uint64_t* last_write);
// A second handle to the same open file (same access, same share entry; the
// share lasts until the last of them closes).  A duplicate of a standard
// handle is the process's standard descriptor itself: it follows where the
// process sends that descriptor later (dup2 is how a Linux process sets its
// standard handles), and closing it closes nothing; ERROR_INVALID_HANDLE
// when the process has no such descriptor.
fhandle duplicate_handle(fhandle h, bool inheritable);
// A handle over the process's standard input, output or error descriptor,
// or null with ERROR_INVALID_HANDLE when the process has none.  The handle
// is the process's own: closing it closes nothing.
fhandle get_std_handle(int which);
bool close_handle(fhandle h);

// Deletes a file.  ERROR_SHARING_VIOLATION when some handle holds it open
// without FILE_SHARE_DELETE; ERROR_ACCESS_DENIED for a directory.
bool delete_file(const char* path);
// Moves from to to.  Without MOVEFILE_REPLACE_EXISTING an existing target
// fails with ERROR_ALREADY_EXISTS (183); with it, an open target fails with
// ERROR_SHARING_VIOLATION.  An open source fails with ERROR_SHARING_VIOLATION.
// Across file systems only with MOVEFILE_COPY_ALLOWED (else
// ERROR_NOT_SAME_DEVICE), by copying and deleting the source.
bool move_file(const char* from, const char* to, uint32_t flags);
// Copies the bytes of from into to (created with from's permission bits).
// fail_if_exists: an existing target fails with ERROR_FILE_EXISTS (80);
// else it is replaced (ERROR_SHARING_VIOLATION while some handle holds it).
// The source is read with read access, sharing read and write.
bool copy_file(const char* from, const char* to, bool fail_if_exists);
// FILE_ATTRIBUTE_DIRECTORY or FILE_ATTRIBUTE_NORMAL, or
// INVALID_FILE_ATTRIBUTES with ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND
// (or another error).
uint32_t get_file_attributes(const char* path);

// GetFullPathName: name resolved lexically against the current directory
// ("." and ".." folded, repeated '/' joined); the file need not exist.
// Returns the length without the terminator when it fits into size
// characters with it, else the size needed including the terminator; 0 on
// failure (empty name: ERROR_INVALID_NAME).
uint32_t get_full_path_name(const char* name, uint32_t size, char* buf);

// ---- Directories ------------------------------------------------------------

constexpr uint32_t MAX_PATH = 260;

// CreateDirectory (mode 0777 less the umask).  ERROR_ALREADY_EXISTS (183)
// when the name exists; ERROR_PATH_NOT_FOUND (3) when its parent is missing.
bool create_directory(const char* path);
// RemoveDirectory.  ERROR_DIR_NOT_EMPTY (145); ERROR_DIRECTORY (267) for a
// file; 2 or 3 when missing.
bool remove_directory(const char* path);

// What a search finds of one entry (WIN32_FIND_DATA).
struct find_data {
  uint32_t attributes;      // FILE_ATTRIBUTE_DIRECTORY or FILE_ATTRIBUTE_NORMAL
  uint64_t last_write;      // Windows file time
  uint64_t size;            // bytes
  char file_name[MAX_PATH];  // the entry's name, terminated
};
struct find_object;
using find_handle = find_object*;

// FindFirstFile: the entries of a directory whose names match the last part
// of pattern ('*' any run, '?' one character, without case; "*.*" matches
// every name, as on Windows), "." and ".." included, in the order the
// directory gives.  Null with ERROR_FILE_NOT_FOUND (2) when nothing
// matches, 3 when the directory is missing.  The handle reads a snapshot
// taken here.
find_handle find_first_file(const char* pattern, find_data* data);
// The next match; false with ERROR_NO_MORE_FILES (18) at the end.
bool find_next_file(find_handle h, find_data* data);
// Closes the search (null or closed: ERROR_INVALID_HANDLE).
bool find_close(find_handle h);

// ---- Connections to administrative shares ------------------------------------

// NETRESOURCE, the fields the product fills.
enum : uint32_t { RESOURCETYPE_ANY = 0, RESOURCETYPE_DISK = 1 };
enum : uint32_t { CONNECT_UPDATE_PROFILE = 1 };
struct net_resource {
  uint32_t type = RESOURCETYPE_ANY;
  const char* local_name = nullptr;  // a drive to map; not supported here
  const char* remote_name = nullptr;  // "\\HOST\X$"
  const char* provider = nullptr;
};

// WNetAddConnection2: connects this process to another node's
// administrative share "\\HOST\X$" (the calling user's own rights: no
// password or user is taken or kept).  Returns 0 (also for a share already
// connected, which counts once more), ERROR_BAD_NETPATH (53) for an unknown
// node or one whose server does not answer, ERROR_BAD_NET_NAME (67) for a
// name that is no such share, ERROR_NOT_SUPPORTED (50) with a local name,
// 87 for no resource; the last error is set to the result.  File calls on
// share paths do not need a connection: they work as with the caller's
// logon.
uint32_t WNetAddConnection2(const net_resource* resource, const char* password,
                            const char* user_name, uint32_t flags);
// WNetCancelConnection2: drops one connection of the name (without case);
// ERROR_NOT_CONNECTED (2250) when there is none.
uint32_t WNetCancelConnection2(const char* name, uint32_t flags, bool force);

// Seams through which the module calls the system, so that tests can
// inject faults.  Tests replace members and restore the defaults after.
struct file_sys {
  ssize_t (*read)(int fd, void* buf, size_t n);
  ssize_t (*write)(int fd, const void* buf, size_t n);
  int (*fsync)(int fd);
};
file_sys& file_seams();
const file_sys& default_file_seams();

}  // namespace qdwin
