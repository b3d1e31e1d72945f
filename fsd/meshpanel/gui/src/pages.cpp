// The property sheet and its pages, the small dialogs and the options dialog.
#include "meshpanel/gui/pages.h"

#include <locale.h>
#include <netdb.h>

#include <QDialogButtonBox>
#include <QFileInfo>
#include <QFormLayout>
#include <QGridLayout>
#include <QHeaderView>
#include <QIntValidator>
#include <QShowEvent>
#include <QVBoxLayout>
#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "meshpanel/agent_api.h"
#include "meshpanel/gui/gui_base.h"
#include "meshpanel/gui/views.h"
#include "meshpanel/settings.h"

namespace meshpanel {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// The document's lock for one step of a page.
class PageLock {
 public:
  // Holds the document's lock for the enclosing block. The result of Lock is kept so that the
  // destructor releases only a lock that was really taken. The line reported to the document is
  // that of this constructor, not of the page's method.
  explicit PageLock(CFabricDoc* d) : d_(d), ok_(d->Lock("pages.cpp", __LINE__)) {}
  ~PageLock() {
    if (ok_) d_->UnLock("pages.cpp", __LINE__);
  }

 private:
  CFabricDoc* d_;
  bool ok_;
};

// Cuts at the last separator of either kind, so "dir\sub/x.top" gives "x.top". A path without a
// separator comes back whole, and one that ends in a separator gives an empty string.
std::string file_part(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

QTreeWidget* report_list(const QStringList& heads) {
  auto* l = new QTreeWidget;
  l->setRootIsDecorated(false);
  l->setAllColumnsShowFocus(true);
  l->setSelectionBehavior(QAbstractItemView::SelectRows);
  l->setHeaderLabels(heads);
  return l;
}

}  // namespace

// --- Sheet and page ------------------------------------------------------------

CPropertyPage::CPropertyPage(uint32_t dialog, CFabricDoc* doc, std::string fabric)
    : doc_(doc), fabric_(std::move(fabric)), dialog_(dialog) {}

// The page keeps the fabric's name, not a pointer, and looks it up on each use. The fabric can go
// away while the sheet is open, so the result may be null at one call and not at another.
FabricObject* CPropertyPage::Fabric() const { return doc_ ? doc_->FindFabric(fabric_) : nullptr; }

// Used by the pages when their fabric is no longer found. It tells the user and then ends the
// whole sheet through PressFinish, so closing_ may be set when a page's OnSetActive or
// OnKillActive returns. The sheet's methods test closing_ again after such calls for that reason.
FabricObject* CPropertyPage::FabricOrClose() {
  if (FabricObject* f = Fabric()) return f;
  ShowMessageId(61275, 57344, kMbOk);
  if (sheet_) sheet_->PressFinish();
  return nullptr;
}

CPropertySheet::CPropertySheet(const QString& caption, QWidget* parent)
    : QDialog(parent), tabs_(new QTabWidget) {
  setWindowTitle(caption);
  auto* box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  ok_ = box->button(QDialogButtonBox::Ok);
  cancel_ = box->button(QDialogButtonBox::Cancel);
  ok_->setDefault(true);
  ok_->setAutoDefault(true);
  cancel_->setAutoDefault(false);
  connect(ok_, &QPushButton::clicked, this, &CPropertySheet::PressOk);
  connect(cancel_, &QPushButton::clicked, this, &CPropertySheet::PressCancel);
  auto* v = new QVBoxLayout(this);
  v->addWidget(tabs_);
  v->addWidget(box);
  // The tab widget has already moved when this signal arrives. The page being left is asked
  // afterwards, and a refusal has to move the tab back. Example: from tab 1 the user clicks tab 2;
  // i is 2, current_ is still 1, and if page 1 refuses, index 1 is set again.
  connect(tabs_, &QTabWidget::currentChanged, this, [this](int i) {
    if (i == current_ || i < 0 || current_ < 0 || closing_) return;
    const int old = current_;
    if (!pages_[old]->OnKillActive()) {
      if (closing_) return;
      // Without the blocker, moving back would emit currentChanged again from within its own
      // handler.
      QSignalBlocker b(tabs_);
      tabs_->setCurrentIndex(old);
      return;
    }
    if (closing_) return;
    Activate(i);
  });
}

// The sheet activates no page here. The first tab added becomes current at once, so the signal is
// blocked and current_ stays -1 until showEvent. The tab's caption is entry 0 of the page's
// dialog.
void CPropertySheet::AddPage(CPropertyPage* page) {
  page->sheet_ = this;
  pages_.push_back(page);
  QSignalBlocker b(tabs_);
  tabs_->addTab(page, RT(page->dialog_id(), 0));
}

CPropertyPage* CPropertySheet::ActivePage() const { return current_ >= 0 ? pages_[current_] : nullptr; }

// OnInitDialog runs once, on a page's first visit, and OnSetActive on every visit. current_ is set
// before both, so a page that refuses in OnSetActive is still the active one. The result is also
// false when the page ended the sheet during the call.
bool CPropertySheet::Activate(int i) {
  CPropertyPage* p = pages_[i];
  current_ = i;
  if (!p->initialised) {
    p->initialised = true;
    p->OnInitDialog();
  }
  const bool ok = p->OnSetActive();
  return ok && !closing_;
}

// The first page is initialised at the first show, not while the sheet is being built, so the
// pages can be added and filled beforehand. On later shows current_ is no longer negative and the
// active page is left alone.
void CPropertySheet::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  if (current_ < 0 && !pages_.empty()) {
    QSignalBlocker b(tabs_);
    tabs_->setCurrentIndex(0);
    Activate(0);
  }
}

// The tab signal is delivered before setCurrentIndex returns, so current_ already tells whether
// the old page allowed the move. Before the first show current_ is -1 and the answer is false.
bool CPropertySheet::SetActivePage(int i) {
  if (i < 0 || i >= PageCount()) return false;
  tabs_->setCurrentIndex(i);
  return current_ == i && !closing_;
}

