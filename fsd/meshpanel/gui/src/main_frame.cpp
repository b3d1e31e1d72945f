// CMainFrame, its seam, the tray icon, the About box, the help window and
// the application.
#include "meshpanel/gui/main_frame.h"

#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QDialogButtonBox>
#include <QFile>
#include <QHBoxLayout>
#include <QLibraryInfo>
#include <QMenuBar>
#include <QSocketNotifier>
#include <QThread>
#include <QStatusBar>
#include <QTextBrowser>
#include <QTranslator>
#include <QVBoxLayout>
#include <QWindowStateChangeEvent>
#include <chrono>
#include <cstring>

#include "meshpanel/agent_api.h"
#include "meshpanel/gui/pages.h"
#include "meshpanel/meshpanel_os.h"
#include "meshpanel/settings.h"

#ifndef MESHPANEL_FILE_DESCRIPTION
// These three defaults apply only when the build does not define the texts itself; MakeAboutBox
// reads them.
#define MESHPANEL_FILE_DESCRIPTION ""
#endif
#ifndef MESHPANEL_PRODUCT_VERSION
#define MESHPANEL_PRODUCT_VERSION ""
#endif
#ifndef MESHPANEL_LEGAL_COPYRIGHT
#define MESHPANEL_LEGAL_COPYRIGHT ""
#endif

namespace meshpanel {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// Takes the highest byte first: 0x0A000001 passes 10, 0, 0 and 1 to the format.
std::string dotted(uint32_t v) {
  return FormatId(61214, {static_cast<int64_t>(v >> 24), static_cast<int64_t>((v >> 16) & 255),
                          static_cast<int64_t>((v >> 8) & 255), static_cast<int64_t>(v & 255)});
}

// The document's client: AgentAPI's (or a test's), counting the commands
// sent once the frame closes, whose completions the exit waits for.
class CountingClient final : public FabricClient {
 public:
  // Neither pointer is owned. The frame keeps this object in counting_ while the document uses it,
  // and the seam outlives both.
  CountingClient(FabricClient* inner, FrameSeam* seam) : inner_(inner), seam_(seam) {}
  int StartFabric(uint16_t port, uint32_t address, int primary, int adapter, const fsd::Sfd* sfd,
                  const char* backup_name, int backup_adapter, int primary_port) override {
    return count(inner_->StartFabric(port, address, primary, adapter, sfd, backup_name, backup_adapter, primary_port));
  }
  int Monitor(int start, uint16_t port, uint32_t address, int adapter) override {
    return count(inner_->Monitor(start, port, address, adapter));
  }
  int GetFabricStatus(uint16_t port, uint32_t address, int adapter) override {
    return count(inner_->GetFabricStatus(port, address, adapter));
  }
  int ConfigureFabricName(uint16_t port, uint32_t address, const char* name, int adapter) override {
    return count(inner_->ConfigureFabricName(port, address, name, adapter));
  }
  int StopFabric(uint16_t port, uint32_t address, int adapter) override {
    return count(inner_->StopFabric(port, address, adapter));
  }
  int QuiesceFabric(uint16_t port, uint32_t address, int adapter) override {
    return count(inner_->QuiesceFabric(port, address, adapter));
  }
  int Fence(uint16_t port, uint32_t address, int adapter, const uint32_t* nodes, int n) override {
    return count(inner_->Fence(port, address, adapter, nodes, n));
  }
  int UnFence(uint16_t port, uint32_t address, int adapter, const uint32_t* nodes, int n) override {
    return count(inner_->UnFence(port, address, adapter, nodes, n));
  }

 private:
  int count(int seq) {
    // A positive result is the command's sequence number. Commands sent before closing are left
    // out, so the exit does not wait for their completions.
    if (seq > 0 && seam_->closing()) seam_->AwaitCompletion(seq);
    return seq;
  }
  FabricClient* inner_;
  FrameSeam* seam_;
};

}  // namespace

// --- FrameSeam -------------------------------------------------------------------

void FrameSeam::BeginClosing() {
  std::lock_guard<std::mutex> g(lock_);
  // Set under the lock and announced, so that a worker blocked in send() wakes and leaves instead
  // of waiting for a job that will no longer be handled.
  closing_ = true;
  handled_.notify_all();
}

// The completion can arrive on another thread before the command's call has returned its number.
// drop_completion then leaves the number in early_; inserting it into awaited_ as well would make
// WaitAwaited run its full time.
void FrameSeam::AwaitCompletion(int seq) {
  std::lock_guard<std::mutex> g(lock_);
  if (!early_.erase(seq)) awaited_.insert(seq);  // unless it came before its number was known
}

// Returns false when the time runs out with completions still missing.
bool FrameSeam::WaitAwaited(int ms) {
  std::unique_lock<std::mutex> g(lock_);
  return handled_.wait_for(g, std::chrono::milliseconds(ms), [this] { return awaited_.empty(); });
}

// The eventfd lets any thread wake the GUI thread's event loop. It is non-blocking so that the
// read loop below ends once the counter is empty.
FrameSeam::FrameSeam() : wake_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  // Without a descriptor there is no notifier, and Queue falls back to queued invocations.
  if (wake_fd_ < 0) return;
  auto* n = new QSocketNotifier(wake_fd_, QSocketNotifier::Read, this);
  connect(n, &QSocketNotifier::activated, this, [this] {
    uint64_t count = 0;
    // Drained before the jobs run: a job queued meanwhile raises the counter again and causes
    // another wake-up.
    while (::read(wake_fd_, &count, sizeof count) > 0) {
    }
    RunJobs();
  });
}

