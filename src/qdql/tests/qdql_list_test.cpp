// List containers: order, lookups and their failure texts, moving,
// unlinking and destruction by the owner.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "qdql_list.h"
#include "qdql_test_util.h"

namespace {

using name_t = qdgl_ntarray_of<char, 0>;
// Never defined here: it serves only as a type argument.
struct owner;
struct item;
using directory = qdgl_cdll_directory_of<item, owner, name_t>;

// An element that notes its destruction.
struct item : qdgl_cdll_keyed_element_of<item, owner, name_t> {
  // The base constructor links the element at the end of d, which from then on destroys it; that
  // is why the tests call new without delete.
  item(const char* name, directory& d, std::vector<std::string>* died = nullptr)
      : qdgl_cdll_keyed_element_of(name, d), died_(died) {}
  // Linked nowhere, so the maker owns it until a directory takes it.
  explicit item(const char* name) : qdgl_cdll_keyed_element_of(name), died_(nullptr) {}
  ~item() {
    // The key is still readable here because the base class is destroyed after this body.
    if (died_) died_->push_back(static_cast<const char*>(get_key()));
  }
  std::vector<std::string>* died_;
};

std::string names(const directory& d) {
  std::string s;
  for (auto it = d.begin(); it != d.end(); ++it) {
    if (!s.empty()) s += ",";
    s += static_cast<const char*>(it->get_key());
  }
  return s;
}

TEST(ListTest, EmptyListFrontAndBackFail) {
  directory d;
  EXPECT_TRUE(d.empty());
  EXPECT_EQ(d.size(), 0u);
  EXPECT_EQ(d.begin(), d.end());
  EXPECT_THROW(d.front(), exc_assertion_failed_t);
  EXPECT_EQ(qdql_test::exception_text([&] { d.front(); }), "assertion failed: !empty()");
  EXPECT_EQ(qdql_test::exception_text([&] { d.back(); }), "assertion failed: !empty()");
}

TEST(ListTest, ElementsAppendInConstructionOrder) {
  directory d;
  new item("a", d);
  new item("b", d);
  new item("c", d);
  EXPECT_EQ(names(d), "a,b,c");
  EXPECT_EQ(d.size(), 3u);
  EXPECT_EQ(std::string(d.front().get_key()), "a");
  EXPECT_EQ(std::string(d.back().get_key()), "c");
  // Past the last element next_of gives null, not the end iterator.
  EXPECT_EQ(d.next_of(d.back()), nullptr);
  EXPECT_EQ(std::string(d.next_of(d.front())->get_key()), "b");
}

TEST(ListTest, DirectoryLookups) {
  directory d;
  new item("t1", d);
  item* second = new item("T1", d);
  item* dup = new item("t1", d);
  // The const reference selects the other operator[], whose failure text does not name the key.
  const directory& cd = d;
  EXPECT_TRUE(d.contains("t1"));
  EXPECT_TRUE(d.contains("T1"));  // byte for byte: case matters
  EXPECT_FALSE(d.contains("t"));
  EXPECT_EQ(&d["T1"], second);
  EXPECT_EQ(&d["t1"], &d.front());  // the first of equal keys
  EXPECT_NE(&d["t1"], dup);
  EXPECT_EQ(d.find("t9"), nullptr);

  struct {
    bool constant;
    const char* name;
    const char* text;
  } cases[] = {
      {false, "t9", "member : \"t9\" does not exist"},
      {false, "", "member : \"\" does not exist"},
      {true, "t9", "exc_does_not_exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.constant) {
      EXPECT_THROW(cd[c.name], exc_does_not_exist_t);
      EXPECT_EQ(qdql_test::exception_text([&] { cd[c.name]; }), c.text);
    } else {
      EXPECT_THROW(d[c.name], exc_does_not_exist_t);
      EXPECT_EQ(qdql_test::exception_text([&] { d[c.name]; }), c.text);
    }
  }
}

TEST(ListTest, MoveBeforeRemoveAndInsert) {
  directory d;
  item* a = new item("a", d);
  item* b = new item("b", d);
  item* c = new item("c", d);
  // The first argument moves to just before the second: a,b,c becomes c,a,b.
  d.move_before(*c, *a);
  EXPECT_EQ(names(d), "c,a,b");
  d.move_before(*c, *b);
  EXPECT_EQ(names(d), "a,c,b");

  // Taking an element out and putting it back at its old successor
  // restores the order exactly.
  auto next = directory::position_of(*c);
  // The successor must be taken while c is still linked; here it is b.
  ++next;
  // Unlinks without destroying, so c can be inserted again. Until then no list would free it.
  directory::remove(*c);
  EXPECT_FALSE(directory::is_linked(*c));
  EXPECT_EQ(names(d), "a,b");
  d.insert(next, *c);
  EXPECT_EQ(names(d), "a,c,b");
  directory::remove(*b);
  d.insert(d.end(), *b);
  EXPECT_EQ(names(d), "a,c,b");
  (void)a;
}

TEST(ListTest, DestroyingAnElementUnlinksIt) {
  directory d;
  new item("a", d);
  item* b = new item("b", d);
  new item("c", d);
  delete b;
  EXPECT_EQ(names(d), "a,c");
  item* loose = new item("x");  // in no list
  EXPECT_FALSE(directory::is_linked(*loose));
  // Hands the element to d, which destroys it with the others at the end of the test.
  d.push_back(*loose);
  EXPECT_EQ(names(d), "a,c,x");
}

TEST(ListTest, OwnerDestroysElementsFrontToBack) {
  // Declared outside the block, because the elements write to it while d is being destroyed.
  std::vector<std::string> died;
  {
    directory d;
    for (const char* n : {"a", "b", "c", "d"}) new item(n, d, &died);
    // Makes the list order d,a,b,c differ from the order of construction, so the check shows that
    // destruction follows the list.
    d.move_before(d.back(), d.front());
  }
  EXPECT_EQ(died, (std::vector<std::string>{"d", "a", "b", "c"}));
}

}  // namespace