// Only the active page is asked, because the other visited pages had their OnKillActive when the
// user left them. That call may itself end the sheet, which is why closing_ is tested a second
// time before done().
void CPropertySheet::PressOk() {
  if (closing_) return;
  if (CPropertyPage* p = ActivePage(); p && !p->OnKillActive()) return;
  if (closing_) return;
  closing_ = true;
  done(QDialog::Accepted);
}

void CPropertySheet::PressCancel() {
  if (closing_) return;
  closing_ = true;
  // Pages that were never visited are skipped: they read the values to restore in OnInitDialog, so
  // their OnCancel would have nothing but empty ones to write back.
  for (CPropertyPage* p : pages_)
    if (p->initialised) p->OnCancel();
  done(QDialog::Rejected);
}

// Ends the sheet with neither OnKillActive nor OnCancel, since it is called when the fabric to
// save to or restore is gone. The separate result code lets the caller tell this from OK and
// Cancel.
void CPropertySheet::PressFinish() {
  if (closing_) return;
  closing_ = true;
  done(kSheetFinished);
}

// The state at opening decides the pages. kNotConfigured gets the discovery list alone.
// kUndetermined and kNotActive add an editable topology and the instructions, other states the
// same two with the topology read-only, and kActiveMonitored also a read-only EStartPage. An empty
// or unknown fabric name leaves the sheet without pages.
FabricPropertySheet::FabricPropertySheet(const QString& caption, CFabricDoc* doc, const std::string& fabric,
                                         QWidget* parent)
    : CPropertySheet(caption, parent) {
  int state = 0;
  {
    // The state is copied out so that the pages are built after the lock is released.
    PageLock lock(doc);
    FabricObject* f = fabric.empty() ? nullptr : doc->FindFabric(fabric);
    if (!f) return;
    state = f->state;
  }
  AddPage(new DiscoverPage(doc, fabric));
  if (state == kNotConfigured) return;
  const bool configurable = state == kUndetermined || state == kNotActive;
  AddPage(new TopologyPage(doc, fabric, configurable));
  AddPage(new InstructionPage(doc, fabric));
  if (state == kActiveMonitored) AddPage(new EStartPage(doc, fabric, false));
}

// --- DiscoverPage --------------------------------------------------------------

DiscoverPage::DiscoverPage(CFabricDoc* doc, const std::string& fabric)
    : CPropertyPage(158, doc, fabric), list(report_list({})) {
  auto* v = new QVBoxLayout(this);
  v->addWidget(new QLabel(RT(158, 1009)));
  v->addWidget(list);
}

void DiscoverPage::OnInitDialog() {
  // Seven headings, in the same order as the seven cells that OnSetActive puts in each row.
  list->setHeaderLabels({T(61252), T(61254), T(61255), T(61256), T(61257), T(61258), T(61269)});
}

bool DiscoverPage::OnSetActive() {
  // The list is rebuilt on each visit; without the clear, coming back to the page would double the
  // rows.
  list->clear();
  if (!Fabric()) return FabricOrClose() != nullptr;
  PageLock lock(doc_);
  FabricObject* f = Fabric();
  for (const auto& h : f->helloResponses.items) {
    // A response whose snn is kNone shows the text 61302 in place of a number.
    const fsd::HelloResponse& p = h->fields();
    list->addTopLevelItem(new QTreeWidgetItem(
        QStringList{q(h->DisplayName()), q(h->PrimaryName()), T(h->IsConfigured() ? 61238 : 61239),
                    p.snn == kNone ? T(61302) : TF(61213, {static_cast<int64_t>(p.snn)}),
                    T(p.fence ? 62000 : 62001), T(p.timed == 0 ? 61437 : 61438),
                    TF(61213, {static_cast<int64_t>(p.slot)})}));
  }
  return true;
}

// --- TopologyPage --------------------------------------------------------------

TopologyPage::TopologyPage(CFabricDoc* doc, const std::string& fabric, bool configurable)
    : CPropertyPage(103, doc, fabric), topologies(new QComboBox), picture(new QLabel), board1(new QComboBox),
      board2(new QComboBox), board2_label(new QLabel(RT(103, 1002))), fabric_name(new QLabel),
      configurable_(configurable) {
  board1->setEditable(true);
  board2->setEditable(true);
  // With NoInsert a typed name stays in the edit field only. SaveAndValidate adds it to the list
  // itself, once it has passed the checks.
  board1->setInsertPolicy(QComboBox::NoInsert);
  board2->setInsertPolicy(QComboBox::NoInsert);
  picture->setMinimumSize(160, 80);
  auto* g = new QGridLayout(this);
  g->addWidget(new QLabel(RT(103, 1007)), 0, 0);
  g->addWidget(fabric_name, 0, 1);
  g->addWidget(topologies, 1, 0, 1, 2);
  g->addWidget(picture, 2, 0, 1, 2);
  g->addWidget(new QLabel(RT(103, 1005)), 3, 0);
  g->addWidget(board1, 3, 1);
  g->addWidget(board2_label, 4, 0);
  g->addWidget(board2, 4, 1);
  connect(topologies, &QComboBox::currentIndexChanged, this, [this](int) { OnSelectTopology(); });
}

// Remembers the topology as it was before any edit, for OnCancel. A read-only page saves nothing,
// as it has nothing to undo.
void TopologyPage::OnInitDialog() {
  if (!configurable_) return;
  PageLock lock(doc_);
  if (FabricObject* f = Fabric()) f->topology.BoardList(&saved_path_, &saved_names_, &saved_numbers_);
}

namespace {
// The callback that OnSetActive hands to ListTopologies. ctx is the document passed along with it,
// so the cast must match that call.
void log_bad_signature(void* ctx, const std::string& file) {
  static_cast<CFabricDoc*>(ctx)->Message(61381, "TopologyPage::OnSetActive", 1, file, 0, "", kMsgEventType, -1);
}
}  // namespace

