// CFabricView, CNodeView and CCommandView.
#include "meshpanel/gui/views.h"

#include <QContextMenuEvent>
#include <QHeaderView>
#include <QHelpEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QScrollBar>
#include <QToolTip>
#include <algorithm>
#include <vector>

#include "meshpanel/agent_api.h"
#include "meshpanel/gui/gui_base.h"
#include "meshpanel/gui/pages.h"
#include "meshpanel/settings.h"

namespace meshpanel {

// Compares the key fields only, not the caption or icon, so FindItem and FindRow still hit an
// entry after its text or image has changed.
bool SameItem(const ItemDescriptor& a, const ItemDescriptor& b) {
  return a.type == b.type && a.object == b.object && a.second == b.second;
}

// A pending role is tested first, so a pending node gets 17 even when fenced is set; a fenced
// secondary gets 7, an unfenced one 8. CNodeView reads 7 and 8 back from its rows to decide which
// nodes a command applies to, so these numbers are more than pictures.
int NodeImage(int32_t role, uint32_t fenced) {
  if (role == static_cast<int32_t>(kRolePendingFenced) || role == static_cast<int32_t>(kRolePendingUnfenced)) return 17;
  if (fenced) return 7;
  switch (role) {
    case kRolePrimary: return 10;
    case kRoleBackup: return 9;
    default: return 8;  // a secondary, and any role of no name
  }
}

// Both active states share image 2, so the icon alone does not tell whether a fabric is monitored.
// A state outside the list is drawn like kNotConfigured.
int FabricImage(int state) {
  switch (state) {
    case kUndetermined: return 15;
    case kNotConfigured: return 0;
    case kNotActive: return 1;
    case kActiveNotMonitored:
    case kActiveMonitored: return 2;
    case kPending: return 16;
    default: return 0;
  }
}

// Compares addresses and does not dereference f, so it can be asked about a pointer kept in an old
// descriptor. Call it before reading through such a pointer.
bool FabricAlive(const CFabricDoc* doc, const FabricObject* f) {
  for (const auto& x : doc->fabrics())
    if (x.get() == f) return true;
  return false;
}

// Returns the stored function by reference, so a caller can assign another one and answer dialogs
// without showing them. The dialogs and sheets opened in these views go through RunDialog and
// therefore through this one object, which lives as long as the process.
std::function<int(QDialog*)>& dialog_exec_seam() {
  static std::function<int(QDialog*)> f = [](QDialog* d) { return d->exec(); };
  return f;
}
int RunDialog(QDialog* d) { return dialog_exec_seam()(d); }

// Reads h only before the dialog opens. The dialog runs a nested event loop in which the record
// may be replaced, so the display name is copied first and the assignment is made by name. A
// negative result gets its own message; zero and above go to ReportResult.
void AssignUnassigned(QWidget* parent, CFabricDoc* doc, HelloResponse* h) {
  if (!h || !doc->unassigned().Find(h->DisplayName())) return;
  const std::string node = h->DisplayName();
  AssignDialog dlg(parent, node, h->FabricName());
  if (RunDialog(&dlg) != QDialog::Accepted) return;
  const int r = doc->AssignFabricName(node, U8(dlg.newName));
  if (r < 0) ShowMessageId(61339, 57344, kMbOk);
  else doc->ReportResult(r);
}

namespace {

// A macro, so that __LINE__ is the line of use. The variable name is fixed, which allows one lock
// per scope; the lock lasts until that scope closes.
#define VIEW_LOCK(doc) ViewLock view_lock_(doc, __LINE__)
// Pairs Lock with UnLock over a scope, early returns included. The result of Lock is kept, so the
// destructor gives back only a lock that was obtained, and with the same line number.
class ViewLock {
 public:
  ViewLock(CFabricDoc* d, int line) : d_(d), line_(line), ok_(d->Lock("views.cpp", line)) {}
  ~ViewLock() {
    if (ok_) d_->UnLock("views.cpp", line_);
  }

 private:
  CFabricDoc* d_;
  int line_;
  bool ok_;
};

QString q(const std::string& s) { return QString::fromStdString(s); }

// Takes the bytes from the most significant down, with no byte swap: 0x0A000102 yields the
// arguments 10, 0, 1 and 2.
QString dotted_stored(uint32_t v) {
  return TF(61214, {static_cast<int64_t>(v >> 24), static_cast<int64_t>((v >> 16) & 255),
                    static_cast<int64_t>((v >> 8) & 255), static_cast<int64_t>(v & 255)});
}

}  // namespace

// --- CFabricView ---------------------------------------------------------------

CFabricView::CFabricView(CFabricDoc* doc, QWidget* parent) : QTreeWidget(parent), doc_(doc) {
  setHeaderHidden(true);
  setRootIsDecorated(true);
  setIconSize(QSize(16, 16));
  setMouseTracking(true);
  setSelectionMode(QAbstractItemView::SingleSelection);
  doc_->AddObserver(this);
  MakeFixedItems();  // the initial update
  // The current item becomes null when the tree has none left to offer; the document then keeps
  // its last selection.
  connect(this, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* now, QTreeWidgetItem*) {
    if (now) doc_->SetSelection(DescriptorOf(now));
  });
  // Clicking a fabric that is undetermined, not configured or not active prompts discovery. It
  // hangs on the click rather than on the change of current item, so clicking the same fabric
  // again repeats it.
  connect(this, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem* item, int) {
    const ItemDescriptor d = DescriptorOf(item);
    if (d.type != ItemDescriptor::kFabric) return;
    int state = 0;
    {
      // The inner scope ends the lock before WakeDiscovery is called; only the copied state is
      // used after it.
      VIEW_LOCK(doc_);
      if (FabricAlive(doc_, d.Fabric())) state = d.Fabric()->state;
    }
    if (state == kUndetermined || state == kNotConfigured || state == kNotActive) doc_->window()->WakeDiscovery();
  });
}

// The document holds a pointer to this observer, so it has to be withdrawn before the view goes
// away.
CFabricView::~CFabricView() { doc_->RemoveObserver(this); }

// A null item gives a default descriptor, so callers may pass currentItem() when nothing is
// selected and simply match no type.
ItemDescriptor CFabricView::DescriptorOf(const QTreeWidgetItem* item) {
  return item ? item->data(0, kDescriptorRole).value<ItemDescriptor>() : ItemDescriptor{};
}
int CFabricView::ImageOf(const QTreeWidgetItem* item) { return item ? item->data(0, kImageRole).toInt() : -1; }

// Without a parent the item becomes a top-level one. The image number is stored beside the icon
// because a QIcon cannot be turned back into it, and both SetItem and the tooltip need the number.
QTreeWidgetItem* CFabricView::NewItem(QTreeWidgetItem* parent, const QString& text, int image,
                                      const ItemDescriptor& d) {
  auto* item = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(this);
  item->setText(0, text);
  item->setIcon(0, QIcon(SmallImage(image)));
  item->setData(0, kImageRole, image);
  item->setData(0, kDescriptorRole, QVariant::fromValue(d));
  return item;
}

