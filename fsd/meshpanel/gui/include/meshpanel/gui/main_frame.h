// The console's application, main frame, its window-message seam and its
// tray icon.
//
// Road of a worker's message: AgentAPI thread -> FrameSeam::post (queued
// invocation) or ::send (queued, the worker waits until the GUI thread has
// handled it) -> CMainFrame::OnPosted/OnSent -> CFabricDoc -> hints -> the
// views.  Once closing began every delivery returns at once (dropped), as a
// send to a destroyed window does; the seam lives to the process's exit,
// since workers may still deliver then.
//
// Busy indication: the cursor check on mouse moves and enters over the
// frame sets the manual-reset busy event while the selection's fabric (or
// the unassigned nodes) has a command pending; the progress thread waits
// on it and bounces the bar by queued invocations; EndBusy clears it.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QMainWindow>
#include <QSplitter>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QToolBar>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "meshpanel/fabric_doc.h"
#include "meshpanel/gui/gui_base.h"
#include "meshpanel/gui/views.h"
#include "meshpanel/main_window.h"

class QTextBrowser;

namespace meshpanel {

class CMainFrame;

// Workers hand their deliveries over in a queue under the seam's own lock
// and wake the GUI thread through an eventfd that a socket notifier of the
// GUI thread watches: no Qt object is made or freed on a worker thread, and
// every hand-over is ordered by one lock.
class FrameSeam : public QObject, public MainWindow {
  Q_OBJECT
 public:
  FrameSeam();  // on the GUI thread
  void Attach(CMainFrame* f) { frame_ = f; }
  // Deliveries return at once from now on.
  void BeginClosing();
  bool closing() const { return closing_; }
  // The commands the close started: their completions are awaited (up to
  // ms) though dropped.
  void AwaitCompletion(int seq);
  bool WaitAwaited(int ms);

  void post(unsigned msg) override;
  void send(unsigned msg, const void* data, size_t size) override;
  void set_timer(unsigned id, unsigned ms) override;
  void kill_timer(unsigned id) override;
  void EndBusy() override;
  void WakeDiscovery() override;
  int MessageBox(const std::string& text, const std::string& caption, int buttons) override;

 private:
  struct Job {
    enum Kind { kPost, kSend, kSetTimer, kKillTimer } kind;
    unsigned msg;  // the message or the timer's id
    unsigned ms = 0;
    std::vector<unsigned char> data = {};
    bool done = false;
  };
  void Queue(std::shared_ptr<Job> job);
  void RunJobs();
  void Run(Job& job);

  CMainFrame* frame_ = nullptr;
  std::atomic<bool> closing_{false};
  std::mutex lock_;
  std::condition_variable handled_;
  std::set<int> awaited_;
  std::set<int> early_;  // completions dropped before AwaitCompletion named them
  std::deque<std::shared_ptr<Job>> jobs_;
  int wake_fd_ = -1;
};

// The notification-area icon.
class CSystemTray : public QObject {
  Q_OBJECT
 public:
  ~CSystemTray() override;
  // 0 (disabled) without a tray host, a callback message of 1023 or less or
  // a tip above 64 characters.
  int Create(QWidget* parent, unsigned callback, const QString& tip, const QIcon& icon, int menu_id);
  void SetIcon(const QIcon& icon);
  void SetMenuDefaultItem(int item, bool by_position);
  bool Enabled() const { return enabled_; }
  // The menu as shown at a right click (the caller owns it).
  QMenu* BuildMenu();
  int DefaultCommand();  // the default item's command
  void OnRightButton();
  void OnDoubleClick();
  QSystemTrayIcon* icon() const { return icon_; }
  // Where the menu's commands go.
  std::function<void(int)> command_target;

 private:
  QSystemTrayIcon* icon_ = nullptr;
  QWidget* owner_ = nullptr;
  bool enabled_ = false;
  int menu_id_ = 0;
  int default_item_ = 0;
  bool by_position_ = true;
};

class CMainFrame : public QMainWindow {
  Q_OBJECT
 public:
  // client: where the document's commands go (AgentClient() in the
  // product); the frame counts those its close starts.
  explicit CMainFrame(FabricClient* client = nullptr);
  ~CMainFrame() override;