bool TopologyPage::OnSetActive() {
  board1->clear();
  board2->clear();
  if (!Fabric()) return FabricOrClose() != nullptr;
  bool invalid = false;
  {
    PageLock lock(doc_);
    FabricObject* f = Fabric();
    {
      // Refilling the box would emit index changes and run OnSelectTopology in the middle of the
      // rebuild. The blocker ends with this block, before the selection is made below.
      QSignalBlocker b(topologies);
      topologies->clear();
      items_ = ListTopologies(log_bad_signature, doc_);
      for (const auto& t : items_) topologies->addItem(q(t.name));
    }
    fabric_name->setText(q(f->DisplayName()).left(16));
    int sel = -1;
    if (f->topology.loaded) {
      // The loaded topology is matched by file name alone, since the listed path may have another
      // directory. If it isn't in the list, the page reports 61397 and refuses. With no topology
      // loaded the first one is offered and the board names stay blank for the user to type.
      for (size_t i = 0; i < items_.size() && sel < 0; ++i)
        if (SameName(file_part(items_[i].path), file_part(f->topology.path))) sel = static_cast<int>(i);
      if (sel < 0) {
        invalid = true;
      } else {
        // Finds a board's name by its number across all drawers; a number that no board has gives
        // an empty name.
        auto board_of = [f](int number) -> std::string {
          for (const auto& d : f->topology.drawers)
            for (const auto& b : d->boards)
              if (b->number == number) return b->Name();
          return {};
        };
        const std::vector<int>& numbers = items_[sel].boards;
        if (!numbers.empty()) {
          board1->addItem(q(board_of(numbers[0])));
          board1->setCurrentIndex(0);
        }
        if (numbers.size() > 1) {
          board2->addItem(q(board_of(numbers[1])));
          board2->setCurrentIndex(0);
        }
      }
    } else if (!items_.empty()) {
      sel = 0;
    }
    if (!invalid) {
      topologies->setCurrentIndex(sel);
      // Called directly because setCurrentIndex emits nothing when the index doesn't change: after
      // the refill the box may already stand at 0, and with sel 0 the picture and the second board
      // would not be updated.
      OnSelectTopology();
      // What is shown now becomes the reference for OnKillActive, which configures the fabric only
      // if the user has changed something since.
      last_index_ = sel;
      last_board1_ = board1->currentText();
      last_board2_ = board2->currentText();
    }
  }
  // The flag carries the finding out of the locked block, so this message is sent with the lock
  // released.
  if (invalid) {
    doc_->Message(61397, "TopologyPage::OnSetActive", 0, "", 0, fabric_, kMsgEventType, -1);
    return false;
  }
  topologies->setEnabled(configurable_);
  board1->setEnabled(configurable_);
  board2->setEnabled(configurable_);
  return true;
}

// Shows the chosen topology's picture, or an empty one when there is no bitmap or no valid choice.
// The second board box is hidden for a one-board topology but keeps its text, so other methods
// must go by the number of boards and not by what the box holds.
void TopologyPage::OnSelectTopology() {
  const int i = topologies->currentIndex();
  const bool two = i >= 0 && i < static_cast<int>(items_.size()) && items_[i].boards.size() > 1;
  QPixmap p;
  if (i >= 0 && i < static_cast<int>(items_.size()) && !items_[i].bitmap_path.empty())
    p.load(q(items_[i].bitmap_path));
  picture->setPixmap(p);
  board2_label->setVisible(two);
  board2->setVisible(two);
}

// Checks the board names and leaves the focus on the first one that fails. A name must end in /A
// or /B in either case, have something before that, and be at most 32 characters long. "/A" passes
// the first test but fails the second with its size of 2; "R1/A" passes all.
bool TopologyPage::SaveAndValidate() {
  const int i = topologies->currentIndex();
  const bool two = i >= 0 && i < static_cast<int>(items_.size()) && items_[i].boards.size() > 1;
  std::vector<QComboBox*> lists = {board1};
  if (two) lists.push_back(board2);
  for (QComboBox* c : lists) {
    const QString t = c->currentText();
    if (!t.endsWith("/A", Qt::CaseInsensitive) && !t.endsWith("/B", Qt::CaseInsensitive)) {
      ShowMessageId(61272, 57344, kMbOk);
      c->setFocus();
      return false;
    }
    if (t.size() <= 2) {
      ShowMessageId(61273, 57344, kMbOk);
      c->setFocus();
      return false;
    }
    if (t.size() > 32) {
      ShowMessage(TF(61413, {32}), QString(), kMbOk);
      c->setFocus();
      return false;
    }
  }
  // Case is ignored, so "r1/a" and "R1/A" count as the same board.
  if (two && board1->currentText().compare(board2->currentText(), Qt::CaseInsensitive) == 0) {
    ShowMessageId(61245, 57344, kMbOk);
    board2->setFocus();
    return false;
  }
  // Makes each typed name a real list entry and selects it. For "R1/A" typed into an empty list,
  // findText gives -1, the item is added, and index 0 is selected. This runs only after both names
  // have passed.
  for (QComboBox* c : lists) {
    const QString t = c->currentText();
    int at = c->findText(t, Qt::MatchExactly);
    if (at < 0) {
      c->addItem(t);
      at = c->count() - 1;
    }
    c->setCurrentIndex(at);
  }
  return true;
}

// Validates first and compares afterwards, so even an unchanged page can't be left with a bad
// name. Only a changed topology or board name reaches Configure; the second board is compared only
// when the topology has two.
bool TopologyPage::OnKillActive() {
  if (!configurable_) return true;
  if (!Fabric()) return FabricOrClose() != nullptr;
  const int i = topologies->currentIndex();
  if (i < 0 || i >= static_cast<int>(items_.size())) return true;  // nothing chosen: nothing to configure
  if (!SaveAndValidate()) return false;
  const bool two = items_[i].boards.size() > 1;
  if (i == last_index_ && board1->currentText() == last_board1_ && (!two || board2->currentText() == last_board2_))
    return true;
  PageLock lock(doc_);
  // The fabric is looked up again under the lock, because it may have gone while a message box was
  // open.
  FabricObject* f = Fabric();
  if (!f) return true;
  // The names are in the order of the topology's board numbers: the first box belongs to
  // boards[0], the second to boards[1].
  std::vector<std::string> names = {U8(board1->currentText())};
  if (two) names.push_back(U8(board2->currentText()));
  f->Configure(file_part(items_[i].path), names, items_[i].boards, 0);
  last_index_ = i;
  last_board1_ = board1->currentText();
  last_board2_ = board2->currentText();
  return true;
}

