// The three views of the main frame, observers of the document on the GUI
// thread: CFabricView (the tree of fabrics, drawers, boards, nodes and the
// unassigned nodes, with the fabric commands), CNodeView (the nodes under
// the tree's selection in four list styles, fencing several at once) and
// CCommandView (the message log, all messages or the selected fabric's).
//
// Every item carries its ItemDescriptor (kDescriptorRole); images are the
// indexes of the shared image lists (kImageRole).  Commands are the menu
// command ids; IsCommandEnabled is the frame's update of the menus.
#pragma once

#include <QAbstractListModel>
#include <QListView>
#include <QStackedWidget>
#include <QStandardItemModel>
#include <QTreeView>
#include <QTreeWidget>
#include <functional>
#include <memory>
#include <vector>

#include "meshpanel/fabric_doc.h"

Q_DECLARE_METATYPE(meshpanel::ItemDescriptor)

namespace meshpanel {

inline constexpr int kDescriptorRole = Qt::UserRole;
inline constexpr int kImageRole = Qt::UserRole + 1;

bool SameItem(const ItemDescriptor& a, const ItemDescriptor& b);
// The image of a status node by its role and fence word.
int NodeImage(int32_t role, uint32_t fenced);
// The image of a fabric state.
int FabricImage(int state);
// The document still holds f.
bool FabricAlive(const CFabricDoc* doc, const FabricObject* f);

// How modal dialogs and sheets run (tests answer them here): exec() by
// default.
std::function<int(QDialog*)>& dialog_exec_seam();
int RunDialog(QDialog* d);
// The assign dialog for an unassigned node, then the document's assignment.
void AssignUnassigned(QWidget* parent, CFabricDoc* doc, HelloResponse* h);

class CFabricView : public QTreeWidget, public DocumentObserver {
  Q_OBJECT
 public:
  explicit CFabricView(CFabricDoc* doc, QWidget* parent = nullptr);
  ~CFabricView() override;

  void OnUpdate(int hint, const ItemDescriptor* item, const CMessage* message) override;

  QTreeWidgetItem* RootItem() const { return root_; }
  QTreeWidgetItem* FabricsItem() const { return fabrics_; }
  QTreeWidgetItem* UnassignedItem() const { return unassigned_; }
  QTreeWidgetItem* FindItem(const ItemDescriptor& d) const;
  static ItemDescriptor DescriptorOf(const QTreeWidgetItem* item);
  static int ImageOf(const QTreeWidgetItem* item);

  // The context menu of an item (null: none); the caller owns it.
  QMenu* ContextMenuFor(QTreeWidgetItem* item);
  bool IsCommandEnabled(int command) const;
  void OnCommand(int command);
  QString TooltipAt(const QPoint& viewport_pos) const;

 protected:
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  bool viewportEvent(QEvent* e) override;

 private:
  void MakeFixedItems();
  void AddFabric(FabricObject* f);
  void DelFabric(FabricObject* f);
  void RefreshFabric(FabricObject* f);
  bool BuildTree(FabricObject* f, QTreeWidgetItem* item);
  bool UpdateTree(FabricObject* f, QTreeWidgetItem* item);
  void SyncUnassigned();
  QTreeWidgetItem* NewItem(QTreeWidgetItem* parent, const QString& text, int image, const ItemDescriptor& d);
  void SetItem(QTreeWidgetItem* item, const QString& text, int image);
  FabricObject* SelectedFabric() const;
  void StartSheet(FabricObject* f, bool restart);
  void Properties();
  void Configure();

  CFabricDoc* doc_;
  QTreeWidgetItem* root_ = nullptr;
  QTreeWidgetItem* fabrics_ = nullptr;
  QTreeWidgetItem* unassigned_ = nullptr;
  QPoint last_mouse_;
};

// The node list: one model under a details view or an icon/list view.
class CNodeView : public QStackedWidget, public DocumentObserver {
  Q_OBJECT
 public:
  explicit CNodeView(CFabricDoc* doc, QWidget* parent = nullptr);
  ~CNodeView() override;

  void OnUpdate(int hint, const ItemDescriptor* item, const CMessage* message) override;

  // NODE_VIEW_TYPE's style bits: 17 details, 19 list, 272 large icons, 274
  // small icons.
  void SetStyle(uint32_t bits);
  uint32_t Style() const { return style_; }
  int Layout() const { return layout_; }
  QStandardItemModel* model() const { return model_; }
  QItemSelectionModel* selection() const { return selection_; }
  QTreeView* details() const { return details_; }
  QListView* icons() const { return icons_; }
  QAbstractItemView* current() const;
  void ArrangeIcons();

  QMenu* ContextMenuAt(int row);  // row -1: empty space; the caller owns it
  bool IsCommandEnabled(int command) const;
  void OnCommand(int command);
  QString TooltipAt(const QPoint& viewport_pos) const;
  // Where the view-style commands of its menu go (the frame).
  std::function<void(int)> command_target;

 private:
  void SetLayout(int layout);
  void Fill(const ItemDescriptor& d, bool clear);
  void ListNode(FabricObject* f, uint32_t number);
  void ListUnassigned(HelloResponse* h);
  int FindRow(const ItemDescriptor& d) const;
  void SetRow(int row, int image, const QStringList& texts, const ItemDescriptor& d);
  std::vector<int> SelectedRows() const;
  FabricObject* SelectionFabric() const;
  void Contextual(const QPoint& global, int row);
  bool eventFilter(QObject* o, QEvent* e) override;

  CFabricDoc* doc_;
  QStandardItemModel* model_;
  QItemSelectionModel* selection_;
  QTreeView* details_;
  QListView* icons_;
  uint32_t style_ = 17;
  int layout_ = 0;
};

// The message log's rows: icon, text, fabric; appended only.
class MessageLogModel : public QAbstractListModel {
  Q_OBJECT
 public:
  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation o, int role) const override;
  void Append(const CMessage* m);
  void Clear();
  void AppendAll(const std::vector<const CMessage*>& rows);
  const CMessage* At(int row) const { return row >= 0 && row < static_cast<int>(rows_.size()) ? rows_[row] : nullptr; }

 private:
  std::vector<const CMessage*> rows_;  // the view's kept copies
};

class CCommandView : public QTreeView, public DocumentObserver {
  Q_OBJECT
 public:
  explicit CCommandView(CFabricDoc* doc, QWidget* parent = nullptr);
  ~CCommandView() override;

  void OnUpdate(int hint, const ItemDescriptor* item, const CMessage* message) override;
  void SetMode(int mode);
  int Mode() const { return mode_; }
  const std::string& FilterFabric() const { return filter_; }
  MessageLogModel* log() const { return model_; }
  size_t KeptCount() const { return messages_.size(); }
  QString TooltipAt(const QPoint& viewport_pos) const;
  QMenu* ContextMenu();  // the caller owns it
  // Where the context menu's commands go (the frame).
  std::function<void(int)> command_target;

 protected:
  void contextMenuEvent(QContextMenuEvent* e) override;
  bool viewportEvent(QEvent* e) override;

 private:
  bool Passes(const CMessage& m) const;
  void Rebuild();

  CFabricDoc* doc_;
  MessageLogModel* model_;
  std::vector<std::unique_ptr<CMessage>> messages_;
  std::string filter_;
  int mode_ = 0;
};

}  // namespace meshpanel
