// Actions for the engine's tests.  Each records what it saw; the test reads
// the record through wyrsse_test_record (the test loads this module too).
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <mutex>
#include <string>
#include <vector>

#include "wyrs_engine.h"

namespace {
std::mutex g_lock;
std::vector<std::string> g_record;

void note(const std::string& line) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_record.push_back(line);
}

void sleep_ms(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000};
  nanosleep(&ts, nullptr);
}

long arg_ms(SmActionContext* ctx, int i, long fallback) {
  return ctx->word_count > i ? strtol(ctx->words[i], nullptr, 10) : fallback;
}
}  // namespace

extern "C" {

// The record so far, one line per entry, and its reset.
std::string wyrsse_test_record() {
  std::lock_guard<std::mutex> hold(g_lock);
  std::string out;
  for (const std::string& l : g_record) out += l + "\n";
  return out;
}
void wyrsse_test_clear() {
  std::lock_guard<std::mutex> hold(g_lock);
  g_record.clear();
}

// "record [TAG]": machine, state, event, data, last state, entry count.
int record(SmActionContext* ctx) {
  note(std::string(ctx->machine_name) + " " + ctx->current_state_name + " " + ctx->event_name + " [" +
       ctx->event_data + "] last=" + (ctx->last_state_name ? ctx->last_state_name : "none") +
       " n=" + std::to_string(ctx->entry_count) + (ctx->word_count > 1 ? std::string(" ") + ctx->words[1] : ""));
  return 0;
}
int fail(SmActionContext* ctx) {
  note(std::string(ctx->machine_name) + " fail");
  return -1;
}
// "go EVENT [DATA]": sets the return event.
int go(SmActionContext* ctx) {
  record(ctx);
  if (ctx->word_count > 1) snprintf(ctx->return_event, sizeof ctx->return_event, "%s", ctx->words[1]);
  if (ctx->word_count > 2) snprintf(ctx->return_data, sizeof ctx->return_data, "%s", ctx->words[2]);
  return 0;
}
// "nap MS": sleeps up to MS, returning once its status is no longer Running.
int nap(SmActionContext* ctx) {
  const long ms = arg_ms(ctx, 1, 10000);
  long slept = 0;
  while (slept < ms && SmActionStatus(ctx) == SM_ACTION_RUNNING) {
    sleep_ms(5);
    slept += 5;
  }
  note(std::string(ctx->machine_name) + " nap status=" + std::to_string(SmActionStatus(ctx)));
  snprintf(ctx->return_event, sizeof ctx->return_event, "LATE");  // dropped when given up
  return 0;
}
// "stubborn MS": sleeps MS whatever its status.
int stubborn(SmActionContext* ctx) {
  sleep_ms(arg_ms(ctx, 1, 10000));
  note(std::string(ctx->machine_name) + " stubborn done");
  return 0;
}
// "quit CODE": ends its thread with the code.
int quit(SmActionContext* ctx) {
  note(std::string(ctx->machine_name) + " quit");
  SmThreadExit(static_cast<int>(arg_ms(ctx, 1, 3)));
}
// "count": counts its runs in the action state.
int count(SmActionContext* ctx) {
  ++ctx->action_state;
  note(std::string(ctx->machine_name) + " count=" + std::to_string(ctx->action_state));
  return 0;
}

}  // extern "C"
