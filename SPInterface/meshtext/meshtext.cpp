// The alert text library (meshtext.h): the line's parse, the string table,
// a FormatMessage-style filler of "%N!s!" and "%N!d!" inserts, and one
// formatter per Quillon frame class.
//
// A call's road: pointers checked -> line upper-cased and parsed into the
// work buffer (a line shorter than its L, or a non-hex digit: template 23)
// -> name at most 16 -> text buffer of the start size -> device type 02?
// (else template 21) -> header "Mervox Solvane Tarn Switch NAME." and two
// blanks -> the class's formatter -> by its result: done, a larger buffer
// and again (102), template 23 (104), template 22 (106), template 27.
//
// Invariants:
//   1. Nothing is read beyond the caller's length.
//   2. A text never holds more than its buffer's size minus 2 characters;
//      what does not fit makes the call start again with twice the buffer.
//   3. The work buffer is released on every path; the text buffer is the
//      caller's whenever *text is set.
#include "meshtext.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <initializer_list>

namespace {

enum : int {
  kOk = 0,
  kTooSmall = 102,
  kNoMemory = 103,
  kBadAlert = 104,
  kBadLength = 105,
  kBadChecksum = 106,
  kNoPointer = 114,
  kNotEnclosure = 123,
};

// The string table (language 1033), by message number.
const char* const kTemplates[] = {
    nullptr,
    "Mervox Solvane Tarn Switch %1!s!.",
    "A command completion information packet was received.",
    "Switchboard %1!s! temperature:  %2!d!.  ",
    "Switchboard %1!s! temperature:  %2!d!.  This is WARM ( 42-48 deg Celcius).  ",
    "SwitchBoard %1!s! temperature:  %2!d!.  This is HOT.  (> 48 degrees Celcius).  ",
    "Ambient Box Temperature: %1!d!.  ",
    "The switch enclosure is powered on.  ",
    "The switch enclosure is powered off.  ",
    "SwitchBoard %1!s! is powered on.  ",
    "SwitchBoard %1!s! is powered off.  ",
    "Ambient Box Temperature: %1!d!.  This is WARM.  (42-48 deg Celcius).  ",
    "Ambient Box Temperature: %1!d!.  This  is HOT.  (> 48 deg. Celcius).  ",
    "A system status packet was received.",
    "Fan 1A speed is %1!d! rpm.  Fan 2A speed is %2!d! rpm.  Fan 1B speed is %3!d! rpm.  Fan 2B speed is %4!d! rpm.",
    "Fan %1!s! has failed.  ",
    "FanBank %1!s! is either not installed or cabled incorrectly.",
    "FanBank %1!s! is installed.",
    "Power Supply %1!s! has failed.  ",
    "A power supply information alert was received.",
    "A power supply status packet was received.",
    "Unsupported Secondary Device type.",
    "Received an alert with a bad checksum.",
    "Unknown or invalid alert received.",
    "The service processor has rebooted.",
    "Error detected during service processor self test.",
    "The service processor has successfully completed its self test.",
    "Unknown application error formatting this alert.",
    "Fan %1!s! is currently reporting a speed of %2!d! RPM.  ",
};
constexpr int kTemplateCount = sizeof kTemplates / sizeof kTemplates[0];

// Fans and supplies by bit 0x01, 0x02, 0x04, 0x08; boards by 0x02, 0x04.
const char* const kUnitNames[4] = {"1A", "2A", "1B", "2B"};

constexpr size_t kNameMax = 16;
constexpr size_t kTextMax = size_t{1} << 20;  // no alert text comes near

std::atomic<size_t> g_start_size{512};

// One insert: a text or a number.
struct insert {
  const char* text;
  long number;
};
insert text_arg(const char* s) { return {s, 0}; }
insert number_arg(long n) { return {nullptr, n}; }

// The text being produced (invariant 2).
struct text_buffer {
  char* data;
  size_t size;
  size_t used;

