// The console's GUI under the offscreen platform: the frame with its
// document fed hello responses, command answers and events as the protocol
// client delivers them (the seam's post and send from a worker thread),
// the document's commands recorded by a client of the test's own.  Boxes
// and modal dialogs are answered through their seams.  The node's registry
// (ntnoded) holds the console's settings.
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QHeaderView>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "meshpanel/agent_api.h"
#include "meshpanel/gui/main_frame.h"
#include "meshpanel/gui/pages.h"
#include "meshpanel/meshpanel_os.h"
#include "meshpanel/settings.h"
#include "qdtest.h"
#include "qdtest_seam.h"
#include "qdwin/node.h"

// Runs a console frame inside the test process and plays both of its neighbours, the user and the
// protocol client. The Gui fixture builds a CMainFrame over a Recorder, which logs each command
// and returns a sequence number instead of sending anything. A typical test delivers encoded hello
// packets, issues a command by its number, then sends back an answer carrying the sequence number
// of the latest recorded call and checks fabric state, tree, node list and boxes. The answer has
// to be built after the command, because its number comes from the last entry in the log. Boxes
// and dialogs go through process-wide hooks that SetUp installs before the frame exists, and
// settings and language also outlive a test, so tests that change them mostly put them back.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace {

using namespace meshpanel;

// --- Boxes, dialogs, the client ------------------------------------------------

struct Box {
  QString text, caption;
  // Tells a box opened with a null caption from one opened with an empty caption; both leave
  // caption empty.
  bool has_caption;
  // The low four bits select the set of buttons, so comparisons mask with 0xf first.
  int buttons;
};
std::vector<Box> g_boxes;
// The broadcaster is a detached thread that sends until the process ends,
// after the statics' destructors have run: what it touches is never freed.
std::mutex& g_sent_lock = *new std::mutex;
// Guarded by g_sent_lock, since the sendto replacement appends from another thread while a test
// reads or clears the list.
std::vector<uint32_t>& g_hello_to = *new std::vector<uint32_t>;  // host order, as the broadcaster sent them
// Any box takes the front entry, whichever box it is, so a test fills the queue just before the
// action that should ask. SetUp drops what an earlier test left over.
std::deque<int> g_answers;  // the next boxes' answers (default: OK / Yes)
// Called while a box counts as open, which lets a test do what could happen in the nested loop of
// a real modal box.
std::function<void(const Box&)> g_on_box;

// The box is recorded before the hook runs, and the answer is chosen after it. The hook gets the
// local copy and not the vector's element, because a further box opened from the hook can make
// g_boxes reallocate. Such an inner box also takes its answer from the queue first.
int record_box(QWidget*, const QString& text, const QString* caption, int buttons) {
  Box b{text, caption ? *caption : QString(), caption != nullptr, buttons};
  g_boxes.push_back(b);
  if (g_on_box) g_on_box(b);
  if (!g_answers.empty()) {
    const int a = g_answers.front();
    g_answers.pop_front();
    return a;
  }
  // With nothing queued, an OK box gets OK and every other set gets Yes, so a Yes/No/Cancel
  // question is agreed to by default.
  return (buttons & 0xf) == kMbOk ? kIdOk : kIdYes;
}

// Looks at everything recorded since the last clear. A text matches as a whole or when a line
// break follows it, so the list a box appends is ignored, but a longer text on the same line does
// not match.
bool boxed(const QString& text) {
  for (const Box& b : g_boxes)
    if (b.text == text || b.text.startsWith(text + "\n")) return true;
  return false;
}

// The boxes whose text begins with text (a box may list what it is about
// below it).
int boxes_of(const QString& text) {
  int n = 0;
  for (const Box& b : g_boxes) n += b.text == text || b.text.startsWith(text + "\n");
  return n;
}

// The default values let a command without arguments be recorded from its name alone, as in
// add({"StopFabric"}); add overwrites seq in each case.
struct Call {
  std::string what;
  // The count handed to Fence or UnFence; 0 for the other commands.
  int nodes = 0;
  std::vector<uint32_t> numbers = {};
  uint32_t primary = 0;
  std::string backup = {};
  int seq = 0;
};

// Only the thread calling the commands touches the log. The answering threads receive the window
// pointer and the sequence number by value and stay away from calls, so no lock is needed.
class Recorder final : public FabricClient {
 public:
  // Destroying a std::thread that is still joinable ends the program, so each answering thread is
  // joined here.
  ~Recorder() {
    for (auto& t : answering) t.join();
  }
  std::vector<Call> calls;
  // Null until SetUp has built the frame. An EndMonitor issued before that is recorded but gets no
  // answer.
  MainWindow* window = nullptr;  // EndMonitor is answered there, from a thread
  std::vector<std::thread> answering;
  // Incremented before use, so the first command gets 101. The fixed numbers 5 and 7 that two
  // tests put into their answers therefore match no recorded command.
  int next = 100;
  // The number returned to the caller and the one stored in the log are the same, which is how a
  // test can later answer the right command.
  int add(Call c) {
    c.seq = ++next;
    calls.push_back(c);
    return c.seq;
  }
  int StartFabric(uint16_t, uint32_t, int primary, int, const fsd::Sfd*, const char* backup, int, int) override {
    // A null backup is stored as an empty string, because building a std::string from a null
    // pointer is undefined.
    return add({"StartFabric", 0, {}, static_cast<uint32_t>(primary), backup ? backup : ""});
  }
  // One method serves both directions: a nonzero start is logged as Monitor and 0 as EndMonitor.
  // Only EndMonitor is answered automatically, because the frame waits for that answer while it
  // closes and the test has no chance to send one in between.
  int Monitor(int start, uint16_t, uint32_t, int) override {
    const int seq = add({start ? "Monitor" : "EndMonitor"});
    if (!start && window)
      answering.emplace_back([w = window, seq] {
        fsd::FsdResponse r;
        // The answer's id is the command's id plus one.
        r.id = fsd::kEndMonitor + 1;
        r.Seq = static_cast<uint32_t>(seq);
        std::vector<unsigned char> out(fsd::kFsdResponseSize);
        fsd::encode_fsd_response(r, out.data());
        // The delay makes the answer arrive after Monitor has returned. Sent directly from here,
        // it would reach the window before the caller knew the sequence number it belongs to.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        w->send(kMsgCommandComplete, out.data(), out.size());
      });
    return seq;
  }
  int GetFabricStatus(uint16_t, uint32_t, int) override { return add({"GetFabricStatus"}); }
  int ConfigureFabricName(uint16_t, uint32_t, const char*, int) override { return add({"ConfigureFabricName"}); }
  int StopFabric(uint16_t, uint32_t, int) override { return add({"StopFabric"}); }
  int QuiesceFabric(uint16_t, uint32_t, int) override { return add({"QuiesceFabric"}); }
  int Fence(uint16_t, uint32_t, int, const uint32_t* n, int c) override {
    // Copies the c numbers, since the array belongs to the caller; a count of 0 gives an empty
    // vector.
    return add({"Fence", c, std::vector<uint32_t>(n, n + c)});
  }
  int UnFence(uint16_t, uint32_t, int, const uint32_t* n, int c) override {
    return add({"UnFence", c, std::vector<uint32_t>(n, n + c)});
  }
  // Counts over the whole test, as the log is not cleared in between. A test that issues the same
  // command twice must expect 2.
  int count(const std::string& what) const {
    int n = 0;
    for (const Call& c : calls) n += c.what == what;
    return n;
  }
};

