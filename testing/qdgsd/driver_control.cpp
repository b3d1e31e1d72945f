// The test programs' control channel (driver_control.h).
#include "driver_control.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>

#include "DispatchControl.h"
#include "GsdTrace.h"
#include "NS.h"
#include "NsReport.h"
#include "driver_client.h"
#include "driver_groups.h"
#include "qdpl.h"
#include "qdpl_session.h"

namespace driver_control {

namespace {

// The function-local static is built on first use. Open fills it before it creates the server, so
// no command can reach Run while the table is still empty.
std::vector<Command>& Table() {
  static std::vector<Command> table;
  return table;
}

// Splits the text at white space and takes the first word as the command name. The whole word list
// goes to the command's function, so a[0] is the name and arguments start at a[1].
std::string Run(const std::string& text) {
  const std::vector<Command>& commands = Table();
  Args words;
  std::istringstream in(text);
  for (std::string w; in >> w;) words.push_back(w);
  if (words.empty()) return "error empty command";
  for (const Command& c : commands) {
    if (words[0] != c.name) continue;
    // The name is not counted: "query 1" has two words, so one argument, which lies within query's
    // 1 to 2. This check lets the functions read a[1] up to a[minArgs] without testing the size;
    // only optional words need a test.
    if (words.size() - 1 < c.minArgs || words.size() - 1 > c.maxArgs)
      return std::string("error usage: ") + c.usage;
    gTraceStream << TRACE_LOCATION << TRACE_FYI << "Driver command: " << text.c_str() << endl;
    return c.run(words);
  }
  return "error unknown command " + words[0];
}

// ---- Control channel ------------------------------------------------------

// The channel's thread accepts one session at a time, takes each command
// message, posts this descriptor and waits until the main thread has run
// the command; then it writes the reply.  Only sessions of this process's
// user are served.
class DriverControl : public KgsDescriptor {
 public:
  // The detached thread keeps using this object, so it must never be destroyed.
  explicit DriverControl(qdpl_server server) : server_(server) {
    std::thread([this] { Serve(); }).detach();
  }

  // Main-thread half of Execute: takes the posted command, runs it and publishes the reply. lock_
  // guards only the exchange of the strings and done_, and is not held while the command runs.
  void HandleInput() override {
    std::string command;
    {
      std::lock_guard<std::mutex> g(lock_);
      command = command_;
    }
    std::string reply = Run(command);
    {
      std::lock_guard<std::mutex> g(lock_);
      reply_ = reply;
      done_ = true;
    }
    cv_.notify_all();
  }

  void WriteData(TraceStream& ts) override { ts << "DriverControl"; }

