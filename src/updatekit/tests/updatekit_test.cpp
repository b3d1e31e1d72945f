// updatekit, the real program, on installations laid out in the test's
// instance directory: every listed file with bytes of its own, the pack's
// new files in the source directory, and the whole tree compared byte for
// byte before and after each run.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <map>
#include <string>
#include <vector>

#include "qdtest.h"
#include "qdwin/node.h"
#include "updatekit.h"
#include "updatekit_os.h"
#include "qdwin/errors.h"

namespace {

using tree = std::map<std::string, std::string>;

// Every file below dir, by its path from dir, with its bytes.
void read_tree(const std::string& dir, const std::string& prefix, tree* out) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode))
      read_tree(path, prefix + name + "/", out);
    else
      (*out)[prefix + name] = qdtest::read_file(path);
  }
  closedir(d);
}

struct result {
  int code;
  std::string out;
};

class Kit : public ::testing::Test {
 protected:
  void SetUp() override {
    // Paths of the build, read before QD_INSTALL_DIR names the laid-out one.
    program_ = qdtest::bin("updatekit");
    faulty_ = qdtest::test_bin("updatekit_faulty");
    holder_ = qdtest::test_bin("qdwinfile_holder");
    build_lib_ = qdwin::install_dir() + "/lib";
    base_ = qdwin::instance_dir();
    inst_ = base_ + "/inst";
    sp_ = base_ + "/sp";
    sys32_ = base_ + "/drive/C/WINNT/system32";
    setenv("QD_INSTALL_DIR", inst_.c_str(), 1);
    for (const std::string& d : {inst_ + "/bin", inst_ + "/lib", inst_ + "/config", sp_, sys32_})
      ASSERT_TRUE(qdwin::make_dirs(d)) << d;
    // The pause reads standard input: never the terminal's.
    const int null = open("/dev/null", O_RDONLY);
    ASSERT_GE(null, 0);
    dup2(null, 0);
    close(null);
    ASSERT_EQ(chdir(sp_.c_str()), 0);
  }

  // The node's lists as the program builds them.
  kit_run lists(bool server) {
    kit_run run;
    run.source_dir = sp_;
    run.install_dir = inst_;
    run.server = server;
    kit_build_lists(run, sys32_);
    return run;
  }
  std::vector<kit_entry> all(const kit_run& run) {
    std::vector<kit_entry> out = run.bin;
    out.insert(out.end(), run.system32.begin(), run.system32.end());
    out.insert(out.end(), run.config.begin(), run.config.end());
    out.push_back(run.kit);
    out.push_back(run.readme);
    return out;
  }

  // An installation of the node kind: every listed file holds "old <name>".
  void lay_out(bool server) {
    for (const kit_entry& e : all(lists(server)))
      ASSERT_TRUE(qdtest::write_file(e.file, "old " + e.name + "\n")) << e.file;
  }
  // The pack's files hold tag + " <file name>".
  static std::string new_bytes(const std::string& tag, const kit_entry& e) {
    return tag + " " + e.source.substr(e.source.find_last_of('/') + 1) + "\n";
  }
  void pack(const std::string& tag) {
    for (const kit_entry& e : all(lists(true)))
      ASSERT_TRUE(qdtest::write_file(e.source, new_bytes(tag, e))) << e.source;
  }
  // No installation at all.
  void clear() {
    std::filesystem::remove_all(inst_);
    std::filesystem::remove_all(sys32_);
    for (const std::string& d : {inst_ + "/bin", inst_ + "/lib", inst_ + "/config", sys32_})
      ASSERT_TRUE(qdwin::make_dirs(d)) << d;
  }
  tree installation() {
    tree t;
    read_tree(inst_, "inst/", &t);
    read_tree(sys32_, "system32/", &t);
    return t;
  }

  // Runs the program with the node's settings; env's own come after them
  // and win.
  result run(const std::vector<std::string>& args, const std::vector<std::string>& extra = {},
             const std::string& program = "") {
    std::vector<std::string> env = {"QD_INSTALL_DIR=" + inst_, "SystemRoot=C:\\WINNT"};
    env.insert(env.end(), extra.begin(), extra.end());
    const std::string out = base_ + "/out.txt";
    const int code = qdtest::run_to_file(program.empty() ? program_ : program, "updatekit", args,
                                         out, env, 20000);
    return {code, qdtest::read_file(out)};
  }

