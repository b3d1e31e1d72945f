// Texts, boxes, image lists, menus and the gradient progress bar.
#include "meshpanel/gui/gui_base.h"

#include <QApplication>
#include <QMessageBox>
#include <QPainter>
#include <QPaintEvent>
#include <QPushButton>
#include <thread>

namespace meshpanel {

// A missing string gives a null QString, so callers such as LoadPopup can test isEmpty() and fall
// back.
QString T(uint32_t id) {
  const char* t = LoadString(id);
  return t ? QString::fromUtf8(t) : QString();
}
QString TF(uint32_t id, const std::vector<TextArg>& args) { return QString::fromStdString(FormatId(id, args)); }
std::string U8(const QString& s) { return s.toStdString(); }
QString AppTitle() { return T(57344); }

// --- Message boxes -------------------------------------------------------------

namespace {

// The low four bits of buttons choose the button set and the next four the icon. kMbYesNo without
// the warning bit, for example, shows Yes and No beside the question icon.
int qt_box(QWidget* owner, const QString& text, const QString* caption, int buttons) {
  QMessageBox box(owner);
  box.setText(text);
  box.setWindowTitle(caption ? *caption : QString());
  // The warning bit is tested first, so it wins over the icon that the button set would otherwise
  // choose.
  box.setIcon((buttons & 0xf0) == kMbIconWarning ? QMessageBox::Warning
               : (buttons & 0xf) == kMbOk     ? QMessageBox::Information
                                              : QMessageBox::Question);
  switch (buttons & 0xf) {
    case kMbYesNoCancel: box.setStandardButtons(QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel); break;
    case kMbYesNo: box.setStandardButtons(QMessageBox::Yes | QMessageBox::No); break;
    default: box.setStandardButtons(QMessageBox::Ok); break;
  }
  switch (box.exec()) {
    case QMessageBox::Yes: return kIdYes;
    case QMessageBox::No: return kIdNo;
    case QMessageBox::Cancel: return kIdCancel;
    // Any other result, such as the box being closed without an answer, counts as OK in a box that
    // only has OK, and as Cancel in the others.
    default: return (buttons & 0xf) == kMbOk ? kIdOk : kIdCancel;
  }
}

// Not owned. CMainFrame sets it in its constructor and must clear it in its destructor, because a
// plain pointer does not notice that the widget is gone.
QWidget* g_main = nullptr;

}  // namespace

// Returns a reference to the one stored function, so assigning to the result redirects every box
// that ShowMessage opens afterwards.
box_function& message_box_seam() {
  static box_function f = qt_box;
  return f;
}
void SetMainWidget(QWidget* w) { g_main = w; }
QWidget* MainWidget() { return g_main; }

int ShowMessage(const QString& text, const QString& caption, int buttons) {
  // Brings back a window hidden to the tray, so that the box has a visible owner.
  // CMainFrame::closeEvent sets mp_closing to stop this during exit; before that the property is
  // unset and reads as false.
  if (g_main && !g_main->isVisible() && g_main->property("mp_closing").toBool() == false) g_main->show();
  if (g_main) {
    g_main->raise();
    g_main->activateWindow();
  }
  // An empty caption travels as a null pointer, so a function put into the seam must accept null
  // there.
  return message_box_seam()(g_main, text, caption.isEmpty() ? nullptr : &caption, buttons);
}

// A negative caption means no caption at all; otherwise it is a string id like text.
int ShowMessageId(uint32_t text, int caption, int buttons) {
  return ShowMessage(T(text), caption < 0 ? QString() : T(static_cast<uint32_t>(caption)), buttons);
}

// --- Image lists ---------------------------------------------------------------

const int kIconIds[22] = {139, 135, 134, 137, 130, 144, 145, 132, 147, 146, 131,
                          133, 136, 128, 148, 149, 150, 151, 152, 153, 154, 185};

namespace {

// How an icon is painted: its shape, colour and letter.
enum Shape { kFabricShape, kDrawerShape, kBoardShape, kNodeShape, kFolderShape, kRootShape, kLogShape, kAppShape };
struct IconLook {
  int id;
  Shape shape;
  QRgb colour;
  char letter;
};
// IconPixmap searches by id, so the row order matters only to the index notes; the image index
// itself is the position in kIconIds. The last row's id is not in kIconIds, so no image index
// reaches it.
constexpr IconLook kLooks[] = {
    {139, kFabricShape, 0xffb0b0b0, '?'},  // 0 not configured
    {135, kFabricShape, 0xffd03030, 0},    // 1 stopped
    {134, kFabricShape, 0xff20a040, 0},    // 2 started
    {137, kDrawerShape, 0xff909090, 0},    // 3 drawer inactive
    {130, kDrawerShape, 0xff3070c0, 0},    // 4 drawer active
    {144, kBoardShape, 0xff909090, 0},     // 5 board inactive
    {145, kBoardShape, 0xff30a0a0, 0},     // 6 board active
    {132, kNodeShape, 0xffd03030, 'X'},    // 7 fenced
    {147, kNodeShape, 0xff3070c0, 'S'},    // 8 secondary
    {146, kNodeShape, 0xffd09020, 'B'},    // 9 backup
    {131, kNodeShape, 0xff20a040, 'P'},    // 10 primary
    {133, kRootShape, 0xff404080, 0},      // 11 root
    {136, kFolderShape, 0xffa0a0a0, 0},    // 12 (unused)
    {128, kFolderShape, 0xffe0b040, '!'},  // 13 unassigned folder
    {148, kNodeShape, 0xffa0a0a0, '?'},    // 14 unassigned node
    {149, kFabricShape, 0xffe0c020, '?'},  // 15 undetermined
    {150, kFabricShape, 0xff8060c0, '~'},  // 16 fabric pending
    {151, kNodeShape, 0xff8060c0, '~'},    // 17 node pending
    {152, kLogShape, 0xff3070c0, '>'},     // 18 command sent
    {153, kLogShape, 0xff20a040, '<'},     // 19 command complete
    {154, kLogShape, 0xffd09020, '!'},     // 20 event
    {185, kFolderShape, 0xff3070c0, 0},    // 21 fabrics folder
    {33, kAppShape, 0xff204080, 'T'},      // the application
};

// The shapes are laid out on a 16 by 16 grid and scaled by s. At size 32, s is 2 and the fabric's
// 14-unit circle becomes 28 pixels wide.
QPixmap paint(const IconLook& l, int size) {
  QPixmap p(size, size);
  // A new pixmap's contents are undefined, so it must be cleared before the shape is drawn.
  p.fill(Qt::transparent);
  QPainter g(&p);
  g.setRenderHint(QPainter::Antialiasing);
  const qreal s = size / 16.0;
  const QColor c(l.colour);
  g.setPen(QPen(c.darker(160), s));
  g.setBrush(c);
  switch (l.shape) {
    case kFabricShape:
      g.drawEllipse(QRectF(1 * s, 1 * s, 14 * s, 14 * s));
      g.setPen(QPen(Qt::white, 1.2 * s));
      g.drawLine(QPointF(4 * s, 8 * s), QPointF(12 * s, 8 * s));
      g.drawLine(QPointF(8 * s, 4 * s), QPointF(8 * s, 12 * s));
      break;
    case kDrawerShape: g.drawRect(QRectF(1 * s, 4 * s, 14 * s, 8 * s)); break;
    case kBoardShape:
      g.drawRect(QRectF(2 * s, 2 * s, 12 * s, 12 * s));
      g.setBrush(Qt::white);
      // Three white bars, 2 units wide, start at 4, 7 and 10.
      for (int i = 0; i < 3; ++i) g.drawRect(QRectF((4 + 3 * i) * s, 6 * s, 2 * s, 4 * s));
      break;
    case kNodeShape:
      g.drawRect(QRectF(2 * s, 1 * s, 12 * s, 10 * s));
      g.drawRect(QRectF(5 * s, 12 * s, 6 * s, 3 * s));
      break;
    case kFolderShape:
      g.drawRect(QRectF(1 * s, 4 * s, 14 * s, 10 * s));
      g.drawRect(QRectF(1 * s, 2 * s, 6 * s, 2 * s));
      break;
    case kRootShape:
      g.drawRoundedRect(QRectF(1 * s, 3 * s, 14 * s, 10 * s), 2 * s, 2 * s);
      break;
    case kLogShape: g.drawRect(QRectF(2 * s, 2 * s, 12 * s, 12 * s)); break;
    case kAppShape: g.drawRoundedRect(QRectF(0, 0, 16 * s, 16 * s), 3 * s, 3 * s); break;
  }
  if (l.letter) {
    QFont f = g.font();
    f.setPixelSize(static_cast<int>(9 * s));
    f.setBold(true);
    g.setFont(f);
    g.setPen(Qt::white);
    // A node's letter is centred in the upper of its two rectangles; centring it in the whole icon
    // would push it down towards the small one.
    const QRectF area = l.shape == kNodeShape ? QRectF(2 * s, 1 * s, 12 * s, 10 * s) : QRectF(0, 0, size, size);
    g.drawText(area, Qt::AlignCenter, QString(QChar(l.letter)));
  }
  return p;
}

}  // namespace

// An id without a row gives a null pixmap, not an error.
QPixmap IconPixmap(int resource_id, int size) {
  for (const IconLook& l : kLooks)
    if (l.id == resource_id) return paint(l, size);
  return {};
}

namespace {
// Both lists are painted once, on first use, and kept. Pass only 16 or 32: every size other than
// 16 shares the large list, which keeps the size it was first filled with.
const std::vector<QPixmap>& image_list(int size) {
  static std::vector<QPixmap> small, large;
  std::vector<QPixmap>& v = size == 16 ? small : large;
  if (v.empty())
    for (int id : kIconIds) v.push_back(IconPixmap(id, size));
  return v;
}
}  // namespace

// The bound 22 is the length of kIconIds and recurs in the functions below; a new icon must change
// all of them together.
QPixmap SmallImage(int index) { return index >= 0 && index < 22 ? image_list(16)[index] : QPixmap(); }
QPixmap LargeImage(int index) { return index >= 0 && index < 22 ? image_list(32)[index] : QPixmap(); }
// Carries both sizes so that Qt can choose the nearer one. A bad index gives an empty icon.
QIcon ImageIcon(int index) {
  QIcon i;
  if (index < 0 || index >= 22) return i;
  i.addPixmap(SmallImage(index));
  i.addPixmap(LargeImage(index));
  return i;
}
QIcon AppIcon() {
  QIcon i;
  i.addPixmap(IconPixmap(kAppIconId, 16));
  i.addPixmap(IconPixmap(kAppIconId, 32));
  return i;
}

// 0 means no tooltip. It is returned for an index out of range and for images 11 and 12, the root
// and the unused folder.
uint32_t ImageTooltipId(int index) {
  static const uint32_t ids[22] = {61222, 61223, 61224, 61225, 61226, 61227, 61228, 61229, 61230, 61231, 61232,
                                   0,     0,     61234, 61235, 61250, 61292, 61293, 61308, 61309, 61310, 62013};
  return index >= 0 && index < 22 ? ids[index] : 0;
}

// --- Menus ---------------------------------------------------------------------

namespace {
struct PopupDef {
  int menu;
  int position;
  const char* name;  // the popup's name (its text key is position 99000 + n)
  std::vector<int> commands;  // 0: a separator
};
// The order of commands is part of the interface: the tray picks its default item by position,
// separators included. In menu 142, position 2 is 32780 and position 3 is 32784.
const std::vector<PopupDef>& popups() {
  static const std::vector<PopupDef> p = {
      {33, 0, "Command", {32772, 32771, 32787, 0, 32778, 32779, 32773, 0, 32788, 32776, 0, 57665}},
      {33, 1, "View", {59392, 59393, 0, 59409, 59408, 59410, 59411, 0, 59412, 0, 32785, 32786}},
      {33, 2, "Help", {57667, 0, 57664}},
      {142, 0, "Tray", {57664, 0, 32780, 32784, 0, 57665}},
      {147, 0, "NOT_CONFIGURE", {32778, 32773}},
      {147, 1, "STOPPED", {32772, 32773}},
      {147, 2, "UNREACHABLE", {32773}},
      {147, 3, "STARTED", {32771, 32773}},
      {147, 4, "SECONDARY_NODE", {32771}},
      {147, 5, "FENCED_NODE", {32772}},
      {147, 6, "NODE_LIST", {32771, 32772}},
      {147, 7, "MisAssign", {32779}},
      {147, 8, "ChangeView", {59409, 59408, 59410, 59411}},
      {147, 9, "ChangeLogViewByFabric", {32786, 32785}},
  };
  return p;
}
}  // namespace

// Builds a new menu at each call, or returns null for an unknown pair of menu and position. With a
// null parent the caller must delete it; with a parent, Qt deletes it at the latest with that
// parent.
QMenu* LoadPopup(int menu, int position, QWidget* parent) {
  for (const PopupDef& d : popups()) {
    if (d.menu != menu || d.position != position) continue;
    QString title = RT(menu, 99000 + position);
    auto* m = new QMenu(title.isEmpty() ? QString::fromLatin1(d.name) : title, parent);
    m->setObjectName(QString::fromLatin1(d.name));
    for (int c : d.commands) {
      if (c == 0) {
        m->addSeparator();
        continue;
      }
      QString text = RT(menu, static_cast<uint32_t>(c));
      // A text such as "Name\tF5" is split at the tab: the first part is the label, the rest
      // becomes the shortcut.
      QAction* a = m->addAction(text.section('\t', 0, 0));
      if (text.contains('\t')) a->setShortcut(QKeySequence(text.section('\t', 1)));
      // The id stored here is what CommandOf reads back, and through it the menu handling of the
      // frame and the tray.
      a->setData(c);
    }
    return m;
  }
  return nullptr;
}

// 0 stands for "not a command", so loops over a menu can skip null actions, separators and
// submenus with a single test.
int CommandOf(const QAction* a) { return a && !a->isSeparator() && !a->menu() ? a->data().toInt() : 0; }

// Searches the menu's own actions, not its submenus. The command must not be 0, which separators
// yield as well.
QAction* FindCommand(QMenu* m, int command) {
  if (!m) return nullptr;
  for (QAction* a : m->actions())
    if (CommandOf(a) == command) return a;
  return nullptr;
}

// --- Gradient progress bar -----------------------------------------------------

int GradientBands(const QColor& a, const QColor& b) {
  // The largest channel difference is the number of distinguishable steps: from (0, 0, 0) to (10,
  // 200, 30) gives 200 bands. Equal colours give 0.
  return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue())});
}

