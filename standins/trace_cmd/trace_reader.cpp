// Decoding and checking trace images; see trace_reader.h.
#include "trace_reader.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace trace_cmd {
namespace {

// Offsets in the record area count from the end of this header, so area offset 0 is byte 3008 of
// the image.
constexpr uint32_t kHeaderSize = 3008;
constexpr uint32_t kSegment = 65536;
// Leading length, hook, id and value take 16 bytes and the trailing length 4, so a record without
// data is 20 bytes long.
constexpr uint32_t kRecordMin = 20;
// Just the two length words, with nothing between them.
constexpr uint32_t kEmpty = 8;
constexpr uint32_t kFlagFile = 0x02, kFlagNative = 0x04, kFlagNative2 = 0x20;

// Puts the little-endian word together byte by byte, so neither the host's byte order nor the
// alignment of p matters. The caller must know that four bytes are readable.
uint32_t u32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// A field that fills its whole width has no NUL, so the width ends the scan as well.
std::string text(const uint8_t* p, size_t width) {
  size_t n = 0;
  while (n < width && p[n]) ++n;
  return std::string(reinterpret_cast<const char*>(p), n);
}

std::string printf_string(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string printf_string(const char* fmt, ...) {
  // Longer results are cut to 511 characters. Text of unknown length, like the path in load_file,
  // is therefore joined outside this function.
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

// Reads at fixed offsets with no bounds check, the last one at bytes 3004 to 3007, so the caller
// must first make sure of kHeaderSize bytes. Values are stored as found; read_trace judges them.
void parse_header(const uint8_t* b, trace_header& h) {
  h.magic = text(b, 8);
  h.size_extra = u32(b + 8);
  h.version = text(b + 12, 8);
  h.system = text(b + 20, 8);
  h.system_version = text(b + 28, 8);
  h.processor = text(b + 36, 8);
  h.components.clear();
  for (int s = 0; s < 256; ++s) {
    // The table has 8 bytes per slot: slot 255 starts at 44 + 2040 = 2084 and ends at 2092. The
    // slot number is kept with the name because skipped slots leave gaps.
    std::string name = text(b + 44 + 8 * s, 8);
    if (name != ".......") h.components.emplace_back(s, name);
  }
  h.closed = u32(b + 2100);
  h.generation = u32(b + 2104);
  h.stopped = u32(b + 2108);
  h.pid_filter = static_cast<int32_t>(u32(b + 2112));
  h.tid_filter = static_cast<int32_t>(u32(b + 2116));
  h.cpid_filter = static_cast<int32_t>(u32(b + 2120));
  h.value_filter = u32(b + 2124);
  h.spare = static_cast<int32_t>(u32(b + 2128));
  h.countdown = static_cast<int32_t>(u32(b + 2132));
  h.max_data = static_cast<int32_t>(u32(b + 2136));
  h.flags = u32(b + 2140);
  h.mask_levels = u32(b + 2144);
  std::memcpy(h.masks, b + 2152, sizeof h.masks);
  std::memcpy(h.exit_masks, b + 2344, sizeof h.exit_masks);
  h.length = u32(b + 2728);
  h.write_offset = u32(b + 2732);
  h.file_name = text(b + 2736, 256);
  h.map_size = u32(b + 2992);
  h.wanted_size = u32(b + 2996);
  h.keeper_pid = static_cast<int32_t>(u32(b + 3004));
}

// The place of one record or filler in the area. The defaulted comparison lets read_trace compare
// whole walks as vectors.
struct entry {
  uint32_t offset, length;
  bool operator==(const entry&) const = default;
};

// Walks the area in either direction and applies the same check() to each entry. It keeps a
// reference, so the area must outlive it and hold at least L_ bytes.
class walker {
 public:
  walker(const std::vector<uint8_t>& area, uint32_t length) : a_(area), L_(length) {}

  // Checks the entry of length len at pos; empty when sound.
  std::string check(uint32_t pos, uint32_t len) const {
    // Has to come before the trailing length is read: a length below 4 would put that read in
    // front of pos.
    if (len < kEmpty) return printf_string("bad length %u at offset 0x%x", len, pos);
    // The sum is made in 64 bits because a corrupt length could wrap it: 0x10 + 0xFFFFFFF8 is 8 in
    // 32 bits and would pass.
    if (uint64_t{pos} + len > L_)
      return printf_string("entry at offset 0x%x of length %u runs past the record area (%u bytes)",
                           pos, len, L_);
    uint32_t trailing = u32(&a_[pos + len - 4]);
    if (trailing != len)
      return printf_string("entry at offset 0x%x: leading length %u, trailing length %u", pos, len,
                           trailing);
    uint32_t end = pos + len;
    // No flag marks a filler; ending on a boundary is what makes an entry one. The test below uses
    // end - 1 since end itself is already in the next segment: a filler at 0xFF00 of length 0x100
    // ends at 0x10000 but lies wholly in segment 0.
    if (end % kSegment == 0) {  // a filler
      if (pos / kSegment != (end - 1) / kSegment)
        return printf_string("filler at offset 0x%x of length %u spans more than one 64 KB segment",
                             pos, len);
      return {};
    }
    // Eight more bytes must still fall in the record's own segment. A record from segment 0 ending
    // at 0xFFF4 passes (0xFFFC), one ending at 0xFFF8 fails (0x10000).
    if ((end + 8) / kSegment != pos / kSegment)
      return printf_string(
          "entry at offset 0x%x of length %u crosses or touches a 64 KB boundary "
          "(a filler must end exactly on it)",
          pos, len);
    // Fillers have returned above, so they may be shorter than 20 bytes. Among the rest only the
    // empty record at offset 0 may be.
    if (len < kRecordMin && !(pos == 0 && len == kEmpty))
      return printf_string("bad length %u at offset 0x%x (a record has at least %u bytes)", len,
                           pos, kRecordMin);
    return {};
  }

  // Forward from start by leading lengths.  With to_zero the walk ends at a
  // zero word (*zero_at gets its offset); otherwise it must end exactly at L.
  std::string forward(uint32_t start, bool to_zero, std::vector<entry>& out,
                      uint32_t* zero_at) const {
    uint32_t pos = start;
    for (;;) {
      // Tested before the length is read, since no word exists at L_.
      if (pos == L_) {
        if (to_zero) return "no zero word after the newest record";
        return {};
      }
      // Lengths need not be multiples of four, so one to three bytes can be left before the end,
      // too few for a length word.
      if (pos + 4 > L_) return printf_string("truncated entry at offset 0x%x", pos);
      uint32_t len = u32(&a_[pos]);
      if (len == 0) {
        if (to_zero) {
          *zero_at = pos;
          return {};
        }
        return printf_string("zero length at offset 0x%x among the older records", pos);
      }
      std::string err = check(pos, len);
      if (!err.empty()) return err;
      out.push_back({pos, len});
      // check() has ensured a length of at least 8 that stays inside the area, so the walk moves
      // on each time and cannot step past L_.
      pos += len;
    }
  }

  // Backward by trailing lengths from end down to floor.
  std::string backward(uint32_t end, uint32_t floor, std::vector<entry>& out) const {
    uint32_t pos = end;
    while (pos > floor) {
      if (pos < floor + 4) return printf_string("truncated entry before offset 0x%x", pos);
      uint32_t len = u32(&a_[pos - 4]);
      // Bounding the length by pos - floor keeps the subtraction below from wrapping or landing
      // under floor.
      if (len < kEmpty || len > pos - floor)
        return printf_string("bad trailing length %u before offset 0x%x", len, pos);
      uint32_t start = pos - len;
      if (u32(&a_[start]) != len)
        return printf_string("entry at offset 0x%x: trailing length %u, leading length %u", start,
                             len, u32(&a_[start]));
      std::string err = check(start, len);
      if (!err.empty()) return err;
      // Entries come out newest first; read_trace reverses them before comparing.
      out.push_back({start, len});
      pos = start;
    }
    return {};
  }

  // Expects an entry that has passed check(), as the lengths are used here without another test. A
  // filler gets only its position and length.
  trace_record decode(const entry& e) const {
    trace_record r;
    r.offset = e.offset;
    r.length = e.length;
    r.filler = (e.offset + e.length) % kSegment == 0;
    if (r.filler) return r;
    const uint8_t* p = &a_[e.offset];
    r.hook = u32(p + 4);
    r.id = u32(p + 8);
    r.value = u32(p + 12);
    // The data lies between the 16 fixed bytes and the trailing length. A record of length 40
    // gives 20 bytes: the 16-byte head and 4 more.
    r.data.assign(p + 16, p + e.length - 4);
    if (r.data.size() >= 16) {
      r.has_head = true;
      r.pid = u32(&r.data[0]);
      r.tid = u32(&r.data[4]);
      r.reserved = u32(&r.data[8]);
      r.tick = u32(&r.data[12]);
    }
    return r;
  }

 private:
  const std::vector<uint8_t>& a_;
  uint32_t L_;
};

}  // namespace

// Finds the end of the current lap first, since the start of the older records is worked out from
// it, then repeats the walk backward as a cross-check. Records are filled in only after both walks
// agree, so on failure the listing may hold a header but no records.
bool read_trace(const std::vector<uint8_t>& image, trace_listing& out, std::string& error) {
  out = trace_listing{};
  if (image.size() < kHeaderSize) {
    error = printf_string("%zu bytes are too few for the %u-byte trace header", image.size(),
                          kHeaderSize);
    return false;
  }
  trace_header& h = out.header;
  parse_header(image.data(), h);
  if (h.magic != "@TRACE@") {
    error = "not a trace image (no \"@TRACE@\" at offset 0)";
    return false;
  }
  if ((h.flags & (kFlagNative | kFlagNative2)) && h.length == 0) return true;  // no record area
  if (h.length < kSegment || h.length % kSegment != 0) {
    error = printf_string("buffer length %u is not a positive multiple of 65536", h.length);
    return false;
  }
  const uint32_t L = h.length;
  // The zero fill completes a short image, and the first missing word can then serve as the zero
  // word that ends the lap. Image bytes beyond L are ignored.
  std::vector<uint8_t> area(L, 0);
  size_t have = image.size() - kHeaderSize;
  std::memcpy(area.data(), image.data() + kHeaderSize, have < L ? have : L);
  walker w(area, L);

  // The current lap starts at 0 and ends at the zero word.
  std::vector<entry> newer;
  uint32_t W = 0;
  std::string err = w.forward(0, true, newer, &W);
  if (!err.empty()) {
    error = err;
    return false;
  }
  // A trace file's header keeps the offset it had when it was written last;
  // a memory buffer's header is current.
  const bool header_current = !(h.flags & kFlagFile);
  if (header_current && h.write_offset != W) {
    error = printf_string("write offset 0x%x in the header, but the records end at 0x%x",
                          h.write_offset, W);
    return false;
  }
  if (newer.empty()) {
    error = "the record area holds no first record";
    return false;
  }
  out.write_offset = W;
  // An area that has wrapped has an ordinary entry at offset 0 in place of the empty record.
  out.wrapped = !(newer.front().offset == 0 && newer.front().length == kEmpty);
  std::vector<entry> older;
  // The first boundary strictly after W: 0x12340 gives 0x20000, and so does 0x10000 exactly. What
  // lies between W and S is left unread, as the newest records may have partly overwritten it.
  const uint32_t S = (W / kSegment + 1) * kSegment;
  // With W in the last segment S equals L, and no older records remain to be walked.
  if (out.wrapped && S < L) {
    err = w.forward(S, false, older, nullptr);
    if (!err.empty()) {
      error = err;
      return false;
    }
  }

  // The same records, walked backward from the write offset.
  std::vector<entry> back;
  err = w.backward(W, 0, back);
  // Continues the same list from the end of the area down to S, so back runs from newest to oldest
  // across both parts and its reverse lines up with older followed by newer.
  if (err.empty() && out.wrapped && S < L) err = w.backward(L, S, back);
  if (!err.empty()) {
    error = "backward walk: " + err;
    return false;
  }
  std::vector<entry> fwd = older;
  fwd.insert(fwd.end(), newer.begin(), newer.end());
  std::vector<entry> bwd(back.rbegin(), back.rend());
  if (fwd != bwd) {
    size_t i = 0;
    while (i < fwd.size() && i < bwd.size() && fwd[i] == bwd[i]) ++i;
    // The first differing entry or, when one list is just longer, its first surplus entry.
    uint32_t at = i < fwd.size() ? fwd[i].offset : i < bwd.size() ? bwd[i].offset : W;
    error = printf_string("forward and backward walks disagree at offset 0x%x", at);
    return false;
  }
  for (const entry& e : fwd) {
    if (!out.wrapped && e.offset == 0 && e.length == kEmpty) continue;  // the empty first record
    trace_record r = w.decode(e);
    // Fillers are counted and also listed, so a record's index counts them too.
    if (r.filler) out.fillers++;
    out.records.push_back(std::move(r));
  }
  return true;
}

// A successful read replaces whatever image held; a failed open leaves it as it was.
bool load_file(const std::string& path, std::vector<uint8_t>& image, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  image.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) {
    error = "cannot read " + path;
    return false;
  }
  return true;
}

std::string format_header(const trace_header& h) {
  std::string s;
  s += printf_string("header: %s %s %s %s %s (size extra %u)\n", h.magic.c_str(), h.version.c_str(),
                     h.system.c_str(), h.system_version.c_str(), h.processor.c_str(), h.size_extra);
  std::string fl;
  const struct {
    uint32_t bit;
    const char* name;
  } kNames[] = {{0x01, "memory"},  {0x02, "file"},      {0x04, "native"}, {0x10, "stop-when-full"},
                {0x20, "native2"}, {0x40, "exit-trap"}, {0x80, "0x80"}};
  // A bit without a name here, such as 0x08, shows only in the hexadecimal flags value.
  for (const auto& n : kNames)
    if (h.flags & n.bit) fl += std::string(fl.empty() ? "" : ",") + n.name;
  s += printf_string("length %u  write offset 0x%x  flags 0x%x (%s)\n", h.length, h.write_offset,
                     h.flags, fl.empty() ? "none" : fl.c_str());
  s += printf_string("closed %u  stopped %u  generation %u  keeper pid %d\n", h.closed, h.stopped,
                     h.generation, h.keeper_pid);
  s += printf_string("mapping size %u  wanted %u  max data %d  countdown %d  mask levels %u\n",
                     h.map_size, h.wanted_size, h.max_data, h.countdown, h.mask_levels);
  s += printf_string("filters: pid %d  tid %d  caller id %d  value 0x%x  spare %d\n", h.pid_filter,
                     h.tid_filter, h.cpid_filter, h.value_filter, h.spare);
  if (!h.file_name.empty()) s += "trace file: " + h.file_name + "\n";
  s += "components:";
  if (h.components.empty()) s += " none";
  for (const auto& [slot, name] : h.components) s += printf_string(" [%d] %s", slot, name.c_str());
  s += "\n";
  return s;
}

std::string format_record(const trace_record& r, size_t index) {
  if (r.filler) return printf_string("%6zu @%08x filler length %u", index, r.offset, r.length);
  // The event is bits 16 to 23 of the hook: 0x12345678 gives 0x34, printed as 52.
  std::string s = printf_string("%6zu @%08x hook %08x event %3u id %08x value %08x", index,
                                r.offset, r.hook, (r.hook >> 16) & 0xFF, r.id, r.value);
  size_t from = 0;
  if (r.has_head) {
    s += printf_string(" pid %u tid %u tick %u", r.pid, r.tid, r.tick);
    from = 16;
  }
  // Cannot wrap: from is 16 only when decode() saw at least 16 data bytes.
  size_t n = r.data.size() - from;
  if (n == 0) return s;
  size_t shown = n;
  // One final NUL does not keep text from being quoted. Data that is a single zero byte leaves
  // nothing to show and is printed as hex 00.
  if (r.data.back() == 0) --shown;  // a text's own NUL
  bool printable = shown > 0;
  for (size_t i = from; i < from + shown && printable; ++i)
    printable = (r.data[i] >= 0x20 && r.data[i] < 0x7F) || r.data[i] == '\t';
  if (printable) {
    s += " \"";
    for (size_t i = from; i < from + shown; ++i) {
      char c = static_cast<char>(r.data[i]);
      // Quotes and backslashes are escaped so that the closing quote stays recognisable.
      if (c == '"' || c == '\\') s += '\\';
      s += c;
    }
    s += "\"";
  } else {
    s += " hex";
    // The dump takes in the final NUL that the quoted form drops.
    for (size_t i = from; i < r.data.size(); ++i) s += printf_string(" %02x", r.data[i]);
  }
  return s;
}

}  // namespace trace_cmd
