// The registry library against real node servers (ntnoded): keys and
// values with their codes, handles across processes, hive files (save,
// load, unload, restore, remote mounts) and the server's faults.
#include "qdwin/registry.h"

#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qdtest.h"
#include "qdwin/errors.h"
#include "qdwin/file.h"
#include "qdwin/node.h"
#include "qdwin/privilege_mask.h"
#include "qdwin/security.h"

namespace {

using namespace qdwin;

const BYTE* bytes(const void* p) { return static_cast<const BYTE*>(p); }

// A node server of the test's own node, started for each case.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    inst_ = instance_dir();
    ASSERT_FALSE(inst_.empty());
    enabled_privileges() = 0;
    start_server();
  }
  void TearDown() override { enabled_privileges() = 0; }

  void start_server(const std::string& program = "", std::vector<std::string> args = {}) {
    std::string ready = inst_ + "/ready." + std::to_string(++starts_);
    std::string p = program.empty() ? qdtest::bin("ntnoded") : qdtest::test_bin(program);
    server_ = std::make_unique<qdtest::held_child>(p, args, ready);
    ASSERT_TRUE(server_->ok());
  }
  void stop_server() { server_.reset(); }

  HKEY create(HKEY root, const char* path) {
    HKEY k = nullptr;
    EXPECT_EQ(RegCreateKeyExA(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), 0) << path;
    return k;
  }
  void set_sz(HKEY k, const char* name, const std::string& v) {
    ASSERT_EQ(RegSetValueExA(k, name, 0, REG_SZ, bytes(v.c_str()), DWORD(v.size() + 1)), 0);
  }
  std::string get_sz(HKEY k, const char* name) {
    char buf[512];
    DWORD size = sizeof buf;
    DWORD type = 0;
    LONG rc = RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
    return rc == 0 ? std::string(buf) : "error " + std::to_string(rc);
  }
  std::string drive_c(const std::string& node_inst, const std::string& rest) {
    std::string d = node_inst + "/drive/C/WINNT/Cluster/MVQD";
    make_dirs(d);
    return d + rest;
  }
  // ntreg query /s of key on this node (or on the node of instance),
  // with the key's own name put as "KEY", so that trees in two places compare.
  std::string query_tree(const std::string& key, const std::string& shown, const std::string& instance = "") {
    std::string file = inst_ + "/tree.out";
    std::vector<std::string> env;
    if (!instance.empty()) env.push_back("QD_INSTANCE_DIR=" + instance);
    int rc = qdtest::run_to_file(qdtest::bin("ntreg"), "ntreg", {"query", key, "/s"}, file, env);
    std::string out = qdtest::read_file(file);
    if (rc != 0) return "ntreg failed: " + out;
    for (size_t at; (at = out.find(shown)) != std::string::npos;) out.replace(at, shown.size(), "KEY");
    return out;
  }
  // ntreg's output (standard output and error) and exit code.
  int ntreg(const std::vector<std::string>& args, std::string* out = nullptr) {
    std::string file = inst_ + "/ntreg.out";
    int rc = qdtest::run_to_file(qdtest::bin("ntreg"), "ntreg", args, file);
    if (out) *out = qdtest::read_file(file);
    return rc;
  }

  std::string inst_;
  std::unique_ptr<qdtest::held_child> server_;
  int starts_ = 0;
};