// Writes only what differs, so a refresh that brings nothing new causes no change signals or
// repaints. The descriptor is left alone; a caller whose object has changed must set it itself.
void CFabricView::SetItem(QTreeWidgetItem* item, const QString& text, int image) {
  if (item->text(0) != text) item->setText(0, text);
  if (ImageOf(item) != image) {
    item->setIcon(0, QIcon(SmallImage(image)));
    item->setData(0, kImageRole, image);
  }
}

// Does nothing once root_ exists, so OnUpdate can call it ahead of each hint. The handlers after
// it rely on fabrics_ and unassigned_ being set. One descriptor is retagged for the three items,
// which works because NewItem stores it by value.
void CFabricView::MakeFixedItems() {
  if (root_) return;
  ItemDescriptor d;
  root_ = NewItem(nullptr, T(61218), 11, d);
  d.SetFabricsFolder();
  fabrics_ = NewItem(root_, T(62012), 21, d);
  d.SetUnassignedFolder(&doc_->unassigned());
  unassigned_ = NewItem(root_, T(61219), 13, d);
  root_->setExpanded(true);
}

// Depth-first search with an explicit stack. Children are pushed last to first, so they are popped
// in display order and the topmost match wins. Gives nullptr when nothing matches, which callers
// may hand straight to delete.
QTreeWidgetItem* CFabricView::FindItem(const ItemDescriptor& d) const {
  std::vector<QTreeWidgetItem*> stack;
  for (int i = topLevelItemCount() - 1; i >= 0; --i) stack.push_back(topLevelItem(i));
  while (!stack.empty()) {
    QTreeWidgetItem* it = stack.back();
    stack.pop_back();
    if (SameItem(DescriptorOf(it), d)) return it;
    for (int i = it->childCount() - 1; i >= 0; --i) stack.push_back(it->child(i));
  }
  return nullptr;
}

// Hints other than these four fall through to the default. The selection needs no handling here,
// since this tree is what reports it to the document.
void CFabricView::OnUpdate(int hint, const ItemDescriptor* item, const CMessage*) {
  MakeFixedItems();
  switch (hint) {
    case kHintFabricCreated:
      if (item && item->Fabric()) AddFabric(item->Fabric());
      break;
    case kHintFabricDeleting:
      if (item && item->Fabric()) DelFabric(item->Fabric());
      break;
    case kHintFabricChanged:
      if (item && item->Fabric()) RefreshFabric(item->Fabric());
      break;
    case kHintUnassigned: SyncUnassigned(); break;
    default: break;
  }
}

// The folder is opened only when its first fabric arrives, so a folder the user has collapsed
// stays collapsed as more are added.
void CFabricView::AddFabric(FabricObject* f) {
  const bool first = fabrics_->childCount() == 0;
  ItemDescriptor d;
  d.SetFabric(f);
  NewItem(fabrics_, q(f->DisplayName()), FabricImage(f->state), d);
  fabrics_->sortChildren(0, Qt::AscendingOrder);
  if (first) fabrics_->setExpanded(true);
}

// Runs while the fabric still exists, because the trace reads its name and responses. Deleting the
// item takes its drawers, boards and nodes with it; if no item is found, the delete has no effect.
void CFabricView::DelFabric(FabricObject* f) {
  Trace(61336, "CFabricView::DelFabric", kTraceA,
        FormatId(62112, {f->DisplayName(), static_cast<int64_t>(f->helloResponses.items.size())}));
  ItemDescriptor d;
  d.SetFabric(f);
  delete FindItem(d);
}

// Brings one fabric's item in line with its state: caption and icon first, then the subtree is
// dropped if it no longer applies, then built or updated. Only kActiveMonitored fills the subtree.
// A fabric with no item is traced and otherwise ignored.
void CFabricView::RefreshFabric(FabricObject* f) {
  ItemDescriptor d;
  d.SetFabric(f);
  QTreeWidgetItem* item = FindItem(d);
  if (!item) {
    Trace(61429, "CFabricView::RefreshFabric", kTraceA, f->DisplayName());
    for (const auto& h : f->helloResponses.items)
      Trace(61336, "CFabricView::RefreshFabric", kTraceA, FormatId(62113, {h->DisplayName()}));
    return;
  }
  SetItem(item, q(f->DisplayName()), FabricImage(f->state));
  // takeChild detaches the child without freeing it, hence the delete. Taking index 0 until none
  // is left avoids an index that shifts.
  auto clear = [item] {
    while (item->childCount()) delete item->takeChild(0);
  };
  // A pending fabric keeps the nodes last shown, though they are not refreshed until it is
  // monitored again.
  if (f->state != kActiveMonitored && f->state != kPending) clear();
  // Drawer and board items carry pointers into the topology, so a new topology makes the old items
  // unusable. The flag is consumed here; with the children gone, the test below picks BuildTree
  // over UpdateTree.
  if (f->topologyChanged) {
    clear();
    f->topologyChanged = 0;
  }
  if (f->state == kActiveMonitored) {
    // An item without children is built from scratch, one with children is updated in place so
    // that its expansion and selection survive. On false neither f nor item may be touched again,
    // hence the return before the sort.
    if (item->childCount() ? !UpdateTree(f, item) : !BuildTree(f, item)) return;  // the fabric went in a box
  }
  fabrics_->sortChildren(0, Qt::AscendingOrder);
}

// A box runs a nested event loop, in which deliveries may change or delete
// the fabric: after one the walk goes on only when the fabric and its
// topology are as before.
namespace {
// Taken before a walk and compared after the box. FabricAlive comes first in Same so that f is not
// dereferenced once the document has dropped it.
struct TopologyMark {
  const FabricObject* f;
  uint32_t stamp;
  size_t drawers;
  bool Same(const CFabricDoc* doc) const {
    return FabricAlive(doc, f) && f->topology.stamp == stamp && f->topology.drawers.size() == drawers;
  }
};

// One box for every position of a walk whose node the fabric's status does
// not hold (a board with more positions than nodes): the text, then the
// switch node numbers.
void ShowMissingNodes(uint32_t text, const std::vector<uint32_t>& missing) {
  // For positions 3 and 7 the second paragraph reads "SNN: 3, 7".
  QStringList numbers;
  for (uint32_t sn : missing) numbers << QString::number(sn);
  ShowMessage(T(text) + "\n\nSNN: " + numbers.join(", "), T(57344), kMbOk);
}
}  // namespace

