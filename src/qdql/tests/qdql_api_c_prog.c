/* A C program that uses only the procedural interface: opens a database,
 * creates a table, inserts, selects and walks rows and columns.
 *
 * Usage: qdql_api_c_prog <database path> <scope>
 * Exit 0 when every call answered as expected; otherwise the number of the
 * failed step (and a line on stderr). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qdql_api.h"

/* Both macros raise this before they test, so a failed first check returns 1 and 0 is left for
   success. A run that passes takes 55 steps, below the 100 that main returns for a wrong argument
   count. */
static int step = 0;

/* The call is evaluated once, into got_, because it has side effects and its value is needed again
   for the message. The return leaves the calling function at the first mismatch, so the macro fits
   only functions returning int. */
#define EXPECT(rc, want)                                                                    \
  do {                                                                                      \
    ++step;                                                                                 \
    uint32_t got_ = (rc);                                                                   \
    if (got_ != (uint32_t)(want)) {                                                         \
      fprintf(stderr, "step %d line %d: %s gave 0x%08X, not 0x%08X\n", step, __LINE__, #rc, \
              (unsigned)got_, (unsigned)(want));                                            \
      return step;                                                                          \
    }                                                                                       \
  } while (0)

#define CHECK(cond)                                                                  \
  do {                                                                               \
    ++step;                                                                          \
    if (!(cond)) {                                                                   \
      fprintf(stderr, "step %d line %d: %s does not hold\n", step, __LINE__, #cond); \
      return step;                                                                   \
    }                                                                                \
  } while (0)

int main(int argc, char** argv) {
  qdql_context* db = NULL;
  qdql_relation* table = NULL;
  qdql_cursor* row = NULL;
  qdql_cell_iter* cell = NULL;
  unsigned int rows = 0, cells = 0;
  int value = 0, performed = -1, seen = 0, empty = -1;
  const char* text = NULL;
  if (argc != 3) return 100;
  /* The scope comes as a decimal number: the C++ tests pass 1 for process scope and 2 for computer
     scope. atoi gives 0 for text that is not a number. */
  const qdql_scope_requested scope = atoi(argv[2]);

  EXPECT(qdql_database_open(&db, argv[1], qdql_create_action | qdql_keep_action, scope), 0);
  EXPECT(qdql_database_query_action_performed(db, &performed), 0);
  /* Either answer will do, since this program does not know whether the file existed. The initial
     -1 would fail here, so the check also proves that the call stored something. */
  CHECK(performed == 1 || performed == 0);
  EXPECT(qdql_database_exec(db, "create table %i ( id INTEGER, name CHAR )", "c_prog"), 0);
  EXPECT(qdql_database_exec(db, "insert into c_prog ( id, name ) values ( %d, %s )", 1, "one"), 0);
  /* The apostrophe has to survive the filling of %s; the loop below compares the stored text with
     the same literal. */
  EXPECT(qdql_database_exec(db, "insert into c_prog ( id, name ) values ( %d, %s )", 2, "two's"),
         0);

  /* The arguments fill the placeholders from left to right, "c_prog" for %i and 0 for %d. The
     order clause is what lets the loop expect id to be n + 1. */
  EXPECT(qdql_table_new(&table, db, "select * from %i where id > %d order by id", "c_prog", 0), 0);
  EXPECT(qdql_table_size(table, &rows), 0);
  CHECK(rows == 2);
  EXPECT(qdql_table_empty(table, &empty), 0);
  CHECK(empty == 0);

  EXPECT(qdql_row_iter_new(&row, table), 0);
  /* Two rows leave through the break on the second pass. The bound of 3 only stops a walk that
     fails to report its end. */
  for (int n = 0; n < 3; ++n) {
    EXPECT(qdql_row_iter_get_i32(row, "id", &value), 0);
    CHECK(value == n + 1);
    EXPECT(qdql_row_iter_get_char(row, "name", &text), 0);
    CHECK(strcmp(text, n == 0 ? "one" : "two's") == 0);
    EXPECT(qdql_row_iter_size(row, &cells), 0);
    CHECK(cells == 2);

    /* The cells of the row, in the row's order. */
    EXPECT(qdql_column_iter_new(&cell, row), 0);
    EXPECT(qdql_column_iter_query_name(cell, &text), 0);
    CHECK(strcmp(text, "id") == 0);
    EXPECT(qdql_column_iter_get_i32(cell, &value), 0);
    CHECK(value == n + 1);
    EXPECT(qdql_column_iter_next(cell, row), 0);
    EXPECT(qdql_column_iter_query_name(cell, &text), 0);
    CHECK(strcmp(text, "name") == 0);
    EXPECT(qdql_column_iter_next(cell, row), QDQL_NO_MORE);
    /* This must come before the row iterator moves, because moving it frees its column iterators
       and the handle would then be refused. */
    EXPECT(qdql_column_iter_delete(cell), 0);

    ++seen;
    /* Kept in a variable because two answers are right here: 0 with another row and QDQL_NO_MORE
       after the last. EXPECT alone would leave main on the second. */
    const uint32_t rc = qdql_row_iter_next(row, table);
    if (rc == QDQL_NO_MORE) break;
    EXPECT(rc, 0);
  }
  CHECK(seen == 2);
  EXPECT(qdql_row_iter_delete(row), 0);
  EXPECT(qdql_table_delete(table), 0);
  /* The pointer still has its old value, since the delete received only a copy of it. The second
     delete must answer with the bad handle code. */
  EXPECT(qdql_table_delete(table), 0x2003000Du);

  /* A table without rows ends at once. */
  EXPECT(qdql_table_new(&table, db, "select * from c_prog where id = %d", 99), 0);
  /* Cleared because it still holds the deleted iterator's handle; only then does the NULL check
     show that the refused call stored nothing. */
  row = NULL;
  EXPECT(qdql_row_iter_new(&row, table), QDQL_NO_MORE);
  CHECK(row == NULL);
  EXPECT(qdql_table_delete(table), 0);

  /* Removes the table so that another run on the same database can create it again. */
  EXPECT(qdql_database_exec(db, "drop table c_prog"), 0);
  EXPECT(qdql_database_close(db), 0);
  return 0;
}
