// depend under the offscreen platform, against a node's registry (ntnoded)
// and service manager (ntsvcd) with svcA depending on svcB, svcB on svcC,
// and the IP service; the drags are QTest's press, moves and release on the
// source list, as the mouse capture delivers them.  The message boxes are
// recorded through the dialog's seam.  Also CListDragCtrl alone: the drop
// just below its own row, the append, a full target, the scroll.
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fsd/depend_dialog.h"
#include "fsd/list_drag_ctrl.h"
#include "qdtest.h"
#include "qdtest_seam.h"
#include "qdwin/node.h"
#include "qdwin/registry.h"
#include "qdwin/svc.h"

// Fontconfig, under Qt's font database, keeps a few blocks for the
// process's life: not ours to free (the leak checker of sanitizer builds).
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace {

using namespace qdwin;
using fsd::CDependDlg;
using fsd::CListDragCtrl;

constexpr int kWaitMs = 10000;

struct shown {
  QString text;
  const char* caption;  // "default" or the caption given
  QString caption_text;
  unsigned type;
};
std::vector<shown> g_shown;
int g_answer = fsd::kIdYes;

int record(QWidget*, const QString& text, const QString* caption, unsigned type) {
  g_shown.push_back({text, caption ? "given" : "default", caption ? *caption : QString(), type});
  return type == fsd::kYesNo ? g_answer : fsd::kIdOk;
}

QApplication* app() {
  static QApplication* a = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    static int argc = 1;
    static char name[] = "depend_test";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return a;
}

int row_of(const CListDragCtrl* list, const QString& service) {
  for (int row = 0; row < list->GetItemCount(); ++row)
    if (list->GetItemText(row, 1) == service) return row;
  return -1;
}

QStringList names(const CListDragCtrl* list, int column = 1) {
  QStringList out;
  for (int row = 0; row < list->GetItemCount(); ++row) out << list->GetItemText(row, column);
  return out;
}

// Drags row of from to the point at (a viewport point of to): press on the
// row, a move beyond the drag distance, a move to the point, the release;
// every event goes to the source's viewport, which holds the mouse.
void drag(CListDragCtrl* from, int row, CListDragCtrl* to, QPoint at) {
  QRect rect = from->visualItemRect(from->topLevelItem(row));
  const QPoint press(8, rect.center().y());
  const QPoint there = from->viewport()->mapFromGlobal(to->viewport()->mapToGlobal(at));
  QTest::mousePress(from->viewport(), Qt::LeftButton, {}, press);
  QTest::mouseMove(from->viewport(), press + QPoint(QApplication::startDragDistance() + 4, 0));
  QTest::mouseMove(from->viewport(), there);
  QTest::mouseRelease(from->viewport(), Qt::LeftButton, {}, there);
}
// A point on the upper part of a row (the drop lands before it), or below
// every row (the drop appends).
QPoint on_row(CListDragCtrl* list, int row) {
  return list->visualItemRect(list->topLevelItem(row)).topLeft() + QPoint(10, 1);
}
QPoint below_rows(CListDragCtrl* list) { return QPoint(10, list->viewport()->height() - 3); }

class DependTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app();
    g_shown.clear();
    g_answer = fsd::kIdYes;
    inst_ = instance_dir();
    registry_ = std::make_unique<qdtest::held_child>(qdtest::bin("ntnoded"), std::vector<std::string>{},
                                                     inst_ + "/ntnoded.ready");
    ASSERT_TRUE(registry_->ok());
    manager_pid_ = qdtest::spawn(qdtest::bin("ntsvcd"), {inst_ + "/ntsvcd.ready"}, {"QD_SVC_TIME_DIVISOR=30"});
    ASSERT_TRUE(qdtest::wait_until([&] { return qdtest::exists(inst_ + "/ntsvcd.ready"); }, kWaitMs));
    scm_ = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(scm_, nullptr);
    create("svcC", "Charlie", nullptr);
    create("svcB", "Bravo", "svcC\0");
    create("svcA", "Alpha", "svcB\0");
    create("MERVOXVR2_IP_0", "MERVOXVR2_IP_0", nullptr);
  }
  void TearDown() override {
    dialog_.reset();
    for (SC_HANDLE h : handles_) CloseServiceHandle(h);
    if (scm_) CloseServiceHandle(scm_);
    if (manager_pid_ > 0) {
      ::kill(manager_pid_, SIGTERM);
      qdtest::wait_child(manager_pid_, 5000);
    }
  }
  void create(const char* name, const char* display, const char* dependencies) {
    SC_HANDLE s = CreateService(scm_, name, display, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, qdtest::test_bin("svcstub").c_str(),
                                nullptr, nullptr, dependencies, nullptr, nullptr);
    ASSERT_NE(s, nullptr) << name << ": " << get_last_error();
    handles_.push_back(s);
  }
  SC_HANDLE open(const char* name) {
    SC_HANDLE s = OpenService(scm_, name, SERVICE_ALL_ACCESS);
    EXPECT_NE(s, nullptr) << name;
    if (s) handles_.push_back(s);
    return s;
  }
  QStringList dependencies(const char* name) {
    QStringList out;
    SC_HANDLE s = open(name);
    if (!s) return out;
    std::vector<uint64_t> buf(4096);
    auto* c = reinterpret_cast<QUERY_SERVICE_CONFIG*>(buf.data());
    DWORD needed = 0;
    EXPECT_TRUE(QueryServiceConfig(s, c, static_cast<DWORD>(buf.size() * 8), &needed));
    for (const char* p = c->lpDependencies; p && *p; p += strlen(p) + 1) out << QString::fromUtf8(p);
    return out;
  }
  CDependDlg* start(const QString& command_line) {
    dialog_ = std::make_unique<CDependDlg>();
    dialog_->Start(command_line);
    dialog_->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(dialog_.get()));
    return dialog_.get();
  }
  // Drags service from the do-not-depend list into the depend list.
  void make_depend(const QString& service) {
    CListDragCtrl* from = dialog_->not_depend_list();
    const int row = row_of(from, service);
    ASSERT_GE(row, 0) << service.toStdString();
    drag(from, row, dialog_->depend_list(), below_rows(dialog_->depend_list()));
    ASSERT_GE(row_of(dialog_->depend_list(), service), 0) << service.toStdString();
  }
  void ok() { QTest::mouseClick(dialog_->ok_button(), Qt::LeftButton); }

  std::string inst_;
  std::unique_ptr<qdtest::held_child> registry_;
  pid_t manager_pid_ = -1;
  SC_HANDLE scm_ = nullptr;
  std::vector<SC_HANDLE> handles_;
  std::unique_ptr<CDependDlg> dialog_;
  qdtest::scoped_os<fsd::depend_os_calls> os_{fsd::depend_os, fsd::depend_reset_os};
};

