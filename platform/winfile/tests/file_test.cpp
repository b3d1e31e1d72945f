// Tests of Windows files: dispositions, handle operations, share modes in
// one process, between processes (also of different nodes) and after a
// holder died, deletion and moving of open files, and the fault seams.
#include "qdwin/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "qdtest.h"
#include "qdwin/errors.h"

using namespace qdwin;

namespace {

std::string dir() { return qdtest::node_dir("files"); }
std::string path(const std::string& name) { return dir() + "/" + name; }

constexpr uint32_t RW = GENERIC_READ | GENERIC_WRITE;
constexpr uint32_t SHARE_RW = FILE_SHARE_READ | FILE_SHARE_WRITE;

// A child process holding a file open until it is killed.
class holder : public qdtest::held_child {
 public:
  // Passes the open arguments on as decimal text. OPEN_ALWAYS lets a case hold a file that does
  // not exist yet. The ready file's name comes from the held file's, so two holders of one file at
  // the same time would share it; the cases hold one after another. env gives the child other
  // settings, such as another node's instance directory.
  holder(const std::string& file, uint32_t access, uint32_t share,
         const std::vector<std::string>& env = {})
      : qdtest::held_child(qdtest::test_bin("qdwinfile_holder"),
                           {"open", file, std::to_string(access), std::to_string(share),
                            std::to_string(OPEN_ALWAYS)},
                           file + ".ready", env) {}
};

// Exit code of the holder program run with args.
int run(const std::vector<std::string>& args) {
  // The cases read the exit code as a Windows error number: 0 means the call worked, 32 is
  // ERROR_SHARING_VIOLATION.
  return qdtest::wait_child(qdtest::spawn(qdtest::test_bin("qdwinfile_holder"), args), 20000);
}
// Tries the open from a process of its own. OPEN_EXISTING keeps the attempt from creating the file
// it asks about.
int try_open(const std::string& file, uint32_t access, uint32_t share) {
  return run({"open", file, std::to_string(access), std::to_string(share),
              std::to_string(OPEN_EXISTING), "-"});
}

}  // namespace

TEST(WinFile, Dispositions) {
  struct row {
    bool exists;
    uint32_t disposition;
    uint32_t error;       // 0: opens
    uint32_t last_error;  // after a successful open
    const char* content;  // afterwards (null: no file)
  } rows[] = {
      {false, CREATE_NEW, 0, 0, ""},
      {true, CREATE_NEW, ERROR_FILE_EXISTS, 0, "old"},
      {false, CREATE_ALWAYS, 0, 0, ""},
      {true, CREATE_ALWAYS, 0, ERROR_ALREADY_EXISTS, ""},
      {false, OPEN_EXISTING, ERROR_FILE_NOT_FOUND, 0, nullptr},
      {true, OPEN_EXISTING, 0, 0, "old"},
      {false, OPEN_ALWAYS, 0, 0, ""},
      {true, OPEN_ALWAYS, 0, ERROR_ALREADY_EXISTS, "old"},
      {false, TRUNCATE_EXISTING, ERROR_FILE_NOT_FOUND, 0, nullptr},
      {true, TRUNCATE_EXISTING, 0, 0, ""},
  };
  int i = 0;
  for (const row& r : rows) {
    // The trace takes i before the next line raises it, so the row number in a failure is also the
    // number in the file name. One file per row keeps the rows apart.
    SCOPED_TRACE(i);
    const std::string p = path("d" + std::to_string(i++));
    if (r.exists) qdtest::write_file(p, "old");
    fhandle h = create_file(p.c_str(), RW, 0, r.disposition, false);
    if (r.error) {
      EXPECT_EQ(h, nullptr);
      EXPECT_EQ(get_last_error(), r.error);
    } else {
      ASSERT_NE(h, nullptr);
      // Read before close_handle, which may set its own error. CREATE_ALWAYS and OPEN_ALWAYS
      // succeed on an existing file but still report ERROR_ALREADY_EXISTS, which tells the caller
      // that the file was not new.
      EXPECT_EQ(get_last_error(), r.last_error);
      EXPECT_TRUE(close_handle(h));
    }
    if (r.content)
      EXPECT_EQ(qdtest::read_file(p), r.content);
    else
      EXPECT_FALSE(qdtest::exists(p));
  }
}

