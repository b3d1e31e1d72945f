/*
 * Exercises the process helpers against real children and against this process itself. A detached
 * child reports its own pid through a file, which is compared with the pid the caller was given,
 * and is then watched until it ends. The other cases compare ids with those of the system, before
 * and after a fork, and look files up by device and inode among the running images.
 */
#include "qdwin/process.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "qdtest.h"
#include "qdwin/errors.h"
#include "qdwin/node.h"

using namespace qdwin;

TEST(Process, DetachedChildRunsAndIsNoZombieOfOurs) {
  std::string out = instance_dir() + "/spawned";
  // The shell writes its pid to a temporary name and renames it, so once the awaited file exists
  // its content is complete.
  uint32_t pid = spawn_detached(
      "/bin/sh", {"sh", "-c", "echo $$ > " + out + ".tmp; mv " + out + ".tmp " + out});
  ASSERT_NE(pid, 0u);
  ASSERT_TRUE(qdtest::wait_until([&] { return access(out.c_str(), F_OK) == 0; }, 5000));
  std::ifstream f(out);
  uint32_t written = 0;
  f >> written;
  EXPECT_EQ(written, pid);
  EXPECT_TRUE(qdtest::wait_until([&] { return !process_alive(pid); }, 5000));
  // With WNOHANG, 0 would mean a child still running and a positive value one left to reap; -1
  // means this process has no children.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);  // nothing of ours to reap
}

TEST(Process, MissingProgramFails) {
  EXPECT_EQ(spawn_detached("/nonexistent/qdtrcd", {"qdtrcd"}), 0u);
  EXPECT_EQ(get_last_error(), ERROR_FILE_NOT_FOUND);
}

TEST(Process, IdsAndTicks) {
  EXPECT_EQ(current_process_id(), static_cast<uint32_t>(getpid()));
  EXPECT_NE(current_thread_id(), 0u);
  uint32_t a = tick_count();
  usleep(20000);
  uint32_t b = tick_count();
  // The margin below the 20 ms slept allows for a coarse tick. The unsigned difference stays right
  // even if the counter wraps between the readings.
  EXPECT_GE(b - a, 15u);
  EXPECT_TRUE(process_alive(current_process_id()));
}

TEST(Process, ForkedChildHasItsOwnThreadId) {
  // Asked before the fork, so that an id remembered in the parent would show up as a wrong answer
  // in the child.
  uint32_t parent = current_thread_id();
  pid_t pid = qdtest::fork_child([&] {
    return current_thread_id() == static_cast<uint32_t>(getpid()) && current_thread_id() != parent
               ? 0
               : 1;
  });
  EXPECT_EQ(qdtest::wait_child(pid, 5000), 0);
}

// The program and a library the dynamic linker mapped count as loaded
// images; a data file the process merely has open does not.
TEST(Process, RunningImageFilesHoldProgramAndLinkedLibrary) {
  const auto images = running_image_files();
  // Compares device and inode rather than names; stat follows links, so /proc/self/exe stands for
  // the program file itself.
  auto listed = [&](const char* path) {
    struct stat st;
    if (stat(path, &st) != 0) return false;
    for (const file_id& f : images)
      if (f.device == static_cast<uint64_t>(st.st_dev) && f.inode == static_cast<uint64_t>(st.st_ino))
        return true;
    return false;
  };
  EXPECT_TRUE(listed("/proc/self/exe"));
  Dl_info info;
  // dladdr names the file that holds the function's code, which is therefore certainly mapped.
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&running_image_files), &info), 0);
  EXPECT_TRUE(listed(info.dli_fname)) << info.dli_fname;
  const std::string data = qdwin::instance_dir() + "/image-data";
  ASSERT_TRUE(qdtest::write_file(data, "bytes"));
  std::ifstream held(data);
  EXPECT_FALSE(listed(data.c_str()));
}
