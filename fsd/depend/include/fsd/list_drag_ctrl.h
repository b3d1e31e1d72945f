// CListDragCtrl: a list in report view (rows of columns, the first column
// the row's text, the others its sub-items) whose rows the user drags with
// the mouse into another CListDragCtrl or to another place in the same one.
// A move carries the row's text, image, item data, states and the texts of
// all its sub-item columns.  The list remembers whether rows were inserted
// or deleted since its owner last cleared that flag (IsModified), and can
// refuse insertions beyond a maximum row count.
//
// The drag is the list's own, not the platform's drag and drop: a left
// press and a move beyond the drag distance begin it (the mouse captured by
// the source's viewport, a drag image of the row following the cursor);
// every move looks for a CListDragCtrl under the cursor and scrolls it one
// row when the cursor is on its first or last visible row; the release
// moves the row into the list under the cursor, before the row hit at the
// cursor's y plus half a row (after the last row when none is hit).
//
// Drag states (one drag at a time in the process):
//   idle     --left press on a row--------------> pressed   mousePressEvent
//   pressed  --move beyond the drag distance----> dragging  begin_drag
//   pressed  --release---------------------------> idle     mouseReleaseEvent
//   dragging --move------------------------------> dragging drag_to
//   dragging --release---------------------------> idle     end_drag (MoveItem)
//
// Threads: the GUI thread only.
#pragma once
#include <QPoint>
#include <QString>
#include <QTreeWidget>
#include <QVariant>

class QLabel;

namespace fsd {

// A row's description for InsertItem, as a list-view item gives it.
struct ListItem {
  enum : unsigned { kText = 0x1, kImage = 0x2, kParam = 0x4, kState = 0x8 };
  enum : unsigned { kFocused = 0x1, kSelected = 0x2, kDropHilited = 0x8 };
  unsigned mask = 0;
  int row = 0;
  QString text;
  int image = -1;
  QVariant data;
  unsigned state = 0;
};

class CListDragCtrl : public QTreeWidget {
 public:
  explicit CListDragCtrl(QWidget* parent = nullptr);
  ~CListDragCtrl() override;

  // Report view: the columns' headers; rows sorted ascending by their text
  // (without case) when sort is set, whatever row an insert names.
  void SetColumns(const QStringList& headers);
  void SetSortAscending(bool sort) { sort_ = sort; }
  void SetMaxRows(int rows) { max_rows_ = rows; }  // -1: no maximum

  // The inserts give the new row's index, or -1 without inserting when the
  // list is full; an insert marks the list modified.
  virtual int InsertItem(int row, const QString& text, int image);
  virtual int InsertItem(int row, const QString& text);
  virtual int InsertItem(const ListItem& item);
  // Marks the list modified when it deleted a row.
  virtual bool DeleteItem(int row);
  // Leaves the modified flag as it is.
  virtual bool DeleteAllItems();
  // Moves source's row source_row to target_row of target (negative: after
  // the last row); the new row's index, or -1 when nothing moved: the row
  // dropped on the row just below its own place in the same list, or a
  // full target (refused before the row leaves the source).
  virtual int MoveItem(CListDragCtrl* source, int source_row, CListDragCtrl* target, int target_row);

  void SetModified(bool modified) { modified_ = modified; }
  bool IsModified() const { return modified_; }
  bool IsFull() const { return max_rows_ >= 0 && GetItemCount() >= max_rows_; }

  int GetItemCount() const { return topLevelItemCount(); }
  QString GetItemText(int row, int column) const;
  bool SetItemText(int row, int column, const QString& text);
  QVariant GetItemData(int row) const;
  // The row under a point of the viewport, -1 for none.
  int HitTest(const QPoint& viewport_point) const;

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void begin_drag(const QPoint& global);
  void drag_to(const QPoint& global);
  void end_drag(const QPoint& global);
  static CListDragCtrl* list_at(const QPoint& global);
  int sorted_row(const QString& text) const;

  bool modified_ = false;
  int max_rows_ = -1;
  bool sort_ = false;
  int press_row_ = -1;
  QPoint press_pos_;
};

}  // namespace fsd
