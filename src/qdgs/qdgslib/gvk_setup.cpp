// gvk_setup: reads the configuration, makes the lock, opens the session and
// sends the set-up message.  A set-up refused after the lock or the session
// was made releases them again.
#include <errno.h>
#include <unistd.h>

#include "gvk_internal.h"
#include "qdtr.h"

namespace {

// Brings the library from nothing to an open session. gvk_setup checks the version and the
// arguments, loads the configuration, makes or takes over the lock, opens the channel, and sends
// one message holding the process id, the responsiveness settings, the script and the current
// directory. Only after that write succeeds are the callbacks stored and the initialised flag set.
// A refusal after the lock step must go through release_channel, which keeps a lock that this call
// did not make.
constexpr uint32_t kId = ID_INTERNAL;

// Passes the code through, so that a return statement can trace and return in one step.
int32_t setup_exit(int32_t rc) {
  if (trcevents & 0x30000) qdtr_exit_errcode(kId, 43, 0x10000, static_cast<uint32_t>(rc), 0);
  return rc;
}

// Undoes steps 6 and 7 of a refused set-up.
void release_channel(bool made_lock) {
  comm_drop();
  if (made_lock && qdpl_big_lock) {
    qdgs_os().lock_delete(qdpl_big_lock);
    qdpl_big_lock = nullptr;
  }
}

// The current directory in a buffer from the platform heap, or null with
// *rc 5 or 1.
char* working_directory(int* rc) {
  // Tries 256 bytes, then 512, 768 and so on. ERANGE means that the buffer was too small and leads
  // to another round; any other error ends the search. The caller frees the buffer that is
  // returned.
  for (int size = 256;; size += 256) {
    char* b = static_cast<char*>(qdgs_os().malloc(size));
    if (!b) {
      gvk_log(0x03320006, "There is not enough memory to store group information!\n");
      *rc = GVK_OUT_OF_MEMORY;
      return nullptr;
    }
    memset(b, 0, size);
    int e = qdgs_os().getcwd(b, size);
    if (e == 0) return b;
    qdgs_os().free(b);
    if (e != ERANGE) {
      gvk_log(0x0332001A, "Unable to obtain the current working directory.\n");
      *rc = GVK_FAILED;
      return nullptr;
    }
  }
}

}  // namespace

// The two strings follow the fixed part back to back. d counts the script's NUL and is 0 without a
// script, whereas w leaves out the directory's NUL, which is why the last copy takes w + 1 bytes.
void fill_init(char* body, uint32_t pid, const gvk_responsiveness_t& resp, const char* script,
               long d, int32_t version, const char* cwd, long w) {
  namespace at = kgs::init;
  put32(body + at::kPid, pid);
  put32(body + at::kResponsivenessType, resp.gs_responsiveness_type);
  put32(body + at::kInterval, resp.gs_responsiveness_interval);
  put32(body + at::kTimeLimit, resp.gs_responsiveness_response_time_limit);
  put32(body + at::kCounterLocation, 0);
  put32(body + at::kCounterLength, 0);
  put32(body + at::kScriptLength, static_cast<uint32_t>(d));
  put32(body + at::kVersion, static_cast<uint32_t>(version));
  put32(body + at::kDirectoryLength, static_cast<uint32_t>(w));
  if (d) memcpy(body + at::kFixed, script, d);
  memcpy(body + at::kFixed + d, cwd, w + 1);
}

