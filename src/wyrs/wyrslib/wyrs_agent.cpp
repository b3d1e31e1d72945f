// The agent framework: start-up, the single-threaded main loop with its
// waiting connections and timers, the callback tables, replies and the
// builtin commands.  See wyrsagent.h for the road of one request and the
// states of a waiting connection.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "qdwin/errors.h"
#include "wyrsagent.h"
#include "wyrsagent_os.h"

// Runs an agent: one loop polls the callback sockets, the accepted connections that still owe a
// request and a wake-up descriptor, and fires due timers after each poll. A request passes from
// ReadMessage, which accepts, through agent_serve_waiting, which collects its bytes, and
// agent_process_request, which checks its authenticator, to DispatchMessage, which finds the
// handler by the first word; sending the reply closes the connection. All of this shares one
// agent_state without a lock, while a mutex guards the deferred replies that other threads may
// send. The callback tables must be created before callbacks or timers are added, or the adding
// calls fail.
const char* agent_own_cookie();  // wyrs_proto.cpp

namespace {

// The entry owns word, a strdup copy, but has no destructor: whoever clears or replaces an entry
// must free the word first.
struct message_entry {
  char* word = nullptr;  // null: free
  AgentMessageHandler handler = nullptr;
};

// Here the socket, not the name, marks an entry as free. The name is owned as in message_entry;
// the socket stays the property of whoever registered it.
struct file_entry {
  char* name = nullptr;
  qdwin::socket_t s = qdwin::INVALID_SOCKET;  // INVALID_SOCKET: free
  int events = 0;
  AgentFileHandler handler = nullptr;
};

struct timer_entry {
  char* name = nullptr;
  // Kept for the printed table alone; the loop goes by next_ms.
  int64_t due_time = 0;  // 100-ns units, negative: relative (as the table prints it)
  long period = 0;       // milliseconds, 0: one-shot
  AgentTimerHandler handler = nullptr;  // null: free
  void* user_data = nullptr;
  bool oneshot = false;
  int64_t next_ms = 0;  // monotonic time of the next firing
};

// A connection accepted and waiting for its request.
struct waiting_connection {
  qdwin::socket_t s;
  // Bytes received so far; it stays below kAgentRequestSize for as long as the connection is in
  // the waiting list.
  int got;
  int64_t since;  // when it was accepted (monotonic ms)
  // Zeroed at accept, so a request cut short by the client reads as if padded with zeros.
  unsigned char buffer[kAgentRequestSize];
};

struct agent_state {
  std::string program = "agent";
  std::string name;
  std::string arguments;
  std::string trace;
  bool server = true;
  qdwin::socket_t server_socket = qdwin::INVALID_SOCKET;
  // The connection whose request is being handled. It turns invalid once answered or deferred,
  // which is how a second reply is noticed.
  qdwin::socket_t current = qdwin::INVALID_SOCKET;
  // Set by a direct or a deferred reply; while it is false after the handler,
  // agent_process_request sends the default reply.
  bool answered = false;
  std::atomic<bool> exit_flag{true};
  std::atomic<int> exit_status{0};
  long select_timeout_us = 0;
  message_entry* messages = nullptr;
  file_entry* files = nullptr;
  timer_entry* timers = nullptr;
  int message_count = 0;
  // Derived from the file table by RebuildFdSets; MainLoop polls these and not the table.
  qdwin::socket_set read_set, write_set, error_set;
  // Oldest first, because new connections are appended; closing the oldest relies on that order.
  std::vector<waiting_connection*> waiting;
  // Stays -1 until initialize() has run; wake_loop then does nothing.
  int wake_fd = -1;
};

agent_state& state() {
  static agent_state* s = new agent_state;  // kept until exit: threads may still reply
  return *s;
}

// Guards both the map and the token counter below, since handlers defer on the loop's thread and
// other threads answer.
std::mutex g_deferred_lock;
// Token to open socket. The map owns the socket until SendDeferredAgentReply takes it out.
std::map<int, qdwin::socket_t> g_deferred;
int g_next_token = 1;

// Makes a poll in progress return, so that the loop works out its descriptors and its wait anew. A
// write that fails because the counter is full loses nothing: the descriptor is readable already.
void wake_loop() {
  const int fd = state().wake_fd;
  if (fd >= 0) {
    const uint64_t one = 1;
    ssize_t ignored = ::write(fd, &one, sizeof one);
    (void)ignored;
  }
}

// Null is copied as an empty text. The caller owns the result and releases it with free(); null
// means no memory.
char* copy_text(const char* s) {
  char* r = strdup(s ? s : "");
  if (!r) errno = ENOMEM;
  return r;
}

// Takes the socket over: it is closed whether or not the reply went out, so the caller must not
// use it again.
int send_reply(qdwin::socket_t s, int rc, int error, const char* text) {
  AgentReply reply;
  // The whole struct goes over the wire, so the bytes after a short text must be zeros and not
  // stack contents.
  memset(&reply, 0, sizeof reply);
  agent_put32(reply.rc, rc);
  agent_put32(reply.error, error);
  if (text) memcpy(reply.text, text, strnlen(text, kAgentMaxText));
  const int sent = SendAll(s, &reply, kAgentReplySize);
  wyrsagent_os().closesocket(s);
  return sent > 0 ? 0 : -1;
}

// ---- the waiting connections -----------------------------------------------------

void close_waiting(size_t i) {
  wyrsagent_os().closesocket(state().waiting[i]->s);
  delete state().waiting[i];
  // Later entries move down by one, so a loop over the list must not advance its index after
  // closing an entry.
  state().waiting.erase(state().waiting.begin() + static_cast<long>(i));
}

// A whole (or a shut client's short) request: check, dispatch, answer.
void agent_process_request(qdwin::socket_t s, const unsigned char* request) {
  agent_state& st = state();
  // Set before the handler runs, since SendAgentReply and DeferAgentReply take the connection from
  // here.
  st.current = s;
  const int ok = CheckAuthenticator(s, agent_own_cookie(), request);
  // Only 1 admits the request; 0 and negative results are both refused.
  if (ok != 1) {
    char host[257];
    // The peer has to be looked up before the reply, because send_reply closes the socket.
    if (GetPeerHostName(s, host, sizeof host) != 0) snprintf(host, sizeof host, "unknown");
    send_reply(s, -1, EACCES, "Agent access denied.");
    st.current = qdwin::INVALID_SOCKET;
    fprintf(stderr, "Client access denied, source: \"%s\"\n", host);
    errno = EACCES;
    return;
  }
  st.answered = false;
  // A handler that leaves errno alone must not report an error left over from earlier work.
  errno = 0;
  const int rc = DispatchMessage(request);
  // Saved before the default reply is sent, as sending may change errno.
  const int error = errno;
  if (!st.answered) SendAgentReply(rc, error, "Message processed.");
  st.current = qdwin::INVALID_SOCKET;
}

// Reads what a waiting connection has; serves it once its request is in.
void agent_serve_waiting(qdwin::socket_t s) {
  agent_state& st = state();
  // Searched by socket, since callbacks and earlier requests of the same pass may have removed
  // entries after the poll list was built.
  size_t i = 0;
  while (i < st.waiting.size() && st.waiting[i]->s != s) ++i;
  if (i == st.waiting.size()) return;
  waiting_connection* w = st.waiting[i];
  // Asks for just the missing bytes, so the buffer cannot overflow however much the client sends.
  const int n = wyrsagent_os().recv_nonblocking(s, w->buffer + w->got, kAgentRequestSize - w->got);
  // Nothing to read after all: the connection keeps its place and its start time.
  if (n < 0 && qdwin::get_last_error() == qdwin::WSAEWOULDBLOCK) return;
  if (n > 0) w->got += n;
  if (n > 0 && w->got < kAgentRequestSize) return;
  // From here the request is either complete, or the client has stopped sending (n is 0 or an
  // error). Without a single byte there is nothing to answer; with some, the zeroed rest of the
  // buffer completes the request.
  if (w->got == 0) {
    printf("ReadMessage(): ReadSock() error, status is %d.\n", n);
    close_waiting(i);
    return;
  }
  // Taken off the list before the handler runs, so that neither the time-out nor a full list can
  // close a socket the reply will close.
  st.waiting.erase(st.waiting.begin() + static_cast<long>(i));
  qdwin::set_blocking(s, true);  // the reply is written whole
  agent_process_request(s, w->buffer);
  // Frees just the buffer: by now the socket has been closed by the reply or is held in
  // g_deferred.
  delete w;
}

// Closes, unanswered, the connections without a whole request in time.
void agent_expire_waiting(int64_t now) {
  agent_state& st = state();
  for (size_t i = 0; i < st.waiting.size();) {
    // Measured from the accept, not from the last byte, so a client sending a byte now and then
    // gains no time.
    if (now - st.waiting[i]->since >= kAgentRequestSeconds * 1000)
      close_waiting(i);
    else
      ++i;
  }
}

// ---- timers ------------------------------------------------------------------------

timer_entry* find_timer(const char* name) {
  timer_entry* t = state().timers;
  if (!t || !name) return nullptr;
  printf(" value is = %s \n", name);
  for (int i = 0; i < kAgentTableSize; ++i) {
    if (!t[i].name) continue;
    printf("TimerTable[index].ident = %s\n", t[i].name);
    // An entry counts as live only with a handler, and the name must match exactly, case included.
    if (t[i].handler && strcmp(t[i].name, name) == 0) {
      printf("return value is = %s  index= %d\n", t[i].name, i);
      return &t[i];
    }
  }
  return nullptr;
}

// Null both when the table is full and when it was never created; AddTimer reports ENOSPC for
// either.
timer_entry* free_timer() {
  timer_entry* t = state().timers;
  for (int i = 0; t && i < kAgentTableSize; ++i) {
    if (!t[i].handler) {
      printf("index value is = %d", i);
      return &t[i];
    }
  }
  return nullptr;
}

int delete_timer(timer_entry* t) {
  if (DebugFlag(4, 40)) printf("_DeleteTimer(%s) called.\n", t->name ? t->name : "NULL");
  // Must precede the reset below, which overwrites the pointer.
  free(t->name);
  *t = timer_entry();  // clears the schedule too: a deleted timer never fires
  if (DebugFlag(4, 80)) PrintTimers(stdout);
  wake_loop();
  return 0;
}

// Works in two passes, because a handler may add, replace or delete timers. The first pass copies
// the names that are due; the second looks each one up again and runs it only if it is still there
// and still due.
void run_due_timers(int64_t now) {
  timer_entry* t = state().timers;
  if (!t) return;
  std::vector<std::string> due;
  for (int i = 0; i < kAgentTableSize; ++i)
    if (t[i].handler && t[i].next_ms <= now) due.emplace_back(t[i].name);
  for (const std::string& name : due) {
    timer_entry* e = nullptr;
    for (int i = 0; i < kAgentTableSize && !e; ++i)
      if (t[i].handler && t[i].name && name == t[i].name && t[i].next_ms <= now) e = &t[i];
    if (!e) continue;  // deleted or replaced by an earlier handler
    // Moved on before the handler runs. With a period of 100 and a firing due at 1000, now = 1030
    // gives 1100 and keeps the rhythm; now = 1250 would give 1100 again, already past, so it
    // becomes 1350 and the missed firings are dropped. A one-shot keeps its time, by which
    // ExecReadyTimers later knows it.
    if (!e->oneshot) {
      e->next_ms += e->period;
      if (e->next_ms <= now) e->next_ms = now + e->period;
    }
    ExecReadyTimers(name.c_str());
  }
}

// Milliseconds until the next timer is due; -1 when none.
long next_timer_wait(int64_t now) {
  timer_entry* t = state().timers;
  long wait = -1;
  for (int i = 0; t && i < kAgentTableSize; ++i) {
    if (!t[i].handler) continue;
    // An overdue timer counts as 0, which makes the poll return at once.
    const int64_t left = std::max<int64_t>(0, t[i].next_ms - now);
    // Capped at the largest 32-bit int, because poll takes its time-out as an int.
    if (wait < 0 || left < wait) wait = static_cast<long>(std::min<int64_t>(left, 0x7FFFFFFF));
  }
  return wait;
}

// A negative value means no limit: (-1, 500) gives 500, (200, 500) gives 200, and (-1, -1) stays
// -1, a wait without end.
long min_wait(long a, long b) { return a < 0 ? b : b < 0 ? a : std::min(a, b); }

void dispatch_file_callbacks(const qdwin::socket_set& r, const qdwin::socket_set& w,
                             const qdwin::socket_set& e, int ready) {
  agent_state& st = state();
  for (int i = 0; i < kAgentTableSize && ready > 0 && st.files; ++i) {
    file_entry& f = st.files[i];
    if (f.s == qdwin::INVALID_SOCKET || !f.handler) continue;
    const int events = (qdwin::set_has(r, f.s) ? AGENT_READABLE : 0) |
                       (qdwin::set_has(w, f.s) ? AGENT_WRITABLE : 0) |
                       (qdwin::set_has(e, f.s) ? AGENT_ERROR : 0);
    if (!events) continue;
    // Socket and name are copied because the handler may remove its own entry, which frees the
    // name and resets the socket that f refers to.
    const qdwin::socket_t s = f.s;
    char name[128];
    snprintf(name, sizeof name, "%s", f.name ? f.name : "");
    // A failing callback is logged and stays registered.
    if (f.handler(s, events) < 0)
      fprintf(stderr, "File callback \"%s\" for FD %d returned an error: %s\n", name, s,
              strerror(errno));
    if (st.exit_flag) return;
    // ready counts set memberships and not sockets: a socket both readable and in error takes two
    // off. At 0 the rest of the table need not be looked at.
    ready -= ((events & 1) != 0) + ((events & 2) != 0) + ((events & 4) != 0);
  }
}

// ---- builtin commands ---------------------------------------------------------------

int builtin_shutdown(int argc, char** argv) {
  int status = 0;
  if (argc > 1) {
    char* end = nullptr;
    const long v = strtol(argv[1], &end, 10);
    // The whole argument must be a number: "3" gives status 3, while "3x" or an empty argument
    // leaves 0.
    if (end != argv[1] && *end == 0) status = static_cast<int>(v);
  }
  // This only raises the flag; the request's default reply still goes out before the loop ends.
  ExitMainLoop(status);
  return 0;
}

int builtin_printcb(int argc, char** argv) {
  // A state of its own keeps this parse away from the global AgentOptind and AgentOptarg used for
  // the command line.
  AgentOptState opts;
  opts.opterr = 0;
  bool m = false, f = false, t = false;
  for (int c; (c = AgentGetOptState(&opts, argc, argv, "afmt")) != -1;) {
    switch (c) {
      case 'a': m = f = t = true; break;
      case 'f': f = true; break;
      case 'm': m = true; break;
      case 't': t = true; break;
      default:
        printf("Usage: %s [-afmt]\n", argv[0]);
        errno = EINVAL;
        return -1;
    }
  }
  // No option means the same as -a.
  if (!m && !f && !t) m = f = t = true;
  if (m) PrintMessageCallbacks(stdout);
  if (f) PrintFileCallbacks(stdout);
  if (t) PrintTimers(stdout);
  fflush(stdout);
  return 0;
}

int builtin_debug(int argc, char** argv) {
  if (argc < 2) {
    printf("Usage: %s <debug level spec> \n", argv[0]);
    errno = EINVAL;
    return -1;
  }
  return SetDebugFlags(argv[1]);
}

int initialize(int argc, char** argv, bool server) {
  agent_state& st = state();
  st.server = server;
  umask(077);  // the trace file and every later file of the process: owner only
  // Unbuffered, because both streams end up in the same trace file and their lines should keep the
  // order in which they were written.
  setvbuf(stdout, nullptr, _IONBF, 0);
  setvbuf(stderr, nullptr, _IONBF, 0);
  // Has to come before the arguments are parsed, since -d sets flags of these categories.
  CreateDebugFlags(kAgentDebugCategories);
  if (argc > 0 && argv[0]) {
    const char* p = argv[0];
    for (const char* q = p; *q; ++q)
      if (*q == '/' || *q == '\\') p = q + 1;
    st.program = p;
  }
  if (ParseAgentArguments(argc, argv) != 0) return -1;
  // Opened only after the arguments are accepted, so a usage error still reaches the original
  // stderr.
  if (server && OpenAgentTraceFile(st.trace.c_str()) != 0) return -1;
  if (CreateCallbackTables() != 0) {
    fprintf(stderr, "InitializeAgent(): cannot create callback tables, \"%s\"\n", strerror(errno));
    return -1;
  }
  // Created once and kept if the agent is initialized again. Should it fail, the loop still works,
  // but a change by another thread is noticed only when the poll returns for some other reason.
  if (st.wake_fd < 0) st.wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // The builtins go in before the socket exists, so the first request can already find them.
  if (server && (AddBuiltinCallbacks() != 0 || CreateAgentSocket(st.name.c_str()) != 0)) return -1;
  LogMessage(stdout, "Agent \"%s\" initialization complete.\n", st.name.c_str());
  return 0;
}

}  // namespace

