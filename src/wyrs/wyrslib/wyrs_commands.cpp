// wyrs_commands: the engine's agent commands.
//
// Every handler runs on the agent main-loop thread, one request at a time,
// and answers exactly once: a reply of (result code, errno, text) that is
// also traced at "wyrs_commands:<handler>", or, for sync and deferredevent,
// a deferred reply from the sync thread or the action that handles the
// event.  A usage error answers (-1, 22, the usage text) and writes the text
// to standard error (time-stamped) and the trace.  A handler returns 0 when
// it answered success, -1 otherwise.
//
// Paths named by requests stay inside the node: load checks its file (the
// loader), statetrace opens only a file of the instance directory (relative
// names: its trace directory), created 0600, never through a link.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "qdwin/node.h"
#include "wyrs_engine.h"
#include "wyrs_sync.h"

namespace {

// Put before the handler's name to form the place shown in the trace, as in
// "wyrs_commands:SM_cmdSync".
constexpr const char* kModule = "wyrs_commands:";

// The reply of one request: the request being served (token 0), a kept
// connection (token) once the answer was deferred, or none (-1: answered
// already).
struct reply_to {
  const char* handler;
  int token = 0;

  // The implicit this counts as argument 1 for the attribute, so the format is argument 4 and its
  // values start at 5.
  int send(int rc, int error, const char* format, ...) __attribute__((format(printf, 4, 5)));
};

// Formats once, traces the text, then picks the way out by token; with a negative token only the
// trace is written. The result is made for a handler to return directly: 0 for rc 0, else -1, so a
// positive rc also gives -1. Text beyond kAgentTextSize - 1 characters is cut.
int reply_to::send(int rc, int error, const char* format, ...) {
  char text[kAgentTextSize];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  SmTrace((std::string(kModule) + handler).c_str(), "%s", text);
  if (token > 0)
    SendDeferredAgentReply(token, rc, error, text);
  else if (token == 0)
    SendAgentReply(rc, error, text);
  return rc == 0 ? 0 : -1;
}

// Fills the command word argv[0] into the format's one %s. It answers the request being served and
// not a kept connection, so it must be called before DeferAgentReply.
int usage(const char* handler, char** argv, const char* format) {
  char text[kAgentTextSize];
  snprintf(text, sizeof text, format, argv[0]);
  LogMessage(stderr, "%s", text);
  SmTrace((std::string(kModule) + handler).c_str(), "%s", text);
  SendAgentReply(-1, EINVAL, text);
  return -1;
}

// Options from the second word; '?' for a bad one.
void start_options() {
  // The parser's position is global and still holds the value left by the previous request, so
  // every handler with options must reset it before its first AgentGetOpt.
  AgentOptind = 1;
  AgentOpterr = 0;
}

// A decimal number of a whole word, else false.
bool number(const char* word, int* value) {
  if (!word || !*word) return false;
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an old value would make a
  // good number fail.
  errno = 0;
  const long v = strtol(word, &end, 10);
  // The range test is needed where long is wider than int: 3000000000 then parses without an error
  // but does not fit, and is refused instead of wrapping. On refusal *value keeps the caller's
  // default.
  if (*end || errno || v < INT_MIN || v > INT_MAX) return false;
  *value = static_cast<int>(v);
  return true;
}

// Call it right after the failed lookup, since it reports the errno left there. ENOENT stands in
// when errno is 0, so that a failure is not answered with error 0.
int not_found(reply_to& r, const char* name) {
  const int e = errno ? errno : ENOENT;
  return r.send(-1, e, "State machine \"%s\" does not exist.", name);
}

// The words of argv from first joined with single blanks (quoted when they
// hold blanks), cut to the event data's length.
std::string joined_words(int argc, char** argv, int first) {
  std::string joined;
  for (int i = first; i < argc; ++i) {
    const char* w = argv[i] ? argv[i] : "";
    if (i > first) joined += ' ';
    // A word with blanks gets its quotes back, so that its bounds survive the joining: the words a
    // and b c become a "b c".
    const bool quote = strpbrk(w, " \t\r\n") != nullptr;
    if (quote) joined += '"';
    joined += w;
    if (quote) joined += '"';
  }
  if (joined.size() > static_cast<size_t>(kSmDataMax)) joined.resize(kSmDataMax);
  return joined;
}

// Puts the event for component (a machine or _ALL_).  With answer on, the
// put's outcome is answered; unknown machines are answered either way.
int DoEvent(reply_to& r, const char* ident, const char* event, const char* component,
            const char* data, int priority, int delay, int purgeable, bool answer) {
  int rc;
  if (strcmp(component, kSmAll) == 0) {
    rc = PutEventAll(ident, event, data, priority, delay, purgeable);
  } else {
    SmMachine* m = FindMachine(component);
    if (!m) {
      // Saved before the trace call, which may change errno.
      const int e = errno ? errno : ENOENT;
      SmTrace("wyrs_commands:DoEvent", "%s: Unknown state machine.", component);
      return r.send(-1, e, "%s: Unknown state machine.\n", component);
    }
    rc = SM_EVQPutEvent(m, ident, event, data, priority, delay, purgeable);
  }
  // Without answer the raw result goes back. Nonzero can then mean an unknown machine, already
  // answered through r, or a failed put, not answered yet; the caller has to tell the two apart.
  if (!answer) return rc;
  if (rc != 0) return r.send(-1, errno, "Event queueing error.");
  return r.send(0, 0, "Event queued.");
}

// ---- load and trace ------------------------------------------------------------------

int SM_cmdLoadMachine(int argc, char** argv) {
  reply_to r{"SM_cmdLoadMachine"};
  const char* name = nullptr;
  start_options();
  for (int c; (c = AgentGetOpt(argc, argv, "n:")) != -1;) {
    if (c != 'n') return usage(r.handler, argv, "Usage: %s [-p {YES,NO}] loadfilepath\n");
    name = AgentOptarg;
  }
  if (AgentOptind >= argc) return usage(r.handler, argv, "Usage: %s [-p {YES,NO}] loadfilepath\n");
  const char* path = argv[AgentOptind];
  printf("Loading SMDL file: \"%s\"\n", path);
  SmTrace("wyrs_commands:SM_cmdLoadMachine", "Loading SMDL file: \"%s\"", path);
  // Cleared so that a failure for which the loader sets no errno is answered with EINVAL and not
  // with a leftover value.
  errno = 0;
  if (SM_LoadStateMachine(path, name) != 0)
    return r.send(-1, errno ? errno : EINVAL, "State machine load failed.");
  return r.send(0, 0, "State machine loaded.");
}

// Opens a state trace file of the instance directory: relative names are
// taken from its trace directory; the file is made 0600 and never opened
// through a link.  The stream, or null with errno.
FILE* open_state_trace(const char* name) {
  const std::string instance = qdwin::instance_dir();
  std::string path = name;
  // An empty name is refused before the first character is looked at; with the trace directory put
  // in front it would name the directory itself.
  if (path.empty()) {
    errno = ENOENT;
    return nullptr;
  }
  if (path[0] != '/') {
    const std::string trc = instance + "/trc";
    // The result is not checked because the directory usually exists already; if it could not be
    // made, realpath fails below and reports the error.
    mkdir(trc.c_str(), 0700);
    path = trc + "/" + path;
  }
  // A slash is always found, since the path is either absolute or was just given the trace
  // directory as its prefix.
  const size_t slash = path.rfind('/');
  // For a file directly under the root the part before the slash would be empty, so the root is
  // named explicitly.
  const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
  char real_dir[PATH_MAX], real_instance[PATH_MAX];
  // Only the directory is resolved, because the file may not exist yet. Links and ".." in the
  // directory part are gone afterwards, so the prefix test below compares real places.
  if (!realpath(dir.c_str(), real_dir)) return nullptr;
  if (!realpath(instance.c_str(), real_instance)) return nullptr;
  // The closing slash keeps a sibling from matching: with the instance /a/node, the file
  // /a/node2/x does not start with "/a/node/".
  const std::string inside = std::string(real_instance) + "/";
  const std::string file = std::string(real_dir) + path.substr(slash);
  // The last component was appended unresolved, so ".." there would pass the prefix test and still
  // lead upwards; an empty one would name no file. Both are refused like a path outside the
  // instance.
  if (file.compare(0, inside.size(), inside) != 0 || path.substr(slash + 1).empty() ||
      path.substr(slash + 1) == "..") {
    errno = EACCES;
    return nullptr;
  }
  // O_NOFOLLOW covers only the last component, which is enough because the directory was resolved
  // above. The mode applies only when the file is created; an existing file is appended to and
  // keeps its mode.
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  struct stat st;
  // The check is made on the open descriptor, so it concerns the very file that will be written.
  // Devices, pipes and other special files are refused.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    errno = EACCES;
    return nullptr;
  }
  FILE* f = fdopen(fd, "a");
  if (!f) {
    // Keeps the error of fdopen, which close could overwrite. Until fdopen succeeds the descriptor
    // must be closed here; after that it belongs to the stream.
    const int e = errno;
    close(fd);
    errno = e;
    return nullptr;
  }
  // Without buffering each write reaches the file at once, so the trace can be read while it
  // grows.
  setvbuf(f, nullptr, _IONBF, 0);
  return f;
}