// Creates the drawer, board and node items below an empty fabric item. Missing nodes are only
// collected during the loops and shown afterwards, so no event loop runs while dr, b and the item
// pointers are in use. False tells the caller that the fabric or its topology changed while the
// box was open.
bool CFabricView::BuildTree(FabricObject* f, QTreeWidgetItem* item) {
  const TopologyMark mark{f, f->topology.stamp, f->topology.drawers.size()};
  std::vector<uint32_t> missing;
  for (size_t di = 0; di < f->topology.drawers.size(); ++di) {
    DrawerTopology* dr = f->topology.drawers[di].get();
    ItemDescriptor d;
    d.SetDrawer(f, dr);
    QTreeWidgetItem* di_item = NewItem(item, q(dr->name), 4, d);
    for (size_t bi = 0; bi < dr->boards.size(); ++bi) {
      BoardTopology* b = dr->boards[bi].get();
      d.SetBoard(f, b);
      // The side picks the caption: zero gives text 61243, anything else 61244, both with the
      // drawer's name.
      QTreeWidgetItem* b_item = NewItem(di_item, TF(b->side ? 61244 : 61243, {dr->name}), 6, d);
      for (size_t ji = 0; ji < b->jacks.size(); ++ji) {
        const uint32_t sn = static_cast<uint32_t>(b->jacks[ji]->switchNode);
        // Two numberings meet here: sn is the switch node number found on the jack, i the node's
        // index in the status. Descriptors store sn, while NodeName, Role and Fenced take i.
        const int i = f->StatusNodeByNumber(sn);
        if (i < 0) {
          missing.push_back(sn);
          continue;
        }
        const std::string text = f->status.NodeName(i);
        // A node the status holds without a name is skipped quietly; it does not count as missing.
        if (text.empty()) continue;
        ItemDescriptor nd;
        nd.SetNode(f, sn);
        NewItem(b_item, q(text), NodeImage(f->status.Role(i), f->status.Fenced(i)), nd);
        b_item->sortChildren(0, Qt::AscendingOrder);
      }
      b_item->setExpanded(true);
    }
    di_item->setExpanded(true);
  }
  item->setExpanded(true);
  if (missing.empty()) return true;
  ShowMissingNodes(61271, missing);
  return mark.Same(doc_);
}

// Walks the topology and touches only node items: drawers and boards stay as BuildTree made them,
// which is why a changed topology must have been cleared beforehand. Nodes are added, altered or
// deleted one by one, and the box again waits until the walk is over. The result means the same as
// for BuildTree.
bool CFabricView::UpdateTree(FabricObject* f, QTreeWidgetItem*) {
  const TopologyMark mark{f, f->topology.stamp, f->topology.drawers.size()};
  std::vector<uint32_t> missing;
  for (size_t di = 0; di < f->topology.drawers.size(); ++di) {
    DrawerTopology* dr = f->topology.drawers[di].get();
    for (size_t bi = 0; bi < dr->boards.size(); ++bi) {
      BoardTopology* b = dr->boards[bi].get();
      ItemDescriptor bd;
      bd.SetBoard(f, b);
      for (size_t ji = 0; ji < b->jacks.size(); ++ji) {
        const uint32_t sn = static_cast<uint32_t>(b->jacks[ji]->switchNode);
        ItemDescriptor nd;
        nd.SetNode(f, sn);
        // Looked up before the status test because both outcomes need it; a null result makes the
        // deletes below harmless.
        QTreeWidgetItem* n_item = FindItem(nd);
        const int i = f->StatusNodeByNumber(sn);
        if (i < 0) {
          // The item goes away but its board stays, so the node can be added again under that
          // board once the status holds it.
          delete n_item;
          missing.push_back(sn);
          continue;
        }
        const std::string text = f->status.NodeName(i);
        const int image = NodeImage(f->status.Role(i), f->status.Fenced(i));
        // Mirrors BuildTree, which creates no item for a nameless node: one that has lost its name
        // loses its item.
        if (text.empty()) {
          delete n_item;
        } else if (n_item) {
          SetItem(n_item, q(text), image);
        } else if (QTreeWidgetItem* b_item = FindItem(bd)) {
          NewItem(b_item, q(text), image, nd);
          b_item->sortChildren(0, Qt::AscendingOrder);
        }
      }
    }
  }
  if (missing.empty()) return true;
  Trace(61329, "CFabricView::RefreshFabricTree", kTraceText);
  ShowMissingNodes(61329, missing);
  return mark.Same(doc_);
}

// Matches the folder with the document's list by name in two passes: first items whose name has
// left the list are removed, then each record updates its item or gets a new one.
void CFabricView::SyncUnassigned() {
  HelloResponseArray& list = doc_->unassigned();
  const bool first = unassigned_->childCount() == 0;
  // Runs backwards, since taking a child shifts the indexes of those after it.
  for (int i = unassigned_->childCount() - 1; i >= 0; --i)
    if (!list.Find(U8(unassigned_->child(i)->text(0)))) delete unassigned_->takeChild(i);
  for (const auto& h : list.items) {
    const QString name = q(h->DisplayName());
    QTreeWidgetItem* found = nullptr;
    for (int i = 0; i < unassigned_->childCount() && !found; ++i)
      if (SameName(U8(unassigned_->child(i)->text(0)), h->DisplayName())) found = unassigned_->child(i);
    ItemDescriptor d;
    d.SetUnassignedNode(&list, h.get());
    if (found) {
      SetItem(found, name, 14);
      // The name may now belong to a different record object. Without this the item would go on
      // pointing to the earlier one.
      found->setData(0, kDescriptorRole, QVariant::fromValue(d));
    } else {
      NewItem(unassigned_, name, 14, d);
      unassigned_->sortChildren(0, Qt::AscendingOrder);
    }
  }
  // "first" was noted before the removals, so the folder opens only when it goes from empty to
  // filled, not at each update.
  if (first && unassigned_->childCount()) unassigned_->setExpanded(true);
}

// Gives a fabric only if the document still lists it, so the result can be null even with an item
// selected.
FabricObject* CFabricView::SelectedFabric() const {
  FabricObject* f = DescriptorOf(currentItem()).Fabric();
  return f && FabricAlive(doc_, f) ? f : nullptr;
}

