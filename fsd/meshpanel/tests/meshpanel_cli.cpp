// meshpanel_cli: the switch console's core without a GUI, for tests and the
// demo.  The document runs on the main thread; this program is its main
// window: it queues what the protocol client posts and sends, fires the
// timers 1026 and 1224 as the frame does, and reads commands on standard
// input.  Every hint, log message and box is a line on standard output:
//
//   hint <n> fabric <name> state <s>      hints 3, 4, 5 (and 2: the selection)
//   hint 7 unassigned <count>
//   message <type> <seq> [<fabric>] <text>    hint 6
//   box <text>                            a message box (answered by "answer")
//   state <fabric> <s>                    the answer to "state"
//
// Commands: discover [period [timeout]] (HELLO_DELAY and 10 by default) | select <fabric>|fabrics|unassigned
// | configure <fabric> <file> <board>[,<board>] <n>[,<n>] | start <fabric>
// <primary> [<backup>] | stop <fabric> [quiesce] | fence|unfence <fabric>
// <n>[,<n>...] | assign <node> <name> | refresh | cleanup | state <fabric>
// | answer ok|yes|no|cancel | end.  (Names may hold blanks: "node02 [1]" is
// given as node02[1], the bracket form without the blank.)
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "meshpanel/agent_api.h"
#include "meshpanel/fabric_doc.h"
#include "meshpanel/settings.h"
#include "meshpanel/texts.h"
#include "qdwin/kobj.h"
#include "qdwin/winsock.h"

