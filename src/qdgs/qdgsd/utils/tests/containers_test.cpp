// EqualitySequence, KeySortedSet and HashKeySet: order, identity, cursors,
// removal while walking and the traced operations.
#include <string>
#include <vector>

#include "Containers.h"
#include "gtest/gtest.h"
#include "trace_capture.h"

namespace {

struct Item {
  int key;
};

// Returns a pointer into the element itself, so a key is valid only as long as its Item is.
const void* KeyOf(const void* e) { return &static_cast<const Item*>(e)->key; }
int CompareKeys(const void* a, const void* b) {
  return *static_cast<const int*>(a) - *static_cast<const int*>(b);
}
int CompareElements(const void* a, const void* b) { return CompareKeys(KeyOf(a), KeyOf(b)); }
// With 16 buckets the keys 1, 17 and 33 land in bucket 1, which the tests below use to build
// chains.
int HashMod(const void* key, int buckets) { return *static_cast<const int*>(key) % buckets; }

// The result of setToFirst is the first loop condition, so an empty sequence gives an empty vector
// and elementAt is not called on an invalid cursor.
std::vector<int> Keys(const EqualitySequence& s) {
  std::vector<int> out;
  EqualitySequence::Cursor c;
  for (bool more = s.setToFirst(c); more; more = s.setToNext(c))
    out.push_back(static_cast<Item*>(s.elementAt(c))->key);
  return out;
}

std::vector<int> Keys(const HashKeySet& s) {
  std::vector<int> out;
  HashKeySet::Cursor c;
  for (bool more = s.setToFirst(c); more; more = s.setToNext(c))
    out.push_back(static_cast<Item*>(s.elementAt(c))->key);
  return out;
}

TEST(EqualitySequence, AddAtBothEndsAndBeforeACursor) {
  Item a{1}, b{2}, c{3}, d{4};
  EqualitySequence s;
  EXPECT_EQ(s.numberOfElements(), 0);
  EqualitySequence::Cursor cur;
  EXPECT_FALSE(s.setToFirst(cur));
  EXPECT_FALSE(s.isValid(cur));
  EXPECT_TRUE(s.addAsFirst(&b));  // on an empty sequence
  EXPECT_TRUE(s.addAsLast(&d));
  EXPECT_TRUE(s.addAsFirst(&a));
  // The cursor stands on d, so c goes between b and d and completes 1, 2, 3, 4.
  ASSERT_TRUE(s.locate(&d, cur));
  EXPECT_TRUE(s.addAsPrevious(&c, cur));
  EXPECT_EQ(s.elementAt(cur), &c);  // the cursor is on the new node
  EXPECT_EQ(Keys(s), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(s.numberOfElements(), 4);
  EXPECT_EQ(s.firstElement(), &a);
  s.removeFirst();
  EXPECT_EQ(Keys(s), (std::vector<int>{2, 3, 4}));
  // Inserting before the end cursor appends: 5 lands behind 4.
  auto end = s.endCursor();
  Item e{5};
  s.addAsPrevious(&e, end);
  EXPECT_EQ(Keys(s), (std::vector<int>{2, 3, 4, 5}));
  s.invalidate(cur);
  EXPECT_FALSE(s.isValid(cur));
}

TEST(EqualitySequence, LocateIsByIdentity) {
  // Both items have key 7. Only the address tells them apart, so looking for the twin must fail
  // and leave the cursor invalid.
  Item a{7}, twin{7};
  EqualitySequence s;
  s.addAsLast(&a);
  EqualitySequence::Cursor cur;
  EXPECT_FALSE(s.locate(&twin, cur));
  EXPECT_FALSE(s.isValid(cur));
  EXPECT_TRUE(s.locate(&a, cur));
  s.removeAt(cur);
  EXPECT_FALSE(s.isValid(cur));
  EXPECT_EQ(s.numberOfElements(), 0);
}

int Always(void*, void*) { return 1; }
// Counts its calls through arg, so that the test can tell whether an element was skipped or
// visited twice.
int KeyIsEven(void* e, void* arg) {
  ++*static_cast<int*>(arg);
  return static_cast<Item*>(e)->key % 2 == 0;
}

TEST(EqualitySequence, RemoveAllWalksPastRemovedNodes) {
  // Even keys stand next to each other (2, 4) and at the end (6, 8). A walk that lost its place
  // after a removal would skip the second of a pair.
  Item items[6] = {{1}, {2}, {4}, {5}, {6}, {8}};
  EqualitySequence s;
  int calls = 0;
  EXPECT_EQ(s.removeAll(KeyIsEven, &calls), 0);
  for (Item& i : items) s.addAsLast(&i);
  EXPECT_EQ(s.removeAll(KeyIsEven, &calls), 4);
  EXPECT_EQ(calls, 6);  // every element seen once
  EXPECT_EQ(Keys(s), (std::vector<int>{1, 5}));
  EXPECT_EQ(s.removeAll(Always, nullptr), 2);
  EXPECT_EQ(s.numberOfElements(), 0);
}

TEST(EqualitySequence, QualifiedOperationsAreTraced) {
  TraceCapture cap(TRACE_BLOCK);
  Item a{1};
  EqualitySequence s;
  s.addAsLast(&a);
  EqualitySequence::Cursor cur;
  s.locate(&a, cur);
  s.removeAt(cur);
  s.removeAll(Always, nullptr);
  // addAsLast shows up under the name addAsPrevious, because the trace names the operation that
  // does the insertion.
  EXPECT_EQ(cap.text(),
            "Entering: EqualitySequence::addAsPrevious\nExiting:  EqualitySequence::addAsPrevious\n"
            "Entering: EqualitySequence::locate\nExiting:  EqualitySequence::locate\n"
            "Entering: EqualitySequence::removeAt\nExiting:  EqualitySequence::removeAt\n"
            "Entering: EqualitySequence::removeAll\nExiting:  EqualitySequence::removeAll\n");
}

TEST(KeySortedSet, KeepsKeyOrderAndRefusesDuplicates) {
  Item five{5}, one{1}, three{3}, otherThree{3}, nine{9}, zero{0};
  KeySortedSet s(CompareKeys, KeyOf);
  for (Item* i : {&five, &one, &three}) EXPECT_TRUE(s.add(i));
  EXPECT_EQ(Keys(s), (std::vector<int>{1, 3, 5}));
  // A different object with key 3 is refused: this set goes by key, unlike the plain sequence,
  // which goes by address.
  EXPECT_FALSE(s.add(&otherThree));
  EXPECT_EQ(s.numberOfElements(), 3);
  EXPECT_TRUE(s.add(&nine));
  EXPECT_TRUE(s.add(&zero));
  EXPECT_EQ(Keys(s), (std::vector<int>{0, 1, 3, 5, 9}));
  EqualitySequence::Cursor cur;
  // The search must give back the stored element, three, and not the refused one with the same
  // key.
  int key = 3;
  ASSERT_TRUE(s.locateElementWithKey(&key, cur));
  EXPECT_EQ(s.elementAt(cur), &three);
  key = 4;
  EXPECT_FALSE(s.locateElementWithKey(&key, cur));
  EXPECT_FALSE(s.isValid(cur));
}

TEST(HashKeySet, IteratesByBucketThenInsertionOrder) {
  Item k17{17}, k1{1}, k2{2}, dup1{1};
  HashKeySet s(CompareElements, HashMod, KeyOf, CompareKeys, 16);
  HashKeySet::Cursor cur;
  EXPECT_FALSE(s.setToFirst(cur));
  EXPECT_FALSE(s.removeAll([](void*) { return 1; }));
  for (Item* i : {&k17, &k1, &k2}) EXPECT_TRUE(s.add(i));
  EXPECT_FALSE(s.add(&dup1));
  // 17 and 1 share bucket 1 and keep their insertion order there; 2 follows from bucket 2. The
  // result is therefore not sorted by key.
  EXPECT_EQ(Keys(s), (std::vector<int>{17, 1, 2}));
  EXPECT_EQ(s.numberOfElements(), 3);

  int key = 1;
  ASSERT_TRUE(s.locateElementWithKey(&key, cur));
  EXPECT_EQ(s.elementAt(cur), &k1);
  EXPECT_TRUE(s.removeAt(cur));  // through the previous node of the chain
  EXPECT_FALSE(s.isValid(cur));
  EXPECT_FALSE(s.removeAt(cur));
  EXPECT_EQ(Keys(s), (std::vector<int>{17, 2}));
  // 33 % 16 is 1, so the key falls into the bucket that still holds 17. The key comparison, not
  // the hash, has to reject it.
  key = 33;
  EXPECT_FALSE(s.locateElementWithKey(&key, cur));
  // No element with key 1 is left at this point, so there is nothing equal to dup1 to remove.
  EXPECT_FALSE(s.remove(&dup1));
  EXPECT_TRUE(s.remove(&k17));  // a chain head
  EXPECT_EQ(Keys(s), (std::vector<int>{2}));
}

TEST(HashKeySet, RemoveAllTakesOnlyExactlyOne) {
  Item items[5] = {{0}, {16}, {3}, {4}, {20}};
  HashKeySet s(CompareElements, HashMod, KeyOf, CompareKeys, 16);
  for (Item& i : items) s.add(&i);
  // The predicate's 2 is not a yes: the five elements stay. The call still returns true, while on
  // the empty set in the test above it returned false.
  EXPECT_TRUE(s.removeAll([](void*) { return 2; }));
  EXPECT_EQ(s.numberOfElements(), 5);
  // 0 and 16 share bucket 0, 4 and 20 share bucket 4, so whole chains are emptied, head first.
  // Only 3 is no multiple of 4.
  EXPECT_TRUE(s.removeAll([](void* e) { return static_cast<Item*>(e)->key % 4 == 0 ? 1 : 0; }));
  EXPECT_EQ(Keys(s), (std::vector<int>{3}));
}

TEST(HashKeySet, OutOfRangeHashesStayInside) {
  Item a{-5}, b{1000};
  // This hash ignores the bucket count and returns the key itself: -5 and 1000 for a set of 4
  // buckets. Both elements must still be stored, and the negative one found again.
  HashKeySet s(
      CompareElements, [](const void* k, int) { return *static_cast<const int*>(k); }, KeyOf,
      CompareKeys, 4);
  EXPECT_TRUE(s.add(&a));
  EXPECT_TRUE(s.add(&b));
  HashKeySet::Cursor cur;
  int key = -5;
  EXPECT_TRUE(s.locateElementWithKey(&key, cur));
  EXPECT_EQ(s.numberOfElements(), 2);
  TraceCapture cap;
  // The KeySortedSet is a temporary that lives until the end of the whole statement, so it still
  // exists while it is printed through its base class.
  gTraceStream << TRACE_ERROR << s << " "
               << static_cast<const EqualitySequence&>(KeySortedSet(CompareKeys, KeyOf)) << endl;
  EXPECT_EQ(cap.text(),
            " TRACE_ERROR : in main: HashKeySet{numberOfElements=2,numberOfBuckets=4} "
            "EqualitySequence{numberOfElements=0}\n");
}

}  // namespace