TEST_F(RegistryTest, KeysAndValuesKeepTheirSpellingAndCompareWithoutCase) {
  HKEY k = nullptr;
  DWORD disp = 0;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Mervox\\MVQD\\WYQD_Client", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &k, &disp), 0);
  EXPECT_EQ(disp, DWORD(REG_CREATED_NEW_KEY));
  set_sz(k, "local_port", "wyqdl3");
  HKEY again = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "software\\MERVOX\\mvqd\\wyqd_client", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &again, &disp), 0);
  EXPECT_EQ(disp, DWORD(REG_OPENED_EXISTING_KEY));
  EXPECT_EQ(get_sz(again, "LOCAL_PORT"), "wyqdl3");

  // Enumeration gives the stored spelling; too little room: 234 and the room needed.
  HKEY mvqd;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Mervox\\MVQD", 0, KEY_READ, &mvqd), 0);
  char name[16];
  DWORD chars = 4;
  EXPECT_EQ(RegEnumKeyExA(mvqd, 0, name, &chars, nullptr, nullptr, nullptr, nullptr), 234);
  EXPECT_EQ(chars, 12u);
  chars = sizeof name;
  ASSERT_EQ(RegEnumKeyExA(mvqd, 0, name, &chars, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_STREQ(name, "WYQD_Client");
  EXPECT_EQ(chars, 11u);
  chars = sizeof name;
  EXPECT_EQ(RegEnumKeyExA(mvqd, 1, name, &chars, nullptr, nullptr, nullptr, nullptr), 259);
  wchar_t wname[16];
  chars = 16;
  ASSERT_EQ(RegEnumKeyExW(mvqd, 0, wname, &chars, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(std::wstring(wname), L"WYQD_Client");

  // A key with subkeys is not deleted; nothing is created directly below the roots.
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Mervox\\MVQD"), 5);
  HKEY bad;
  EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Mervox", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &bad, nullptr), 5);
  EXPECT_EQ(RegCreateKeyExA(HKEY_USERS, "Mervox", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &bad, nullptr), 5);
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Nothing", 0, KEY_READ, &bad), 2);

  // CurrentControlSet is ControlSet001.
  HKEY ccs = create(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\MVQD");
  set_sz(ccs, "ImagePath", "C:\\mvqd.exe");
  HKEY cs1;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\ControlSet001\\Services\\MVQD", 0, KEY_READ, &cs1), 0);
  EXPECT_EQ(get_sz(cs1, "ImagePath"), "C:\\mvqd.exe");

  // A closed handle is bad, and stays bad when more keys are opened.
  ASSERT_EQ(RegCloseKey(again), 0);
  EXPECT_EQ(RegQueryValueExA(again, "local_port", nullptr, nullptr, nullptr, nullptr), 6);
  EXPECT_EQ(RegCloseKey(again), 6);
  for (HKEY h : {k, mvqd, ccs, cs1}) EXPECT_EQ(RegCloseKey(h), 0);
}

// A walk by index 0, 1, 2 ... gives every key and value in order; a change
// between two steps is seen as from the first (index n is the n-th of the
// keys there now).
TEST_F(RegistryTest, WalksByIndexSeeChangesBetweenTheirSteps) {
  HKEY p = create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Walk");
  for (const char* sub : {"d", "b", "a", "c"}) RegCloseKey(create(p, sub));
  auto key_at = [&](DWORD i) {
    char name[32];
    DWORD chars = sizeof name;
    LONG rc = RegEnumKeyExA(p, i, name, &chars, nullptr, nullptr, nullptr, nullptr);
    return rc == 0 ? std::string(name) : "error " + std::to_string(rc);
  };
  auto value_at = [&](DWORD i) {
    char name[32];
    DWORD chars = sizeof name;
    LONG rc = RegEnumValueA(p, i, name, &chars, nullptr, nullptr, nullptr, nullptr);
    return rc == 0 ? std::string(name) : "error " + std::to_string(rc);
  };
  std::vector<std::string> walk;
  for (DWORD i = 0; i < 5; ++i) walk.push_back(key_at(i));
  EXPECT_EQ(walk, (std::vector<std::string>{"a", "b", "c", "d", "error 259"}));
  // Created between steps 0 and 1: step 1 is the new key.
  EXPECT_EQ(key_at(0), "a");
  RegCloseKey(create(p, "ab"));
  EXPECT_EQ(key_at(1), "ab");
  EXPECT_EQ(key_at(2), "b");
  // Deleted between steps 2 and 3: step 3 is the one after the next.
  EXPECT_EQ(RegDeleteKeyA(p, "c"), 0);
  EXPECT_EQ(key_at(3), "d");
  EXPECT_EQ(key_at(4), "error 259");
  // Another key's walk between two steps changes nothing.
  HKEY q = create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Walk2");
  RegCloseKey(create(q, "x"));
  EXPECT_EQ(key_at(0), "a");
  char name[32];
  DWORD chars = sizeof name;
  EXPECT_EQ(RegEnumKeyExA(q, 0, name, &chars, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(key_at(1), "ab");

  for (const char* v : {"v1", "v2", "v3"}) set_sz(p, v, v);
  EXPECT_EQ(value_at(0), "v1");
  EXPECT_EQ(value_at(1), "v2");
  EXPECT_EQ(RegDeleteValueA(p, "v1"), 0);
  EXPECT_EQ(value_at(2), "error 259");
  EXPECT_EQ(value_at(1), "v3");
  set_sz(p, "v2", "again");  // a value set again keeps its place
  EXPECT_EQ(value_at(0), "v2");
  EXPECT_EQ(value_at(1), "v3");
  for (HKEY h : {p, q}) EXPECT_EQ(RegCloseKey(h), 0);
}

TEST_F(RegistryTest, ValueTypesSizesAndLimits) {
  HKEY k = create(HKEY_CURRENT_USER, "Software\\Types");
  uint32_t dw = 0xFFFFFFFFu;
  ASSERT_EQ(RegSetValueExA(k, "dw", 0, REG_DWORD, bytes(&dw), 4), 0);
  const char multi[] = "one\0two\0";
  ASSERT_EQ(RegSetValueExA(k, "multi", 0, REG_MULTI_SZ, bytes(multi), sizeof multi), 0);
  ASSERT_EQ(RegSetValueExW(k, L"wide", 0, REG_SZ, bytes(L"h\u00e9llo"), DWORD(sizeof(L"h\u00e9llo"))), 0);

  // Sizes: no buffer gives 0 and the size; too small 234 and the size.
  DWORD type = 0, size = 0;
  ASSERT_EQ(RegQueryValueExA(k, "multi", nullptr, &type, nullptr, &size), 0);
  EXPECT_EQ(type, DWORD(REG_MULTI_SZ));
  EXPECT_EQ(size, DWORD(sizeof multi));
  char small[4];
  size = sizeof small;
  EXPECT_EQ(RegQueryValueExA(k, "multi", nullptr, nullptr, reinterpret_cast<BYTE*>(small), &size), 234);
  EXPECT_EQ(size, DWORD(sizeof multi));
  // A wide value read narrow is UTF-8; a narrow one read wide is wchar_t.
  EXPECT_EQ(get_sz(k, "wide"), "h\xc3\xa9llo");
  ASSERT_EQ(RegQueryValueExW(k, L"multi", nullptr, &type, nullptr, &size), 0);
  EXPECT_EQ(size, DWORD(9 * sizeof(wchar_t)));
  std::vector<wchar_t> w(9);
  ASSERT_EQ(RegQueryValueExW(k, L"multi", nullptr, &type, reinterpret_cast<BYTE*>(w.data()), &size), 0);
  EXPECT_EQ(std::wstring(w.data(), 9), std::wstring(L"one\0two\0\0", 9));
  uint32_t got = 0;
  size = 4;
  ASSERT_EQ(RegQueryValueExA(k, "dw", nullptr, &type, reinterpret_cast<BYTE*>(&got), &size), 0);
  EXPECT_EQ(got, 0xFFFFFFFFu);
  EXPECT_EQ(RegQueryValueExA(k, "missing", nullptr, nullptr, nullptr, &size), 2);
  EXPECT_EQ(RegDeleteValueA(k, "DW"), 0);
  EXPECT_EQ(RegDeleteValueA(k, "dw"), 2);

  // Limits: 255 characters of a key name, 1 MB of data, 512 deep.
  struct { std::string path; LONG want; } names[] = {
      {std::string(255, 'n'), 0}, {std::string(256, 'n'), 87}};
  for (auto& c : names) {
    HKEY sub;
    EXPECT_EQ(RegCreateKeyExA(k, c.path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr), c.want);
    if (c.want == 0) RegCloseKey(sub);
  }
  std::string mb(1u << 20, 'x');
  EXPECT_EQ(RegSetValueExA(k, "big", 0, REG_BINARY, bytes(mb.data()), DWORD(mb.size())), 0);
  mb += 'x';
  EXPECT_EQ(RegSetValueExA(k, "big", 0, REG_BINARY, bytes(mb.data()), DWORD(mb.size())), 87);
  std::string deep;
  for (int i = 0; i < 511; ++i) deep += (i ? "\\d" : "d");
  HKEY sub;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, deep.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr), 0);
  RegCloseKey(sub);
  EXPECT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, (deep + "\\d\\d").c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &sub, nullptr), 87);

  DWORD subkeys = 0, values = 0, max_data = 0;
  ASSERT_EQ(RegQueryInfoKeyA(k, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr, &max_data,
                             nullptr, nullptr), 0);
  EXPECT_EQ(subkeys, 1u);
  EXPECT_EQ(values, 3u);
  EXPECT_EQ(max_data, 1u << 20);
  RegCloseKey(k);
}

TEST_F(RegistryTest, SecurityIsKeptAsSetPartByPart) {
  HKEY k = create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Secured");
  DWORD size = 0;
  EXPECT_EQ(RegGetKeySecurity(k, OWNER_SECURITY_INFORMATION, nullptr, &size), 122);
  EXPECT_GE(size, 20u);
  // An absolute descriptor with an owner (BUILTIN\Administrators), set as the owner part.
  PSID admins = nullptr;
  ASSERT_TRUE(AllocateAndInitializeSid(&SECURITY_NT_AUTHORITY, 2, SECURITY_BUILTIN_DOMAIN_RID,
                                       DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &admins));
  SECURITY_DESCRIPTOR sd;
  ASSERT_TRUE(InitializeSecurityDescriptor(&sd, 1));
  ASSERT_TRUE(SetSecurityDescriptorOwner(&sd, admins, false));
  ASSERT_EQ(RegSetKeySecurity(k, OWNER_SECURITY_INFORMATION, &sd), 0);
  // A null DACL set afterwards leaves the owner as it was.
  SECURITY_DESCRIPTOR dacl;
  ASSERT_TRUE(InitializeSecurityDescriptor(&dacl, 1));
  ASSERT_TRUE(SetSecurityDescriptorDacl(&dacl, true, nullptr, false));
  ASSERT_EQ(RegSetKeySecurity(k, DACL_SECURITY_INFORMATION, &dacl), 0);
  std::vector<uint8_t> back(256);
  size = DWORD(back.size());
  ASSERT_EQ(RegGetKeySecurity(k, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, back.data(), &size), 0);
  PSID owner = nullptr;
  bool defaulted = false, present = false;
  ACL* acl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorOwner(back.data(), &owner, &defaulted));
  ASSERT_NE(owner, nullptr);
  EXPECT_TRUE(EqualSid(owner, admins));
  ASSERT_TRUE(GetSecurityDescriptorDacl(back.data(), &present, &acl, &defaulted));
  EXPECT_TRUE(present);
  // Kept, never enforced: the key still opens and changes.
  set_sz(k, "v", "1");
  unsigned char bad[20] = {0};
  EXPECT_EQ(RegSetKeySecurity(k, OWNER_SECURITY_INFORMATION, bad), 1338);
  FreeSid(admins);
  RegCloseKey(k);
}

// A child that opens path, creates ready and waits to be killed.
pid_t holder(const std::string& path, const std::string& ready) {
  return qdtest::fork_child([=] {
    HKEY k;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &k) != 0) return 3;
    qdtest::write_file(ready, "");
    for (int i = 0; i < 300; ++i) usleep(100000);
    return 0;
  });
}