// Picks the popup from the item type and the fabric's state, or returns null for no menu. A
// pendingSeq other than -1 means a request is under way, and then the fabric, its boards and its
// nodes offer nothing: a monitored fabric gives popup 3 at -1 and none at 12. The caller deletes
// the menu. Its actions work on the current item, so item must be made current first.
QMenu* CFabricView::ContextMenuFor(QTreeWidgetItem* item) {
  const ItemDescriptor d = DescriptorOf(item);
  int popup = -1;
  VIEW_LOCK(doc_);
  FabricObject* f = d.Fabric();
  if (f && !FabricAlive(doc_, f)) return nullptr;
  const bool free = f && f->pendingSeq == -1;
  switch (d.type) {
    case ItemDescriptor::kFabric:
      if (!free) break;
      if (f->state == kNotConfigured) popup = 0;
      else if (f->state == kUndetermined || f->state == kNotActive) popup = 1;
      else if (f->state == kActiveNotMonitored) popup = 2;
      else if (f->state == kActiveMonitored) popup = 3;
      break;
    case ItemDescriptor::kBoard:
      if (free && f->state == kActiveMonitored) popup = 2;
      break;
    case ItemDescriptor::kNode:
      // Fenced is tested before the role, so a fenced secondary gets popup 5 and not 4. An
      // unfenced primary or backup gets no menu.
      if (free && f->state == kActiveMonitored) {
        const int i = f->StatusNodeByNumber(d.NodeNumber());
        if (i >= 0 && f->status.Fenced(i)) popup = 5;
        else if (i >= 0 && f->status.Role(i) == static_cast<int32_t>(kRoleSecondary)) popup = 4;
      }
      break;
    case ItemDescriptor::kUnassignedNode:
      if (doc_->unassigned().pendingSeq == -1) popup = 7;
      break;
    default: break;
  }
  if (popup < 0) return nullptr;
  QMenu* m = LoadPopup(147, popup, this);
  for (QAction* a : m->actions()) {
    const int c = CommandOf(a);
    // Actions without a command number, such as separators, are left unconnected.
    if (!c) continue;
    connect(a, &QAction::triggered, this, [this, c] { OnCommand(c); });
  }
  return m;
}

// The one place that decides whether a command fits the current item. OnCommand asks it again
// before acting, and its handlers rely on the answer for f being set, so a new command needs a
// case here as well as there.
bool CFabricView::IsCommandEnabled(int command) const {
  const ItemDescriptor d = DescriptorOf(currentItem());
  VIEW_LOCK(doc_);
  FabricObject* f = d.Fabric();
  if (f && !FabricAlive(doc_, f)) return false;
  const bool free = f && f->pendingSeq == -1;
  const int i = d.type == ItemDescriptor::kNode && f ? f->StatusNodeByNumber(d.NodeNumber()) : -1;
  switch (command) {
    // On a fabric this command stops it, on a node it fences that node. Only an unfenced secondary
    // can be fenced.
    case 32771:
      if (d.type == ItemDescriptor::kFabric) return free && f->state == kActiveMonitored;
      if (d.type == ItemDescriptor::kNode)
        return free && f->state == kActiveMonitored && i >= 0 && !f->status.Fenced(i) &&
               f->status.Role(i) == static_cast<int32_t>(kRoleSecondary);
      return false;
    // The counterpart of 32771: starts a fabric or unfences a node. The node must be fenced
    // already; its role does not matter.
    case 32772:
      if (d.type == ItemDescriptor::kFabric) return free && (f->state == kUndetermined || f->state == kNotActive);
      if (d.type == ItemDescriptor::kNode) return free && f->state == kActiveMonitored && i >= 0 && f->status.Fenced(i);
      return false;
    case 32787: return d.type == ItemDescriptor::kFabric && free && f->state == kActiveMonitored;
    case 32773:
      // A fabric shows its properties in any state but pending. A board also needs monitoring to
      // be on.
      if (d.type == ItemDescriptor::kFabric) return free && f->state != kPending;
      return d.type == ItemDescriptor::kBoard && free && f->state == kActiveMonitored;
    case 32778: return d.type == ItemDescriptor::kFabric && free && f->state == kNotConfigured;
    case 32779: return d.type == ItemDescriptor::kUnassignedNode;
    default: return false;
  }
}

// Asks through a sheet, then starts the fabric. The name is copied and looked up again afterwards,
// because the fabric may have been deleted while the sheet was open. "restart" does not alter the
// request, only how its result is told: 0 stays silent, 1 shows 61320, any other value 61318.
void CFabricView::StartSheet(FabricObject* f, bool restart) {
  const std::string name = f->DisplayName();
  int r = 0;
  {
    FabricPropertySheet sheet(T(61287), doc_, std::string(), this);
    sheet.AddPage(new EStartPage(doc_, name, true));
    if (RunDialog(&sheet) != QDialog::Accepted) return;
    FabricObject* now = doc_->FindFabric(name);
    if (!now) return;
    r = doc_->Start(now);
  }
  if (!restart) doc_->ReportResult(r);
  else if (r == 1) ShowMessageId(61320, 57344, kMbOk);
  else if (r) ShowMessageId(61318, 57344, kMbOk);
}

// Checks again because the state may have changed between opening the menu and choosing from it.
void CFabricView::OnCommand(int command) {
  if (!IsCommandEnabled(command)) return;
  const ItemDescriptor d = DescriptorOf(currentItem());
  FabricObject* f = d.Fabric();
  switch (command) {
    case 32771:
      if (d.type == ItemDescriptor::kFabric) {
        const std::string name = f->DisplayName();
        // Three answers: Yes stops with 1, No stops with 2, Cancel leaves the fabric alone. As
        // this box also lets events through, the fabric is looked up afresh by name before Stop.
        const int a = ShowMessageId(61374, 57344, kMbYesNoCancel);
        if (a == kIdCancel) return;
        FabricObject* now = doc_->FindFabric(name);
        if (!now) return;
        doc_->ReportResult(doc_->Stop(now, a == kIdYes ? 1 : 2));
      } else {
        const uint32_t n = d.NodeNumber();
        // Fence takes an array and a count; a single node is passed as an array of one.
        doc_->ReportResult(doc_->Fence(f, &n, 1));
      }
      break;
    case 32772:
      if (d.type == ItemDescriptor::kFabric) {
        StartSheet(f, false);
      } else {
        const uint32_t n = d.NodeNumber();
        doc_->ReportResult(doc_->UnFence(f, &n, 1));
      }
      break;
    case 32787: StartSheet(f, true); break;
    case 32773: Properties(); break;
    case 32778: Configure(); break;
    case 32779: AssignUnassigned(this, doc_, d.Hello()); break;
    default: break;
  }
}

// Expects to be reached through OnCommand, which has established that the fabric exists. A fabric
// sheet that ends up with no pages is not opened.
void CFabricView::Properties() {
  const ItemDescriptor d = DescriptorOf(currentItem());
  FabricObject* f = d.Fabric();
  if (d.type == ItemDescriptor::kFabric) {
    const std::string name = f->DisplayName();
    FabricPropertySheet sheet(TF(61288, {name}), doc_, name, this);
    if (sheet.PageCount()) RunDialog(&sheet);
    return;
  }
  if (d.type != ItemDescriptor::kBoard) return;
  auto* page = new BoardPage;
  {
    // Everything the page needs is copied under the lock, which ends before the sheet runs. The
    // links are duplicated one by one, so the page holds no pointer into a topology that may be
    // replaced while it is open.
    VIEW_LOCK(doc_);
    BoardTopology* b = d.Board();
    page->boardName = currentItem()->text(0);
    page->side = T(b->side ? 61353 : 61352);
    for (const auto& l : b->links) page->links.push_back(std::make_unique<LinkTopology>(*l));
    page->boardNumber = b->number;
    // The page receives link states only when LinkStates succeeds; otherwise it is shown without
    // them.
    unsigned char states[48] = {};
    if (f->status.LinkStates(states, sizeof states)) page->SetLinkStates(states);
  }
  CPropertySheet sheet(page->boardName, this);
  sheet.AddPage(page);
  RunDialog(&sheet);
}

