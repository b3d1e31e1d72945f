// depend: the service dependency editor ("depend [-DisplayName]").
#include <QApplication>

#include "fsd/depend_dialog.h"
#include "qdwin/winproc.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationDisplayName("depend");
  fsd::CDependDlg dialog;
  dialog.Start(QString::fromStdString(qdwin::get_command_line()));
  dialog.exec();
  return 0;
}
