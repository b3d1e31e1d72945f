// Processes, threads and clocks as the product's Windows code sees them.
//
// Thread-safe.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace qdwin {

uint32_t current_process_id();
uint32_t current_thread_id();  // the kernel's thread id (gettid)

// Milliseconds since the machine started (GetTickCount), wrapping at 2^32.
uint32_t tick_count();

// Starts program (an absolute path) with argv (argv[0] included) as a
// detached process: own session, standard handles on /dev/null, no
// descriptors inherited beyond those, never a zombie of the caller.
// Returns the new process id, or 0 with the last error set
// (ERROR_FILE_NOT_FOUND when the program does not exist).
uint32_t spawn_detached(const std::string& program, const std::vector<std::string>& argv);

// True while a process of that id exists.
bool process_alive(uint32_t pid);

// Whether the file (device, inode) is the program of a running process of
// this user (what /proc shows of them): Windows keeps such a file open for
// reading without write or delete sharing.
bool running_program_file(uint64_t device, uint64_t inode);

// A file as the system identifies it.
struct file_id {
  uint64_t device;
  uint64_t inode;
};

// The files that running processes of this user have mapped as code: their
// programs and every library the dynamic linker (or a later load) mapped
// into them, which Windows holds in use as loaded images.  One reading of
// /proc/<pid>/maps per process, so callers that test many files take the
// list once.  A process that ends meanwhile is left out.
std::vector<file_id> running_image_files();

}  // namespace qdwin