int SM_cmdStateTrace(int argc, char** argv) {
  reply_to r{"SM_cmdStateTrace"};
  if (argc < 2) return usage(r.handler, argv, "Usage: %s outfilepath\n");
  FILE* f = open_state_trace(argv[1]);
  if (!f) {
    // Saved before printf, which may change errno; the same value serves both the message and the
    // reply.
    const int e = errno;
    printf("Cannot open SM trace file \"%s\": %s\n", argv[1], strerror(e));
    return r.send(-1, e, "Cannot open SM trace file \"%s\": %s", argv[1], strerror(e));
  }
  SmSetStateTrace(f);
  printf("State machine trace file: \"%s\"\n", argv[1]);
  return r.send(0, 0, "State machine trace file: \"%s\"", argv[1]);
}

int SM_cmdStopStateTrace(int argc, char** argv) {
  reply_to r{"SM_cmdStopStateTrace"};
  if (argc > 1) return usage(r.handler, argv, "Usage: %s outfilepath\n");
  // A null stream switches the trace off; a false result is taken to mean that none was active,
  // and is answered with ENOENT.
  if (!SmSetStateTrace(nullptr)) {
    printf("State machine trace not active.\n");
    return r.send(-1, ENOENT, "State machine trace not active.");
  }
  printf("State machine trace file closed.\n");
  return r.send(0, 0, "State machine trace file closed.");
}