CGradientProgressCtrl::CGradientProgressCtrl(QWidget* parent) : QProgressBar(parent) {
  const QPalette& pal = palette();
  start_colour = pal.color(QPalette::Active, QPalette::Button);
  end_colour = pal.color(QPalette::Inactive, QPalette::Highlight);
  background = pal.color(QPalette::Active, QPalette::Button);
  text_colour = Qt::white;
  // paintEvent draws its own percentage, so the base class's text stays off.
  setTextVisible(false);
  QProgressBar::setRange(0, 100);
  QProgressBar::setValue(0);
}

void CGradientProgressCtrl::SetRange(int lower, int upper) {
  lower_ = lower;
  upper_ = upper;
  QProgressBar::setRange(lower, upper);
  update();
}
void CGradientProgressCtrl::SetPos(int position) {
  pos_ = position;
  // Only the base class's value is clamped. pos_ keeps the position as given, and paintEvent draws
  // an empty bar when it is not strictly inside the range.
  QProgressBar::setValue(std::clamp(position, lower_, upper_));
  update();
}
void CGradientProgressCtrl::SetStep(int step) { step_ = step; }
void CGradientProgressCtrl::StepIt() { SetPos(pos_ + step_); }

// CMainFrame's progress thread invokes this and Reset by name, so renaming either still compiles
// but stops the animation.
void CGradientProgressCtrl::Bounce() {
  // Turns round before a step would touch either end, since paintEvent shows no bar there. In a
  // range of 0 to 1000 with step 10, position 990 goes back to 980.
  if (pos_ + step_ >= upper_ || pos_ + step_ <= lower_) step_ = -step_;
  StepIt();
}

