#include "qdwin/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "qdtest.h"
#include "qdwin/errors.h"
#include "qdwin/node.h"

using namespace qdwin;

TEST(Process, DetachedChildRunsAndIsNoZombieOfOurs) {
  std::string out = instance_dir() + "/spawned";
  uint32_t pid = spawn_detached(
      "/bin/sh", {"sh", "-c", "echo $$ > " + out + ".tmp; mv " + out + ".tmp " + out});
  ASSERT_NE(pid, 0u);
  ASSERT_TRUE(qdtest::wait_until([&] { return access(out.c_str(), F_OK) == 0; }, 5000));
  std::ifstream f(out);
  uint32_t written = 0;
  f >> written;
  EXPECT_EQ(written, pid);
  EXPECT_TRUE(qdtest::wait_until([&] { return !process_alive(pid); }, 5000));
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
  EXPECT_GE(b - a, 15u);
  EXPECT_TRUE(process_alive(current_process_id()));
}

TEST(Process, ForkedChildHasItsOwnThreadId) {
  uint32_t parent = current_thread_id();
  pid_t pid = qdtest::fork_child([&] {
    return current_thread_id() == static_cast<uint32_t>(getpid()) && current_thread_id() != parent
               ? 0
               : 1;
  });
  EXPECT_EQ(qdtest::wait_child(pid, 5000), 0);
}