void kill_and_reap(pid_t pid) {
  kill(pid, SIGKILL);
  qdtest::wait_child(pid, 10000);
}

// What a copy of the hive file alone holds (no log beside it, as a power
// loss would leave it): the data of value name below any key, or "" when it
// is not there (a text's letters, its UTF-16 zeros dropped); "corrupt" when
// the copy is no whole database.
std::string in_file_alone(const std::string& hive, const std::string& name) {
  const std::string copy = hive + ".alone";
  ::unlink(copy.c_str());
  const std::string bytes = qdtest::read_file(hive);
  if (!qdtest::write_file(copy, bytes)) return "copy failed";
  sqlite3* db = nullptr;
  std::string got;
  if (sqlite3_open_v2(copy.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW &&
        std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, 0))) != "ok")
      got = "corrupt";
    sqlite3_finalize(s);
    if (got.empty() &&
        sqlite3_prepare_v2(db, "SELECT data FROM hive_values WHERE name = ?", -1, &s, nullptr) ==
            SQLITE_OK) {
      sqlite3_bind_text(s, 1, name.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(s) == SQLITE_ROW)
        got.assign(static_cast<const char*>(sqlite3_column_blob(s, 0)), sqlite3_column_bytes(s, 0));
      sqlite3_finalize(s);
    }
  } else {
    got = "corrupt";
  }
  sqlite3_close(db);
  ::unlink(copy.c_str());
  ::unlink((copy + "-wal").c_str());
  std::string text;  // the UTF-16 text of a REG_SZ as its ASCII letters
  for (char c : got)
    if (c != '\0') text += c;
  return text;
}

bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// Commits are logged without a sync, as Windows writes its hives lazily: an
// answered write outlives kill -9 of the server; RegFlushKey, the periodic
// flush (QD_REGISTRY_FLUSH_MS, 1 s) and an unload put it into the file
// itself; a saved or unloaded hive has nothing beside it.
TEST_F(RegistryTest, AnsweredWritesOutliveAKilledServerAndFlushesPutThemInTheFile) {
  const std::string hive = inst_ + "/registry/SOFTWARE";
  HKEY k = create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Durable");
  set_sz(k, "answered", "one");
  RegCloseKey(k);
  stop_server();  // SIGKILL, the write answered a moment ago
  start_server();
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Durable", 0, KEY_ALL_ACCESS, &k), 0);
  EXPECT_EQ(get_sz(k, "answered"), "one");

  // RegFlushKey: the change is in the file alone at once.
  set_sz(k, "flushed", "two");
  ASSERT_EQ(RegFlushKey(k), 0);
  EXPECT_EQ(in_file_alone(hive, "flushed"), "two");
  // Without it, within the flush interval; until then a copy of the file
  // alone is whole (at most the newest changes missing).
  set_sz(k, "later", "three");
  const std::string before = in_file_alone(hive, "later");
  EXPECT_TRUE(before == "" || before == "three") << before;
  EXPECT_TRUE(qdtest::wait_until([&] { return in_file_alone(hive, "later") == "three"; }, 5000));
  // A virtual root flushes nothing and succeeds.
  EXPECT_EQ(RegFlushKey(HKEY_LOCAL_MACHINE), 0);

  // A hive saved while it is written to: a plain whole file.
  enabled_privileges() = PRIVILEGE_BACKUP | PRIVILEGE_RESTORE;
  for (int i = 0; i < 20; ++i) set_sz(k, ("burst" + std::to_string(i)).c_str(), "x");
  const std::string saved = inst_ + "/drive/C/WINNT/Cluster/SAVED";
  make_dirs(inst_ + "/drive/C/WINNT/Cluster");
  ASSERT_EQ(RegSaveKeyA(HKEY_LOCAL_MACHINE, "C:\\WINNT\\Cluster\\SAVED", nullptr), 5);
  HKEY software = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &software), 0);
  ASSERT_EQ(RegSaveKeyA(software, "C:\\WINNT\\Cluster\\SAVED", nullptr), 0);
  RegCloseKey(software);
  EXPECT_FALSE(exists(saved + "-wal"));
  EXPECT_EQ(qdtest::read_file(saved).substr(18, 2), std::string("\x01\x01", 2));
  EXPECT_EQ(in_file_alone(saved, "burst19"), "x");

  // Loaded, written and unloaded: the change in the file, nothing beside it.
  ASSERT_EQ(RegLoadKeyA(HKEY_LOCAL_MACHINE, "Saved", "C:\\WINNT\\Cluster\\SAVED"), 0);
  HKEY loaded = create(HKEY_LOCAL_MACHINE, "Saved\\Durable");
  set_sz(loaded, "mounted", "four");
  RegCloseKey(loaded);
  ASSERT_EQ(RegUnLoadKeyA(HKEY_LOCAL_MACHINE, "Saved"), 0);
  EXPECT_FALSE(exists(saved + "-wal"));
  EXPECT_EQ(qdtest::read_file(saved).substr(18, 2), std::string("\x01\x01", 2));
  EXPECT_EQ(in_file_alone(saved, "mounted"), "four");
  RegCloseKey(k);
}