TEST_F(DependTest, ListsAndPreselection) {
  os_->ShowMessage = record;
  CDependDlg* d = start("/opt/bin/depend -Charlie ");
  EXPECT_EQ(d->windowTitle(), "Dependencies creator.");
  EXPECT_EQ(d->combo()->currentText(), "Charlie");
  QStringList combo;
  for (int i = 0; i < d->combo()->count(); ++i) combo << d->combo()->itemText(i);
  EXPECT_EQ(combo, (QStringList{"Alpha", "Bravo", "Charlie", "MERVOXVR2_IP_0"}));
  // The manager's dependents of svcC: svcB, and svcA through it.
  EXPECT_EQ(names(d->depend_list()), (QStringList{"svcA", "svcB"}));
  EXPECT_EQ(names(d->not_depend_list(), 0), (QStringList{"Charlie", "MERVOXVR2_IP_0"}));
  EXPECT_FALSE(d->depend_list()->IsModified());
  EXPECT_EQ(d->depend_list()->headerItem()->text(0), "Display Name");
  EXPECT_EQ(d->depend_list()->headerItem()->text(1), "Service Name");
  EXPECT_EQ(d->not_depend_list()->columnWidth(0), 250);
  EXPECT_EQ(d->current_service(), "svcC");
  // OK without a change asks nothing.
  ok();
  EXPECT_TRUE(g_shown.empty());

  EXPECT_EQ(start("depend -alpha")->combo()->currentText(), "Alpha");
  EXPECT_EQ(start("depend -Alerter")->combo()->currentText(), "Alpha");  // unknown: the first
  EXPECT_EQ(start("depend")->current_service(), "svcA");
  EXPECT_TRUE(g_shown.empty());
  EXPECT_EQ(fsd::depend_text(10003, 1031), "Möchten Sie die Abhängigkeiten für den Dienst (%s) schreiben?");
}

