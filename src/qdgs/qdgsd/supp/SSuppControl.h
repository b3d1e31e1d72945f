// SSuppControl: the one registry of the supplicant layer.
//
// It files every connected client (SSupplicant) under its SSuppHash, the
// dispatcher slot of the client's reader, and every process group of this
// daemon under its SGroupHash; both arrays start at 64 slots, grow by 64 and
// never shrink.  CreateSuppControl (start-up, before the name server) makes
// the instance, the host-membership group and seeds the provider serial
// counter; PrepareForSupplicants (after the name server) opens the client
// endpoint by making the connection thread.  It also writes the layer's
// displays: the client section of a status query's snapshot text, and the
// four detailed displays (clients, groups, votes, object counts) that the
// diagnostic dump and the top-of-log dump write into the log.
//
// Failures are logged and answered with -1 or null; the arrays are then
// unchanged.  Allocation failures of the snapshot are written to the
// product log and end the snapshot, keeping the text appended so far.
//
// Threads: the daemon's main thread only; nothing is locked.
#pragma once

#include <cstdint>
#include <functional>

#include "SuppCounts.h"
#include "SuppTypes.h"
#include "TraceStream.h"
#include "gvk.h"

class SGroup;
class SGroupName;
class SSuppConnThread;
class SSupplicant;

class SSuppControl final : public SuppCounted<SSuppControl> {
 public:
  static constexpr int kSuppArrayStep = 64;
  static constexpr int kGroupArrayStep = 64;

  // Start-up: the instance, the host-membership group, the serial seed.
  // 0; -1 (logged) when an instance exists already.
  static int CreateSuppControl();
  // The instance, or null before CreateSuppControl.
  static SSuppControl* Instance();
  // The start of the provider serial counter (SProviderId's) for a daemon
  // of that node and incarnation: (incarnation x node + incarnation) mod 65536, made even.
  static uint16_t SerialSeed(uint16_t node, uint16_t incarnation);

  SSuppControl();
  // Deletes the groups and the clients still filed (never while the daemon
  // runs; tests and process end only).
  ~SSuppControl();
  SSuppControl(const SSuppControl&) = delete;
  SSuppControl& operator=(const SSuppControl&) = delete;

  // Makes the connection thread (the client endpoint); 0.
  int PrepareForSupplicants();

  // ---- Clients -----------------------------------------------------------
  // Files sup under its own SSuppHash; the number of clients connected, or
  // -1 when the slot is taken or unusable.
  int AddSupplicant(SSupplicant* sup);
  int InsertSupplicant(SSupplicant* sup, SSuppHash slot);
  // Takes out whatever client is filed in sup's slot (or in hash); null
  // when the slot is out of range or empty.
  SSupplicant* RemoveSupplicant(SSupplicant* sup);
  SSupplicant* RemoveSupplicant(SSuppHash hash);
  // Grows the client array so that slot fits; the new size.
  int ExpandSuppArray(SSuppHash slot);

  // ---- Groups --------------------------------------------------------------
  // Files the group in the first free slot (growing when full); the new
  // number of groups.
  int AddGroup(SGroup* sg);
  // The first group with that name (exact length and bytes), or null (slot
  // -1).
  SGroup* FindGroup(const SGroupName& sgn);
  SGroup* FindGroup(const SGroupName& sgn, SGroupHash& slot);
  // sg itself with its slot, or -1.
  SGroup* FindGroup(SGroup* sg, SGroupHash& slot);
  // Take the group out of its slot; the group, or null.
  SGroup* RemoveGroup(SGroup* sg);
  SGroup* RemoveGroup(const SGroupName& sgn);
  SGroup* ReclaimGroupSlot(SGroupHash sgh);
  SGroupHash FindGroupSlot(SGroup* sg);
  SGroupHash ExpandGroupArray(SGroup* sg);

  // ---- Counters (shown by WriteData only) ---------------------------------
  int IncrProviders(int num);
  int IncrLocalProviders(int num);
  int IncrLocalSubscribers(int num);

  // ---- Displays --------------------------------------------------------------
  // Appends the client section of the snapshot to queryString (size bytes,
  // NUL-terminated text), growing it with qdpl_realloc; the caller goes on
  // with the buffer and size left here.
  void DisplaySnapshot(char*& queryString, unsigned& size);
  void DisplaySnapshot(char*& queryString, int& size);

  virtual void DisplayGroupsRequest(gvk_query_detail_mask_t _long, const char* name,
                                    int nameLength);
  virtual void DisplaySupplicantRequest(gvk_query_detail_mask_t _long);
  virtual void DisplayVotingRequest(gvk_query_detail_mask_t flags, const char* name,
                                    int nameLength);
  virtual void DisplayObjectCounts();
  virtual TraceStream& WriteData(TraceStream& ts);
  virtual TraceStream& WriteSupplicantSummary(TraceStream& ts);
  virtual TraceStream& WriteGroupSummary(TraceStream& ts);
  virtual TraceStream& WriteData(TraceStream& ts, TraceLevel& level);

  // ---- Introspection ------------------------------------------------------------
  int SuppArraySize() const { return suppArraySize_; }
  int GroupArraySize() const { return groupArraySize_; }
  int HighestGroupSlot() const { return highestGroupSlot_; }
  SSupplicant* SupplicantAt(SSuppHash slot) const;
  SGroup* GroupAt(SGroupHash slot) const;
  int ClientsConnected() const { return clientsConnected_; }
  int ClientsCumulative() const { return clientsCumulative_; }
  int ClientRequests() const { return clientRequests_; }
  int HashConflicts() const { return hashConflicts_; }
  int GroupCount() const { return groups_; }
  SSuppConnThread* ConnectionThread() const { return connThread_; }

 private:
  // The group displays' frame: the summary line, then the named group (the
  // slot given is -1) or every group in slot order after its slot line.
  void DisplayGroups(const char* name, int nameLength,
                     const std::function<void(SGroup*, SGroupHash)>& each);

  SSuppConnThread* connThread_;
  int suppArraySize_;
  SSupplicant** suppArray_;
  int groupArraySize_;
  int highestGroupSlot_;
  SGroup** groupArray_;
  int clientsConnected_;
  int clientsCumulative_;
  int clientRequests_;
  int hashConflicts_;
  int groups_;
  int providers_;
  int localProviders_;
  int localSubscribers_;

  static bool exists_;
};

extern SSuppControl* gSuppControl;