namespace {

using namespace meshpanel;
using Clock = std::chrono::steady_clock;

// Writes by size, so a NUL inside the text does not cut the line short. The flush lets a parent
// reading through a pipe see each line at once; without it stdio would hold the lines back in its
// buffer.
void out(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The kind says which fields count: msg is the message number for kPost and kSend and the timer id
// for kTimer, data belongs to kSend, line to kLine. done is set for kSend alone and points to a
// local of the waiting sender.
struct Event {
  enum Kind { kPost, kSend, kTimer, kLine, kInputEnd } kind;
  unsigned msg = 0;
  std::vector<unsigned char> data;
  std::string line;
  bool* done = nullptr;
};

// Stands in for the frame between threads: any thread may queue events, and the main loop takes
// them out with next(). lock_ guards the queue, the timers and the senders' done flags; answer_
// and wake are used without it.
class CliWindow final : public MainWindow {
 public:
  void post(unsigned msg) override { push({Event::kPost, msg, {}, {}, nullptr}); }
  // Blocks the caller until the main loop has passed this event to handled(). It must therefore
  // come from another thread: on the main thread nobody would be left to set done, and the wait
  // would never end.
  void send(unsigned msg, const void* data, size_t size) override {
    bool done = false;
    Event e{Event::kSend, msg, {}, {}, &done};
    e.data.assign(static_cast<const unsigned char*>(data), static_cast<const unsigned char*>(data) + size);
    push(std::move(e));
    // push() has already released the lock, so the event may be finished before this wait begins.
    // The predicate tests done first, so that early notification is not missed.
    std::unique_lock<std::mutex> g(lock_);
    handled_.wait(g, [&] { return done; });
  }
  // Setting an id that is already running restarts it with the new period. The notification makes
  // next() work out its wait again, as the new timer may be due before the time it sleeps to.
  void set_timer(unsigned id, unsigned ms) override {
    std::lock_guard<std::mutex> g(lock_);
    timers_[id] = {Clock::now() + std::chrono::milliseconds(ms), ms};
    ready_.notify_all();
  }
  void kill_timer(unsigned id) override {
    std::lock_guard<std::mutex> g(lock_);
    timers_.erase(id);
  }
  void EndBusy() override { out("busy end"); }
  void WakeDiscovery() override {
    if (wake) qdwin::set_event(wake);
  }
  // Does not wait for anyone: it uses the reply stored earlier by "answer", or else OK for a
  // kBoxOk box and Yes for other kinds. A reply serves one box, whatever its kind: after "answer
  // no" the first box returns kIdNo and the second its default.
  int MessageBox(const std::string& text, const std::string&, int buttons) override {
    out("box " + text);
    int a = answer_ ? answer_ : (buttons == kBoxOk ? kIdOk : kIdYes);
    answer_ = 0;
    return a;
  }

  void push(Event e) {
    std::lock_guard<std::mutex> g(lock_);
    queue_.push_back(std::move(e));
    ready_.notify_all();
  }
  // The next event: queued ones first, then due timers.
  Event next() {
    std::unique_lock<std::mutex> g(lock_);
    for (;;) {
      if (!queue_.empty()) {
        Event e = std::move(queue_.front());
        queue_.pop_front();
        return e;
      }
      auto now = Clock::now();
      // Only an upper bound for the sleep: with no timer set, the loop wakes after an hour, finds
      // nothing and waits again.
      auto soonest = now + std::chrono::hours(1);
      for (auto& [id, t] : timers_) {
        if (t.due <= now) {
          // Counts from now, not from the missed due time, so late ticks are not made up: a 5 s
          // timer noticed 12 s late fires once, then again 5 s later. If several are due, the
          // lowest id goes first and later calls return the others.
          t.due = now + std::chrono::milliseconds(t.period);  // periodic, as SetTimer's
          return {Event::kTimer, id, {}, {}, nullptr};
        }
        if (t.due < soonest) soonest = t.due;
      }
      ready_.wait_until(g, soonest);
    }
  }
  void handled(Event& e) {
    if (!e.done) return;
    // The flag changes under the lock so that the sender cannot miss it between its test and its
    // sleep. Once the lock is released, send() may return and its local is gone, so e.done must
    // not be touched again.
    std::lock_guard<std::mutex> g(lock_);
    *e.done = true;
    handled_.notify_all();
  }
  void set_answer(int a) { answer_ = a; }

  qdwin::handle wake = nullptr;

 private:
  struct Timer {
    Clock::time_point due;
    unsigned period;
  };
  std::mutex lock_;
  std::condition_variable ready_, handled_;
  std::deque<Event> queue_;
  std::map<unsigned, Timer> timers_;
  int answer_ = 0;
};

class Printer final : public DocumentObserver {
 public:
  void OnUpdate(int hint, const ItemDescriptor* item, const CMessage* m) override {
    if (hint == kHintMessage && m) {
      // Prints what follows the first " - " of the text, or the whole text if there is none: "a -
      // b - c" gives "b - c".
      out("message " + std::to_string(m->type) + " " + std::to_string(m->seq) + " [" + m->fabric + "] " +
          m->text.substr(m->text.find(" - ") == std::string::npos ? 0 : m->text.find(" - ") + 3));
      return;
    }
    if (hint == kHintUnassigned && item && item->Unassigned()) {
      out("hint 7 unassigned " + std::to_string(item->Unassigned()->items.size()));
      return;
    }
    std::string s = "hint " + std::to_string(hint);
    if (item && item->Fabric())
      s += " fabric " + item->Fabric()->DisplayName() + " state " + std::to_string(item->Fabric()->state);
    out(s);
  }
};

// "node02[1]" -> "node02 [1]".
std::string node_name(std::string s) {
  // Only the first bracket counts, and a name that starts with it or already has the blank stays
  // as it is, so applying this twice does no harm.
  size_t b = s.find('[');
  if (b != std::string::npos && b > 0 && s[b - 1] != ' ') s.insert(b, " ");
  return s;
}

// Empty parts are dropped: ",a,,b" gives a and b, and an empty string gives no parts.
std::vector<std::string> split(const std::string& s, char c) {
  std::vector<std::string> v;
  std::stringstream in(s);
  std::string part;
  while (std::getline(in, part, c))
    if (!part.empty()) v.push_back(part);
  return v;
}

// A part that does not start with a number becomes 0, and trailing letters are ignored: "3,4x,y"
// gives 3, 4 and 0.
std::vector<uint32_t> numbers(const std::string& s) {
  std::vector<uint32_t> v;
  for (const auto& p : split(s, ',')) v.push_back(static_cast<uint32_t>(std::strtoul(p.c_str(), nullptr, 10)));
  return v;
}

// Ties the window, the printer and the document together. Commands and window events both pass
// through handle() on the main thread, so the calls made here into doc need no lock. window must
// stay declared before doc, whose initializer takes its address.
struct Cli {
  CliWindow window;
  Printer printer;
  CFabricDoc doc{&window, AgentClient()};
  std::vector<std::string> hosts;
  std::vector<uint32_t> addresses;
  int period = 120;
  int timeout = 10;
  bool closing = false;

  FabricObject* fabric(const std::string& name) {
    FabricObject* f = doc.FindFabric(name);
    if (!f) out("error no fabric " + name);
    return f;
  }

  void command(const std::string& line) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    std::vector<std::string> a;
    for (std::string w; in >> w;) a.push_back(w);
    // Prints the raw code before ReportResult, so the "result" line comes ahead of any box that
    // call raises.
    auto report = [&](int r) {
      out("result " + std::to_string(r));
      doc.ReportResult(r);
    };
    if (verb == "discover") {
      // As the frame's InitDiscover: HELLO_DELAY and a 10 s response
      // timeout, the settings' addresses and host names after the
      // command line's (the words given here replace the two numbers).
      period = a.size() > 0 ? std::atoi(a[0].c_str()) : static_cast<int>(HelloDelay());
      timeout = a.size() > 1 ? std::atoi(a[1].c_str()) : 10;
      // Works on copies, so that a second "discover" does not add the settings' hosts to the
      // command line's list again.
      std::vector<std::string> names = hosts;
      for (const auto& h : HostSubnets()) names.push_back(h);
      std::vector<uint32_t> numbers_of = addresses;
      for (const auto& ip : IpSubnets()) numbers_of.push_back(ntohl(qdwin::inet_addr(ip.c_str())));
      const int r = Discover(&window, names, numbers_of, period, timeout, window.wake);
      out("discover " + std::to_string(r));
      if (r == 0) {
        // Two periods and one second more, in milliseconds: a period of 10 gives 21000. Each tick
        // runs CleanUpHelloResponse.
        window.set_timer(kTimerDocumentCheck, static_cast<unsigned>(2 * period * 1000 + 1000));
      } else {
        Trace(61338, "CMainFrame::InitDiscover", kTraceB, {}, r);
        window.MessageBox(FormatId(61301, {}), FormatId(57344, {}), kBoxOk);
      }
    } else if (verb == "select" && a.size() == 1) {
      // An unknown fabric returns before SetSelection, so the earlier selection stays.
      ItemDescriptor d;
      if (a[0] == "fabrics") d.SetFabricsFolder();
      else if (a[0] == "unassigned") d.SetUnassignedFolder(&doc.unassigned());
      else if (FabricObject* f = fabric(a[0])) d.SetFabric(f);
      else return;
      doc.SetSelection(d);
    } else if (verb == "configure" && a.size() == 4) {
      if (FabricObject* f = fabric(a[0])) {
        std::vector<int> n;
        for (uint32_t x : numbers(a[3])) n.push_back(static_cast<int>(x));
        const bool ok = f->Configure(a[1], split(a[2], ','), n, 0);
        doc.UpdateFabric(f);
        out(std::string("configure ") + (ok ? "ok" : "failed"));
      }
    } else if (verb == "start" && a.size() >= 2) {
      if (FabricObject* f = fabric(a[0])) {
        // Start takes only the fabric, so the choices travel in its start fields and must be set
        // first. "start F1 node02[1]" stores "node02 [1]" and an empty backup; the hello response
        // is looked up by that spaced form, and kNone stands for a primary with no response.
        f->startFabricName = f->name;
        f->startPrimary = node_name(a[1]);
        f->startBackup = a.size() > 2 ? node_name(a[2]) : "";
        HelloResponse* p = f->FindHelloResponse(f->startPrimary);
        f->startSwitchNode = p ? p->fields().snn : kNone;
        report(doc.Start(f));
      }
    } else if (verb == "stop" && !a.empty()) {
      // 2 asks for a quiesce and 1 for a plain stop; a second word other than "quiesce" also gives
      // 1.
      if (FabricObject* f = fabric(a[0])) report(doc.Stop(f, a.size() > 1 && a[1] == "quiesce" ? 2 : 1));
    } else if ((verb == "fence" || verb == "unfence") && a.size() == 2) {
      if (FabricObject* f = fabric(a[0])) {
        std::vector<uint32_t> n = numbers(a[1]);
        report(verb == "fence" ? doc.Fence(f, n.data(), static_cast<int>(n.size()))
                               : doc.UnFence(f, n.data(), static_cast<int>(n.size())));
      }
    } else if (verb == "assign" && a.size() == 2) {
      report(doc.AssignFabricName(node_name(a[0]), a[1]));
    } else if (verb == "refresh") {
      out(std::string("refresh ") + (doc.RefreshSelection() ? "sent" : "none"));
      window.WakeDiscovery();
    } else if (verb == "cleanup") {
      doc.ReportResult(doc.CleanUpHelloResponse());
    } else if (verb == "state" && a.size() == 1) {
      // Asks the document directly instead of through fabric(), so an unknown name is answered
      // with state 0 and no error line.
      FabricObject* f = doc.FindFabric(a[0]);
      out("state " + a[0] + " " + std::to_string(f ? f->state : 0));
    } else if (verb == "answer" && a.size() == 1) {
      window.set_answer(a[0] == "yes" ? kIdYes : a[0] == "no" ? kIdNo : a[0] == "cancel" ? kIdCancel : kIdOk);
    } else if (verb == "end") {
      // closing ends the loop in main after this event; events still queued behind it are not
      // handled.
      EndDiscover();
      doc.EndMonitoringAll();
      closing = true;
    } else if (!verb.empty()) {
      out("error unknown command " + line);
    }
  }

  // One event of the main window.
  void handle(Event& e) {
    if (e.kind == Event::kLine) {
      command(e.line);
    } else if (e.kind == Event::kInputEnd) {
      closing = true;
    } else if (e.kind == Event::kPost) {
      if (e.msg == kMsgDiscoveryFailed || e.msg == kMsgEventSocketLost) {
        window.MessageBox(FormatId(e.msg == kMsgDiscoveryFailed ? 61382 : 61383, {}), "", kBoxOk);
        EndDiscover();
        closing = true;
      } else if (e.msg == kMsgHelloQueued) {
        // Takes up to 1000 responses in one turn, stopping at -1. A result of 0 only sets the
        // flag, so several invalid responses raise a single box: 1, 0, 0, -1 shows it once.
        bool invalid = false;
        for (int i = 0, r = 0; i < 1000 && (r = doc.OnHelloResponse()) != -1; ++i) invalid |= r == 0;
        if (invalid) window.MessageBox(FormatId(61378, {}), FormatId(57344, {}), kBoxOk);
      }
    } else if (e.kind == Event::kSend) {
      // The record functions expect a full record, so a message of another size is ignored; its
      // sender is still released below.
      if (e.msg == kMsgCommandComplete && !closing && e.data.size() == fsd::kFsdResponseSize) {
        doc.OnCommandComplete(e.data.data());
      } else if (e.msg == kMsgEvent && e.data.size() == fsd::kFabricEventRecordSize) {
        fsd::MeshmgrResponse m;
        fsd::decode_event_record(e.data.data(), e.data.size(), &m);
        const int r = doc.OnEvent(e.data.data());
        const std::string pn = fsd::text_of(m.primary_name).empty()
                                   ? std::string()
                                   : DisplayName(FromAnsi(fsd::text_of(m.primary_name)), m.node_adapternum);
        doc.ReportResult(r, FromAnsi(fsd::text_of(m.switchfabric_name)), pn);
      }
      // Stands outside the tests above so that ignored messages release their sender too; a path
      // that skipped it would leave that thread blocked in send().
      window.handled(e);
    } else if (e.kind == Event::kTimer) {
      if (e.msg == kTimerHelloTimeout) {
        // The window's timers are periodic; killing this one makes the timeout box appear once for
        // each time it is set.
        window.kill_timer(kTimerHelloTimeout);
        window.MessageBox(FormatId(61300, {}), "", kBoxOk);
      } else if (e.msg == kTimerDocumentCheck) {
        doc.ReportResult(doc.CleanUpHelloResponse());
      }
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  auto* cli = new Cli;  // never destroyed: the client's workers may outlive main
  int lang = 0;
  // Options come in pairs: an unknown one is skipped together with its value, and a last option
  // without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string o = argv[i];
    if (o == "--hosts") cli->hosts = split(argv[i + 1], ',');
    else if (o == "--addresses") {
      for (const auto& s : split(argv[i + 1], ','))
        cli->addresses.push_back(ntohl(qdwin::inet_addr(s.c_str())));
    } else if (o == "--lang") lang = std::atoi(argv[i + 1]);
  }
  // Comes before the first FormatId, so even a topology error appears in the chosen language. A
  // missing, zero or non-numeric --lang falls back to ConsoleLanguage().
  SetLanguage(lang ? lang : ConsoleLanguage());
  std::string arg;
  if (uint32_t id = CheckTopologies(&arg)) {
    cli->window.MessageBox(FormatId(id, {arg}), "", kBoxOk);
    return 1;
  }
  cli->doc.AddObserver(&cli->printer);
  cli->doc.trace_dumps = TraceSetting() != 0;
  cli->window.wake = qdwin::create_event(nullptr, false, false);
  // getline may block for good, so input has a detached thread that only queues. kInputEnd goes in
  // after the last line, so the commands already read run before the loop closes. The observer and
  // wake are set before it starts.
  std::thread([cli] {
    std::string line;
    while (std::getline(std::cin, line)) cli->window.push({Event::kLine, 0, {}, line, nullptr});
    cli->window.push({Event::kInputEnd, 0, {}, {}, nullptr});
  }).detach();
  out("ready");
  while (!cli->closing) {
    Event e = cli->window.next();
    cli->handle(e);
  }
  out("closed");
  // _exit runs no destructors and does not flush stdio, so output has to be flushed by hand first.
  std::fflush(stdout);
  _exit(0);  // workers may still be blocked in their sockets
}