TEST_F(RegistryTest, MountedHiveUnloadsOnlyWhenNoProcessHoldsAKey) {
  std::string clusdb = drive_c(inst_, "/../CLUSDB");
  enabled_privileges() = PRIVILEGE_BACKUP;
  HKEY seed = create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Seed\\Tallowmere");
  RegCloseKey(seed);
  HKEY from;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Seed", 0, KEY_READ, &from), 0);
  ASSERT_EQ(RegSaveKeyA(from, "C:\\WINNT\\Cluster\\CLUSDB", nullptr), 0);
  RegCloseKey(from);

  EXPECT_EQ(RegLoadKeyA(HKEY_LOCAL_MACHINE, "Cluster", "C:\\WINNT\\Cluster\\CLUSDB"), 1314);
  HKEY backup;
  enabled_privileges() = 0;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", REG_OPTION_BACKUP_RESTORE, KEY_READ, &backup), 1314);
  enabled_privileges() = PRIVILEGE_RESTORE;
  EXPECT_EQ(RegLoadKeyA(HKEY_LOCAL_MACHINE, "Cluster", "C:\\WINNT\\Cluster\\NONE"), 2);
  EXPECT_EQ(RegLoadKeyA(HKEY_LOCAL_MACHINE, "Cluster", "C:\\WINNT\\NoDir\\CLUSDB"), 3);
  EXPECT_EQ(RegLoadKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE", "C:\\WINNT\\Cluster\\CLUSDB"), 5);
  // Files that are no hive are refused and left as they were.
  for (std::string text : {std::string(), std::string("not a hive\n")}) {
    ASSERT_TRUE(qdtest::write_file(inst_ + "/drive/C/WINNT/Cluster/text", text));
    EXPECT_EQ(RegLoadKeyA(HKEY_LOCAL_MACHINE, "Text", "C:\\WINNT\\Cluster\\text"), 1009);
    EXPECT_EQ(qdtest::read_file(inst_ + "/drive/C/WINNT/Cluster/text"), text);
  }
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", REG_OPTION_BACKUP_RESTORE, KEY_READ, &backup), 0);
  RegCloseKey(backup);
  ASSERT_EQ(RegLoadKeyA(HKEY_LOCAL_MACHINE, "Cluster", "C:\\WINNT\\Cluster\\CLUSDB"), 0);
  // Held without sharing: no copy, no second mount.
  EXPECT_FALSE(copy_file(clusdb.c_str(), (clusdb + ".copy").c_str(), false));
  EXPECT_EQ(get_last_error(), 32u);
  EXPECT_EQ(RegLoadKeyA(HKEY_USERS, "Again", "C:\\WINNT\\Cluster\\CLUSDB"), 32);

  std::string ready = inst_ + "/holder.ready";
  pid_t a = holder("Cluster\\Tallowmere", ready);
  ASSERT_TRUE(qdtest::wait_until([&] { return qdtest::exists(ready); }, 10000));
  // A key deleted under the other process's handle: its handle is dead.
  EXPECT_EQ(RegUnLoadKeyA(HKEY_LOCAL_MACHINE, "Cluster"), 5);
  kill_and_reap(a);
  EXPECT_TRUE(qdtest::wait_until([] { return RegUnLoadKeyA(HKEY_LOCAL_MACHINE, "Cluster") == 0; }, 5000));
  EXPECT_EQ(RegUnLoadKeyA(HKEY_LOCAL_MACHINE, "Cluster"), 87);
  enabled_privileges() = 0;
  EXPECT_EQ(RegUnLoadKeyA(HKEY_LOCAL_MACHINE, "Cluster"), 1314);
  EXPECT_TRUE(copy_file(clusdb.c_str(), (clusdb + ".copy").c_str(), false));
}

TEST_F(RegistryTest, KeyDeletedUnderAnotherProcessesHandle) {
  HKEY k = create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Doomed");
  set_sz(k, "v", "1");
  int rc = qdtest::wait_child(qdtest::fork_child([] {
                                return RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Doomed") == 0 ? 0 : 1;
                              }),
                              10000);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(RegQueryValueExA(k, "v", nullptr, nullptr, nullptr, nullptr), 1018);
  EXPECT_EQ(RegSetValueExA(k, "v", 0, REG_SZ, bytes("2"), 2), 1018);
  // A new key of the same name is another key.
  RegCloseKey(create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Doomed"));
  EXPECT_EQ(RegQueryValueExA(k, "v", nullptr, nullptr, nullptr, nullptr), 1018);
  EXPECT_EQ(RegCloseKey(k), 0);
}

TEST_F(RegistryTest, SaveRefusesExistingMountedMissingAndOutsidePaths) {
  HKEY k = create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Saved");
  set_sz(k, "a", "b");
  EXPECT_EQ(RegSaveKeyA(k, "C:\\WINNT\\Cluster\\MVQD\\Cluster.ID", nullptr), 1314);
  enabled_privileges() = PRIVILEGE_BACKUP | PRIVILEGE_RESTORE;
  drive_c(inst_, "");
  struct { const char* file; LONG want; } cases[] = {
      {"C:\\WINNT\\Cluster\\MVQD\\Cluster.ID", 0},
      {"C:\\WINNT\\Cluster\\MVQD\\Cluster.ID", 183},
      {"C:\\WINNT\\Missing\\Cluster.ID", 3},
      {"C:\\..\\..\\Cluster.ID", 161},
      {"C:\\WINNT\\..\\..\\..\\etc\\x", 161},
      {"/etc/ntreg-test", 161},
      {"relative\\file", 161},
  };
  for (auto& c : cases) EXPECT_EQ(RegSaveKeyA(k, c.file, nullptr), c.want) << c.file;
  ASSERT_EQ(RegLoadKeyA(HKEY_LOCAL_MACHINE, "Mounted", "C:\\WINNT\\Cluster\\MVQD\\Cluster.ID"), 0);
  EXPECT_EQ(RegSaveKeyA(k, "C:\\WINNT\\Cluster\\MVQD\\Cluster.ID", nullptr), 32);
  // The saved file is a plain SQLite file, nothing beside it.
  std::string file = inst_ + "/drive/C/WINNT/Cluster/MVQD/Cluster.ID";
  EXPECT_FALSE(qdtest::exists(file + "-journal"));
  RegCloseKey(k);
}

// A tree of every kind of value, below key.
void fill_tree(HKEY key) {
  HKEY sub = nullptr, deeper = nullptr;
  ASSERT_EQ(RegCreateKeyExA(key, "Resources\\{GUID-1}", 0, "cls", 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr), 0);
  ASSERT_EQ(RegCreateKeyExA(key, "resources\\Other", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &deeper, nullptr), 0);
  uint32_t dw = 0xFFFFFFFFu;
  std::string bin(5000, '\0');
  for (size_t i = 0; i < bin.size(); ++i) bin[i] = char(i * 7);
  ASSERT_EQ(RegSetValueExA(sub, "dword", 0, REG_DWORD, bytes(&dw), 4), 0);
  ASSERT_EQ(RegSetValueExA(sub, "empty", 0, REG_MULTI_SZ, bytes("\0"), 1), 0);
  ASSERT_EQ(RegSetValueExA(sub, "binary", 0, REG_BINARY, bytes(bin.data()), DWORD(bin.size())), 0);
  ASSERT_EQ(RegSetValueExA(sub, "list", 0, REG_RESOURCE_LIST, bytes("\x01\x02\x03"), 3), 0);
  ASSERT_EQ(RegSetValueExA(sub, "Name", 0, REG_SZ, bytes("upper"), 6), 0);
  ASSERT_EQ(RegSetValueExA(deeper, "Other", 0, REG_EXPAND_SZ, bytes("%SystemRoot%"), 13), 0);
  ASSERT_EQ(RegSetValueExA(key, "", 0, REG_SZ, bytes("default"), 8), 0);
  RegCloseKey(sub);
  RegCloseKey(deeper);
}

// A second node of the test: its instance directory, its server, and the
// hosts file naming both.
class TwoNodes : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    node3_ = qdtest::node_dir("node3");
    hosts_ = inst_ + "/hosts";
    ASSERT_TRUE(qdtest::write_file(hosts_, "127.0.0.1 NODE1 " + inst_ + "\n127.0.0.3 NODE3 " + node3_ + "\n"));
    ASSERT_TRUE(qdtest::write_file(inst_ + "/hostname", "node1\n"));
    ASSERT_TRUE(qdtest::write_file(node3_ + "/hostname", "NODE3\n"));
    setenv("QD_HOSTS_FILE", hosts_.c_str(), 1);
    node3_server_ = std::make_unique<qdtest::held_child>(qdtest::bin("ntnoded"), std::vector<std::string>{},
                                                         node3_ + "/ready",
                                                         std::vector<std::string>{"QD_INSTANCE_DIR=" + node3_});
    ASSERT_TRUE(node3_server_->ok());
  }
  qdtest::env_guard env_{"QD_HOSTS_FILE"};
  std::string node3_, hosts_;
  std::unique_ptr<qdtest::held_child> node3_server_;
};