// ---- dumps and lists --------------------------------------------------------------------

int SM_cmdDumpSM(int argc, char** argv) {
  reply_to r{"SM_cmdDumpSM"};
  static const char kUsage[] = "Usage: %s [-atvlgscE] smname\n";
  // The letters add up, so "-t -v" asks for threads and states together. With no letter the flags
  // stay 0, which is turned into SM_DUMP_ALL at the dump.
  int flags = 0;
  start_options();
  for (int c; (c = AgentGetOpt(argc, argv, "atvlgmscE")) != -1;) {
    switch (c) {
      case 'a': flags |= SM_DUMP_ALL; break;
      case 't': flags |= SM_DUMP_THREAD; break;
      case 'v': flags |= SM_DUMP_STATES; break;
      case 'l': flags |= SM_DUMP_LIBRARIES; break;
      case 'g': flags |= SM_DUMP_GROUPS; break;
      case 's': flags |= SM_DUMP_TABLE; break;
      case 'E': flags |= SM_DUMP_EVENTS; break;
      case 'c': flags |= SM_DUMP_CONTEXT; break;
      case 'm': flags |= SM_DUMP_STATUS; break;
      default: return usage(r.handler, argv, kUsage);
    }
  }
  if (AgentOptind >= argc) return usage(r.handler, argv, kUsage);
  const char* name = argv[AgentOptind];
  SmMachine* m = FindMachine(name);
  if (!m) return not_found(r, name);
  DumpMachine(m, flags ? flags : SM_DUMP_ALL);
  return r.send(0, 0, "State machine \"%s\" dumped.", name);
}