// The job is in the list before the wake-up is sent, so the GUI thread finds it when it looks.
void FrameSeam::Queue(std::shared_ptr<Job> job) {
  {
    std::lock_guard<std::mutex> g(lock_);
    jobs_.push_back(std::move(job));
  }
  const uint64_t one = 1;
  if (wake_fd_ < 0 || ::write(wake_fd_, &one, sizeof one) != sizeof one) {
    // Without the eventfd (or with it full): a queued invocation.
    QMetaObject::invokeMethod(this, [this] { RunJobs(); }, Qt::QueuedConnection);
  }
}

void FrameSeam::RunJobs() {
  for (int n = 0; n < 10000; ++n) {
    std::shared_ptr<Job> job;
    {
      std::lock_guard<std::mutex> g(lock_);
      if (jobs_.empty()) return;
      // The job leaves the list before it runs. A handler may open a modal box, whose event loop
      // can enter RunJobs again and must not find the same job.
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Runs without the lock, because the handler may itself queue jobs and workers must be able to
    // add theirs.
    Run(*job);
    if (job->kind == Job::kSend) {
      std::lock_guard<std::mutex> g(lock_);
      // Set even when Run skipped the job, since the sender in send() waits for exactly this flag.
      job->done = true;
      handled_.notify_all();
    }
  }
}

void FrameSeam::Run(Job& job) {
  // The seam outlives its frame; after the frame's destructor detaches, late jobs end here.
  if (!frame_) return;
  switch (job.kind) {
    case Job::kPost:
      if (!closing_) frame_->OnPosted(job.msg);
      break;
    case Job::kSend:
      if (!closing_) frame_->OnSent(job.msg, job.data.data(), job.data.size());
      break;
    case Job::kSetTimer:
      if (!closing_) frame_->SetTimer(job.msg, job.ms);
      break;
    // The only kind still carried out while closing: stopping a timer does no harm then, whereas
    // the others would start new work.
    case Job::kKillTimer: frame_->KillTimer(job.msg); break;
  }
}

// Returns at once, unlike send(), and carries no data beyond the message number.
void FrameSeam::post(unsigned msg) {
  if (closing_) return;
  Queue(std::make_shared<Job>(Job{Job::kPost, msg}));
}

// The completion of a command the close started: counted, then dropped.
static void drop_completion(unsigned msg, const unsigned char* data, size_t size, std::set<int>* awaited,
                            std::set<int>* early) {
  // The caller must hold the seam's lock. The number is read from bytes 4 to 7, so anything
  // shorter than 8 bytes is ignored.
  if (msg != kMsgCommandComplete || size < 8) return;
  int32_t seq = 0;
  std::memcpy(&seq, data + 4, 4);
  // A number nobody awaits yet is remembered for AwaitCompletion. The limit of 1000 keeps
  // unrelated completions from growing the set without end.
  if (!awaited->erase(seq) && early->size() < 1000) early->insert(seq);
}

// Blocks the calling worker until the GUI thread has handled the message or closing begins. It
// must not be called on the GUI thread, which would wait for a job only it can run.
void FrameSeam::send(unsigned msg, const void* data, size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  if (closing_) {
    std::lock_guard<std::mutex> g(lock_);
    drop_completion(msg, bytes, size, &awaited_, &early_);
    handled_.notify_all();
    return;
  }
  // Shared and with its own copy of the data, because the sender may leave at closing while the
  // job is still queued.
  auto job = std::make_shared<Job>(Job{Job::kSend, msg});
  job->data.assign(bytes, bytes + size);
  Queue(job);
  std::unique_lock<std::mutex> g(lock_);
  handled_.wait(g, [&] { return job->done || closing_; });
  // Closing ended the wait before the job was marked done, so a completion is counted here just as
  // if it had arrived after closing began.
  if (!job->done) {
    drop_completion(msg, bytes, size, &awaited_, &early_);
    handled_.notify_all();
  }
}

void FrameSeam::set_timer(unsigned id, unsigned ms) {
  // A QTimer belongs to the thread it lives in, so only a call on the GUI thread acts directly;
  // other threads go through the queue.
  if (frame_ && QThread::currentThread() == thread()) {
    if (!closing_) frame_->SetTimer(id, ms);
    return;
  }
  Queue(std::make_shared<Job>(Job{Job::kSetTimer, id, ms}));
}

// Unlike set_timer, this still works while closing.
void FrameSeam::kill_timer(unsigned id) {
  if (frame_ && QThread::currentThread() == thread()) {
    frame_->KillTimer(id);
    return;
  }
  Queue(std::make_shared<Job>(Job{Job::kKillTimer, id}));
}

// Calls the frame directly, without the queue. It changes the cursor, so it must be called on the
// GUI thread.
void FrameSeam::EndBusy() {
  if (frame_) frame_->EndBusy();
}
void FrameSeam::WakeDiscovery() {
  if (frame_) frame_->WakeDiscovery();
}
int FrameSeam::MessageBox(const std::string& text, const std::string& caption, int buttons) {
  return ShowMessage(q(text), q(caption), buttons);
}

// --- CSystemTray -------------------------------------------------------------------

CSystemTray::~CSystemTray() {
  // The icon has no Qt parent and is owned here.
  if (enabled_ && icon_) icon_->hide();
  delete icon_;
}

// Returns 1 on success and 0 when there is no tray or an argument is out of range. callback is
// only range-checked; the clicks arrive through Qt's signal.
int CSystemTray::Create(QWidget* parent, unsigned callback, const QString& tip, const QIcon& icon, int menu_id) {
  if (!QSystemTrayIcon::isSystemTrayAvailable()) return 0;
  if (callback <= 1023 || tip.size() > 64) return 0;
  owner_ = parent;
  menu_id_ = menu_id;
  icon_ = new QSystemTrayIcon(icon);
  icon_->setToolTip(tip);
  connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
    if (r == QSystemTrayIcon::Context) OnRightButton();
    else if (r == QSystemTrayIcon::DoubleClick) OnDoubleClick();
  });
  icon_->show();
  enabled_ = true;
  return 1;
}

