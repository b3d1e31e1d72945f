// meshmgr -a0|-a1: the switch manager stand-in of one adapter (-a0 adapter
// 1, -a1 adapter 2).  It connects to the switch service's two pipes of its
// adapter ("\\.\pipe\ToMeshwatch<n>", on which it writes 984-byte messages,
// then "\\.\pipe\FromMeshwatch<n>", from which it reads 136-byte requests),
// answers each request with a COMMAND message carrying the request's seq
// and the fabric's state, and sends a HEARTBEAT every period.  The fabric
// (meshmgr_fabric.h) is shared with the other nodes' managers.  meshmgrctl
// steers it through the control socket (meshmgr_ctl.h).
//
// Settings (environment): QD_MESHMGR_HEARTBEAT_MS, the heartbeat period
// (default 60000); QD_MESHMGR_CONNECT_MS, how long it tries to open the
// pipes (default 130000); QD_MESHMGR_FABRIC_DIR (meshmgr_fabric.h).
//
// Exit codes: 2 bad command line; 1 no control socket or no pipes in time;
// 0 when the service closes the pipes; any 32-bit code meshmgrctl asks for
// (through exit_process, so the service reads it whole).
//
// Threads: main (connection, then the request reader), the heartbeat
// thread, the control thread.  Pipe writes are serialised by one mutex.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fsd/fsd_protocol.h"
#include "meshmgr_ctl.h"
#include "meshmgr_fabric.h"
#include "qdwin/errors.h"
#include "qdwin/file.h"
#include "qdwin/node.h"
#include "qdwin/pipe.h"
#include "qdwin/winproc.h"
#include "qdwin/winsock.h"

