// A running program's file: held for reading without write or delete
// sharing, as Windows holds an image.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "qdtest.h"
#include "qdwin/errors.h"
#include "qdwin/file.h"
#include "qdwin/node.h"

using namespace qdwin;

TEST(RunningProgram, SharesReadingOnlyAndMayBeMovedAway) {
  const std::string prog = instance_dir() + "/prog";
  const std::string moved = instance_dir() + "/prog.V11D";
  ASSERT_TRUE(copy_file("/bin/sleep", prog.c_str(), true));
  ASSERT_EQ(::chmod(prog.c_str(), 0755), 0);
  const pid_t pid = qdtest::spawn(prog, {"20"});
  // Until the child has executed prog, its exe link names another file and prog is not held yet,
  // so the checks below would depend on timing. readlink adds no terminator, hence the length n.
  ASSERT_TRUE(qdtest::wait_until(
      [&] {
        char exe[4096];
        const ssize_t n =
            ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe);
        return n > 0 && std::string(exe, static_cast<size_t>(n)) == prog;
      },
      5000));

  fhandle reader = create_file(prog.c_str(), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, false);
  EXPECT_NE(reader, nullptr) << get_last_error();
  if (reader) close_handle(reader);
  struct row {
    uint32_t access, share, disposition;
  };
  // Three rows ask to write; the second only reads but does not share reading, which conflicts
  // with the hold's own read access. Share 7 is read, write and delete together, so even full
  // sharing lets no writer in.
  for (const row r : {row{GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING},
                      row{GENERIC_READ, FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING},
                      row{GENERIC_READ | GENERIC_WRITE, 7, OPEN_ALWAYS},
                      row{GENERIC_WRITE, 7, TRUNCATE_EXISTING}}) {
    EXPECT_EQ(create_file(prog.c_str(), r.access, r.share, r.disposition, false), nullptr);
    EXPECT_EQ(get_last_error(), ERROR_SHARING_VIOLATION) << r.access << " " << r.share;
  }
  EXPECT_FALSE(delete_file(prog.c_str()));
  EXPECT_EQ(get_last_error(), ERROR_SHARING_VIOLATION);
  const std::string other = instance_dir() + "/other";
  ASSERT_TRUE(qdtest::write_file(other, "x"));
  // Replacing would remove the running file, so the target's hold blocks this move just as it
  // blocks delete_file.
  EXPECT_FALSE(move_file(other.c_str(), prog.c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(get_last_error(), ERROR_SHARING_VIOLATION);
  EXPECT_TRUE(qdtest::exists(prog));

  // Moved to another name, it still runs and still cannot be deleted.
  ASSERT_TRUE(move_file(prog.c_str(), moved.c_str(), 0));
  // The hold belongs to the file and not to its name, so it is still in force after the move.
  EXPECT_FALSE(delete_file(moved.c_str()));
  EXPECT_EQ(get_last_error(), ERROR_SHARING_VIOLATION);
  ::kill(pid, SIGKILL);
  // The hold lasts as long as the process, so its end has to be awaited before the delete can
  // succeed.
  qdtest::wait_child(pid, 5000);
  EXPECT_TRUE(delete_file(moved.c_str())) << get_last_error();
}