void CSystemTray::SetIcon(const QIcon& icon) {
  if (enabled_) icon_->setIcon(icon);
}

// Only remembered here. BuildMenu makes a new menu for each right click and applies the choice
// then.
void CSystemTray::SetMenuDefaultItem(int item, bool by_position) {
  default_item_ = item;
  by_position_ = by_position;
}

// The caller deletes the menu. Its commands go to command_target, which is looked up when an item
// is triggered, not when the menu is built.
QMenu* CSystemTray::BuildMenu() {
  QMenu* m = LoadPopup(menu_id_, 0, owner_);
  if (!m) return nullptr;
  const QList<QAction*> all = m->actions();
  QAction* def = nullptr;
  // Positions count separators too, as in the table behind LoadPopup.
  if (by_position_) def = default_item_ >= 0 && default_item_ < all.size() ? all[default_item_] : nullptr;
  else def = FindCommand(m, default_item_);
  if (def) m->setDefaultAction(def);  // drawn bold
  for (QAction* a : all)
    if (const int c = CommandOf(a))
      connect(a, &QAction::triggered, this, [this, c] {
        if (command_target) command_target(c);
      });
  return m;
}

int CSystemTray::DefaultCommand() {
  if (!by_position_) return default_item_;
  // A position can only be turned into a command by loading the menu, so a temporary one is built
  // and dropped. A separator at that position gives 0, and the double click then runs nothing.
  std::unique_ptr<QMenu> m(LoadPopup(menu_id_, 0, nullptr));
  if (!m) return 0;
  const QList<QAction*> all = m->actions();
  return default_item_ >= 0 && default_item_ < all.size() ? CommandOf(all[default_item_]) : 0;
}

void CSystemTray::OnRightButton() {
  std::unique_ptr<QMenu> m(BuildMenu());
  if (!m) return;
  if (owner_) owner_->activateWindow();
  m->exec(QCursor::pos());
}

void CSystemTray::OnDoubleClick() {
  if (owner_) owner_->activateWindow();
  if (command_target)
    if (const int c = DefaultCommand()) command_target(c);
}

// --- CMainFrame --------------------------------------------------------------------

namespace {
// What outlives every frame: the seams (workers may still deliver to them)
// and the wake-up event a discovery took.
struct Kept {
  std::mutex lock;
  std::vector<std::unique_ptr<FrameSeam>> seams;
  std::vector<qdwin::handle> wakes;
};
Kept& kept() {
  // Allocated and never deleted, so that no destructor at program exit takes the seams from
  // workers still running.
  static Kept* k = new Kept;
  return *k;
}
// The list keeps ownership; the frame holds a plain pointer that stays valid after the frame is
// gone.
FrameSeam* new_seam() {
  std::lock_guard<std::mutex> g(kept().lock);
  kept().seams.push_back(std::make_unique<FrameSeam>());
  return kept().seams.back().get();
}
}  // namespace

