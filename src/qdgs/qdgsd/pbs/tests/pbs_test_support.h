// Test support of the broadcast service's unit tests: a node-messaging fake
// behind pbs_prm_os (records every send, refuses as the library does: the
// own node with 1009, nodes past 1024 with 1015, or whatever a test sets),
// groups with members, and the dispatcher's clock.
#pragma once

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "DelayedJob.h"
#include "MGGroup.h"
#include "MGGroupList.h"
#include "MGNodeInfo.h"
#include "PBDomain.h"
#include "PBThread.h"
#include "PBTracking.h"
#include "frame_test_support.h"
#include "gtest/gtest.h"
#include "pbs_prm_os.h"
#include "qdtest_seam.h"

namespace pbs_test {

struct Sent {
  std::vector<int> nodes;  // one for PrmSendTo
  int handle;
  unsigned long options;
  std::string wire;
  const PBMessageHeader& header() const {
    return *reinterpret_cast<const PBMessageHeader*>(wire.data());
  }
  std::string payload() const { return wire.substr(kPBHeaderLength); }
  bool mcast;
};

struct FakePrm {
  std::vector<Sent> sent;
  std::vector<Sent> all;  // every send, also those a test cleared from sent
  std::vector<int> purged;
  int refuseWith = 0;  // non-zero: every send refused with this PrmErrno
  int retries = 0;

  static FakePrm*& Current() {
    static FakePrm* current = nullptr;
    return current;
  }
  static int Refusal(int node) {
    if (Current()->refuseWith) return Current()->refuseWith;
    if (node == gMyNodeId.nodeNumber) return PRM_E_SELF;
    if (node > PRM_MAX_NODE || node < 0) return PRM_E_NODE_RANGE;
    return 0;
  }
  static int SendTo(int node, const char* data, int length, int handle, unsigned long options) {
    if (int e = Refusal(node)) {
      PrmErrno = e;
      return -1;
    }
    Current()->sent.push_back({{node}, handle, options, std::string(data, length), false});
    Current()->all.push_back(Current()->sent.back());
    return 0;
  }
  static int McastTo(const int* nodes, int count, const char* data, int length, int handle,
                     unsigned long options) {
    for (int i = 0; i < count; ++i)
      if (int e = Refusal(nodes[i])) {
        PrmErrno = e;
        return -1;
      }
    if (count == 0) return 0;
    Current()->sent.push_back(
        {std::vector<int>(nodes, nodes + count), handle, options, std::string(data, length), true});
    Current()->all.push_back(Current()->sent.back());
    return 0;
  }
  static int Purge(int handle) {
    Current()->purged.push_back(handle);
    return 0;
  }
  static int Retry() {
    ++Current()->retries;
    return 0;
  }
};

// The fake installed for the life of the object.
class ScopedFakePrm : public FakePrm {
 public:
  ScopedFakePrm() : os_(pbs_prm_os, pbs_prm_reset_os) {
    Current() = this;
    os_->sendTo = SendTo;
    os_->mcastTo = McastTo;
    os_->purge = Purge;
    os_->retry = Retry;
  }
  ~ScopedFakePrm() { Current() = nullptr; }

 private:
  qdtest::scoped_os<pbs_prm_os_calls> os_;
};

// The library's final report of a send; the job runs at the next RunJobs.
inline void Finish(const Sent& s, int rc = 0, int node = -2) {
  pbs_prm_callback(PrmResult{node == -2 ? s.nodes[0] : node, s.handle, rc, 0, 0});
}

// Runs the jobs due after `seconds` more.
inline void Advance(uint32_t seconds) {
  DelayedJob::SetCurrentTime(TimeClass(currentTime.seconds + seconds, 0));
  DelayedJob::RunDueJobs();
}

// Runs the jobs due after `ms` more milliseconds.
inline void AdvanceMs(uint32_t ms) {
  TimeClass now = currentTime;
  now += TimeClass(ms / 1000, (ms % 1000) * 1000);
  DelayedJob::SetCurrentTime(now);
  DelayedJob::RunDueJobs();
}

inline MGGroup* Group(const char* name, GroupNum number, std::initializer_list<NodeNum> members) {
  auto* g = new MGGroup(name);
  g->gid = GroupId{number, SequenceNum(1)};
  for (NodeNum n : members) {
    auto* m = new MGNodeInfo(NodeId{n, SequenceNum(1)});
    m->groupBackPointer = g;
    g->nodeInfoList.append(m, false);
  }
  return g;
}

inline MGNodeInfo* Member(MGGroup* g, NodeNum node) {
  MGNodeInfo* found = nullptr;
  for (MGNodeInfo* m = g->initIteration(); m; m = g->iterateNext())
    if (m->nodeId.nodeNumber == node) found = m;
  g->endIteration();
  return found;
}

// This daemon as node `self`, a formed domain (id 1.1) led by `self` and the
// grovel group as pbs_init leaves it.  Groups are deleted at the end, and
// every container made during the test must be gone by then.
class ServiceTest : public ::testing::Test {
 protected:
  explicit ServiceTest(NodeNum self = 2) : self_(self) {}
  void SetUp() override {
    made_ = PBContainer::Constructed() - PBContainer::Destroyed();
    MGGroupsInNode::initialize();
    gMyNodeId = NodeId{self_, SequenceNum(1)};
    DelayedJob::SetCurrentTime(TimeClass(1000, 0));
    grovel_ = new MGGroup(" theGROVELgroup");
    grovel_->gid = GroupId{0, SequenceNum()};
    grovelGroup = grovel_;
    domainEstablished = false;
    pbs_init_domains(grovel_);
  }
  void TearDown() override {
    MGGroup::deleteAll();
    // Node messaging ends every send it took.
    for (const Sent& s : prm_.all) Finish(s, 0, -1);
    DelayedJob::RunDueJobs();
    for (NodeNum n = 0; n < kMAX_NODES; ++n) PBPendingMessage::PurgeNode(n);
    pbs_domains_reset_for_test();
    grovelGroup = nullptr;
    for (PriorityQueue* q : {&DelayedJob::HighPriorityQueue(), &DelayedJob::LowPriorityQueue()})
      while (DelayedJob* job = q->top()) delete job;
    EXPECT_EQ(PBContainer::Constructed() - PBContainer::Destroyed(), made_);
  }
  // Forms domain 1.1 with the name server's group of these nodes.
  MGGroup* FormDomain(std::initializer_list<NodeNum> members) {
    MGGroup* ns = Group("ZtheNameServerXY", 0, members);
    const NodeId id{1, SequenceNum(1)};
    pbs_form_domain(ns, &id);
    return ns;
  }
  // A group in the current domain, its broadcast state set up, members
  // entered (HWM 0 when this node leads).
  MGGroup* Created(const char* name, GroupNum number, std::initializer_list<NodeNum> members) {
    MGGroup* g = Group(name, number, {});
    pbs_create_group(g);
    for (NodeNum n : members) {
      auto* m = new MGNodeInfo(NodeId{n, SequenceNum(1)});
      m->groupBackPointer = g;
      g->nodeInfoList.append(m, false);
      pbs_new_node(g, m);
    }
    return g;
  }

  ScopedFakePrm prm_;
  NodeNum self_;
  MGGroup* grovel_ = nullptr;
  uint32_t made_ = 0;
};

}  // namespace pbs_test