// Only the name is carried across the two sheets, and the fabric is looked up again after each
// one. Cancelling the first ends everything; the outcome of the second is ignored, and
// UpdateFabric follows as long as the fabric still exists.
void CFabricView::Configure() {
  const std::string name = DescriptorOf(currentItem()).Fabric()->DisplayName();
  {
    CPropertySheet sheet(T(61289), this);
    sheet.AddPage(new TopologyPage(doc_, name, true));
    if (RunDialog(&sheet) != QDialog::Accepted) return;
  }
  if (doc_->FindFabric(name)) {
    CPropertySheet sheet(T(61290), this);
    sheet.AddPage(new InstructionPage(doc_, name));
    RunDialog(&sheet);
  }
  if (FabricObject* f = doc_->FindFabric(name)) doc_->UpdateFabric(f);
}

// The text follows from the image number, so items with the same icon share a tip. An id of 0
// means the image has none.
QString CFabricView::TooltipAt(const QPoint& pos) const {
  QTreeWidgetItem* item = itemAt(pos);
  const uint32_t id = item ? ImageTooltipId(ImageOf(item)) : 0;
  return id ? T(id) : QString();
}

// A right click makes the item current before the menu is built, because menu commands act on
// currentItem(). The event is not passed on, and on empty space nothing opens. The menu is freed
// when exec returns.
void CFabricView::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::RightButton) {
    QTreeWidgetItem* item = itemAt(e->pos());
    if (item) setCurrentItem(item);
    std::unique_ptr<QMenu> m(item ? ContextMenuFor(item) : nullptr);
    if (m) m->exec(e->globalPosition().toPoint());
    return;
  }
  QTreeWidget::mousePressEvent(e);
}

void CFabricView::mouseMoveEvent(QMouseEvent* e) {
  // A move event can arrive without a change of position; comparing keeps that from closing a tip
  // just shown.
  if (e->pos() != last_mouse_) {
    last_mouse_ = e->pos();
    QToolTip::hideText();
  }
  QTreeWidget::mouseMoveEvent(e);
}

bool CFabricView::viewportEvent(QEvent* e) {
  if (e->type() == QEvent::ToolTip) {
    auto* h = static_cast<QHelpEvent*>(e);
    const QString t = TooltipAt(h->pos());
    // An empty text hides a tip left over from another item. Longer texts are cut to 160
    // characters.
    if (t.isEmpty()) QToolTip::hideText();
    else QToolTip::showText(h->globalPos(), t.left(160), viewport());
    return true;
  }
  return QTreeWidget::viewportEvent(e);
}

// --- CNodeView -----------------------------------------------------------------

CNodeView::CNodeView(CFabricDoc* doc, QWidget* parent)
    : QStackedWidget(parent), doc_(doc), model_(new QStandardItemModel(this)),
      selection_(new QItemSelectionModel(model_, this)), details_(new QTreeView), icons_(new QListView) {
  // The details tree and the icon list share one model and one selection model, so switching
  // between them keeps the rows and what is selected.
  details_->setModel(model_);
  details_->setSelectionModel(selection_);
  details_->setRootIsDecorated(false);
  details_->setSelectionBehavior(QAbstractItemView::SelectRows);
  details_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  details_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  details_->setSortingEnabled(true);
  details_->sortByColumn(0, Qt::AscendingOrder);
  icons_->setModel(model_);
  icons_->setSelectionModel(selection_);
  icons_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  icons_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  addWidget(details_);
  addWidget(icons_);
  for (QAbstractItemView* v : {static_cast<QAbstractItemView*>(details_), static_cast<QAbstractItemView*>(icons_)}) {
    // The views' own context menu handling is switched off because eventFilter opens the menu.
    // Mouse events arrive at the viewport, so the filter is installed there and not on the view.
    v->setContextMenuPolicy(Qt::NoContextMenu);
    v->setMouseTracking(true);
    v->viewport()->installEventFilter(this);
  }
  doc_->AddObserver(this);
  // Sets style_ through the same path as later changes, so current() and the visible page agree
  // from the start.
  SetStyle(17);
}

CNodeView::~CNodeView() { doc_->RemoveObserver(this); }

QAbstractItemView* CNodeView::current() const {
  return style_ == 17 ? static_cast<QAbstractItemView*>(details_) : static_cast<QAbstractItemView*>(icons_);
}

// Selects the widget and its arrangement: 17 is the details tree, 272 large icons, 274 small icons
// in rows from left to right, 19 a list in a single unwrapped column. Any other value is treated
// as 17.
void CNodeView::SetStyle(uint32_t bits) {
  if (bits != 17 && bits != 19 && bits != 272 && bits != 274) bits = 17;
  style_ = bits;
  if (bits == 17) {
    setCurrentWidget(details_);
  } else {
    icons_->setViewMode(bits == 272 ? QListView::IconMode : QListView::ListMode);
    icons_->setFlow(bits == 274 ? QListView::LeftToRight : QListView::TopToBottom);
    icons_->setWrapping(bits != 19);
    icons_->setIconSize(bits == 272 ? QSize(32, 32) : QSize(16, 16));
    icons_->setResizeMode(QListView::Adjust);
    icons_->setMovement(bits == 19 ? QListView::Static : QListView::Snap);
    // Only style 19 uses a fixed grid. The empty size removes it again, or the 150 by 20 cells
    // would carry over into the next style.
    if (bits == 19) icons_->setGridSize(QSize(150, 20));
    else icons_->setGridSize(QSize());
    setCurrentWidget(icons_);
  }
  model_->sort(0, Qt::AscendingOrder);
}

// Applies only to the two styles whose icons can be moved; the others have nothing to rearrange.
void CNodeView::ArrangeIcons() {
  if (style_ == 272 || style_ == 274) icons_->doItemsLayout();
}