// The order of construction matters: the seam first, then the client that counts on it, the
// document that uses both, and the views that observe the document. busy_ is a manual-reset event,
// so the progress thread's polling leaves it set until EndBusy; wake_ resets itself when a wait
// takes it.
CMainFrame::CMainFrame(FabricClient* client)
    : seam_(new_seam()), busy_(qdwin::create_event(nullptr, true, false)),
      wake_(qdwin::create_event(nullptr, false, false)) {
  seam_->Attach(this);
  counting_ = std::make_unique<CountingClient>(client ? client : AgentClient(), seam_);
  doc_ = std::make_unique<CFabricDoc>(seam_, counting_.get());
  doc_->trace_dumps = TraceSetting() != 0;
  SetMainWidget(this);
  setWindowTitle(AppTitle());
  setWindowIcon(AppIcon());

  // The panes: tree | node list above, the message log below.
  outer_ = new QSplitter(Qt::Vertical, this);
  inner_ = new QSplitter(Qt::Horizontal, outer_);
  inner_->setFrameShape(QFrame::StyledPanel);
  tree_ = new CFabricView(doc_.get(), inner_);
  nodes_ = new CNodeView(doc_.get(), inner_);
  log_ = new CCommandView(doc_.get(), outer_);
  outer_->addWidget(inner_);
  outer_->addWidget(log_);
  setCentralWidget(outer_);
  nodes_->SetStyle(NodeViewType());
  nodes_->command_target = [this](int c) { OnCommand(c); };
  log_->command_target = [this](int c) { OnCommand(c); };
  active_ = tree_;
  // active_ changes only when focus enters one of the three panes. It keeps its value while focus
  // is elsewhere, such as in the menu bar, so commands still go to the pane last used.
  connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
    for (QWidget* w = now; w; w = w->parentWidget())
      if (w == tree_ || w == nodes_ || w == log_) {
        active_ = w;
        return;
      }
  });

  // Menus.
  for (int i = 0; i < 3; ++i) {
    popups_[i] = LoadPopup(33, i, this);
    menuBar()->addMenu(popups_[i]);
    connect(popups_[i], &QMenu::aboutToShow, this, [this, i] { UpdateMenu(popups_[i]); });
    for (QAction* a : popups_[i]->actions())
      if (const int c = CommandOf(a)) {
        connect(a, &QAction::triggered, this, [this, c] { OnCommand(c); });
        addAction(a);  // shortcuts work with the menu closed
        // These are the commands IsCommandChecked can answer for; UpdateMenu sets their check
        // marks.
        a->setCheckable(c == 32785 || c == 32786 || (c >= 59408 && c <= 59411) || c == 59392 || c == 59393);
      }
  }

  // The toolbar: the four list styles, then the two log modes.
  toolbar_ = new QToolBar(this);
  toolbar_->setObjectName("toolbar33");
  toolbar_->setMovable(true);
  toolbar_->setIconSize(QSize(16, 15));
  // Each pair is a command and its index in the shared image list; command 0 stands for a
  // separator.
  const std::pair<int, int> buttons[] = {{59409, 4}, {59408, 6}, {59410, 8}, {59411, 14}, {0, 0}, {32785, 18}, {32786, 20}};
  for (const auto& [c, image] : buttons) {
    if (!c) {
      toolbar_->addSeparator();
      continue;
    }
    // The menu text is reused without its shortcut and its mnemonic mark.
    QAction* a = toolbar_->addAction(ImageIcon(image), RT(33, static_cast<uint32_t>(c)).section('\t', 0, 0).remove('&'));
    a->setData(c);
    a->setCheckable(true);
    connect(a, &QAction::triggered, this, [this, c] { OnCommand(c); });
  }
  addToolBar(Qt::TopToolBarArea, toolbar_);

  // The status bar: message, progress (the width of 61396), CAP, NUM.
  progress_pane_ = new QLabel;
  progress_pane_->setMinimumWidth(fontMetrics().horizontalAdvance(T(61396)));
  statusBar()->addPermanentWidget(progress_pane_);
  statusBar()->addPermanentWidget(new QLabel("CAP"));
  statusBar()->addPermanentWidget(new QLabel("NUM"));
  progress_ = new CGradientProgressCtrl;
  progress_->PlaceInPane(statusBar(), progress_pane_);
  progress_->SetRange(0, 1000);

  // The tray icon: default item "&Open" (position 2) until the window shows.
  tray_ = std::make_unique<CSystemTray>();
  // Create accepts only callback numbers above 1023; 1124 meets that.
  if (tray_->Create(this, 1024 + 100, AppTitle(), AppIcon(), 142)) tray_->SetMenuDefaultItem(2, true);
  tray_->command_target = [this](int c) { OnCommand(c); };

  // Mouse moves over child widgets do not reach the frame itself, so the whole application is
  // watched to keep the busy cursor current.
  qApp->installEventFilter(this);
  resize(900, 640);
  ApplyPaneSizes();

  InitDiscover();
  // Started last, because the thread uses busy_ and progress_ at once.
  progress_thread_ = std::thread([this] { ProgressThread(); });
}

CMainFrame::~CMainFrame() {
  // A frame destroyed without passing through closeEvent still has to stop discovery and release
  // blocked workers.
  if (!closing_) {
    closing_ = true;
    EndDiscover();
    seam_->BeginClosing();
  }
  // The progress thread may be in its endless wait; setting the event lets it see closing_, and
  // without that the join would hang.
  qdwin::set_event(busy_);
  if (progress_thread_.joinable()) progress_thread_.join();
  qApp->removeEventFilter(this);
  seam_->Attach(nullptr);
  if (MainWidget() == this) SetMainWidget(nullptr);
  qdwin::close_handle(busy_);
  // A discovery that started owns the event and may still wait on it; it is then held in kept().
  if (!wake_taken_) qdwin::close_handle(wake_);
  // The views observe the document, so they go before it. Left to Qt, they would be deleted as
  // child widgets only after doc_ is gone.
  delete tree_;
  delete nodes_;
  delete log_;
  tree_ = nullptr;
  nodes_ = nullptr;
  log_ = nullptr;
  doc_.reset();
  // The seam and a discovery's wake-up event stay: workers may still use them.
}

// Sleeps until busy_ is set, then moves the bar every 10 ms until EndBusy resets the event, and
// finally empties it. This is not the GUI thread, so the bar is reached only through queued calls.
void CMainFrame::ProgressThread() {
  Trace(61434, "CMainFrame::OnCreate", kTraceB, {}, static_cast<int64_t>(::syscall(SYS_gettid)));
  while (!closing_) {
    qdwin::wait(busy_, qdwin::INFINITE);
    while (!closing_ && qdwin::wait(busy_, 0) == qdwin::WAIT_OBJECT_0) {
      QMetaObject::invokeMethod(progress_, "Bounce", Qt::QueuedConnection);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!closing_) QMetaObject::invokeMethod(progress_, "Reset", Qt::QueuedConnection);
  }
}

// A.B.C.D as a host-order number; 0 for a text that is not four numbers.
static uint32_t address_of(const std::string& text) {
  uint32_t v = 0;
  int parts = 0;
  size_t i = 0;
  while (parts < 4) {
    uint32_t n = 0;
    size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 4) n = n * 10 + (text[i++] - '0');
    // At most four digits are read, so n cannot overflow; 256 and 1234 are both refused here.
    if (i == start || n > 255) return 0;
    v = v << 8 | n;
    ++parts;
    if (parts < 4) {
      if (i >= text.size() || text[i] != '.') return 0;
      ++i;
    }
  }
  // Text left over after the fourth number makes the whole address invalid.
  return i == text.size() ? v : 0;
}

