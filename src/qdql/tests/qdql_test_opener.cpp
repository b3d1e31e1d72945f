// Test helper: opens a database file in process scope through a context,
// makes `count` logged inserts into table t with a tidy half-way, and says
// how it went on its last line of output: "opener: done", or
// "opener: error <code>: <text>" (exit code 1) when an exception ended it.
// Usage: qdql_test_opener <file> <count>.
#include <stdio.h>
#include <stdlib.h>

#include "qdgl_exc.h"
#include "qdql_class.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const int count = atoi(argv[2]);
  try {
    qdql_context ctx(argv[1], static_cast<qdql_action_requested>(18), qdql_process_scope);
    for (int i = 0; i < count; ++i) {
      ctx.exec("insert into t ( n ) values ( %d )", i);
      if (i == count / 2) ctx.tidy(0);
    }
  } catch (const exc_t& e) {
    printf("opener: error %u: %s\n", static_cast<unsigned>(e.code), e.text);
    return 1;
  }
  printf("opener: done\n");
  return 0;
}