// Configures the fabric back to what OnInitDialog saved. If no path or no names were saved, there
// is no configuration to return to and the fabric is left as it is.
void TopologyPage::OnCancel() {
  if (!configurable_) return;
  PageLock lock(doc_);
  FabricObject* f = Fabric();
  if (!f || saved_path_.empty() || saved_names_.empty()) return;
  f->Configure(file_part(saved_path_), saved_names_, saved_numbers_, 1);
}

// --- InstructionPage -----------------------------------------------------------

InstructionPage::InstructionPage(CFabricDoc* doc, const std::string& fabric)
    : CPropertyPage(104, doc, fabric), text(new QPlainTextEdit) {
  text->setReadOnly(true);
  auto* v = new QVBoxLayout(this);
  v->addWidget(new QLabel(RT(104, 1009)));
  v->addWidget(text);
}

bool InstructionPage::OnSetActive() {
  if (!Fabric()) return FabricOrClose() != nullptr;
  PageLock lock(doc_);
  // Asked for on each visit. Leaving TopologyPage runs its OnKillActive first, so the text already
  // follows a topology that was just chosen there.
  text->setPlainText(q(Fabric()->topology.WiringInstructions()));
  return true;
}

// --- EStartPage ----------------------------------------------------------------

EStartPage::EStartPage(CFabricDoc* doc, const std::string& fabric, bool editable)
    : CPropertyPage(149, doc, fabric), name(new QLineEdit), primary(new QComboBox), board(new QComboBox),
      jack(new QComboBox), backup(new QComboBox), header(new QLabel), editable_(editable) {
  name->setMaxLength(16);
  auto* form = new QFormLayout(this);
  form->addRow(header);
  form->addRow(RT(149, 1011), name);
  form->addRow(RT(149, 1007), primary);
  form->addRow(RT(149, 1008), board);
  form->addRow(RT(149, 1005), jack);
  form->addRow(RT(149, 1009), backup);
  // These four handlers change one another's boxes. Each returns at once while busy_ is set, and
  // sets it around its own changes; without that, one choice would set off a chain of further
  // ones.
  connect(primary, &QComboBox::currentIndexChanged, this, [this](int) { OnPrimaryChanged(); });
  connect(backup, &QComboBox::currentIndexChanged, this, [this](int) { OnBackupChanged(); });
  connect(board, &QComboBox::currentIndexChanged, this, [this](int) { OnBoardChanged(); });
  connect(jack, &QComboBox::currentIndexChanged, this, [this](int) { OnJackChanged(); });
}

// Reads the current values: from the status for an active fabric, otherwise from the start values,
// with the fabric's own name when no start name is set. The switch number is turned into a board
// and a jack; Set does the reverse. The caller must hold the lock.
EStartPage::Params EStartPage::Get(FabricObject* f) const {
  Params p;
  uint32_t number = kNone;
  if (f->state == kActiveNotMonitored || f->state == kActiveMonitored) {
    p.fabric = f->status.FabricName();
    p.primary = f->status.PrimaryName();
    p.backup = f->status.BackupName();
    number = f->status.PrimaryNumber();
  } else {
    p.fabric = f->startFabricName.empty() ? f->name : f->startFabricName;
    p.primary = f->startPrimary;
    p.backup = f->startBackup;
    number = f->startSwitchNode;
  }
  f->topology.BoardAndJackOf(number, &p.board, &p.jack);
  return p;
}

// Writes the start values only, never the status. Board and jack are stored as one switch number,
// looked up in the topology. The caller must hold the lock.
void EStartPage::Set(FabricObject* f, const Params& p) {
  f->startFabricName = p.fabric;
  f->startPrimary = p.primary;
  f->startBackup = p.backup;
  f->startSwitchNode = f->topology.SwitchNodeOf(p.board, p.jack);
}

void EStartPage::OnInitDialog() {
  if (!editable_) return;
  PageLock lock(doc_);
  if (FabricObject* f = Fabric()) saved_ = Get(f);
}

bool EStartPage::OnSetActive() {
  if (!Fabric()) return FabricOrClose() != nullptr;
  // Filling the boxes emits index changes. busy_ silences the handlers, which would otherwise work
  // on half-filled lists and ask for the document's lock while it is held here.
  busy_ = true;
  {
    PageLock lock(doc_);
    FabricObject* f = Fabric();
    for (QComboBox* c : {primary, board, jack, backup}) c->clear();
    for (const auto& h : f->helloResponses.items) {
      primary->addItem(q(h->DisplayName()));
      backup->addItem(q(h->DisplayName()));
    }
    // The last entry means no backup and is selected unless the stored backup is found below. With
    // three responses they take indexes 0 to 2 and this entry 3. OnKillActive turns it into an
    // empty name.
    backup->addItem(T(61319));
    backup->setCurrentIndex(backup->count() - 1);
    for (const auto& d : f->topology.drawers)
      for (const auto& b : d->boards) {
        board->addItem(q(b->Name()));
        for (const auto& j : b->jacks) jack->addItem(q(j->jackLabel));
      }
    header->setText(TF(61242, {f->DisplayName()}));
    const Params p = Get(f);
    name->setText(q(p.fabric));
    const int at = primary->findText(q(p.primary));
    // An unknown primary falls back to the first response, or to no selection when there are none.
    primary->setCurrentIndex(at >= 0 ? at : (primary->count() ? 0 : -1));
    if (const int b = backup->findText(q(p.backup)); b >= 0 && !p.backup.empty()) backup->setCurrentIndex(b);
  }
  busy_ = false;
  // The boxes are filled but board and jack don't yet follow the primary. This call aligns them,
  // and it must come after busy_ is cleared and the lock released, since it tests the one and
  // takes the other.
  OnPrimaryChanged();
  for (QWidget* w : std::initializer_list<QWidget*>{name, primary, board, jack, backup}) w->setEnabled(editable_);
  return true;
}

