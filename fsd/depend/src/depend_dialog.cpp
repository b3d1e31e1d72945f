// The dependency editor's dialog and its writes to the node's service
// manager (depend_dialog.h).
//
// Invariants:
//   1. A service's dependency list is written whole or not at all: a list
//      that does not fit kMaxDependencyBytes is refused with 122 (34479)
//      before ChangeServiceConfig.
//   2. The service database lock of a change is released on every path
//      (scoped).
//   3. The circularity check visits each service once, at most kMaxDepth
//      levels below the dependent (the dependent itself the first).
#include "fsd/depend_dialog.h"

#include <QComboBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSet>
#include <QVBoxLayout>
#include <cstring>
#include <string>
#include <vector>

#include "fsd/list_drag_ctrl.h"
#include "qdwin/errors.h"
#include "qdwin/svc.h"

namespace fsd {

using namespace qdwin;

namespace {

// The limit is compared with the finished list in UTF-8 bytes, counting the NUL after each entry
// and the closing NUL. A list holding just "Tcpip" counts 5 + 1 + 1 = 7 bytes; a list of exactly
// 8192 bytes still passes.
constexpr size_t kMaxDependencyBytes = 8192;
// Counts rounds of dependents_of in circular(): round 1 reads the direct dependents of the
// dependent, round 7 the last level looked at. A longer cycle ends the walk with false and is left
// to ChangeServiceConfig to refuse.
constexpr int kMaxDepth = 7;

// A null caption gives the application's name as title, while an empty string is taken as it is.
// For kYesNo anything but Yes comes back as kIdNo; other types show a plain OK box and return
// kIdOk.
int default_show_message(QWidget* parent, const QString& text, const QString* caption, unsigned type) {
  const QString title = caption ? *caption : QGuiApplication::applicationDisplayName();
  if (type == kYesNo)
    return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes
               ? kIdYes
               : kIdNo;
  QMessageBox::information(parent, title, text, QMessageBox::Ok);
  return kIdOk;
}

// Messages and questions of this file reach the user through this table, so replacing ShowMessage
// redirects them without a window. depend_reset_os puts the default back.
depend_os_calls g_os{default_show_message};

// The text's placeholders (%s, %d) filled with args in their order.
QString fill(QString text, const QStringList& args) {
  qsizetype at = 0;
  for (const QString& a : args) {
    qsizetype s = text.indexOf(QLatin1String("%s"), at), d = text.indexOf(QLatin1String("%d"), at);
    // Takes whichever placeholder comes first, -1 meaning that kind is absent. With {"122", "A",
    // "B"} text 34479 gets 122 for its %d, then A and B for the two %s.
    qsizetype p = s < 0 ? d : d < 0 ? s : std::min(s, d);
    // Surplus arguments are dropped; with too few, the remaining placeholders stay in the text.
    if (p < 0) break;
    text.replace(p, 2, a);
    // The search goes on behind the inserted text, so a service name that itself contains "%s" is
    // not filled by the next argument.
    at = p + a.size();
  }
  return text;
}

void message(QWidget* parent, int id, const QStringList& args = {}) {
  depend_os().ShowMessage(parent, fill(depend_text(id), args), nullptr, kOk);
}

// A manager handle that closes itself.
struct manager_handle {
  // Full access normally needs administrator rights. On failure h stays null, so users of the
  // struct test it before the first call; copying is deleted because two copies would close the
  // same handle twice.
  SC_HANDLE h = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  manager_handle() = default;
  manager_handle(const manager_handle&) = delete;
  manager_handle& operator=(const manager_handle&) = delete;
  ~manager_handle() {
    if (h) CloseServiceHandle(h);
  }
};

// Appends to out without clearing it. A failure is reported here (34474 for the open, 34475 for
// the enumeration), and callers may add a message of their own.
bool dependents_of(QWidget* parent, SC_HANDLE manager, const QString& service, QStringList* out) {
  SC_HANDLE s = OpenService(manager, service.toUtf8().constData(), SERVICE_ENUMERATE_DEPENDENTS);
  if (!s) {
    message(parent, 34474);
    return false;
  }
  DWORD needed = 0, count = 0;
  // The first call passes no buffer and learns the size through needed. If it succeeds at once,
  // there is nothing to copy and out stays as it was.
  bool ok = EnumDependentServices(s, SERVICE_STATE_ALL, nullptr, 0, &needed, &count);
  if (!ok && get_last_error() == ERROR_MORE_DATA) {
    // uint64_t elements give the entries, which hold pointers, a suitable alignment. The + 1
    // covers the division's remainder: 100 needed bytes make 13 elements, 104 bytes.
    std::vector<uint64_t> buffer(needed / sizeof(uint64_t) + 1);
    auto* entries = reinterpret_cast<ENUM_SERVICE_STATUS*>(buffer.data());
    // The set of dependents may grow between the two calls; this call then fails, the loop copies
    // nothing and 34475 is shown.
    ok = EnumDependentServices(s, SERVICE_STATE_ALL, entries, static_cast<DWORD>(buffer.size() * sizeof(uint64_t)),
                               &needed, &count);
    for (DWORD i = 0; ok && i < count; ++i) out->append(QString::fromUtf8(entries[i].lpServiceName));
  }
  CloseServiceHandle(s);
  if (!ok) message(parent, 34475);
  return ok;
}

// Whether dependent depending on service makes a cycle: dependent is
// service, or service is found among dependent's dependents, theirs and so
// on (invariant 3).  A service whose dependents cannot be read counts as
// having none.
bool circular(QWidget* parent, SC_HANDLE manager, const QString& dependent, const QString& service) {
  // A service cannot depend on itself, and this case needs no call to the manager.
  if (QString::compare(dependent, service, Qt::CaseInsensitive) == 0) return true;
  // Names are case-folded because the service manager treats them without case; otherwise one
  // service spelled two ways would be walked twice.
  QSet<QString> seen{dependent.toCaseFolded()};
  QStringList level{dependent};
  // Breadth first: each round replaces level by the newly found dependents. If B depends on A and
  // C on B, asking whether A may depend on C goes from {A} to {B}, then meets C and returns true.
  for (int depth = 1; depth <= kMaxDepth && !level.isEmpty(); ++depth) {
    QStringList next;
    for (const QString& s : level) {
      QStringList below;
      // The result is ignored on purpose of the walk: after a failure below is empty and the
      // search continues, though the user has already seen the message.
      dependents_of(parent, manager, s, &below);
      for (const QString& d : below) {
        if (QString::compare(d, service, Qt::CaseInsensitive) == 0) return true;
        if (!seen.contains(d.toCaseFolded())) {
          seen.insert(d.toCaseFolded());
          next.append(d);
        }
      }
    }
    level = next;
  }
  return false;
}

}  // namespace

depend_os_calls& depend_os() { return g_os; }
void depend_reset_os() { g_os = depend_os_calls{default_show_message}; }

// Opens a manager handle for this one call, so it can be used while no other handle is held. Like
// dependents_of, it appends to out.
bool depend_dependents(QWidget* parent, const QString& service, QStringList* out) {
  manager_handle manager;
  if (!manager.h) {
    message(parent, 10005);
    return false;
  }
  return dependents_of(parent, manager.h, service, out);
}

// Builds the widgets only; columns, services and the selection come with Start, which has to run
// before the dialog is useful. The children belong to the dialog through their parent and are
// deleted with it.
CDependDlg::CDependDlg(QWidget* parent) : QDialog(parent) {
  setWindowTitle(depend_text(kTextTitle));
  combo_ = new QComboBox(this);
  combo_->setObjectName("service");
  not_depend_ = new CListDragCtrl(this);
  not_depend_->setObjectName("notDependList");
  depend_ = new CListDragCtrl(this);
  depend_->setObjectName("dependList");
  ok_ = new QPushButton(depend_text(kTextOk), this);
  ok_->setDefault(true);
  cancel_ = new QPushButton(depend_text(kTextCancel), this);

  auto* top = new QHBoxLayout;
  top->addWidget(new QLabel(depend_text(kTextSelected), this));
  top->addWidget(combo_, 1);
  auto* help = new QLabel(depend_text(kTextHelp), this);
  help->setWordWrap(true);
  auto* lists = new QHBoxLayout;
  for (auto [label, list] : {std::pair{kTextNotDepending, not_depend_}, std::pair{kTextDepending, depend_}}) {
    auto* column = new QVBoxLayout;
    auto* text = new QLabel(depend_text(label), this);
    text->setWordWrap(true);
    column->addWidget(text);
    column->addWidget(list, 1);
    lists->addLayout(column, 1);
  }
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(ok_);
  buttons->addWidget(cancel_);
  auto* all = new QVBoxLayout(this);
  all->addLayout(top);
  all->addWidget(help);
  all->addLayout(lists, 1);
  all->addLayout(buttons);
  resize(760, 440);

  connect(ok_, &QPushButton::clicked, this, [this] { OnOK(); });
  connect(cancel_, &QPushButton::clicked, this, [this] { reject(); });
  // This signal also fires when code changes the index, which is why Start blocks it while filling
  // the combo.
  connect(combo_, &QComboBox::currentIndexChanged, this, [this](int) { OnSelChange(); });
}

CDependDlg::~CDependDlg() = default;

void CDependDlg::message_box(int id, const QStringList& args) { message(this, id, args); }

// Fills the combo and the left list with the services, preselects one and loads its dependents.
// The result tells whether the enumeration succeeded; a failure inside the closing Load shows its
// message but does not change it.
bool CDependDlg::Start(const QString& command_line) {
  for (CListDragCtrl* list : {not_depend_, depend_}) {
    list->SetColumns({depend_text(10001), depend_text(10002)});
    list->SetSortAscending(true);
  }
  bool ok = false;
  {
    // Inserting the first item already changes the combo's current index. Unblocked, OnSelChange
    // would call Load while the lists are half filled.
    QSignalBlocker quiet(combo_);
    manager_handle manager;
    if (!manager.h) {
      message_box(10005);
    } else {
      // Every Win32 service in every state, a buffer at a time.
      DWORD resume = 0, needed = 0, count = 0;
      size_t size = 64 * 1024;
      ok = true;
      // The cap ends the loop even if the manager keeps reporting more data.
      for (int round = 0; round < 10000; ++round) {
        std::vector<uint64_t> buffer(size / sizeof(uint64_t) + 1);
        auto* entries = reinterpret_cast<ENUM_SERVICE_STATUS*>(buffer.data());
        // resume carries the position from one call to the next, so a following round continues
        // after the last entry delivered. It must therefore keep its value between rounds.
        const bool done = EnumServicesStatus(manager.h, SERVICE_WIN32, SERVICE_STATE_ALL, entries,
                                             static_cast<DWORD>(buffer.size() * sizeof(uint64_t)), &needed, &count,
                                             &resume);
        // ERROR_MORE_DATA is a partial success: the entries delivered so far are valid and are
        // added below before the next round.
        if (!done && get_last_error() != ERROR_MORE_DATA) {
          message_box(10008);
          ok = false;
          break;
        }
        for (DWORD i = 0; i < count; ++i) {
          const QString name = QString::fromUtf8(entries[i].lpServiceName);
          const QString display = QString::fromUtf8(entries[i].lpDisplayName);
          // The combo is a sorted list, as its style sorts: without case.
          int at = 0;
          // The <= places a name behind those equal to it: "Beta" goes to index 2 after "Alpha"
          // and "beta".
          while (at < combo_->count() && QString::compare(combo_->itemText(at), display, Qt::CaseInsensitive) <= 0)
            ++at;
          // The display name is what the user sees; the service name travels as item data and
          // identifies the service in calls to the manager.
          combo_->insertItem(at, display, name);
          const int row = not_depend_->InsertItem(0, display);
          not_depend_->SetItemText(row, 1, name);
        }
        if (done) break;
        if (count == 0) {  // not even one entry fitted: once more with room for it
          if (needed <= size) break;
          size = needed;
        }
      }
    }
    not_depend_->setColumnWidth(0, 250);
    depend_->setColumnWidth(0, 250);
    not_depend_->resizeColumnToContents(1);
    depend_->resizeColumnToContents(1);
    // The preselection: the text after the last '-', trimmed.
    const qsizetype dash = command_line.lastIndexOf('-');
    // "depend -Print Spooler" yields "Print Spooler". Without a match in the combo the first
    // service is selected.
    const QString wanted = (dash < 0 ? command_line : command_line.mid(dash + 1)).trimmed();
    int index = 0;
    for (int i = 0; i < combo_->count(); ++i)
      if (QString::compare(combo_->itemText(i), wanted, Qt::CaseInsensitive) == 0) {
        index = i;
        break;
      }
    if (combo_->count()) combo_->setCurrentIndex(index);
  }
  // The blocker kept the selection from triggering OnSelChange, so the first load is made by hand.
  if (combo_->count()) Load(combo_->currentData().toString());
  return ok;
}

// Empties the right list, moves the service's dependents into it and makes service the current
// one. The first loop takes row 0 repeatedly; its bound guarantees an end even if MoveItem refuses
// a row.
bool CDependDlg::Load(const QString& service) {
  // Every row of the depend list back into the other.
  for (int bound = depend_->GetItemCount(); bound > 0 && depend_->GetItemCount() > 0; --bound)
    depend_->MoveItem(depend_, 0, not_depend_, -1);
  QStringList dependents;
  bool ok = depend_dependents(this, service, &dependents);
  if (!ok) message_box(10009);
  // Matching goes by service name in column 1, without case. A dependent with no row in the left
  // list is passed over.
  for (const QString& d : dependents)
    for (int row = 0; row < not_depend_->GetItemCount(); ++row)
      if (QString::compare(not_depend_->GetItemText(row, 1), d, Qt::CaseInsensitive) == 0) {
        not_depend_->MoveItem(not_depend_, row, depend_, -1);
        break;
      }
  // The moves above set the modified flags themselves. Clearing them last lets AskToWrite see just
  // the changes made by the user afterwards.
  not_depend_->SetModified(false);
  depend_->SetModified(false);
  current_ = service;
  return ok;
}

QString CDependDlg::display_name(const QString& service) const {
  const int i = combo_->findData(service);
  return i >= 0 ? combo_->itemText(i) : service;
}

void CDependDlg::AskToWrite() {
  // Looking at the right list is enough, since a drag in either direction inserts into it or
  // deletes from it and both set its flag.
  if (current_.isEmpty() || !depend_->IsModified()) return;
  const QString empty;
  if (depend_os().ShowMessage(this, fill(depend_text(10003), {display_name(current_)}), &empty, kYesNo) == kIdYes)
    Write(current_);
}

void CDependDlg::OnSelChange() {
  const QString service = combo_->currentData().toString();
  // Choosing the current service again keeps edits not yet written.
  if (service == current_) return;
  // Must come before Load: Write reads the rows of the right list for current_, and Load replaces
  // both.
  AskToWrite();
  Load(service);
}

void CDependDlg::OnOK() {
  // The dialog closes whatever the answer and whatever the outcome of the writes.
  AskToWrite();
  accept();
}

// Compares the right list with dependents read afresh and writes the differences. With before {A,
// B} and now {B, C}, C gains the dependency, A loses it and B is untouched. A failed change is
// reported and the others still run.
void CDependDlg::Write(const QString& service) {
  QStringList before;
  if (!depend_dependents(this, service, &before)) {
    message_box(10009);
    return;
  }
  QStringList now;
  for (int row = 0; row < depend_->GetItemCount(); ++row) now << depend_->GetItemText(row, 1);
  auto contains = [](const QStringList& list, const QString& name) { return list.contains(name, Qt::CaseInsensitive); };
  for (const QString& t : now)
    if (!contains(before, t)) AddDependency(t, service);
  for (const QString& t : before)
    if (!contains(now, t)) RemoveDependency(t, service);
}

bool CDependDlg::AddDependency(const QString& dependent, const QString& service) {
  return change_list(dependent, service, true);
}

bool CDependDlg::RemoveDependency(const QString& dependent, const QString& service) {
  return change_list(dependent, service, false);
}

// dependent's dependency list with service added at its end, or without
// it (every entry equal to it without case).
bool CDependDlg::change_list(const QString& dependent, const QString& service, bool add) {
  manager_handle manager;
  if (!manager.h) {
    message_box(10005);
    return false;
  }
  // The walk runs before the lock is taken, so the database is not held during its many queries.
  if (add && circular(this, manager.h, dependent, service)) {
    message_box(34478, {dependent, service});
    return false;
  }
  // Declared after manager, hence destroyed before it: the unlock happens while the manager handle
  // is still open.
  struct database_lock {  // invariant 2
    SC_LOCK l;
    ~database_lock() {
      if (l) UnlockServiceDatabase(l);
    }
  } lock{LockServiceDatabase(manager.h)};
  if (!lock.l) {
    message_box(10006);
    return false;
  }
  SC_HANDLE s = OpenService(manager.h, dependent.toUtf8().constData(),
                            SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG | SERVICE_QUERY_STATUS);
  if (!s) {
    message_box(34474);
    return false;
  }
  struct service_handle {
    SC_HANDLE h;
    ~service_handle() { CloseServiceHandle(h); }
  } hold{s};
  DWORD needed = 0;
  // Expected to fail for want of a buffer; its only product is needed, and a needed of 0 signals a
  // real error.
  QueryServiceConfig(s, nullptr, 0, &needed);
  if (needed == 0) {
    message_box(34477);
    return false;
  }
  std::vector<uint64_t> buffer(needed / sizeof(uint64_t) + 1);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIG*>(buffer.data());
  if (!QueryServiceConfig(s, config, static_cast<DWORD>(buffer.size() * sizeof(uint64_t)), &needed)) {
    message_box(34477);
    return false;
  }
  const QByteArray name = service.toUtf8();
  std::string list;
  // Entries lie one after another, each ended by a NUL, and an empty one closes the list. Removing
  // Tcpip from "RpcSs\0Tcpip\0\0" leaves "RpcSs\0\0". Adding does not look for an existing entry;
  // Write calls it for dependents not yet registered.
  for (const char* p = config->lpDependencies; p && *p; p += std::strlen(p) + 1) {
    if (!add && QString::compare(QString::fromUtf8(p), service, Qt::CaseInsensitive) == 0) continue;
    list.append(p).push_back('\0');
  }
  if (add) list.append(name.constData()).push_back('\0');
  // If no entry is left, the list is this single NUL, an empty string, which clears the
  // dependencies. A null pointer would instead leave them unchanged.
  list.push_back('\0');
  bool written = false;
  if (list.size() > kMaxDependencyBytes) {  // invariant 1
    // Sets the error by hand so that the shared failure branch below reports 122 as if the call
    // had returned it.
    set_last_error(ERROR_INSUFFICIENT_BUFFER);
  } else {
    written = ChangeServiceConfig(s, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr, nullptr,
                                  nullptr, list.c_str(), nullptr, nullptr, nullptr);
  }
  if (!written) {
    // Fetched before any message box, which could overwrite the last error.
    const uint32_t error = get_last_error();
    if (error == ERROR_CIRCULAR_DEPENDENCY)
      message_box(34478, {dependent, service});
    else
      message_box(34479, {QString::number(error), dependent, service});
    return false;
  }
  // The change is already written here, so a failed status query is reported but the result stays
  // true.
  SERVICE_STATUS status{};
  if (!QueryServiceStatus(s, &status)) {
    message_box(34480);
  } else if (status.dwCurrentState != SERVICE_STOPPED) {
    // The three arguments follow the text: the service depended on, the dependent, and the
    // dependent again as the one that has to stop.
    message_box(add ? 34481 : 34482, {service, dependent, dependent});
  }
  return true;
}

}  // namespace fsd
