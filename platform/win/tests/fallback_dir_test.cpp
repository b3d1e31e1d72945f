// The per-user fallback directories under /tmp: another user's directory,
// or a link to one, made first in the user's place is refused with a line
// that names it and says why, and nothing of the user's goes into it.
//
// Each case runs the program side (qdwin::run_dir or log_dir) as a user of
// its own, picked from the test's pid so that parallel runs never meet, and
// the hostile side as the user nobody; both need root.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "qdtest.h"
#include "qdwin/node.h"

namespace {

struct Outcome {
  int status = -1;    // the program's exit status
  std::string said;   // its standard error and, when it went on, the path
};

// Runs fn in a child process as user uid with no instance or installation
// directory, its standard error (fd 2) into the outcome.
Outcome AsUser(uid_t uid, const std::function<int()>& fn) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const int status = qdtest::as_user(uid, [&] {
    close(fds[0]);
    dup2(fds[1], STDERR_FILENO);
    close(fds[1]);
    unsetenv("QD_INSTANCE_DIR");
    unsetenv("QD_INSTALL_DIR");
    return fn();
  });
  close(fds[1]);
  Outcome o;
  o.status = status;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) o.said.append(buf, n);
  close(fds[0]);
  return o;
}

// dir() as user uid; "took <path>" follows when it returned.
Outcome AsUserWithoutInstance(uid_t uid, std::string (*dir)()) {
  return AsUser(uid, [&] {
    const std::string line = "took " + dir() + "\n";
    return write(STDERR_FILENO, line.data(), line.size()) < 0 ? 2 : 0;
  });
}

// program with args as user uid.
Outcome ProgramAsUser(uid_t uid, const std::string& program, const std::vector<std::string>& args) {
  return AsUser(uid, [&] {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    return 127;
  });
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

class FallbackDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as two other users";
    victim_ = 3000000 + static_cast<uid_t>(getpid() % 1000000);
    top_ = "/tmp/qd-" + std::to_string(victim_);
    lure_ = "/tmp/qd-lure-" + std::to_string(getpid());
    Clean();
  }
  void TearDown() override { Clean(); }
  void Clean() {
    if (top_.empty()) return;
    for (const std::string& d : {top_ + "/run", top_ + "/log", lure_ + "/run", lure_ + "/log"})
      rmdir(d.c_str());
    unlink(top_.c_str());
    rmdir(top_.c_str());
    rmdir(lure_.c_str());
  }
  // A directory of the hostile user's, open to everybody.
  void HostileDirectory(const std::string& path) {
    ASSERT_EQ(mkdir(path.c_str(), 0777), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), 0777), 0);
    ASSERT_EQ(chown(path.c_str(), qdtest::nobody_uid, qdtest::nobody_uid), 0);
  }

  uid_t victim_ = 0;
  std::string top_;   // the victim's /tmp/qd-<uid>
  std::string lure_;  // a directory of the hostile user's
};

// Nothing there yet: the program makes both levels, mode 0700, its own.
TEST_F(FallbackDirectory, MadePrivateWhenMissing) {
  const Outcome o = AsUserWithoutInstance(victim_, qdwin::run_dir);
  ASSERT_EQ(o.status, 0) << o.said;
  EXPECT_EQ(o.said, "took " + top_ + "/run\n");
  for (const std::string& d : {top_, top_ + "/run"}) {
    struct stat st;
    ASSERT_EQ(lstat(d.c_str(), &st), 0) << d;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << d;
    EXPECT_EQ(st.st_uid, victim_) << d;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << d;
  }
  // A second program finds it as the first left it.
  EXPECT_EQ(AsUserWithoutInstance(victim_, qdwin::run_dir).status, 0);
}

// Made first by someone else, or left open: refused, named, nothing made.
TEST_F(FallbackDirectory, AnotherUsersDirectoryIsRefused) {
  struct Case {
    const char* what;
    std::string (*dir)();
    const char* why;
  } cases[] = {
      {"hostile 0777 directory, run", qdwin::run_dir, "is owned by uid 65534, not by this user"},
      {"hostile 0777 directory, log", qdwin::log_dir, "is owned by uid 65534, not by this user"},
      {"link to a hostile directory", qdwin::run_dir, "is a symbolic link"},
      {"own directory left open", qdwin::run_dir, "is open to group or others (mode 0755)"},
      {"a file in its place", qdwin::log_dir, "is not a directory"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Clean();
    const std::string what = k.what;
    if (what.rfind("hostile", 0) == 0) {
      HostileDirectory(top_);
    } else if (what.rfind("link", 0) == 0) {
      HostileDirectory(lure_);
      ASSERT_EQ(symlink(lure_.c_str(), top_.c_str()), 0);
      ASSERT_EQ(lchown(top_.c_str(), qdtest::nobody_uid, qdtest::nobody_uid), 0);
    } else if (what.rfind("own", 0) == 0) {
      ASSERT_EQ(mkdir(top_.c_str(), 0755), 0);
      ASSERT_EQ(chmod(top_.c_str(), 0755), 0);
      ASSERT_EQ(chown(top_.c_str(), victim_, victim_), 0);
    } else {
      const int fd = open(top_.c_str(), O_CREAT | O_WRONLY | O_EXCL, 0600);
      ASSERT_GE(fd, 0);
      close(fd);
      ASSERT_EQ(chown(top_.c_str(), victim_, victim_), 0);
    }
    const Outcome o = AsUserWithoutInstance(victim_, k.dir);
    EXPECT_EQ(o.status, 1) << o.said;
    EXPECT_NE(o.said.find("refusing to start: directory " + top_ + " " + k.why), std::string::npos)
        << o.said;
    EXPECT_EQ(o.said.find("took "), std::string::npos) << o.said;
    for (const std::string& d : {top_ + "/run", top_ + "/log", lure_ + "/run", lure_ + "/log"})
      EXPECT_FALSE(Exists(d)) << d;
    unlink(top_.c_str());
  }
}

// The product's programs meet a hostile directory before they do anything:
// the group services daemon and a client refuse to start and say why.
TEST_F(FallbackDirectory, ProgramsRefuseToStartInAnotherUsersDirectory) {
  HostileDirectory(top_);
  for (const char* program : {"qdgsd", "gvkwatch"}) {
    SCOPED_TRACE(program);
    const Outcome o = ProgramAsUser(victim_, qdtest::bin(program), {"-q", "1"});
    EXPECT_EQ(o.status, 1) << o.said;
    EXPECT_NE(o.said.find(std::string(program) + ": refusing to start: directory " + top_ +
                          " is owned by uid 65534"),
              std::string::npos)
        << o.said;
  }
  for (const std::string& d : {top_ + "/run", top_ + "/log"}) EXPECT_FALSE(Exists(d)) << d;
}

}  // namespace
