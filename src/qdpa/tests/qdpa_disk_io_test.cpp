// The operating system's disk access behind qdpa's I/O seam.
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "qdpa_disk_os.h"
#include "qdpa_test_util.h"
#include "qdtest_seam.h"
#include "qdwin/errors.h"
#include "qdwin/node.h"

namespace {

using namespace qdpa_test;

// Runs the real disk calls of the seam's table against ordinary files. The transfer tests take a
// handle from open, move single sectors through a `page` and close the handle through the same
// table. A `page` supplies the page-aligned buffer that the transfers ask for, zeroed so that
// comparisons start from known bytes; it owns that buffer and must not be copied. The last test
// replaces entries of the table and checks that the real ones come back.
struct page {
  page() : p(static_cast<uint8_t*>(std::aligned_alloc(4096, 4096))) { std::memset(p, 0, 4096); }
  ~page() { std::free(p); }
  uint8_t* p;
};

// The table in use: the real calls, since these tests replace none.
const qdpa_disk_os_calls* io() { return &qdpa_disk_os(); }

TEST(QdpaDiskIo, SectorSizeOfFilesAndFailures) {
  const std::string disk = make_disk();
  const struct {
    const char* what;
    std::string path;
    uint32_t rc;
    uint32_t bytes;
  } cases[] = {
      {"regular file", disk, 0, 512},
      {"device prefix", "\\\\.\\" + disk, 0, 512},
      {"missing", disk + ".none", qdwin::ERROR_FILE_NOT_FOUND, 7},
      {"directory", qdwin::instance_dir(), qdwin::ERROR_NOT_SUPPORTED, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // 7 is a marker: a failed query has to leave it in place, and a successful one replaces it
    // with 512.
    uint32_t bytes = 7;
    EXPECT_EQ(io()->sector_size(c.path.c_str(), &bytes), c.rc);
    EXPECT_EQ(bytes, c.bytes);
  }
  uint32_t bytes = 7;
  EXPECT_EQ(io()->sector_size(nullptr, &bytes), qdwin::ERROR_INVALID_PARAMETER);
}

TEST(QdpaDiskIo, OpensExistingDisksOnly) {
  const std::string missing = qdwin::instance_dir() + "/none.disk";
  uint32_t error = 0;
  EXPECT_EQ(io()->open(missing.c_str(), &error), nullptr);
  EXPECT_EQ(error, qdwin::ERROR_FILE_NOT_FOUND);
  struct stat st;
  // The stat call must still fail, because opening a missing disk may not create a file of that
  // name.
  EXPECT_NE(::stat(missing.c_str(), &st), 0) << "open created the disk";
  EXPECT_EQ(io()->open(nullptr, &error), nullptr);
  EXPECT_EQ(error, qdwin::ERROR_INVALID_PARAMETER);
}

TEST(QdpaDiskIo, SectorsWrittenAreSeenByEveryOpener) {
  const std::string disk = make_disk();
  uint32_t error = 0;
  qdpa_disk a = io()->open(disk.c_str(), &error);
  // The name behind the device prefix is the same file, so b has to see what a writes.
  qdpa_disk b = io()->open(("\\\\.\\" + disk).c_str(), &error);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  page out, in;
  // The values wrap at 256 (byte 37 holds 259 - 256 = 3) and neighbouring bytes differ, so data
  // shifted by a few bytes would not compare equal.
  for (int i = 0; i < 512; ++i) out.p[i] = static_cast<uint8_t>(i * 7);
  ASSERT_EQ(io()->write(a, out.p, 512, 67 * 512), 0u);
  ASSERT_EQ(io()->read(b, in.p, 512, 67 * 512), 0u);
  EXPECT_EQ(std::memcmp(in.p, out.p, 512), 0);
  EXPECT_EQ(read_sector(disk, 67), std::vector<uint8_t>(out.p, out.p + 512));
  // The sector before the written one must still be all zeros, which shows that the write began
  // exactly at its byte offset.
  EXPECT_EQ(read_sector(disk, 66), std::vector<uint8_t>(kSector));
  io()->close(a);
  io()->close(b);
}

TEST(QdpaDiskIo, TransfersBeyondTheEndAndNullHandlesFail) {
  const std::string disk = make_disk("short.disk", 10);
  uint32_t error = 0;
  qdpa_disk d = io()->open(disk.c_str(), &error);
  ASSERT_NE(d, nullptr);
  page buf;
  // Sector 32 starts at byte 16384, past the end of this short disk.
  EXPECT_EQ(io()->read(d, buf.p, 512, 32 * 512), qdwin::ERROR_HANDLE_EOF);
  EXPECT_EQ(io()->read(nullptr, buf.p, 512, 0), qdwin::ERROR_INVALID_HANDLE);
  EXPECT_EQ(io()->write(nullptr, buf.p, 512, 0), qdwin::ERROR_INVALID_HANDLE);
  io()->close(d);
  io()->close(nullptr);
}

TEST(QdpaDiskIo, FileSystemWithoutDirectIoFallsBackToWriteThrough) {
  struct statfs fs;
  if (::statfs("/dev/shm", &fs) != 0 || fs.f_type != TMPFS_MAGIC)
    GTEST_SKIP() << "no tmpfs at /dev/shm";
  char name[] = "/dev/shm/qdpa_disk_XXXXXX";
  int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  // The file needs its 128 sectors first: a new file is empty, transfers beyond the end fail, and
  // sector 40 starts at byte 20480.
  ASSERT_EQ(::ftruncate(fd, 128 * 512), 0);
  ::close(fd);
  uint32_t error = 0;
  qdpa_disk d = io()->open(name, &error);
  // This is an EXPECT so that a failed open still reaches the unlink at the end.
  EXPECT_NE(d, nullptr) << error;
  if (d != nullptr) {
    page out, in;
    std::memset(out.p, 0x3C, 512);
    EXPECT_EQ(io()->write(d, out.p, 512, 40 * 512), 0u);
    EXPECT_EQ(io()->read(d, in.p, 512, 40 * 512), 0u);
    EXPECT_EQ(std::memcmp(in.p, out.p, 512), 0);
    io()->close(d);
  }
  ::unlink(name);
}

uint32_t no_sector_size(const char*, uint32_t*) { return qdwin::ERROR_GEN_FAILURE; }

TEST(QdpaDiskIo, ReplacedCallsAreUsedUntilTheOverrideEnds) {
  // A copy, not a reference, because the table itself changes below and the real entries are
  // needed for comparison.
  const qdpa_disk_os_calls real = qdpa_disk_os();
  {
    qdtest::scoped_os os(qdpa_disk_os, qdpa_disk_reset_os);
    EXPECT_EQ(os.real().sector_size, real.sector_size);
    os->sector_size = no_sector_size;
    EXPECT_EQ(qdpa_disk_os().sector_size, no_sector_size);
    EXPECT_EQ(qdpa_disk_os().read, real.read);
  }
  EXPECT_EQ(qdpa_disk_os().sector_size, real.sector_size);
  // A whole table installed at once goes the same way.
  {
    qdpa_disk_os_calls changed = real;
    changed.sector_size = no_sector_size;
    qdtest::scoped_os os(qdpa_disk_os, qdpa_disk_reset_os, changed);
    EXPECT_EQ(qdpa_disk_os().sector_size, no_sector_size);
  }
  EXPECT_EQ(qdpa_disk_os().sector_size, real.sector_size);
}

}  // namespace