// Looks up the response by the name shown, turns its snn into a board and a jack, and selects
// both. If there is no such response or the topology doesn't know the number, board and jack stay
// as they are.
void EStartPage::OnPrimaryChanged() {
  if (busy_) return;
  busy_ = true;
  {
    PageLock lock(doc_);
    if (FabricObject* f = Fabric()) {
      std::string b, j;
      if (HelloResponse* h = f->FindHelloResponse(U8(primary->currentText()));
          h && f->topology.BoardAndJackOf(h->fields().snn, &b, &j)) {
        if (const int i = board->findText(q(b)); i >= 0) board->setCurrentIndex(i);
        for (int i = 0; i < jack->count(); ++i)  // the jack of that board's side
          if (jack->itemText(i) == q(j)) {
            jack->setCurrentIndex(i);
            break;
          }
      }
    }
  }
  if (backup->currentText() == primary->currentText() && backup->count()) backup->setCurrentIndex(0);
  busy_ = false;
}

// When the new backup equals the primary, the primary gives way: to the next entry, or to the one
// before it at the end of the list. With two entries and the primary at 1, 1 + 1 is not below 2,
// so it moves to 0. The move is made under busy_, hence the direct call to OnPrimaryChanged.
void EStartPage::OnBackupChanged() {
  if (busy_ || backup->currentText() != primary->currentText() || primary->count() == 0) return;
  busy_ = true;
  const int i = primary->currentIndex();
  primary->setCurrentIndex(i + 1 < primary->count() ? i + 1 : std::max(0, i - 1));
  busy_ = false;
  OnPrimaryChanged();
}

// A board and a jack belong together when the board's last letter is the jack label's first. If
// they already agree the user's jack is kept; otherwise the first jack of that side is taken. A
// board ending in /B moves the box to the first label that starts with B.
void EStartPage::OnBoardChanged() {
  if (busy_) return;
  const QString b = board->currentText(), j = jack->currentText();
  if (b.isEmpty() || (!j.isEmpty() && b.back() == j.front())) return;
  busy_ = true;
  for (int i = 0; i < jack->count(); ++i)
    if (jack->itemText(i).startsWith(b.back())) {
      jack->setCurrentIndex(i);
      break;
    }
  busy_ = false;
}

// The same rule from the other side: the first board whose name ends in the jack's first letter is
// selected, unless the present one already does.
void EStartPage::OnJackChanged() {
  if (busy_) return;
  const QString b = board->currentText(), j = jack->currentText();
  if (j.isEmpty() || (!b.isEmpty() && b.back() == j.front())) return;
  busy_ = true;
  for (int i = 0; i < board->count(); ++i)
    if (board->itemText(i).endsWith(j.front())) {
      board->setCurrentIndex(i);
      break;
    }
  busy_ = false;
}

bool EStartPage::SaveAndValidate() {
  const QString p = primary->currentText(), b = backup->currentText();
  if (primary->currentIndex() < 0 || p.isEmpty()) {
    ShowMessageId(61377, 57344, kMbOk | kMbIconWarning);
    primary->setFocus();
    return false;
  }
  if (p == b) {
    ShowMessageId(62002, 57344, kMbOk);
    backup->setFocus();
    return false;
  }
  // Asks for confirmation when the two names differ only in their last three characters: "abcs00"
  // and "abcs01" both leave "abc". Names of three characters or fewer skip the question, since
  // nothing would be left to compare.
  if (p.size() > 3 && b.size() > 3 && p.left(p.size() - 3) == b.left(b.size() - 3) &&
      ShowMessageId(61246, 57344, kMbYesNo) != kIdYes) {
    backup->setFocus();
    return false;
  }
  if (jack->currentIndex() < 0) {
    ShowMessageId(61297, 57344, kMbOk);
    jack->setFocus();
    return false;
  }
  if (board->currentIndex() < 0) {
    ShowMessageId(61298, 57344, kMbOk);
    board->setFocus();
    return false;
  }
  const QString n = name->text().left(16);
  if (n.isEmpty()) {
    ShowMessageId(61247, 57344, kMbOk | kMbIconWarning);
    name->setFocus();
    return false;
  }
  // The name may stay as it is, but may not become that of another known fabric. Without the first
  // test, the fabric would be found under its own name and refused.
  if (!SameName(U8(n), fabric_) && doc_->FindFabric(U8(n))) {
    ShowMessageId(61270, 57344, kMbOk);
    name->setFocus();
    return false;
  }
  // Refuses a name made only of spaces: lead then reaches the length. For "  a" it stops at 2 of 3
  // and the name passes. The empty name has been caught above with its own message.
  int lead = 0;
  while (lead < n.size() && n[lead] == ' ') ++lead;
  if (lead == n.size()) {
    ShowMessageId(61436, 57344, kMbOk | kMbIconWarning);
    name->setFocus();
    return false;
  }
  return true;
}

bool EStartPage::OnKillActive() {
  if (!editable_) return true;
  if (!Fabric()) return FabricOrClose() != nullptr;
  if (!SaveAndValidate()) return false;
  Params p{U8(name->text().left(16)), U8(primary->currentText()), U8(backup->currentText()),
           U8(board->currentText()), U8(jack->currentText())};
  // The entry for no backup is a display text and must not be stored as a switch name.
  if (backup->currentText() == T(61319)) p.backup.clear();
  PageLock lock(doc_);
  if (FabricObject* f = Fabric()) Set(f, p);
  return true;
}

void EStartPage::OnCancel() {
  if (!editable_) return;
  PageLock lock(doc_);
  if (FabricObject* f = Fabric()) Set(f, saved_);
}