  std::string program_, faulty_, holder_, build_lib_, base_, inst_, sp_, sys32_;
};

bool has(const std::string& out, const std::string& text) {
  return out.find(text) != std::string::npos;
}

TEST_F(Kit, ListsMapTheWindowsNamesToTheNodesFiles) {
  const kit_run server = lists(true), client = lists(false);
  EXPECT_EQ(server.bin.size(), 56u);
  EXPECT_EQ(client.bin.size(), 31u);
  EXPECT_EQ(server.config.size(), 1u);
  EXPECT_TRUE(client.config.empty());
  std::map<std::string, kit_entry> by_name;
  for (const kit_entry& e : all(server)) by_name[e.name] = e;
  EXPECT_EQ(by_name["MVQD.exe"].file, inst_ + "/bin/MVQD");
  EXPECT_EQ(by_name["MVQD.exe"].source, sp_ + "/MVQD");
  EXPECT_EQ(by_name["wyqd.dll"].file, inst_ + "/lib/libwyqd.so");
  EXPECT_EQ(by_name["wyqd.dll"].source, sp_ + "/libwyqd.so");
  EXPECT_EQ(by_name["MervoxClusApi.dll"].file, inst_ + "/lib/libMervoxClusApi.so");
  EXPECT_EQ(by_name["wydg.cmd"].file, inst_ + "/bin/wydg");
  EXPECT_EQ(by_name["clusapi.dll"].file, sys32_ + "/clusapi.dll");
  EXPECT_EQ(by_name["clusapi.dll"].source, sp_ + "/libMervoxClusApi.so");
  EXPECT_EQ(by_name["wy_release.h"].file, inst_ + "/config/wy_release.h");
  EXPECT_EQ(by_name["updatekit.exe"].file, inst_ + "/bin/updatekit");
  EXPECT_EQ(by_name["readme.txt"].file, inst_ + "/config/readme.txt");
}

// Install, uninstall, and an uninstall again, on a server.
TEST_F(Kit, InstallThenUninstallBringsEveryOriginalBack) {
  lay_out(true);
  pack("new");
  const tree before = installation();

  const result in = run({});
  EXPECT_EQ(in.code, 0) << in.out;
  EXPECT_TRUE(has(in.out, "Installation of the service pack begins.\n\n")) << in.out;
  EXPECT_TRUE(has(in.out, "\n\nThe service pack has been installed.\n")) << in.out;
  EXPECT_TRUE(has(in.out, "\nPlease see " + inst_ + "/config/readme.txt for further information.\n\n"));
  EXPECT_TRUE(has(in.out, "Press any key to continue . . . ")) << in.out;
  tree expected;
  for (const kit_entry& e : all(lists(true))) {
    const std::string key = e.name == "clusapi.dll" ? "system32/clusapi.dll"
                                                    : "inst/" + e.file.substr(inst_.size() + 1);
    expected[key] = new_bytes("new", e);
    expected[key + ".V11C"] = "old " + e.name + "\n";
  }
  EXPECT_EQ(installation(), expected);  // nothing else: no temporary or kept file stays

  const result out = run({"-uninstall"});
  EXPECT_EQ(out.code, 0) << out.out;
  EXPECT_TRUE(has(out.out, "The original files have been restored.\n")) << out.out;
  EXPECT_TRUE(has(out.out, "\nThe service pack has been uninstalled.\n")) << out.out;
  const tree after = before;
  EXPECT_EQ(installation(), after);

  const result again = run({"-uninstall"});
  EXPECT_EQ(again.code, 1) << again.out;
  EXPECT_TRUE(has(again.out, "Backup file " + inst_ + "/bin/wyconfig.V11C was not found, 2.\n"))
      << again.out;
  EXPECT_TRUE(has(again.out, "\nA backup copy of one or more required files was not found.\n"
                             "The restoration of the original files cannot be performed.\n"
                             "This can occur if the service pack has already been uninstalled.\n"));
  EXPECT_TRUE(has(again.out, "\nThe uninstall processing has been terminated.\n\n"));
  EXPECT_EQ(installation(), after);
}