TEST(WinFile, BadArgumentsAndNames) {
  const std::string p = path("a");
  struct row {
    // The rows are: no access, an access bit that is not accepted, a share bit outside the three
    // flags, dispositions just below and above the range 1 to 5, and truncation without write
    // access.
    uint32_t access, share, disposition;
  } bad[] = {{0, 0, OPEN_ALWAYS},  {0x1000, 0, OPEN_ALWAYS},
             {RW, 8, OPEN_ALWAYS}, {RW, 0, 0},
             {RW, 0, 6},           {GENERIC_READ, 0, TRUNCATE_EXISTING}};
  for (const row& r : bad) {
    EXPECT_EQ(create_file(p.c_str(), r.access, r.share, r.disposition, false), nullptr);
    EXPECT_EQ(get_last_error(), ERROR_INVALID_PARAMETER);
    // Most rows use OPEN_ALWAYS, so checking the arguments only after the system open would leave
    // a file behind.
    EXPECT_FALSE(qdtest::exists(p));
  }
  // OPEN_ALWAYS creates only the last component; a missing parent directory remains an error.
  EXPECT_EQ(create_file((dir() + "/missing/x").c_str(), RW, 0, OPEN_ALWAYS, false), nullptr);
  EXPECT_EQ(get_last_error(), ERROR_PATH_NOT_FOUND);
  // Directories cannot be opened as files, though their attributes can be read, as checked below.
  EXPECT_EQ(create_file(dir().c_str(), GENERIC_READ, 0, OPEN_EXISTING, false), nullptr);
  EXPECT_EQ(get_last_error(), ERROR_ACCESS_DENIED);

  EXPECT_EQ(get_file_attributes(dir().c_str()), FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(get_file_attributes((dir() + "/nope").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(get_last_error(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(get_file_attributes((dir() + "/nope/x").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(get_last_error(), ERROR_PATH_NOT_FOUND);
}

TEST(WinFile, ReadWriteSeekTruncate) {
  const std::string p = path("rw");
  fhandle h = create_file(p.c_str(), RW, 0, CREATE_NEW, false);
  ASSERT_NE(h, nullptr);
  uint32_t done = 0;
  ASSERT_TRUE(write_file(h, "0123456789", 10, &done));
  EXPECT_EQ(done, 10u);
  uint64_t pos = 0;
  ASSERT_TRUE(set_file_pointer(h, 0, FILE_END, &pos));
  EXPECT_EQ(pos, 10u);
  char buf[16];
  ASSERT_TRUE(read_file(h, buf, sizeof buf, &done));
  EXPECT_EQ(done, 0u);  // the end is no failure
  // The write and the empty read left the pointer at 10, so going back 4 gives 6. Four bytes
  // remain there, and the read of 16 succeeds with a count of 4.
  ASSERT_TRUE(set_file_pointer(h, -4, FILE_CURRENT, &pos));
  EXPECT_EQ(pos, 6u);
  ASSERT_TRUE(read_file(h, buf, sizeof buf, &done));
  EXPECT_EQ(std::string(buf, done), "6789");
  // A position before the start is refused, and so is an origin other than the three defined ones
  // (3).
  EXPECT_FALSE(set_file_pointer(h, -1, FILE_BEGIN, &pos));
  EXPECT_EQ(get_last_error(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(set_file_pointer(h, 0, 3, &pos));
  // The new position may be left out by passing null. set_end_of_file then cuts at the pointer: of
  // ten bytes, the first three stay.
  ASSERT_TRUE(set_file_pointer(h, 3, FILE_BEGIN, nullptr));
  ASSERT_TRUE(set_end_of_file(h));
  EXPECT_EQ(qdtest::read_file(p), "012");
  EXPECT_TRUE(flush_file_buffers(h));
  uint64_t t1 = 0;
  ASSERT_TRUE(get_file_time(h, &t1));
  // File times count 100-nanosecond steps from 1601, and this number is the start of 1970. A Unix
  // time passed on without conversion would be far smaller and fail here.
  EXPECT_GT(t1, 116444736000000000ull);
  EXPECT_TRUE(close_handle(h));

  // Access is enforced by the handle.
  h = create_file(p.c_str(), GENERIC_READ, SHARE_RW, OPEN_EXISTING, false);
  ASSERT_NE(h, nullptr);
  // The open shares both reading and writing, so the refusal can only come from the access this
  // handle was opened with.
  EXPECT_FALSE(write_file(h, "x", 1, &done));
  EXPECT_EQ(get_last_error(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(close_handle(h));
  h = create_file(p.c_str(), GENERIC_WRITE, SHARE_RW, OPEN_EXISTING, false);
  ASSERT_NE(h, nullptr);
  EXPECT_FALSE(read_file(h, buf, 1, &done));
  EXPECT_EQ(get_last_error(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(close_handle(h));
  EXPECT_FALSE(close_handle(nullptr));
  EXPECT_EQ(get_last_error(), ERROR_INVALID_HANDLE);
}

TEST(WinFile, NullDevice) {
  for (const char* name : {"nul:", "NUL", "nul"}) {
    const std::string p = path(name);
    // The device name is recognised as the last component even below a real directory. CREATE_NEW
    // succeeds each time, and the check at the end shows that no file of that name was made.
    fhandle h = create_file(p.c_str(), RW, 0, CREATE_NEW, false);
    ASSERT_NE(h, nullptr) << name;
    uint32_t done = 0;
    EXPECT_TRUE(write_file(h, "abc", 3, &done));
    EXPECT_EQ(done, 3u);
    char c;
    // Reading the device succeeds with a count of 0, the same as at the end of a file, while
    // writes report every byte as taken.
    EXPECT_TRUE(read_file(h, &c, 1, &done));
    EXPECT_EQ(done, 0u);
    // Any number of openers, whatever they deny.
    fhandle h2 = create_file(name, RW, 0, OPEN_EXISTING, false);
    EXPECT_NE(h2, nullptr);
    EXPECT_FALSE(flush_file_buffers(h));
    EXPECT_EQ(get_last_error(), ERROR_INVALID_HANDLE);
    close_handle(h2);
    close_handle(h);
    EXPECT_FALSE(qdtest::exists(p));
  }
}

TEST(WinFile, ShareMatrixInOneProcess) {
  struct row {
    // The check runs both ways: the second open's access must be allowed by s1, and the first
    // open's access by s2. In the fifth row the writer shares reading, so the reader's access is
    // fine, but the reader shares only reading while a writer is present, so it is refused.
    uint32_t a1, s1, a2, s2;
    bool second_opens;
  } rows[] = {
      {GENERIC_READ, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, true},
      {GENERIC_READ, FILE_SHARE_READ, GENERIC_WRITE, SHARE_RW, false},   // first denies writing
      {GENERIC_WRITE, FILE_SHARE_READ, GENERIC_WRITE, SHARE_RW, false},  // second writer
      {GENERIC_WRITE, FILE_SHARE_READ, GENERIC_READ, SHARE_RW, true},
      {GENERIC_WRITE, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ,
       false},  // second denies the writer
      {GENERIC_WRITE, SHARE_RW, GENERIC_WRITE, SHARE_RW, true},
      {RW, 0, GENERIC_READ, SHARE_RW, false},
      {GENERIC_READ, SHARE_RW, GENERIC_READ, 0, false},  // second refuses the reader
      {GENERIC_READ, SHARE_RW, GENERIC_WRITE, FILE_SHARE_READ, true},
  };
  int i = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(i);
    const std::string p = path("m" + std::to_string(i++));
    qdtest::write_file(p, "data");
    fhandle h1 = create_file(p.c_str(), r.a1, r.s1, OPEN_EXISTING, false);
    ASSERT_NE(h1, nullptr);
    fhandle h2 = create_file(p.c_str(), r.a2, r.s2, OPEN_EXISTING, false);
    if (r.second_opens) {
      EXPECT_NE(h2, nullptr);
    } else {
      EXPECT_EQ(h2, nullptr);
      EXPECT_EQ(get_last_error(), ERROR_SHARING_VIOLATION);
    }
    if (h2) close_handle(h2);
    close_handle(h1);
    // Once closed, everything opens again.
    h2 = create_file(p.c_str(), r.a2, r.s2, OPEN_EXISTING, false);
    // The same arguments now work, which shows that the first handle caused the refusal. It also
    // shows that a refused open leaves no share entry behind to block later ones.
    EXPECT_NE(h2, nullptr);
    close_handle(h2);
  }
}

TEST(WinFile, RefusedOpenerLeavesTheDataAlone) {
  const std::string p = path("keep");
  qdtest::write_file(p, "precious");
  fhandle h = create_file(p.c_str(), GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING, false);
  ASSERT_NE(h, nullptr);
  // Both dispositions empty the file as part of opening it. The share check has to come before
  // that, or an open that fails would still destroy the holder's data.
  for (uint32_t disp : {CREATE_ALWAYS, TRUNCATE_EXISTING}) {
    EXPECT_EQ(create_file(p.c_str(), GENERIC_WRITE, SHARE_RW, disp, false), nullptr);
    EXPECT_EQ(get_last_error(), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(qdtest::read_file(p), "precious");
  }
  close_handle(h);
}

TEST(WinFile, DuplicateKeepsTheShare) {
  const std::string p = path("dup");
  fhandle h = create_file(p.c_str(), GENERIC_WRITE, FILE_SHARE_READ, CREATE_NEW, false);
  ASSERT_NE(h, nullptr);
  fhandle d = duplicate_handle(h, false);
  ASSERT_NE(d, nullptr);
  // The share belongs to the open file, not to one handle. With the original closed, the duplicate
  // must still keep a second writer out; only closing the duplicate as well lets one in.
  EXPECT_TRUE(close_handle(h));
  EXPECT_EQ(create_file(p.c_str(), GENERIC_WRITE, SHARE_RW, OPEN_EXISTING, false), nullptr);
  EXPECT_EQ(get_last_error(), ERROR_SHARING_VIOLATION);
  uint32_t done = 0;
  EXPECT_TRUE(write_file(d, "x", 1, &done));  // same access as the original
  EXPECT_TRUE(close_handle(d));
  fhandle h2 = create_file(p.c_str(), GENERIC_WRITE, SHARE_RW, OPEN_EXISTING, false);
  EXPECT_NE(h2, nullptr);
  close_handle(h2);
}

TEST(WinFile, SecondWriterRefusedAcrossProcessesAndNodes) {
  const std::string p = path("shared");
  qdtest::write_file(p, "x");
  {
    holder w(p, GENERIC_WRITE, FILE_SHARE_READ);
    ASSERT_TRUE(w.ok());
    // The holder writes and shares only reading. A second writer is therefore refused, a reader
    // that shares both gets in, and a reader that does not share writing is refused because it
    // would deny the writer already there.
    EXPECT_EQ(try_open(p, GENERIC_WRITE, SHARE_RW), 32);
    EXPECT_EQ(try_open(p, GENERIC_READ, SHARE_RW), 0);
    EXPECT_EQ(try_open(p, GENERIC_READ, FILE_SHARE_READ), 32);
    // This process must see the child's share too, not only its own opens.
    EXPECT_EQ(create_file(p.c_str(), GENERIC_WRITE, SHARE_RW, OPEN_EXISTING, false), nullptr);
    EXPECT_EQ(get_last_error(), ERROR_SHARING_VIOLATION);
  }
  {
    // A holder of another node (instance directory) opening the same path.
    holder w(p, GENERIC_WRITE, FILE_SHARE_READ, {"QD_INSTANCE_DIR=" + qdtest::node_dir("other")});
    ASSERT_TRUE(w.ok());
    // The two processes have different instance directories but name the same Linux file, so the
    // share has to be tracked by the file and not by the node.
    EXPECT_EQ(try_open(p, GENERIC_WRITE, SHARE_RW), 32);
  }
  // Every holder is gone: a writer opens.
  EXPECT_EQ(try_open(p, GENERIC_WRITE, FILE_SHARE_READ), 0);
}

TEST(WinFile, DeadHolderReleasesItsShare) {
  const std::string p = path("dead");
  // Share mode 0 keeps out even a reader that shares everything, so the open after the kill can
  // only succeed if the share has gone.
  holder w(p, RW, 0);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(try_open(p, GENERIC_READ, SHARE_RW), 32);
  w.stop();  // SIGKILL: no cleanup runs
  EXPECT_EQ(try_open(p, GENERIC_READ, SHARE_RW), 0);
}

TEST(WinFile, DeleteAndMoveOfOpenFiles) {
  const std::string a = path("a"), b = path("b"), c = path("c");
  qdtest::write_file(a, "A");
  qdtest::write_file(b, "B");
  {
    // The holder shares reading and writing but not deletion, and that alone must block deleting
    // and renaming. Each is tried from this process and from another one.
    holder hb(b, GENERIC_READ, SHARE_RW);
    ASSERT_TRUE(hb.ok());
    EXPECT_FALSE(delete_file(b.c_str()));
    EXPECT_EQ(get_last_error(), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(run({"delete", b}), 32);
    // Renaming over the open file fails; so does renaming it away.
    EXPECT_FALSE(move_file(a.c_str(), b.c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(get_last_error(), ERROR_SHARING_VIOLATION);
    // The 1 is MOVEFILE_REPLACE_EXISTING; the target c does not exist, so the refusal comes from
    // the open source.
    EXPECT_EQ(run({"move", b, c, "1"}), 32);
    EXPECT_FALSE(move_file(b.c_str(), c.c_str(), 0));
    EXPECT_EQ(get_last_error(), ERROR_SHARING_VIOLATION);
    // A refused call must change nothing: both files keep their contents and c is not created.
    EXPECT_EQ(qdtest::read_file(a), "A");
    EXPECT_EQ(qdtest::read_file(b), "B");
    EXPECT_FALSE(qdtest::exists(c));
  }
  // The holder is gone, so now only the flag decides: without it an existing target is an error,
  // with it a takes the place of b.
  EXPECT_FALSE(move_file(a.c_str(), b.c_str(), 0));
  EXPECT_EQ(get_last_error(), ERROR_ALREADY_EXISTS);
  EXPECT_TRUE(move_file(a.c_str(), b.c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_FALSE(qdtest::exists(a));
  EXPECT_EQ(qdtest::read_file(b), "A");
  EXPECT_TRUE(move_file(b.c_str(), c.c_str(), 0));
  EXPECT_TRUE(delete_file(c.c_str()));
  EXPECT_FALSE(qdtest::exists(c));
  EXPECT_FALSE(delete_file(c.c_str()));
  EXPECT_EQ(get_last_error(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(move_file(c.c_str(), a.c_str(), 0));
  EXPECT_EQ(get_last_error(), ERROR_FILE_NOT_FOUND);
  // delete_file is for files only; a directory gives access denied.
  EXPECT_FALSE(delete_file(dir().c_str()));
  EXPECT_EQ(get_last_error(), ERROR_ACCESS_DENIED);

  // FILE_SHARE_DELETE lets the file go.
  qdtest::write_file(a, "A");
  fhandle h =
      create_file(a.c_str(), GENERIC_READ, SHARE_RW | FILE_SHARE_DELETE, OPEN_EXISTING, false);
  ASSERT_NE(h, nullptr);
  // The handle stays open across both calls, so it is the share flag, not an earlier close, that
  // permits them.
  EXPECT_TRUE(move_file(a.c_str(), c.c_str(), 0));
  EXPECT_TRUE(delete_file(c.c_str()));
  close_handle(h);
}

TEST(WinFile, Copy) {
  const std::string a = path("a"), b = path("b");
  qdtest::write_file(a, "alpha");
  struct stat sa;
  ASSERT_EQ(::stat(a.c_str(), &sa), 0);
  EXPECT_TRUE(copy_file(a.c_str(), b.c_str(), true));
  EXPECT_EQ(qdtest::read_file(b), "alpha");
  struct stat sb;
  ASSERT_EQ(::stat(b.c_str(), &sb), 0);
  // The copy takes over the source's modification time. Only whole seconds are compared, so a lost
  // fraction would not matter.
  EXPECT_EQ(sb.st_mtim.tv_sec, sa.st_mtim.tv_sec);
  qdtest::write_file(a, "beta");
  // With true as the last argument an existing target is an error, and "alpha" shows that it was
  // left alone. With false its contents are replaced.
  EXPECT_FALSE(copy_file(a.c_str(), b.c_str(), true));
  EXPECT_EQ(get_last_error(), ERROR_FILE_EXISTS);
  EXPECT_EQ(qdtest::read_file(b), "alpha");
  EXPECT_TRUE(copy_file(a.c_str(), b.c_str(), false));
  EXPECT_EQ(qdtest::read_file(b), "beta");
  {
    fhandle h = create_file(b.c_str(), GENERIC_READ, SHARE_RW, OPEN_EXISTING, false);
    ASSERT_NE(h, nullptr);
    // The reader shares both reading and writing, yet the copy is refused: overwriting does not
    // put up with another opener of the target.
    EXPECT_FALSE(copy_file(a.c_str(), b.c_str(), false));  // the target is open
    EXPECT_EQ(get_last_error(), ERROR_SHARING_VIOLATION);
    close_handle(h);
  }
  EXPECT_FALSE(copy_file(path("none").c_str(), b.c_str(), false));
  EXPECT_EQ(get_last_error(), ERROR_FILE_NOT_FOUND);
}

TEST(WinFile, FullPathName) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // For the root directory base is empty, since base + "/y" would otherwise start with two
  // slashes.
  const std::string base = std::string(cwd) == "/" ? "" : cwd;
  struct row {
    const char* name;
    // The result is worked out from the text alone; none of these paths has to exist. A trailing
    // slash is kept, and ".." at the root stays at the root.
    std::string want;
  } rows[] = {{"ABC.CFG", base + "/ABC.CFG"},
              {"./x/../y", base + "/y"},
              {"/a//b/./c/", "/a/b/c/"},
              {"/../..", "/"},
              {"/a/b/..", "/a"}};
  for (const row& r : rows) {
    // The result has two meanings. If the buffer is too small it is the size needed, with the
    // terminator; on success it is the length without it. For "/a/b/..", which becomes "/a", size
    // 0 gives 3, size 3 gives 2, and size 2 gives 3 again.
    const uint32_t need = get_full_path_name(r.name, 0, nullptr);
    EXPECT_EQ(need, r.want.size() + 1) << r.name;
    std::string buf(need, '\0');
    EXPECT_EQ(get_full_path_name(r.name, need, buf.data()), need - 1);
    EXPECT_EQ(buf.c_str(), r.want);
    EXPECT_EQ(get_full_path_name(r.name, need - 1, buf.data()), need);  // one short
  }
  // cwd serves only as a spare buffer here; base already holds its own copy of the text.
  EXPECT_EQ(get_full_path_name("", 10, cwd), 0u);
  EXPECT_EQ(get_last_error(), ERROR_INVALID_NAME);
}

TEST(WinFile, StandardHandles) {
  fhandle out = get_std_handle(STD_OUTPUT_HANDLE);
  ASSERT_NE(out, nullptr);
  EXPECT_TRUE(close_handle(out));  // closes nothing
  // Closing a standard handle succeeds, yet the next request returns the same handle, so callers
  // may close it like any other.
  EXPECT_EQ(get_std_handle(STD_OUTPUT_HANDLE), out);
  fhandle d = duplicate_handle(out, false);
  ASSERT_NE(d, nullptr);
  close_handle(d);
  EXPECT_EQ(get_std_handle(7), nullptr);

  // A duplicate of a standard handle follows the descriptor; closing it
  // leaves the descriptor open.
  const std::string redirected = path("stderr");
  // Runs in a forked child so that replacing descriptor 2 does not redirect the test's own error
  // output. The handle is duplicated before dup2, and its text must still reach the new file: the
  // duplicate refers to descriptor number 2, not to what was open there earlier. The final "!"
  // shows that descriptor 2 outlived close_handle. Each exit code names the step that failed.
  pid_t child = qdtest::fork_child([&] {
    fhandle err = duplicate_handle(get_std_handle(STD_ERROR_HANDLE), false);
    if (!err) return 1;
    const int fd = ::open(redirected.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || dup2(fd, 2) < 0) return 2;
    uint32_t done = 0;
    if (!write_file(err, "to the file", 11, &done) || done != 11) return 3;
    close_handle(err);
    return ::write(2, "!", 1) == 1 ? 0 : 4;
  });
  EXPECT_EQ(qdtest::wait_child(child, 10000), 0);
  EXPECT_EQ(qdtest::read_file(redirected), "to the file!");
  // Still the error from get_std_handle(7) above: the child's calls set the last error in its own
  // memory only.
  EXPECT_EQ(get_last_error(), ERROR_INVALID_PARAMETER);

  // A process without a standard error handle.
  const pid_t pid = qdtest::fork_child([] {
    ::close(2);
    // Descriptor 2 is closed in this child only, so the parent can go on reporting failures.
    if (get_std_handle(STD_ERROR_HANDLE) != nullptr) return 1;
    return get_last_error() == ERROR_INVALID_HANDLE ? 0 : 2;
  });
  EXPECT_EQ(qdtest::wait_child(pid, 10000), 0);
}

TEST(WinFile, WriteSeams) {
  const std::string p = path("short");
  fhandle h = create_file(p.c_str(), GENERIC_WRITE, 0, CREATE_NEW, false);
  ASSERT_NE(h, nullptr);
  // Puts the default system calls back when the test ends, also when an ASSERT returns early.
  // Otherwise the failing write and fsync would stay in place for later tests in this process.
  struct restore {
    ~restore() { file_seams() = default_file_seams(); }
  } r;
  // Static, because the replacement is a lambda without captures and can reach only variables that
  // need none. It is set to 0 separately, so that a repeated run of the test in one process starts
  // afresh.
  static int calls;
  calls = 0;
  // The system takes 3 bytes, then no more.
  file_seams().write = [](int fd, const void* b, size_t n) -> ssize_t {
    return ++calls == 1 ? ::write(fd, b, n < 3 ? n : 3) : 0;
  };
  // Starts at a value that no correct result has, so a count that was never written shows up.
  uint32_t done = 99;
  // A short write still counts as success: 3 of 6 bytes were taken before the system returned 0.
  // Callers have to compare the count with what they asked for.
  EXPECT_TRUE(write_file(h, "abcdef", 6, &done));
  EXPECT_EQ(done, 3u);
  // A disk that is full from the start.
  file_seams().write = [](int, const void*, size_t) -> ssize_t {
    errno = ENOSPC;
    return -1;
  };
  // Here the first call already fails, so there is no partial count to report and ENOSPC becomes
  // ERROR_DISK_FULL.
  EXPECT_FALSE(write_file(h, "abcdef", 6, &done));
  EXPECT_EQ(get_last_error(), ERROR_DISK_FULL);
  file_seams().fsync = [](int) -> int {
    errno = EIO;
    return -1;
  };
  EXPECT_FALSE(flush_file_buffers(h));
  EXPECT_EQ(get_last_error(), ERROR_IO_DEVICE);
  close_handle(h);
  // Only the first three bytes ever reached the disk; the failed second write added nothing.
  EXPECT_EQ(qdtest::read_file(p), "abc");
}

TEST(WinFile, RacingExclusiveOpenersOneWins) {
  const std::string p = path("race");
  qdtest::write_file(p, "r");
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> opened{0};
    // Holds the threads back until all four are started, so that their opens overlap as much as
    // possible.
    std::atomic<bool> go{false};
    fhandle hs[4] = {};
    std::thread ts[4];
    for (int i = 0; i < 4; ++i)
      ts[i] = std::thread([&, i] {
        while (!go) std::this_thread::yield();
        // Each thread writes only its own slot, and the slots are read after the joins, so hs
        // needs no lock. The winner keeps its handle open until then; if it closed at once, a
        // later thread could rightly open as well and the count would exceed one.
        hs[i] = create_file(p.c_str(), GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING, false);
        if (hs[i]) ++opened;
      });
    go = true;
    for (auto& t : ts) t.join();
    EXPECT_EQ(opened.load(), 1);
    // The winner's handle must be closed before the next round, or all four openers of that round
    // would be refused.
    for (fhandle h : hs)
      if (h) close_handle(h);
  }
}

TEST(WinFile, RegistryLeavesNothingBehind) {
  const std::string a = path("left"), b = path("right");
  qdtest::write_file(a, "x");
  struct stat st;
  ASSERT_EQ(::stat(a.c_str(), &st), 0);
  char name[128];
  // The entry is named after the file's device and inode in hex, inside a directory for each user.
  // The inode does not change when a file is renamed, so the name built from a also fits b after
  // the move.
  snprintf(name, sizeof name, "/tmp/qdwinfile-%lu/%llx-%llx", static_cast<unsigned long>(geteuid()),
           static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino));
  fhandle h = create_file(a.c_str(), GENERIC_READ, SHARE_RW, OPEN_EXISTING, false);
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(qdtest::exists(name));  // the open is registered
  close_handle(h);
  // The last close removes the entry. The move and the deletion are checked in the same way, so
  // that they leave none either.
  EXPECT_FALSE(qdtest::exists(name));
  EXPECT_TRUE(move_file(a.c_str(), b.c_str(), 0));
  EXPECT_FALSE(qdtest::exists(name));
  EXPECT_TRUE(delete_file(b.c_str()));
  EXPECT_FALSE(qdtest::exists(name));
}

// A lock directory of the user's own that is open to group and others (left
// so, or changed by hand) is refused: opens fail with access denied and one
// line on standard error names it, rather than letting others forge locks.
TEST(WinFile, LockDirectoryOpenToOthersIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // Gives a user number from 3000000 to 3999999, for example 3001234 for process 1234, so that the
  // lock directory is unlikely to belong to a real user or to a test run in parallel.
  const uid_t user = 3000000 + static_cast<uid_t>(getpid() % 1000000);
  const std::string locks = "/tmp/qdwinfile-" + std::to_string(user);
  const std::string file = "/tmp/qdwinfile-test-" + std::to_string(getpid());
  ASSERT_EQ(mkdir(locks.c_str(), 0777), 0);
  // mkdir's mode is reduced by the umask, 0777 to 0755 with a umask of 022, so chmod sets the open
  // mode exactly.
  ASSERT_EQ(chmod(locks.c_str(), 0777), 0);
  // The directory must belong to the user itself, so that its mode is the only reason left to
  // refuse it.
  ASSERT_EQ(chown(locks.c_str(), user, user), 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The callback closes the read end that the test still reads below, so it relies on running in a
  // process of its own. It returns 1 if the open succeeded and 2 if it failed with another error.
  const int rc = qdtest::as_user(user, [&] {
    close(fds[0]);
    dup2(fds[1], STDERR_FILENO);
    fhandle h = create_file(file.c_str(), GENERIC_READ | GENERIC_WRITE, SHARE_RW, CREATE_ALWAYS,
                            false);
    if (h) return 1;
    return get_last_error() == ERROR_ACCESS_DENIED ? 0 : 2;
  });
  // This copy of the write end must be closed before the loop below, or read would wait for more
  // data and never report the end.
  close(fds[1]);
  std::string said;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) said.append(buf, n);
  close(fds[0]);
  EXPECT_EQ(rc, 0) << said;
  EXPECT_NE(said.find("refusing the lock directory " + locks), std::string::npos) << said;
  int entries = 0;  // nothing of the user's went into it
  if (DIR* d = opendir(locks.c_str())) {
    while (const dirent* e = readdir(d))
      entries += std::string(e->d_name) != "." && std::string(e->d_name) != "..";
    closedir(d);
  }
  EXPECT_EQ(entries, 0);
  // The lock directory has to be empty for rmdir to remove it, which the count above has just
  // checked.
  unlink(file.c_str());
  rmdir(locks.c_str());
}