TEST_F(DependTest, WritesWhatWasMovedAndAsksBeforeASelectionChange) {
  os_->ShowMessage = record;
  SC_HANDLE a = open("svcA");
  ASSERT_TRUE(StartService(a, 0, nullptr)) << get_last_error();
  SERVICE_STATUS st{};
  ASSERT_TRUE(qdtest::wait_until([&] { return QueryServiceStatus(a, &st) && st.dwCurrentState == SERVICE_RUNNING; },
                                 kWaitMs));

  start("depend -MERVOXVR2_IP_0");
  EXPECT_EQ(dialog_->depend_list()->GetItemCount(), 0);
  make_depend("svcA");
  EXPECT_TRUE(dialog_->depend_list()->IsModified());
  ok();
  ASSERT_EQ(g_shown.size(), 2u);
  EXPECT_EQ(g_shown[0].text, "Do you want write the dependencies for the service (MERVOXVR2_IP_0) ?");
  EXPECT_STREQ(g_shown[0].caption, "given");
  EXPECT_EQ(g_shown[0].caption_text, "");
  EXPECT_EQ(g_shown[0].type, unsigned{fsd::kYesNo});
  EXPECT_EQ(g_shown[1].text,
            "The dependency created between MERVOXVR2_IP_0 and svcA won't be effective until the service svcA is "
            "stopped.");
  EXPECT_STREQ(g_shown[1].caption, "default");
  EXPECT_EQ(dependencies("svcA"), (QStringList{"svcB", "MERVOXVR2_IP_0"}));

  // Out again: svcA loses it (34482, it runs), here named twice in two
  // spellings.
  ASSERT_TRUE(ChangeServiceConfig(open("svcA"), SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr,
                                  nullptr, nullptr, "svcB\0MERVOXVR2_IP_0\0mervoxvr2_ip_0\0", nullptr, nullptr,
                                  nullptr));
  g_shown.clear();
  start("depend -MERVOXVR2_IP_0");
  ASSERT_EQ(names(dialog_->depend_list()), QStringList{"svcA"});
  drag(dialog_->depend_list(), 0, dialog_->not_depend_list(), below_rows(dialog_->not_depend_list()));
  ok();
  ASSERT_EQ(g_shown.size(), 2u);
  EXPECT_EQ(g_shown[1].text,
            "The dependency deleted between MERVOXVR2_IP_0 and svcA won't be effective until the service svcA is "
            "stopped.");
  EXPECT_EQ(dependencies("svcA"), QStringList{"svcB"});

  // A changed selection asks; No discards.  Cancel never writes.
  g_shown.clear();
  g_answer = fsd::kIdNo;
  start("depend -Charlie");
  make_depend("MERVOXVR2_IP_0");
  dialog_->combo()->setCurrentIndex(dialog_->combo()->findText("Bravo"));
  ASSERT_EQ(g_shown.size(), 1u);
  EXPECT_EQ(g_shown[0].text, "Do you want write the dependencies for the service (Charlie) ?");
  EXPECT_EQ(dialog_->current_service(), "svcB");
  EXPECT_EQ(names(dialog_->depend_list()), QStringList{"svcA"});
  make_depend("MERVOXVR2_IP_0");
  QTest::mouseClick(dialog_->cancel_button(), Qt::LeftButton);
  EXPECT_EQ(g_shown.size(), 1u);
  EXPECT_TRUE(dependencies("MERVOXVR2_IP_0").isEmpty());
}

TEST_F(DependTest, CyclesAndListsTooLongAreRefusedAndNothingChanges) {
  os_->ShowMessage = record;
  // svcL's list, written in the registry directly, leaves no room for one
  // more name in the list's 8192 bytes.
  create("svcL", "Lima", nullptr);
  std::string list;
  for (int i = 0; i < 546; ++i) list += "ABCDEFGHIJKLMN" + std::string(1, '\0');
  list.push_back('\0');
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\svcL", 0, KEY_ALL_ACCESS, &k), 0);
  ASSERT_EQ(RegSetValueExA(k, "DependOnService", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(list.data()),
                           static_cast<DWORD>(list.size())),
            0);
  RegCloseKey(k);

  start("depend -Alpha");
  make_depend("svcA");  // itself
  make_depend("svcC");  // svcC would depend on svcA, which depends on it
  make_depend("svcL");
  ok();
  ASSERT_EQ(g_shown.size(), 4u);
  EXPECT_EQ(g_shown[1].text, "Service (svcA) could not depend on (svcA) because it create a circular service dependency.");
  EXPECT_EQ(g_shown[2].text, "Service (svcC) could not depend on (svcA) because it create a circular service dependency.");
  EXPECT_EQ(g_shown[3].text,
            "ChangeServiceConfig return an error (GetLastError = 122) when we try to write service (svcL) depend on "
            "(svcA).");
  EXPECT_EQ(dependencies("svcA"), QStringList{"svcB"});
  EXPECT_TRUE(dependencies("svcC").isEmpty());
  EXPECT_EQ(dependencies("svcL").size(), 546);
  // A chain of eight: X1 would depend on X8, which depends on it through
  // six services between them.
  create("X1", "X1", nullptr);
  for (int i = 2; i <= 8; ++i) {
    const std::string below = "X" + std::to_string(i - 1) + std::string(1, '\0');
    create(("X" + std::to_string(i)).c_str(), ("X" + std::to_string(i)).c_str(), below.c_str());
  }
  g_shown.clear();
  start("depend -X8");
  make_depend("X1");
  ok();
  ASSERT_EQ(g_shown.size(), 2u);
  EXPECT_EQ(g_shown[1].text, "Service (X1) could not depend on (X8) because it create a circular service dependency.");
  EXPECT_TRUE(dependencies("X1").isEmpty());
  // The lock went with every refusal.
  SC_LOCK lock = LockServiceDatabase(scm_);
  EXPECT_NE(lock, nullptr) << get_last_error();
  if (lock) UnlockServiceDatabase(lock);
}