// Built on the first call and kept for the life of the process. The argument count and array are
// static because QApplication keeps referring to them after its constructor returns. The
// environment variable must be set before construction, and the final 0 leaves a platform chosen
// by the caller in place.
QApplication* app() {
  static QApplication* a = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    static int argc = 1;
    static char name[] = "meshpanel_gui_test";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return a;
}

// --- Packets -------------------------------------------------------------------

std::vector<unsigned char> hello(const std::string& computer, uint32_t adapter, const std::string& fabric,
                                 uint32_t snn, uint16_t flags = 0, uint32_t exaddr = 0x7f000002) {
  fsd::HelloResponse h;
  fsd::set_text(h.computername, computer);
  fsd::set_text(h.fabric, fabric);
  h.number = adapter;
  h.snn = snn;
  h.flags = flags;
  h.exaddr = exaddr;
  h.port = 6746;
  h.slot = 3;
  std::vector<unsigned char> out(fsd::kHelloResponseSize);
  fsd::encode_hello_response(h, out.data());
  return out;
}

fsd::NodeEntry node(const std::string& name, uint32_t adapter, uint32_t number, uint32_t role, uint32_t fenced = 0) {
  fsd::NodeEntry e;
  e.type = role;
  e.number = number;
  e.fenced = fenced;
  e.adapternum = adapter;
  e.slotnum = 4;
  e.switchIP = 0x0a000001 + number;
  e.externalIP = 0x7f000002 + number;
  fsd::set_text(e.name, name);
  return e;
}

// The answer of a status-carrying command (id 4 a start, 10 a status query).
std::vector<unsigned char> status_answer(int seq, uint16_t id, const std::string& fabric,
                                         const std::vector<fsd::NodeEntry>& nodes) {
  fsd::FsdResponse r;
  r.id = id;
  r.Seq = static_cast<uint32_t>(seq);
  r.status = fsd::kStatusSuccess;
  // Marks the answer as carrying the status block filled in below; plain_answer leaves this flag
  // out and so brings no node list.
  r.flags = fsd::kResponseHasStatus;
  // Fixed at switch node 1, whatever roles the entries have.
  r.message.primary = 1;
  r.message.completion = 0;
  fsd::set_text(r.message.switchfabric_name, fabric);
  fsd::set_text(r.message.topology_name, "NODE8CHIP1");
  r.message.node_count = static_cast<uint32_t>(nodes.size());
  // One slot is written per entry with no limit here, so a caller must not pass more entries than
  // the message array holds. The largest list in these tests has five.
  for (size_t i = 0; i < nodes.size(); ++i) r.message.nodes[i] = nodes[i];
  std::vector<unsigned char> out(fsd::kFsdResponseSize);
  fsd::encode_fsd_response(r, out.data());
  return out;
}

// For commands whose answer is a bare success, such as the quiesce answered with id 16.
std::vector<unsigned char> plain_answer(int seq, uint16_t id) {
  fsd::FsdResponse r;
  r.id = id;
  r.Seq = static_cast<uint32_t>(seq);
  r.status = fsd::kStatusSuccess;
  std::vector<unsigned char> out(fsd::kFsdResponseSize);
  fsd::encode_fsd_response(r, out.data());
  return out;
}

// --- Fixture -------------------------------------------------------------------

// One registry server for the program; the console's settings start empty.
class Registry : public ::testing::Environment {
 public:
  // Googletest runs this before the first test, so the settings can be read by the time a frame is
  // built. The child stays in server_ until TearDown, because tests in between read and write
  // through it.
  void SetUp() override {
    const std::string ready = qdwin::instance_dir() + "/ntnoded.ready";
    server_ = std::make_unique<qdtest::held_child>(qdtest::bin("ntnoded"), std::vector<std::string>{}, ready);
  }
  void TearDown() override { server_.reset(); }
  std::unique_ptr<qdtest::held_child> server_;
};

