// PMAdaptMbr: the topology subscriptions of one adapter-membership group.
//
// An adapter-membership group's members are the network adapters of one
// kind.  Its PMAdaptMbr holds one subscription per topology network whose
// type text contains the kind's network type (subscription name: network
// type text and network number, "%s%d"), and turns their adapter events
// into calls on the group: the first Hb_New_Group of a subscription is the
// initial membership (each adapter inserted, or the empty-membership call),
// later joins insert adapters and deaths are reported as failed providers
// (reason 128) in one call per event.  Adapters whose type does not begin
// with the kind's adapter type are reported and left out.
//
// Threads: the main thread only.  The group outlives its PMAdaptMbr.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "TraceStream.h"
#include "UpperLayers.h"
#include "qdts.h"

class PMAdaptMbr {
 public:
  static constexpr int kInitialSlots = 16;
  static constexpr int kDeadAdapterReason = 128;

  PMAdaptMbr(AdaptMbrGroup* group, short kind, const char* name);
  virtual ~PMAdaptMbr();
  PMAdaptMbr(const PMAdaptMbr&) = delete;
  PMAdaptMbr& operator=(const PMAdaptMbr&) = delete;

  // A new qdpl_malloc'd copy of the group name.
  virtual char* GetName();
  virtual void HandleEvent(int event, Hb_Group* group, int index);
  // The slot of the subscription with that name, or -1.
  virtual int FindSubscription(const char* name);
  // Subscribes to the networks of its type that have none yet; the count
  // added.
  virtual int Subscribe();
  virtual short GetKind() { return kind_; }
  // The instance number of the adapter, or -1.
  virtual int AdapterInstance(short adapter);
  virtual void WriteData(TraceStream& ts);
  virtual void WriteData(TraceStream& ts, TraceLevel level);

  // The name of a topology network (empty when it cannot be had).
  static std::string NetworkName(short netNum);

  bool Valid() const { return valid_ != 0; }
  int SubscriptionCount() const { return count_; }
  int SubscriptionSlots() const { return static_cast<int>(slots_.size()); }
  const char* SubscriptionName(int slot) const;
  void DetachGroup() { group_ = nullptr; }

 private:
  struct Subscription {
    Hb_Subscription_Group group;
    short netNum;
    int needInitial;
    std::string name;
  };
  struct Collected {
    int32_t instance;
    NodeNum node;
  };
  std::vector<Collected> CollectAdapters(Hb_Group* group, const Subscription& s);
  void WriteAdapters(const std::vector<Collected>& adapters);

  AdaptMbrGroup* group_;
  short kind_;
  std::string name_;
  int index_;
  std::string networkType_;
  std::string adapterType_;
  int count_;
  std::vector<Subscription*> slots_;
  int valid_;
};

TraceStream& operator<<(TraceStream& ts, PMAdaptMbr& p);