int SM_cmdDumpEvents(int argc, char** argv) {
  reply_to r{"SM_cmdDumpEvents"};
  if (argc < 2) return usage(r.handler, argv, "Usage: %s smname\n");
  SmMachine* m = FindMachine(argv[1]);
  if (!m) return not_found(r, argv[1]);
  DumpEventQueue(m);
  return r.send(0, 0, "Event queue for \"%s\" dumped.", argv[1]);
}

int SM_cmdDumpDelayedEvents(int, char**) {
  DumpDelayedEvents();
  SendAgentReply(0, 0, "Delayed events dumped.");
  return 0;
}

int SM_cmdListSMs(int argc, char** argv) {
  reply_to r{"SM_cmdListSMs"};
  if (argc > 1) return usage(r.handler, argv, "Usage: %s\n");
  // The names go to standard output, one line per machine with its slot; the reply only confirms
  // that they were written.
  for (const auto& [slot, m] : SmMachines()) printf("%d: \"%s\"\n", slot, m->name);
  return r.send(0, 0, "State machine names written to service trace file.");
}

// ---- states and counters -----------------------------------------------------------------

// The current state of a machine for getstate/getmajor; answers when none.
SmState* current_state_of(reply_to& r, const char* name) {
  SmMachine* m = FindMachine(name);
  SmState* s = m ? m->current_state.load() : nullptr;
  // Null has two causes that share one text and differ in the error number: EINVAL if the machine
  // exists but has no current state, otherwise the lookup's errno or ENOENT. After a null the
  // caller must not answer again.
  if (!s) r.send(-1, m ? EINVAL : (errno ? errno : ENOENT), "Machine \"%s\" does not exist.", name);
  return s;
}

int SM_cmdGetState(int argc, char** argv) {
  reply_to r{"SM_cmdGetState"};
  if (argc < 2) return usage(r.handler, argv, "Usage: %s machinename\n");
  SmState* s = current_state_of(r, argv[1]);
  return s ? r.send(0, 0, "%s", s->name) : -1;
}

int SM_cmdGetMajorState(int argc, char** argv) {
  reply_to r{"SM_cmdGetMajorState"};
  if (argc < 2) return usage(r.handler, argv, "Usage: %s machinename\n");
  SmState* s = current_state_of(r, argv[1]);
  if (!s) return -1;
  // A state without a major state is answered as "[NONE]", so that the reply text is not empty.
  return r.send(0, 0, "%s", s->major_state[0] ? s->major_state : "[NONE]");
}

// The named state of the named machine; answers when either is missing.
SmState* state_of(reply_to& r, const char* machine, const char* state) {
  SmMachine* m = FindMachine(machine);
  // The state is looked up only if the machine was found; errno then comes from whichever lookup
  // failed, and one text covers both cases.
  SmState* s = m ? FindState(m, state) : nullptr;
  if (!s)
    r.send(-1, errno ? errno : ENOENT, "Either machine \"%s\" or state \"%s\" does not exist.",
           machine, state);
  return s;
}

int SM_cmdGetStateCount(int argc, char** argv) {
  reply_to r{"SM_cmdGetStateCount"};
  if (argc < 3) return usage(r.handler, argv, "Usage: %s machinename state\n");
  SmState* s = state_of(r, argv[1], argv[2]);
  return s ? r.send(0, 0, "%d", s->entry_count.load()) : -1;
}

int SM_cmdSetStatecount(int argc, char** argv) {
  reply_to r{"SM_cmdSetStatecount"};
  if (argc < 4) return usage(r.handler, argv, "Usage: %s machinename state count\n");
  SmState* s = state_of(r, argv[1], argv[2]);
  if (!s) return -1;
  s->entry_count = atoi(argv[3]);
  return r.send(0, 0, "Entry count for machine \"%s\", state \"%s\" set to %d.", argv[1], argv[2],
                s->entry_count.load());
}

int SM_cmdSetStateMaxEntry(int argc, char** argv) {
  reply_to r{"SM_cmdSetStateMaxEntry"};
  if (argc < 4) return usage(r.handler, argv, "Usage: %s machinename state maxentry\n");
  SmState* s = state_of(r, argv[1], argv[2]);
  if (!s) return -1;
  s->max_entries = atoi(argv[3]);
  return r.send(0, 0, "MaxEntry count for machine \"%s\", state \"%s\" set to %d.", argv[1],
                argv[2], s->max_entries.load());
}