// Gives each test a new frame and a new Recorder. The process-wide parts do not start anew: the
// registry's settings, the discovery and the sendto replacement carry over from test to test.
class Gui : public ::testing::Test {
 protected:
  void SetUp() override {
    app();
    SetLanguage(kLangEnglish);
    // Comes before the frame is built, since constructing and showing the frame can already raise
    // a box.
    message_box_seam() = record_box;
    g_boxes.clear();
    g_answers.clear();
    g_on_box = nullptr;
    // A test that expects a dialog installs its own handler. Any other dialog fails the test and
    // is rejected at once, so the run goes on instead of waiting for input.
    dialog_exec_seam() = [](QDialog* d) {
      ADD_FAILURE() << "an unexpected dialog: " << d->windowTitle().toStdString();
      return static_cast<int>(QDialog::Rejected);
    };
    // No hello goes out: the console hears only what the test delivers.
    // (For the process's life: the broadcaster may outlive a test.)
    static auto* os = [] {
      auto* o = new qdtest::scoped_os<meshpanel_os_calls>(meshpanel_os, meshpanel_reset_os);
      (*o)->sendto = [](qdwin::socket_t, const void*, int size, int, const sockaddr_in& to) {
        std::lock_guard<std::mutex> g(g_sent_lock);
        // Network order becomes host order, so the list can be compared with plain constants such
        // as 0x7f000009 for 127.0.0.9.
        g_hello_to.push_back(ntohl(to.sin_addr.s_addr));
        // Reports the whole packet as sent, so the sender sees a success.
        return size;
      };
      return o;
    }();
    (void)os;
    frame_ = std::make_unique<CMainFrame>(&client_);
    // Possible only now, because the seam belongs to the frame just built.
    client_.window = frame_->seam();
    frame_->show();
    g_boxes.clear();  // a second discovery of the process is refused (61301): not this test's
  }
  // Closes before destroying, so the close can issue its EndMonitor commands and receive the
  // answers from Recorder's threads. The limit of 4 s lies below the 5 s a close without answers
  // would take, so a lost answer shows up as a failure and not just as a slow test.
  void TearDown() override {
    const auto begin = std::chrono::steady_clock::now();
    // A test may have closed and released the frame itself; then there is nothing to close here.
    if (frame_) frame_->close();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(4))
        << "the close waits for its EndMonitor answers, not 5 s";
    frame_.reset();
    // Handles events still queued after the frame has gone, before the next test builds its own.
    QApplication::processEvents();
  }

  CFabricDoc* doc() { return frame_->doc(); }
  CFabricView* tree() { return frame_->tree(); }
  // Delivered as the protocol client does, from a thread of its own.
  void send(unsigned msg, const std::vector<unsigned char>& data) {
    // The worker may sit inside the seam's send until the window's thread has handled the message,
    // so this thread keeps running the event loop instead of joining at once. When the helper
    // returns, the message has been dealt with and a test can check the result on its next line.
    std::atomic<bool> done{false};
    std::thread t([&] {
      frame_->seam()->send(msg, data.data(), data.size());
      done = true;
    });
    // Bounded at 500 rounds of at least 2 ms unless the worker finishes sooner. After that the
    // join waits without running the event loop.
    for (int i = 0; i < 500 && !done; ++i) {
      QApplication::processEvents(QEventLoop::AllEvents, 10);
      if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    t.join();
  }
  // Goes straight to the document on the test's own thread, without the seam. Only a pointer is
  // passed, so the packet must have the full hello size.
  void deliver(const std::vector<unsigned char>& hello_packet) { doc()->OnHelloPacket(hello_packet.data()); }
  // Looks at direct children only, compares with case and returns the first match. A null parent
  // gives null, so lookups can be nested and checked once at the end, as in child(child(f1,
  // "SWD1"), "SWD1/A").
  QTreeWidgetItem* child(QTreeWidgetItem* parent, const QString& text) {
    for (int i = 0; parent && i < parent->childCount(); ++i)
      if (parent->child(i)->text(0) == text) return parent->child(i);
    return nullptr;
  }
  QTreeWidgetItem* fabric_item(const std::string& name) {
    return child(tree()->FabricsItem(), QString::fromStdString(name));
  }
  // Selects the item before asking for its menu, and gives an empty string when the item has none.
  // The unique_ptr frees the menu, which the view hands over to its caller.
  std::string popup_of(QTreeWidgetItem* item) {
    tree()->setCurrentItem(item);
    std::unique_ptr<QMenu> m(tree()->ContextMenuFor(item));
    return m ? m->objectName().toStdString() : "";
  }
  // Does not select the item first, unlike popup_of; the test calls that one just before.
  std::vector<std::string> popup_texts(QTreeWidgetItem* item) {
    std::unique_ptr<QMenu> m(tree()->ContextMenuFor(item));
    std::vector<std::string> out;
    if (m)
      for (QAction* a : m->actions()) out.push_back(a->text().toStdString());
    return out;
  }

  // F1 from node02 [1], node03 [1], node04 [1] (snn 0, 1, 2), configured
  // with NODE8CHIP1.TOP through the Configure sheet, and started with
  // node02 [1] primary, node03 [1] backup: state 8.
  void MonitoredF1() {
    // Switch nodes 1 to 3 here are the same numbers as in the status answer below, so each hello
    // and its status entry speak of one node. A failing ASSERT in this helper leaves only the
    // helper; the calling test carries on.
    deliver(hello("node02", 1, "F1", 1));
    deliver(hello("node03", 1, "F1", 2));
    deliver(hello("node04", 1, "F1", 3));
    FabricObject* f = doc()->FindFabric("F1");
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->Configure("NODE8CHIP1.TOP", {"SWD1/A"}, {1}, 0));
    doc()->UpdateFabric(f);
    ASSERT_EQ(f->state, kNotActive);
    // These fields are what the Start Fabric sheet would have filled in. The primary and backup
    // use the form shown to the user, name and adapter in brackets, and the switch node is the
    // primary's.
    f->startFabricName = "F1";
    f->startPrimary = "node02 [1]";
    f->startBackup = "node03 [1]";
    f->startSwitchNode = 1;
    ASSERT_EQ(doc()->Start(f), 0);
    // Answers the start just recorded, so nothing may issue another command between Start and this
    // line. The three roles set here are what the later checks of images and personalities build
    // on.
    send(kMsgCommandComplete, status_answer(client_.calls.back().seq, 4, "F1",
                                            {node("node02", 1, 1, kRolePrimary), node("node03", 1, 2, kRoleBackup),
                                             node("node04", 1, 3, kRoleSecondary)}));
    ASSERT_EQ(f->state, kActiveMonitored);
  }

  // Declared before frame_, so it is destroyed after the frame that holds a pointer to it.
  Recorder client_;
  std::unique_ptr<CMainFrame> frame_;
};

// --- The tree ------------------------------------------------------------------

TEST_F(Gui, TreeFixedItemsFabricImagesTooltipsAndPopups) {
  deliver(hello("node02", 1, "F1", 0));
  deliver(hello("node05", 2, "", kNone));
  QTreeWidgetItem* root = tree()->RootItem();
  ASSERT_TRUE(root);
  EXPECT_EQ(root->text(0), "Tarn Switch resources");
  ASSERT_EQ(root->childCount(), 2);
  EXPECT_EQ(root->child(0)->text(0), "Fabrics");
  EXPECT_EQ(root->child(1)->text(0), "Unassigned nodes");
  QTreeWidgetItem* f1 = fabric_item("F1");
  ASSERT_TRUE(f1);
  EXPECT_EQ(CFabricView::ImageOf(f1), 0) << "not configured";
  EXPECT_EQ(popup_of(f1), "NOT_CONFIGURE");

  FabricObject* f = doc()->FindFabric("F1");
  ASSERT_TRUE(f->Configure("NODE8CHIP1.TOP", {"SWD1/A"}, {1}, 0));
  doc()->UpdateFabric(f);
  ASSERT_EQ(f->state, kNotActive);
  EXPECT_EQ(CFabricView::ImageOf(f1), 1);
  // The tooltip is looked up by position, and an item outside the visible area has no usable
  // rectangle. Scrolling and running the pending events gives it one.
  tree()->scrollToItem(f1);
  QApplication::processEvents();
  EXPECT_EQ(tree()->TooltipAt(tree()->visualItemRect(f1).center()), "Fabric stopped");
  EXPECT_EQ(popup_of(f1), "STOPPED");
  EXPECT_EQ(popup_texts(f1), (std::vector<std::string>{"O&n-line", "&Properties"}));

  QTreeWidgetItem* stray = child(tree()->UnassignedItem(), "node05 [2]");
  ASSERT_TRUE(stray);
  EXPECT_EQ(CFabricView::ImageOf(stray), 14);
  EXPECT_EQ(popup_of(stray), "MisAssign");
  deliver(hello("NODE05", 2, "", kNone));
  EXPECT_EQ(tree()->UnassignedItem()->childCount(), 1) << "names match without case";

  // A pending fabric: no menu; the cursor is busy and the bar moves until
  // the answer.
  f->startFabricName = "F1";
  f->startPrimary = "node02 [1]";
  f->startSwitchNode = 0;
  ASSERT_EQ(doc()->Start(f), 0);
  ASSERT_EQ(f->state, kPending);
  EXPECT_EQ(popup_of(f1), "");
  tree()->setCurrentItem(f1);
  // The busy cursor depends on what lies under the pointer, so the pointer is put on the pending
  // fabric before the check.
  QTest::mouseMove(tree()->viewport(), tree()->visualItemRect(f1).center());
  frame_->CursorCheck();
  EXPECT_EQ(frame_->cursor().shape(), Qt::BusyCursor);
  EXPECT_EQ(qdwin::wait(frame_->busy_event(), 0), qdwin::WAIT_OBJECT_0);
  // The bar moves on a timer, so its position is read, the event loop runs for 150 ms, and a
  // different position shows that it is moving.
  const int before = frame_->progress()->GetPos();
  QTest::qWait(150);
  EXPECT_NE(frame_->progress()->GetPos(), before) << "the bar bounces";
  send(kMsgCommandComplete,
       status_answer(client_.calls.back().seq, 4, "F1", {node("node02", 1, 0, kRolePrimary)}));
  EXPECT_EQ(f->state, kActiveMonitored);
  EXPECT_NE(qdwin::wait(frame_->busy_event(), 0), qdwin::WAIT_OBJECT_0) << "EndBusy cleared it";
  EXPECT_NE(frame_->cursor().shape(), Qt::BusyCursor);
  QTest::qWait(60);
  EXPECT_EQ(frame_->progress()->GetPos(), 0) << "Reset";
}