 private:
  // A second client is not accepted until Converse returns for the first, so there is at most one
  // command under way and one command_/reply_ pair is enough.
  void Serve() {
    for (;;) {
      qdpl_session session = nullptr;
      if (qdpl_session_server_new(&session, server_) != 0) {
        // Pauses so that an accept that keeps failing does not spin the thread.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      unsigned uid = 0;
      // When the peer's user cannot be determined, the session is closed unread, just as for
      // another user.
      if (qdpl_session_peer(session, nullptr, &uid, nullptr) == 0 && uid == geteuid())
        Converse(session);
      qdpl_session_delete(session);
    }
  }

  void Converse(qdpl_session session) {
    for (;;) {
      qdpl_inmsg msg;
      void* data = nullptr;
      int length = 0;
      if (qdpl_read_block(&msg, session, &data, &length, nullptr) != 0) return;
      // Stays empty for a message of no bytes or more than kMaxCommand. The client then gets an
      // error reply and the session goes on. The bytes are copied because the message is deleted
      // before the command runs.
      std::string text;
      if (length > 0 && length <= qdgsd_driver::kMaxCommand)
        text.assign(static_cast<const char*>(data), static_cast<size_t>(length));
      qdpl_inmsg_delete(msg);
      std::string reply = text.empty() ? "error bad command length" : Execute(text);
      // The client's command() counts a reply longer than kMaxReply as a failure, so a long one is
      // cut to fit.
      if (reply.size() > static_cast<size_t>(qdgsd_driver::kMaxReply))
        reply.resize(qdgsd_driver::kMaxReply);
      qdpl_outmsg out;
      void* area = nullptr;
      if (qdpl_outmsg_new(&out, session, static_cast<int>(reply.size()), &area) != 0) return;
      std::memcpy(area, reply.data(), reply.size());
      qdpl_rc rc = qdpl_write_block(out);
      qdpl_outmsg_delete(out);
      if (rc != 0) return;
    }
  }

  // Hands the command to the main thread and waits for its reply.
  std::string Execute(const std::string& text) {
    std::unique_lock<std::mutex> g(lock_);
    command_ = text;
    // Must be cleared before the post; a value left from the previous command would end the wait
    // at once with the old reply. The lock is released before the post so that HandleInput can
    // take it, and the predicate covers a reply that arrives before the wait begins.
    done_ = false;
    g.unlock();
    gDispatchControl->Post(this);
    g.lock();
    cv_.wait(g, [this] { return done_; });
    return reply_;
  }

  qdpl_server server_;
  std::mutex lock_;
  std::condition_variable cv_;
  std::string command_;
  std::string reply_;
  bool done_ = false;
};

}  // namespace

void Open(const std::vector<Command>& commands) {
  Table() = commands;
  const char* name = std::getenv("QDGSD_DRIVER_CONTROL");
  qdpl_server server = nullptr;
  qdpl_rc rc = qdpl_server_new(&server, name ? name : qdgsd_driver::kDefaultControlName, 0, 0, 0, 0,
                               0, 0, 0);
  if (rc != 0) {
    // Programs keep running here, so a client finds out only by failing to connect.
    gTraceStream << TRACE_LOCATION << TRACE_ERROR
                 << "Driver: no control channel, rc = " << static_cast<unsigned long>(rc) << endl;
    return;
  }
  new DriverControl(server);  // lives as long as the process
}

std::string Query(const Args& a) {
  using driver_groups::ToLong;
  long form = 0, mask = 0;
  // Form 1 returns the snapshot, 2 writes the sections, 3 does both; 0 does neither and answers
  // just "ok ".
  if (!ToLong(a[1], 0, 3, &form)) return "error bad form";
  if (a.size() > 2 && !ToLong(a[2], 0, 0x3FFF, &mask)) return "error bad mask";
  std::string snapshot;
  if (form & 1) {
    int capacity = 5000;
    char* buffer = static_cast<char*>(qdpl_malloc(capacity));
    if (!buffer) return "error no memory";
    int seconds = 0, milliseconds = 0;
    qdpl_query_init_time(&seconds, &milliseconds);
    std::snprintf(buffer, static_cast<size_t>(capacity),
                  "\nStart of Snapshot Query Info:  Time = %ld.%d sec.\n",
                  static_cast<long>(seconds), milliseconds);
    TheNameServer().Display(buffer, capacity);
    snapshot = std::string(buffer) + "\nEnd of Snapshot Query Info.  \n";
    qdpl_free(buffer);
  }
  if (form & 2) {
    // The buffer is the snapshot's size plus 20000 bytes, so a snapshot of 3000 bytes gets 23000.
    // Zeroing it first keeps the copied text NUL-terminated, as memcpy brings no terminator.
    if (form & 1) {  // the snapshot as plain text; the sections follow it
      gQueryStringSize = static_cast<int>(snapshot.size()) + 20000;
      gQueryString = static_cast<char*>(qdpl_malloc(gQueryStringSize));
      if (!gQueryString) return "error no memory";
      std::memset(gQueryString, 0, static_cast<size_t>(gQueryStringSize));
      std::memcpy(gQueryString, snapshot.data(), snapshot.size());
    }
    gQueryInProgress = 1;
    gTraceStream.BeginQueryString();
    RQCSocket::OtherReq(TheNameServer(), static_cast<uint32_t>(mask), static_cast<uint32_t>(form));
    gQueryInProgress = 0;
    gTraceStream.EndQueryString();
    // Returns the query globals to their idle state, so that the next query does not meet this
    // one's buffer or size.
    qdpl_free(gQueryString);
    gQueryString = nullptr;
    gQueryStringSize = 20000;
  }
  return "ok " + snapshot;
}

}  // namespace driver_control
