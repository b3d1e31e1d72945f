// The console's message log (offscreen): 1000 messages through the
// document's message function into CCommandView until painted, against a
// bare QListView fed the same 1000 texts one at a time with scrolling; a
// mode change with 10000 kept messages against the bare view reset with
// them; beside them the same burst as 1000 ERROR event records through the
// document's event entry (no target).
#include <QApplication>
#include <QListView>
#include <QStandardItemModel>
#include <QStringListModel>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "meshpanel/fabric_doc.h"
#include "meshpanel/gui/gui_base.h"
#include "meshpanel/gui/views.h"

// LeakSanitizer calls this hook by its fixed name and reads one suppression per newline-ended
// line. Leaks whose stack passes through libfontconfig.so are then left out of the report, and
// others still show. In a build without the sanitizer nothing calls it.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace {

using namespace meshpanel;

// Takes the document's calls to its main window and drops them, so no timer or message queue adds
// to the measured time. MessageBox answers kIdOk at once, since a real dialog would block the run
// waiting for a user.
class QuietWindow final : public MainWindow {
 public:
  void post(unsigned) override {}
  void send(unsigned, const void*, size_t) override {}
  void set_timer(unsigned, unsigned) override {}
  void kill_timer(unsigned) override {}
  void EndBusy() override {}
  void WakeDiscovery() override {}
  int MessageBox(const std::string&, const std::string&, int) override { return kIdOk; }
};

// Each command returns 0 without opening a connection, so a document can be built and driven with
// no switch service running.
class NoClient final : public FabricClient {
 public:
  int StartFabric(uint16_t, uint32_t, int, int, const fsd::Sfd*, const char*, int, int) override { return 0; }
  int Monitor(int, uint16_t, uint32_t, int) override { return 0; }
  int GetFabricStatus(uint16_t, uint32_t, int) override { return 0; }
  int ConfigureFabricName(uint16_t, uint32_t, const char*, int) override { return 0; }
  int StopFabric(uint16_t, uint32_t, int) override { return 0; }
  int QuiesceFabric(uint16_t, uint32_t, int) override { return 0; }
  int Fence(uint16_t, uint32_t, int, const uint32_t*, int) override { return 0; }
  int UnFence(uint16_t, uint32_t, int, const uint32_t*, int) override { return 0; }
};

// Every document of every benchmark shares these two. They hold no state, so nothing carries over
// from one iteration to the next.
QuietWindow g_window;
NoClient g_client;

std::string text(int i) { return "Node number " + std::to_string(i) + " is already offline."; }

// repaint() draws at once and processEvents() then delivers what the widget left queued. Called
// before an iteration ends, it charges postponed work to that iteration.
void paint(QWidget* w) {
  w->repaint();
  QApplication::processEvents();
}

// A new document and view per iteration start from an empty log, and their setup and first paint
// are off the clock. The view is declared after the document, so it is destroyed first, while the
// document it points to still exists.
void BM_CommandView1000(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    CFabricDoc doc(&g_window, &g_client);
    auto view = std::make_unique<CCommandView>(&doc);
    view->resize(640, 300);
    view->show();
    paint(view.get());
    state.ResumeTiming();
    for (int i = 0; i < 1000; ++i) doc.Message(61336, "bench", 1, text(i), 0, "F1", kMsgEventType, -1);
    paint(view.get());
  }
}
BENCHMARK(BM_CommandView1000)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BareList1000(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    QStandardItemModel model;
    auto view = std::make_unique<QListView>();
    view->setUniformItemSizes(true);  // the fast form of a bare list
    view->setModel(&model);
    view->resize(640, 300);
    view->show();
    paint(view.get());
    state.ResumeTiming();
    for (int i = 0; i < 1000; ++i) {
      // The model takes ownership of the new item. The constant prefix stands in for a time stamp,
      // so the bare list does no date formatting: text(7) becomes "26/12/17 18:00:00 - Node number
      // 7 is already offline."
      model.appendRow(new QStandardItem(QString::fromStdString("26/12/17 18:00:00 - " + text(i))));
      // Scrolling after each row makes the list do its pending layout 1000 times. Moved behind the
      // loop, it would be done once and the baseline would no longer match a log that follows its
      // newest line.
      view->scrollToBottom();
    }
    paint(view.get());
  }
}
BENCHMARK(BM_BareList1000)->UseRealTime()->Unit(benchmark::kMillisecond);