// ---- start-up ------------------------------------------------------------------------

int InitializeAgent(int argc, char** argv) { return initialize(argc, argv, true); }
// Creates the tables and the wake-up like a server, but opens no trace file, adds no builtin
// commands and listens on no port.
int InitializeAgentNoServer(int argc, char** argv) { return initialize(argc, argv, false); }

int ParseAgentArguments(int argc, char** argv) {
  agent_state& st = state();
  AgentOpterr = 0;
  // The option index is global, so it is reset here for the arguments to be parsed from the start.
  AgentOptind = 1;
  bool bad = false;
  for (int c; !bad && (c = AgentGetOpt(argc, argv, "A:d:t:")) != -1;) {
    switch (c) {
      case 'A': st.arguments = AgentOptarg; break;
      case 'd': bad = SetDebugFlags(AgentOptarg) != 0; break;
      case 't': st.trace = AgentOptarg; break;
      default: bad = true;
    }
  }
  // Exactly one word must remain after the options, the agent's name, and it must not be empty.
  // The count is tested first, so argv[AgentOptind] exists when its first character is read.
  if (bad || argc - AgentOptind != 1 || !argv[AgentOptind][0]) {
    fprintf(stderr, "%s [-A agent_args] [-d debuglevel] [-t tracefile]\n", st.program.c_str());
    errno = EINVAL;
    return -1;
  }
  st.name = argv[AgentOptind];
  // Without -t the agent's name serves as the file name: agent foo writes foo.trc.
  if (st.trace.empty()) st.trace = st.name;
  return 0;
}

