// Test helper: turns trace on for the test's node, reads the records of the
// mapped buffer back, and turns trace off again.
#pragma once

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "trc.h"

namespace trace_test {

struct record {
  uint32_t hook = 0;
  uint32_t id = 0;
  uint32_t value = 0;
  uint32_t pid = 0;  // from the record head
  std::string data;  // the caller's data, after the 16-byte head
};

// Trace on with every mask all ones (all events selected) in a memory buffer;
// off again on destruction.  ok() tells whether trcOn succeeded.
class session {
 public:
  explicit session(uint32_t length = 4 * 65536) {
    uint8_t masks[6][32];
    uint8_t exit_masks[6][32];
    memset(masks, 0xFF, sizeof masks);
    memset(exit_masks, 0, sizeof exit_masks);
    rc_ = trcOn(0, masks, -1, -1, -1, 0, 0, 0, 65536, TRC_FLAG_MEMORY, exit_masks, "", length);
  }
  ~session() {
    if (rc_ == 0) trcOff(0);
  }
  session(const session&) = delete;
  session& operator=(const session&) = delete;

  bool ok() const { return rc_ == 0; }
  int rc() const { return rc_; }

  // Every record after the empty first one, oldest first (the buffer must not
  // have wrapped; fillers are skipped).
  std::vector<record> records() const {
    std::vector<record> out;
    if (!trcPtr || !trcBufferPtr) return out;
    const uint32_t end = trcPtr->write_offset;
    uint32_t pos = 0;
    for (int n = 0; pos < end && n < 1000000; ++n) {
      const uint32_t t = word(pos);
      if (t < 8) break;
      // A record keeps 8 bytes clear of its segment's end, so whatever ends
      // exactly on a segment boundary is a filler.
      const bool filler = (pos + t) % TRC_SEGMENT == 0;
      if (t >= 20 && pos != 0 && !filler) {
        record r;
        r.hook = word(pos + TRC_REC_HOOK);
        r.id = word(pos + TRC_REC_ID);
        r.value = word(pos + TRC_REC_VALUE);
        const uint32_t data_len = t - 20;
        const unsigned char* d = trcBufferPtr + pos + TRC_REC_DATA;
        if (data_len >= 16) {
          memcpy(&r.pid, d, 4);
          r.data.assign(reinterpret_cast<const char*>(d) + 16, data_len - 16);
        }
        out.push_back(r);
      }
      pos += t;
    }
    return out;
  }

  // The records with this hook word.
  std::vector<record> with_hook(uint32_t hook) const {
    std::vector<record> out;
    for (const record& r : records())
      if (r.hook == hook) out.push_back(r);
    return out;
  }

 private:
  static uint32_t word(uint32_t pos) {
    uint32_t w;
    memcpy(&w, trcBufferPtr + pos, 4);
    return w;
  }
  int rc_;
};

// Sets the node's event word (the tests' way of choosing what is traced).
inline void set_events(uint32_t events) { trc_shared->events = events; }

// The 4-byte data word of a record.
inline uint32_t data_word(const record& r) {
  uint32_t w = 0;
  if (r.data.size() >= 4) memcpy(&w, r.data.data(), 4);
  return w;
}

inline uint32_t address_word(const void* p) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

// A word as 4 bytes of record data.
inline std::string word_data(uint32_t w) {
  return std::string(reinterpret_cast<const char*>(&w), 4);
}

// The words and data one record should hold.
struct expected_record {
  uint32_t hook, id, value;
  std::string data;
};

// Expects got to be exactly the records of want, in order.
inline void expect_records(const std::vector<record>& got,
                           const std::vector<expected_record>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].hook, want[i].hook);
    EXPECT_EQ(got[i].id, want[i].id);
    EXPECT_EQ(got[i].value, want[i].value);
    EXPECT_EQ(got[i].data, want[i].data);
  }
}

}  // namespace trace_test