// The arguments after count are read in a fixed order and with fixed types, matching the call in
// gvk_init.
int32_t gvk_setup(int32_t version, int32_t count, ...) {
  if (trcevents & kQdtrInternalEvents) qdtr_write(kQdtrInternalHook, kId, 0);
  if (version != 1 && version != 2) {
    gvk_log(0x02320015, "This version of the Group Services Library is not supported: %d.\n",
            version);
    return setup_exit(GVK_UNSUPPORTED);
  }
  // Tested before va_start, because reading more arguments than were passed is undefined.
  if (count != 7) {
    gvk_log(0x02320002, "A  responsiveness callback was not specified.");
    return setup_exit(GVK_INVALID_ARGUMENT);
  }
  va_list args;
  va_start(args, count);
  int32_t* descriptor = va_arg(args, int32_t*);
  (void)va_arg(args, int32_t);
  auto* resp = va_arg(args, gvk_responsiveness_t*);
  const char* script = va_arg(args, const char*);
  auto resp_cb = va_arg(args, gvk_responsiveness_cb_t);
  auto error_cb = va_arg(args, gvk_delayed_error_cb_t);
  auto query_cb = va_arg(args, gvk_query_cb_t);
  va_end(args);

  // Tested before the lock and channel steps, so a second set-up leaves the running session alone.
  if (initialized()) return setup_exit(GVK_ALREADY_INITIALIZED);
  // The record is needed (the caller's choice left open): a null one is an
  // invalid argument, refused before anything is made.
  if (!resp) return setup_exit(GVK_INVALID_ARGUMENT);
  int rc = gs_get_env_init();
  if (rc != 0) {
    gvk_log(0x0332001E, "gs_get_env_init is %lx. Exiting\n", static_cast<unsigned long>(rc));
    return setup_exit(GVK_NO_CONFIGURATION);
  }
  // The lock outlives a lost daemon (other threads may still be waiting on
  // it); a set-up after such a loss takes it over.
  bool made_lock = false;
  if (!qdpl_big_lock) {
    if (qdgs_os().lock_new(&qdpl_big_lock) != 0) {
      qdpl_big_lock = nullptr;
      return setup_exit(GVK_LOCK_CREATE_FAILED);
    }
    // Remembered so that a refusal deletes the lock only if this call created it.
    made_lock = true;
  }
  qdpl_session session = nullptr;
  rc = comm_init(&session);
  if (rc != 0) {
    gvk_log(0x0332001E, "COMM_INIT() failed, rc is %x\n", static_cast<unsigned>(rc));
    release_channel(made_lock);
    return setup_exit(GVK_NO_DAEMON_CHANNEL);
  }
  supplicant.session = session;
  // From here on the session is open, so each refusal has to use this instead of a bare
  // setup_exit.
  auto refuse = [&](int32_t code) {
    release_channel(made_lock);
    return setup_exit(code);
  };
  if (resp->gs_responsiveness_type != GVK_NO_RESPONSIVENESS && !resp_cb) {
    gvk_log(0x02320002, "No Responsiveness Callback has been specified.\n");
    return refuse(GVK_INVALID_ARGUMENT);
  }
  if (!error_cb) {
    gvk_log(0x02320003, "No Delayed Error Callback has been specified.\n");
    return refuse(GVK_INVALID_ARGUMENT);
  }
  if (resp->gs_responsiveness_type == GVK_COUNTER_RESPONSIVENESS) {
    gvk_log(0x02320015, "Not Supported: GVK_COUNTER_RESPONSIVENESS\n");
    return refuse(GVK_UNSUPPORTED);
  }
  // This changes the caller's own record, which is then copied into the state with both counter
  // fields cleared.
  resp->gs_counter_length = 0;
  resp->gs_counter_location = nullptr;
  // Without responsiveness a given callback is dropped, not stored.
  supp_callbacks callbacks{
      resp->gs_responsiveness_type == GVK_NO_RESPONSIVENESS ? nullptr : resp_cb, error_cb,
      query_cb};
  // A null script gives 0 bytes, an empty one gives 1 for its NUL.
  long d = script ? static_cast<long>(strlen(script)) + 1 : 0;
  char* cwd = working_directory(&rc);
  if (!cwd) return refuse(rc);
  gvk_trace(kId, "Current working directory: %s\n", cwd);
  long w = static_cast<long>(strlen(cwd));
  // With the script "/bin/x" d is 7 and with the directory "/tmp" w is 4, so the size is kFixed +
  // 12 and the directory starts at kFixed + 7.
  long size = kgs::init::kFixed + d + w + 1;
  if (size > kMaxBody) {
    // The 16-bit length of the header cannot carry it.
    qdgs_os().free(cwd);
    gvk_log(0x02320002, "The set-up message would be %ld bytes long.\n", size);
    return refuse(GVK_INVALID_ARGUMENT);
  }
  char* body = static_cast<char*>(qdgs_os().malloc(static_cast<int>(size)));
  if (!body) {
    qdgs_os().free(cwd);
    gvk_log(0x03320006, "Unable to allocate memory for initial message.\n");
    return refuse(GVK_OUT_OF_MEMORY);
  }
  memset(body, 0, size);
  fill_init(body, static_cast<uint32_t>(getpid()), *resp, script, d, version, cwd, w);
  qdgs_os().free(cwd);
  kgs_msg_hdr header{KGS_INIT_MSG, static_cast<uint16_t>(size)};
  rc = write_comm(&header, body);
  qdgs_os().free(body);
  if (rc != 0) {
    gvk_log(0x0332001F, "gvk_setup: RC from write_comm for message body is %lx\n",
            static_cast<unsigned long>(static_cast<uint32_t>(rc)));
    return refuse(GVK_WRITE_FAILED);
  }
  // Stored before initialize sets the flag, so a thread that sees the flag finds the callbacks in
  // place. The result can be ignored: its only failure is the counter type, refused above.
  store_init_data(&callbacks, resp, version);
  if (descriptor) *descriptor = 0;
  initialize();
  return setup_exit(GVK_OK);
}