int OpenAgentTraceFile(const char* name) {
  std::string path = name ? name : "";
  const size_t slash = path.rfind('/');
  // The dot is looked for after the last slash only: "a.b/log" becomes "a.b/log.trc", while
  // "log.txt" stays as it is.
  if (path.find('.', slash == std::string::npos ? 0 : slash + 1) == std::string::npos) path += ".trc";
  // Appends to an existing trace, and fails if the last part of the path is a symbolic link.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  // From here stdout and stderr both write to the trace. dup2 does not carry the close-on-exec
  // flag over, so programs started later inherit them.
  if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) {
    const int e = errno;
    if (fd >= 0) ::close(fd);
    fprintf(stderr, "InitializeAgent(): cannot open trace file, \"%s\"\n", strerror(e));
    errno = e;
    return -1;
  }
  ::close(fd);
  return 0;
}

// Each table is created only when missing, so a repeated call keeps the registered entries, and a
// call after a failure resumes at the table that was missing.
int CreateCallbackTables() {
  agent_state& st = state();
  if (!st.messages) st.messages = new (std::nothrow) message_entry[kAgentTableSize];
  if (!st.messages) {
    fprintf(stderr, "Error creating message callback table: %s\n", strerror(ENOMEM));
    errno = ENOMEM;
    return -1;
  }
  if (!st.files) st.files = new (std::nothrow) file_entry[kAgentTableSize];
  if (!st.files) {
    fprintf(stderr, "Error creating file callback table: %s\n", strerror(ENOMEM));
    errno = ENOMEM;
    return -1;
  }
  if (!st.timers) st.timers = new (std::nothrow) timer_entry[kAgentTableSize];
  if (!st.timers) {
    fprintf(stderr, "Error creating timer table: %s\n", strerror(ENOMEM));
    errno = ENOMEM;
    return -1;
  }
  return 0;
}

