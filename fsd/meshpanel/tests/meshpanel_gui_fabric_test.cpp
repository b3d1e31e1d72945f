// The console's GUI against real switch services: meshwatch on node02 to
// node05 (127.0.0.2 to 127.0.0.5), each in a network namespace of its own
// with a switch manager stand-in sharing one fabric (node05 first, so it is
// switch node 0, which the topology lacks, and node02 to node04 its jacks
// 1 to 3); this process is the console at 127.0.0.6 in a fifth, entered on its main thread before the
// QApplication or any thread exists (so every thread of the console is
// there).  Discovery, Configure, Start Fabric through their sheets, the
// monitored fabric's subtree, an Off-line answered Cancel, the close's
// EndMonitor.  Needs root; skips with the reason otherwise.
//
// With QD_MESHPANEL_SHOTS=<dir> (scripts/meshpanel-shots, under Xvfb) it
// also saves the screen at four moments: the frame monitoring F1, the Start
// Fabric sheet, the tray menu, the French frame.
#include <unistd.h>

#include <QApplication>
#include <QMenu>
#include <QScreen>
#include <QTest>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fsd_node.h"
#include "meshpanel/agent_api.h"
#include "meshpanel/gui/main_frame.h"
#include "meshpanel/gui/pages.h"
#include "netns_cluster.h"
#include "qdtest.h"

extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace {

using namespace meshpanel;
using fsdtest::occurrences;

const char* const kAddresses[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"};
constexpr const char* kConsole = "127.0.0.6";
constexpr int kStartOrder[] = {4, 1, 2, 3};  // members, in the order they join the fabric

// Set up by main before anything else runs.
netns_cluster* g_cluster = nullptr;
std::string g_unavailable;
std::vector<std::unique_ptr<fsdtest::switch_node>> g_nodes;
std::vector<std::unique_ptr<qdtest::held_child>> g_registries;

std::vector<QString> g_boxes;
int record_box(QWidget*, const QString& text, const QString*, int buttons) {
  g_boxes.push_back(text);
  return (buttons & 0xf) == kMbOk ? kIdOk : kIdCancel;
}

// The service log of member k (node0<k+1>).
std::string log(int k) {
  for (const auto& n : g_nodes)
    if (n->address() == kAddresses[k - 1]) return qdtest::read_file(n->instance() + "/log/MESHWTCH.LOG");
  return {};
}

// Waits (running the event loop) until pred holds.
bool spin_until(const std::function<bool()>& pred, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QTest::qWait(20);
  }
  return true;
}

void shot(const std::string& name, QWidget* w) {
  const char* dir = std::getenv("QD_MESHPANEL_SHOTS");
  if (!dir || !*dir) return;
  QTest::qWait(400);
  const std::string path = std::string(dir) + "/" + name + ".png";
  if (QGuiApplication::platformName() == "xcb") {
    const std::string cmd = "import -window root '" + path + "'";
    if (std::system(cmd.c_str()) == 0) return;
  }
  if (w) w->grab().save(QString::fromStdString(path));
}

QTreeWidgetItem* child(QTreeWidgetItem* parent, const QString& text) {
  for (int i = 0; parent && i < parent->childCount(); ++i)
    if (parent->child(i)->text(0) == text) return parent->child(i);
  return nullptr;
}

TEST(ConsoleGuiFabric, DiscoverConfigureStartMonitorAndClose) {
  if (!g_unavailable.empty()) GTEST_SKIP() << g_unavailable;
  message_box_seam() = record_box;
  SetLanguage(kLangEnglish);
  auto frame = std::make_unique<CMainFrame>();
  frame->show();
  CFabricView* tree = frame->tree();
  CFabricDoc* doc = frame->doc();

  // Discovery: F1 of the three adapters 1, the adapters 2 unassigned.
  ASSERT_TRUE(spin_until(
      [&] {
        FabricObject* f = doc->FindFabric("F1");
        return f && f->helloResponses.items.size() == 4 && tree->UnassignedItem()->childCount() == 4;
      },
      15000))
      << "fabrics " << doc->fabrics().size() << " unassigned " << tree->UnassignedItem()->childCount() << "\n"
      << qdtest::read_file(TraceFilePath());
  QTreeWidgetItem* f1 = child(tree->FabricsItem(), "F1");
  ASSERT_TRUE(f1);
  tree->setCurrentItem(f1);
  ASSERT_TRUE(tree->IsCommandEnabled(32778)) << "Configure";

  // Configure, then Start Fabric: node02 [1] primary, node03 [1] backup.
  int sheets = 0;
  dialog_exec_seam() = [&](QDialog* d) {
    auto* s = qobject_cast<CPropertySheet*>(d);
    if (!s) return static_cast<int>(QDialog::Rejected);
    s->show();
    ++sheets;
    if (auto* p = qobject_cast<TopologyPage*>(s->Page(0))) {
      for (int i = 0; i < p->topologies->count(); ++i)
        if (p->topologies->itemText(i).contains("One")) p->topologies->setCurrentIndex(i);
      p->board1->setEditText("SWD1/A");
    } else if (auto* p = qobject_cast<EStartPage*>(s->Page(0))) {
      p->primary->setCurrentIndex(p->primary->findText("node02 [1]", Qt::MatchFixedString));
      p->backup->setCurrentIndex(p->backup->findText("node03 [1]", Qt::MatchFixedString));
      EXPECT_EQ(p->primary->currentText().toLower(), "node02 [1]");
      EXPECT_EQ(p->backup->currentText().toLower(), "node03 [1]");
      shot("start-fabric-sheet", s);
    }
    s->PressOk();
    return s->result();
  };
  tree->OnCommand(32778);
  EXPECT_EQ(sheets, 2) << "Configure and Wiring Instructions";
  FabricObject* f = doc->FindFabric("F1");
  ASSERT_TRUE(f);
  ASSERT_EQ(f->state, kNotActive);
  tree->setCurrentItem(f1);
  tree->OnCommand(32772);
  EXPECT_EQ(sheets, 3);
  auto messages = [&] {
    std::string all;
    for (int r = 0; r < frame->log()->log()->rowCount(); ++r) all += frame->log()->log()->At(r)->text + "\n";
    for (const QString& b : g_boxes) all += "box " + b.toStdString() + "\n";
    return all;
  };
  ASSERT_TRUE(spin_until([&] { return f->state == kActiveMonitored; }, 15000)) << f->state << "\n" << messages();
  EXPECT_EQ(f->startSwitchNode, 1u) << "node02's jack A1";
  EXPECT_GE(occurrences(log(1), "Received Command Packet"), 1u) << "the start went to node02";

  // The monitored fabric: the drawer, its board, the three nodes.
  QTreeWidgetItem* board = child(child(f1, "SWD1"), "SWD1/A");
  ASSERT_TRUE(board);
  ASSERT_TRUE(spin_until([&] { return board->childCount() == 3; }, 5000));
  std::vector<int> images;
  for (int i = 0; i < board->childCount(); ++i) images.push_back(CFabricView::ImageOf(board->child(i)));
  // The switch-manager stand-in gives every node the type word 1.
  EXPECT_EQ(images, (std::vector<int>{10, 10, 10}));
  tree->setCurrentItem(f1);
  EXPECT_EQ(frame->nodes()->model()->rowCount(), 3);
  shot("main-window-monitoring-F1", frame.get());

  // The tray menu (when a tray host runs).
  if (frame->tray()->Enabled()) {
    std::unique_ptr<QMenu> m(frame->tray()->BuildMenu());
    m->popup(frame->geometry().center());
    shot("tray-menu", m.get());
    m->hide();
  }

  // Off-line answered Cancel sends nothing.
  const size_t commands = occurrences(log(1), "Received Command Packet");
  g_boxes.clear();
  tree->setCurrentItem(f1);
  tree->OnCommand(32771);
  ASSERT_EQ(g_boxes.size(), 1u);
  EXPECT_EQ(g_boxes[0], T(61374));
  QTest::qWait(300);
  EXPECT_EQ(occurrences(log(1), "Received Command Packet"), commands);

  // The close says goodbye: node02 removes the console.
  const std::string removed = std::string(kConsole) + " removed from Interested Parties list for adapter 1";
  frame->close();
  EXPECT_TRUE(qdtest::wait_until([&] { return occurrences(log(1), removed) >= 1; }, 5000)) << log(1);
  frame.reset();

  // The French frame (its discovery refused: the process's was used).
  if (std::getenv("QD_MESHPANEL_SHOTS")) {
    SetLanguage(kLangFrench);
    auto french = std::make_unique<CMainFrame>();
    french->show();
    shot("french-ui", french.get());
    french->close();
    SetLanguage(kLangEnglish);
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  setenv("QD_NODE_ADDRESS", kConsole, 1);
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  g_unavailable = netns_cluster::unavailable();
  std::unique_ptr<netns_cluster::thread_in> inside;
  if (g_unavailable.empty()) {
    g_cluster = new netns_cluster;
    std::string error;
    if (!g_cluster->start_loopback_with_localhost({kAddresses, kAddresses + 5}, &error)) g_unavailable = error;
  }
  if (g_unavailable.empty()) {
    const std::string fabric = fsdtest::shared_fabric_dir();
    for (int k : kStartOrder) {
      if (!g_unavailable.empty()) break;
      g_nodes.push_back(std::make_unique<fsdtest::switch_node>(
          "node0" + std::to_string(k + 1), kAddresses[k - 1], fsdtest::switch_node_options{2, fabric, 1000}));
      const fsdtest::switch_node& n = *g_nodes.back();
      g_registries.push_back(std::make_unique<qdtest::held_child>(
          qdtest::bin("ntnoded"), std::vector<std::string>{}, n.instance() + "/ntnoded.ready", n.env()));
      if (!g_registries.back()->ok() || n.install_service(static_cast<uint32_t>(k), "F1") != "" ||
          g_cluster->spawn(k, n.service_argv(100), n.instance() + "/meshwatch.out", false) <= 0 ||
          !qdtest::wait_until([&] { return occurrences(log(k), "Receiving on port 6745. \n") == 1; }, 15000))
        g_unavailable = "node " + std::to_string(k + 1) + " did not start";
    }
    // The console's main thread (and so every thread it starts) in member 5.
    if (g_unavailable.empty()) {
      inside = std::make_unique<netns_cluster::thread_in>(*g_cluster, 5);
      if (!inside->ok()) g_unavailable = "cannot enter the console's namespace";
    }
  }
  static int qt_argc = 1;
  static char name[] = "meshpanel_gui_fabric_test";
  static char* qt_argv[] = {name, nullptr};
  auto* app = new QApplication(qt_argc, qt_argv);
  (void)app;
  const int r = RUN_ALL_TESTS();
  if (g_cluster) g_cluster->stop();
  g_registries.clear();
  std::fflush(nullptr);
  _exit(r);  // the protocol client's workers may still be blocked in their sockets
}
