/*
 * Checks how errno values translate to Windows and Winsock error numbers, and that each thread has
 * its own last error.
 */
#include "qdwin/errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

using namespace qdwin;

TEST(Errors, ErrnoMapsToWindowsNumbers) {
  struct {
    int e;
    uint32_t win, wsa;
  } cases[] = {
      {ENOENT, 2, 11001},       {ENOTDIR, 3, 10022},      {EMFILE, 4, 10024},
      {EACCES, 5, 10013},       {EBADF, 6, 10009},        {ENOMEM, 8, 10055},
      {EBUSY, 32, 10022},       {EINVAL, 87, 10022},      {EEXIST, 183, 10022},
      {ECONNRESET, 31, 10054},  {ETIMEDOUT, 1460, 10060}, {ECONNREFUSED, 31, 10061},
      {EADDRINUSE, 183, 10048}, {12345, 31, 10022},
  };
  // 12345 matches no errno, so its row shows the fallbacks, 31 and 10022.
  for (const auto& c : cases) {
    EXPECT_EQ(error_from_errno(c.e), c.win) << c.e;
    EXPECT_EQ(wsa_error_from_errno(c.e), c.wsa) << c.e;
  }
}

TEST(Errors, LastErrorIsPerThread) {
  // The new thread must start at 0, and its 2 must not replace this 183.
  set_last_error(183);
  std::thread t([] {
    EXPECT_EQ(get_last_error(), 0u);
    errno = ENOENT;
    EXPECT_EQ(set_last_error_from_errno(), 2u);
  });
  t.join();
  EXPECT_EQ(get_last_error(), 183u);
}
