// What every window of the console's GUI shares: its texts (string ids and
// resource keys of the string tables), the message box with its seam, the
// two image lists (22 icons each, painted per icon resource id), the menus
// (by resource and popup position), the gradient progress bar, the busy and
// wake-up events, and the main widget that owns the boxes.
//
// Threads: the GUI thread, except CGradientProgressCtrl's slots, which the
// progress thread reaches only by queued invocations.
#pragma once

#include <QIcon>
#include <QMenu>
#include <QProgressBar>
#include <QStatusBar>
#include <QString>
#include <cstdint>
#include <string>
#include <vector>

#include "meshpanel/main_window.h"
#include "meshpanel/texts.h"
#include "qdwin/kobj.h"

namespace meshpanel {

// --- Texts -------------------------------------------------------------------

// The text of a string id in the console's language ("" when none).
QString T(uint32_t id);
// The formatted text of a string id.
QString TF(uint32_t id, const std::vector<TextArg>& args);
// The key of a resource's text: a dialog's caption (control 0), a control,
// a menu item (its command id); popup n of a menu is control 99000 + n.
constexpr uint32_t Res(uint32_t resource, uint32_t control) { return resource * 100000u + control; }
inline QString RT(uint32_t resource, uint32_t control) { return T(Res(resource, control)); }
std::string U8(const QString& s);  // UTF-8 bytes of a text
// The application title (string 57344).
QString AppTitle();

// --- Message boxes -------------------------------------------------------------

// Button sets and icons (Windows' values); answers as main_window.h's.
enum : int { kMbOk = 0, kMbYesNoCancel = 3, kMbYesNo = 4, kMbIconWarning = 0x30 };

// The box itself: owner may be null; caption null for none; the answer.
using box_function = int (*)(QWidget* owner, const QString& text, const QString* caption, int buttons);
// The function every box goes through (tests record and answer here).
box_function& message_box_seam();
// The widget that owns the boxes (the main frame; null before it exists).
void SetMainWidget(QWidget* w);
QWidget* MainWidget();
// ShowMessage: shows and raises the main widget, then the box with it as
// owner.  caption empty: no caption.
int ShowMessage(const QString& text, const QString& caption, int buttons);
// ShowMessageId: the texts of two ids; caption -1 for none.
int ShowMessageId(uint32_t text, int caption, int buttons);

// --- Image lists ---------------------------------------------------------------

// The icon resource ids in image-list order (22).
extern const int kIconIds[22];
inline constexpr int kAppIconId = 33;
// An icon resource at 16 or 32 pixels (the application icon is 33).
QPixmap IconPixmap(int resource_id, int size);
// The shared image lists: index 0 to 21 (a null pixmap outside).
QPixmap SmallImage(int index);
QPixmap LargeImage(int index);
QIcon ImageIcon(int index);  // both sizes
QIcon AppIcon();
// The tooltip string id of an image index (0: none).
uint32_t ImageTooltipId(int index);

// --- Menus ---------------------------------------------------------------------

// A popup of a menu resource (33 the frame, 142 the tray, 147 the context
// menus), by position; each action's data() is its command id.  The
// popup's objectName() is its name ("STOPPED", "MisAssign", ...).
QMenu* LoadPopup(int menu, int position, QWidget* parent);
// The command id of an action (0 for separators and submenus).
int CommandOf(const QAction* a);
// The popup's action of a command (null when none).
QAction* FindCommand(QMenu* m, int command);

// --- Gradient progress bar -----------------------------------------------------

// A progress control that paints a colour gradient sweeping back and forth.
class CGradientProgressCtrl : public QProgressBar {
  Q_OBJECT
 public:
  explicit CGradientProgressCtrl(QWidget* parent = nullptr);

  void SetRange(int lower, int upper);
  void SetPos(int position);
  void SetStep(int step);
  void StepIt();
  int GetPos() const { return pos_; }
  int GetStep() const { return step_; }
  void SetShowPercent(bool on) { percent_ = on; }
  // Colours: start QPalette::Button, end the inactive Highlight, background
  // QPalette::Button, text white.
  QColor start_colour, end_colour, background, text_colour;

  // Puts the control over pane (a widget of the status bar); an unshown
  // pane gets a 1-pixel rectangle just right of the bar.
  void PlaceInPane(QStatusBar* bar, QWidget* pane);
  // Moves the control onto its pane's current rectangle.
  void FollowPane();

 public slots:
  void Bounce();
  void Reset();

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  int lower_ = 0, upper_ = 100, pos_ = 0, step_ = 10;
  bool percent_ = false;
  QWidget* pane_ = nullptr;
};

// The number of gradient bands of two colours (the largest component step).
int GradientBands(const QColor& a, const QColor& b);

}  // namespace meshpanel