// The names are freed by hand because the entries have no destructors. Registered sockets are not
// closed, and the null tables make later additions fail until CreateCallbackTables runs again.
void FreeCallbackTables() {
  agent_state& st = state();
  if (st.messages)
    for (int i = 0; i < kAgentTableSize; ++i) free(st.messages[i].word);
  if (st.files)
    for (int i = 0; i < kAgentTableSize; ++i) free(st.files[i].name);
  if (st.timers)
    for (int i = 0; i < kAgentTableSize; ++i) free(st.timers[i].name);
  delete[] st.messages;
  delete[] st.files;
  delete[] st.timers;
  st.messages = nullptr;
  st.files = nullptr;
  st.timers = nullptr;
  st.message_count = 0;
  RebuildFdSets();
}

int AddBuiltinCallbacks() {
  if (AddMessageCallback("shutdown", builtin_shutdown) != 0 ||
      AddMessageCallback("printcb", builtin_printcb) != 0 ||
      AddMessageCallback("debug", builtin_debug) != 0)
    return -1;
  return 0;
}

// The caller owns the listening socket that is returned. Each failure after its creation closes it
// and gives INVALID_SOCKET.
qdwin::socket_t CreateTCPServerSocket(const char* name) {
  StartWinsock();
  const int port = AgentPort(name);
  if (port < 0) return qdwin::INVALID_SOCKET;
  wyrsagent_os_calls& os = wyrsagent_os();
  const qdwin::socket_t s = os.socket(AF_INET, SOCK_STREAM, 0);
  if (s == qdwin::INVALID_SOCKET) {
    fprintf(stderr, "CreateTCPServerSocket(): socket() error, \"%s\"\n", strerror(errno));
    fprintf(stderr, "%u\n", static_cast<unsigned>(qdwin::get_last_error()));
    return s;
  }
  const int one = 1;
  // Not fatal: without the option only a bind soon after a restart may fail, and bind reports that
  // itself.
  if (os.setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    fprintf(stderr, "CreateTCPServerSocket(): setsockopt() error, \"%s\"\n", strerror(errno));
  // The node's own address only: every node of a machine has its own.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = qdwin::inet_addr(qdwin::node_address().c_str());
  if (os.bind(s, a) != 0) {
    fprintf(stderr, "CreateTCPServerSocket(): bind() error, \"%s\"\n", strerror(errno));
    os.closesocket(s);
    return qdwin::INVALID_SOCKET;
  }
  if (os.listen(s, 50) != 0) {
    fprintf(stderr, "CreateTCPServerSocket(): listen() error, \"%s\"\n", strerror(errno));
    os.closesocket(s);
    return qdwin::INVALID_SOCKET;
  }
  return s;
}

int CreateAgentSocket(const char* name) {
  agent_state& st = state();
  // Loaded before the port opens, so no request can come in without a cookie to check it against.
  if (LoadAgentCookie(name) != 0) {
    fprintf(stderr, "Cannot access agent cookie: \"%s\"\n", strerror(errno));
    return -1;
  }
  const qdwin::socket_t s = CreateTCPServerSocket(name);
  if (s == qdwin::INVALID_SOCKET) {
    fprintf(stderr, "Cannot create server socket: \"%s\"\n", strerror(errno));
    return -1;
  }
  st.server_socket = s;
  return AddFileCallback(name, s, AGENT_READABLE | AGENT_ERROR, ReadMessage);
}

const char* GetAgentName() { return state().name.c_str(); }
const char* GetAgentArguments() { return state().arguments.c_str(); }
const char* GetProgramName() { return state().program.c_str(); }
qdwin::socket_t GetAgentSocket() { return state().server_socket; }
// 0 means no such limit. The loop rounds the value up to whole milliseconds.
void SetSelectTimeout(long microseconds) { state().select_timeout_us = microseconds; }

// ---- the loop ----------------------------------------------------------------------

int RunMainLoop() {
  agent_state& st = state();
  // Both are reset here, so the loop can run again after an exit, and an ExitMainLoop made before
  // this call has no effect.
  st.exit_status = 0;
  st.exit_flag = false;
  while (!st.exit_flag) MainLoop();
  return st.exit_status;
}

void MainLoop() {
  agent_state& st = state();
  wyrsagent_os_calls& os = wyrsagent_os();
  // The callbacks' sockets (each once, with the events of its sets), the
  // waiting connections, and the wake-up of other threads.
  std::vector<pollfd> fds;
  // Merges the events of a socket that is in several sets, so poll gets a single entry for it.
  auto add = [&fds](qdwin::socket_t s, short events) {
    for (pollfd& p : fds)
      if (p.fd == s) {
        p.events |= events;
        return;
      }
    fds.push_back(pollfd{s, events, 0});
  };
  for (unsigned i = 0; i < st.read_set.count; ++i) add(st.read_set.sockets[i], POLLIN);
  for (unsigned i = 0; i < st.write_set.count; ++i) add(st.write_set.sockets[i], POLLOUT);
  for (unsigned i = 0; i < st.error_set.count; ++i) add(st.error_set.sockets[i], POLLPRI);
  // The list has three parts: callbacks up to this index, waiting connections up to waiting_end,
  // and the wake-up descriptor last. After the poll the position alone tells them apart.
  const size_t callbacks = fds.size();
  for (const waiting_connection* w : st.waiting) fds.push_back(pollfd{w->s, POLLIN, 0});
  const size_t waiting_end = fds.size();
  if (st.wake_fd >= 0) fds.push_back(pollfd{st.wake_fd, POLLIN, 0});

  // The wait is bounded by the next timer, the oldest waiting connection's
  // time-out and the select time-out when one is set.
  int64_t now = os.monotonic_ms();
  long wait = next_timer_wait(now);
  for (const waiting_connection* w : st.waiting)
    wait = min_wait(wait, static_cast<long>(std::max<int64_t>(
                              0, w->since + kAgentRequestSeconds * 1000 - now)));
  // Rounded up: 1500 microseconds become 2 ms. Rounding down would turn anything under 1 ms into 0
  // and keep the loop spinning.
  if (st.select_timeout_us > 0) wait = min_wait(wait, (st.select_timeout_us + 999) / 1000);
  const int r = os.poll(fds.data(), fds.size(), static_cast<int>(wait));
  if (st.exit_flag) return;
  if (r < 0) {
    if (errno == EINTR) return;  // the loop waits again
    fprintf(stderr, "MainLoop(): fd select error: %s\n", strerror(errno));
    st.exit_status = -1;
    st.exit_flag = true;  // a loop that cannot wait would spin
    return;
  }
  if (r > 0) {
    qdwin::socket_set rs, ws, es;
    int ready = 0;
    for (size_t i = 0; i < callbacks; ++i) {
      const short got = fds[i].revents;
      // POLLNVAL means the descriptor is not open; its callback is not called.
      if (!got || (got & POLLNVAL)) continue;
      // A hang-up or an error counts as readable, so the handler gets called and can find out by
      // reading.
      if ((fds[i].events & POLLIN) && (got & (POLLIN | POLLHUP | POLLERR)))
        ready += qdwin::set_add(&rs, fds[i].fd);
      if ((fds[i].events & POLLOUT) && (got & (POLLOUT | POLLHUP | POLLERR)))
        ready += qdwin::set_add(&ws, fds[i].fd);
      if ((fds[i].events & POLLPRI) && (got & (POLLPRI | POLLERR)))
        ready += qdwin::set_add(&es, fds[i].fd);
    }
    // Callbacks come first, so the connections accepted here are not in fds and get their first
    // look in the next pass.
    if (ready > 0) dispatch_file_callbacks(rs, ws, es, ready);
    if (st.exit_flag) return;
    for (size_t i = callbacks; i < waiting_end && !st.exit_flag; ++i)
      if (fds[i].revents) agent_serve_waiting(fds[i].fd);
    if (st.exit_flag) return;
    if (st.wake_fd >= 0 && fds.back().revents) {
      // Reading sets the counter back to 0, so that many wake-ups cost one pass; left unread, it
      // would end every later poll at once.
      uint64_t count;
      ssize_t ignored = ::read(st.wake_fd, &count, sizeof count);
      (void)ignored;
    }
  }
  // Where the system's alertable pause stood: the due timers run here.
  now = os.monotonic_ms();
  // Runs after the requests were served, so one that arrived in this very pass is not cut off. The
  // time was read again because handlers may have taken long.
  agent_expire_waiting(now);
  run_due_timers(now);
}

void ExitMainLoop(int status) {
  agent_state& st = state();
  // Stored before the flag, so that a loop which sees the flag also finds the status.
  st.exit_status = status;
  st.exit_flag = true;
  printf("Exiting main loop, status: %d\n", status);
  wake_loop();
}

int ReadMessage(qdwin::socket_t s, int events) {
  agent_state& st = state();
  // Accepts until none is pending, so a burst of clients needs one pass only. An accept error also
  // returns 0, since it was logged here and the caller would log it again.
  for (;;) {
    sockaddr_in peer{};
    const qdwin::socket_t c = wyrsagent_os().accept_nonblocking(s, &peer);
    if (c == qdwin::INVALID_SOCKET) {
      if (qdwin::get_last_error() == qdwin::WSAEWOULDBLOCK) return 0;
      fprintf(stderr, "ReadSock(): accept() error, \"%s\"\n", strerror(errno));
      return 0;
    }
    // A full list gives the longest waiter's place to the newcomer: a
    // client that sends its request at once is served even while silent
    // connections fill the list.
    if (st.waiting.size() >= static_cast<size_t>(kAgentMaxWaiting)) {
      printf("ReadMessage(): %d connections wait, closing the oldest.\n", kAgentMaxWaiting);
      close_waiting(0);
    }
    waiting_connection* w = new waiting_connection;
    w->s = c;
    w->got = 0;
    w->since = wyrsagent_os().monotonic_ms();
    memset(w->buffer, 0, sizeof w->buffer);
    st.waiting.push_back(w);
  }
}

int DispatchMessage(const unsigned char* request) {
  char copy[kAgentTextSize];
  // The text follows the authenticator and may fill all of its bytes without a terminator, hence
  // the copy with a zero set behind it.
  memcpy(copy, request + kAuthenticatorSize, kAgentMaxText);
  copy[kAgentMaxText] = 0;
  char* words[kAgentWords];
  int argc = 0;
  if (SplitArguments(copy, &argc, words, kAgentWords) != 0) {
    errno = EINVAL;
    return -1;
  }
  // Also serves an empty request, for which no word can be looked up.
  AgentMessageHandler handler = UnknownMessage;
  message_entry* m = state().messages;
  for (int i = 0; argc > 0 && m && i < kAgentTableSize; ++i) {
    if (m[i].word && strcmp(m[i].word, words[0]) == 0) {  // free entries are skipped
      handler = m[i].handler;
      break;
    }
  }
  const int rc = handler(argc, words);
  if (rc < 0) {
    // Saved around the log line, because agent_process_request puts this errno into the reply.
    const int e = errno;
    fprintf(stderr, "Message callback \"%s\" returned an error: %s\n", argc > 0 ? words[0] : "",
            strerror(e));
    errno = e;
  }
  return rc;
}

int UnknownMessage(int argc, char** argv) {
  if (argc < 1) {
    // Sends nothing itself: the -1 and EFAULT travel back and go out with the default reply.
    errno = EFAULT;
    return -1;
  }
  std::string line = std::string("Unknown message received: \"") + argv[0];
  for (int i = 1; i < argc; ++i) line += std::string(" ") + argv[i];
  line += "\"\n";
  fputs(line.c_str(), stderr);
  // Answers here and then returns 0, so DispatchMessage does not log the request as a failed
  // callback too.
  SendAgentReply(-1, EINVAL, "Unknown message.");
  return 0;
}

// ---- tables ------------------------------------------------------------------------

int AddMessageCallback(const char* word, AgentMessageHandler handler) {
  agent_state& st = state();
  if (!word || !*word || !handler) {
    errno = EINVAL;
    return -1;
  }
  if (!st.messages) {
    errno = ENOENT;
    return -1;
  }
  // An entry with the same word is replaced; only when there is none does the first free one get
  // used, so a word never appears twice.
  message_entry* e = nullptr;
  for (int i = 0; i < kAgentTableSize && !e; ++i)
    if (st.messages[i].word && strcmp(st.messages[i].word, word) == 0) e = &st.messages[i];
  for (int i = 0; i < kAgentTableSize && !e; ++i)
    if (!st.messages[i].word) e = &st.messages[i];
  if (!e) {
    errno = ENOENT;
    return -1;
  }
  // Copied before the old word is freed, so running out of memory leaves the entry as it was.
  char* copy = copy_text(word);
  if (!copy) return -1;
  if (!e->word) ++st.message_count;
  free(e->word);
  e->word = copy;
  e->handler = handler;
  return 0;
}

int RemoveMessageCallback(const char* word) {
  agent_state& st = state();
  for (int i = 0; word && st.messages && i < kAgentTableSize; ++i) {
    if (st.messages[i].word && strcmp(st.messages[i].word, word) == 0) {
      free(st.messages[i].word);
      st.messages[i] = message_entry();
      --st.message_count;
      return 0;
    }
  }
  errno = ENOENT;
  return -1;
}

int AddFileCallback(const char* name, qdwin::socket_t s, int events, AgentFileHandler handler) {
  agent_state& st = state();
  if (!events || !handler || s < 0) {
    errno = EINVAL;
    return -1;
  }
  // The key is the socket and not the name: adding the same socket again replaces its events and
  // handler.
  file_entry* e = nullptr;
  for (int i = 0; st.files && i < kAgentTableSize && !e; ++i)
    if (st.files[i].s == s) e = &st.files[i];
  for (int i = 0; st.files && i < kAgentTableSize && !e; ++i)
    if (st.files[i].s == qdwin::INVALID_SOCKET) e = &st.files[i];
  if (!e) {
    errno = ENOENT;
    return -1;
  }
  char* copy = copy_text(name);
  if (!copy) return -1;
  free(e->name);
  e->name = copy;
  e->s = s;
  e->events = events;
  e->handler = handler;
  RebuildFdSets();
  // A poll in progress still has the old sockets, so it must return before the change can take
  // effect.
  wake_loop();
  return 0;
}

int RemoveFileCallback(qdwin::socket_t s) {
  agent_state& st = state();
  for (int i = 0; st.files && i < kAgentTableSize; ++i) {
    // Free entries hold INVALID_SOCKET, so without the second test that value would match one of
    // them. The socket itself is not closed.
    if (st.files[i].s == s && s != qdwin::INVALID_SOCKET) {
      free(st.files[i].name);
      st.files[i] = file_entry();
      RebuildFdSets();
      wake_loop();
      return 0;
    }
  }
  errno = ENOENT;
  return -1;
}

// Must follow each change to the file table; without a table the three sets are simply left empty.
void RebuildFdSets() {
  agent_state& st = state();
  qdwin::set_clear(&st.read_set);
  qdwin::set_clear(&st.write_set);
  qdwin::set_clear(&st.error_set);
  for (int i = 0; st.files && i < kAgentTableSize; ++i) {
    const file_entry& f = st.files[i];
    if (f.s == qdwin::INVALID_SOCKET) continue;
    if (f.events & AGENT_READABLE) qdwin::set_add(&st.read_set, f.s);
    if (f.events & AGENT_WRITABLE) qdwin::set_add(&st.write_set, f.s);
    if (f.events & AGENT_ERROR) qdwin::set_add(&st.error_set, f.s);
  }
}

int AddTimer(const char* name, long period_ms, const timeval* first_firing,
             AgentTimerHandler handler, void* user_data) {
  if (!name || !*name || !handler || period_ms < 0) {
    errno = EINVAL;
    return -1;
  }
  // A live timer of the same name is rescheduled in place; otherwise a free entry is taken.
  timer_entry* t = find_timer(name);
  if (!t) t = free_timer();
  if (!t) {
    errno = ENOSPC;
    return -1;
  }
  const long seconds = first_firing ? first_firing->tv_sec : 0;
  if (DebugFlag(4, 40)) {
    printf("time_to_first_firing->tv_sec %ld\n", seconds);
    printf("time_to_first_firing->tv_usec %ld\n", first_firing ? static_cast<long>(first_firing->tv_usec) : 0L);
  }
  char* copy = copy_text(name);
  if (!copy) return -1;
  free(t->name);
  // A replaced entry takes the new schedule whole: the old one never fires.
  t->name = copy;
  t->due_time = static_cast<int64_t>(seconds) * -10000000;
  t->period = period_ms;
  t->handler = handler;
  t->user_data = user_data;
  t->oneshot = period_ms == 0;
  const long micros = first_firing ? static_cast<long>(first_firing->tv_usec) : 0L;
  // {1 s, 500000 us} fires 1500 ms from now and the rest below a millisecond is cut off. With no
  // first_firing the timer is due at once, periodic or not.
  t->next_ms = wyrsagent_os().monotonic_ms() + static_cast<int64_t>(seconds) * 1000 + micros / 1000;
  wake_loop();
  return 0;
}

int DeleteTimer(const char* name) {
  timer_entry* t = find_timer(name);
  if (!t) {
    errno = ENOENT;
    return -1;
  }
  return delete_timer(t);
}

// Deletes the first timer with this handler only; others that share it stay.
int DeleteTimerByFunction(AgentTimerHandler handler) {
  timer_entry* t = state().timers;
  for (int i = 0; t && handler && i < kAgentTableSize; ++i)
    if (t[i].handler == handler) return delete_timer(&t[i]);
  errno = ENOENT;
  return -1;
}

int CountTimers() {
  int n = 0;
  timer_entry* t = state().timers;
  for (int i = 0; t && i < kAgentTableSize; ++i) n += t[i].handler != nullptr;
  return n;
}

void ExecReadyTimers(const char* name) {
  if (DebugFlag(4, 40)) printf("callback function = %s\n", name);
  timer_entry* t = find_timer(name);
  if (!t) return;
  // Copied beforehand: the handler may delete or replace its own entry, so t is not used after the
  // call until it has been looked up again.
  const bool oneshot = t->oneshot;
  if (t->handler(t->user_data) < 0)
    fprintf(stderr, "Timer function \"%s\" returned an error: %s\n", name, strerror(errno));
  if (!oneshot) return;
  if (DebugFlag(4, 40)) printf("ExecReadyTimers(): timer \"%s\" is a oneshot.\n", name);
  // The handler may have deleted it or added a new timer of that name.
  t = find_timer(name);
  // A timer the handler added again under the same name with a later time is not due yet, or is
  // periodic, and so survives.
  if (t && t->oneshot && t->next_ms <= wyrsagent_os().monotonic_ms()) delete_timer(t);
}

void PrintMessageCallbacks(FILE* out) {
  fprintf(out, "****Contents of Message Callback Table (%d entries)****\n\n", kAgentTableSize);
  fprintf(out, "%-30s %-15s\n\n", "IDENT", "FUN_ADDR");
  for (int i = 0; state().messages && i < kAgentTableSize; ++i) {
    const message_entry& m = state().messages[i];
    if (m.word)
      fprintf(out, "%-30s 0x%-13lx\n", m.word,
              static_cast<unsigned long>(reinterpret_cast<uintptr_t>(m.handler)));
  }
  fprintf(out, "\n");
}

void PrintFileCallbacks(FILE* out) {
  fprintf(out, "****Contents of File Callback Table (%d entries)****\n\n", kAgentTableSize);
  fprintf(out, "%-30s %-10s %-15s\n\n", "IDENT", "FD", "FUN_ADDR");
  for (int i = 0; state().files && i < kAgentTableSize; ++i) {
    const file_entry& f = state().files[i];
    if (f.s != qdwin::INVALID_SOCKET)
      fprintf(out, "%-30s %-10d 0x%-13lx\n", f.name ? f.name : "", f.s,
              static_cast<unsigned long>(reinterpret_cast<uintptr_t>(f.handler)));
  }
  fprintf(out, "\n");
}

void PrintTimers(FILE* out) {
  timer_entry* t = state().timers;
  if (DebugFlag(4, 80))
    fprintf(out, "Timer table starting address: 0x%8.8lx\n",
            static_cast<unsigned long>(reinterpret_cast<uintptr_t>(t)));
  fprintf(out, "****Contents of Timer Table (%d entries)****\n\n", kAgentTableSize);
  fprintf(out, "%-30s %-8s %-8s %-8s %-8s %-15s\n\n", "IDENT", "NEXT_SEC", "NEXT_USEC", "INT_SEC",
          "INT_USEC", "FUN_ADDR");
  for (int i = 0; t && i < kAgentTableSize; ++i) {
    if (!t[i].handler) continue;
    if (DebugFlag(4, 80))
      fprintf(out, "curentry: 0x%8.8lx\n", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(&t[i])));
    const uint64_t due = static_cast<uint64_t>(t[i].due_time);
    fprintf(out, "%-30s %-8d %-8d %-8d %-8d 0x%-13lx\n", t[i].name, static_cast<int>(due >> 32),
            static_cast<int>(due & 0xFFFFFFFFu), static_cast<int>(t[i].period),
            static_cast<int>(reinterpret_cast<uintptr_t>(t[i].handler)),
            static_cast<unsigned long>(reinterpret_cast<uintptr_t>(t[i].name)));
  }
  fprintf(out, "\n");
}