// ---- machine control -----------------------------------------------------------------------

// The machine named by the one word of a machine command; answers when not.
SmMachine* machine_arg(reply_to& r, int argc, char** argv) {
  // Both failures are answered here, by usage or not_found, so a handler that gets null just
  // returns -1; a second send would answer the request twice.
  if (argc < 2) {
    usage(r.handler, argv, "Usage: %s machinename\n");
    return nullptr;
  }
  SmMachine* m = FindMachine(argv[1]);
  if (!m) not_found(r, argv[1]);
  return m;
}

int SM_cmdPurgeQueue(int argc, char** argv) {
  reply_to r{"SM_cmdPurgeQueue"};
  SmMachine* m = machine_arg(r, argc, argv);
  // The reply text is the bare number returned by PurgeEventQueue, with no words around it.
  return m ? r.send(0, 0, "%d", PurgeEventQueue(m)) : -1;
}

int SM_cmdKillAction(int argc, char** argv) {
  reply_to r{"SM_cmdKillAction"};
  SmMachine* m = machine_arg(r, argc, argv);
  if (!m) return -1;
  SM_KillAction(m);
  return r.send(0, 0, "Action killed.");
}

int SM_cmdPause(int argc, char** argv) {
  reply_to r{"SM_cmdPause"};
  SmMachine* m = machine_arg(r, argc, argv);
  if (!m) return -1;
  if (SM_PauseMachine(m) != 0) return r.send(-1, EINVAL, "Machine not running - cannot pause.");
  return r.send(0, 0, "Machine paused.");
}

int SM_cmdResume(int argc, char** argv) {
  reply_to r{"SM_cmdResume"};
  SmMachine* m = machine_arg(r, argc, argv);
  if (!m) return -1;
  if (SM_ResumeMachine(m) != 0) return r.send(-1, EINVAL, "Machine not paused - cannot resume.");
  return r.send(0, 0, "Machine resumed.");
}

int SM_cmdStop(int argc, char** argv) {
  reply_to r{"SM_cmdStop"};
  SmMachine* m = machine_arg(r, argc, argv);
  if (!m) return -1;
  // Tested before the put, so that a stopped machine gets a clear refusal instead of one more
  // queued event.
  if (m->status.load() == SM_STOPPED)
    return r.send(-1, EINVAL, "Machine already stopped - cannot stop.");
  // The stop is an ordinary event at priority 100 without delay, put as not purgeable, whereas
  // SM_cmdStart puts its event as purgeable. The success reply means that the event is queued, not
  // that the machine has stopped.
  if (SM_EVQPutEvent(m, nullptr, kSmStop, nullptr, 100, 0, 0) != 0)
    return r.send(-1, errno, "Machine stop error.");
  return r.send(0, 0, "Machine stop signaled.");
}

int SM_cmdStart(int argc, char** argv) {
  reply_to r{"SM_cmdStart"};
  SmMachine* m = machine_arg(r, argc, argv);
  if (!m) return -1;
  // The opposite test to SM_cmdStop: paused and running machines are both refused, and a paused
  // one is continued with SM_cmdResume.
  if (m->status.load() != SM_STOPPED)
    return r.send(-1, EINVAL, "Machine not stopped - cannot start.");
  if (SM_EVQPutEvent(m, nullptr, kSmStart, nullptr, 100, 0, 1) != 0)
    return r.send(-1, errno, "Machine start error.");
  return r.send(0, 0, "Machine start signaled.");
}

