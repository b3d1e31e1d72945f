// The message cache and the sticky cache: order, references, iteration.
#include <string>
#include <vector>

#include "PBMessageCache.h"
#include "gtest/gtest.h"
#include "trace_capture.h"

namespace {

// Collects the sequence numbers in the order the cache yields them. The cap of 100 turns an
// iteration that never finishes into a failed comparison instead of a hang, and endIteration runs
// even for an empty cache because initIteration opens an iteration there too.
std::vector<uint16_t> Order(PBMessageCache& cache) {
  std::vector<uint16_t> out;
  SequenceNum s;
  PBContainer* c = nullptr;
  for (int more = cache.initIteration(s, c); more && out.size() < 100;
       more = cache.iterateNext(s, c))
    out.push_back(s.value());
  cache.endIteration();
  return out;
}

// Sequence numbers are 16 bits and wrap, so 0xFFFE comes before 0: appending 0xFFFD, 1, 0xFFFE, 0
// must yield 0xFFFD, 0xFFFE, 0, 1, where plain numeric order would put 0 and 1 first.
TEST(PBMessageCache, OrderedInWrapAroundOrder) {
  struct Case {
    std::vector<uint16_t> appended;
    std::vector<uint16_t> order;
  } cases[] = {
      {{5, 3, 4}, {3, 4, 5}},
      {{0xFFFE, 0}, {0xFFFE, 0}},
      {{0, 0xFFFE}, {0xFFFE, 0}},
      {{0xFFFD, 1, 0xFFFE, 0}, {0xFFFD, 0xFFFE, 0, 1}},
  };
  for (const Case& k : cases) {
    PBMessageCache cache;
    for (uint16_t s : k.appended) EXPECT_EQ(cache.append(s, new PBContainer(0)), 1);
    EXPECT_EQ(Order(cache), k.order);
    // The containers have to be released here, since destroying a cache that still holds entries
    // drops no references.
    EXPECT_EQ(cache.removeMultiple(PBMessageCache::ReleaseEntry),
              static_cast<int>(k.appended.size()));
  }
}

TEST(PBMessageCache, DuplicateRefusedAndReferencesHandedOver) {
  TraceCapture trace(TRACE_ERROR);
  PBMessageCache cache;
  auto* a = new PBContainer(0);
  auto* b = new PBContainer(0);
  EXPECT_EQ(cache.append(7, a), 1);
  EXPECT_EQ(cache.append(7, b), 0);
  EXPECT_NE(trace.text().find("Message number 7 already present in recovery cache"),
            std::string::npos);
  EXPECT_EQ(b->refcount(), 1);  // still the caller's
  b->decRef();
  PBContainer* got = nullptr;
  EXPECT_EQ(cache.lookupAndRemove(8, got), 0);
  EXPECT_EQ(got, nullptr);
  EXPECT_EQ(cache.lookup(7, got), 1);
  EXPECT_EQ(got, a);
  EXPECT_EQ(cache.numberOfElements(), 1);
  EXPECT_EQ(cache.lookupAndRemove(7, got), 1);
  EXPECT_EQ(cache.numberOfElements(), 0);
  // The removed entry's reference now belongs to the caller, who has to drop it.
  got->decRef();
  EXPECT_EQ(cache.remove(7), 0);
}

TEST(PBMessageCache, ReleasingEmptiesAndFrees) {
  // The counter runs across tests, so only the difference from this starting value means anything.
  const uint32_t destroyed = PBContainer::Destroyed();
  PBMessageCache cache;
  for (uint16_t s : {1, 2, 3}) cache.append(s, new PBContainer(8));
  EXPECT_EQ(cache.removeMultiple(PBMessageCache::ReleaseEntry), 3);
  EXPECT_EQ(PBContainer::Destroyed(), destroyed + 3);
  EXPECT_EQ(cache.numberOfElements(), 0);
}

TEST(PBMessageCache, IterationMisuse) {
  TraceCapture trace(TRACE_ERROR);
  PBMessageCache cache;
  SequenceNum s;
  PBContainer* c = nullptr;
  EXPECT_EQ(cache.iterateNext(s, c), 0);
  // Returns 0 for lack of entries yet leaves the iteration open, so the next initIteration is the
  // multiple attempt. The first endIteration closes it and the second is the one reported.
  EXPECT_EQ(cache.initIteration(s, c), 0);  // empty, but started
  EXPECT_EQ(cache.initIteration(s, c), 0);
  cache.endIteration();
  cache.endIteration();
  const std::string t = trace.text();
  EXPECT_NE(t.find("Attempt to iterate without initialization"), std::string::npos) << t;
  EXPECT_NE(t.find("Multiple iteration attempt"), std::string::npos) << t;
  EXPECT_NE(t.find("Attempt to end iteration before iteration started in group "),
            std::string::npos)
      << t;
}

TEST(PBMessageCache, DestroyedNonEmptyReleasesNothing) {
  auto* c = new PBContainer(0);
  c->incRef();  // the cache's reference
  {
    PBMessageCache cache;
    cache.append(1, c);
  }
  // One reference from creation plus one from incRef: append added none and the destructor dropped
  // none, so the test must drop both.
  EXPECT_EQ(c->refcount(), 2);
  c->decRef();
  c->decRef();
}

// Unlike append on the message cache, insert takes a reference of its own, and the creator keeps
// the first one.
TEST(PBStickyCache, ReferencesAndOrder) {
  const uint32_t destroyed = PBContainer::Destroyed();
  auto* a = new PBContainer(0);
  auto* b = new PBContainer(0);
  auto* stranger = new PBContainer(0);
  {
    PBStickyCache sticky;
    sticky.insert(a);
    sticky.insert(b);
    sticky.insert(a);  // twice: two entries, two references
    EXPECT_EQ(a->refcount(), 3);
    EXPECT_EQ(sticky.remove(stranger), 0);
    EXPECT_EQ(stranger->refcount(), 1);
    std::vector<PBContainer*> order;
    for (PBContainer* c = sticky.initIteration(); c && order.size() < 10; c = sticky.iterateNext())
      order.push_back(c);
    sticky.endIteration();
    EXPECT_EQ(order, (std::vector<PBContainer*>{a, b, a}));
    // Takes out one of the two entries for a, with its reference: 3 becomes 2.
    EXPECT_EQ(sticky.remove(a), 1);
    EXPECT_EQ(a->refcount(), 2);
    // With the creator's references dropped, a and b each live on the single entry left in the
    // sticky cache.
    a->decRef();
    b->decRef();
  }  // destruction releases the two left: a and b go
  EXPECT_EQ(PBContainer::Destroyed(), destroyed + 2);
  stranger->decRef();
}

}  // namespace