// ---- replies -----------------------------------------------------------------------

int SendAgentReply(int rc, int error, const char* text) {
  agent_state& st = state();
  // Set even when the reply fails or there is no connection, so the default reply is not tried
  // afterwards.
  st.answered = true;
  if (st.current == qdwin::INVALID_SOCKET) {
    errno = EINVAL;
    return -1;
  }
  const qdwin::socket_t s = st.current;
  // Cleared before sending, because send_reply closes the socket; a second reply then fails with
  // EINVAL and does not write to a closed descriptor.
  st.current = qdwin::INVALID_SOCKET;
  return send_reply(s, rc, error, text);
}

// Moves the connection from the current request to the map and gives a token above 0 for it. No
// time-out applies there: the connection stays open until SendDeferredAgentReply is called with
// the token.
int DeferAgentReply() {
  agent_state& st = state();
  if (st.current == qdwin::INVALID_SOCKET) {
    errno = EINVAL;
    return -1;
  }
  std::lock_guard<std::mutex> hold(g_deferred_lock);
  // The connection is still current at this point, so the handler can answer it directly.
  if (g_next_token == 0x7FFFFFFF) {  // every token handed out: none is reused
    errno = ENOSPC;
    return -1;
  }
  const int token = g_next_token++;
  g_deferred.emplace(token, st.current);
  st.current = qdwin::INVALID_SOCKET;
  st.answered = true;
  return token;
}

int SendDeferredAgentReply(int token, int rc, int error, const char* text) {
  qdwin::socket_t s = qdwin::INVALID_SOCKET;
  {
    // Held for the lookup only; the send happens outside, so a slow client does not hold up other
    // threads' replies.
    std::lock_guard<std::mutex> hold(g_deferred_lock);
    auto it = g_deferred.find(token);
    if (it == g_deferred.end()) {
      errno = EINVAL;
      return -1;
    }
    s = it->second;
    // A token works once: a second call with it finds nothing and fails with EINVAL.
    g_deferred.erase(it);
  }
  return send_reply(s, rc, error, text);
}