void CGradientProgressCtrl::Reset() {
  if (step_ > 0) {
    SetPos(upper_ - 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
  // The next run must start upwards from the lower end, whichever way the last one was moving.
  step_ = std::abs(step_);
  SetPos(lower_);
}

void CGradientProgressCtrl::PlaceInPane(QStatusBar* bar, QWidget* pane) {
  pane_ = pane;
  // As a child of the bar the control shares the pane's coordinates, so FollowPane can copy its
  // geometry. setParent hides a widget, hence the show() at the end.
  setParent(bar);
  FollowPane();
  show();
}

void CGradientProgressCtrl::FollowPane() {
  auto* bar = qobject_cast<QWidget*>(parent());
  if (!pane_ || !bar) return;
  QRect r = pane_->isVisible() ? pane_->geometry() : QRect();
  // Without a visible pane the control is parked just beyond the bar's right edge, at x = 901 for
  // a bar 900 wide, instead of covering other panes.
  if (r.isEmpty()) r = QRect(bar->width() + 1, 0, 1, std::max(1, bar->height()));
  setGeometry(r);
  raise();
}

void CGradientProgressCtrl::paintEvent(QPaintEvent*) {
  const QRect client = rect();
  if (client.isEmpty()) return;
  QPainter screen(this);
  // At or beyond either end the bar counts as idle, and only the button colour is painted.
  if (!(lower_ < pos_ && pos_ < upper_)) {
    screen.fillRect(client, palette().color(QPalette::Active, QPalette::Button));
    return;
  }
  // Everything is composed off screen and copied in one go, so the bands and the background laid
  // over them do not flicker.
  QPixmap off(client.size());
  off.fill(background);
  QPainter g(&off);
  const int width = client.width();
  // With a range of 0 to 1000, position 250 on a bar 200 pixels wide fills 50 pixels.
  const int filled = static_cast<int>(static_cast<double>(pos_) / upper_ * width);
  const int n = GradientBands(start_colour, end_colour);
  for (int i = 0; i < n; ++i) {
    // Both edges come from the same formula, so neighbouring bands meet without gaps despite the
    // integer division. Width 100 in 3 bands gives 0 to 33, 33 to 66 and 66 to 100.
    const int left = i * width / n, right = (i + 1) * width / n;
    // Linear interpolation of one channel: from 0 to 200 in 200 bands, band 100 gets 100.
    auto mix = [&](int a, int b) { return a + (b - a) * i / n; };
    g.fillRect(QRect(left, 0, right - left, client.height()),
               QColor(mix(start_colour.red(), end_colour.red()), mix(start_colour.green(), end_colour.green()),
                      mix(start_colour.blue(), end_colour.blue())));
    // The band that crosses the filled width is drawn whole; the background fill after the loop
    // cuts off the excess.
    if (right > filled) break;
  }
  if (filled < width) g.fillRect(QRect(filled, 0, width - filled, client.height()), background);
  if (percent_) {
    g.setPen(text_colour);
    g.drawText(client, Qt::AlignCenter, QString::asprintf("%.0f%%", pos_ * 100.0 / upper_));
  }
  // The painter must let go of the pixmap before the pixmap is drawn on the screen.
  g.end();
  screen.drawPixmap(0, 0, off);
}

}  // namespace meshpanel