namespace {

// Once this many lines are kept, record() drops the oldest for each new one.
constexpr size_t kMaxRecorded = 1000;
// The longest delay "late" accepts, ten minutes.
constexpr long kMaxLateMs = 600000;

// 0 or 1 from the command line; names the pipes and the control socket, while the adapter number
// is this plus one.
int g_slot = 0;
// Points at an object on main's stack. It is set before the control thread starts, and main ends
// through exit_process and not by returning, so the threads can use it throughout.
meshmgr::fabric* g_fabric = nullptr;
// Turns true only after both pipes are open and the fabric has been joined; control() refuses the
// commands that write to the pipe until then.
std::atomic<bool> g_connected{false};
std::atomic<bool> g_heartbeats{true};
std::atomic<long> g_late_ms{0};
// What serve_requests() puts in its answers; a value other than kSuccess also keeps requests from
// being applied.
std::atomic<uint32_t> g_completion{fsd::kSuccess};
qdwin::fhandle g_to = nullptr;    // ToMeshwatch: we write
qdwin::fhandle g_from = nullptr;  // FromMeshwatch: we read
// The request reader, the heartbeat thread and the control thread all write to g_to; the lock
// covers one whole message.
std::mutex g_write_mu;
// Guards g_requests, filled by the request reader and listed by the control thread.
std::mutex g_requests_mu;
std::deque<std::string> g_requests;

// Unset, empty, zero, negative or followed by other text ("50ms") all give the fallback.
long env_ms(const char* name, long fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  long ms = std::strtol(v, &end, 10);
  return end && *end == 0 && ms > 0 ? ms : fallback;
}

void sleep_ms(long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// One call is one pipe message. A short write counts as a failure, as does a call before the pipe
// is open.
bool write_bytes(const void* data, uint32_t n) {
  std::lock_guard<std::mutex> lock(g_write_mu);
  uint32_t done = 0;
  return g_to && qdwin::write_file(g_to, data, n, &done) && done == n;
}

bool send(const fsd::MeshmgrResponse& m) {
  unsigned char out[fsd::kMeshmgrResponseSize];
  fsd::encode_meshmgr_response(m, out);
  return write_bytes(out, sizeof out);
}

// A code given as a number or as its table name (names_of(code) for 0..last).
bool parse_code(const std::string& word, std::string (*name_of)(uint32_t), uint32_t last,
                uint32_t* out) {
  // Names are tried before numbers. Callers that want numbers only pass a function returning empty
  // names, which no word read from a control line can match.
  for (uint32_t c = 0; c <= last; ++c) {
    if (qdwin::same_name(name_of(c), word)) {
      *out = c;
      return true;
    }
  }
  char* end = nullptr;
  errno = 0;
  // Base 0 takes decimal, 0x and octal forms: "0x1F" gives 31, while "0x100000000" needs 33 bits
  // and is refused.
  unsigned long v = std::strtoul(word.c_str(), &end, 0);
  if (word.empty() || *end != 0 || errno != 0 || v > 0xFFFFFFFFul) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

std::string describe(const fsd::MeshmgrRequest& r) {
  std::ostringstream s;
  s << "seq=" << r.seq << " command=" << fsd::command_name(r.command) << " stop=" << r.stop
    << " backupadapter=" << r.backupadapter << " primary=" << r.primary
    << " primaryport=" << r.primaryport << " nodecount=" << r.nodecount << " nodes=";
  // nodecount is printed as received, but only as many numbers as r.nodes holds are listed.
  uint32_t count = r.nodecount > fsd::kMaxRequestNodes ? fsd::kMaxRequestNodes : r.nodecount;
  for (uint32_t i = 0; i < count; ++i) s << (i ? "," : "") << r.nodes[i];
  s << " fabric=" << fsd::text_of(r.fabricname) << " backup=" << fsd::text_of(r.backupname)
    << " topology=" << fsd::text_of(r.topologyname);
  return s.str();
}

// Keeps the newest kMaxRecorded lines, including those for dropped messages, for the "requests"
// command.
void record(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_requests_mu);
  if (g_requests.size() >= kMaxRecorded) g_requests.pop_front();
  g_requests.push_back(line);
}

// One control line: its answer.  exit_code set when the manager is to end.
std::string control(const std::string& line, bool* exit_now, uint32_t* exit_code) {
  std::istringstream in(line);
  std::vector<std::string> w;
  // Splits at blanks and keeps at most 16 words, so an argument cannot hold a blank.
  for (std::string word; in >> word && w.size() < 16;) w.push_back(word);
  if (w.empty()) return "error: empty command";
  const std::string& verb = w[0];
  if (verb == "state") return g_connected ? "ok connected" : "ok unconnected";
  if (verb == "requests") {
    std::lock_guard<std::mutex> lock(g_requests_mu);
    std::string out = "ok " + std::to_string(g_requests.size()) + "\n";
    for (const auto& r : g_requests) out += r + "\n";
    return out;
  }
  if (verb == "exit" && w.size() == 2) {
    // Only parses the code here; control_thread() ends the process after the answer is sent.
    if (!parse_code(w[1], [](uint32_t) { return std::string(); }, 0, exit_code) ||
        w[1].empty()) {
      return "error: bad exit code " + w[1];
    }
    *exit_now = true;
    return "ok";
  }
  if (verb == "heartbeats" && w.size() == 2 && (w[1] == "on" || w[1] == "off")) {
    g_heartbeats = w[1] == "on";
    return "ok";
  }
  // A delay of 0 answers at once again. serve_requests() reads the value anew for each request.
  if (verb == "late" && w.size() == 2) {
    char* end = nullptr;
    long ms = std::strtol(w[1].c_str(), &end, 10);
    if (*end != 0 || ms < 0 || ms > kMaxLateMs) return "error: bad delay " + w[1];
    g_late_ms = ms;
    return "ok";
  }
  // Takes a completion by name or number and keeps it for the following requests until it is set
  // again.
  if (verb == "answer" && w.size() == 2) {
    uint32_t c = 0;
    if (!parse_code(w[1], fsd::completion_name, fsd::kNotPrimary, &c)) {
      return "error: bad completion " + w[1];
    }
    g_completion = c;
    return "ok";
  }
  // The commands above work without the service; those below write to its pipe and so need the
  // connection.
  if (!g_connected) return "error: not connected";
  if (verb == "abort" && w.size() == 1) {
    return send(g_fabric->message(fsd::kAbort)) ? "ok" : "error: write failed";
  }
  if (verb == "message" && w.size() >= 2 && w.size() <= 5) {
    uint32_t type = 0, completion = fsd::kSuccess, command = fsd::kNoCommand, seq = 0;
    // Each field after the type is optional and keeps its default when absent: "message TAKEOVER
    // FAIL" still sends no command and seq 0.
    if (!parse_code(w[1], fsd::msgtype_name, fsd::kTakeover, &type) ||
        (w.size() > 2 && !parse_code(w[2], fsd::completion_name, fsd::kNotPrimary, &completion)) ||
        (w.size() > 3 && !parse_code(w[3], fsd::command_name, fsd::kNoCommand, &command)) ||
        (w.size() > 4 && !parse_code(w[4], [](uint32_t) { return std::string(); }, 0, &seq))) {
      return "error: bad message fields";
    }
    fsd::MeshmgrResponse m = g_fabric->message(type);
    m.completion = completion;
    m.command = command;
    m.seq = seq;
    return send(m) ? "ok" : "error: write failed";
  }
  if (verb == "error" && w.size() >= 2 && w.size() <= 2 + fsd::kMaxMessageArgs) {
    fsd::MeshmgrResponse m = g_fabric->message(fsd::kError);
    if (!parse_code(w[1], [](uint32_t) { return std::string(); }, 0, &m.message.id)) {
      return "error: bad message id " + w[1];
    }
    // The verb and the id are not arguments, so "error 43 5 FAB1" has 4 words and 2 arguments.
    m.message.argc = static_cast<uint32_t>(w.size() - 2);
    for (size_t i = 2; i < w.size(); ++i) {
      fsd::MessageArg& a = m.message.args[i - 2];
      uint32_t v = 0;
      // A word that parses as a number is sent as an integer, anything else as text, so a string
      // made of digits cannot be sent as a string.
      if (parse_code(w[i], [](uint32_t) { return std::string(); }, 0, &v)) {
        a.kind = fsd::kArgInt;
        // Low byte first: 5 is stored as 05 00 00 00.
        for (int b = 0; b < 4; ++b) a.value[b] = static_cast<unsigned char>(v >> (8 * b));
      } else {
        a.kind = fsd::kArgString;
        // Copies at most one byte less than the field holds, so longer text is cut.
        std::memcpy(a.value, w[i].data(), std::min(w[i].size(), fsd::kMessageArgValueSize - 1));
      }
    }
    return send(m) ? "ok" : "error: write failed";
  }
  if (verb == "bytes" && w.size() == 2) {
    char* end = nullptr;
    long n = std::strtol(w[1].c_str(), &end, 10);
    // The upper limit is the longest message a pipe carries; a write of no bytes is refused.
    if (*end != 0 || n < 1 || n > static_cast<long>(qdwin::MAX_PIPE_MESSAGE)) {
      return "error: bad byte count " + w[1];
    }
    std::vector<unsigned char> out(static_cast<size_t>(n), 0);
    unsigned char msg[fsd::kMeshmgrResponseSize];
    fsd::encode_meshmgr_response(g_fabric->message(fsd::kNodeChange), msg);
    // Copies the shorter of the two lengths. With a 984-byte message, 983 loses its last byte and
    // 985 gets one zero byte after it.
    std::memcpy(out.data(), msg, std::min(out.size(), sizeof msg));
    return write_bytes(out.data(), static_cast<uint32_t>(n)) ? "ok" : "error: write failed";
  }
  // Repeats at most 80 characters of the line, which keeps the answer short.
  return "error: unknown command: " + line.substr(0, 80);
}

// Serves one connection at a time, so control commands never run side by side.
void control_thread(int listen_fd) {
  for (;;) {
    std::string line;
    int fd = meshmgr::ctl_accept(listen_fd, &line);
    // The listening socket itself failed; the pause keeps the loop from spinning on a lasting
    // error.
    if (fd == -1) {
      sleep_ms(100);
      continue;
    }
    if (fd < 0) continue;
    bool exit_now = false;
    uint32_t code = 0;
    // Answered before the exit below, so the caller of "exit" still gets its "ok".
    meshmgr::ctl_answer(fd, control(line, &exit_now, &code));
    if (exit_now) qdwin::exit_process(code);
  }
}

void heartbeat_thread(long period_ms) {
  for (;;) {
    // Sleeps in steps of at most 50 ms: a period of 120 is 50, 50 and 20. The wait comes first, so
    // the first heartbeat is due one period after the connection.
    for (long waited = 0; waited < period_ms; waited += 50) sleep_ms(std::min(50L, period_ms - waited));
    // The flag is tested when a heartbeat is due, so switching them on again keeps the running
    // rhythm. A failed write is ignored; the request reader notices the closed pipe.
    if (g_heartbeats) send(g_fabric->message(fsd::kHeartbeat));
  }
}

// Retries every 50 ms while the pipe cannot be opened. waited carries over between calls, so both
// pipes share one time limit: if the first took 100000 of 130000, the second has 30000 left.
qdwin::fhandle open_pipe(const std::string& name, uint32_t access, long deadline_ms,
                         long* waited) {
  for (; *waited < deadline_ms; *waited += 50) {
    qdwin::fhandle h = qdwin::create_file(name.c_str(), access, 0, qdwin::OPEN_EXISTING, false);
    if (h) return h;
    sleep_ms(50);
  }
  return nullptr;
}

// Reads requests until the service closes the pipe.
void serve_requests() {
  // The spare 64 bytes let a slightly too long message be read whole and recorded with its size; a
  // longer one fails with ERROR_MORE_DATA.
  unsigned char buf[fsd::kMeshmgrRequestSize + 64];
  for (;;) {
    uint32_t done = 0;
    if (!qdwin::read_file(g_from, buf, sizeof buf, &done)) {
      if (qdwin::get_last_error() == qdwin::ERROR_MORE_DATA) {
        record("dropped: a message longer than a request");
        continue;
      }
      // Any other read error is taken as the end of the link, and main then exits with 0.
      return;
    }
    fsd::MeshmgrRequest r;
    if (done != fsd::kMeshmgrRequestSize || !fsd::decode_meshmgr_request(buf, done, &r)) {
      record("dropped: " + std::to_string(done) + " bytes");
      continue;
    }
    record(describe(r));
    // Taken before the delay, so an "answer" command that arrives during the sleep counts from the
    // next request on.
    uint32_t completion = g_completion;
    // Sleeps in the only reader, so requests that arrive meanwhile wait and their delays add up.
    if (long late = g_late_ms; late > 0) sleep_ms(late);
    // A request answered with a failure must leave the fabric as it was. Applying comes before
    // message(), so the answer shows the state after the request.
    if (completion == fsd::kSuccess) g_fabric->apply(r);
    fsd::MeshmgrResponse m = g_fabric->message(fsd::kCommand);
    // The command and seq are echoed so that the service can match the answer to its request.
    m.command = r.command;
    m.seq = r.seq;
    m.completion = completion;
    if (!send(m)) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || (std::strcmp(argv[1], "-a0") != 0 && std::strcmp(argv[1], "-a1") != 0)) {
    std::fprintf(stderr, "usage: meshmgr -a0|-a1\n");
    return 2;
  }
  // The third character of "-a0" or "-a1", which the check above has limited to these two.
  g_slot = argv[1][2] - '0';
  // Opened before the pipes are tried, so meshmgrctl can reach a manager that is still
  // unconnected.
  int listen_fd = meshmgr::ctl_listen(g_slot);
  if (listen_fd < 0) {
    std::fprintf(stderr, "meshmgr: cannot listen on %s\n", meshmgr::ctl_path(g_slot).c_str());
    return 1;
  }
  meshmgr::fabric fab(g_slot + 1, meshmgr::address_of(qdwin::node_address()), qdwin::node_name());
  g_fabric = &fab;
  // Started only now because control commands use g_fabric.
  std::thread(control_thread, listen_fd).detach();

  // Checked once at start; removing the flag file later does not wake this process.
  if (::access(meshmgr::noconnect_path(g_slot).c_str(), F_OK) == 0) {
    for (;;) sleep_ms(1000);  // serves the control socket only
  }
  std::string n = std::to_string(g_slot);
  long waited = 0;
  long deadline = env_ms("QD_MESHMGR_CONNECT_MS", 130000);
  g_to = open_pipe("\\\\.\\pipe\\ToMeshwatch" + n, qdwin::GENERIC_WRITE, deadline, &waited);
  // Tried only after the first pipe has opened, so g_from alone tells whether both did.
  g_from = g_to ? open_pipe("\\\\.\\pipe\\FromMeshwatch" + n, qdwin::GENERIC_READ, deadline, &waited)
                : nullptr;
  if (!g_from) {
    std::fprintf(stderr, "meshmgr: the service's pipes of adapter %d did not open\n", g_slot + 1);
    qdwin::exit_process(1);
  }
  // In message mode a read returns at most one request, which the size check in serve_requests()
  // relies on.
  uint32_t mode = qdwin::PIPE_READMODE_MESSAGE;
  qdwin::SetNamedPipeHandleState(g_from, &mode, nullptr, nullptr);
  // Joined before g_connected is set, so that messages sent by control commands can already list
  // this node.
  fab.join();
  g_connected = true;
  std::thread(heartbeat_thread, env_ms("QD_MESHMGR_HEARTBEAT_MS", 60000)).detach();
  serve_requests();
  // Ends the process while the detached threads still run; returning from main would destroy fab
  // under them.
  qdwin::exit_process(0);
}