// Clears the model and sets new columns, but returns early for the layout already in use, so a
// refresh keeps its rows. Layout 1 has 4 columns and layout 2 has 7; the text lists in
// ListUnassigned and ListNode must keep the same count and order. Any other layout leaves no
// columns.
void CNodeView::SetLayout(int layout) {
  if (layout == layout_) return;
  layout_ = layout;
  model_->clear();
  QStringList heads;
  if (layout == 1) heads = {T(61204), T(61205), T(61208), T(61210)};
  else if (layout == 2) heads = {T(61204), T(61205), T(61206), T(61424), T(61208), T(61269), T(61311)};
  model_->setColumnCount(static_cast<int>(heads.size()));
  model_->setHorizontalHeaderLabels(heads);
  if (heads.isEmpty()) return;
  details_->setColumnWidth(0, 150);
  // Stops before the last column, which is sized to its heading: with 7 columns, 1 to 5 get 100
  // pixels and column 6 the heading's width plus 30.
  for (int c = 1; c + 1 < heads.size(); ++c) details_->setColumnWidth(c, 100);
  const int last = static_cast<int>(heads.size()) - 1;
  details_->setColumnWidth(last, details_->fontMetrics().horizontalAdvance(heads[last]) + 30);
  details_->header()->setMinimumSectionSize(30);
}

// The descriptor sits in column 0 only. The row number returned holds until the next sort or
// removal.
int CNodeView::FindRow(const ItemDescriptor& d) const {
  for (int r = 0; r < model_->rowCount(); ++r)
    if (SameItem(model_->item(r, 0)->data(kDescriptorRole).value<ItemDescriptor>(), d)) return r;
  return -1;
}

// A negative row appends, otherwise the row is updated in place. Appending sorts the model, so row
// numbers obtained earlier may then be out of date. Only the append stores the descriptor.
void CNodeView::SetRow(int row, int image, const QStringList& texts, const ItemDescriptor& d) {
  if (row < 0) {
    QList<QStandardItem*> items;
    for (const QString& t : texts) {
      auto* it = new QStandardItem(t);
      it->setEditable(false);
      items << it;
    }
    items[0]->setIcon(ImageIcon(image));
    items[0]->setData(image, kImageRole);
    items[0]->setData(QVariant::fromValue(d), kDescriptorRole);
    model_->appendRow(items);
    model_->sort(0, Qt::AscendingOrder);
    return;
  }
  QStandardItem* first = model_->item(row, 0);
  if (first->data(kImageRole).toInt() != image) {
    first->setIcon(ImageIcon(image));
    first->setData(image, kImageRole);
  }
  for (int c = 0; c < texts.size() && c < model_->columnCount(); ++c) {
    QStandardItem* it = model_->item(row, c);
    // Texts that differ only in case count as equal and are not rewritten.
    if (it && it->text().compare(texts[c], Qt::CaseInsensitive) != 0) it->setText(texts[c]);
  }
}

// Turns one switch node into a row, or does nothing if the status does not hold it. As in the
// tree, number is the switch node number and i the index into the response's nodes.
void CNodeView::ListNode(FabricObject* f, uint32_t number) {
  const int i = f->StatusNodeByNumber(number);
  if (i < 0) return;
  const fsd::MeshmgrResponse& m = f->status.response();
  const fsd::NodeEntry& e = m.nodes[i];
  const std::string name = FromAnsi(fsd::text_of(e.name));
  if (name.empty()) return;  // nodes without a name are not listed
  const int32_t role = f->status.Role(i);
  QString personality;
  switch (role) {
    case kRolePrimary: personality = T(61215); break;
    case kRoleBackup: personality = T(61217); break;
    case kRoleSecondary: personality = T(61216); break;
    case static_cast<int32_t>(kRolePendingFenced):
    case static_cast<int32_t>(kRolePendingUnfenced): personality = T(61317); break;
    // A role without a text of its own is shown as its number.
    default: personality = TF(61213, {role}); break;
  }
  ItemDescriptor d;
  d.SetNode(f, number);
  // In the column order of layout 2.
  const QStringList texts = {TF(61251, {name, static_cast<int64_t>(e.adapternum)}),
                             TF(61213, {static_cast<int64_t>(e.number)}),
                             personality,
                             dotted_stored(e.switchIP),
                             dotted_stored(e.externalIP),
                             TF(61213, {static_cast<int64_t>(e.slotnum)}),
                             q(f->topology.JackLabelOf(number))};
  SetRow(FindRow(d), NodeImage(role, e.fenced), texts, d);
}

void CNodeView::ListUnassigned(HelloResponse* h) {
  ItemDescriptor d;
  d.SetUnassignedNode(&doc_->unassigned(), h);
  const fsd::HelloResponse& p = h->fields();
  const QStringList texts = {q(h->DisplayName()),
                             p.snn == kNone ? T(61302) : TF(61213, {static_cast<int64_t>(p.snn)}),
                             dotted_stored(p.exaddr), q(h->FabricName())};
  int row = FindRow(d);
  // SetRow does not touch the descriptor of an existing row, so it is replaced here; the row then
  // refers to the record now in the list.
  if (row < 0)  // the same node under a new record
    for (int r = 0; r < model_->rowCount() && row < 0; ++r)
      if (SameName(U8(model_->item(r, 0)->text()), h->DisplayName())) {
        row = r;
        model_->item(r, 0)->setData(QVariant::fromValue(d), kDescriptorRole);
      }
  SetRow(row, 14, texts, d);
}

// Shows the nodes below d. With clear, for a new selection, it starts from an empty list; without
// it, rows are matched and updated so that the user's selection survives a refresh. A fabric the
// document no longer lists ends the call, leaving the list empty if clear was set.
void CNodeView::Fill(const ItemDescriptor& d, bool clear) {
  VIEW_LOCK(doc_);
  if (clear) model_->removeRows(0, model_->rowCount());
  FabricObject* f = d.Fabric();
  if (f && !FabricAlive(doc_, f)) return;
  if (f) {
    // Drops rows that are not nodes of this fabric or whose node is gone or nameless, since
    // ListNode only adds and updates. Backwards, because removal shifts the rows after it.
    for (int r = model_->rowCount() - 1; r >= 0; --r) {
      const ItemDescriptor rd = model_->item(r, 0)->data(kDescriptorRole).value<ItemDescriptor>();
      const int i = rd.Fabric() == f ? f->StatusNodeByNumber(rd.NodeNumber()) : -1;
      if (rd.type != ItemDescriptor::kNode || i < 0 || f->status.NodeName(i).empty()) model_->removeRow(r);
    }
  }
  auto board_nodes = [&](BoardTopology* b) {
    for (const auto& j : b->jacks) ListNode(f, static_cast<uint32_t>(j->switchNode));
  };
  switch (d.type) {
    // Layout 3 has no columns: the folder of fabrics is shown as an empty list.
    case ItemDescriptor::kFabricsFolder: SetLayout(3); break;
    case ItemDescriptor::kFabric:
      SetLayout(2);
      if (f->state == kActiveMonitored)
        for (const auto& dr : f->topology.drawers)
          for (const auto& b : dr->boards) board_nodes(b.get());
      break;
    case ItemDescriptor::kDrawer:
      SetLayout(2);
      for (const auto& b : d.Drawer()->boards) board_nodes(b.get());
      break;
    case ItemDescriptor::kBoard:
      SetLayout(2);
      board_nodes(d.Board());
      break;
    case ItemDescriptor::kNode:
      SetLayout(2);
      ListNode(f, d.NodeNumber());
      break;
    case ItemDescriptor::kUnassignedFolder: {
      SetLayout(1);
      HelloResponseArray& list = doc_->unassigned();
      // Same order as in the tree: names that have left the list go first, then each record
      // updates or adds its row.
      for (int r = model_->rowCount() - 1; r >= 0; --r)
        if (!list.Find(U8(model_->item(r, 0)->text()))) model_->removeRow(r);
      for (const auto& h : list.items) ListUnassigned(h.get());
      break;
    }
    case ItemDescriptor::kUnassignedNode:
      SetLayout(1);
      if (HelloResponse* h = d.Hello(); h && doc_->unassigned().Find(h->DisplayName())) ListUnassigned(h);
      break;
    default: break;
  }
}

