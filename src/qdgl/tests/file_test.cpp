// Tests of qdgl_file: actions, indicators, positions, names, copy, rename,
// remove, time stamps, standard files, and sharing between processes.
#include "qdgl_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "qdgl_output.h"
#include "stream_test_support.h"

using namespace stream_test;

namespace {

using F = qdgl_file;

// Reads from the current position to the end, so the result depends on the seek before it. The
// 7-byte buffer makes longer contents take several reads, and the bound on the rounds ends the
// loop even if read never returns 0.
std::string read_all(qdgl_file& f) {
  std::string s;
  char buf[7];
  for (int i = 0; i < 100000; ++i) {
    const unsigned n = f.read(buf, sizeof buf);
    if (n == 0) break;
    s.append(buf, n);
  }
  return s;
}

// The Windows error an exception carries in this build, or its class code.
bool is_error(const exc_t& e, uint32_t windows_error) {
  if (e.code == windows_error) return true;
  if constexpr (qdgl_build_core) {
    // For errors 2 and 3 the core build may carry the code of exc_does_not_exist_t instead; other
    // errors, such as 80 or 32, must match exactly.
    if (windows_error == 2 || windows_error == 3) return e.code == 0x20030022u;
  }
  return false;
}

}  // namespace

TEST(File, Actions) {
  // Read in pairs, missing file then existing file: 1 only creates, 2 only opens, 3 does either
  // and keeps the content, 4 empties a file that must exist, and 5 creates or empties. A refused
  // action leaves the old content, or no file, behind.
  const struct {
    bool exists;
    int act;
    bool throws;
    const char* content;  // afterwards; null: no file
  } rows[] = {
      {false, 1, false, ""},     {true, 1, true, "old"}, {false, 2, true, nullptr},
      {true, 2, false, "old"},   {false, 3, false, ""},  {true, 3, false, "old"},
      {false, 4, true, nullptr}, {true, 4, false, ""},   {false, 5, false, ""},
      {true, 5, false, ""},
  };
  int i = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(i);
    // Each row gets a file of its own, and the increment comes after the trace, so the traced
    // number is also the file's suffix.
    const std::string p = path("a" + std::to_string(i++));
    if (r.exists) qdtest::write_file(p, "old");
    try {
      F f(p.c_str(), static_cast<F::action_indicator>(r.act), F::access_read_write,
          F::deny_read_write);
      EXPECT_FALSE(r.throws);
    } catch (const exc_t& e) {
      EXPECT_TRUE(r.throws) << e.text;
      // A row that throws with the file present must report 80, file exists; with the file missing
      // it is 2, file not found.
      EXPECT_TRUE(is_error(e, r.exists ? 80 : 2)) << e.code;
    }
    if (r.content)
      EXPECT_EQ(qdtest::read_file(p), r.content);
    else
      EXPECT_FALSE(qdtest::exists(p));
  }
}

TEST(File, InvalidIndicatorsOpenNothing) {
  const std::string p = path("bad");
  // Each row spoils one indicator and keeps the other two valid. The denied values have a gap: 1
  // is refused though 0 passes elsewhere. Action 3 would create the file, so its absence
  // afterwards shows that the check comes before the open.
  const struct {
    int act, acc, deny;
  } rows[] = {{3, 3, 1}, {0, 3, 0}, {6, 3, 0}, {3, 0, 0}, {3, 4, 0}, {3, 3, 4}, {3, 3, -1}};
  for (const auto& r : rows) {
    EXPECT_THROW(F(p.c_str(), static_cast<F::action_indicator>(r.act),
                   static_cast<F::access_requested_indicator>(r.acc),
                   static_cast<F::access_denied_indicator>(r.deny)),
                 exc_invalid_parameter_t);
    EXPECT_FALSE(qdtest::exists(p));
  }
  try {
    F(p.c_str(), F::action_open_always, F::access_read, static_cast<F::access_denied_indicator>(1));
  } catch (const exc_invalid_parameter_t& e) {
    EXPECT_STREQ(e.text, "exc_invalid_parameter");
  }
}

