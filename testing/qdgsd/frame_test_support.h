// Helpers of the frame's tests: trace capture, the product log, and
// descriptors that record how they are served.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DelayedJob.h"
#include "DispatchControl.h"
#include "TraceStream.h"
#include "qdlg.h"
#include "qdtest.h"

// The trace stream's output in a string, at a chosen global level.
struct FrameTrace {
  std::ostringstream out;
  explicit FrameTrace(TraceLevel level = kDefaultTraceLevel) {
    TraceStreamResetForTest();
    gTraceStream.SetGlobalLevel(level);
    TraceLogSetOutputForTest(&out);
  }
  ~FrameTrace() {
    for (PriorityQueue* q : {&DelayedJob::HighPriorityQueue(), &DelayedJob::LowPriorityQueue()}) {
      while (DelayedJob* job = q->top()) delete job;
    }
    TraceLogSetOutputForTest(nullptr);
    TraceStreamResetForTest();
    gTraceStream.SetGlobalLevel(TRACE_NONE);
  }
  std::string text() const { return out.str(); }
  void clear() { out.str(""); }
  bool has(const std::string& s) const { return text().find(s) != std::string::npos; }
};

// The whole product log of this node.
inline std::string ProductLog() { return qdtest::read_file(qdlg_log_path()); }

// The dispatcher of this process (made once).
inline DispatchControl& Dispatcher() {
  if (gDispatchControl == nullptr) DispatchControl::Create();
  return *gDispatchControl;
}

// A descriptor that counts how often it was served and on which thread.
class CountingDescriptor : public KgsDescriptor {
 public:
  explicit CountingDescriptor(int id = 0, std::vector<int>* order = nullptr)
      : id_(id), order_(order) {}
  void HandleInput() override {
    ++handled;
    if (std::this_thread::get_id() != mainThread) ++offMain;
    if (order_) order_->push_back(id_);
  }
  void WriteData(TraceStream& ts) override { ts << "Counting " << id_; }
  int handled = 0;
  int offMain = 0;
  std::thread::id mainThread = std::this_thread::get_id();

 private:
  int id_;
  std::vector<int>* order_;
};

// A job that only bounds the dispatcher's sleep to a second (it runs again
// every second until deleted).
struct TickJob : DelayedJob {
  TickJob() : DelayedJob("TickJob", 1, 0, false) {}
  void main() override { Reschedule(TimeClass(1, 0)); }
  static void Ensure() {
    if (DelayedJob::LowPriorityQueue().top() == nullptr) new TickJob();
  }
};

// Runs dispatcher passes until pred holds; at most 30 s and 1000 passes.
inline bool Serve(const std::function<bool()>& pred) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int i = 0; i < 1000 && std::chrono::steady_clock::now() < deadline; ++i) {
    if (pred()) return true;
    TickJob::Ensure();
    gDispatchControl->RunOnePass();
  }
  return pred();
}

// ---- A node's configuration databases ----------------------------------

inline std::string InstanceDir() {
  const char* d = getenv("QD_INSTANCE_DIR");
  return d ? d : "";
}

inline void WriteFile(const std::string& path, const std::string& text) {
  qdtest::write_file(path, text);
}

inline std::string ReadFile(const std::string& path) { return qdtest::read_file(path); }

// One settings row in the database file's text form.
struct GsRow {
  std::string logfileNames = "qdgsd.log;qdgsd.log.1;qdgsd.log.2";
  std::string remoteComm = "qdgs_remote";
  std::string localComm = "qdgs_local";
  int logLevel = 1567;
  int logfileLength = 5000;
  int incarnation = 41;
  bool withLogLevel = true;
};

inline std::string GsTable(const std::vector<GsRow>& rows) {
  std::string t =
      "qdgs_environment ( logfile_names CHAR, remote_comm CHAR, local_comm CHAR, log_level "
      "INTEGER, logfile_length INTEGER, incarnation_number INTEGER ) {\r\n";
  for (size_t i = 0; i < rows.size(); ++i) {
    const GsRow& r = rows[i];
    if (i) t += "\r\n";
    t += "        logfile_names = '" + r.logfileNames + "'\r\n";
    t += "        remote_comm = '" + r.remoteComm + "'\r\n";
    t += "        local_comm = '" + r.localComm + "'\r\n";
    if (r.withLogLevel) t += "        log_level = " + std::to_string(r.logLevel) + "\r\n";
    t += "        logfile_length = " + std::to_string(r.logfileLength) + "\r\n";
    t += "        incarnation_number = " + std::to_string(r.incarnation) + ";\r\n";
  }
  return t + "}\r\n;\r\n";
}

// Writes the meta, computer and cluster databases of this node.
inline void WriteNodeDatabases(const std::vector<GsRow>& cluster,
                               const std::vector<GsRow>& computer) {
  std::string cfg = InstanceDir() + "/config";
  mkdir(cfg.c_str(), 0700);
  WriteFile(cfg + "/qdmeta.cfg",
            "meta_configuration ( computer_configuration_name CHAR, cluster_configuration_name "
            "CHAR ) {\r\n        computer_configuration_name = 'qdcomputer.cfg'\r\n"
            "        cluster_configuration_name = 'qdcluster.cfg';\r\n}\r\n;\r\n");
  WriteFile(cfg + "/qdcluster.cfg", GsTable(cluster));
  WriteFile(cfg + "/qdcomputer.cfg", GsTable(computer));
}

// The settings read from the node's database files in this process (the
// daemon's computer and cluster scopes opened in process scope), for as long
// as the object lives.
#include "qdgsd_env_os.h"
#include "qdtest.h"
#include "qdtest_seam.h"
struct InProcessDatabases {
  qdtest::scoped_os<qdgsd_env_os_calls> os{qdgsd_env_os, qdgsd_env_reset_os};
  static uint32_t Open(void** db, const char* file, int action, int) {
    return Real().open(db, file, action, 1);
  }
  InProcessDatabases() {
    Real() = os.real();
    Install();
  }
  // The calls of the in-process databases, to change further.
  qdgsd_env_os_calls calls() const {
    qdgsd_env_os_calls c = os.real();
    c.open = Open;
    return c;
  }
  // Installs them (again).
  void Install() { *os = calls(); }

 private:
  static qdgsd_env_os_calls& Real() {
    static qdgsd_env_os_calls real{};
    return real;
  }
};