// A selection hint brings the new item and rebuilds the list. The change hints instead refresh
// whatever the document has selected, which need not be the item that changed.
void CNodeView::OnUpdate(int hint, const ItemDescriptor* item, const CMessage*) {
  if (hint == kHintSelection && item) Fill(*item, true);
  else if (hint == kHintFabricChanged || hint == kHintUnassigned) Fill(doc_->Selection(), false);
}

// Sorted because the selection model does not promise row order; nodes are thereby sent in the
// order shown.
std::vector<int> CNodeView::SelectedRows() const {
  std::vector<int> rows;
  for (const QModelIndex& i : selection_->selectedRows(0)) rows.push_back(i.row());
  std::sort(rows.begin(), rows.end());
  return rows;
}

// The range test relies on the enumerators from kFabric to kNode being consecutive, with drawer
// and board between them.
FabricObject* CNodeView::SelectionFabric() const {
  const ItemDescriptor& s = doc_->Selection();
  FabricObject* f = s.type >= ItemDescriptor::kFabric && s.type <= ItemDescriptor::kNode ? s.Fabric() : nullptr;
  return f && FabricAlive(doc_, f) ? f : nullptr;
}

// Row -1 stands for empty space and gives popup 8. For nodes the images of the selected rows
// decide: 8 and 7 together give popup 6, 8 with 10 gives 4, 7 alone gives 5, and 10 with 9 no
// menu. An unassigned node has one only when it is the sole selection. The caller deletes the
// menu.
QMenu* CNodeView::ContextMenuAt(int row) {
  int popup = -1;
  if (row < 0) {
    popup = 8;
  } else {
    const ItemDescriptor d = model_->item(row, 0)->data(kDescriptorRole).value<ItemDescriptor>();
    const std::vector<int> rows = SelectedRows();
    if (d.type == ItemDescriptor::kUnassignedNode) {
      if (rows.size() == 1) popup = 7;
    } else if (FabricObject* f = d.Fabric(); f && FabricAlive(doc_, f) && f->pendingSeq == -1) {
      bool secondary = false, fenced = false;
      for (int r : rows) {
        const int image = model_->item(r, 0)->data(kImageRole).toInt();
        secondary |= image == 8;
        fenced |= image == 7;
      }
      popup = secondary && fenced ? 6 : secondary ? 4 : fenced ? 5 : -1;
    }
  }
  if (popup < 0) return nullptr;
  QMenu* m = LoadPopup(147, popup, this);
  for (QAction* a : m->actions())
    if (const int c = CommandOf(a)) {
      // Popup 8 is left enabled throughout, because IsCommandEnabled answers false for commands it
      // does not list.
      a->setEnabled(popup == 8 || IsCommandEnabled(c));
      connect(a, &QAction::triggered, this, [this, c] {
        // The four commands 59408 to 59411 go to command_target, if one is set; the rest are
        // handled by this view.
        if (c >= 59408 && c <= 59411) {
          if (command_target) command_target(c);
        } else {
          OnCommand(c);
        }
      });
    }
  return m;
}

// One matching row is enough to enable fencing (image 8) or unfencing (image 7); OnCommand leaves
// out the rows that do not match.
bool CNodeView::IsCommandEnabled(int command) const {
  const std::vector<int> rows = SelectedRows();
  auto any_image = [&](int image) {
    for (int r : rows)
      if (model_->item(r, 0)->data(kImageRole).toInt() == image) return true;
    return false;
  };
  switch (command) {
    case 32771:
    case 32772: {
      FabricObject* f = SelectionFabric();
      return f && f->pendingSeq == -1 && any_image(command == 32771 ? 8 : 7);
    }
    case 32779:
      return rows.size() == 1 &&
             model_->item(rows[0], 0)->data(kDescriptorRole).value<ItemDescriptor>().type ==
                 ItemDescriptor::kUnassignedNode;
    default: return false;
  }
}

void CNodeView::OnCommand(int command) {
  if (!IsCommandEnabled(command)) return;
  const std::vector<int> rows = SelectedRows();
  if (command == 32771 || command == 32772) {
    const int image = command == 32771 ? 8 : 7;
    std::vector<uint32_t> nodes;
    // With images 8, 7 and 8 selected, command 32771 sends the first and third node and 32772 only
    // the second.
    for (int r : rows)
      if (model_->item(r, 0)->data(kImageRole).toInt() == image)
        nodes.push_back(model_->item(r, 0)->data(kDescriptorRole).value<ItemDescriptor>().NodeNumber());
    // Rows beyond kMaxRequestNodes, counted in display order, are left out of the request.
    if (nodes.size() > static_cast<size_t>(fsd::kMaxRequestNodes)) nodes.resize(fsd::kMaxRequestNodes);
    FabricObject* f = SelectionFabric();
    const int n = static_cast<int>(nodes.size());
    const int r = command == 32771 ? doc_->Fence(f, nodes.data(), n) : doc_->UnFence(f, nodes.data(), n);
    if (r == 1) ShowMessageId(61320, 57344, kMbOk);
    else if (r) ShowMessageId(command == 32771 ? 61323 : 61321, 57344, kMbOk);
    return;
  }
  // rows[0] exists because IsCommandEnabled accepts this command only with exactly one row
  // selected.
  if (command == 32779)
    AssignUnassigned(this, doc_, model_->item(rows[0], 0)->data(kDescriptorRole).value<ItemDescriptor>().Hello());
}

// Reads column 0 whatever column the pointer is over, since only that one stores the image.
QString CNodeView::TooltipAt(const QPoint& pos) const {
  const QModelIndex i = current()->indexAt(pos);
  if (!i.isValid()) return {};
  const uint32_t id = ImageTooltipId(model_->item(i.row(), 0)->data(kImageRole).toInt());
  return id ? T(id) : QString();
}