// A second install keeps the first one's backups; the uninstall brings back
// the files from before the first.
TEST_F(Kit, InstallingTwiceThenUninstallingBringsBackTheFirstOriginals) {
  lay_out(true);
  const tree before = installation();
  pack("new");
  ASSERT_EQ(run({}).code, 0);
  pack("newer");
  const result second = run({});
  EXPECT_EQ(second.code, 0) << second.out;
  const tree t = installation();
  EXPECT_EQ(t.at("inst/bin/wyqdd"), "newer wyqdd\n");
  EXPECT_EQ(t.at("inst/bin/wyqdd.V11C"), "old wyqdd.exe\n");
  EXPECT_EQ(t.at("inst/bin/updatekit"), "newer updatekit\n");
  EXPECT_EQ(t.at("inst/bin/updatekit.V11C"), "old updatekit.exe\n");
  EXPECT_EQ(t.size(), before.size() * 2);  // no kept copy of the first install stays
  ASSERT_EQ(run({"-uninstall"}).code, 0);
  EXPECT_EQ(installation(), before);
}

// A copy that fails part way, on a fresh installation and on one installed
// once: every file as it was, byte for byte.
TEST_F(Kit, CopyFailingPartWayLeavesEveryFileAsItWas) {
  struct kase {
    bool installed_once;
    int fail_at;  // 30: a bin file; 60: readme.txt, the last copy
    const char* target;
  };
  const kase cases[] = {{false, 30, "/lib/libwygb.so"}, {true, 30, "/lib/libwygb.so"},
                        {true, 60, "/config/readme.txt"}};
  for (const kase& c : cases) {
    SCOPED_TRACE(std::string(c.installed_once ? "installed once, " : "fresh, ") + "copy " +
                 std::to_string(c.fail_at));
    clear();
    lay_out(true);
    pack("new");
    if (c.installed_once) {
      ASSERT_EQ(run({}).code, 0);
      pack("newer");
    }
    const tree before = installation();
    const result r = run({}, {"QD_UPDATEKIT_FAIL_COPY=" + std::to_string(c.fail_at)}, faulty_);
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_TRUE(has(r.out, "\n\nAn error occurred while installing " + inst_ + c.target + ", 112\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "\nUnable to install the new files.\n\nThe original files have been restored.\n"));
    EXPECT_TRUE(has(r.out, "\nThe service pack has not been installed.\n\n"));
    EXPECT_EQ(installation(), before);
  }
}

// The in-use check: a file held open without sharing, a running MVQD (the
// node stays a server), a library the dynamic linker mapped into a running
// process.  Nothing is touched.
TEST_F(Kit, FileInUseStopsTheInstallBeforeAnythingMoves) {
  lay_out(true);
  pack("new");
  // qdlg.dll is a real library (a copy of the build's libqdwin.so) that the
  // dynamic linker maps into a running holder in place of its libqdwin.so
  // (by a second name of the same file, first on the library path).
  const std::string lib = inst_ + "/lib/libqdlg.so";
  ASSERT_TRUE(qdtest::write_file(lib, qdtest::read_file(build_lib_ + "/libqdwin.so")));
  const std::string libs = base_ + "/libs";
  ASSERT_TRUE(qdwin::make_dirs(libs));
  ASSERT_EQ(link(lib.c_str(), (libs + "/libqdwin.so").c_str()), 0);
  const std::string mvqd = inst_ + "/bin/MVQD";
  ASSERT_TRUE(qdtest::write_file(mvqd, qdtest::read_file("/bin/sleep")));
  ASSERT_EQ(chmod(mvqd.c_str(), 0755), 0);
  const tree before = installation();
  struct kase {
    const char* what;
    std::string file;
  };
  const kase cases[] = {{"held open", inst_ + "/bin/qdgsd"},
                        {"running program", mvqd},
                        {"mapped library", lib}};
  for (const kase& c : cases) {
    SCOPED_TRACE(c.what);
    pid_t sleeper = -1;
    std::unique_ptr<qdtest::held_child> holder;
    if (c.file == mvqd) {
      sleeper = qdtest::spawn(mvqd, {"30"});
      // Until the child runs MVQD (exec done).
      const std::string maps = "/proc/" + std::to_string(sleeper) + "/maps";
      ASSERT_TRUE(qdtest::wait_until(
          [&] { return qdtest::read_file(maps).find(mvqd) != std::string::npos; }, 10000));
    } else if (c.file == lib) {
      holder = std::make_unique<qdtest::held_child>(
          holder_, std::vector<std::string>{"open", base_ + "/other", "3221225472", "3", "4"},
          base_ + "/ready", std::vector<std::string>{"LD_LIBRARY_PATH=" + libs});
    } else {
      holder = std::make_unique<qdtest::held_child>(
          holder_, std::vector<std::string>{"open", c.file, "3221225472", "0", "3"},
          base_ + "/ready");
    }
    if (holder) {
      ASSERT_TRUE(holder->ok());
    }
    const result r = run({});
    if (sleeper > 0) {
      kill(sleeper, SIGKILL);
      qdtest::wait_child(sleeper, 5000);
    }
    holder.reset();
    unlink((base_ + "/ready").c_str());
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_TRUE(has(r.out, "File " + c.file + " is in use.\n"
                           "One or more of the cluster files is in use.\n"
                           "Please ensure that all Quadrel are stopped.\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "\nThe service pack has not been installed.\n\n"));
    EXPECT_FALSE(has(r.out, "Backing up")) << r.out;
    EXPECT_EQ(installation(), before);
  }
}

// A client skips qdtrcd.exe and qdtrc.dll in the in-use check; the backup
// then cannot move the held file and puts back what it moved.
TEST_F(Kit, ClientSkipsTheTraceFilesAndAFailedBackupPutsBackWhatItMoved) {
  lay_out(false);
  pack("new");
  const tree before = installation();
  for (const std::string& held : {inst_ + "/bin/qdtrcd", inst_ + "/lib/libqdtrc.so"}) {
    SCOPED_TRACE(held);
    ASSERT_TRUE(qdtest::exists(held));
    qdtest::held_child holder(holder_, {"open", held, "3221225472", "0", "3"}, base_ + "/ready");
    ASSERT_TRUE(holder.ok());
    const result r = run({});
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_FALSE(has(r.out, "is in use")) << r.out;
    EXPECT_TRUE(has(r.out, "\n\nAn error occurred while backing up " + held + ", 32\n")) << r.out;
    EXPECT_TRUE(has(r.out, "\nUnable to backup the original files.\n")) << r.out;
    EXPECT_EQ(installation(), before);
    unlink((base_ + "/ready").c_str());
  }
}

// updatekit run from the installation is moved aside by the uninstall; a
// backup whose file is missing stands, and the file comes back from it.
TEST_F(Kit, RunningInstalledUpdatekitIsMovedAsideAndAStandingBackupIsKept) {
  lay_out(true);
  pack("new");
  const std::string wyqdd = inst_ + "/bin/wyqdd";
  ASSERT_EQ(rename(wyqdd.c_str(), (wyqdd + ".V11C").c_str()), 0);
  const result in = run({});
  ASSERT_EQ(in.code, 0) << in.out;
  EXPECT_EQ(qdtest::read_file(wyqdd), "new wyqdd\n");
  EXPECT_EQ(qdtest::read_file(wyqdd + ".V11C"), "old wyqdd.exe\n");
  // The installed updatekit is this program itself.
  const std::string kit = inst_ + "/bin/updatekit";
  const std::string self = qdtest::read_file(program_);
  ASSERT_TRUE(qdtest::write_file(kit, self));
  ASSERT_EQ(chmod(kit.c_str(), 0755), 0);
  const result out = run({"-uninstall"}, {}, kit);
  EXPECT_EQ(out.code, 0) << out.out;
  EXPECT_EQ(qdtest::read_file(kit), "old updatekit.exe\n");
  EXPECT_EQ(qdtest::read_file(kit + ".V11D"), self);
  EXPECT_EQ(qdtest::read_file(wyqdd), "old wyqdd.exe\n");
  EXPECT_FALSE(qdtest::exists(wyqdd + ".V11C"));
}

TEST_F(Kit, ArgumentsAndDirectoriesThatEndTheRunEarly) {
  lay_out(true);
  pack("new");
  ASSERT_TRUE(qdtest::write_file(inst_ + "/config/qdcluster.cfg", "qdpa_hb_interval = 1000\n"));
  const tree before = installation();
  struct kase {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int code;
    const char* text;
  };
  const kase cases[] = {
      {{"/HELP"}, {}, 0,
       "\n\nUsage: updatekit <option>\n       One of the following options must be specified.\n"
       "       -updateconfig    (updates configuration files)\n"
       "       -uninstall       (uninstalls the service pack)\n\n"},
      {{"-install"}, {}, 1, "\nAn invalid argument has been specified.\n\n"},
      {{"-uninstall", "x"}, {}, 1, "\nToo many arguments have been specified.\n\n"},
      {{}, {"QD_INSTALL_DIR="}, 1, "Unable to read QD_INSTALL_DIR, 203\n"},
      {{"-uninstall"}, {"SystemRoot="}, 1, "Unable to read SystemRoot directory, 203\n"},
  };
  for (const kase& c : cases) {
    SCOPED_TRACE(c.text);
    const result r = run(c.args, c.env);
    EXPECT_EQ(r.code, c.code) << r.out;
    EXPECT_TRUE(has(r.out, c.text)) << r.out;
    if (!c.env.empty()) {
      EXPECT_TRUE(has(r.out, "\nThe service pack could not be processed.\n\n"));
    }
    EXPECT_EQ(installation(), before);
  }
  // The current directory gone.
  const std::string gone = base_ + "/gone";
  ASSERT_TRUE(qdwin::make_dirs(gone));
  ASSERT_EQ(chdir(gone.c_str()), 0);
  ASSERT_EQ(rmdir(gone.c_str()), 0);
  const result r = run({});
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_TRUE(has(r.out, "Unable to read current directory, 2\n\nThe service pack could not be processed.\n\n"))
      << r.out;
  EXPECT_EQ(installation(), before);
}

// A pack another user could have changed is refused before anything
// moves: a pack file that is a link (to a root-only file outside the
// tree), one that others may write or that is no plain file, a pack
// directory others may write, and one reached through a link.
TEST_F(Kit, APackAnotherUserCouldChangeIsRefused) {
  lay_out(true);
  pack("new");
  const tree before = installation();
  const std::string file = lists(true).bin[0].source;
  const std::string secret = base_ + "/secret";
  ASSERT_TRUE(qdtest::write_file(secret, "root only\n"));
  ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
  const std::string link = base_ + "/sp-link";
  ASSERT_EQ(symlink(sp_.c_str(), link.c_str()), 0);
  struct kase {
    const char* what;
    void (*spoil)(const std::string& file, const std::string& secret, const std::string& dir);
    std::string text;
    std::vector<std::string> env;
  };
  const kase cases[] = {
      {"file is a link",
       [](const std::string& f, const std::string& secret, const std::string&) {
         unlink(f.c_str());
         ASSERT_EQ(symlink(secret.c_str(), f.c_str()), 0);
       },
       "File " + file + " is a symbolic link.\n", {}},
      {"file others may write",
       [](const std::string& f, const std::string&, const std::string&) { ASSERT_EQ(chmod(f.c_str(), 0666), 0); },
       "File " + file + " can be written by another user.\n", {}},
      {"file is a directory",
       [](const std::string& f, const std::string&, const std::string&) {
         unlink(f.c_str());
         ASSERT_EQ(mkdir(f.c_str(), 0755), 0);
       },
       "File " + file + " is not a plain file.\n", {}},
      {"directory others may write",
       [](const std::string&, const std::string&, const std::string& dir) { ASSERT_EQ(chmod(dir.c_str(), 0777), 0); },
       "The service pack directory " + sp_ + " can be written by another user.\n", {}},
      {"directory named through a link", [](const std::string&, const std::string&, const std::string&) {},
       "The service pack directory " + link + " is a symbolic link.\n", {"PWD=" + link}},
  };
  for (const kase& c : cases) {
    SCOPED_TRACE(c.what);
    c.spoil(file, secret, sp_);
    const result r = run({}, c.env);
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_TRUE(has(r.out, c.text)) << r.out;
    EXPECT_TRUE(has(r.out, "Only root or the installing user may own and write the service pack's files.\n") ||
                has(r.out, "Please run updatekit from the service pack's own directory.\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "\nThe service pack has not been installed.\n\n")) << r.out;
    EXPECT_EQ(installation(), before);
    EXPECT_FALSE(has(qdtest::read_file(lists(true).bin[0].file), "root only"));
    // The pack put right again.
    ASSERT_EQ(chmod(sp_.c_str(), 0755), 0);
    rmdir(file.c_str());
    unlink(file.c_str());
    pack("new");
  }
  // Put right, it installs.
  const result r = run({});
  EXPECT_EQ(r.code, 0) << r.out;
}

// The copy itself opens its source the same way: a pack file swapped for
// a link after the check fails its copy with 5, and the run restores.
TEST_F(Kit, TheCopyDoesNotFollowALink) {
  const std::string secret = base_ + "/secret";
  ASSERT_TRUE(qdtest::write_file(secret, "root only\n"));
  const std::string link = sp_ + "/swapped";
  ASSERT_EQ(symlink(secret.c_str(), link.c_str()), 0);
  const std::string to = base_ + "/copy";
  EXPECT_FALSE(updatekit_copy_new_file(link.c_str(), to.c_str()));
  EXPECT_EQ(qdwin::get_last_error(), 5u);
  EXPECT_FALSE(qdtest::exists(to));
  const std::string plain = sp_ + "/plain";
  ASSERT_TRUE(qdtest::write_file(plain, "pack\n"));
  EXPECT_TRUE(updatekit_copy_new_file(plain.c_str(), to.c_str()));
  EXPECT_EQ(qdtest::read_file(to), "pack\n");
}

TEST_F(Kit, UpdateConfigChangesOnlyTheFirstTrueMatch) {
  lay_out(true);
  const std::string cfg = inst_ + "/config/qdcluster.cfg";
  const std::string setting = "qdpa_hb_interval = 1000";
  const std::string changed = "qdpa_hb_interval = 2000";
  struct kase {
    const char* what;
    std::string text, expected;
    const char* message;
  };
  const std::string pad(256 - 10, '#');  // the setting straddles bytes 255 and 256
  const kase cases[] = {
      {"first of two", "a\n" + setting + "\n" + setting + "\n", "a\n" + changed + "\n" + setting + "\n",
       "\nProcessing of the configuration file is complete.\n\n"},
      {"across the block boundary", pad + setting + "\n", pad + changed + "\n",
       "\nProcessing of the configuration file is complete.\n\n"},
      {"10000 is another value", "qdpa_hb_interval = 10000\n" + setting,
       "qdpa_hb_interval = 10000\n" + changed, "\nProcessing of the configuration file is complete.\n\n"},
      {"already 2000", "qdpa_hb_interval = 10000\n" + changed + "\n" + pad,
       "qdpa_hb_interval = 10000\n" + changed + "\n" + pad,
       "The configuration file is up to date.\n\nProcessing of the configuration file is complete.\n\n"},
      {"10000 across the boundary", pad + "qdpa_hb_interval = 10000\n",
       pad + "qdpa_hb_interval = 10000\n", "The configuration file is up to date.\n"},
  };
  for (const kase& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(qdtest::write_file(cfg, c.text));
    const result r = run({"-UpdateConfig"});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_TRUE(has(r.out, c.message)) << r.out;
    EXPECT_EQ(qdtest::read_file(cfg), c.expected);
  }
  unlink(cfg.c_str());
  const result missing = run({"-updateconfig"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_TRUE(has(missing.out, "Unable to open the configuration file, 2\n\nThe configuration file was not updated.\n\n"))
      << missing.out;
}

TEST_F(Kit, ClientRefusesUpdateConfigAndTouchesNothing) {
  lay_out(false);
  ASSERT_TRUE(qdtest::write_file(inst_ + "/config/qdcluster.cfg", "qdpa_hb_interval = 1000\n"));
  const tree before = installation();
  const result r = run({"-updateconfig"});
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_TRUE(has(r.out, "\nThe -updateconfig option is only valid on a cluster server.\n\n"));
  EXPECT_EQ(installation(), before);
}

}  // namespace