// CListDragCtrl alone: two unsorted lists of three columns side by side.
TEST(ListDragCtrlTest, DropsAppendsRefusesAFullTargetAndScrolls) {
  app();
  QWidget window;
  auto* layout = new QHBoxLayout(&window);
  auto* one = new CListDragCtrl(&window);
  auto* two = new CListDragCtrl(&window);
  layout->addWidget(one);
  layout->addWidget(two);
  for (CListDragCtrl* list : {one, two}) list->SetColumns({"Name", "Two", "Three"});
  for (int i = 0; i < 3; ++i) {
    const QString n = QString::number(i);
    int row = one->InsertItem(i, "r" + n);
    one->SetItemText(row, 1, "two" + n);
    one->SetItemText(row, 2, "three" + n);
    two->InsertItem(i, "s" + n);
  }
  window.resize(600, 400);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  one->SetModified(false);
  two->SetModified(false);

  // r0 dropped on r1, just below its own row: nothing moves.
  drag(one, 0, one, on_row(one, 1));
  EXPECT_EQ(names(one, 0), (QStringList{"r0", "r1", "r2"}));
  EXPECT_FALSE(one->IsModified());
  // r1 dropped below the last row of the other list: appended, every column.
  drag(one, 1, two, below_rows(two));
  EXPECT_EQ(names(two, 0), (QStringList{"s0", "s1", "s2", "r1"}));
  EXPECT_EQ(two->GetItemText(3, 1), "two1");
  EXPECT_EQ(two->GetItemText(3, 2), "three1");
  EXPECT_TRUE(one->IsModified());
  EXPECT_TRUE(two->IsModified());
  // r2 dropped on s1: before it.
  drag(one, 1, two, on_row(two, 1));
  EXPECT_EQ(names(two, 0), (QStringList{"s0", "r2", "s1", "s2", "r1"}));
  // A full target refuses before the row leaves its list.
  two->SetMaxRows(5);
  drag(one, 0, two, below_rows(two));
  EXPECT_EQ(names(one, 0), QStringList{"r0"});
  EXPECT_EQ(two->GetItemCount(), 5);

  // A scrolled list scrolls up one row per move over its top visible row.
  two->SetMaxRows(-1);
  for (int i = 0; i < 60; ++i) two->InsertItem(two->GetItemCount(), "t" + QString::number(i));
  QApplication::processEvents();  // the scroll range follows the rows
  two->verticalScrollBar()->setValue(10);
  const int top = two->HitTest(QPoint(1, 1));
  ASSERT_EQ(top, 10);
  QRect rect = one->visualItemRect(one->topLevelItem(0));
  const QPoint press(8, rect.center().y());
  const QPoint over = one->viewport()->mapFromGlobal(two->viewport()->mapToGlobal(on_row(two, top) + QPoint(0, 2)));
  QTest::mousePress(one->viewport(), Qt::LeftButton, {}, press);
  QTest::mouseMove(one->viewport(), press + QPoint(QApplication::startDragDistance() + 4, 0));
  QTest::mouseMove(one->viewport(), over);
  EXPECT_EQ(two->verticalScrollBar()->value(), 9);
  QTest::mouseMove(one->viewport(), over + QPoint(1, 0));
  EXPECT_EQ(two->verticalScrollBar()->value(), 8);
  // ... and down one row per move over its last fully visible row.
  const int height = two->visualItemRect(two->topLevelItem(0)).height();
  const int last = 8 + two->viewport()->height() / height - 1;
  const QPoint under = one->viewport()->mapFromGlobal(two->viewport()->mapToGlobal(on_row(two, last) + QPoint(0, 2)));
  QTest::mouseMove(one->viewport(), under);
  EXPECT_EQ(two->verticalScrollBar()->value(), 9);
  QTest::mouseRelease(one->viewport(), Qt::LeftButton, {}, over);
  EXPECT_EQ(one->GetItemCount(), 0);

  // In a sorted list a row takes its sorted place whatever the row named.
  CListDragCtrl sorted;
  sorted.SetColumns({"Name"});
  sorted.SetSortAscending(true);
  for (const char* t : {"b", "C", "a"}) sorted.InsertItem(0, t);
  EXPECT_EQ(names(&sorted, 0), (QStringList{"a", "b", "C"}));
  EXPECT_EQ(sorted.MoveItem(&sorted, 0, &sorted, -1), 0);
  EXPECT_EQ(names(&sorted, 0), (QStringList{"a", "b", "C"}));
}

}  // namespace
