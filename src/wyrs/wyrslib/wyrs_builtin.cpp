// wyrs_builtin: the builtin actions deliver and sync, run by the engine as
// actions on an action thread.  Their words are the state's action words;
// options are parsed with the context's own option state from the second
// word.  Each sets its return event and data; the result is 0, or -1 on a
// usage or build error.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "wyrs_engine.h"
#include "wyrs_sync.h"

namespace {

// Parses the action's options with the context's option state.
struct context_options {
  SmActionContext* ctx;
  AgentOptState state;

  // Parsing starts at word 1, because word 0 is the action's own name, the one the usage text
  // prints.
  explicit context_options(SmActionContext* c) : ctx(c) {
    state.optind = 1;
    state.opterr = 0;
  }
  // Each call copies the parser's position, character and argument into the context, so the
  // context matches the option just parsed. The result is -1 once the options are used up;
  // state.optind is then the index of the first operand.
  int next(const char* letters) {
    const int c = AgentGetOptState(&state, ctx->word_count, ctx->words, letters);
    ctx->opt_index = state.optind;
    ctx->opt_error = state.opterr;
    ctx->opt_char = state.optopt;
    ctx->opt_arg = state.optarg;
    return c;
  }
};

// The word counts as a number only if strtol stops at its end: "10" gives 10, while "10x" leaves
// end at the x and is refused, as are a null and an empty word. On refusal *value is untouched.
bool number(const char* word, int* value) {
  if (!word || !*word) return false;
  char* end = nullptr;
  const long v = strtol(word, &end, 10);
  if (*end) return false;
  *value = static_cast<int>(v);
  return true;
}

// Event and data are set together, so that every outcome of a builtin leaves a matching pair.
void set_return(SmActionContext* ctx, const char* event, const std::string& data) {
  SM_ACTSetReturnEvent(ctx, event);
  SM_ACTSetReturnData(ctx, data.c_str());
}

// The format must take the number first and the string second. A format that uses only the number
// is called with an empty string, since printf ignores surplus arguments. The text is cut to 511
// characters.
std::string format(const char* f, int n, const char* s) {
  char text[512];
  snprintf(text, sizeof text, f, n, s);
  return text;
}

// The return data of a list of names not reached or not delivered: the
// count, a blank and the names, or the "too long" error.
bool incomplete_data(int count, const std::string& names, std::string* data) {
  *data = std::to_string(count) + " " + names;
  // The limit is inclusive, and *data is filled even when the result is false, so a caller must
  // check the result before using it. Two names "a b" give "2 a b", which is 5 characters.
  return data->size() <= static_cast<size_t>(kSmDataMax);
}

struct delivery {
  std::string machine;
  // Stays false until a put has succeeded, so an entry skipped for whatever reason counts as
  // missing.
  bool delivered = false;
};

// Tries every entry even after a failure, and records the outcome only in the delivered flags,
// which SetDeliveryReturnValues then reads.
void DODeliveries(std::vector<delivery>& list, const char* event, int priority, int purgeable) {
  const char* where = "wyrs_builtin:DODeliveries";
  for (delivery& d : list) {
    // A broadcast is one entry of the list: if it fails, the return data names kSmAll itself and
    // counts it as one.
    if (d.machine == kSmAll) {
      if (PutEventAll(nullptr, event, nullptr, priority, 0, purgeable) != 0) {
        SmReport(stderr, where, "Global event delivery (%s) failed, continuing.", event);
        continue;
      }
    } else {
      SmMachineRef m = FindMachineRef(d.machine.c_str());
      if (!m) {
        SmReport(stderr, where, "Machine \"%s\" not found, delivery skipped", d.machine.c_str());
        continue;
      }
      if (SM_EVQPutEvent(m.get(), nullptr, event, nullptr, priority, 0, purgeable) != 0) {
        SmReport(stderr, where, "Event delivery (%s) to \"%s\" failed, continuing.", event,
                 d.machine.c_str());
        continue;
      }
    }
    d.delivered = true;
  }
}

// Turns the flags left by DODeliveries into the return event. With targets a, b and c, of which
// only a was delivered, the data is "2 b c". A target named twice and missed twice is counted
// twice.
void SetDeliveryReturnValues(SmActionContext* ctx, const std::vector<delivery>& list) {
  int missing = 0;
  std::string names;
  for (const delivery& d : list) {
    if (d.delivered) continue;
    ++missing;
    if (!names.empty()) names += ' ';
    names += d.machine;
  }
  if (missing == 0) return set_return(ctx, "DELIVER_COMPLETE", "0 Deliveries complete.");
  std::string data;
  if (incomplete_data(missing, names, &data)) return set_return(ctx, "DELIVER_INCOMPLETE", data);
  SmTrace("wyrs_builtin:SetDeliveryReturnValues", "%d Machine list too long.", ENOSPC);
  set_return(ctx, "DELIVER_ERROR", format("%d Machine list too long.", ENOSPC, ""));
}

// A negative result is an error and uses the error number, zero means that nothing is left, and a
// positive result is the count of entries still unsynchronized. The list must still exist here,
// because the names are read from it.
void SetSyncReturnValues(SmActionContext* ctx, SmSyncList* list, int result, int error) {
  if (result < 0) return set_return(ctx, "SYNC_ERROR", format("%d Synchronization error.", error, ""));
  if (result == 0) return set_return(ctx, "SYNC_COMPLETE", "0 Synchronization complete.");
  std::string data;
  if (incomplete_data(result, SyncUnsynchronizedNames(list), &data))
    return set_return(ctx, "SYNC_INCOMPLETE", data);
  SmTrace("wyrs_builtin:SetSyncRetuenValues", "%d Machine list too long.", ENOSPC);
  set_return(ctx, "SYNC_ERROR", format("%d Machine list too long.", ENOSPC, ""));
}

// A failure of a builtin: traced, returned as data with its return event.
int builtin_error(SmActionContext* ctx, const char* where, const char* event,
                  const std::string& data) {
  SmTrace(where, "%s", data.c_str());
  set_return(ctx, event, data);
  return -1;
}

}  // namespace

