// The subscribe protocol's checks on a group of this node: what a target
// group's subscription to its source meets in each state of the source
// (served at once, waiting while the source inserts itself, refused with
// error 1 when the source has no providers), and the reserved names.
#include <string>
#include <vector>

#include "SGroup.h"
#include "SGroupName.h"
#include "SProtocolMgr.h"
#include "SProtocolQueue.h"
#include "SProvider.h"
#include "SSubscribeProtocol.h"
#include "gtest/gtest.h"

namespace {

constexpr NodeNum kOtherNode = 5;

// A group of this node whose insertion state the test sets; it records
// the outcomes of its own subscriptions as a target group.
class WatchedGroup : public SGroup {
 public:
  explicit WatchedGroup(const char* name) : SGroup(nullptr, Name(name), TRUE) {
    protocolMgr = CreateProtocolMgr();
  }
  void SetState(uint32_t s) { state = s; }
  void AddMember() { (void)new SProvider(kOtherNode, 1, 1, this, FALSE, FALSE, 2, 2); }
  SProtocolMgr& Mgr() { return *protocolMgr; }
  void YourSubscriptionIsFinished(SGroup* source, Boolean ready) override {
    outcomes.emplace_back(source, ready);
  }
  std::vector<std::pair<SGroup*, Boolean>> outcomes;

 private:
  static SGroupName* Name(const char* text) {
    static SGroupName kept;
    kept = SGroupName(text);
    return &kept;
  }
};

TEST(SSubscribeProtocol, TargetSubscriptionMeetsTheSourcesState) {
  constexpr int kServed = 1, kWaiting = 2, kRefused = 3;
  const struct {
    const char* what;
    uint32_t state;
    bool providers;
    int outcome;
  } cases[] = {
      {"idle with providers", kIdle, true, kServed},
      {"inserted, flags clear, with providers", 0, true, kServed},
      {"insert pending", kInsertPending, false, kWaiting},
      {"needs priming", kNeedsPriming, true, kWaiting},
      {"idle without providers", kIdle, false, kRefused},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    WatchedGroup source("s24src");
    WatchedGroup target("s24tgt");
    source.SetState(k.state);
    if (k.providers) source.AddMember();
    auto* p = new SSubscribeProtocol(&target, &source, new SGroupName("s24src"),
                                     target.SpecialProvider());
    const int waiting = source.Mgr().SubscribeQueue().Count();
    if (k.outcome == kWaiting) {
      EXPECT_EQ(waiting, 1);
      EXPECT_TRUE(target.outcomes.empty());
      // Once the source is established the waiting subscription runs.
      source.SetState(kIdle);
      if (!k.providers) source.AddMember();
      source.FulfillWaitingSubscribers(TRUE);
      ASSERT_EQ(target.outcomes.size(), 1u);
      EXPECT_EQ(target.outcomes[0].second, TRUE);
      continue;
    }
    EXPECT_EQ(waiting, 0);
    ASSERT_EQ(target.outcomes.size(), 1u);
    EXPECT_EQ(target.outcomes[0].first, &source);
    EXPECT_EQ(target.outcomes[0].second, k.outcome == kServed ? TRUE : FALSE);
    EXPECT_EQ(p->GetError(), k.outcome == kServed ? kNoError : kNonexistentGroup);
    delete p;
  }
}

TEST(SSubscribeProtocol, ReservedNames) {
  const struct {
    const char* name;
    bool reserved;
  } cases[] = {{"ZtheNameServerXY", true}, {" theGROVELgroup", true}, {"theGROVELgroup", false},
               {"ZtheNameServerX", false}, {"HostMembership", false}, {"s24g", false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(SSubscribeProtocol::IsReservedName(SGroupName(k.name)), k.reserved ? TRUE : FALSE);
  }
}

}  // namespace