int SM_cmdUnload(int argc, char** argv) {
  reply_to r{"SM_cmdUnload"};
  static const char kUsage[] = "Usage: %s [-f] machinename\n";
  bool force = false;
  start_options();
  for (int c; (c = AgentGetOpt(argc, argv, "f")) != -1;) {
    if (c != 'f') return usage(r.handler, argv, kUsage);
    force = true;
  }
  if (AgentOptind >= argc) return usage(r.handler, argv, kUsage);
  const char* name = argv[AgentOptind];
  SmMachine* m = FindMachine(name);
  if (!m) return not_found(r, name);
  // Read once, so that both comparisons below judge the same value even if the machine changes
  // state meanwhile.
  const int status = m->status.load();
  // Idle means stopped, or paused with no action in progress; a paused machine may still have an
  // action running. With -f this test has no effect, but SM_UnloadMachine can still fail.
  const bool idle = status == SM_STOPPED ||
                    (status == SM_PAUSED && SmCurrentActionStatus(m) == SM_ACTION_INACTIVE);
  if (!force && !idle) return r.send(-1, EINVAL, "Cannot unload machine.");
  if (SM_UnloadMachine(m) != 0) return r.send(-1, errno, "Cannot unload machine.");
  return r.send(0, 0, "Machine unloaded.");
}

// ---- sync --------------------------------------------------------------------------------

// A sync command's thread: waits and answers on the kept connection.
struct sync_job {
  // Belongs to the thread once it has started; sync_thread frees the list and then the job.
  SmSyncList* list;
  int timeout;
  int interval;
  // The kept connection from DeferAgentReply, on which the thread sends its one answer.
  int token;
};

uint32_t sync_thread(void* argument) {
  sync_job* job = static_cast<sync_job*>(argument);
  // Holds this thread until the wait ends, which is why the command does not call it on the
  // agent's main loop.
  const int left = SyncAll(job->list, job->timeout, job->interval);
  reply_to r{"SM_cmdSync", job->token};
  if (left < 0) {
    r.send(-1, errno, "Synchronization error");
  } else if (left == 0) {
    r.send(0, 0, "%s", "");
  } else {
    // The result code is the number of entries left and the text is their names. If two of three
    // machines are not in their state, the answer has code 2, error 0 and two names.
    std::string names = SyncUnsynchronizedNames(job->list);
    if (names.size() >= static_cast<size_t>(kAgentTextSize)) names.resize(kAgentTextSize - 1);
    r.send(left, 0, "%s", names.c_str());
  }
  // Freed only now, because the names above are read from the list.
  SyncFreeList(job->list);
  delete job;
  return 0;
}

int SM_cmdSync(int argc, char** argv) {
  reply_to r{"SM_cmdSync"};
  static const char kUsage[] =
      "Usage: %s [-i interval] [-t timeout] machinename:state [machinename:state]...\n";
  int interval = 0, timeout = 0;
  start_options();
  for (int c; (c = AgentGetOpt(argc, argv, "i:t:")) != -1;) {
    int* target = c == 'i' ? &interval : c == 't' ? &timeout : nullptr;
    if (!target || !number(AgentOptarg, target)) return usage(r.handler, argv, kUsage);
  }
  if (AgentOptind >= argc) return usage(r.handler, argv, kUsage);
  SmSyncList* list = SyncNewList();
  if (!list) return r.send(-1, ENOMEM, "Memory allocation error.");
  // All words are checked before the reply is deferred, so a bad one can still be answered on the
  // request itself.
  for (int i = AgentOptind; i < argc; ++i) {
    std::string failed;
    if (SyncAddWord(list, argv[i], &failed) != 0) {
      const int e = errno;
      LogMessage(stderr, "Sync entry build error for \"%s\"\n", failed.c_str());
      SyncFreeList(list);
      return r.send(-1, e, "Sync entry build error for \"%s\"", failed.c_str());
    }
  }
  // Deferred before the thread exists, because the job must carry the token and the thread may
  // answer at once.
  const int token = DeferAgentReply();
  if (token < 0) {
    SyncFreeList(list);
    return r.send(-1, errno, "Sync failed: Unable to start thread.");
  }
  sync_job* job = new (std::nothrow) sync_job{list, timeout, interval, token};
  qdwin::handle thread =
      job ? qdwin::create_thread(0, sync_thread, job, nullptr) : nullptr;
  if (!thread) {
    // Without a thread nobody else owns the job or the list, so both are freed here. Deleting a
    // null job does nothing.
    const int e = job ? EAGAIN : ENOMEM;
    delete job;
    SyncFreeList(list);
    // r still has token 0 and would answer the current request; after the deferral the answer has
    // to go to the kept connection.
    reply_to kept{"SM_cmdSync", token};
    return kept.send(-1, e, "Sync failed: Unable to start thread.");
  }
  // The thread is not waited for. The 0 below only says that it was started; the outcome is sent
  // by sync_thread.
  qdwin::close_handle(thread);
  return 0;
}