// Reads the stored settings through a dialog that is never shown, then starts discovery or, with
// change set, alters the running one. Returns 0 on success; on failure the user gets a box and the
// frame carries on.
int CMainFrame::StartDiscovery(bool change) {
  COptionsDlg settings(this, COptionsDlg::kNormal);
  std::vector<std::string> names;
  for (const auto& h : settings.hosts) {
    char ansi[256];
    // A name that cannot be converted to the protocol's code page is left out.
    if (ToAnsi(kProtocolCodePage, h, ansi, sizeof ansi)) names.emplace_back(ansi);
  }
  // An entry that gives 0 would end the list early: skipped.
  std::vector<uint32_t> addresses;
  for (const auto& ip : settings.ips)
    if (const uint32_t a = address_of(ip)) addresses.push_back(a);
  const int delay = static_cast<int>(settings.interval);
  const int r = change ? ChangeDiscover(names, addresses, delay, 10)
                       : Discover(seam_, names, addresses, delay, 10, wake_);
  // Only a successful first start hands over wake_. It moves to the kept list so that the
  // destructor does not close it under the broadcaster.
  if (r == 0 && !change) {
    std::lock_guard<std::mutex> g(kept().lock);
    kept().wakes.push_back(wake_);  // the broadcaster's from now on
    wake_taken_ = true;
  }
  if (r == 0) {
    // The document check runs a second after two full intervals have passed: an interval of 120 s
    // gives 241000 ms.
    SetTimer(kTimerDocumentCheck, static_cast<unsigned>(2 * delay * 1000 + 1000));
  } else {
    Trace(61338, change ? "CMainFrame::ChangeDiscoverParameter" : "CMainFrame::InitDiscover", kTraceB, {}, r);
    ShowMessageId(61301, 57344, kMbOk);
  }
  return r;
}

int CMainFrame::InitDiscover() { return StartDiscovery(false); }
int CMainFrame::ChangeDiscoverParameter() { return StartDiscovery(true); }

void CMainFrame::EndBusy() {
  unsetCursor();
  busy_shown_ = false;
  // Ends the progress thread's inner loop, which then empties the bar.
  qdwin::reset_event(busy_);
}

void CMainFrame::WakeDiscovery() { qdwin::set_event(wake_); }

// True from WakeDiscovery until the broadcaster takes the event; IsCommandEnabled disables the
// refresh command for that time.
bool CMainFrame::WakePending() const {
  // Taken and given back at once: the broadcaster finds it as it was.
  if (qdwin::wait(wake_, 0) != qdwin::WAIT_OBJECT_0) return false;
  qdwin::set_event(wake_);
  return true;
}

void CMainFrame::CursorCheck() {
  if (closing_ || !doc_) return;
  const ItemDescriptor& s = doc_->Selection();
  bool pending = false;
  // Relies on the order of the descriptor types: everything from kFabric to kNode must belong to a
  // fabric.
  if (s.type >= ItemDescriptor::kFabric && s.type <= ItemDescriptor::kNode) {
    FabricObject* f = s.Fabric();
    // The selection may still name a fabric that has been removed, so the document is asked before
    // f is read. A pendingSeq of -1 means no command is under way.
    pending = FabricAlive(doc_.get(), f) && f->pendingSeq != -1;
  } else if (s.type == ItemDescriptor::kUnassignedFolder || s.type == ItemDescriptor::kUnassignedNode) {
    pending = doc_->unassigned().pendingSeq != -1;
  }
  if (pending) {
    setCursor(Qt::BusyCursor);
    // Signalled only on the change to busy, not at every mouse move.
    if (!busy_shown_) qdwin::set_event(busy_);
    busy_shown_ = true;
  } else if (busy_shown_) {
    // Only the cursor follows the selection. busy_ stays set, so the progress bar runs on until
    // EndBusy.
    busy_shown_ = false;
    unsetCursor();
  }
}

bool CMainFrame::eventFilter(QObject* o, QEvent* e) {
  // The filter sees every object of the application, and the cast below is valid only for widgets.
  if ((e->type() == QEvent::MouseMove || e->type() == QEvent::Enter) && o->isWidgetType()) {
    auto* w = static_cast<QWidget*>(o);
    // isAncestorOf stops at window borders, so moves over dialogs do not count.
    if (w == this || isAncestorOf(w)) CursorCheck();
  }
  // The event is only observed and goes on to its receiver.
  return QMainWindow::eventFilter(o, e);
}

void CMainFrame::ApplyPaneSizes() {
  // A splitter that has no size yet is replaced by the frame's own size.
  const int h = std::max(1, outer_->height() ? outer_->height() : height());
  const int w = std::max(1, inner_->width() ? inner_->width() : width());
  // Gives 64 percent of the height to the upper panes and 36 percent of the width to the tree,
  // with minimums. At 900 by 640 that is 409 and 230 high, and 324 and 576 wide.
  outer_->setSizes({std::max(35, h * 64 / 100), std::max(35, h * 36 / 100)});
  inner_->setSizes({std::max(50, w * 36 / 100), std::max(15, w - std::max(50, w * 36 / 100))});
}

// The tray's default item: "&Hide" while the window shows, "&Open" while not.
void CMainFrame::showEvent(QShowEvent* e) {
  QMainWindow::showEvent(e);
  UpdateTrayDefault();
}
void CMainFrame::hideEvent(QHideEvent* e) {
  QMainWindow::hideEvent(e);
  UpdateTrayDefault();
}

void CMainFrame::resizeEvent(QResizeEvent* e) {
  QMainWindow::resizeEvent(e);
  // The bar is not managed by the status bar's layout and has to be moved by hand.
  progress_->FollowPane();
}