  int put(const char* s, size_t n) {
    if (used + n + 2 > size) return kTooSmall;
    memcpy(data + used, s, n);
    used += n;
    data[used] = '\0';
    return kOk;
  }
};

// Appends template id with its numbered inserts.
int append(text_buffer& out, int id, std::initializer_list<insert> inserts = {}) {
  if (id <= 0 || id >= kTemplateCount || kTemplates[id] == nullptr) return kNoMemory;
  const char* t = kTemplates[id];
  const size_t start = out.used;
  for (const char* p = t; *p;) {
    if (*p != '%') {
      const char* q = strchr(p, '%');
      const size_t n = q ? static_cast<size_t>(q - p) : strlen(p);
      if (int rc = out.put(p, n)) return rc;
      p += n;
      continue;
    }
    // "%N!x!"
    char* end = nullptr;
    const long k = strtol(p + 1, &end, 10);
    if (k < 1 || static_cast<size_t>(k) > inserts.size() || end[0] != '!' || !end[1] || end[2] != '!') {
      out.used = start;
      return kNoMemory;
    }
    const insert& in = inserts.begin()[k - 1];
    char number[24];
    const char* s = nullptr;
    if (end[1] == 's' && in.text) {
      s = in.text;
    } else if (end[1] == 'd' && !in.text) {
      snprintf(number, sizeof number, "%ld", in.number);
      s = number;
    } else {
      out.used = start;
      return kNoMemory;
    }
    if (int rc = out.put(s, strlen(s))) return rc;
    p = end + 3;
  }
  return kOk;
}

// The parsed line, kept in the work buffer.
struct alert_line {
  uint8_t type;
  uint8_t length;        // L
  const uint8_t* frame;  // the L bytes after the length byte: class, data, checksum
  const char* name;      // NUL-ended
  size_t name_length;
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool hex_byte(const char* s, uint8_t* out) {
  const int hi = hex_digit(s[0]), lo = hex_digit(s[1]);
  if (hi < 0 || lo < 0) return false;
  *out = static_cast<uint8_t>(hi << 4 | lo);
  return true;
}

// Parses line (n characters, invariant 1) into work (n bytes): 0, or 104
// when the line is shorter than it says or holds a non-hex digit.  The
// name may be over 16 characters here; the caller refuses it.
int parse(const char* line, size_t n, uint8_t* work, alert_line* a) {
  a->name = "";
  a->name_length = 0;
  if (n < 5 || !hex_byte(line, &a->type) || !hex_byte(line + 3, &a->length)) return kBadAlert;
  const size_t frame_end = 5 + 2 * size_t{a->length};
  if (frame_end > n) return kBadAlert;
  work[0] = a->type;
  work[1] = a->length;
  uint8_t* frame = work + 2;
  for (size_t i = 0; i < a->length; ++i)
    if (!hex_byte(line + 5 + 2 * i, &frame[i])) return kBadAlert;
  a->frame = frame;
  char* name = reinterpret_cast<char*>(frame + a->length);
  size_t k = 0;
  for (size_t i = frame_end + 1; i < n && line[i] != ' ' && line[i] != '\0'; ++i) name[k++] = line[i];
  name[k] = '\0';  // 2 + L + k + 1 bytes: within n (the line's fields take more)
  a->name = name;
  a->name_length = k;
  return kOk;
}

// Whether class byte to checksum add up to 0 modulo 256.
bool checksum_ok(const alert_line& a) {
  unsigned sum = 0;
  for (size_t i = 0; i < a.length; ++i) sum += a.frame[i];
  return (sum & 0xFF) == 0;
}

// The frame's checks: its length (else bad), then its checksum.
int check(const alert_line& a, uint8_t want_length, int bad) {
  if (a.length != want_length) return bad;
  return checksum_ok(a) ? kOk : kBadChecksum;
}

#define APPEND(...)                                   \
  do {                                                \
    if (int rc_ = append(__VA_ARGS__)) return rc_;    \
  } while (0)

int power(const alert_line& a, text_buffer& out, int* severity) {
  if (int rc = check(a, 5, kBadAlert)) return rc;
  const uint8_t d1 = a.frame[2], d2 = a.frame[3];
  *severity = 1;
  APPEND(out, (d2 & 0x01) ? 7 : 8);
  APPEND(out, (d2 & 0x02) ? 9 : 10, {text_arg("A")});
  APPEND(out, (d2 & 0x04) ? 9 : 10, {text_arg("B")});
  for (int i = 0; i < 4; ++i) {
    if (i >= 2 && !(d2 & 0x01)) break;  // side B's supplies count only when powered on
    if (d1 & (1 << i)) {
      APPEND(out, 18, {text_arg(kUnitNames[i])});
      *severity = 3;
    }
  }
  return kOk;
}

int supplies(const alert_line& a, text_buffer& out, int* severity) {
  if (int rc = check(a, 6, kBadAlert)) return rc;
  *severity = 1;
  APPEND(out, 20);
  return kOk;
}

int temperatures(const alert_line& a, text_buffer& out, int* severity) {
  if (int rc = check(a, 7, kBadAlert)) return rc;
  const uint8_t warm = a.frame[1], hot = a.frame[2];
  *severity = 1;
  const long ambient = a.frame[3];
  if (hot & 0x01) {
    APPEND(out, 12, {number_arg(ambient)});
    *severity = 3;
  } else if (warm & 0x01) {
    APPEND(out, 11, {number_arg(ambient)});
    *severity = 2;
  } else {
    APPEND(out, 6, {number_arg(ambient)});
  }
  const struct {
    const char* name;
    uint8_t bit;
    long temperature;
  } boards[2] = {{"A", 0x02, a.frame[4]}, {"B", 0x04, a.frame[5]}};
  for (const auto& b : boards) {
    if (hot & b.bit) {
      APPEND(out, 5, {text_arg(b.name), number_arg(b.temperature)});
      *severity = 3;
    } else if (warm & b.bit) {
      APPEND(out, 4, {text_arg(b.name), number_arg(b.temperature)});
      if (*severity != 3) *severity = 2;
    } else {
      APPEND(out, 3, {text_arg(b.name), number_arg(b.temperature)});
    }
  }
  return kOk;
}

int fans(const alert_line& a, text_buffer& out, int* severity) {
  if (int rc = check(a, 12, kBadAlert)) return rc;
  const uint8_t failed = a.frame[1];
  *severity = 1;
  for (int i = 0; i < 4; ++i) {
    const long speed = long{a.frame[3 + 2 * i]} << 8 | a.frame[4 + 2 * i];
    if (failed & (1 << i)) {
      APPEND(out, 15, {text_arg(kUnitNames[i])});
      *severity = 3;
    } else {
      APPEND(out, 28, {text_arg(kUnitNames[i]), number_arg(speed)});
    }
  }
  return kOk;
}

int status(const alert_line& a, text_buffer& out, int* severity) {
  if (int rc = check(a, 5, kBadLength)) return rc;
  const uint8_t d0 = a.frame[1];
  *severity = 0;
  if (d0 & (0x02 | 0x04 | 0x08 | 0x40)) {
    APPEND(out, 25);
    *severity = 3;
  } else if (d0 & 0x01) {
    APPEND(out, 26);
    *severity = 1;
  } else {
    APPEND(out, 13);
  }
  return kOk;
}

int completion(const alert_line& a, text_buffer& out, int* severity) {
  if (int rc = check(a, 6, kBadLength)) return rc;
  *severity = 0;
  APPEND(out, 2);
  return kOk;
}

#undef APPEND

// Steps 4 to 7 into one text buffer: the result, or 102 for a larger one.
int format(const alert_line& a, text_buffer& out, int* severity) {
  if (a.type != 0x02) {
    *severity = 1;
    if (int rc = append(out, 21)) return rc;
    return kNotEnclosure;
  }
  if (int rc = append(out, 1, {text_arg(a.name)})) return rc;
  if (int rc = out.put("  ", 2)) return rc;
  int rc = kBadAlert;
  if (a.length >= 1) {
    switch (a.frame[0]) {
      case 0x05: rc = power(a, out, severity); break;
      case 0x06: rc = supplies(a, out, severity); break;
      case 0x0E: rc = temperatures(a, out, severity); break;
      case 0x0F: rc = fans(a, out, severity); break;
      case 0x55: rc = status(a, out, severity); break;
      case 0xC1: rc = completion(a, out, severity); break;
      default: break;
    }
  }
  int tail = 0, result = rc;
  switch (rc) {
    case kOk:
    case kTooSmall: return rc;
    case kBadAlert: *severity = 2; tail = 23; break;
    case kBadChecksum: *severity = 2; tail = 22; result = kOk; break;
    default: *severity = 3; tail = 27; break;
  }
  if (int t = append(out, tail)) return t;
  return result;
}

}  // namespace

extern "C" {

int processTarrowAlert(char* alert, int* length, char** text, int* severity) {
  if (alert == nullptr || length == nullptr || text == nullptr || severity == nullptr) return kNoPointer;
  const size_t n = *length > 0 ? static_cast<size_t>(*length) : 0;
  uint8_t* work = static_cast<uint8_t*>(malloc(n > 0 ? n : 1));
  if (work == nullptr) return kNoMemory;
  *text = nullptr;
  *severity = 0;
  for (size_t i = 0; i < n; ++i)
    if (alert[i] >= 'a' && alert[i] <= 'z') alert[i] = static_cast<char>(alert[i] - 'a' + 'A');
  alert_line a{};
  const int parsed = parse(alert, n, work, &a);
  if (parsed == kOk && a.name_length > kNameMax) {
    free(work);
    return kNoMemory;
  }
  int result = kNoMemory;
  for (size_t size = g_start_size.load(); size <= kTextMax; size *= 2) {
    text_buffer out{static_cast<char*>(malloc(size)), size, 0};
    if (out.data == nullptr) break;
    out.data[0] = '\0';
    if (parsed != kOk) {
      *severity = 2;
      result = append(out, 23);
      if (result == kOk) result = kBadAlert;
    } else {
      result = format(a, out, severity);
    }
    if (result == kTooSmall) {
      free(out.data);
      result = kNoMemory;
      continue;
    }
    *text = out.data;
    *length = static_cast<int>(out.used);
    break;
  }
  free(work);
  return result;
}

void freeBuffer(char* text) { free(text); }

void meshtextSetStartSize(size_t bytes) { g_start_size = bytes < 16 ? 16 : bytes; }

}  // extern "C"
