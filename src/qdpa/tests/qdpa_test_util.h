// Helpers of qdpa's tests: a heartbeat disk file in the test's instance
// directory, raw sector access to it with explicit little-endian offsets, the
// product log, a recording status callback and a disk I/O shim that fails or
// observes transfers.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "qdpa_disk_os.h"
#include "qdtest_seam.h"

namespace qdpa_test {

constexpr uint32_t kSector = 512;
constexpr uint32_t kDiskSectors = 128;  // past the last node block (67 + 31)

// Creates (or empties) the disk file "<instance dir>/<name>" of
// kDiskSectors zero sectors and returns its path.
std::string make_disk(const std::string& name = "qdpa.disk", uint32_t sectors = kDiskSectors);

std::vector<uint8_t> read_sector(const std::string& disk, uint32_t sector);
void write_sector(const std::string& disk, uint32_t sector, const std::vector<uint8_t>& bytes);

uint32_t le32(const std::vector<uint8_t>& s, size_t offset);
void put_le32(std::vector<uint8_t>& s, size_t offset, uint32_t v);

// The cluster state map and node blocks as tests see them.
struct map_image {
  uint32_t generation = 0;
  std::vector<int> members;
};
struct nib_image {
  uint32_t counter = 0;
  uint32_t generation = 0;
  std::vector<int> seen;
};
map_image read_map(const std::string& disk);
void write_map(const std::string& disk, const map_image& map);
nib_image read_nib(const std::string& disk, int node);
void write_nib(const std::string& disk, int node, const nib_image& block);

// Whole text of the product log of this process's node ("" when none).
std::string product_log();
// Occurrences of `text` (without its line end) in the product log.
int log_count(const std::string& text);

// Records every status the heartbeat thread reports.
class callback_recorder {
 public:
  static void callback(uint32_t status);
  static std::vector<uint32_t> statuses();
  // Waits (at most `limit_ms`) until `count` statuses arrived.
  static bool wait_for(size_t count, int limit_ms);
  static void reset();

 private:
  static std::mutex mutex_;
  static std::condition_variable cv_;
  static std::vector<uint32_t> statuses_;
};

// Disk calls that delegate to the operating system's unless told to fail;
// installed for the lifetime of the object (which must end after
// qdpa_terminate).
class io_shim {
 public:
  io_shim();
  ~io_shim();
  io_shim(const io_shim&) = delete;
  io_shim& operator=(const io_shim&) = delete;

  std::atomic<bool> fail_open{false};
  std::atomic<bool> fail_read{false};
  std::atomic<bool> fail_write{false};
  std::atomic<int> opens_allowed{-1};    // opens that succeed, then fail; -1 all
  std::atomic<int> fail_next_writes{0};  // the next n writes fail
  std::atomic<int> writes{0};            // write calls, failed ones included
  std::atomic<int> failed_writes{0};
  std::atomic<int> reads{0};
  // Runs after every successful read, with the sector read (on the reading
  // thread).
  std::function<void(uint32_t sector)> after_read;

 private:
  static uint32_t sector_size(const char* path, uint32_t* bytes);
  static qdpa_disk open(const char* path, uint32_t* error);
  static uint32_t read(qdpa_disk d, void* buf, uint32_t size, uint64_t offset);
  static uint32_t write(qdpa_disk d, const void* buf, uint32_t size, uint64_t offset);
  static void close(qdpa_disk d);
  static io_shim* current_;
  static qdpa_disk_os_calls real_;
  qdtest::scoped_os<qdpa_disk_os_calls> os_{qdpa_disk_os, qdpa_disk_reset_os};
};

}  // namespace qdpa_test