TEST_F(Gui, OffLineAsksStopOrQuiesceAndCancelSendsNothing) {
  MonitoredF1();
  QTreeWidgetItem* f1 = fabric_item("F1");
  ASSERT_TRUE(f1);
  tree()->setCurrentItem(f1);
  EXPECT_EQ(popup_of(f1), "STARTED");
  // The three parts of this test give the same question its three answers: Cancel sends nothing,
  // No quiesces and Yes stops.
  g_answers = {kIdCancel};
  tree()->OnCommand(32771);
  ASSERT_FALSE(g_boxes.empty());
  EXPECT_EQ(g_boxes.back().text, T(61374));
  EXPECT_EQ(g_boxes.back().buttons & 0xf, kMbYesNoCancel);
  EXPECT_EQ(client_.count("StopFabric") + client_.count("QuiesceFabric"), 0);
  g_answers = {kIdNo};
  tree()->OnCommand(32771);
  EXPECT_EQ(client_.count("QuiesceFabric"), 1);
  FabricObject* f = doc()->FindFabric("F1");
  // The quiesce has to be answered before the fabric can be started again for the third part.
  send(kMsgCommandComplete, plain_answer(client_.calls.back().seq, 16));
  EXPECT_EQ(f->state, kNotActive) << "the quiesce answered";
  // Started again, then Yes: StopFabric.
  f->startPrimary = "node02 [1]";
  ASSERT_EQ(doc()->Start(f), 0);
  send(kMsgCommandComplete, status_answer(client_.calls.back().seq, 4, "F1", {node("node02", 1, 1, kRolePrimary)}));
  ASSERT_EQ(f->state, kActiveMonitored);
  // Looks the item up again by name, since the tree may have rebuilt its items in the meantime.
  tree()->setCurrentItem(fabric_item("F1"));
  g_answers = {kIdYes};
  tree()->OnCommand(32771);
  EXPECT_EQ(client_.count("StopFabric"), 1);
}

// The box of a missing node runs a nested loop in which the fabric goes
// away: the tree stops building on a fabric that is gone.
TEST_F(Gui, AFabricDeletedDuringTheBoxOfItsRefresh) {
  deliver(hello("node02", 1, "F1", 1));
  FabricObject* f = doc()->FindFabric("F1");
  ASSERT_TRUE(f->Configure("NODE8CHIP1.TOP", {"SWD1/A"}, {1}, 0));
  f->startPrimary = "node02 [1]";
  f->startSwitchNode = 1;
  ASSERT_EQ(doc()->Start(f), 0);
  int boxes = 0;
  g_on_box = [&](const Box& b) {
    // The counter goes up only for the box in question. The first such box finds 0 and goes on to
    // the cleanup; a second would raise the counter to 2 and fail the check below. Three cleanup
    // passes without a new hello are enough to age the node out, and its fabric with it.
    if (!b.text.startsWith(T(61271)) || boxes++) return;
    for (int i = 0; i < 3; ++i) doc()->CleanUpHelloResponse();  // the node falls silent meanwhile
  };
  send(kMsgCommandComplete, status_answer(client_.calls.back().seq, 4, "F1", {node("node02", 1, 1, kRolePrimary)}));
  EXPECT_EQ(boxes, 1) << "no box after the fabric went";
  // From here on f points to a fabric that is gone, so the test asks the document by name.
  EXPECT_FALSE(doc()->FindFabric("F1"));
  EXPECT_EQ(tree()->FabricsItem()->childCount(), 0);
}

// An address that gives 0 would end the list early: it is skipped.
TEST_F(Gui, DiscoveryListSkipsAddressesThatGiveZero) {
  // The process has a single discovery, started by its first frame. When an earlier test's frame
  // has ended it, no broadcaster is left to observe.
  if (!frame_->discovering()) GTEST_SKIP() << "this process's discovery ended with an earlier test";
  ASSERT_TRUE(SetDiscoverySettings(120, {"0.0.0.0", "bad", "127.0.0.9"}, {}));
  {
    std::lock_guard<std::mutex> g(g_sent_lock);
    // Emptied before the new settings take effect, so that earlier sends do not count.
    g_hello_to.clear();
  }
  if (!frame_->discovering()) GTEST_SKIP() << "this process's discovery ended with an earlier test";
  ASSERT_EQ(frame_->ChangeDiscoverParameter(), 0);
  EXPECT_TRUE(qdtest::wait_until(
      [] {
        std::lock_guard<std::mutex> g(g_sent_lock);
        return std::find(g_hello_to.begin(), g_hello_to.end(), 0x7f000009u) != g_hello_to.end();
      },
      5000))
      << "the address after 0.0.0.0 is asked";
  // The settings live in the registry and would otherwise reach the next test.
  SetDiscoverySettings(120, {}, {});
}

// TRACE's completion dump: at most the 14 entries the console uses.
TEST_F(Gui, CompletionDumpStopsAtFourteenEntries) {
  if (TraceFilePath().empty()) GTEST_SKIP() << "no trace file: this process's discovery did not start";
  ASSERT_TRUE(WriteProfileInt(kDisplaySection, "TRACE", 1));
  // The dump is called directly and not through a command, so the sequence number 7 need not
  // belong to anything.
  std::vector<unsigned char> r = status_answer(7, 10, "F1", {node("node02", 1, 1, kRolePrimary)});
  fsd::FsdResponse decoded;
  fsd::decode_fsd_response(r.data(), r.size(), &decoded);
  // Only the count is changed, by decoding and encoding again. Passing 100 nodes to status_answer
  // would write past the message's array.
  decoded.message.node_count = 100;
  fsd::encode_fsd_response(decoded, r.data());
  frame_->DumpCompletion(r.data());
  WriteProfileInt(kDisplaySection, "TRACE", 0);
  std::ifstream in(TraceFilePath());
  std::stringstream all;
  all << in.rdbuf();
  const std::string text = all.str();
  size_t entries = 0;
  // Counts over the whole trace file, so the result is right only while nothing else in this
  // process has dumped a completion. Entries are numbered from 0: fourteen of them end at
  // Node[13], which is why Node[14] must be absent while the count is still printed as 100.
  for (size_t at = text.find("Node["); at != std::string::npos; at = text.find("Node[", at + 1)) ++entries;
  EXPECT_EQ(entries, 14u);
  EXPECT_EQ(text.find("Node[14]"), std::string::npos);
  EXPECT_NE(text.find("node_count=100"), std::string::npos);
}