TEST_F(TwoNodes, RemoteKeysAndASavedHiveMountedOnAnotherNode) {
  HKEY remote = nullptr;
  ASSERT_EQ(RegConnectRegistryA("\\\\NODE3", HKEY_LOCAL_MACHINE, &remote), 0);
  HKEY own = nullptr;
  EXPECT_EQ(RegConnectRegistryA("\\\\node1", HKEY_LOCAL_MACHINE, &own), 0);
  EXPECT_EQ(own, HKEY_LOCAL_MACHINE);
  EXPECT_EQ(RegConnectRegistryA("\\\\NODE9", HKEY_LOCAL_MACHINE, &own), 53);

  // ntreg writes node 3's registry from node 1; node 3 reads it in other case.
  ASSERT_EQ(ntreg({"add", "\\\\NODE3\\HKLM\\SOFTWARE\\Mervox\\MVQD\\WYQD_Client", "/v", "local_port", "/t",
                   "REG_SZ", "/d", "wyqdl3"}), 0);
  std::string out;
  ASSERT_EQ(qdtest::run_to_file(qdtest::bin("ntreg"), "ntreg",
                                {"query", "HKLM\\software\\MERVOX\\mvqd\\wyqd_client", "/v", "LOCAL_PORT"},
                                inst_ + "/q3.out", {"QD_INSTANCE_DIR=" + node3_}), 0);
  EXPECT_NE(qdtest::read_file(inst_ + "/q3.out").find("local_port    REG_SZ    wyqdl3"), std::string::npos);
  HKEY local;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Mervox", 0, KEY_READ, &local), 2);

  // A tree saved on node 1, copied into node 3's tree, mounted there from node 1.
  enabled_privileges() = PRIVILEGE_BACKUP | PRIVILEGE_RESTORE;
  HKEY tree = create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tree");
  fill_tree(tree);
  drive_c(inst_, "");
  ASSERT_EQ(RegSaveKeyA(tree, "C:\\WINNT\\Cluster\\MVQD\\Cluster.ID", nullptr), 0);
  std::string target = drive_c(node3_, "/Cluster.ID");
  ASSERT_TRUE(copy_file((inst_ + "/drive/C/WINNT/Cluster/MVQD/Cluster.ID").c_str(), target.c_str(), true));
  ASSERT_EQ(RegLoadKeyA(remote, "Tree", "C:\\WINNT\\Cluster\\MVQD\\Cluster.ID"), 0);
  std::string mine = query_tree("HKLM\\SOFTWARE\\Tree", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Tree");
  std::string theirs = query_tree("\\\\NODE3\\HKLM\\Tree", "HKEY_LOCAL_MACHINE\\Tree");
  EXPECT_TRUE(mine == theirs) << mine.substr(0, 400) << "\n---\n" << theirs.substr(0, 400);
  EXPECT_NE(mine.find("dword    REG_DWORD    0xffffffff"), std::string::npos) << mine.substr(0, 400);
  EXPECT_NE(mine.find("empty    REG_MULTI_SZ    \n"), std::string::npos);
  EXPECT_NE(mine.find("list    REG_RESOURCE_LIST    010203"), std::string::npos);
  // Mounted on node 1 as well, under the same name: the same text, byte for byte.
  ASSERT_EQ(RegLoadKeyA(HKEY_LOCAL_MACHINE, "Tree", "C:\\WINNT\\Cluster\\MVQD\\Cluster.ID"), 0);
  std::string a, b;
  ASSERT_EQ(ntreg({"query", "HKLM\\Tree", "/s"}, &a), 0);
  ASSERT_EQ(ntreg({"query", "\\\\NODE3\\HKLM\\Tree", "/s"}, &b), 0);
  EXPECT_TRUE(a == b);
  EXPECT_TRUE(query_tree("HKLM\\Tree", "HKEY_LOCAL_MACHINE\\Tree") == mine);
  ASSERT_EQ(RegUnLoadKeyA(HKEY_LOCAL_MACHINE, "Tree"), 0);
  // The path is mapped as node 3 sees it; it may not leave node 3's tree.
  for (std::string outside : {inst_ + "/drive/C/WINNT/Cluster/MVQD/Cluster.ID",
                              std::string("\\\\NODE1\\C$\\WINNT\\Cluster\\MVQD\\Cluster.ID"),
                              std::string("\\\\NODE3\\C$\\..\\..\\Cluster.ID")})
    EXPECT_EQ(RegLoadKeyA(remote, "Out", outside.c_str()), 161) << outside;
  EXPECT_EQ(RegLoadKeyA(remote, "Other", "\\\\NODE3\\C$\\WINNT\\Cluster\\MVQD\\Cluster.ID"), 32);

  // The file opens in SQLite as it is; no journal beside it.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2((inst_ + "/drive/C/WINNT/Cluster/MVQD/Cluster.ID").c_str(), &db, SQLITE_OPEN_READONLY,
                            nullptr), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM hive_values", -1, &s, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(s, 0), 7);
  sqlite3_finalize(s);
  sqlite3_close(db);
  EXPECT_FALSE(qdtest::exists(target + "-journal"));

  // Node 3's server down: 1722; handles of the old connection are gone.
  node3_server_.reset();
  HKEY k;
  EXPECT_EQ(RegOpenKeyExA(remote, "SOFTWARE", 0, KEY_READ, &k), 1722);
  EXPECT_EQ(RegConnectRegistryA("NODE3", HKEY_LOCAL_MACHINE, &k), 1722);
  RegCloseKey(tree);
}

