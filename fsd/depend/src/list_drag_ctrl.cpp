// CListDragCtrl (list_drag_ctrl.h): rows, the modified flag and the drag.
//
// Invariants:
//   1. g_drag.dragging holds from begin_drag to end_drag; then the mouse is
//      captured by the source's viewport and the image exists.
//   2. MoveItem deletes the source row only once the target can take it.
#include "fsd/list_drag_ctrl.h"

#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QMouseEvent>
#include <QPixmap>
#include <QScrollBar>

namespace fsd {

namespace {

// Both roles are stored on column 0 beside the text. They start above Qt::UserRole, so they do not
// collide with the roles Qt uses itself.
enum : int { kImageRole = Qt::UserRole + 1, kDataRole = Qt::UserRole + 2 };

// The process-wide drag state.
struct drag_state {
  bool dragging = false;
  CListDragCtrl* source = nullptr;
  // An index taken at the press, not a pointer to the item; it refers to the same row only as long
  // as the source's rows do not change during the drag.
  int row = -1;
  QLabel* image = nullptr;
  // The distance from the image's top left corner to the cursor, subtracted from the cursor
  // position whenever the image moves.
  QPoint hot_spot;
};
// One state is enough for every list because there is a single mouse; source tells which list is
// handling it.
drag_state g_drag;

}  // namespace

CListDragCtrl::CListDragCtrl(QWidget* parent) : QTreeWidget(parent) {
  setRootIsDecorated(false);
  setItemsExpandable(false);
  setUniformRowHeights(true);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setSelectionBehavior(QAbstractItemView::SelectRows);  // full-row selection
  setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
  setDragEnabled(false);  // the drag is ours
  setSortingEnabled(false);
  header()->setSectionsClickable(false);  // no sortable header
  header()->setSectionsMovable(true);     // draggable header columns
}

CListDragCtrl::~CListDragCtrl() {
  // A list destroyed in mid-drag has to clean up: the image has no parent that would delete it,
  // and g_drag.source would be left pointing at a dead widget.
  if (g_drag.source == this) {
    delete g_drag.image;
    g_drag = drag_state{};
  }
}

void CListDragCtrl::SetColumns(const QStringList& headers) {
  setColumnCount(static_cast<int>(headers.size()));
  setHeaderLabels(headers);
}

int CListDragCtrl::sorted_row(const QString& text) const {
  // Equal texts are passed over, so a new row lands behind them: "b" into "A", "B", "C" gives row
  // 2.
  int row = 0;
  while (row < GetItemCount() && QString::compare(topLevelItem(row)->text(0), text, Qt::CaseInsensitive) <= 0) ++row;
  return row;
}

int CListDragCtrl::InsertItem(int row, const QString& text, int image) {
  ListItem item;
  item.mask = ListItem::kText | ListItem::kImage;
  item.row = row;
  item.text = text;
  item.image = image;
  return InsertItem(item);
}

int CListDragCtrl::InsertItem(int row, const QString& text) {
  ListItem item;
  item.mask = ListItem::kText;
  item.row = row;
  item.text = text;
  return InsertItem(item);
}

int CListDragCtrl::InsertItem(const ListItem& item) {
  if (IsFull()) return -1;
  int row = item.row;
  // A sorted list ignores the row asked for. Otherwise a row out of range, such as -1, means the
  // end.
  if (sort_) row = sorted_row(item.text);
  if (row < 0 || row > GetItemCount()) row = GetItemCount();
  auto* it = new QTreeWidgetItem;
  if (item.mask & ListItem::kText) it->setText(0, item.text);
  if (item.mask & ListItem::kImage) it->setData(0, kImageRole, item.image);
  if (item.mask & ListItem::kParam) it->setData(0, kDataRole, item.data);
  insertTopLevelItem(row, it);
  // State comes after the insertion, since selection and focus belong to the view and mean nothing
  // for an item outside it.
  if (item.mask & ListItem::kState) {
    if (item.state & ListItem::kSelected) it->setSelected(true);
    // NoUpdate moves the focus without touching the selection, which kSelected governs separately.
    if (item.state & ListItem::kFocused) setCurrentItem(it, 0, QItemSelectionModel::NoUpdate);
  }
  modified_ = true;
  return indexOfTopLevelItem(it);
}

bool CListDragCtrl::DeleteItem(int row) {
  if (row < 0 || row >= GetItemCount()) return false;
  // takeTopLevelItem hands the item over to the caller, so it must be deleted here.
  delete takeTopLevelItem(row);
  modified_ = true;
  return true;
}

bool CListDragCtrl::DeleteAllItems() {
  clear();
  return true;
}

QString CListDragCtrl::GetItemText(int row, int column) const {
  const QTreeWidgetItem* it = topLevelItem(row);
  return it ? it->text(column) : QString();
}

bool CListDragCtrl::SetItemText(int row, int column, const QString& text) {
  QTreeWidgetItem* it = topLevelItem(row);
  // Returns false for a missing row or column; a successful change leaves modified_ as it was.
  if (!it || column < 0 || column >= columnCount()) return false;
  it->setText(column, text);
  return true;
}

QVariant CListDragCtrl::GetItemData(int row) const {
  const QTreeWidgetItem* it = topLevelItem(row);
  return it ? it->data(0, kDataRole) : QVariant();
}

int CListDragCtrl::HitTest(const QPoint& viewport_point) const {
  QTreeWidgetItem* it = itemAt(viewport_point);
  return it ? indexOfTopLevelItem(it) : -1;
}

// Copies the row, deletes it from the source, inserts the copy and then fills the further columns.
// Returns the new row, or -1 when nothing was moved.
int CListDragCtrl::MoveItem(CListDragCtrl* source, int source_row, CListDragCtrl* target, int target_row) {
  if (!source || !target || source_row < 0 || source_row >= source->GetItemCount()) return -1;
  if (target == source && target_row == source_row + 1) return -1;
  // The count is taken before the deletion. Moving to the end within a list of 4 gives 4; after
  // the deletion 3 rows remain and InsertItem lowers it to 3.
  if (target_row < 0) target_row = target->GetItemCount();
  // Within one list the deletion frees a place first, so fullness matters just for another target.
  if (target != source && target->IsFull()) return -1;  // invariant 2
  const QTreeWidgetItem* from = source->topLevelItem(source_row);
  ListItem item;
  item.mask = ListItem::kText | ListItem::kImage | ListItem::kParam | ListItem::kState;
  item.row = target_row;
  item.text = from->text(0);
  item.image = from->data(0, kImageRole).isValid() ? from->data(0, kImageRole).toInt() : -1;
  item.data = from->data(0, kDataRole);
  if (from->isSelected()) item.state |= ListItem::kSelected;
  if (source->currentItem() == from) item.state |= ListItem::kFocused;
  QStringList sub_items;
  // Everything needed is copied by now, because DeleteItem destroys the item that from points to.
  for (int column = 1; column < source->columnCount(); ++column) sub_items << from->text(column);
  source->DeleteItem(source_row);
  const int row = target->InsertItem(item);
  if (row >= 0)
    for (int column = 1; column <= static_cast<int>(sub_items.size()); ++column)
      target->SetItemText(row, column, sub_items[column - 1]);
  return row;
}

// ---- the drag ----------------------------------------------------------------

CListDragCtrl* CListDragCtrl::list_at(const QPoint& global) {
  // widgetAt returns the innermost widget, usually a list's viewport, so the search climbs through
  // the parents.
  for (QWidget* w = QApplication::widgetAt(global); w; w = w->parentWidget())
    if (auto* list = dynamic_cast<CListDragCtrl*>(w)) return list;
  return nullptr;
}

void CListDragCtrl::mousePressEvent(QMouseEvent* event) {
  QTreeWidget::mousePressEvent(event);
  // Other buttons store -1, which keeps mouseMoveEvent from starting a drag.
  press_row_ = event->button() == Qt::LeftButton ? HitTest(event->position().toPoint()) : -1;
  press_pos_ = event->position().toPoint();
}

void CListDragCtrl::mouseMoveEvent(QMouseEvent* event) {
  const QPoint global = event->globalPosition().toPoint();
  // While dragging, moves bypass the base class, so it does not change the selection under the
  // cursor.
  if (g_drag.dragging && g_drag.source == this) {
    drag_to(global);
    return;
  }
  if (press_row_ >= 0 && (event->buttons() & Qt::LeftButton) &&
      (event->position().toPoint() - press_pos_).manhattanLength() >= QApplication::startDragDistance()) {
    begin_drag(global);
    return;
  }
  QTreeWidget::mouseMoveEvent(event);
}

void CListDragCtrl::mouseReleaseEvent(QMouseEvent* event) {
  press_row_ = -1;
  if (g_drag.dragging && g_drag.source == this && event->button() == Qt::LeftButton) {
    end_drag(event->globalPosition().toPoint());
    return;
  }
  QTreeWidget::mouseReleaseEvent(event);
}

void CListDragCtrl::begin_drag(const QPoint& global) {
  QTreeWidgetItem* it = topLevelItem(press_row_);
  if (!it) return;
  // The drag image: the row as drawn, its hot spot at the press's x and
  // half the row's height.
  QRect rect = visualItemRect(it);
  rect.setLeft(0);
  rect.setRight(viewport()->width() - 1);
  g_drag.source = this;
  g_drag.row = press_row_;
  g_drag.hot_spot = QPoint(press_pos_.x(), rect.height() / 2);
  g_drag.image = new QLabel(nullptr, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowTransparentForInput);
  g_drag.image->setAttribute(Qt::WA_TransparentForMouseEvents);
  g_drag.image->setPixmap(viewport()->grab(rect));
  g_drag.image->setWindowOpacity(0.7);
  g_drag.image->move(global - g_drag.hot_spot);
  g_drag.image->show();
  g_drag.dragging = true;
  // With the mouse grabbed, moves and the release arrive here even when the cursor is over the
  // other list or outside the window.
  viewport()->grabMouse();
  press_row_ = -1;
}

void CListDragCtrl::drag_to(const QPoint& global) {
  g_drag.image->move(global - g_drag.hot_spot);
  g_drag.image->hide();  // not itself the window under the cursor
  if (CListDragCtrl* list = list_at(global)) {
    const int row = list->HitTest(list->viewport()->mapFromGlobal(global));
    const int top = list->HitTest(QPoint(1, 1));
    const int height = list->GetItemCount() ? list->visualItemRect(list->topLevelItem(0)).height() : 0;
    // Whole rows per page: a viewport of 200 with rows of 20 gives 10. With row 5 on top, the
    // cursor on row 5 scrolls up by one and on row 14 down by one, one step for each mouse move.
    const int per_page = height > 0 ? list->viewport()->height() / height : 0;
    QScrollBar* bar = list->verticalScrollBar();
    if (row >= 0 && row == top && row != 0)
      bar->setValue(bar->value() - 1);
    else if (row >= 0 && per_page > 0 && row == top + per_page - 1 && row < list->GetItemCount() - 1)
      bar->setValue(bar->value() + 1);
  }
  g_drag.image->show();
}

void CListDragCtrl::end_drag(const QPoint& global) {
  viewport()->releaseMouse();
  // The image goes before list_at, which would otherwise find it under the cursor instead of the
  // list.
  delete g_drag.image;
  g_drag.image = nullptr;
  CListDragCtrl* source = g_drag.source;
  const int source_row = g_drag.row;
  if (CListDragCtrl* target = list_at(global)) {
    const QTreeWidgetItem* row_item = source->topLevelItem(source_row);
    const int half = row_item ? source->visualItemRect(row_item).height() / 2 : 0;
    const QPoint at = target->viewport()->mapFromGlobal(global);
    // Testing half a row lower rounds to the nearest gap. With rows of 20 starting at 0, a drop at
    // y 5 tests 15 and gives row 0, one at y 12 tests 22 and gives row 1. Below the last row the
    // result is -1, which MoveItem takes as the end.
    const int target_row = target->HitTest(QPoint(0, at.y() + half));
    if (!(target == source && target_row == source_row)) MoveItem(source, source_row, target, target_row);
  }
  source->header()->viewport()->update();
  g_drag = drag_state{};
}

}  // namespace fsd
