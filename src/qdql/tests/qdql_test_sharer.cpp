// Test helper: opens a database file `count` times, each time in a context
// of its own, and exits 0 when every open succeeded, else 1 after printing
// the first failure ("sharer: error <code>: <text>").
//   reader: snapshot scope, and selects the table qdgs_environment, with a
//           pause of 1 ms after each read;
//   holder: process scope (each open tidies the file).
// Usage: qdql_test_sharer reader|holder <file> <count>.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>

#include "qdgl_exc.h"
#include "qdql_class.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const bool reader = strcmp(argv[1], "reader") == 0;
  const int count = atoi(argv[3]);
  const auto action = static_cast<qdql_action_requested>(18);
  for (int i = 0; i < count; ++i) {
    try {
      qdql_context ctx(argv[2], action, reader ? qdql_snapshot_scope : qdql_process_scope);
      if (reader) {
        qdql_relation rel(ctx, "select * from qdgs_environment");
        if (rel.size() != 1u) {
          printf("sharer: %zu rows\n", static_cast<size_t>(rel.size()));
          return 1;
        }
      }
    } catch (const exc_t& e) {
      printf("sharer: error %u: %s\n", static_cast<unsigned>(e.code), e.text);
      return 1;
    }
    // Readers leave the file alone for a moment between two reads, as
    // programs that read their settings do; else they could hold it without
    // pause and starve the holder's tidy.
    if (reader) usleep(1000);
  }
  return 0;
}
