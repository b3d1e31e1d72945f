// A scripted topology client for the frame's tests: configured networks
// and adapters, connection failures, recorded subscriptions and a queue of
// events that the receiver thread reads (blocking until one is queued).
#pragma once

#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "UpperLayers.h"
#include "qdgsd_topology_os.h"
#include "qdtest_seam.h"

// Answers the frame's topology calls from plain fields that a test sets. The constructor puts
// functions into the call table; they capture nothing and reach the object through Current(), so
// only one fake can be live at a time. A test queues events with Push, and the reading thread
// takes them in order through getEventMessage, sleeping on cv while there are none. The groups in
// those events hold their own iteration cursor, which the first/next calls move along. The mutex
// covers events, closed and reads; the setup fields are read without it.
struct FakeTopology {
  struct Network {
    short number;
    std::string type;
    std::string name;
  };
  struct Adapter {
    std::string type;
    short node;
  };
  struct Event {
    int rc;  // 2 success, 3 failure (errno 10)
    Hb_Event event;
    std::string name;
    Hb_Group group;
  };

  // Counts down with each failed attempt: with 2, the first two getMyNodeNumber calls fail with
  // HB_ERECV and the third succeeds, leaving attempts at 3.
  int connectFailures = 0;
  short myNode = 1;
  int errnoValue = 0;
  int configuredNodes = 4;
  int networksResult = 2;  // HB_SUCCESS, or 3 to fail the count
  std::vector<Network> networks;
  std::map<short, Adapter> adapters;
  std::vector<std::pair<std::string, unsigned>> subscribed;
  std::vector<std::string> unsubscribed;
  std::string failSubscribeName;  // a subscribe of this name fails
  int attempts = 0;

  std::mutex lock;
  std::condition_variable cv;
  std::deque<Event> events;
  bool closed = false;
  int reads = 0;

  // Returns a reference to the pointer, so the constructor and destructor can set it through the
  // same function that the calls read it with.
  static FakeTopology*& Current() {
    static FakeTopology* current = nullptr;
    return current;
  }