// ---- events ---------------------------------------------------------------------------------

// The options of event and deferredevent.
struct event_options {
  // 0 means that the event is put without delay.
  int delay = 0;
  // Points at the option's argument and is not a copy; null when -I was not given.
  const char* ident = nullptr;
  int priority = 100;
  int purgeable = 1;
  bool reply_id = false;
};

// Parses the options; false on a usage error.
bool parse_event_options(int argc, char** argv, const char* letters, event_options* o) {
  start_options();
  for (int c; (c = AgentGetOpt(argc, argv, letters)) != -1;) {
    switch (c) {
      case 'd':
        // A negative delay is a usage error, while a priority may be any int.
        if (!number(AgentOptarg, &o->delay) || o->delay < 0) return false;
        break;
      case 'I': o->ident = AgentOptarg; break;
      case 'p':
        if (!number(AgentOptarg, &o->priority)) return false;
        break;
      case 'n': o->purgeable = 0; break;
      case 'r': o->reply_id = true; break;
      case 'g': break;
      default: return false;
    }
  }
  // The event and the component are both required; the words after them become the event's data.
  if (argc - AgentOptind < 2) return false;
  // An identifier is accepted only for a delayed event: "-I x" alone, or with "-d 0", is a usage
  // error.
  return !(o->ident && o->delay == 0);
}

int SM_cmdEvent(int argc, char** argv) {
  reply_to r{"SM_cmdEvent"};
  static const char kUsage[] =
      "Usage: %s [-d delay [-I delayident]] [-p priority] [-r] event component\n";
  event_options o;
  if (!parse_event_options(argc, argv, "d:I:p:rng", &o)) return usage(r.handler, argv, kUsage);
  const char* event = argv[AgentOptind];
  const char* component = argv[AgentOptind + 1];
  std::string data = joined_words(argc, argv, AgentOptind + 2);
  printf("%s: Event \"%s\" received.\n", component, event);
  SmTrace("wyrs_commands:SM_cmdEvent", "%s: Event \"%s\" received.", component, event);
  // An undelayed event is put with a null identifier, a delayed one without -I with an empty
  // string.
  const char* ident = o.delay ? (o.ident ? o.ident : "") : nullptr;
  if (!o.reply_id)
    return DoEvent(r, ident, event, component, data.c_str(), o.priority, o.delay, o.purgeable,
                   true);
  // -r: the reply id goes into the data, and the request is still answered
  // at once, which spends the id.  The answer comes before the put, so that
  // no action can answer the id first; only an unknown machine is refused
  // (a put fails only without memory, which is then traced).
  if (strcmp(component, kSmAll) != 0 && !FindMachine(component)) {
    const int e = errno ? errno : ENOENT;
    SmTrace("wyrs_commands:DoEvent", "%s: Unknown state machine.", component);
    return r.send(-1, e, "%s: Unknown state machine.\n", component);
  }
  // From here r answers on the kept connection. If the deferral fails the token is negative, and
  // send then only traces.
  r.token = DeferAgentReply();
  if (r.token < 0) return r.send(-1, errno, "Event queueing error.");
  // The id comes first so that the cut below shortens the words and not the id. Token 7 with the
  // words a b gives "7 a b".
  data = std::to_string(r.token) + " " + data;
  if (data.size() > static_cast<size_t>(kSmDataMax)) data.resize(kSmDataMax);
  r.send(0, 0, "Event queued.");
  // With token -1 a message from DoEvent is only traced. The machine can be gone since the check
  // above, and the request has already been answered.
  reply_to none{"SM_cmdEvent", -1};
  if (DoEvent(none, ident, event, component, data.c_str(), o.priority, o.delay, o.purgeable,
              false) != 0) {
    SmTrace("wyrs_commands:SM_cmdEvent", "Event queueing error.");
    return -1;
  }
  return 0;
}

