// The main-window seam: what the console's core asks of its main window.
// The GUI's frame implements it with queued (and blocking-queued)
// invocations on its event loop; meshpanel_cli with its own loop; unit
// tests with a recorder.
//
// Threads: post, send, set_timer and kill_timer are called from any thread
// (the protocol client's workers); everything else from the main thread.
#pragma once

#include <cstddef>
#include <string>

namespace meshpanel {

// Window messages of the protocol client (WM_USER + n).
enum : unsigned {
  kMsgDiscoveryFailed = 1,  // posted: discovery or receive failure (fatal)
  kMsgHelloQueued = 3,      // posted: a hello response was queued
  kMsgCommandComplete = 4,  // sent: data is the 1004-byte FsdResponse
  kMsgEvent = 5,            // sent: data is the 264-byte event record
  kMsgEventSocketLost = 6,  // posted: the event socket failed (fatal)
};

// Timers of the main window.
enum : unsigned {
  kTimerHelloTimeout = 1026,  // no hello response within the timeout
  kTimerDocumentCheck = 1224,  // the document's cleanup pass
};

// Message box buttons and answers (Windows' values).
enum : int { kBoxOk = 0, kBoxYesNoCancel = 3 };
enum : int { kIdOk = 1, kIdCancel = 2, kIdYes = 6, kIdNo = 7 };

class MainWindow {
 public:
  virtual ~MainWindow() = default;
  // Queues msg for the main thread and returns at once.
  virtual void post(unsigned msg) = 0;
  // Hands msg with its data (valid only during the call) to the main thread
  // and returns once it has been handled.
  virtual void send(unsigned msg, const void* data, size_t size) = 0;
  // (Re)arms timer id to fire after ms on the main thread; kill_timer stops it.
  virtual void set_timer(unsigned id, unsigned ms) = 0;
  virtual void kill_timer(unsigned id) = 0;
  // A command completed: the busy indication ends.
  virtual void EndBusy() = 0;
  // Starts a discovery cycle at once.
  virtual void WakeDiscovery() = 0;
  // The message box: text, caption (empty: none), buttons; the button pressed.
  virtual int MessageBox(const std::string& text, const std::string& caption, int buttons) = 0;
};

}  // namespace meshpanel
