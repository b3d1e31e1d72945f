// The recycled storage of small objects: blocks come back on the same
// thread, a block freed on another thread joins that thread's list, a
// thread's list is given back when it ends, a list stops at its bound, and
// pooled classes (rows, cells, tokens) live and die through it.
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "qdql_data.h"
#include "qdql_pool.h"
#include "qdql_token.h"

namespace {

struct item {
  explicit item(int v) : value(v) {}
  QDQL_POOLED(item)
  int value;
  char pad[40];
};

// An object whose constructor throws: its storage must go back.
struct throwing {
  throwing() { throw 1; }
  QDQL_POOLED(throwing)
  char pad[24];
};

TEST(QdqlPool, FreedBlocksAreReusedOnTheSameThread) {
  std::vector<item*> first;
  for (int i = 0; i < 100; ++i) first.push_back(new item(i));
  std::set<item*> seen(first.begin(), first.end());
  for (item* p : first) delete p;
  int reused = 0;
  std::vector<item*> second;
  for (int i = 0; i < 100; ++i) {
    second.push_back(new item(i));
    if (seen.count(second.back())) ++reused;
    EXPECT_EQ(second.back()->value, i);
  }
  EXPECT_EQ(reused, 100);
  for (item* p : second) delete p;
}

TEST(QdqlPool, NothrowFormAndThrowingConstructor) {
  item* p = new (std::nothrow) item(7);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->value, 7);
  delete p;
  EXPECT_THROW(new throwing(), int);
  EXPECT_THROW(new (std::nothrow) throwing(), int);
}

TEST(QdqlPool, BlocksFreedOnAnotherThreadAndAtThreadExit) {
  std::vector<item*> made;
  for (int i = 0; i < 1000; ++i) made.push_back(new item(i));
  // Freed on a thread that then ends: its list gives them back.
  std::thread([&] {
    for (item* p : made) delete p;
    // Made and freed again there, then left on its list at its end.
    for (int i = 0; i < 10; ++i) delete new item(i);
  }).join();
  // This thread's list did not get them: new blocks still work.
  for (int i = 0; i < 1000; ++i) {
    item* p = new item(i);
    EXPECT_EQ(p->value, i);
    delete p;
  }
}

TEST(QdqlPool, ListStopsAtItsBound) {
  const unsigned n = qdql_pool_of<sizeof(item)>::kMaxFree + 100;
  std::vector<item*> made;
  for (unsigned i = 0; i < n; ++i) made.push_back(new item(static_cast<int>(i)));
  for (item* p : made) delete p;  // the last 100 go straight back
  made.clear();
  for (unsigned i = 0; i < n; ++i) made.push_back(new item(static_cast<int>(i)));
  for (unsigned i = 0; i < n; ++i) EXPECT_EQ(made[i]->value, static_cast<int>(i));
  for (item* p : made) delete p;
}

TEST(QdqlPool, RowsCellsAndTokensOfTablesMadeOnManyThreads) {
  // Tables made on one thread and destroyed on another, as query results
  // and databases are.
  std::vector<std::unique_ptr<qdql_table_imp>> tables;
  std::vector<std::thread> makers;
  tables.resize(4);
  for (int t = 0; t < 4; ++t)
    makers.emplace_back([&, t] {
      tables[t].reset(new qdql_table_imp(qdql_name("t")));
      for (int r = 0; r < 500; ++r) {
        qdql_row& row = tables[t]->insert_row();
        row.insert_cell("a", r);
        row.insert_cell("b", "text");
        delete new qdql_token(qdql_token_identifier, "abc", 3);
      }
    });
  for (std::thread& m : makers) m.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(tables[t]->size(), 500u);
  std::thread([&] { tables.clear(); }).join();
}

}  // namespace