TEST(File, PositionsAndSize) {
  const std::string p = path("ten");
  qdtest::write_file(p, "0123456789");
  F f(p.c_str(), F::action_open_existing, F::access_read_write, F::deny_write);
  // seek returns the new position counted from the start, whatever the origin, so seeking to the
  // end also gives the size.
  EXPECT_EQ(f.seek(0, F::seek_end), 10ul);
  char c;
  EXPECT_EQ(f.read(&c, 1), 0u);  // the end is no failure
  EXPECT_EQ(f.seek(2, F::seek_begin), 2ul);
  // Relative to the position: 2 + 3 = 5, so the read that follows starts at the digit 5 and leaves
  // the position at 10.
  EXPECT_EQ(f.seek(3, F::seek_current), 5ul);
  EXPECT_EQ(read_all(f), "56789");
  EXPECT_THROW(f.seek(-1, F::seek_begin), exc_t);
  EXPECT_THROW(f.seek(0, static_cast<F::seek_indicator>(3)), exc_invalid_parameter_t);
  // Empties the whole file even though the position was at the old end, and the next write starts
  // at 0: the content checked below begins with "abc" and has no gap.
  f.truncate();
  EXPECT_EQ(qdtest::read_file(p), "");
  EXPECT_EQ(f.write("abc", 3), 3u);
  f.seek(0, F::seek_begin);
  // Moves back to the end after the seek to 0; without it the "d" would overwrite the "a" and give
  // "dbc".
  f.append();
  EXPECT_EQ(f.write("d", 1), 1u);
  f.flush();
  EXPECT_EQ(qdtest::read_file(p), "abcd");

  // A duplicate shares the position of the same open file.
  F dup(f);
  // Moving by 0 from the current position only asks for it; 4 is where f stopped after "abcd".
  EXPECT_EQ(dup.seek(0, F::seek_current), 4ul);
}

TEST(File, CanonizeAndExists) {
  const std::string d = qdtest::node_dir("Data");
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(d.c_str()), 0);
  std::string want = d + "/ABC.CFG";
  // The expected name is lower case throughout, directories included. Such a name serves for
  // comparing, not for opening: the last check of this test shows that exists does not find the
  // file under its lower-case name.
  for (char& ch : want) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
  const qdgl_ntarray_of<char, 0> c = F::canonize("ABC.CFG");
  const qdgl_ntarray_of<char, 0> c2 = F::canonize("./sub/../ABC.CFG");
  // The working directory belongs to the whole process, so it is put back before the results are
  // checked.
  ASSERT_EQ(chdir(old), 0);
  EXPECT_EQ(std::string(c), want);
  EXPECT_EQ(std::string(c2), want);
  EXPECT_TRUE(c == c2);
  EXPECT_THROW(F::canonize(""), exc_t);

  EXPECT_TRUE(F::exists(d.c_str()));
  EXPECT_FALSE(F::exists((d + "/ABC.CFG").c_str()));
  // A missing directory on the way gives a plain false, not an exception.
  EXPECT_FALSE(F::exists((d + "/missing/ABC.CFG").c_str()));
  qdtest::write_file(d + "/ABC.CFG", "x");
  EXPECT_TRUE(F::exists((d + "/ABC.CFG").c_str()));
  EXPECT_FALSE(F::exists((d + "/abc.cfg").c_str()));  // opened by the real name
}

TEST(File, CopyRenameRemove) {
  const std::string a = path("a"), b = path("b"), c = path("c");
  qdtest::write_file(a, "alpha");
  qdtest::write_file(b, "beta");
  // Without force an existing target is refused and keeps its content, as the next line checks.
  EXPECT_THROW(F::copy(a.c_str(), b.c_str()), exc_t);
  EXPECT_EQ(qdtest::read_file(b), "beta");
  F::copy(a.c_str(), b.c_str(), F::force);
  EXPECT_EQ(qdtest::read_file(b), "alpha");
  F::copy(a.c_str(), c.c_str());
  EXPECT_EQ(qdtest::read_file(c), "alpha");

  // b held "alpha" from the copy; a different content is needed to tell whether the rename really
  // replaced it.
  qdtest::write_file(b, "beta");
  EXPECT_THROW(F::rename(a.c_str(), b.c_str()), exc_t);
  F::rename(a.c_str(), b.c_str(), F::force);
  EXPECT_FALSE(qdtest::exists(a));
  EXPECT_EQ(qdtest::read_file(b), "alpha");
  F::rename(b.c_str(), a.c_str());
  EXPECT_EQ(qdtest::read_file(a), "alpha");
  F::rename(a.c_str(), b.c_str(), F::force);  // no target: a plain move
  EXPECT_EQ(qdtest::read_file(b), "alpha");

  F::remove(b.c_str());
  EXPECT_FALSE(qdtest::exists(b));
  try {
    F::remove(b.c_str());
    ADD_FAILURE() << "removed a missing file";
  } catch (const exc_t& e) {
    // The core build's text must name the file; the other build's must only contain an opening
    // parenthesis followed by a blank.
    EXPECT_NE(std::string(e.text).find(qdgl_build_core ? b : std::string("( ")), std::string::npos)
        << e.text;
    EXPECT_TRUE(is_error(e, 2)) << e.code;
  }
}

