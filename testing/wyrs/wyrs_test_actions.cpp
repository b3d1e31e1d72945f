// wyrs_test_actions: the action library of the engine's tests and demo.
//
// Every action writes one line to "<instance>/wyrs_actions.log" when it
// starts ("<action> <machine> <state> <event> \"<data>\" <entry count>
// [words...]") and may leave a line when it ends.  Waits are seconds
// divided by QD_WYRS_TIME_DIVISOR (as the engine's).
//
//   act_ok / act_fail              return 0 / -1
//   act_return EVENT [DATA...]     set the return event (and data), return 0
//   act_sleep S [EVENT]            sleep S seconds; return early once the
//                                  action status is no longer 1 (logs
//                                  "cancelled <status>"); then EVENT
//   act_sleep_ignore S             sleep S seconds whatever the status
//   act_answer                     answer the deferred requester whose id
//                                  begins the event data: "answered <rest>"
//   act_queue EVENT MACHINE [DATA] SM_ACTQueueEvent (logs its result)
//   act_sync T M:S...              SM_ACTSync over the entries, T seconds;
//                                  return event SYNCED or UNSYNCED, data the
//                                  count
//   act_ready                      set_agent_ready()
//   act_send WORDS...              one request to the engine's own agent;
//                                  logs "reply <rc> <errno> <text>"
//   act_terminate CODE             wyrs_terminate(CODE)
//   act_count                      counts its runs (wyrs_test_actions_count),
//                                  nothing else: the benchmark's empty action
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "wyrsagent.h"
#include "wyrsch.h"
#include "wyrsse_action.h"

