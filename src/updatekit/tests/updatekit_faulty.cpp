// updatekit as the tests build it: the copy numbered QD_UPDATEKIT_FAIL_COPY
// (1 is the first) writes half of its file and then fails with
// ERROR_DISK_FULL, as a disk that fills up part way would.
#include <cstdlib>
#include <string>

#include "qdtest_seam.h"
#include "qdwin/errors.h"
#include "qdwin/file.h"
#include "updatekit.h"
#include "updatekit_os.h"

namespace {

long g_fail_at = 0;
long g_copies = 0;

bool failing_copy(const char* from, const char* to) {
  if (++g_copies != g_fail_at) return updatekit_copy_new_file(from, to);
  std::string bytes;
  if (qdwin::fhandle in = qdwin::create_file(from, qdwin::GENERIC_READ, qdwin::FILE_SHARE_READ,
                                             qdwin::OPEN_EXISTING, false)) {
    char buf[4096];
    uint32_t done = 0;
    for (int i = 0; i < 4096 && qdwin::read_file(in, buf, sizeof buf, &done) && done > 0; ++i)
      bytes.append(buf, done);
    qdwin::close_handle(in);
  }
  if (qdwin::fhandle out =
          qdwin::create_file(to, qdwin::GENERIC_WRITE, 0, qdwin::CREATE_NEW, false)) {
    uint32_t done = 0;
    qdwin::write_file(out, bytes.data(), static_cast<uint32_t>(bytes.size() / 2), &done);
    qdwin::close_handle(out);
  }
  qdwin::set_last_error(qdwin::ERROR_DISK_FULL);
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const char* at = std::getenv("QD_UPDATEKIT_FAIL_COPY");
  g_fail_at = at ? std::strtol(at, nullptr, 10) : 0;
  qdtest::scoped_os<updatekit_os_calls> os(updatekit_os, updatekit_reset_os);
  os->copy_new_file = failing_copy;
  return updatekit_main(argc, argv);
}