// Both viewports report here, but only the visible one is handled. The menu opens on release: by
// then the view has dealt with the press, so SelectedRows already reflects the click. Mouse moves
// close the tip and then go on to the base class.
bool CNodeView::eventFilter(QObject* o, QEvent* e) {
  if (o != current()->viewport()) return QStackedWidget::eventFilter(o, e);
  if (e->type() == QEvent::MouseButtonRelease && static_cast<QMouseEvent*>(e)->button() == Qt::RightButton) {
    auto* me = static_cast<QMouseEvent*>(e);
    const QModelIndex i = current()->indexAt(me->pos());
    std::unique_ptr<QMenu> m(ContextMenuAt(i.isValid() ? i.row() : -1));
    if (m) m->exec(me->globalPosition().toPoint());
    return true;
  }
  if (e->type() == QEvent::MouseMove) QToolTip::hideText();
  if (e->type() == QEvent::ToolTip) {
    auto* h = static_cast<QHelpEvent*>(e);
    const QString t = TooltipAt(h->pos());
    if (t.isEmpty()) QToolTip::hideText();
    else QToolTip::showText(h->globalPos(), t, current()->viewport());
    return true;
  }
  return QStackedWidget::eventFilter(o, e);
}

// --- CCommandView --------------------------------------------------------------

int MessageLogModel::rowCount(const QModelIndex& parent) const {
  // The log is a flat table, so a valid parent, meaning a row, has no children.
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}
int MessageLogModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 2; }

QVariant MessageLogModel::data(const QModelIndex& index, int role) const {
  const CMessage* m = At(index.row());
  if (!m) return {};
  if (role == Qt::DisplayRole) return q(index.column() == 0 ? m->text : m->fabric);
  if (index.column() == 0 && (role == Qt::DecorationRole || role == kImageRole)) {
    // Types are clamped to 0 to 2, giving images 18 to 20: type 5 gets 20 and -1 gets 18.
    // kImageRole hands out the bare number, which the tooltip needs.
    const int image = 18 + std::clamp(m->type, 0, 2);
    return role == kImageRole ? QVariant(image) : QVariant(QIcon(SmallImage(image)));
  }
  return {};
}

QVariant MessageLogModel::headerData(int section, Qt::Orientation o, int role) const {
  if (o != Qt::Horizontal || role != Qt::DisplayRole) return {};
  return section == 0 ? T(61307) : T(61253);
}

// Stores the pointer, not the message, so the message must outlive its row. The new row is
// announced before the vector grows, as Qt requires.
void MessageLogModel::Append(const CMessage* m) {
  const int n = static_cast<int>(rows_.size());
  beginInsertRows({}, n, n);
  rows_.push_back(m);
  endInsertRows();
}
void MessageLogModel::Clear() {
  beginResetModel();
  rows_.clear();
  endResetModel();
}
// Replaces the rows shown instead of adding to them, in a single reset rather than one insertion
// per message.
void MessageLogModel::AppendAll(const std::vector<const CMessage*>& rows) {
  beginResetModel();
  rows_ = rows;
  endResetModel();
}

CCommandView::CCommandView(CFabricDoc* doc, QWidget* parent)
    : QTreeView(parent), doc_(doc), model_(new MessageLogModel) {
  model_->setParent(this);
  setModel(model_);
  setRootIsDecorated(false);
  setUniformRowHeights(true);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setMouseTracking(true);
  setColumnWidth(0, 470);
  setColumnWidth(1, std::max(150, fontMetrics().horizontalAdvance(T(61253)) + 16));
  // Any setting other than 1 means mode 0, in which nothing is filtered.
  mode_ = CommandViewType() == 1 ? 1 : 0;
  doc_->AddObserver(this);
}

CCommandView::~CCommandView() { doc_->RemoveObserver(this); }

// Mode 0 lets everything through, as does a message that names no fabric. Otherwise the fabric
// must equal filter_; with an empty filter only messages without a fabric remain.
bool CCommandView::Passes(const CMessage& m) const {
  if (mode_ == 0 || m.fabric.empty()) return true;
  return !filter_.empty() && filter_ == m.fabric;
}

void CCommandView::OnUpdate(int hint, const ItemDescriptor* item, const CMessage* message) {
  if (hint == kHintMessage && message) {
    // The copy is kept even if it does not pass now, so a later mode or selection can bring it up.
    // Each message is allocated on its own because the model keeps raw pointers, which must stay
    // valid when the vector grows.
    messages_.push_back(std::make_unique<CMessage>(*message));
    if (Passes(*messages_.back())) {
      model_->Append(messages_.back().get());
      scrollToBottom();
    }
  } else if (hint == kHintSelection && item) {
    std::string name;
    if (FabricObject* f = item->Fabric(); f && FabricAlive(doc_, f)) name = f->DisplayName();
    // Selecting another node of the same fabric leaves the filter as it is and so keeps the scroll
    // position; only a different name rebuilds the list.
    if (!SameName(name, filter_) || name.size() != filter_.size()) {
      filter_ = name;
      Rebuild();
    }
  }
}

// Filters the whole stored log again, in order of arrival, and jumps to the newest entry.
void CCommandView::Rebuild() {
  std::vector<const CMessage*> rows;
  rows.reserve(messages_.size());
  for (const auto& m : messages_)
    if (Passes(*m)) rows.push_back(m.get());
  model_->AppendAll(rows);
  scrollToBottom();
}

void CCommandView::SetMode(int mode) {
  mode_ = mode ? 1 : 0;
  Rebuild();
}

QString CCommandView::TooltipAt(const QPoint& pos) const {
  const QModelIndex i = indexAt(pos);
  if (!i.isValid()) return {};
  const uint32_t id = ImageTooltipId(model_->data(model_->index(i.row(), 0), kImageRole).toInt());
  return id ? T(id) : QString();
}

// Has no commands of its own: they are passed to command_target, and choosing one does nothing
// while that is unset. The caller deletes the menu.
QMenu* CCommandView::ContextMenu() {
  QMenu* m = LoadPopup(147, 9, this);
  for (QAction* a : m->actions())
    if (const int c = CommandOf(a))
      connect(a, &QAction::triggered, this, [this, c] {
        if (command_target) command_target(c);
      });
  return m;
}

void CCommandView::contextMenuEvent(QContextMenuEvent* e) {
  std::unique_ptr<QMenu> m(ContextMenu());
  m->exec(e->globalPos());
}

bool CCommandView::viewportEvent(QEvent* e) {
  // Hides the tip but does not consume the move, which still reaches QTreeView below.
  if (e->type() == QEvent::MouseMove) QToolTip::hideText();
  if (e->type() == QEvent::ToolTip) {
    auto* h = static_cast<QHelpEvent*>(e);
    const QString t = TooltipAt(h->pos());
    if (t.isEmpty()) QToolTip::hideText();
    else QToolTip::showText(h->globalPos(), t, viewport());
    return true;
  }
  return QTreeView::viewportEvent(e);
}

}  // namespace meshpanel