int SM_cmdDeferredEvent(int argc, char** argv) {
  reply_to r{"SM_cmdDeferredEvent"};
  static const char kUsage[] =
      "Usage: %s [-d delay [-I delayident]] [-p priority] [-r] event component\n";
  event_options o;
  if (!parse_event_options(argc, argv, "d:p:ng", &o)) return usage(r.handler, argv, kUsage);
  const char* event = argv[AgentOptind];
  const char* component = argv[AgentOptind + 1];
  const int token = DeferAgentReply();
  if (token < 0) return r.send(-1, errno, "Event queueing error.");
  // Set before DoEvent, whose answer for an unknown machine must go to the kept connection.
  r.token = token;
  std::string data = std::to_string(token) + " " + joined_words(argc, argv, AgentOptind + 2);
  if (data.size() > static_cast<size_t>(kSmDataMax)) data.resize(kSmDataMax);
  const int rc = DoEvent(r, o.delay ? "" : nullptr, event, component, data.c_str(), o.priority,
                         o.delay, o.purgeable, false);
  // Success sends nothing: the event's data starts with the token, and the connection waits for
  // the reply made with it.
  if (rc == 0) return 0;
  // An unknown machine was answered by DoEvent; a failed put is answered here.
  if (strcmp(component, kSmAll) == 0 || FindMachine(component))
    return r.send(-1, errno, "Event queueing error.");
  return -1;
}

int SM_cmdRMDelayedEvents(int argc, char** argv) {
  reply_to r{"SM_cmdRMDelayedEvents"};
  if (argc < 2) return usage(r.handler, argv, "Usage: %s ident\n");
  // The outcome below is judged by errno, so an old ENOENT must not be mistaken for this call's
  // result.
  errno = 0;
  const int n = RemoveDelayedEvents(argv[1]);
  if (n > 0) return r.send(0, 0, "%d delayed events for id \"%s\" deleted.", n, argv[1]);
  // Finding nothing under the identifier is answered as success, so removing the same events twice
  // does no harm. Other failures, and a result of 0, get the error reply.
  if (n < 0 && errno == ENOENT)
    return r.send(0, 0, "No delayed events for id \"%s\" found in queue.", argv[1]);
  return r.send(-1, errno, "Unable to delete delayed events for id \"%s\".", argv[1]);
}

}  // namespace

// Connects each command word with its handler. A new command needs only a row in the table, as
// long as its handler has the same signature and answers exactly once.
int SM_AddCommands() {
  struct command {
    const char* word;
    AgentMessageHandler handler;
  };
  static const command kCommands[] = {
      {"load", SM_cmdLoadMachine},
      {"statetrace", SM_cmdStateTrace},
      {"stopstatetrace", SM_cmdStopStateTrace},
      {"dumpsm", SM_cmdDumpSM},
      {"dumpevents", SM_cmdDumpEvents},
      {"dumpdelevents", SM_cmdDumpDelayedEvents},
      {"listsms", SM_cmdListSMs},
      {"getstate", SM_cmdGetState},
      {"getmajor", SM_cmdGetMajorState},
      {"getcount", SM_cmdGetStateCount},
      {"setcount", SM_cmdSetStatecount},
      {"setmaxentry", SM_cmdSetStateMaxEntry},
      {"purgequeue", SM_cmdPurgeQueue},
      {"killaction", SM_cmdKillAction},
      {"pause", SM_cmdPause},
      {"resume", SM_cmdResume},
      {"stop", SM_cmdStop},
      {"start", SM_cmdStart},
      {"unload", SM_cmdUnload},
      {"sync", SM_cmdSync},
      {"event", SM_cmdEvent},
      {"deferredevent", SM_cmdDeferredEvent},
      {"rmdelayedevent", SM_cmdRMDelayedEvents},
  };
  // The first registration that fails ends the loop with -1; the words registered before it are
  // not taken back here.
  for (const command& c : kCommands)
    if (AddMessageCallback(c.word, c.handler) != 0) return -1;
  return 0;
}
