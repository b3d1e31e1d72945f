// The library's trace records, caught by a writer of this program's own:
// the identifier words 0x82UUFF00, the events of each mask and the texts.
#include <gtest/gtest.h>

#include <string>

#include "capture_writer.h"
#include "qdgl_exc.h"
#include "trc.h"
#include "wyrg.h"

namespace {

trc_shared_words g_words{};

bool has(uint32_t hook, uint32_t id, const std::string& text) {
  for (const auto& r : trace_test::records)
    if (r.hook == hook && r.id == id && r.data.find(text) != std::string::npos) return true;
  return false;
}

TEST(WyrgTrace, RecordsOfEachMask) {
  exc_t::be_quiet(true);
  trc_shared = &g_words;
  struct row {
    const char* name;
    uint32_t mask, hook, id;
    const char* text;
  } const rows[] = {
      {"entry", 0x1000, 0x06200000, 0x82010600, ""},
      {"progress", 0x400, 0x06180000, 0x82010600, "Backup quolum.log and *.tmp"},
      {"detail", 0x40000, 0x062C0000, 0x82010600, "GetFileAttributes(C:\\Gone) failed rc = "},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    trace_test::records.clear();
    g_words.events = r.mask;
    const uint32_t rc = wyrg_backup_cluster_hive(L"C:\\Gone", wyrg_backup_quorum_only);
    EXPECT_TRUE(rc == 2 || rc == 3);
    EXPECT_TRUE(has(r.hook, r.id, r.text));
  }
  // Nothing with the masks off.
  trace_test::records.clear();
  g_words.events = 0;
  wyrg_backup_cluster_hive(L"C:\\Gone", wyrg_backup_all);
  EXPECT_TRUE(trace_test::records.empty());
  // The all mode's text; the failure summary of a node without its hive.
  g_words.events = 0x400 | 0x4000;
  wyrg_backup_cluster_hive(L"C:\\Gone", wyrg_backup_all);
  EXPECT_TRUE(has(0x06180000, 0x82010600, "Backup CLUSDB, quolum.log and *.tmp"));
  wyrg_net_hkey node(L"NODEX");
  EXPECT_FALSE(node.is_hive_loaded());
  EXPECT_TRUE(has(0x06220000, 0x82040900, "Cluster hive on node \\\\NODEX not loaded yet"));
  g_words.events = 0;
}

}  // namespace