void CMainFrame::changeEvent(QEvent* e) {
  QMainWindow::changeEvent(e);
  if (e->type() == QEvent::WindowStateChange && isVisible()) {
    // Maximising or restoring sets the standard proportions again, so splitter positions chosen by
    // the user are lost.
    ApplyPaneSizes();
    // Delayed to the next turn of the event loop, when the layout has settled and the pane has its
    // new geometry.
    QTimer::singleShot(0, this, [this] { progress_->FollowPane(); });
  }
}

void CMainFrame::UpdateTrayDefault() {
  // The tray is already gone when the window hides after closeEvent, hence the test. Positions 3
  // and 2 in menu 142 are the commands 32784 and 32780.
  if (tray_ && tray_->Enabled()) tray_->SetMenuDefaultItem(isVisible() ? 3 : 2, true);
}

bool CMainFrame::IsCommandChecked(int command) {
  switch (command) {
    case 32785: return log_->Mode() == 1;
    case 32786: return log_->Mode() == 0;
    case 59409: return nodes_->Style() == 272;
    case 59408: return nodes_->Style() == 274;
    case 59410: return nodes_->Style() == 19;
    case 59411: return nodes_->Style() == 17;
    case 59392: return toolbar_->isVisible();
    case 59393: return statusBar()->isVisible();
    default: return false;
  }
}

// Used both to grey out menu items and as the gate in OnCommand, so a rule added here also blocks
// the command itself.
bool CMainFrame::IsCommandEnabled(int command) {
  switch (command) {
    case 32788: return !WakePending();
    case 59409:
    case 59408:
    case 59410:
    case 59411: return nodes_ != nullptr;
    case 59412: return nodes_->Style() == 272 || nodes_->Style() == 274;
    case 32780: return !isVisible();
    case 32784: return isVisible();
    case 32771:
    case 32772:
      // Only the node list answers for itself; with the log active, the tree's selection decides.
      return active_ == nodes_ ? nodes_->IsCommandEnabled(command) : tree_->IsCommandEnabled(command);
    case 32779:
      return active_ == nodes_ ? nodes_->IsCommandEnabled(command) : tree_->IsCommandEnabled(command);
    case 32787:
    case 32773:
    // These work on the tree alone, so they are off while the node list is active.
    case 32778: return active_ != nodes_ && tree_->IsCommandEnabled(command);
    default: return true;
  }
}

void CMainFrame::UpdateMenu(QMenu* m) {
  for (QAction* a : m->actions())
    if (const int c = CommandOf(a)) {
      a->setEnabled(IsCommandEnabled(c));
      if (a->isCheckable()) a->setChecked(IsCommandChecked(c));
    }
}

void CMainFrame::OnCommand(int command) {
  if (closing_) return;
  // The toolbar, the tray and shortcuts reach this point without a menu having been updated, so
  // the state is checked again.
  if (!IsCommandEnabled(command)) return;
  switch (command) {
    case 32776: {
      COptionsDlg d(this, COptionsDlg::kNormal);
      if (d.Run() == QDialog::Accepted) ChangeDiscoverParameter();
      break;
    }
    case 32788:
      // Refreshes the selection and also wakes discovery; the command stays disabled until the
      // wake-up has been taken.
      doc_->RefreshSelection();
      WakeDiscovery();
      break;
    case 32785:
    case 32786: {
      const int mode = command == 32785 ? 1 : 0;
      if (log_->Mode() != mode) {
        log_->SetMode(mode);
        WriteProfileInt(kDisplaySection, "COMMAND_VIEW_TYPE", static_cast<uint32_t>(mode));
      }
      break;
    }
    case 59409:
    case 59408:
    case 59410:
    case 59411: {
      // The same pairs of command and style bits appear in IsCommandChecked and must stay in step.
      const uint32_t bits = command == 59409 ? 272 : command == 59408 ? 274 : command == 59410 ? 19 : 17;
      nodes_->SetStyle(bits);
      WriteProfileInt(kDisplaySection, "NODE_VIEW_TYPE", bits);
      break;
    }
    case 59412: nodes_->ArrangeIcons(); break;
    case 59392: toolbar_->setVisible(!toolbar_->isVisible()); break;
    case 59393: statusBar()->setVisible(!statusBar()->isVisible()); break;
    case 32780:
      showNormal();
      raise();
      break;
    case 32784: hide(); break;
    case 57667: {
      CHelpWindow help(this, q(CMeshpanelApp::instance() ? CMeshpanelApp::instance()->help_file() : std::string()));
      RunDialog(&help);
      break;
    }
    case 57664: {
      std::unique_ptr<CAboutDlg> about(MakeAboutBox(this));
      RunDialog(about.get());
      break;
    }
    case 57665: close(); break;
    case 32771:
    case 32772:
    case 32779:
      // The target must match the pane that IsCommandEnabled asked.
      if (active_ == nodes_) nodes_->OnCommand(command);
      else tree_->OnCommand(command);
      break;
    case 32787:
    case 32773:
    case 32778: tree_->OnCommand(command); break;
    default: break;
  }
}

void CMainFrame::OnPosted(unsigned msg) {
  switch (msg) {
    case kMsgDiscoveryFailed:
    case kMsgEventSocketLost:
      ShowMessageId(msg == kMsgDiscoveryFailed ? 61382 : 61383, 57344, kMbOk);
      close();
      break;
    case kMsgHelloQueued: {
      bool invalid = false;
      // One message may stand for several queued responses, so they are taken until -1 says there
      // are none. The limit of 1000 lets the event loop run in between, and however many are
      // invalid, the user sees one box.
      for (int i = 0, r = 0; i < 1000 && (r = doc_->OnHelloResponse()) != -1; ++i) invalid |= r == 0;
      if (invalid) ShowMessageId(61378, 57344, kMbOk);
      break;
    }
    default: break;
  }
}