  CFabricDoc* doc() { return doc_.get(); }
  FrameSeam* seam() { return seam_; }
  CFabricView* tree() const { return tree_; }
  CNodeView* nodes() const { return nodes_; }
  CCommandView* log() const { return log_; }
  CGradientProgressCtrl* progress() const { return progress_; }
  CSystemTray* tray() const { return tray_.get(); }
  QToolBar* toolbar() const { return toolbar_; }
  QMenu* Popup(int position) const { return popups_[position]; }
  qdwin::handle busy_event() const { return busy_; }
  qdwin::handle wake_event() const { return wake_; }
  bool closing() const { return closing_; }
  bool discovering() const { return wake_taken_; }  // this frame started the process's discovery

  // Discovery with the stored settings (HELLO_DELAY, addresses, hosts).
  int InitDiscover();
  int ChangeDiscoverParameter();
  void EndBusy();
  void WakeDiscovery();
  bool WakePending() const;  // a wake-up waits for the broadcaster (not consumed)

  bool IsCommandEnabled(int command);
  bool IsCommandChecked(int command);
  void OnCommand(int command);
  void SetActiveView(QWidget* view) { active_ = view; }
  QWidget* ActiveView() const { return active_; }

  // Window messages and timers (GUI thread).
  void OnPosted(unsigned msg);
  void OnSent(unsigned msg, const unsigned char* data, size_t size);
  void SetTimer(unsigned id, unsigned ms);
  void KillTimer(unsigned id);
  void OnTimer(unsigned id);
  QTimer* Timer(unsigned id) const;
  // The cursor check of the busy indication.
  void CursorCheck();
  // The command-completion dump (TRACE).
  void DumpCompletion(const unsigned char* data);
  void ApplyPaneSizes();

 protected:
  void closeEvent(QCloseEvent* e) override;
  void showEvent(QShowEvent* e) override;
  void hideEvent(QHideEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void changeEvent(QEvent* e) override;
  bool eventFilter(QObject* o, QEvent* e) override;

 private:
  int StartDiscovery(bool change);
  void UpdateMenu(QMenu* m);
  void ProgressThread();
  void UpdateTrayDefault();

  FrameSeam* seam_;
  std::unique_ptr<FabricClient> counting_;
  std::unique_ptr<CFabricDoc> doc_;
  QSplitter* outer_;
  QSplitter* inner_;
  CFabricView* tree_;
  CNodeView* nodes_;
  CCommandView* log_;
  QToolBar* toolbar_;
  QLabel* progress_pane_;
  CGradientProgressCtrl* progress_;
  std::unique_ptr<CSystemTray> tray_;
  QMenu* popups_[3] = {};
  std::map<unsigned, QTimer*> timers_;
  QWidget* active_ = nullptr;
  qdwin::handle busy_;
  qdwin::handle wake_;
  std::thread progress_thread_;
  std::atomic<bool> closing_{false};
  bool busy_shown_ = false;
  bool wake_taken_ = false;  // Discover has it
  bool in_hello_timeout_ = false;
};

// The About box (dialog 100): the program's description, version and
// copyright, made by the build.
class CAboutDlg : public QDialog {
  Q_OBJECT
 public:
  CAboutDlg(QWidget* parent, const QString& description, const QString& version, const QString& copyright);
  QLabel* product;
  QLabel* version_text;
  QLabel* copyright_text;
};
// The About box's texts from the build's values ("" when not defined).
CAboutDlg* MakeAboutBox(QWidget* parent);

// The help window of Help Topics.
class CHelpWindow : public QDialog {
  Q_OBJECT
 public:
  CHelpWindow(QWidget* parent, const QString& file);
  QString text() const;

 private:
  QTextBrowser* browser_;
};

class CMeshpanelApp {
 public:
  // At program load: the console's language for every text.
  CMeshpanelApp();
  // The topology check, the help file, the frame shown: false when the
  // console must end.
  bool InitInstance(FabricClient* client = nullptr);
  CMainFrame* frame() const { return frame_.get(); }
  static CMeshpanelApp* instance();
  const std::string& help_file() const { return help_file_; }
  // The help file of an executable for a language: the path cut at the
  // last "." of its file name (none: the whole path), then F/G/I/J/S.HLP,
  // or .HLP.
  static std::string HelpFileName(const std::string& executable, int language);
  int language() const { return language_; }

 private:
  std::unique_ptr<CMainFrame> frame_;
  std::string help_file_;
  int language_ = kLangEnglish;
};

}  // namespace meshpanel
