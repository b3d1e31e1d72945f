/*
 * Reads and writes the sectors of a heartbeat disk file as plain structs, and puts counting,
 * failing disk calls under qdpa. Each sector transfer opens the file anew and throws on failure,
 * while the image functions on top translate fields at fixed offsets. The recorder keeps its
 * statuses in statics under one mutex, so they outlast a test until reset is called. The shim's
 * static functions reach the live object through current_, so only one shim may exist at a time.
 */
#include "qdpa_test_util.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "qdlg.h"
#include "qdtest.h"
#include "qdwin/errors.h"
#include "qdwin/node.h"

namespace qdpa_test {

namespace {
constexpr uint32_t kCsm = 33;
// Node n has its block in sector kNib + n: node 31 uses sector 98, still inside the default 128
// sectors.
constexpr uint32_t kNib = 67;

int open_disk(const std::string& disk) {
  int fd = ::open(disk.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + disk);
  return fd;
}

// One byte stands for each of 32 nodes and any non-zero value counts. With offset 4, non-zero
// bytes 4 and 6 give {0, 2}, in ascending order.
std::vector<int> bytes_set(const std::vector<uint8_t>& s, size_t offset) {
  std::vector<int> nodes;
  for (int i = 0; i < 32; ++i)
    if (s[offset + static_cast<size_t>(i)] != 0) nodes.push_back(i);
  return nodes;
}

// Only sets bytes, so the buffer must start zeroed for absent nodes to read as absent. Numbers
// must lie in 0 to 31, the range bytes_set reads back.
void set_bytes(std::vector<uint8_t>& s, size_t offset, const std::vector<int>& nodes) {
  for (int n : nodes) s[offset + static_cast<size_t>(n)] = 1;
}
}  // namespace

std::string make_disk(const std::string& name, uint32_t sectors) {
  std::string path = qdwin::instance_dir() + "/" + name;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  // Growing the emptied file fills it with zeros, 128 * 512 = 65536 bytes by default.
  if (::ftruncate(fd, static_cast<off_t>(sectors) * kSector) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot size " + path);
  }
  ::close(fd);
  return path;
}

std::vector<uint8_t> read_sector(const std::string& disk, uint32_t sector) {
  std::vector<uint8_t> s(kSector);
  int fd = open_disk(disk);
  ssize_t n = ::pread(fd, s.data(), kSector, static_cast<off_t>(sector) * kSector);
  ::close(fd);
  // A sector past the end of the file gives a count below 512, so it throws just as a failed read
  // does.
  if (n != static_cast<ssize_t>(kSector)) throw std::runtime_error("short read");
  return s;
}

void write_sector(const std::string& disk, uint32_t sector, const std::vector<uint8_t>& bytes) {
  // Padding or cutting the copy to one sector keeps pwrite inside the vector, whatever size the
  // caller gave.
  std::vector<uint8_t> s(bytes);
  s.resize(kSector);
  int fd = open_disk(disk);
  ssize_t n = ::pwrite(fd, s.data(), kSector, static_cast<off_t>(sector) * kSector);
  ::close(fd);
  if (n != static_cast<ssize_t>(kSector)) throw std::runtime_error("short write");
}

uint32_t le32(const std::vector<uint8_t>& s, size_t o) {
  // Each byte is widened before its shift, so a top byte of 0x80 or more does not overflow an int.
  // Bytes 78 56 34 12 give 0x12345678.
  return uint32_t{s[o]} | uint32_t{s[o + 1]} << 8 | uint32_t{s[o + 2]} << 16 |
         uint32_t{s[o + 3]} << 24;
}

void put_le32(std::vector<uint8_t>& s, size_t o, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[o + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

map_image read_map(const std::string& disk) {
  auto s = read_sector(disk, kCsm);
  return {le32(s, 0), bytes_set(s, 4)};
}

void write_map(const std::string& disk, const map_image& map) {
  // Starting from a zeroed sector replaces the old map entirely, so former members disappear.
  std::vector<uint8_t> s(kSector);
  put_le32(s, 0, map.generation);
  set_bytes(s, 4, map.members);
  write_sector(disk, kCsm, s);
}

nib_image read_nib(const std::string& disk, int node) {
  auto s = read_sector(disk, kNib + static_cast<uint32_t>(node));
  return {le32(s, 0), le32(s, 4), bytes_set(s, 8)};
}

void write_nib(const std::string& disk, int node, const nib_image& block) {
  std::vector<uint8_t> s(kSector);
  put_le32(s, 0, block.counter);
  put_le32(s, 4, block.generation);
  set_bytes(s, 8, block.seen);
  write_sector(disk, kNib + static_cast<uint32_t>(node), s);
}

std::string product_log() { return qdtest::read_file(qdlg_log_path()); }

int log_count(const std::string& text) {
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  const std::string log = product_log();
  int count = 0;
  // Stepping on by one character counts overlapping matches too: "aa" occurs twice in "aaa".
  for (size_t at = log.find(t); at != std::string::npos; at = log.find(t, at + 1)) ++count;
  return count;
}

std::mutex callback_recorder::mutex_;
std::condition_variable callback_recorder::cv_;
std::vector<uint32_t> callback_recorder::statuses_;

void callback_recorder::callback(uint32_t status) {
  std::lock_guard<std::mutex> lock(mutex_);
  statuses_.push_back(status);
  cv_.notify_all();
}

std::vector<uint32_t> callback_recorder::statuses() {
  std::lock_guard<std::mutex> lock(mutex_);
  return statuses_;
}

bool callback_recorder::wait_for(size_t count, int limit_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The condition is tested before sleeping, so statuses recorded since the last reset count at
  // once. A timeout gives false.
  return cv_.wait_for(lock, std::chrono::milliseconds(limit_ms),
                      [&] { return statuses_.size() >= count; });
}

void callback_recorder::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  statuses_.clear();
}

io_shim* io_shim::current_ = nullptr;
qdpa_disk_os_calls io_shim::real_ = {};

io_shim::io_shim() {
  // current_ and real_ are set before the table is replaced, because the shim functions use them
  // from their first call.
  current_ = this;
  real_ = os_.real();
  *os_ = {io_shim::sector_size, io_shim::open, io_shim::read, io_shim::write, io_shim::close};
}

// Members are destroyed after this body, so the table may still name the shim while current_ is
// already null. Disk calls must have ended by then.
io_shim::~io_shim() { current_ = nullptr; }

uint32_t io_shim::sector_size(const char* path, uint32_t* bytes) {
  return real_.sector_size(path, bytes);
}

qdpa_disk io_shim::open(const char* path, uint32_t* error) {
  // With 2 allowed, two opens count down to 0 and the third sets fail_open, which then stays set.
  // To let opens through again a test must clear fail_open and also move opens_allowed off 0.
  if (current_->opens_allowed.load() == 0) current_->fail_open = true;
  if (current_->opens_allowed.load() > 0) --current_->opens_allowed;
  if (current_->fail_open) {
    *error = qdwin::ERROR_ACCESS_DENIED;
    return nullptr;
  }
  return real_.open(path, error);
}

uint32_t io_shim::read(qdpa_disk d, void* buf, uint32_t size, uint64_t offset) {
  ++current_->reads;
  if (current_->fail_read) return qdwin::ERROR_IO_DEVICE;
  uint32_t rc = real_.read(d, buf, size, offset);
  // The sector number is right for reads of one sector: 512 bytes at offset 34304 give sector 67.
  if (rc == 0 && current_->after_read) current_->after_read(static_cast<uint32_t>(offset / size));
  return rc;
}

uint32_t io_shim::write(qdpa_disk d, const void* buf, uint32_t size, uint64_t offset) {
  ++current_->writes;
  // Touch the whole buffer, so that a write from a released buffer is caught
  // by the address sanitizer also when the transfer itself fails.
  volatile uint8_t sum = 0;
  for (uint32_t i = 0; i < size; ++i) sum = sum + static_cast<const uint8_t*>(buf)[i];
  int left = current_->fail_next_writes.load();
  // The exchange loop lets concurrent writes each take a failure of their own, and a lost race
  // reloads left. Starting from 2, two writes fail and the third finds 0 and goes through.
  while (left > 0 && !current_->fail_next_writes.compare_exchange_weak(left, left - 1)) {}
  if (current_->fail_write || left > 0) {
    ++current_->failed_writes;
    return qdwin::ERROR_IO_DEVICE;
  }
  return real_.write(d, buf, size, offset);
}

void io_shim::close(qdpa_disk d) { real_.close(d); }

}  // namespace qdpa_test
