// updatekit_os: the seam of the installer's copies, so that a test can make
// the Nth copy fail part way, as a full disk or a read error would.
//
// The installer calls copy_new_file once per file it installs, on its main
// thread, in the order of the lists; the tests' build of the program
// (updatekit_faulty) replaces it through the scoped override of
// testing/qdtest for the program's whole run.  updatekit_reset_os() puts the
// product's call back.
#pragma once

// The product's copy: from into the new file to (which must not exist yet),
// written to the disk before it returns.  false with the Windows error as
// the last error; to may then hold part of the bytes (the caller removes it).
bool updatekit_copy_new_file(const char* from, const char* to);

struct updatekit_os_calls {
  bool (*copy_new_file)(const char* from, const char* to) = updatekit_copy_new_file;
};

inline updatekit_os_calls& updatekit_os() {
  static updatekit_os_calls table;
  return table;
}

inline void updatekit_reset_os() { updatekit_os() = updatekit_os_calls{}; }