// --- AssignDialog, DialogAddIP, HostNameDialog ---------------------------------

namespace {
// accept is virtual, so OK runs the dialog's own override where there is one. That is how
// AssignDialog and DialogAddIP check their input before closing.
QDialogButtonBox* ok_cancel(QDialog* d) {
  auto* box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  QObject::connect(box, &QDialogButtonBox::accepted, d, &QDialog::accept);
  QObject::connect(box, &QDialogButtonBox::rejected, d, &QDialog::reject);
  return box;
}
}  // namespace

AssignDialog::AssignDialog(QWidget* parent, const std::string& node, const std::string& fabric)
    : QDialog(parent), title(TF(61312, {node})), oldName(q(fabric)), newName(q(fabric)), edit(new QLineEdit) {
  setWindowTitle(title);
  edit->setMaxLength(16);
  edit->setText(newName);
  auto* form = new QFormLayout(this);
  form->addRow(RT(139, 1012), edit);
  form->addRow(ok_cancel(this));
}

// An unchanged name keeps the dialog open. The comparison is exact, so a change of case alone
// counts as a new name.
void AssignDialog::accept() {
  newName = edit->text();
  if (newName == oldName) {
    ShowMessageId(61249, 57344, kMbOk);
    edit->setFocus();
    return;
  }
  QDialog::accept();
}

DialogAddIP::DialogAddIP(QWidget* parent) : QDialog(parent) {
  setWindowTitle(RT(140, 0));
  auto* row = new QHBoxLayout;
  for (int i = 0; i < 4; ++i) {
    field[i] = new QLineEdit;
    field[i]->setMaxLength(3);
    field[i]->setValidator(new QIntValidator(0, 255, field[i]));
    field[i]->setFixedWidth(40);
    row->addWidget(field[i]);
    if (i < 3) row->addWidget(new QLabel("."));
  }
  auto* v = new QVBoxLayout(this);
  v->addWidget(new QLabel(RT(140, 1013)));
  v->addLayout(row);
  v->addWidget(ok_cancel(this));
}

// Parts that are missing clear their fields and parts after the fourth are ignored: "10.1" fills
// 10 and 1 and leaves two fields empty.
void DialogAddIP::SetAddress(const QString& dotted) {
  const QStringList parts = dotted.split('.');
  for (int i = 0; i < 4; ++i) field[i]->setText(i < parts.size() ? parts[i] : QString());
}

// Refuses four empty fields and 127.0.0.1. One empty field among filled ones counts as 0, so 10,
// empty, empty, 1 gives 10.0.0.1. The bytes member is written only when the address is accepted.
void DialogAddIP::accept() {
  bool blank = true;
  uint8_t b[4] = {};
  for (int i = 0; i < 4; ++i) {
    const QString t = field[i]->text();
    blank &= t.isEmpty();
    b[i] = static_cast<uint8_t>(std::clamp(t.toInt(), 0, 255));
  }
  if (blank || (b[0] == 127 && b[1] == 0 && b[2] == 0 && b[3] == 1)) {
    ShowMessageId(61260, 57344, kMbOk);
    field[0]->setFocus();
    return;
  }
  std::memcpy(bytes, b, 4);
  QDialog::accept();
}

namespace {
std::vector<std::string> hosts_table() {
  std::vector<std::string> out;
  std::set<std::string> seen;
  ::sethostent(1);
  while (hostent* h = ::gethostent()) {  // the GUI thread alone reads the table
    // h_name lies in storage that the next gethostent call may overwrite, so it is copied into a
    // string. A name that occurs on several lines is kept once, at its first place; aliases are
    // not listed.
    if (h->h_name && seen.insert(h->h_name).second) out.push_back(h->h_name);
  }
  ::endhostent();
  return out;
}
}  // namespace

// Returns a reference to the function pointer, so the source of the names can be replaced by
// assigning to the result. HostNameDialog calls whatever is set at the time it is built.
std::vector<std::string> (*&host_names_seam())() {
  static std::vector<std::string> (*f)() = hosts_table;
  return f;
}

HostNameDialog::HostNameDialog(QWidget* parent) : QDialog(parent), names(new QComboBox) {
  setWindowTitle(T(61263));
  names->setEditable(true);
  names->setInsertPolicy(QComboBox::NoInsert);
  for (const auto& n : host_names_seam()()) names->addItem(q(n));
  // No host is preselected. OK without a choice then gives an empty text, which OnAddHost ignores.
  names->setCurrentIndex(-1);
  auto* v = new QVBoxLayout(this);
  v->addWidget(names);
  v->addWidget(ok_cancel(this));
}

// --- BoardPage -----------------------------------------------------------------

BoardPage::BoardPage()
    : CPropertyPage(122, nullptr, {}), status("On"), list(report_list({})), name_text(new QLabel),
      side_text(new QLabel), status_text(new QLabel) {
  // This page has no document, so Fabric() gives null here. It shows its own fields, which must be
  // filled before OnInitDialog runs.
  auto* g = new QGridLayout(this);
  g->addWidget(name_text, 0, 0);
  g->addWidget(side_text, 0, 1);
  g->addWidget(status_text, 0, 2);
  g->addWidget(list, 1, 0, 1, 3);
}

// The 48 bytes are two records of six 32-bit integers in the machine's byte order, at offsets 0
// and 24. memcpy is used because the buffer need not be aligned for int32_t.
void BoardPage::SetLinkStates(const unsigned char bytes[48]) {
  for (int r = 0; r < 2; ++r) {
    int32_t v[6];
    std::memcpy(v, bytes + 24 * r, sizeof v);
    linkStates[r] = {v[0], v[1], v[2], v[3], v[4], v[5]};
  }
}

// States -9 to 2 map to indexes 0 to 11: -9 gives 61370, 0 gives ids[9], which is 61361, and 2
// gives 61359. Any other state gives an empty text.
QString BoardPage::LinkStateText(int state) {
  if (state >= -9 && state <= 2) {
    static const uint32_t ids[] = {61370, 61369, 61368, 61367, 61366, 61365, 61364, 61363, 61362, 61361, 61360, 61359};
    return T(ids[state + 9]);
  }
  return {};
}