TEST(File, TimeStamps) {
  const std::string a = path("early"), b = path("late");
  qdtest::write_file(a, "1");
  qdtest::write_file(b, "2");
  // Both the access and the modification time are set, one second apart between the files, so the
  // order does not hang on how quickly the two were written.
  const struct timespec ta[2] = {{1000000000, 0}, {1000000000, 0}};
  const struct timespec tb[2] = {{1000000001, 0}, {1000000001, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, a.c_str(), ta, 0), 0);
  ASSERT_EQ(utimensat(AT_FDCWD, b.c_str(), tb, 0), 0);
  F fa(a.c_str(), F::action_open_existing, F::access_read, F::deny_none);
  F fb(b.c_str(), F::action_open_existing, F::access_read, F::deny_none);
  const F::timestamp sa = fa.get_last_mod_time(), sb = fb.get_last_mod_time();
  EXPECT_TRUE(sa < sb);
  EXPECT_FALSE(sb < sa);
  EXPECT_FALSE(sa < sa);
  // 1000000000 s after 1970 in 100-ns units after 1601.
  const uint64_t want = 116444736000000000ull + 10000000000000000ull;
  EXPECT_EQ((static_cast<uint64_t>(sa.high) << 32) | sa.low, want);
  // The high halves decide first.
  EXPECT_TRUE(F::timestamp(0x1FFFFFFFFull) < F::timestamp(0x200000000ull));
}

TEST(File, StandardFiles) {
  F::std_output().flush();  // a console or pipe has no buffers: no failure
  EXPECT_EQ(&F::std_output(), &F::std_output());
  F::std_input();
  F::std_error();
  // A process without a standard error handle gets the system error.
  EXPECT_EQ(run_child({"std-file-closed"}), qdgl_build_core ? 0x0D : 6);
}

TEST(File, NullDevice) {
  F f("nul:", F::action_open_always, F::access_read_write, F::deny_read_write);
  EXPECT_EQ(f.write("x", 1), 1u);
  char c;
  // Reading gives the end at once; the byte written before is not kept.
  EXPECT_EQ(f.read(&c, 1), 0u);
  F g("nul:", F::action_open_always, F::access_write, F::deny_read_write);  // no sharing to refuse
}

TEST(File, SecondWriterRefused) {
  const std::string p = path("db");
  // Stays open to the end of the test; the opens below are all judged against this writer.
  qdgl_output_file out(p.c_str(), qdgl_output_file::mode_overwrite);
  try {
    qdgl_output_file second(p.c_str(), qdgl_output_file::mode_append);
    ADD_FAILURE() << "second writer opened";
  } catch (const exc_t& e) {
    // 32 is the Windows sharing violation.
    EXPECT_EQ(e.code, 32u);
  }
  F reader(p.c_str(), F::action_open_existing, F::access_read, F::deny_none);
  // Sharing is checked in both directions: this open only reads, but it refuses writers and one is
  // already there.
  EXPECT_THROW(F(p.c_str(), F::action_open_existing, F::access_read, F::deny_write), exc_t);
}

TEST(File, SharingAcrossProcesses) {
  const std::string p = path("shared"), other = path("other");
  qdtest::write_file(other, "other");
  {
    held_child holder({"hold-output", p}, p + ".ready");
    // The exit codes below mean something only while the holder has the file open, so a holder
    // that did not get ready ends the test here.
    ASSERT_TRUE(holder.ok());
    EXPECT_EQ(run_child({"open", p, "2", "0"}), 32);  // a second writer
    EXPECT_EQ(run_child({"open", p, "1", "0"}), 0);   // a reader
    EXPECT_EQ(run_child({"open", p, "1", "2"}), 32);  // a reader refusing the writer
    // Renaming over the open file, or the open file away, fails.
    EXPECT_EQ(run_child({"rename", other, p, "force"}), 32);
    EXPECT_EQ(run_child({"rename", p, path("moved")}), 32);
    // The same refusals must reach this process as exceptions, not only other children as exit
    // codes.
    EXPECT_THROW(F::rename(other.c_str(), p.c_str(), F::force), exc_t);
    EXPECT_THROW(F::remove(p.c_str()), exc_t);
    EXPECT_THROW(qdgl_output_file(p.c_str(), qdgl_output_file::mode_append), exc_t);
    // None of the refused calls may have touched either file.
    EXPECT_EQ(qdtest::read_file(p), "held");
    EXPECT_EQ(qdtest::read_file(other), "other");
  }
  // The holder is gone.
  EXPECT_EQ(run_child({"rename", other, p, "force"}), 0);
  EXPECT_EQ(qdtest::read_file(p), "other");
}
