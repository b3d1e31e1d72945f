// Client identity and the system's message texts of Windows errors
// (compatibility build).
#include "qdgl_client_id.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "qdgl_client_id_internal.h"
#include "qdgl_sync.h"
#include "qdgl_trc_text.h"
#include "qdgl_value.h"
#include "qdgl_w32_text.h"
#include "qdwin/errors.h"

// Gives the process one identity, a random UUID with connection number 0, and hands out connection
// numbers from a counter that a guard protects. An identity travels as two values, the UUID text
// and then the connection number, and the reading constructor takes them in the order stream_out
// writes them. Reading passes exceptions on after a trace record, while writing turns them into a
// return code. The error texts at the end are widened to 16-bit characters byte by byte.
QDGL_NAMESPACE_BEGIN

namespace {

constexpr uint32_t kReadCtor = 0x14210100u;
constexpr uint32_t kStreamOut = 0x14210200u;
constexpr uint32_t kMakeUuid = 0x14210300u;

// Longest message error_string returns (a 260-character buffer, terminated).
constexpr size_t kMessageChars = 259;

// The connection counter and its guard; never destroyed, so connections
// numbered during process exit still work.
qdgl_guard& counter_guard() {
  static qdgl_guard* guard = new qdgl_guard;
  return *guard;
}
int g_counter = 1;

// The cast to unsigned char keeps a byte such as 0xE9 as 0x00E9; a signed char would be extended
// to 0xFFE9.
qdgl_client_id::uni_string to_uni(const char* s) {
  qdgl_client_id::uni_string r;
  for (; *s; ++s) r.push_back(static_cast<unsigned char>(*s));
  return r;
}

// A new UUID in its 36-character lower-case text form.
qdgl_client_id::uni_string make_uuid_text() {
  qdgl_trc_scope<kMakeUuid, 33, 0x1000> scope;
  unsigned char b[16];
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so the loop
  // continues from what it already has until all 16 are filled.
  while (got < sizeof b) {
    const ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      const uint32_t rc = qdwin::ERROR_GEN_FAILURE;
      QDGL_TRACE(qdgl_trc_error, kMakeUuid, nullptr,
                 "Got illegal rc=%d creating UUID for client ID\n%S", static_cast<int>(rc), L"");
      exc_t::throw_w32_error(__FILE__, __LINE__, rc);
    }
    got += static_cast<size_t>(n);
  }
  // Only the marked bits change, the rest stay random: 0xAB becomes 0x4B here, and 0xFF becomes
  // 0xBF in byte 8.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // variant 1
  char text[37];
  std::snprintf(text, sizeof text,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return to_uni(text);
}

}  // namespace

qdgl_client_id::qdgl_client_id(qdgl_input& in) : connection_(0) {
  qdgl_trc_scope<kReadCtor, 33, 0x1000> scope(this);
  try {
    qdgl_value uuid;
    in >> uuid;
    const qdgl_ntarray_of<unsigned short, 0>& u = uuid.as_uni();
    uuid_.assign(static_cast<const unsigned short*>(u), u.length());
    qdgl_value connection;
    in >> connection;
    connection_ = connection.as_int();
  } catch (...) {
    QDGL_TRACE(qdgl_trc_error, kReadCtor, this, "In catch ERROR\n");
    throw;
  }
}

// A failure on the second value is reported after the first has already gone to out, so the output
// may then hold half an identity.
int qdgl_client_id::stream_out(qdgl_output& out) const {
  qdgl_trc_scope<kStreamOut, 33, 0x1000> scope(this);
  try {
    qdgl_value(
        qdgl_ntarray_of<unsigned short, 0>(uuid_.c_str(), static_cast<unsigned>(uuid_.size())))
        .stream_out(out);
    out << connection_;
    return 0;
  } catch (...) {
    QDGL_TRACE(qdgl_trc_error, kStreamOut, this, "In catch ERROR\n");
    return stream_out_failed;
  }
}

// When the initializer throws, the static stays unbuilt and the next call tries again with a new
// UUID.
const qdgl_client_id& qdgl_client_id::getClientID() {
  // Built once even when the first calls race; kept until process exit.
  static const qdgl_client_id id = [] {
    try {
      return qdgl_client_id(make_uuid_text(), 0);
    } catch (const exc_t&) {
      throw;
    } catch (...) {
      QDGL_TRACE(qdgl_trc_error, kMakeUuid, nullptr, "In catch ERROR\n");
      throw;
    }
  }();
  return id;
}

// Returns the number held before the advance. Numbers start at 1, so they stay apart from the 0 of
// getClientID's identity, but they repeat once the counter has wrapped.
int qdgl_client_id::getConnectionID() {
  qdgl_guard& guard = counter_guard();
  guard.enterCriticalRegion();
  const int result = g_counter;
  // Advance without signed overflow: after INT_MAX comes 1.
  g_counter = (g_counter >= 0x7FFFFFFF || g_counter <= 0) ? 1 : g_counter + 1;
  guard.leaveCriticalRegion();
  return result;
}

void qdgl_client_id_set_counter(int next) {
  qdgl_guard& guard = counter_guard();
  guard.enterCriticalRegion();
  g_counter = next <= 0 ? 1 : next;
  guard.leaveCriticalRegion();
}

std::basic_string<unsigned short> qdgl_error_string_of(const char* message) {
  std::basic_string<unsigned short> r;
  if (!message) return r;
  for (size_t i = 0; message[i] && r.size() < kMessageChars; ++i)
    r.push_back(static_cast<unsigned char>(message[i]));
  return r;
}

std::basic_string<unsigned short> error_string(unsigned long code) {
  char text[512];
  // The two bytes held back from the buffer size leave room for the line end appended below. Codes
  // wider than 32 bits are refused before the cast could shorten them to another code.
  if (code > 0xFFFFFFFFul || !qdgl_w32_message(static_cast<uint32_t>(code), text, sizeof text - 2))
    return qdgl_error_string_of(nullptr);
  // The system's messages end with their own line end.
  std::strcat(text, "\r\n");
  return qdgl_error_string_of(text);
}

QDGL_NAMESPACE_END