TEST_F(RegistryTest, RestoreReplacesTheTreeUnlessAnotherHandleIsBelow) {
  enabled_privileges() = PRIVILEGE_BACKUP | PRIVILEGE_RESTORE;
  HKEY src = create(HKEY_LOCAL_MACHINE, "SOFTWARE\\New");
  fill_tree(src);
  drive_c(inst_, "");
  ASSERT_EQ(RegSaveKeyA(src, "C:\\WINNT\\Cluster\\MVQD\\new.hiv", nullptr), 0);
  HKEY dst = create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Old");
  HKEY below = create(dst, "Gone");
  set_sz(dst, "old", "1");
  EXPECT_EQ(RegRestoreKeyA(dst, "C:\\WINNT\\Cluster\\MVQD\\new.hiv", 0), 5);
  EXPECT_EQ(get_sz(dst, "old"), "1");
  ASSERT_EQ(RegRestoreKeyA(dst, "C:\\WINNT\\Cluster\\MVQD\\new.hiv", REG_FORCE_RESTORE), 0);
  EXPECT_EQ(RegQueryValueExA(below, "", nullptr, nullptr, nullptr, nullptr), 1018);
  EXPECT_EQ(RegQueryValueExA(dst, "old", nullptr, nullptr, nullptr, nullptr), 2);
  EXPECT_EQ(get_sz(dst, ""), "default");
  EXPECT_TRUE(query_tree("HKLM\\SOFTWARE\\New", "HKEY_LOCAL_MACHINE\\SOFTWARE\\New") ==
              query_tree("HKLM\\SOFTWARE\\Old", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Old"));
  EXPECT_EQ(RegRestoreKeyA(dst, "C:\\WINNT\\Cluster\\MVQD\\none.hiv", 0), 2);
  for (HKEY h : {src, dst, below}) RegCloseKey(h);
}

TEST_F(RegistryTest, FailedCommitChangesNothing) {
  HKEY k = create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Commit");
  set_sz(k, "v", "before");
  RegCloseKey(k);
  stop_server();
  start_server("ntnoded_paused", {"commit-fails"});
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Commit", 0, KEY_ALL_ACCESS, &k), 0);
  EXPECT_EQ(RegSetValueExA(k, "v", 0, REG_SZ, bytes("after"), 6), 1016);
  EXPECT_EQ(RegDeleteValueA(k, "v"), 1016);
  HKEY sub;
  EXPECT_EQ(RegCreateKeyExA(k, "Sub", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr), 1016);
  EXPECT_EQ(get_sz(k, "v"), "before");
  EXPECT_EQ(RegOpenKeyExA(k, "Sub", 0, KEY_READ, &sub), 2);
  RegCloseKey(k);
}

TEST_F(RegistryTest, KillInsideRestoreLeavesTheOldOrTheNewTreeWhole) {
  enabled_privileges() = PRIVILEGE_BACKUP | PRIVILEGE_RESTORE;
  drive_c(inst_, "");
  HKEY src = create(HKEY_LOCAL_MACHINE, "SOFTWARE\\New");
  fill_tree(src);
  ASSERT_EQ(RegSaveKeyA(src, "C:\\WINNT\\Cluster\\MVQD\\new.hiv", nullptr), 0);
  HKEY old = create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Old");
  for (int i = 0; i < 50; ++i) RegCloseKey(create(old, ("k" + std::to_string(i)).c_str()));
  set_sz(old, "old", "1");
  ASSERT_EQ(RegSaveKeyA(old, "C:\\WINNT\\Cluster\\CLUSDB", nullptr), 0);
  RegCloseKey(old);
  RegCloseKey(src);
  stop_server();

  std::string mark = inst_ + "/in-restore";
  start_server("ntnoded_paused", {"pause", "restore", mark});
  ASSERT_EQ(RegLoadKeyA(HKEY_LOCAL_MACHINE, "Cluster", "C:\\WINNT\\Cluster\\CLUSDB"), 0);
  pid_t child = qdtest::fork_child([] {
    HKEY c;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Cluster", 0, KEY_ALL_ACCESS, &c) != 0) return 1;
    RegRestoreKeyA(c, "C:\\WINNT\\Cluster\\MVQD\\new.hiv", 0);
    return 0;
  });
  ASSERT_TRUE(qdtest::wait_until([&] { return qdtest::exists(mark); }, 10000));
  stop_server();  // kill -9 inside the transaction
  qdtest::wait_child(child, 10000);
  start_server();
  ASSERT_EQ(RegLoadKeyA(HKEY_LOCAL_MACHINE, "Cluster", "C:\\WINNT\\Cluster\\CLUSDB"), 0);
  HKEY c;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Cluster", 0, KEY_READ, &c), 0);
  DWORD subkeys = 0, values = 0;
  ASSERT_EQ(RegQueryInfoKeyA(c, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr, nullptr,
                             nullptr, nullptr), 0);
  EXPECT_EQ(subkeys, 50u);  // the old tree, whole
  EXPECT_EQ(get_sz(c, "old"), "1");
  RegCloseKey(c);
}

TEST_F(RegistryTest, OnlyTheServersUserIsServed) {
  // The node's own permissions: the file system refuses the other user the
  // socket, which is access denied too, not an unavailable server.
  const int denied = qdtest::as_user(qdtest::nobody_uid, [] {
    HKEY k;
    return RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &k);
  });
  if (denied == 125) GTEST_SKIP() << "taking another user needs root";
  EXPECT_EQ(denied, 5);
  // The socket reachable by everyone, so that only the credentials check stops the other user.
  for (const std::string& p : {inst_, inst_ + "/run"}) ASSERT_EQ(chmod(p.c_str(), 0755), 0);
  ASSERT_EQ(chmod((inst_ + "/run/ntnoded.sock").c_str(), 0777), 0);
  int rc = qdtest::as_user(qdtest::nobody_uid, [] {
    HKEY k;
    return RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &k);
  });
  if (rc == 125) GTEST_SKIP() << "taking another user needs root";
  EXPECT_EQ(rc, 5);
  HKEY k;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &k), 0);
}

}  // namespace
