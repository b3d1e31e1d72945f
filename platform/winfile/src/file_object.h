// qdwinfile internals: the handle behind fhandle, shared by the files
// (file.cpp) and the named pipes (pipe.cpp).
#pragma once
#include <cstdint>

namespace qdwin {

struct share_rec;  // file.cpp: a registered open's share entry
struct pipe_end;   // pipe.cpp: a server instance or a client end

struct file_object {
  int fd;
  uint32_t access;
  bool is_std;   // one of the process's standard handles: never closed or freed
  bool owns_fd;  // false for duplicates of a standard handle
  share_rec* share;
  pipe_end* pipe;  // set for both ends of a named pipe
};

namespace pipes {

// Whether path is a pipe name "\\.\pipe\NAME" (any case).
bool is_pipe_name(const char* path);
// The client's open of a pipe (create_file); null with the last error.
file_object* open_client(const char* path, uint32_t access);
// read_file, write_file and close_handle of either end.
bool read(file_object* h, void* buf, uint32_t n, uint32_t* done);
bool write(file_object* h, const void* buf, uint32_t n, uint32_t* done);
void close(file_object* h);

}  // namespace pipes
}  // namespace qdwin