  // The topology calls while the fake lives; the test may change more.
  qdtest::scoped_os<qdgsd_topology_os_calls> os{qdgsd_topology_os, qdgsd_topology_reset_os};
  FakeTopology() {
    // Set before the calls are installed, since they use the pointer without checking it.
    Current() = this;
    qdgsd_topology_os_calls& o = *os;
    o.getErrno = [] { return Current()->errnoValue; };
    o.getMyNodeNumber = [](short* n) {
      FakeTopology* f = Current();
      ++f->attempts;
      if (f->connectFailures > 0) {
        --f->connectFailures;
        f->errnoValue = HB_ERECV;
        return HB_FAILURE;
      }
      *n = f->myNode;
      return HB_SUCCESS;
    };
    o.emptySubscriptionGroup = [](Hb_Subscription_Group* g) {
      std::memset(g, 0, sizeof *g);
      g->kind = 4;
      return HB_SUCCESS;
    };
    o.addAllNodesToSubscriptionGroup = [](Hb_Subscription_Group* g) {
      g->kind = 1;
      return HB_SUCCESS;
    };
    o.addNetworkToSubscriptionGroup = [](Hb_Subscription_Group* g, short n) {
      g->kind = 5;
      g->count = n;
      return HB_SUCCESS;
    };
    o.subscribe = [](const char* name, Hb_Subscription_Group*, unsigned option) {
      FakeTopology* f = Current();
      // A refused subscription returns before it is recorded, so subscribed lists only those that
      // succeeded.
      if (f->failSubscribeName == name) {
        f->errnoValue = HB_ESEND;
        return HB_FAILURE;
      }
      f->subscribed.emplace_back(name, option);
      return HB_SUCCESS;
    };
    o.unsubscribe = [](const char* name) {
      Current()->unsubscribed.emplace_back(name);
      return HB_SUCCESS;
    };
    o.getNumberOfConfiguredNetworks = [](int* n) {
      FakeTopology* f = Current();
      if (f->networksResult != HB_SUCCESS) {
        f->errnoValue = HB_EBADMSG;
        return HB_FAILURE;
      }
      *n = static_cast<int>(f->networks.size());
      return HB_SUCCESS;
    };
    o.getNumberOfConfiguredNodes = [](int* n) {
      *n = Current()->configuredNodes;
      return HB_SUCCESS;
    };
    o.getEventMessage = [](Hb_Timeout*, Hb_Event* event, char* name, Hb_Group* group) {
      FakeTopology* f = Current();
      std::unique_lock<std::mutex> hold(f->lock);
      // The condition is checked again after each wakeup, so a spurious one does not end the read.
      f->cv.wait(hold, [&] { return f->closed || !f->events.empty(); });
      // Empty here means closed. Events queued before Close are still handed out: with two queued,
      // the next two reads get them and the third fails.
      if (f->events.empty()) {
        f->errnoValue = HB_EBADMSG;
        return HB_FAILURE;
      }
      Event e = f->events.front();
      f->events.pop_front();
      // Counts the events taken from the queue, scripted failures included, but not the failures
      // that follow Close.
      ++f->reads;
      if (e.rc != HB_SUCCESS) {
        f->errnoValue = HB_EBADMSG;
        return HB_FAILURE;
      }
      *event = e.event;
      std::memset(name, 0, HB_GROUP_NAME_SIZE);
      // The buffer was cleared and its last byte is left alone, so a name that is too long is cut
      // but still ends in a null.
      std::strncpy(name, e.name.c_str(), HB_GROUP_NAME_SIZE - 1);
      *group = e.group;
      return HB_SUCCESS;
    };
    o.getFirstNode = [](Hb_Group* g, short* n) {
      // word[1] is the cursor that NextMember continues from; starting it at 0 lets the same group
      // be walked again.
      g->word[1] = 0;
      return NextMember(g, n, 4, HB_MAX_NODES, 1);
    };
    o.getNextNode = [](Hb_Group* g, short* n) { return NextMember(g, n, 4, HB_MAX_NODES, 1); };
    o.getFirstAdapter = [](Hb_Group* g, Hb_Adapter_Id* id) {
      // Same cursor word as for nodes, so a group can be in one walk at a time.
      g->word[1] = 0;
      return NextAdapter(g, id);
    };
    o.getNextAdapter = NextAdapter;
    o.getFirstConfiguredNetworkNumber = [](short* n, int* cursor) {
      *cursor = 0;
      return NextNetwork(n, cursor);
    };
    o.getNextConfiguredNetworkNumber = NextNetwork;
    o.getNetworkTypeByNumber = [](short n, char* type) {
      for (const Network& net : Current()->networks) {
        if (net.number == n) {
          std::strncpy(type, net.type.c_str(), HB_NETWORK_TYPE_SIZE - 1);
          return HB_SUCCESS;
        }
      }
      Current()->errnoValue = HB_ENONETWORK;
      return HB_FAILURE;
    };
    o.getNetworkNameByNumber = [](short n, char* name) {
      for (const Network& net : Current()->networks) {
        if (net.number == n) {
          std::strncpy(name, net.name.c_str(), HB_NETWORK_NAME_SIZE - 1);
          return HB_SUCCESS;
        }
      }
      Current()->errnoValue = HB_ENONETWORK;
      return HB_FAILURE;
    };
    o.getAdapterTypeByNumber = [](short a, char* type) {
      auto it = Current()->adapters.find(a);
      if (it == Current()->adapters.end()) {
        Current()->errnoValue = HB_ENOADAPTER;
        return HB_FAILURE;
      }
      std::strncpy(type, it->second.type.c_str(), HB_ADAPTER_TYPE_SIZE - 1);
      return HB_SUCCESS;
    };
    o.getNodeNumberByAdapterNumber = [](short a, short* node) {
      auto it = Current()->adapters.find(a);
      if (it == Current()->adapters.end()) return HB_FAILURE;
      *node = it->second.node;
      return HB_SUCCESS;
    };
  }
  // Close comes first so that a reader blocked in getEventMessage wakes up. It does not wait for
  // that reader, whose thread has to be done with the fake before the mutex and condition variable
  // go away.
  ~FakeTopology() {
    Close();
    os.reset();  // before the calls lose their fake
    Current() = nullptr;
  }

  // Lets a blocked read return (with a failure) from now on.
  void Close() {
    std::lock_guard<std::mutex> hold(lock);
    closed = true;
    cv.notify_all();
  }
  void Push(const Event& e) {
    std::lock_guard<std::mutex> hold(lock);
    events.push_back(e);
    cv.notify_all();
  }
  // Takes the lock because the reading thread increments the counter.
  int Reads() {
    std::lock_guard<std::mutex> hold(lock);
    return reads;
  }

