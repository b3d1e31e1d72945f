// Event log records as JSON lines of the node's log directory.
#include "qdwin/eventlog.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "log_line.h"
#include "qdwin/errors.h"

namespace qdwin {

// Registration settles the log path once and keeps it in this heap object; each report then reads
// the object to build one JSON line and append it to that path. The caller owns the handle and
// ends it with DeregisterEventSource, after which it must not be used again.
struct event_source_object {
  std::string source;
  std::string path;  // the eventlog.jsonl of the node it was registered on
};

namespace {

constexpr size_t kMaxSourceName = 256;
constexpr uint16_t kMaxInserts = 256;
// Limits the sum of all inserts of one record, counted in bytes before JSON quoting.
constexpr size_t kMaxInsertBytes = 32 * 1024;
constexpr uint32_t kMaxData = 64 * 1024;

// Sets the error and returns false, so that a failed check is a single return statement.
bool fail(uint32_t error) {
  set_last_error(error);
  return false;
}

}  // namespace

event_source RegisterEventSource(const char* server, const char* source_name) {
  if (!source_name || !*source_name || std::strlen(source_name) > kMaxSourceName) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string dir;
  if (const uint32_t rc = logline::machine_log_dir(server, &dir)) {
    set_last_error(rc);
    return nullptr;
  }
  auto* h = new (std::nothrow) event_source_object{source_name, dir + "/eventlog.jsonl"};
  set_last_error(h ? ERROR_SUCCESS : uint32_t{ERROR_NOT_ENOUGH_MEMORY});
  return h;
}

bool ReportEvent(event_source source, uint16_t type, uint16_t category, uint32_t event_id,
                 const void* user_sid, uint16_t num_strings, uint32_t data_size,
                 const char* const* strings, const void* raw_data) {
  if (!source) return fail(ERROR_INVALID_HANDLE);
  if (num_strings > kMaxInserts || (num_strings > 0 && !strings) || data_size > kMaxData ||
      (data_size > 0 && !raw_data))
    return fail(ERROR_INVALID_PARAMETER);
  // All inserts are checked before any text is built, so a null or oversized one leaves nothing in
  // the log.
  size_t insert_bytes = 0;
  for (uint16_t i = 0; i < num_strings; ++i) {
    if (!strings[i]) return fail(ERROR_INVALID_PARAMETER);
    insert_bytes += std::strlen(strings[i]);
    if (insert_bytes > kMaxInsertBytes) return fail(ERROR_INVALID_PARAMETER);
  }
  std::string line = "{\"time\":\"" + logline::utc_time_text() + "\",\"source\":";
  logline::json_string(&line, source->source);
  char numbers[96];
  // At most 60 characters (both 16-bit numbers 65535, the id always eight hex digits), so the
  // buffer cannot truncate it.
  std::snprintf(numbers, sizeof numbers,
                ",\"type\":%u,\"category\":%u,\"id\":\"0x%08X\",\"inserts\":[",
                static_cast<unsigned>(type), static_cast<unsigned>(category), event_id);
  line += numbers;
  for (uint16_t i = 0; i < num_strings; ++i) {
    if (i) line.push_back(',');
    logline::json_string(&line, strings[i]);
  }
  line += "],\"data\":\"";
  static const char kHex[] = "0123456789abcdef";
  const auto* bytes = static_cast<const unsigned char*>(raw_data);
  // Two digits per byte, high half first: 0xAF becomes "af". With data_size 0 a null raw_data is
  // never read.
  for (uint32_t i = 0; i < data_size; ++i) {
    line.push_back(kHex[bytes[i] >> 4]);
    line.push_back(kHex[bytes[i] & 15]);
  }
  line += "\"}\n";
  // The finished record, newline included, goes out in one call.
  if (const uint32_t rc = logline::append_line(source->path, line)) return fail(rc);
  set_last_error(ERROR_SUCCESS);
  return true;
}

// Success leaves the thread's last error as it was, unlike the two calls above.
bool DeregisterEventSource(event_source source) {
  if (!source) return fail(ERROR_INVALID_HANDLE);
  delete source;
  return true;
}

}  // namespace qdwin
