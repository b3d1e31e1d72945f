// depend, the service dependency editor: the dialog "Dependencies
// creator." with which an administrator decides which services of the
// node's service manager depend on a chosen one.  The combo box picks the
// selected service S; every other service sits in one of two lists, those
// that do not depend on S and those that do (the manager's dependents of
// S); the user drags rows between them and OK writes the difference to the
// manager: each service moved into the depend list gets S appended to its
// dependency list, each moved out loses S.
//
// Texts come from the string table of the system's language (English,
// German, Spanish, French, Italian or Japanese; depend_text).  Every
// message goes through the one seam depend_os().ShowMessage: OK boxes with
// the default caption, 10003 a Yes/No question under an empty caption.
//
// Dialog states:
//   none      --Start, the preselected service loaded--> showing S   Start
//   showing S --combo changes to T, 10003 Yes: write S--> showing T   OnSelChange
//   showing S --combo changes to T, No or unchanged------> showing T   OnSelChange
//   showing S --OK: 10003 when the depend list changed---> closed      OnOK
//   showing S --Cancel-----------------------------------> closed      (nothing written)
//
// A write takes the service database lock for each service it changes and
// releases it on every path; a failure is shown and ends the change of that
// one service, the others of the same write are still made.
//
// Threads: the GUI thread only.
#pragma once
#include <QDialog>
#include <QString>
#include <QStringList>

class QComboBox;
class QLabel;
class QPushButton;

namespace fsd {

class CListDragCtrl;

// The message box seam (depend_os.h form): type kOk or kYesNo; caption
// null for the default one.  Returns kIdOk, kIdYes or kIdNo.
enum : unsigned { kOk = 0x0, kYesNo = 0x4 };
enum : int { kIdOk = 1, kIdYes = 6, kIdNo = 7 };
struct depend_os_calls {
  int (*ShowMessage)(QWidget* parent, const QString& text, const QString* caption, unsigned type);
};
depend_os_calls& depend_os();
void depend_reset_os();

// The text of string id in the system's language (QLocale::system()); the
// English text for a language the table does not hold.  Ids: the message
// numbers (10001 ... 34482) and the dialog's own texts below.
enum : int {
  kTextTitle = 102,
  kTextHelp = 1,
  kTextSelected = 2,
  kTextNotDepending = 3,
  kTextDepending = 4,
  kTextOk = 5,
  kTextCancel = 6,
};
QString depend_text(int id);
// depend_text of the language given (1031, 1033, 1034, 1036, 1040, 1041).
QString depend_text(int id, int language);

class CDependDlg : public QDialog {
 public:
  explicit CDependDlg(QWidget* parent = nullptr);
  ~CDependDlg() override;

  // Dialog initialisation: the columns, the services of the node, the
  // preselection from command_line (the text after its last '-', trimmed,
  // as a display name without case; else the first entry) and the lists of
  // the selected service.  False when the services could not be read (the
  // message was shown; the dialog stays usable, empty).
  bool Start(const QString& command_line);

  QComboBox* combo() const { return combo_; }
  CListDragCtrl* not_depend_list() const { return not_depend_; }
  CListDragCtrl* depend_list() const { return depend_; }
  QPushButton* ok_button() const { return ok_; }
  QPushButton* cancel_button() const { return cancel_; }
  const QString& current_service() const { return current_; }

 private:
  void OnSelChange();
  void OnOK();
  void AskToWrite();
  bool Load(const QString& service);
  void Write(const QString& service);
  bool AddDependency(const QString& dependent, const QString& service);
  bool RemoveDependency(const QString& dependent, const QString& service);
  bool change_list(const QString& dependent, const QString& service, bool add);
  QString display_name(const QString& service) const;
  void message_box(int id, const QStringList& args = {});

  QComboBox* combo_ = nullptr;
  CListDragCtrl* not_depend_ = nullptr;
  CListDragCtrl* depend_ = nullptr;
  QPushButton* ok_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QString current_;
};

// The dependents of service on this node (EnumDependentServices, every
// state), by name; false after showing the failure's message (10005,
// 34474, 10007 or 34475).
bool depend_dependents(QWidget* parent, const QString& service, QStringList* out);

}  // namespace fsd