// The record is encoded once, before the loop, so the measured part is the document's handling of
// the same bytes 1000 times and the final paint.
void BM_EventBurst1000(benchmark::State& state) {
  fsd::MeshmgrResponse m;
  m.msgtype = fsd::kError;
  m.message.id = 2002;
  m.message.argc = 1;
  m.message.args[0].kind = 1;
  int32_t five = 5;
  // The argument's value is a byte field, so the integer is copied in as its four bytes.
  std::memcpy(m.message.args[0].value, &five, 4);
  unsigned char record[fsd::kFabricEventRecordSize];
  fsd::encode_event_record(m, record);
  for (auto _ : state) {
    state.PauseTiming();
    CFabricDoc doc(&g_window, &g_client);
    auto view = std::make_unique<CCommandView>(&doc);
    view->resize(640, 300);
    view->show();
    paint(view.get());
    state.ResumeTiming();
    for (int i = 0; i < 1000; ++i) doc.OnEvent(record);
    paint(view.get());
  }
}
BENCHMARK(BM_EventBurst1000)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ModeChange10000(benchmark::State& state) {
  CFabricDoc doc(&g_window, &g_client);
  CCommandView view(&doc);
  view.resize(640, 300);
  view.show();
  // Odd numbers go to F1 and even ones to F2, 5000 messages each. Loading them is outside the
  // measured loop.
  for (int i = 0; i < 10000; ++i) doc.Message(61336, "bench", 1, text(i), 0, i % 2 ? "F1" : "F2", kMsgEventType, -1);
  paint(&view);
  int mode = 0;
  for (auto _ : state) {
    // Flips between 1 and 0, starting with 1, so consecutive iterations never ask for the same
    // mode.
    mode ^= 1;
    view.SetMode(mode);
    paint(&view);
  }
}
BENCHMARK(BM_ModeChange10000)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BareReset10000(benchmark::State& state) {
  QStringList texts;
  for (int i = 0; i < 10000; ++i) texts << QString::fromStdString("26/12/17 18:00:00 - " + text(i));
  QStringListModel model;
  QListView view;
  view.setUniformItemSizes(true);
  view.setModel(&model);
  view.resize(640, 300);
  view.show();
  for (auto _ : state) {
    // QStringList is implicitly shared, so passing texts does not copy 10000 strings. What is
    // measured is the model reset and the view's answer to it.
    model.setStringList(texts);
    view.scrollToBottom();
    paint(&view);
  }
}
BENCHMARK(BM_BareReset10000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Must come before the QApplication, which picks its platform plugin when constructed. The last
  // argument 0 keeps a value already set by the caller.
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  // QApplication keeps references to its argc and argv, so they must live as long as it does.
  // Giving it a pair of its own keeps Qt away from the benchmark's command line flags.
  static int qt_argc = 1;
  static char name[] = "meshpanel_log_bench";
  static char* qt_argv[] = {name, nullptr};
  QApplication app(qt_argc, qt_argv);
  SetLanguage(kLangEnglish);
  bench_initialize(&argc, argv);
  ratio_reporter reporter;
  reporter.each_case([&](const ratio_reporter&) {
    // The names must equal the registered ones plus the "/real_time" suffix that UseRealTime adds.
    // BM_BareList1000 is the divisor of two ratios.
    reporter.print({
        {"meshpanel log: 1000 messages into CCommandView / bare QListView", "BM_CommandView1000/real_time",
         "BM_BareList1000/real_time", "<= 1.5", false},
        {"meshpanel log: 1000 ERROR events through the document / bare QListView", "BM_EventBurst1000/real_time",
         "BM_BareList1000/real_time", "none", false},
        {"meshpanel log: mode change with 10000 messages / bare view reset", "BM_ModeChange10000/real_time",
         "BM_BareReset10000/real_time", "<= 1.5", false},
    });
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const int status = reporter.finish();
  return status;
}