// LANGUAGE 12: the French tables from the program's load, the French help
// file; Help Topics and About through the frame.
TEST_F(Gui, FrenchConsoleItsHelpFileAndTheAboutBox) {
  // The application object below builds a frame of its own, so the fixture's frame goes first.
  // TearDown then finds none.
  frame_->close();
  frame_.reset();
  ASSERT_TRUE(WriteProfileInt(kDisplaySection, "LANGUAGE", 12));
  CMeshpanelApp app;
  // The constructor has read the language by now, so the stored value is reset at once. The object
  // keeps French, and a failure further down cannot leave the setting behind.
  WriteProfileInt(kDisplaySection, "LANGUAGE", 0);
  EXPECT_EQ(app.language(), kLangFrench);
  ASSERT_TRUE(app.InitInstance(&client_));
  // Redirects the automatic EndMonitor answers to the new frame, as the old window is gone.
  client_.window = app.frame()->seam();
  EXPECT_EQ(app.frame()->tree()->RootItem()->text(0), "Ressources du commutateur Tarn");
  const std::string help = app.help_file();
  EXPECT_EQ(help.substr(help.size() - std::string("meshpanel_gui_testF.HLP").size()), "meshpanel_gui_testF.HLP");
  std::vector<std::string> shown;
  // The handler notes each dialog in order, so the first entry must be the help window and the
  // second the About box.
  dialog_exec_seam() = [&](QDialog* d) {
    if (auto* h = qobject_cast<CHelpWindow*>(d)) shown.push_back("help " + h->text().toStdString());
    if (auto* a = qobject_cast<CAboutDlg*>(d))
      shown.push_back("about " + a->version_text->text().toStdString() + " / " + a->copyright_text->text().toStdString());
    return static_cast<int>(QDialog::Accepted);
  };
  app.frame()->OnCommand(57667);
  app.frame()->OnCommand(57664);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_NE(shown[0].find("meshpanel_gui_testF.HLP"), std::string::npos) << shown[0];
  EXPECT_EQ(shown[1], "about Version 1.0 / Copyright 2026 Mervox");
  app.frame()->close();
  SetLanguage(kLangEnglish);
}

TEST_F(Gui, AStoredHelloDelayBelowTenLeavesTheConsoleWithoutDiscovery) {
  // Written directly to the settings, because the options dialog accepts nothing below 10.
  ASSERT_TRUE(WriteProfileInt(kSubnetSection, "HELLO_DELAY", 5));
  EXPECT_EQ(frame_->ChangeDiscoverParameter(), -5);
  EXPECT_TRUE(boxed("Unable to start the discovery process."));
  EXPECT_FALSE(frame_->closing()) << "the console runs on";
  WriteProfileInt(kSubnetSection, "HELLO_DELAY", 120);
}

TEST_F(Gui, AStatusNodeWithoutNameIsNotListed) {
  MonitoredF1();
  tree()->setCurrentItem(fabric_item("F1"));
  // Issues the status query for the selected fabric. The answer below takes that query's sequence
  // number and the matching id 10.
  doc()->RefreshSelection();
  send(kMsgCommandComplete, status_answer(client_.calls.back().seq, 10, "F1",
                                          {node("node02", 1, 1, kRolePrimary), node("", 1, 2, kRoleBackup),
                                           node("node04", 1, 3, kRoleSecondary)}));
  EXPECT_EQ(frame_->nodes()->model()->rowCount(), 2);
  QTreeWidgetItem* board = child(child(fabric_item("F1"), "SWD1"), "SWD1/A");
  ASSERT_TRUE(board);
  EXPECT_EQ(board->childCount(), 2);
}