  static Hb_Group NodeGroup(Hb_Event event, const std::vector<short>& nodes) {
    Hb_Group g;
    std::memset(&g, 0, sizeof g);
    g.word[0] = Hb_Node_Group;
    g.word[2] = event;
    // Membership is a flag at word 4 + n: nodes {1, 3} set words 5 and 7, and word 3 becomes 2.
    // NextMember looks with the same base and flag, so the two have to change together.
    for (short n : nodes) g.word[4 + n] = 1;
    g.word[3] = static_cast<int32_t>(nodes.size());
    return g;
  }
  // adapters: adapter number -> instance word.
  static Hb_Group AdapterGroup(Hb_Event event, const std::vector<std::pair<short, int>>& members) {
    Hb_Group g;
    // Absent adapters are marked with -1 rather than 0, so 0 remains usable as an instance. The
    // header words are then filled in over it.
    for (int& w : g.word) w = -1;
    g.word[0] = Hb_Adapter_Group;
    g.word[1] = 0;
    g.word[2] = event;
    g.word[3] = static_cast<int32_t>(members.size());
    // Adapter 2 with instance 5 puts 5 into word 9, and NextAdapter reads it back from there with
    // the same offset.
    for (auto [a, instance] : members) g.word[7 + a] = instance;
    return g;
  }
  static Event NodeEvent(Hb_Event event, const std::vector<short>& nodes) {
    return Event{HB_SUCCESS, event, "govikd_pm_client", NodeGroup(event, nodes)};
  }
  // getEventMessage returns at the failure code before it writes to the caller's event, name or
  // group, so the other fields here do not matter.
  static Event BadRead() { return Event{HB_FAILURE, Hb_No_Event, "", Hb_Group{}}; }

 private:
  // Resumes at the cursor and leaves it one past the member found. For nodes {1, 3} the calls give
  // 1 (cursor 2), then 3 (cursor 4), then HB_ENOMORE with -1 as the node.
  static int NextMember(Hb_Group* g, short* n, int base, int limit, int flag) {
    for (int i = g->word[1]; i < limit; ++i) {
      if (g->word[base + i] == flag) {
        *n = static_cast<short>(i);
        g->word[1] = i + 1;
        return HB_SUCCESS;
      }
    }
    *n = -1;
    Current()->errnoValue = HB_ENOMORE;
    return HB_FAILURE;
  }
  // Works as NextMember does, but takes any word other than -1 as present and returns it as the
  // instance; at the end id is left as it was.
  static int NextAdapter(Hb_Group* g, Hb_Adapter_Id* id) {
    for (int a = g->word[1]; a < HB_MAX_ADAPTERS; ++a) {
      if (g->word[7 + a] != -1) {
        id->adapter = static_cast<short>(a);
        id->value = g->word[7 + a];
        g->word[1] = a + 1;
        return HB_SUCCESS;
      }
    }
    Current()->errnoValue = HB_ENOMORE;
    return HB_FAILURE;
  }
  // The cursor belongs to the caller and is an index into networks, not a network number, so the
  // networks come in the order the test listed them.
  static int NextNetwork(short* n, int* cursor) {
    FakeTopology* f = Current();
    if (*cursor >= static_cast<int>(f->networks.size())) {
      f->errnoValue = HB_ENOMORE;
      return HB_FAILURE;
    }
    *n = f->networks[*cursor].number;
    ++*cursor;
    return HB_SUCCESS;
  }
};

// Records what the frame hands the name server.
struct RecordingNameServer : NameServerSeam {
  struct Call {
    EPMEvent kind;
    std::vector<uint16_t> nodes;
  };
  std::vector<Call> events;
  std::vector<int> configured;
  int PMEvent(const PMNodeList& nodes, EPMEvent kind) override {
    // The walk below is made on a local copy, as the list handed in is const.
    PMNodeList copy(nodes);
    Call c{kind, {}};
    uint16_t n = 0;
    // An event with an empty list is still recorded, with no nodes. The loop tests at its end
    // because the first node has already been fetched.
    if (copy.GetFirstNode(n)) {
      do c.nodes.push_back(n);
      while (copy.GetNextNode(n));
    }
    events.push_back(c);
    return 0;
  }
  void SetNumberOfConfiguredNodes(int count) override { configured.push_back(count); }
  RecordingNameServer() { gNameServerSeam = this; }
  // Clears the seam instead of restoring an earlier one, so recorders must not be nested.
  ~RecordingNameServer() override { gNameServerSeam = nullptr; }
};