// A key is the board number plus 100000, so board 3 is looked for as 100003. Either end of a link
// may match, as a record can name the link from both directions. If no link has the end, the bare
// key and port are shown instead.
void BoardPage::EndNames(int key, int port, QString* board, QString* jack) const {
  for (const auto& l : links) {
    if (l->otherBoard + 100000 == key && l->otherPort == port) {
      *board = q(l->otherBoardName);
      *jack = q(l->otherJackLabel);
      return;
    }
    if (l->board + 100000 == key && l->port == port) {
      *board = q(l->boardName);
      *jack = q(l->jackLabel);
      return;
    }
  }
  *board = TF(61372, {key});
  *jack = TF(61371, {port});
}

void BoardPage::OnInitDialog() {
  list->setHeaderLabels({T(61354), T(61355), T(61356), T(61357), T(61358)});
  name_text->setText(boardName);
  side_text->setText(side);
  status_text->setText(status);
  for (const LinkStateRecord& r : linkStates) {
    if (!r.valid) continue;
    QString sb, sj, db, dj;
    EndNames(r.src_key, r.src_port, &sb, &sj);
    EndNames(r.dst_key, r.dst_port, &db, &dj);
    list->addTopLevelItem(new QTreeWidgetItem(QStringList{sb, sj, db, dj, LinkStateText(r.state)}));
  }
}

// --- Options -------------------------------------------------------------------

namespace {
// One language name with the locale identifiers that belong to it. Two identifiers may share a C
// locale, as 0x040a and 0x0c0a do with es_ES.
struct LocaleRow {
  uint32_t name;
  std::vector<std::pair<uint32_t, const char*>> ids;  // identifier, the C library's locale
};
const std::vector<LocaleRow>& locale_table() {
  static const std::vector<LocaleRow> t = {
      {62008, {{0x040c, "fr_FR"}, {0x080c, "fr_BE"}, {0x0c0c, "fr_CA"}, {0x100c, "fr_CH"}, {0x140c, "fr_LU"}}},
      {62006, {{0x0409, "en_US"}, {0x0809, "en_GB"}, {0x0c09, "en_AU"}, {0x1009, "en_CA"}, {0x1409, "en_NZ"},
               {0x1809, "en_IE"}, {0x1c09, "en_ZA"}, {0x2009, "en_JM"}, {0x2409, "en_AG"}, {0x2809, "en_BZ"},
               {0x2c09, "en_TT"}}},
      {62007, {{0x0411, "ja_JP"}}},
      {62011, {{0x0410, "it_IT"}, {0x0810, "it_CH"}}},
      {62010, {{0x040a, "es_ES"}, {0x080a, "es_MX"}, {0x0c0a, "es_ES"}, {0x100a, "es_GT"}, {0x140a, "es_CR"},
               {0x180a, "es_PA"}, {0x1c0a, "es_DO"}, {0x200a, "es_VE"}, {0x240a, "es_CO"}, {0x280a, "es_PE"},
               {0x2c0a, "es_AR"}, {0x300a, "es_EC"}, {0x340a, "es_CL"}, {0x380a, "es_UY"}, {0x3c0a, "es_PY"},
               {0x400a, "es_BO"}, {0x440a, "es_SV"}, {0x480a, "es_HN"}, {0x4c0a, "es_NI"}, {0x500a, "es_PR"}}},
      {62009, {{0x0407, "de_DE"}, {0x0807, "de_CH"}, {0x0c07, "de_AT"}, {0x1007, "de_LU"}, {0x1407, "de_LI"}}},
  };
  return t;
}

// Tries the name with each spelling of the UTF-8 suffix and then without one. The locale is only
// created and freed again; the process's own locale doesn't change.
bool can_open(const char* name) {
  for (const char* suffix : {".UTF-8", ".utf8", ""}) {
    const std::string n = std::string(name) + suffix;
    if (locale_t l = ::newlocale(LC_ALL_MASK, n.c_str(), nullptr)) {
      ::freelocale(l);
      return true;
    }
  }
  return false;
}

std::vector<uint32_t> probe_locales() {
  // The map sorts by identifier, so the result is in ascending order, whatever the order of the
  // table. The language box in the options dialog takes its order from this.
  std::map<uint32_t, const char*> all;
  for (const auto& row : locale_table())
    for (const auto& [id, name] : row.ids) all[id] = name;
  std::vector<uint32_t> out;
  for (const auto& [id, name] : all)
    if (can_open(name)) out.push_back(id);
  return out;
}
}  // namespace

// Replaceable in the same way as host_names_seam; InstalledLocales goes through it on every call.
std::vector<uint32_t> (*&installed_locales_seam())() {
  static std::vector<uint32_t> (*f)() = probe_locales;
  return f;
}
std::vector<uint32_t> InstalledLocales() { return installed_locales_seam()(); }

// Gives 0 for an identifier that isn't in the table; COptionsDlg::Open leaves such locales out.
uint32_t LocaleLanguageName(uint32_t lcid) {
  for (const auto& row : locale_table())
    for (const auto& [id, name] : row.ids)
      if (id == lcid) return row.name;
  return 0;
}

int LanguageOfName(uint32_t name_id) {
  switch (name_id) {
    case 62008: return kLangFrench;
    case 62006: return kLangEnglish;
    case 62007: return kLangJapanese;
    case 62011: return kLangItalian;
    case 62009: return kLangGerman;
    case 62010: return kLangSpanish;
    default: return 0;
  }
}