TEST_F(Gui, MonitoredFabricSubtreeNodeListAndFencing) {
  MonitoredF1();
  QTreeWidgetItem* f1 = fabric_item("F1");
  QTreeWidgetItem* drawer = child(f1, "SWD1");
  ASSERT_TRUE(drawer) << "the drawer";
  QTreeWidgetItem* board = child(drawer, "SWD1/A");
  ASSERT_TRUE(board);
  std::vector<int> images;
  for (int i = 0; i < board->childCount(); ++i) images.push_back(CFabricView::ImageOf(board->child(i)));
  // In node order: 10 for the primary, 9 for the backup and 8 for a secondary.
  EXPECT_EQ(images, (std::vector<int>{10, 9, 8}));
  EXPECT_TRUE(boxed(T(61271))) << "the topology's jacks without a status node";

  // The node list of the fabric: seven columns, the personalities.
  tree()->setCurrentItem(f1);
  CNodeView* list = frame_->nodes();
  ASSERT_EQ(list->model()->columnCount(), 7);
  EXPECT_EQ(list->model()->headerData(2, Qt::Horizontal).toString(), "Personality");
  ASSERT_EQ(list->model()->rowCount(), 3);
  QStringList roles;
  for (int r = 0; r < 3; ++r) roles << list->model()->item(r, 2)->text();
  EXPECT_EQ(roles, (QStringList{"Primary", "Backup", "Secondary"}));
  EXPECT_EQ(list->model()->item(2, 6)->text(), "A3") << "the jack of switch node 3";

  // A fenced fourth node: two secondaries and a fenced one selected.
  FabricObject* f = doc()->FindFabric("F1");
  // The refresh has to come first, since calls.back() must be the query it issues. The lambda
  // fixes that order and still yields the packet as an argument.
  send(kMsgCommandComplete, [&] {
    doc()->RefreshSelection();
    return status_answer(client_.calls.back().seq, 10, "F1",
                         {node("node02", 1, 1, kRolePrimary), node("node03", 1, 2, kRoleBackup),
                          node("node04", 1, 3, kRoleSecondary), node("node05", 1, 4, kRoleSecondary),
                          node("node06", 1, 5, kRoleSecondary, 1)});
  }());
  ASSERT_EQ(f->state, kActiveMonitored);
  ASSERT_EQ(list->model()->rowCount(), 5);
  list->selection()->clearSelection();
  for (int r = 0; r < 5; ++r) {
    const int image = list->model()->item(r, 0)->data(kImageRole).toInt();
    // Image 8 is a secondary and 7 a fenced node, so the rows of node04, node05 and node06 get
    // selected. Fence then receives switch nodes 3 and 4 only; number 5 is already fenced and is
    // left out.
    if (image == 8 || image == 7)
      list->selection()->select(list->model()->index(r, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
  }
  std::unique_ptr<QMenu> m(list->ContextMenuAt(2));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->objectName(), "NODE_LIST");
  list->OnCommand(32771);
  ASSERT_EQ(client_.calls.back().what, "Fence");
  EXPECT_EQ(client_.calls.back().numbers, (std::vector<uint32_t>{3, 4})) << "only the secondaries";

  // The fabrics folder leaves no columns.
  tree()->setCurrentItem(tree()->FabricsItem());
  EXPECT_EQ(list->model()->columnCount(), 0);
}

// A board with more positions than nodes: one box per build and per
// refresh of the subtree, listing every position without a node.
TEST_F(Gui, OneBoxForTheEmptyPositionsOfABoard) {
  g_boxes.clear();
  MonitoredF1();
  FabricObject* f = doc()->FindFabric("F1");
  // The expected list is taken from the loaded topology, in its own order of drawers, boards and
  // jacks. If the unused positions were 4, 5 and 6, the box would have to end in "SNN: 4, 5, 6".
  QStringList empty;
  for (const auto& dr : f->topology.drawers)
    for (const auto& b : dr->boards)
      for (const auto& j : b->jacks)
        if (j->switchNode < 1 || j->switchNode > 3) empty << QString::number(j->switchNode);
  ASSERT_FALSE(empty.isEmpty()) << "the board has more positions than the three nodes";
  const QString listed = "\n\nSNN: " + empty.join(", ");
  ASSERT_EQ(boxes_of(T(61271)), 1);
  EXPECT_TRUE(boxed(T(61271) + listed));
  // A refresh with the same three nodes: one box of the refresh (the
  // subtree built again or updated).
  tree()->setCurrentItem(fabric_item("F1"));
  // Cleared after the selection, so only boxes of the refresh are counted.
  g_boxes.clear();
  send(kMsgCommandComplete, [&] {
    doc()->RefreshSelection();
    return status_answer(client_.calls.back().seq, 10, "F1",
                         {node("node02", 1, 1, kRolePrimary), node("node03", 1, 2, kRoleBackup),
                          node("node04", 1, 3, kRoleSecondary)});
  }());
  ASSERT_EQ(f->state, kActiveMonitored);
  ASSERT_EQ(g_boxes.size(), 1u);
  EXPECT_TRUE(boxed(T(61329) + listed) || boxed(T(61271) + listed)) << g_boxes[0].text.toStdString();
  EXPECT_EQ(child(child(fabric_item("F1"), "SWD1"), "SWD1/A")->childCount(), 3);
}

TEST_F(Gui, UnassignedNodesInvalidSnnAndTheAssignDialog) {
  deliver(hello("node05", 2, "", kNone));
  tree()->setCurrentItem(tree()->UnassignedItem());
  CNodeView* list = frame_->nodes();
  ASSERT_EQ(list->model()->rowCount(), 1);
  EXPECT_EQ(list->model()->columnCount(), 4);
  // The hello carried kNone in place of a switch node number.
  EXPECT_EQ(list->model()->item(0, 1)->text(), "Invalid");
  QTreeWidgetItem* n = child(tree()->UnassignedItem(), "node05 [2]");
  tree()->setCurrentItem(n);
  dialog_exec_seam() = [](QDialog* d) {
    auto* a = qobject_cast<AssignDialog*>(d);
    // ASSERT macros return void and cannot be used in a lambda that returns a value. The handlers
    // therefore use an EXPECT and then leave by hand.
    EXPECT_TRUE(a);
    if (!a) return 0;
    EXPECT_EQ(a->windowTitle(), "Assign fabric name for node05 [2]");
    a->edit->setText("");
    a->accept();  // the name it has: refused
    EXPECT_TRUE(boxed(T(61249)));
    a->edit->setText("F9");
    a->accept();
    return a->result();
  };
  tree()->OnCommand(32779);
  EXPECT_EQ(client_.count("ConfigureFabricName"), 1);
}

// --- Sheets --------------------------------------------------------------------

TEST_F(Gui, ConfigureSheetChecksBoardNamesThenShowsWiring) {
  deliver(hello("node02", 1, "F1", 0));
  tree()->setCurrentItem(fabric_item("F1"));
  int sheets = 0;
  // One handler serves both sheets, and the counter tells them apart: the first call is Configure,
  // the second the wiring text that follows an accepted configuration.
  dialog_exec_seam() = [&](QDialog* d) {
    auto* s = qobject_cast<CPropertySheet*>(d);
    EXPECT_TRUE(s);
    if (!s) return 0;
    // The hook replaces the modal run, which would have shown the sheet. Without this the
    // visibility checks below would mean nothing.
    s->show();
    ++sheets;
    if (sheets == 2) {
      EXPECT_EQ(s->windowTitle(), "Wiring Instructions");
      auto* w = static_cast<InstructionPage*>(s->Page(0));
      EXPECT_TRUE(w->text->toPlainText().startsWith("Instructions for connecting the switch boards:"));
      s->PressOk();
      return s->result();
    }
    EXPECT_EQ(s->windowTitle(), "Configure");
    auto* p = static_cast<TopologyPage*>(s->Page(0));
    // The loop sorts each topology by whether its label contains "One". An index left at -1 means
    // that kind is missing.
    int two = -1, one = -1;
    for (int i = 0; i < p->topologies->count(); ++i)
      (p->topologies->itemText(i).contains("One") ? one : two) = i;
    EXPECT_GE(one, 0);
    EXPECT_GE(two, 0);
    p->topologies->setCurrentIndex(two);
    EXPECT_FALSE(p->board2->isHidden());
    p->topologies->setCurrentIndex(one);
    EXPECT_TRUE(p->board2->isHidden()) << "a one-board topology hides board 2";
    // Each name breaks one rule: a wrong ending, nothing before the ending, and 31 letters plus
    // "/A", which makes 33 characters against a limit of 32. After each refusal the sheet must
    // still be open with exactly one box shown.
    const struct {
      QString name;
      QString box;
      bool caption;
    } cases[] = {{"SWD1/C", "The Switch Board Name must end with /A or /B.", true},
                 {"/A", T(61273), true},
                 {QString(31, 'D') + "/A", "Please enter no more than 32 characters.", false}};
    for (const auto& c : cases) {
      g_boxes.clear();
      p->board1->setEditText(c.name);
      s->PressOk();
      EXPECT_TRUE(s->isVisible()) << c.name.toStdString();
      EXPECT_EQ(g_boxes.size(), 1u) << c.name.toStdString();
      if (g_boxes.empty()) continue;
      EXPECT_EQ(g_boxes[0].text, c.box);
      EXPECT_EQ(g_boxes[0].has_caption, c.caption);
    }
    p->board1->setEditText("SWD1/A");
    s->PressOk();
    return s->result();
  };
  tree()->OnCommand(32778);
  EXPECT_EQ(sheets, 2);
  EXPECT_EQ(doc()->FindFabric("F1")->state, kNotActive);
}

TEST_F(Gui, StartSheetSameNodeQuestionThenStartFabric) {
  deliver(hello("node02", 1, "F1", 0));
  // A second adapter on node02 makes it possible to choose different adapters for primary and
  // backup on one node, which is what triggers the question.
  deliver(hello("node02", 2, "F1", 5));
  deliver(hello("node03", 1, "F1", 1));
  FabricObject* f = doc()->FindFabric("F1");
  ASSERT_TRUE(f->Configure("NODE8CHIP1.TOP", {"SWD1/A"}, {1}, 0));
  doc()->UpdateFabric(f);
  tree()->setCurrentItem(fabric_item("F1"));
  dialog_exec_seam() = [&](QDialog* d) {
    auto* s = qobject_cast<CPropertySheet*>(d);
    if (!s) return 0;
    s->show();
    EXPECT_EQ(s->windowTitle(), "Start Fabric");
    auto* p = static_cast<EStartPage*>(s->Page(0));
    p->primary->setCurrentIndex(p->primary->findText("node02 [1]"));
    p->backup->setCurrentIndex(p->backup->findText("node02 [2]"));
    // Queued for the question of the next OK. The second OK chooses node03, so nothing is asked
    // and the sheet closes.
    g_answers = {kIdNo};
    s->PressOk();
    EXPECT_TRUE(s->isVisible()) << "No keeps the page";
    EXPECT_TRUE(boxed("Are you sure that you want the primary and the backup on the same node?"));
    p->backup->setCurrentIndex(p->backup->findText("node03 [1]"));
    s->PressOk();
    return s->result();
  };
  tree()->OnCommand(32772);
  ASSERT_EQ(client_.count("StartFabric"), 1);
  // The client gets the bare computer name, without the adapter number shown in the list.
  EXPECT_EQ(client_.calls.back().backup, "node03");
  EXPECT_EQ(f->state, kPending);
}

TEST_F(Gui, SheetOfAFabricThatWentAwayClosesWithoutStarting) {
  deliver(hello("node02", 1, "F1", 0));
  FabricObject* f = doc()->FindFabric("F1");
  ASSERT_TRUE(f->Configure("NODE8CHIP1.TOP", {"SWD1/A"}, {1}, 0));
  doc()->UpdateFabric(f);
  // The sheet is given the fabric's name, so it can find out later that the fabric no longer
  // exists.
  FabricPropertySheet sheet(TF(61288, {"F1"}), doc(), "F1");
  ASSERT_EQ(sheet.PageCount(), 3);
  EXPECT_EQ(sheet.windowTitle(), "F1 Properties");
  sheet.show();
  // The fabric's nodes stop: the cleanup ages them out.
  doc()->CleanUpHelloResponse();
  doc()->CleanUpHelloResponse();
  doc()->CleanUpHelloResponse();
  ASSERT_FALSE(doc()->FindFabric("F1"));
  // Changing the page makes the sheet look for its fabric. It finds none, says so and finishes
  // without any command reaching the client.
  sheet.SetActivePage(1);
  EXPECT_TRUE(boxed(T(61275)));
  EXPECT_EQ(sheet.result(), kSheetFinished);
  EXPECT_FALSE(sheet.isVisible());
  EXPECT_EQ(client_.calls.size(), 0u);
}

// --- Message log ---------------------------------------------------------------

TEST_F(Gui, MessageLogFiltersByTheSelectedFabric) {
  MonitoredF1();
  deliver(hello("node07", 1, "F2", 0));
  CCommandView* log = frame_->log();
  // The order of these three messages is checked at the end. Filtering by F1 has to hide the
  // first, keep the second because it belongs to no fabric, and keep the third.
  doc()->Message(61336, "test", 1, "of F2", 0, "F2", kMsgEventType, -1);
  doc()->Message(61336, "test", 1, "of nobody", 0, "", kMsgEventType, -1);
  doc()->Message(61336, "test", 1, "of F1", 0, "F1", kMsgSent, -1);
  frame_->OnCommand(32785);
  EXPECT_EQ(CommandViewType(), 1u);
  QTreeWidgetItem* n = child(child(child(fabric_item("F1"), "SWD1"), "SWD1/A"), "node04 [1]");
  ASSERT_TRUE(n);
  tree()->setCurrentItem(n);
  // The selected item is a node two levels below the drawer, yet the filter is the fabric it
  // belongs to.
  EXPECT_EQ(log->FilterFabric(), "F1");
  for (int r = 0; r < log->log()->rowCount(); ++r) {
    const CMessage* m = log->log()->At(r);
    EXPECT_TRUE(m->fabric.empty() || m->fabric == "F1") << m->fabric << " " << m->text;
  }
  frame_->OnCommand(32786);
  EXPECT_EQ(CommandViewType(), 0u);
  // With the filter off, the view shows as many rows as the log keeps, so filtering hides messages
  // but does not discard them.
  ASSERT_EQ(static_cast<size_t>(log->log()->rowCount()), log->KeptCount());
  const int last = log->log()->rowCount() - 1;
  EXPECT_NE(log->log()->At(last)->text.find("of F1"), std::string::npos) << "arrival order";
  EXPECT_NE(log->log()->At(last - 2)->text.find("of F2"), std::string::npos);
  log->scrollTo(log->log()->index(last - 1, 0));
  QApplication::processEvents();
  EXPECT_EQ(log->TooltipAt(log->visualRect(log->log()->index(last - 1, 0)).center()), "Events");
}

// --- Discovery, options, results -----------------------------------------------

TEST_F(Gui, SilentDiscoveryOpensOptionsInFirstUseMode) {
  WriteProfileInt(kSubnetSection, "NB_IP_SUBNET", 0);
  WriteProfileInt(kSubnetSection, "NB_HOSTNAME_SUBNET", 0);
  int shown = 0;
  // Both dialogs come through this one handler, nested: OnAddIp opens the address dialog while the
  // options dialog is still being handled.
  dialog_exec_seam() = [&](QDialog* d) {
    auto* o = qobject_cast<COptionsDlg*>(d);
    if (!o) {  // the address dialog
      auto* ip = qobject_cast<DialogAddIP*>(d);
      EXPECT_TRUE(ip);
      if (!ip) return 0;
      // The first address is refused with a box and the dialog stays usable, so the second can be
      // entered in the same run.
      ip->SetAddress("127.0.0.1");
      ip->accept();
      EXPECT_TRUE(boxed(T(61260)));
      ip->SetAddress("127.0.0.2");
      ip->accept();
      return ip->result();
    }
    ++shown;
    o->show();
    EXPECT_FALSE(o->cancel->isEnabled()) << "first use";
    o->OnAddIp();
    EXPECT_EQ(o->list->topLevelItemCount(), 1);
    o->OnAddIp();
    EXPECT_TRUE(boxed(T(61262))) << "a listed address";
    // 9 lies just below the accepted range and 10 is its lowest value.
    o->interval_edit->setText("9");
    o->accept();
    EXPECT_TRUE(boxed("Please enter an integer between 10 and 3600."));
    o->interval_edit->setText("10");
    o->accept();
    return o->result();
  };
  // A second expiry while the box is open does nothing.
  g_on_box = [&](const Box& b) {
    // Fires the timer again from inside the box it opened. If the frame did not ignore it, this
    // hook would open the box again without end.
    if (b.text == T(61300)) frame_->OnTimer(kTimerHelloTimeout);
  };
  frame_->OnTimer(kTimerHelloTimeout);
  EXPECT_EQ(shown, 1);
  EXPECT_EQ(g_boxes.front().text, T(61300));
  EXPECT_EQ(HelloDelay(), 10u);
  EXPECT_EQ(IpSubnets(), (std::vector<std::string>{"127.0.0.2"}));
}

TEST_F(Gui, ResultCodesOfEventsAndTheDocument) {
  struct {
    int code;
    std::string primary;
    QString text;
  } cases[] = {{7, "", "An unknown error 7 has occur."}, {16, "", T(62003)}};
  for (const auto& c : cases) {
    g_boxes.clear();
    doc()->ReportResult(c.code, "F1", c.primary);
    ASSERT_EQ(g_boxes.size(), 1u);
    EXPECT_EQ(g_boxes[0].text, c.text);
    EXPECT_EQ(g_boxes[0].caption, AppTitle());
  }
}

TEST_F(Gui, EventSocketFailureClosesTheConsole) {
  frame_->seam()->post(kMsgEventSocketLost);
  // A posted message is handled only when the event loop runs, which this wait does.
  QTest::qWait(50);
  EXPECT_TRUE(boxed(T(61383)));
  EXPECT_TRUE(frame_->closing());
  // A completion after the close is dropped at once.
  std::vector<unsigned char> late = plain_answer(5, 16);
  // Called from the test's own thread, without the helper that keeps the event loop running, so it
  // must return by itself.
  frame_->seam()->send(kMsgCommandComplete, late.data(), late.size());
}

TEST_F(Gui, ListStylesAreStoredAsTheirBits) {
  const struct {
    int command;
    uint32_t bits;
    bool details;
  } cases[] = {{59409, 272, false}, {59408, 274, false}, {59410, 19, false}, {59411, 17, true}};
  for (const auto& c : cases) {
    frame_->OnCommand(c.command);
    EXPECT_EQ(NodeViewType(), c.bits) << c.command;
    EXPECT_EQ(frame_->nodes()->current() == frame_->nodes()->details(), c.details) << c.command;
    EXPECT_TRUE(frame_->IsCommandChecked(c.command));
    EXPECT_EQ(frame_->IsCommandEnabled(59412), c.bits == 272 || c.bits == 274) << "Arrange Icons";
  }
}

TEST_F(Gui, NoTrayHostLeavesTheTrayDisabled) {
  EXPECT_FALSE(QSystemTrayIcon::isSystemTrayAvailable()) << "offscreen: no tray host";
  EXPECT_FALSE(frame_->tray()->Enabled());
  frame_->OnCommand(32784);
  EXPECT_FALSE(frame_->isVisible()) << "Hide";
  EXPECT_TRUE(frame_->IsCommandEnabled(32780));
  frame_->OnCommand(32780);
  EXPECT_TRUE(frame_->isVisible()) << "Open";
}

TEST_F(Gui, RefreshGreyedUntilTheBroadcasterTakesTheWakeUp) {
  EXPECT_TRUE(frame_->IsCommandEnabled(32788));
  frame_->OnCommand(32788);
  EXPECT_FALSE(frame_->IsCommandEnabled(32788)) << "a wake-up waits";
  // Asked twice on purpose. If the check itself took the waiting wake-up, the first call would
  // consume it and the second would find the command enabled.
  EXPECT_FALSE(frame_->IsCommandEnabled(32788)) << "the test did not take it";
  // The test stands in for the broadcaster. This wait takes the wake-up, and the command becomes
  // available again.
  EXPECT_EQ(qdwin::wait(frame_->wake_event(), 0), qdwin::WAIT_OBJECT_0);  // the broadcaster's take
  EXPECT_TRUE(frame_->IsCommandEnabled(32788));
}

// --- Pieces --------------------------------------------------------------------

TEST(GuiPieces, ProgressBounceAndBands) {
  app();
  CGradientProgressCtrl bar;
  bar.SetRange(0, 1000);
  bar.SetPos(990);
  bar.SetStep(10);
  bar.Bounce();
  // 990 plus 10 reaches the end of the range, so the step turns to -10 and the position becomes
  // 980.
  EXPECT_EQ(bar.GetPos(), 980);
  EXPECT_EQ(bar.GetStep(), -10);
  EXPECT_EQ(GradientBands(QColor(10, 20, 30), QColor(10, 20, 30)), 0);
  // The number of bands is the largest difference of a colour channel: red differs by 40, green by
  // 20 and blue by 0, which gives 40.
  EXPECT_EQ(GradientBands(QColor(10, 20, 30), QColor(50, 0, 30)), 40);
  bar.resize(100, 10);
  bar.SetPos(500);
  QImage shot = bar.grab().toImage();
  // Position 500 of 1000 fills about 50 of the 100 pixels, so the last column still shows the
  // background.
  EXPECT_EQ(shot.pixelColor(99, 5), bar.background) << "beyond the filled half";
  bar.Reset();
  EXPECT_EQ(bar.GetPos(), 0);
  EXPECT_GT(bar.GetStep(), 0);
}

TEST(GuiPieces, BoardPageEndsAndLinkStates) {
  app();
  SetLanguage(kLangEnglish);
  BoardPage page;
  auto link = std::make_unique<LinkTopology>();
  link->board = 1;
  link->port = 7;
  link->boardName = "SWD1/A";
  link->jackLabel = "A8";
  link->otherBoard = 15;
  link->otherPort = 3;
  link->otherBoardName = "SWD1/B";
  link->otherJackLabel = "B4";
  page.links.push_back(std::move(link));
  // The board numbers in the record are 100000 above those of the link, so 100015 port 3 is the
  // link's far end and 100001 port 7 its near end. The row must therefore start with the names of
  // the far end.
  page.linkStates[0] = {1, 100015, 3, 100001, 7, 1};
  page.linkStates[1] = {0, 100015, 3, 100001, 7, 1};
  // Builds the rows, so links and states have to be in place before it.
  page.OnInitDialog();
  ASSERT_EQ(page.list->topLevelItemCount(), 1) << "the record of valid 0 adds no row";
  QTreeWidgetItem* row = page.list->topLevelItem(0);
  EXPECT_EQ(row->text(0), "SWD1/B");
  EXPECT_EQ(row->text(1), "B4");
  EXPECT_EQ(row->text(2), "SWD1/A");
  EXPECT_EQ(row->text(4), "LINK_OPERATIONAL");
  QString b, j;
  // No link has this end, so the raw numbers stand in for the names.
  page.EndNames(100020, 9, &b, &j);
  EXPECT_EQ(b, "Board (100020)");
  EXPECT_EQ(j, "Port (9)");
}

TEST(GuiPieces, HelpFileNamesLanguagesAndLocales) {
  EXPECT_EQ(CMeshpanelApp::HelpFileName("/opt/bin/meshpanel", kLangFrench), "/opt/bin/meshpanelF.HLP");
  // An extension is cut off before .HLP is added, and English adds no letter. The next case has a
  // dot in a folder name, which must not be taken for an extension.
  EXPECT_EQ(CMeshpanelApp::HelpFileName("/opt/bin/console.exe", kLangEnglish), "/opt/bin/console.HLP");
  EXPECT_EQ(CMeshpanelApp::HelpFileName("/opt/b.d/meshpanel", kLangGerman), "/opt/b.d/meshpanelG.HLP");
  app();
  SetLanguage(kLangFrench);
  EXPECT_EQ(T(61219), "Nœuds non attribués");
  EXPECT_EQ(RT(33, 32776), "&Options...");
  SetLanguage(kLangEnglish);
  // A locale list without the six languages: only "Default".
  auto saved = installed_locales_seam();
  installed_locales_seam() = [] { return std::vector<uint32_t>{0x0413, 0x0416}; };
  {
    COptionsDlg o(nullptr, COptionsDlg::kNormal);
    o.Open();
    ASSERT_EQ(o.language->count(), 1);
    EXPECT_EQ(o.language->itemText(0), "Default");
  }
  // 0x040c and 0x080c are two locales of the same language, French. With German, English and the
  // "Default" entry that makes four.
  installed_locales_seam() = [] { return std::vector<uint32_t>{0x0407, 0x0409, 0x040c, 0x080c}; };
  {
    COptionsDlg o(nullptr, COptionsDlg::kNormal);
    o.Open();
    EXPECT_EQ(o.language->count(), 4) << "French once";
  }
  installed_locales_seam() = saved;
}

::testing::Environment* const g_registry = ::testing::AddGlobalTestEnvironment(new Registry);

}  // namespace
