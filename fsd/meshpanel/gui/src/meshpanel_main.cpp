// meshpanel: the switch console.
#include <unistd.h>

#include <QApplication>

#include "meshpanel/gui/main_frame.h"

// Fontconfig, under Qt's font database, keeps a few blocks for the
// process's life: not ours to free (the leak checker of sanitizer builds).
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

int main(int argc, char** argv) {
  meshpanel::CMeshpanelApp app;  // the language, before any window
  QApplication qt(argc, argv);
  QApplication::setQuitOnLastWindowClosed(true);
  if (!app.InitInstance()) return 1;
  const int r = QApplication::exec();
  // The protocol client's workers may still be blocked in their sockets.
  std::fflush(nullptr);
  _exit(r);
}