// Runs on the GUI thread while the sending worker waits. A record whose size is not exactly the
// expected one is ignored.
void CMainFrame::OnSent(unsigned msg, const unsigned char* data, size_t size) {
  if (closing_) return;
  if (msg == kMsgCommandComplete && size == fsd::kFsdResponseSize) {
    if (TraceSetting()) DumpCompletion(data);
    doc_->OnCommandComplete(data);
  } else if (msg == kMsgEvent && size == fsd::kFabricEventRecordSize) {
    fsd::MeshmgrResponse m;
    fsd::decode_event_record(data, size, &m);
    const int r = doc_->OnEvent(data);
    // An event without a primary name reports an empty text instead of a formatted one around
    // nothing.
    const std::string primary = fsd::text_of(m.primary_name).empty()
                                    ? std::string()
                                    : FormatId(61251, {FromAnsi(fsd::text_of(m.primary_name)), m.node_adapternum});
    doc_->ReportResult(r, FromAnsi(fsd::text_of(m.switchfabric_name)), primary);
  }
}

void CMainFrame::DumpCompletion(const unsigned char* data) {
  fsd::FsdResponse r;
  fsd::decode_fsd_response(data, fsd::kFsdResponseSize, &r);
  const fsd::MeshmgrResponse& m = r.message;
  Trace(61336, "1.OnCommandComplete", kTraceA,
        Format("\nid=%d\nlenght=%d\nSeq=%ld\nstatus=%ld\nflags=%x\necode=%d\nMeshmgr_response.command= %d\n"
               "Meshmgr_response.primary=%d",
               {r.id, r.length, r.Seq, r.status, r.flags, r.ecode, m.command, m.primary}));
  Trace(61336, "2.OnCommandComplete", kTraceA,
        Format("\nswitchfabric_name=%s\ntopology_name=%s\nprimary_name=%s\nlink_status=%ld\nnode_count=%ld\n"
               "link_count=%ld\nnode_index=%ld\nnode_adapternum=%ld\n",
               {FromAnsi(fsd::text_of(m.switchfabric_name)), FromAnsi(fsd::text_of(m.topology_name)),
                FromAnsi(fsd::text_of(m.primary_name)), m.link_status, m.node_count, m.link_count, m.node_index,
                m.node_adapternum}));
  // At most the 14 entries the console uses, whatever node_count says.
  const int n = std::min<int>(m.nodes_used(), fsd::kMaxRequestNodes);
  for (int i = 0; i < n; ++i) {
    const fsd::NodeEntry& e = m.nodes[i];
    Trace(61336, "3.OnCommandComplete", kTraceA,
          Format("\nNode[%d]\n\ttype=%ld\n\tnumber=%ld\n\tfenced=%d\n\tadapternum=%ld\n\tslotnum=%ld\n"
                 "\tswitchIP=%s\n\texternalIP=%s\n\tname=%s",
                 {i, e.type, e.number, e.fenced, e.adapternum, e.slotnum, dotted(e.switchIP), dotted(e.externalIP),
                  FromAnsi(fsd::text_of(e.name))}));
  }
}

QTimer* CMainFrame::Timer(unsigned id) const {
  auto it = timers_.find(id);
  return it == timers_.end() ? nullptr : it->second;
}

void CMainFrame::SetTimer(unsigned id, unsigned ms) {
  // The first use of an id creates an empty entry, filled just below. Later calls restart the same
  // timer with the new period, so an id never has two timers.
  QTimer*& t = timers_[id];
  if (!t) {
    t = new QTimer(this);
    connect(t, &QTimer::timeout, this, [this, id] { OnTimer(id); });
  }
  t->start(static_cast<int>(ms));  // repeats, as a window timer
}

void CMainFrame::KillTimer(unsigned id) {
  // Only stopped; the object stays in the map for the next SetTimer.
  if (QTimer* t = Timer(id)) t->stop();
}

void CMainFrame::OnTimer(unsigned id) {
  if (closing_) return;
  if (id == kTimerHelloTimeout) {
    // The timer repeats and keeps firing inside the modal box's event loop; without the flag,
    // boxes would pile up.
    if (in_hello_timeout_) return;  // its box or dialog is open
    in_hello_timeout_ = true;
    ShowMessageId(61300, 57344, kMbOk);
    // The frame may have been closed while the box was open, so closing_ is read again here and
    // after the dialog.
    if (!closing_) {
      COptionsDlg d(this, COptionsDlg::kFirstUse);
      if (d.Run() == QDialog::Accepted && !closing_) ChangeDiscoverParameter();
    }
    in_hello_timeout_ = false;
  } else if (id == kTimerDocumentCheck) {
    doc_->ReportResult(doc_->CleanUpHelloResponse());
  }
}

void CMainFrame::closeEvent(QCloseEvent* e) {
  if (closing_) {
    e->accept();
    return;
  }
  // The order matters. Discovery ends first, and the seam enters its closing state before
  // EndMonitoringAll, because CountingClient counts only commands sent after that.
  EndDiscover();
  closing_ = true;
  // Tells ShowMessage not to bring the window back for a box during exit.
  setProperty("mp_closing", true);
  seam_->BeginClosing();
  // Wakes the progress thread from its endless wait so that it can be joined.
  qdwin::set_event(busy_);
  if (progress_thread_.joinable()) progress_thread_.join();
  for (auto& [id, t] : timers_) t->stop();
  doc_->EndMonitoringAll();
  // The services keep sending to a console that did not say goodbye: the
  // EndMonitor commands get up to 5 s to be delivered.
  seam_->WaitAwaited(5000);
  // Removes the tray icon now, so it does not remain until the frame is destroyed.
  tray_.reset();
  e->accept();
}