// Once the words are parsed the result is 0 even if no machine got the event; the state machine
// learns that from the return event. Only usage and memory errors give -1.
int SM_BADeliver(SmActionContext* ctx) {
  const char* where = "wyrs_builtin:SM_BADeliver";
  const char* name = ctx->words && ctx->words[0] ? ctx->words[0] : "deliver";
  const std::string usage =
      format("%d Usage: %s [-p priority] [-n] event machinename [machinename]...\n", EINVAL, name);
  int priority = 100, purgeable = 1;
  context_options opts(ctx);
  // An unknown option is neither n nor p and so ends in the usage error; the argument is read as a
  // number only for p.
  for (int c; (c = opts.next("p:n")) != -1;) {
    if (c == 'n')
      purgeable = 0;
    else if (c != 'p' || !number(opts.state.optarg, &priority))
      return builtin_error(ctx, where, "DELIVER_ERROR", usage);
  }
  const int first = opts.state.optind;
  // An event and at least one machine must follow the options. For "deliver -p 5 go m1" there are
  // 5 words and first is 3, which leaves 2 and is just enough.
  if (ctx->word_count - first < 2) return builtin_error(ctx, where, "DELIVER_ERROR", usage);
  const std::string event = ctx->words[first];
  std::vector<delivery> list;
  try {
    for (int i = first + 1; i < ctx->word_count; ++i) list.push_back({ctx->words[i], false});
  } catch (const std::bad_alloc&) {
    return builtin_error(ctx, where, "DELIVER_ERROR", format("%d Memory allocation error.", ENOMEM, ""));
  }
  DODeliveries(list, event.c_str(), priority, purgeable);
  SetDeliveryReturnValues(ctx, list);
  return 0;
}

// The wait runs on the calling action thread, so the action lasts until SyncAll returns. An
// incomplete synchronization still gives 0, with the outcome in the return event.
int SM_BASync(SmActionContext* ctx) {
  const char* where = "wyrs_builtin:SM_BASync";
  const char* name = ctx->words && ctx->words[0] ? ctx->words[0] : "sync";
  const std::string usage = format(
      "%d Usage: %s [-i interval] [-t timeout] machinename:state [machinename:state]...\n", EINVAL,
      name);
  int interval = 0, timeout = 0;
  context_options opts(ctx);
  for (int c; (c = opts.next("i:t:")) != -1;) {
    // An option other than i or t leaves target null, which leads to the usage error below before
    // any number is parsed.
    int* target = c == 'i' ? &interval : c == 't' ? &timeout : nullptr;
    if (!target || !number(opts.state.optarg, target))
      return builtin_error(ctx, where, "SYNC_ERROR", usage);
  }
  const int first = opts.state.optind;
  if (first >= ctx->word_count) return builtin_error(ctx, where, "SYNC_ERROR", usage);
  SmSyncList* list = SyncNewList();
  if (!list)
    return builtin_error(ctx, where, "SYNC_ERROR", format("%d Memory allocation error.", ENOMEM, ""));
  for (int i = first; i < ctx->word_count; ++i) {
    std::string failed;
    if (SyncAddWord(list, ctx->words[i], &failed) != 0) {
      // The error number is saved first, because freeing the list may change errno.
      const int e = errno;
      SyncFreeList(list);
      return builtin_error(ctx, where, "SYNC_ERROR",
                           format("%d Sync entry build error for \"%s\"", e, ctx->words[i]));
    }
  }
  const int result = SyncAll(list, timeout, interval);
  // errno is passed on before the list is freed, and the names are read from the list in this
  // call, so the free has to come last.
  SetSyncReturnValues(ctx, list, result, errno);
  SyncFreeList(list);
  return 0;
}
