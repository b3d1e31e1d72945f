// Standard-error output of exceptions: through the library's standard error
// stream (one flush per text, under a lock), else one write to descriptor 2,
// so that the lines of exceptions thrown on different threads do not
// interleave.
#include "qdgl_exc_output.h"

#include "qdgl_output_internal.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

QDGL_NAMESPACE_BEGIN

void qdgl_exc_write_std_error(const char* text) {
  char line[160 + 4];
  size_t n = strnlen(text, 159);
  memcpy(line, text, n);
  memcpy(line + n, "\r\n\r\n", 4);
  n += 4;
  // Through the library's standard error stream when it can be used here.
  if (qdgl_output_write_std_error(line, n)) return;
  const char* p = line;
  for (int tries = 0; n > 0 && tries < 100; ++tries) {
    const ssize_t w = write(2, p, n);
    if (w < 0 && errno != EINTR) return;
    if (w > 0) {
      p += w;
      n -= static_cast<size_t>(w);
    }
  }
}

QDGL_NAMESPACE_END