COptionsDlg::COptionsDlg(QWidget* owner, Mode mode)
    : QDialog(owner), list(report_list({})), add_host(new QPushButton(RT(105, 1012))),
      add_ip(new QPushButton(RT(105, 1013))), remove(new QPushButton(RT(105, 4))), interval_edit(new QLineEdit),
      language(new QComboBox), mode_(mode) {
  // The dialog works on copies of the settings, without empty subnet entries. Nothing is written
  // back before accept().
  interval = HelloDelay();
  for (const auto& s : IpSubnets())
    if (!s.empty()) ips.push_back(s);
  for (const auto& s : HostSubnets())
    if (!s.empty()) hosts.push_back(s);
  setWindowTitle(RT(105, 0));
  interval_edit->setMaxLength(4);
  list->setColumnCount(2);
  list->setHeaderLabels({T(61265), QString()});
  // The hidden column holds the kind of each entry as text. accept() needs it to sort the rows
  // back into addresses and hosts.
  list->setColumnHidden(1, true);
  auto* box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  ok = box->button(QDialogButtonBox::Ok);
  cancel = box->button(QDialogButtonBox::Cancel);
  connect(box, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(box, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(add_ip, &QPushButton::clicked, this, &COptionsDlg::OnAddIp);
  connect(add_host, &QPushButton::clicked, this, &COptionsDlg::OnAddHost);
  connect(remove, &QPushButton::clicked, this, &COptionsDlg::OnRemove);
  auto* g = new QGridLayout(this);
  g->addWidget(list, 0, 0, 3, 1);
  g->addWidget(add_host, 0, 1);
  g->addWidget(add_ip, 1, 1);
  g->addWidget(remove, 2, 1);
  g->addWidget(new QLabel(RT(105, 1017)), 3, 0);
  g->addWidget(interval_edit, 3, 1);
  g->addWidget(new QLabel(RT(105, 1024)), 4, 0);
  g->addWidget(language, 4, 1);
  g->addWidget(box, 5, 0, 1, 2);
}

void COptionsDlg::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  Open();
}

void COptionsDlg::AddItem(const QString& text, uint32_t kind) {
  list->addTopLevelItem(new QTreeWidgetItem(QStringList{text, T(kind)}));
  remove->setEnabled(true);
}

// Fills the dialog once; opened_ keeps a second show from adding every entry again. On first use
// Cancel is disabled.
void COptionsDlg::Open() {
  if (opened_) return;
  opened_ = true;
  cancel->setEnabled(mode_ != kFirstUse);
  interval_edit->setText(QString::number(interval));
  for (const auto& s : ips) AddItem(q(s), 61261);
  for (const auto& s : hosts) AddItem(q(s), 61264);
  remove->setEnabled(list->topLevelItemCount() > 0);
  const int sys = SystemLanguage();
  // The entry with the value 0 is offered only when the system's language is one of the six that
  // the program has.
  if (sys == kLangFrench || sys == kLangEnglish || sys == kLangJapanese || sys == kLangItalian ||
      sys == kLangGerman || sys == kLangSpanish)
    language->addItem(T(62005), 0);
  std::set<uint32_t> added;
  for (uint32_t lcid : InstalledLocales()) {
    const uint32_t n = LocaleLanguageName(lcid);
    // One entry for each language, however many of its locales are installed: en_US and en_GB both
    // give 62006, and the second insert fails.
    if (n && added.insert(n).second) language->addItem(T(n), LanguageOfName(n));
  }
  language->setCurrentIndex(language->count() ? 0 : -1);
  // The stored language is selected if it is in the box; otherwise the first entry stays selected.
  const int stored = language->findData(static_cast<int>(LanguageSetting()));
  if (stored >= 0) language->setCurrentIndex(stored);
}

int COptionsDlg::Run() { return RunDialog(this); }

void COptionsDlg::OnAddIp() {
  DialogAddIP d(this);
  if (RunDialog(&d) != QDialog::Accepted) return;
  // The text is made from the byte values and not from what was typed, so 010 and 10 give the same
  // entry and the duplicate test finds it.
  const QString text = TF(61214, {d.bytes[0], d.bytes[1], d.bytes[2], d.bytes[3]});
  if (!list->findItems(text, Qt::MatchExactly, 0).isEmpty()) {
    ShowMessageId(61262, 57344, kMbOk);
    return;
  }
  AddItem(text, 61261);
}

void COptionsDlg::OnAddHost() {
  HostNameDialog d(this);
  if (RunDialog(&d) != QDialog::Accepted) return;
  QString text = d.names->currentText().trimmed();
  while (text.startsWith('\\')) text.remove(0, 1);
  if (text.isEmpty()) return;
  if (!list->findItems(text, Qt::MatchExactly, 0).isEmpty()) {
    ShowMessageId(61262, 57344, kMbOk);
    return;
  }
  AddItem(text, 61264);
}

void COptionsDlg::OnRemove() {
  // Deleting the item also takes it out of the list, so the count below is already the new one.
  if (QTreeWidgetItem* it = list->currentItem()) delete it;
  remove->setEnabled(list->topLevelItemCount() > 0);
}

// The interval must be a whole number from 10 to 3600. It is checked before anything is changed,
// so a refused value leaves the settings untouched and the dialog open. Text that isn't a number
// gets a message of its own.
void COptionsDlg::accept() {
  bool number = false;
  const int v = interval_edit->text().trimmed().toInt(&number);
  if (!number || v < 10 || v > 3600) {
    ShowMessage(number ? T(62110).arg(10).arg(3600) : T(62111), AppTitle(), kMbOk | kMbIconWarning);
    interval_edit->setFocus();
    interval_edit->selectAll();
    return;
  }
  interval = static_cast<uint32_t>(v);
  ips.clear();
  hosts.clear();
  for (int i = 0; i < list->topLevelItemCount(); ++i) {
    QTreeWidgetItem* it = list->topLevelItem(i);
    (it->text(1) == T(61261) ? ips : hosts).push_back(U8(it->text(0)));
  }
  SetDiscoverySettings(interval, ips, hosts);
  // With no language to choose from the index is -1, and the stored setting is kept.
  if (language->currentIndex() >= 0)
    WriteProfileInt(kDisplaySection, "LANGUAGE", static_cast<uint32_t>(language->currentData().toInt()));
  QDialog::accept();
}

}  // namespace meshpanel
