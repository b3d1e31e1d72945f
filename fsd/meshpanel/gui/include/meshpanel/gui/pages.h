// The console's property sheets, pages and dialogs.
//
// CPropertySheet runs its pages as the framework's sheets do: a page is
// initialised when it first shows, activated whenever its tab shows, and
// deactivated when its tab is left or OK is pressed (false keeps the tab);
// Cancel calls every initialised page's OnCancel.  A page that finds its
// fabric gone shows 61275 and presses Finish: the sheet closes with
// kSheetFinished, not OK, so its caller starts and configures nothing.
//
// The pages work on their fabric by display name through the document,
// under its lock, and release it before any box.
#pragma once

#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTreeWidget>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "meshpanel/fabric_doc.h"
#include "meshpanel/fabric_topology.h"

namespace meshpanel {

inline constexpr int kSheetFinished = 3;  // closed by Finish: not OK

class CPropertySheet;

class CPropertyPage : public QWidget {
  Q_OBJECT
 public:
  CPropertyPage(uint32_t dialog, CFabricDoc* doc, std::string fabric);
  uint32_t dialog_id() const { return dialog_; }
  CPropertySheet* sheet() const { return sheet_; }
  virtual void OnInitDialog() {}
  virtual bool OnSetActive() { return true; }
  virtual bool OnKillActive() { return true; }
  virtual void OnCancel() {}
  bool initialised = false;

 protected:
  // The fabric under the document's lock held by the caller; null (after
  // the box 61275 and Finish) when it is gone.
  FabricObject* FabricOrClose();
  FabricObject* Fabric() const;  // null when gone, no box
  CFabricDoc* doc_;
  std::string fabric_;

 private:
  friend class CPropertySheet;
  uint32_t dialog_;
  CPropertySheet* sheet_ = nullptr;
};

class CPropertySheet : public QDialog {
  Q_OBJECT
 public:
  CPropertySheet(const QString& caption, QWidget* parent = nullptr);
  void AddPage(CPropertyPage* page);  // owned by the sheet
  int PageCount() const { return static_cast<int>(pages_.size()); }
  CPropertyPage* Page(int i) const { return pages_[i]; }
  CPropertyPage* ActivePage() const;
  QTabWidget* tabs() const { return tabs_; }
  QPushButton* ok_button() const { return ok_; }
  QPushButton* cancel_button() const { return cancel_; }
  // Shows a tab (as a click on it): deactivation of the current first.
  bool SetActivePage(int i);
  void PressOk();
  void PressCancel();
  void PressFinish();

 protected:
  void showEvent(QShowEvent* e) override;
  void reject() override { PressCancel(); }

 private:
  bool Activate(int i);
  QTabWidget* tabs_;
  QPushButton* ok_;
  QPushButton* cancel_;
  std::vector<CPropertyPage*> pages_;
  int current_ = -1;
  bool closing_ = false;
};

// The fabric's property sheet: pages chosen by the fabric's state.
class FabricPropertySheet : public CPropertySheet {
  Q_OBJECT
 public:
  FabricPropertySheet(const QString& caption, CFabricDoc* doc, const std::string& fabric, QWidget* parent = nullptr);
};

class DiscoverPage : public CPropertyPage {
  Q_OBJECT
 public:
  DiscoverPage(CFabricDoc* doc, const std::string& fabric);
  void OnInitDialog() override;
  bool OnSetActive() override;
  QTreeWidget* list;
};

class TopologyPage : public CPropertyPage {
  Q_OBJECT
 public:
  TopologyPage(CFabricDoc* doc, const std::string& fabric, bool configurable);
  void OnInitDialog() override;
  bool OnSetActive() override;
  bool OnKillActive() override;
  void OnCancel() override;
  // Data exchange, saving: false after the box (the control focused).
  bool SaveAndValidate();
  void OnSelectTopology();

  QComboBox* topologies;
  QLabel* picture;
  QComboBox* board1;
  QComboBox* board2;
  QLabel* board2_label;
  QLabel* fabric_name;

