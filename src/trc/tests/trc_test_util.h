// Helpers of the trace client's tests: turning trace on with defaults,
// reading the buffer back through the reader, and making sure no keeper
// outlives its test.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <string>
#include <vector>

#include "qdtest.h"
#include "qdtest_seam.h"
#include "qdwin/node.h"
#include "qdwin/process.h"
#include "trace_reader.h"
#include "trc.h"
#include "trc_internal.h"
#include "trc_os.h"

namespace trc_test {

struct masks6 {
  uint8_t m[6][32];
  masks6() { std::memset(m, 0xFF, sizeof m); }
  masks6& only(int mask, std::initializer_list<int> values) {
    std::memset(m[mask], 0, 32);
    for (int v : values) m[mask][v / 8] |= static_cast<uint8_t>(1u << (v % 8));
    return *this;
  }
  masks6& without(int mask, int value) {
    m[mask][value / 8] &= static_cast<uint8_t>(~(1u << (value % 8)));
    return *this;
  }
};

struct on_args {
  uint32_t length = 1048576;
  uint32_t flags = TRC_FLAG_MEMORY;
  const char* file = nullptr;
  int32_t max_data = TRC_MAX_DATA_LIMIT;
  int32_t pid = -1, tid = -1, cpid = -1;
  uint32_t value = 0;
  int32_t countdown = 0;
  masks6 masks;
  masks6 exit_masks;
};

inline int turn_on(const on_args& a) {
  return trcOn(0, a.masks.m, a.pid, a.tid, a.cpid, a.value, 0, a.countdown, a.max_data, a.flags,
               a.exit_masks.m, a.file, a.length);
}

inline int change(const on_args& a) {
  return trcChg(0, a.masks.m, a.pid, a.tid, a.cpid, a.value, 0, a.countdown, a.max_data, a.flags,
                a.exit_masks.m);
}

inline int32_t keeper_pid() {
  trcHeader* h = trcAttach(0, 0, nullptr);
  return h ? trc::load_keeper_pid(h) : -1;
}

// Turns trace off when it is on and waits (bounded) until the keeper ended;
// a keeper that does not end is killed.
inline void stop_trace() {
  int32_t k = keeper_pid();
  if (k > 0) {
    trcOff(0);
    if (!qdtest::wait_until([&] { return !qdwin::process_alive(static_cast<uint32_t>(k)); }, 10000))
      kill(k, SIGKILL);
  }
  trcDetach();
}

// The attached buffer as an image (header plus record area), read in place.
inline std::vector<uint8_t> image_in_place() {
  std::vector<uint8_t> img;
  if (!trcPtr) return img;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(trcPtr);
  img.assign(p, p + TRC_HEADER_SIZE + trcPtr->length);
  return img;
}

// Dumps the buffer through trcDump into a file of the instance directory.
inline std::string dump_to_file(const std::string& name = "dump") {
  std::string path = qdwin::instance_dir() + "/" + name;
  int fd = trcFileAttach(path.c_str(), 0x101);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(trcDump(0, fd), 0) << "trcErrno " << trcErrno;
  trcFileDetach(fd);
  return path;
}

inline trace_cmd::trace_listing listing_of(const std::vector<uint8_t>& image) {
  trace_cmd::trace_listing l;
  std::string err;
  EXPECT_TRUE(trace_cmd::read_trace(image, l, err)) << err;
  return l;
}

inline trace_cmd::trace_listing listing_of_file(const std::string& path) {
  std::vector<uint8_t> img;
  std::string err;
  EXPECT_TRUE(trace_cmd::load_file(path, img, err)) << err;
  return listing_of(img);
}

// The records of a listing without fillers.
inline std::vector<trace_cmd::trace_record> records(const trace_cmd::trace_listing& l) {
  std::vector<trace_cmd::trace_record> out;
  for (const auto& r : l.records)
    if (!r.filler) out.push_back(r);
  return out;
}

inline std::string payload(const trace_cmd::trace_record& r) {
  if (r.data.size() <= TRC_RECORD_HEAD) return {};
  return std::string(r.data.begin() + TRC_RECORD_HEAD, r.data.end());
}

// Each test ends with trace off and the real platform calls.
class TraceTest : public ::testing::Test {
 protected:
  void TearDown() override { stop_trace(); }
  qdtest::scoped_os<trc::trc_os_calls> os_{trc::trc_os, trc::trc_reset_os};
};

}  // namespace trc_test