// --- About and help --------------------------------------------------------------------

CAboutDlg::CAboutDlg(QWidget* parent, const QString& description, const QString& version, const QString& copyright)
    : QDialog(parent), product(new QLabel(description)), version_text(new QLabel(version)),
      copyright_text(new QLabel(copyright)) {
  setWindowTitle(RT(100, 0));
  auto* icon = new QLabel;
  icon->setPixmap(IconPixmap(kAppIconId, 32));
  auto* texts = new QVBoxLayout;
  texts->addWidget(product);
  texts->addWidget(version_text);
  texts->addWidget(copyright_text);
  auto* ok = new QDialogButtonBox(QDialogButtonBox::Ok);
  connect(ok, &QDialogButtonBox::accepted, this, &QDialog::accept);
  texts->addWidget(ok);
  // Passing this to the layout makes the dialog the parent of all the widgets created above, so Qt
  // deletes them with it.
  auto* h = new QHBoxLayout(this);
  h->addWidget(icon, 0, Qt::AlignTop);
  h->addLayout(texts);
}

CAboutDlg* MakeAboutBox(QWidget* parent) {
  const QString desc = QString::fromUtf8(MESHPANEL_FILE_DESCRIPTION);
  const QString version = QString::fromUtf8(MESHPANEL_PRODUCT_VERSION);
  const QString copyright = QString::fromUtf8(MESHPANEL_LEGAL_COPYRIGHT);
  // Each text from the build wins over the resource string when it is not empty. The caller owns
  // the dialog.
  return new CAboutDlg(parent, desc.isEmpty() ? RT(100, 1019) : desc,
                       version.isEmpty() ? T(61305) : "Version " + version,
                       copyright.isEmpty() ? T(61304) : copyright);
}

CHelpWindow::CHelpWindow(QWidget* parent, const QString& file) : QDialog(parent), browser_(new QTextBrowser) {
  setWindowTitle(AppTitle());
  QFile f(file);
  // A file that cannot be opened leaves its own name in the window, which tells the user what was
  // looked for.
  if (f.open(QIODevice::ReadOnly)) browser_->setHtml(QString::fromUtf8(f.readAll()));
  else browser_->setPlainText(file);
  auto* v = new QVBoxLayout(this);
  v->addWidget(browser_);
  resize(520, 420);
}

QString CHelpWindow::text() const { return browser_->toPlainText(); }

// --- CMeshpanelApp ---------------------------------------------------------------------

namespace {
CMeshpanelApp* g_app = nullptr;
}

CMeshpanelApp::CMeshpanelApp() {
  g_app = this;
  language_ = ConsoleLanguage();
  SetLanguage(language_);
  // Read back after setting, so that language_ holds the language actually in force, which may
  // differ from the one requested.
  language_ = Language();
}

CMeshpanelApp* CMeshpanelApp::instance() { return g_app; }

std::string CMeshpanelApp::HelpFileName(const std::string& executable, int language) {
  const size_t slash = executable.find_last_of('/');
  const size_t dot = executable.find_last_of('.');
  // A dot counts as the start of an extension only after the last slash. "/opt/panel.exe" in
  // French gives "/opt/panelF.HLP", while "/opt/app.d/panel" keeps its whole path and gets ".HLP"
  // in the default case.
  std::string base = dot != std::string::npos && (slash == std::string::npos || dot > slash)
                         ? executable.substr(0, dot)
                         : executable;
  switch (language) {
    case kLangFrench: return base + "F.HLP";
    case kLangGerman: return base + "G.HLP";
    case kLangItalian: return base + "I.HLP";
    case kLangJapanese: return base + "J.HLP";
    case kLangSpanish: return base + "S.HLP";
    default: return base + ".HLP";
  }
}

bool CMeshpanelApp::InitInstance(FabricClient* client) {
  std::string arg;
  // Checked before any window exists: a non-zero id names the error text, and returning false
  // leaves no frame behind.
  if (const uint32_t id = CheckTopologies(&arg)) {
    ShowMessage(TF(id, {arg}), QString(), kMbOk);
    return false;
  }
  // Qt's own buttons in the console's language.
  static const char* const qt_names[] = {nullptr, "de", "en", "es", "fr", "it", "ja"};
  const char* code = language_ == kLangGerman     ? qt_names[1]
                     : language_ == kLangSpanish  ? qt_names[3]
                     : language_ == kLangFrench   ? qt_names[4]
                     : language_ == kLangItalian  ? qt_names[5]
                     : language_ == kLangJapanese ? qt_names[6]
                                                  : nullptr;
  // Other languages need no translator, as Qt's own texts are English.
  if (code) {
    // The application owns an installed translator, which must live as long as it is in use; one
    // that fails to load is deleted at once.
    auto* t = new QTranslator(qApp);
    if (t->load(QString("qtbase_") + code, QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
      QApplication::installTranslator(t);
    else
      delete t;
  }
  help_file_ = HelpFileName(meshpanel_os().executable_path(), language_);  // ConsoleLanguage at load
  // The constructor already starts discovery, so messages may be queued before the window is
  // shown.
  frame_ = std::make_unique<CMainFrame>(client);
  frame_->show();
  return true;
}

}  // namespace meshpanel