 private:
  bool configurable_;
  std::string saved_path_;
  std::vector<std::string> saved_names_;
  std::vector<int> saved_numbers_;
  int last_index_ = -1;
  QString last_board1_, last_board2_;
  std::vector<TopologyEntry> items_;
};

class InstructionPage : public CPropertyPage {
  Q_OBJECT
 public:
  InstructionPage(CFabricDoc* doc, const std::string& fabric);
  bool OnSetActive() override;
  QPlainTextEdit* text;
};

class EStartPage : public CPropertyPage {
  Q_OBJECT
 public:
  EStartPage(CFabricDoc* doc, const std::string& fabric, bool editable);
  void OnInitDialog() override;
  bool OnSetActive() override;
  bool OnKillActive() override;
  void OnCancel() override;
  bool SaveAndValidate();
  void OnPrimaryChanged();
  void OnBackupChanged();
  void OnBoardChanged();
  void OnJackChanged();

  QLineEdit* name;
  QComboBox* primary;
  QComboBox* board;
  QComboBox* jack;
  QComboBox* backup;
  QLabel* header;

 private:
  struct Params {
    std::string fabric, primary, backup, board, jack;
  };
  Params Get(FabricObject* f) const;
  void Set(FabricObject* f, const Params& p);
  bool editable_;
  Params saved_;
  bool busy_ = false;  // a selection change in progress
};

// Dialog 139: a new fabric name for an unassigned node.
class AssignDialog : public QDialog {
  Q_OBJECT
 public:
  AssignDialog(QWidget* parent, const std::string& node, const std::string& fabric);
  void accept() override;
  QString title, oldName, newName;
  QLineEdit* edit;
};

// Dialog 140: an IPv4 address, four validated fields.
class DialogAddIP : public QDialog {
  Q_OBJECT
 public:
  explicit DialogAddIP(QWidget* parent);
  void accept() override;
  void SetAddress(const QString& dotted);  // tests and the edit
  uint8_t bytes[4] = {};
  QLineEdit* field[4];
};

// The host-name chooser of "Add by node name": the hosts table's names,
// editable (caption 61263).
class HostNameDialog : public QDialog {
  Q_OBJECT
 public:
  explicit HostNameDialog(QWidget* parent);
  QComboBox* names;
};
// The hosts table's names (a seam: tests give theirs).
std::vector<std::string> (*&host_names_seam())();

// Dialog 122: one switch board and its links' states.
struct LinkStateRecord {
  int32_t valid = 0, src_key = 0, src_port = 0, dst_key = 0, dst_port = 0, state = 0;
};
class BoardPage : public CPropertyPage {
  Q_OBJECT
 public:
  BoardPage();
  void OnInitDialog() override;
  // The board and jack texts of an end (key, port).
  void EndNames(int key, int port, QString* board, QString* jack) const;
  static QString LinkStateText(int state);
  void SetLinkStates(const unsigned char bytes[48]);

  int boardNumber = 0;
  LinkStateRecord linkStates[2];
  std::vector<std::unique_ptr<LinkTopology>> links;
  QString boardName, side, status;
  QTreeWidget* list;
  QLabel* name_text;
  QLabel* side_text;
  QLabel* status_text;
};

// Dialog 105: discovery settings and the language; also the loader of the
// discovery settings (constructed without showing).
class COptionsDlg : public QDialog {
  Q_OBJECT
 public:
  enum Mode { kNormal, kFirstUse };
  COptionsDlg(QWidget* owner, Mode mode);
  int Run();  // the dialog, modal through the dialog seam; OK stores
  void OnAddIp();
  void OnAddHost();
  void OnRemove();
  void accept() override;
  void Open();  // fills the controls (at first show)

  uint32_t interval = 120;
  std::vector<std::string> ips, hosts;

  QTreeWidget* list;
  QPushButton* add_host;
  QPushButton* add_ip;
  QPushButton* remove;
  QLineEdit* interval_edit;
  QComboBox* language;
  QPushButton* ok;
  QPushButton* cancel;

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  void AddItem(const QString& text, uint32_t kind);
  Mode mode_;
  bool opened_ = false;
};

// Locale identifiers the system can open, in identifier order (a seam).
std::vector<uint32_t> (*&installed_locales_seam())();
std::vector<uint32_t> InstalledLocales();
// The language name string id of a locale identifier (0: none of the six).
uint32_t LocaleLanguageName(uint32_t lcid);
int LanguageOfName(uint32_t name_id);  // 12, 9, 17, 16, 7, 10; 0 for Default

}  // namespace meshpanel
