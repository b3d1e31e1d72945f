// Child program of the value text-form tests (compatibility build).
//   write FILE   writes every example value, then an end-of-line marker
//   check FILE   reads the example values back from FILE; exit 0 when each
//                one is the value expected, 1 otherwise
#include <stdio.h>
#include <string.h>

#include "qdgl_input.h"
#include "qdgl_output.h"
#include "qdgl_value.h"
#include "value_examples.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  exc_t::be_quiet(true);
  try {
    if (strcmp(argv[1], "write") == 0) {
      qdgl_output_file out(argv[2], qdgl_output_file::mode_overwrite);
      for (const auto& e : qdgl_examples::text_examples()) e.written.stream_out(out);
      out.put_char('\0');
      out.flush();
      return 0;
    }
    if (strcmp(argv[1], "check") == 0) {
      qdgl_input_file in(argv[2], qdgl_file::deny_write);
      int bad = 0;
      for (const auto& e : qdgl_examples::text_examples()) {
        qdgl_value v;
        in >> v;
        if (!qdgl_examples::same(v, e.read)) {
          fprintf(stderr, "value %s differs\n", e.name);
          ++bad;
        }
      }
      qdgl_value eol, eoi;
      in >> eol >> eoi;
      if (!eol.is_null() || eol.is_eoi() || !eoi.is_eoi()) ++bad;
      return bad ? 1 : 0;
    }
  } catch (const exc_t& e) {
    fprintf(stderr, "%s\n", e.text);
    return 3;
  }
  return 2;
}