namespace {

std::string log_path() {
  const char* dir = getenv("QD_INSTANCE_DIR");
  return std::string(dir && *dir ? dir : ".") + "/wyrs_actions.log";
}

void log_line(const std::string& line) {
  const int fd = open(log_path().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string l = line + "\n";
  ssize_t ignored = write(fd, l.data(), l.size());
  (void)ignored;
  close(fd);
}

const char* text_or(const char* s, const char* none) { return s ? s : none; }

// The start line of an action.
void log_start(SmActionContext* ctx) {
  std::string line = text_or(ctx->words ? ctx->words[0] : nullptr, "?");
  line += std::string(" ") + text_or(SM_ACTGetSMName(ctx), "-") + " " +
          text_or(SM_ACTGetCurStateName(ctx), "-") + " " + text_or(SM_ACTGetEventName(ctx), "-") +
          " \"" + text_or(SM_ACTGetEventData(ctx), "") + "\" " +
          std::to_string(SM_ACTGetCurStateEntryCount(ctx)) + " last=" +
          text_or(SM_ACTGetLastStateName(ctx), "[NULL]");
  for (int i = 1; i < SM_ACTGetArgCount(ctx); ++i) line += std::string(" ") + SM_ACTGetArgs(ctx)[i];
  log_line(line);
}

double divisor() {
  const char* d = getenv("QD_WYRS_TIME_DIVISOR");
  const double v = d ? atof(d) : 1.0;
  return v >= 1.0 ? v : 1.0;
}

const char* arg(SmActionContext* ctx, int i) {
  return i < SM_ACTGetArgCount(ctx) ? SM_ACTGetArgs(ctx)[i] : nullptr;
}

std::string join_from(SmActionContext* ctx, int first) {
  std::string s;
  for (int i = first; i < SM_ACTGetArgCount(ctx); ++i) {
    if (!s.empty()) s += ' ';
    s += SM_ACTGetArgs(ctx)[i];
  }
  return s;
}

void sleep_ms(long ms) {
  timespec t{ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&t, nullptr);
}

}  // namespace

extern "C" {

int act_ok(SmActionContext* ctx) {
  log_start(ctx);
  return 0;
}

int act_fail(SmActionContext* ctx) {
  log_start(ctx);
  return -1;
}

int act_return(SmActionContext* ctx) {
  log_start(ctx);
  SM_ACTSetReturnEvent(ctx, arg(ctx, 1));
  const std::string data = join_from(ctx, 2);
  SM_ACTSetReturnData(ctx, data.empty() ? nullptr : data.c_str());
  return 0;
}

int act_sleep(SmActionContext* ctx) {
  log_start(ctx);
  const char* s = arg(ctx, 1);
  const long total = static_cast<long>((s ? atof(s) : 1.0) * 1000.0 / divisor());
  const std::string name = text_or(SM_ACTGetSMName(ctx), "-");
  for (long waited = 0; waited < total; waited += 10) {
    if (SmActionStatus(ctx) != SM_ACTION_RUNNING) {
      log_line("cancelled " + name + " " + std::to_string(SmActionStatus(ctx)));
      return 0;
    }
    sleep_ms(10);
  }
  log_line("slept " + name);
  if (arg(ctx, 2)) SM_ACTSetReturnEvent(ctx, arg(ctx, 2));
  return 0;
}

int act_sleep_ignore(SmActionContext* ctx) {
  log_start(ctx);
  const char* s = arg(ctx, 1);
  sleep_ms(static_cast<long>((s ? atof(s) : 1.0) * 1000.0 / divisor()));
  log_line(std::string("slept ") + text_or(SM_ACTGetSMName(ctx), "-"));
  return 0;
}

int act_answer(SmActionContext* ctx) {
  log_start(ctx);
  const char* data = SM_ACTGetEventData(ctx);
  char* end = nullptr;
  const long id = strtol(data ? data : "", &end, 10);
  while (end && *end == ' ') ++end;
  const std::string text = std::string("answered ") + (end ? end : "");
  const int rc = SM_ACTSendDeferredReply(ctx, static_cast<int>(id), 0, 0, text.c_str());
  log_line("answer " + std::to_string(id) + " " + std::to_string(rc));
  return 0;
}

int act_queue(SmActionContext* ctx) {
  log_start(ctx);
  const std::string data = join_from(ctx, 3);
  const int rc = SM_ACTQueueEvent(arg(ctx, 1), arg(ctx, 2), data.empty() ? nullptr : data.c_str(),
                                  0, 1);
  log_line("queue " + std::to_string(rc) + " " + std::to_string(rc < 0 ? errno : 0));
  return 0;
}

int act_sync(SmActionContext* ctx) {
  log_start(ctx);
  SmSyncList* list = SM_ACTCreateSyncHandle();
  if (!list) return -1;
  for (int i = 2; i < SM_ACTGetArgCount(ctx); ++i) {
    std::string word = SM_ACTGetArgs(ctx)[i];
    const size_t colon = word.find(':');
    if (colon == std::string::npos) continue;
    SM_ACTAddSyncEntry(list, word.substr(0, colon).c_str(), word.substr(colon + 1).c_str());
  }
  const char* t = arg(ctx, 1);
  const int left = SM_ACTSync(list, t ? atoi(t) : 0, 1);
  SM_ACTDeleteSyncHandle(list);
  SM_ACTSetReturnEvent(ctx, left == 0 ? "SYNCED" : "UNSYNCED");
  SM_ACTSetReturnData(ctx, std::to_string(left).c_str());
  return 0;
}

int act_ready(SmActionContext* ctx) {
  log_start(ctx);
  return set_agent_ready();
}

int act_send(SmActionContext* ctx) {
  log_start(ctx);
  const std::string text = join_from(ctx, 1);
  AgentReply* reply = SendAgentMessage(text.c_str(), "127.0.0.1", SM_ACTGetAgentName());
  if (!reply) {
    log_line("reply none " + std::to_string(errno));
    return -1;
  }
  log_line("reply " + std::to_string(agent_get32(reply->rc)) + " " +
           std::to_string(agent_get32(reply->error)) + " " + reply->text);
  free(reply);
  return 0;
}

std::atomic<long> g_count{0};

long wyrs_test_actions_count() { return g_count.load(); }

int act_count(SmActionContext*) {
  g_count.fetch_add(1);
  return 0;
}

int act_terminate(SmActionContext* ctx) {
  log_start(ctx);
  const char* c = arg(ctx, 1);
  wyrs_terminate(c ? atoi(c) : 0);
}

}  // extern "C"
