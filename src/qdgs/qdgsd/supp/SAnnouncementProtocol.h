// SAnnouncementProtocol: the one-phase protocol by which a group's daemons
// tell the group's local members that something happened to some providers
// without changing the membership.  It is never voted on and never
// rejected, and the group's protocol token does not move.  Two kinds:
//
// - TimeLimitAnnouncement (18): providers that did not vote within a
//   running protocol's time limit.  Made already Approved (summary code
//   0x10) by the group leader's tally or by the reader of a broadcast's
//   time-out section; the running protocol owns it, reports its providers in
//   its broadcasts and carries it out after its own completion.
// - ResponsivenessAnnouncement (19): a provider's client stopped (summary
//   code 0x40) or resumed (0x100) answering the daemon's responsiveness
//   checks.  Made by the provider's group, sent to the group leader as a
//   sticky request, run there as an ordinary one-phase protocol and
//   broadcast; every daemon makes its own copy from the broadcast.
//
// Either way every daemon with local members builds an announcement notice
// (notice type 6) listing the providers and hands it to its local
// providers.
//
// Ownership: the protocol owns its array of changing providers (copies of
// their identities); it does not own the providers, its group or proposer.
//
// Errors are traced and the operation goes on; nothing throws.
//
// Main thread of the daemon only; nothing locks.
#pragma once

#include <cstdint>

#include "SProviderId.h"
#include "SVProtocol.h"
#include "SuppCounts.h"
#include "SuppTypes.h"

class SGroup;
class SProvider;

class SAnnouncementProtocol : public SVProtocol, public SuppCounted<SAnnouncementProtocol> {
 public:
  // The changing providers array grows by this many entries.
  static constexpr int kSlotIncrement = 32;

  // Time limit: approved at once with summary code 0x10; member (may be
  // null) is its first provider, with reason 4.
  explicit SAnnouncementProtocol(SGroup* group, SProvider* member = nullptr);
  // Responsiveness: why is the client's new result (0: no answer); member
  // is its provider (reason 8) and its proposer.  Unsubmitted; it sends
  // itself to the group leader.
  SAnnouncementProtocol(int why, SGroup* group, SProvider* member);
  // Empty, to be filled from a broadcast: the group's special provider is
  // its proposer and it becomes the group's executing protocol.
  SAnnouncementProtocol(ESVProtocolType _type, SGroup* group);
  ~SAnnouncementProtocol() override;

  // The group's special provider becomes the proposer; then the base step.
  void ExecutePostBroadcast() override;
  // Sends the request (always sticky) only when the send-to-GL flag is set.
  void SendToGL(Boolean _sendSticky) override;
  // Always TRUE: no token check.
  Boolean IsProtocolValid() override { return TRUE; }
  Boolean CanCollide() const override { return FALSE; }
  // The group keeps its token: these do nothing.
  void AdvanceToken(int, int16_t) override {}
  void StoreGroupToken(const SProtocolToken&) override {}
  // Appends a copy of the provider's identity (reason 4 in the one-argument
  // form); the changing count.  A provider already listed is not added
  // again.
  int AppendChangingMember(SProvider* _provider) override;
  int AppendChangingMember(SProvider* _provider, int reason) override;
  int NumberChanging() const override { return changingCount; }
  // Writes the count in width bytes and then the identities (client form
  // when shortIds, else the daemon form): all of them, or while reporting
  // those not yet reported.  A _num that differs from that count is traced
  // and the real count is written.  The position after the last identity.
  char* FillChangingProviders(int _num, int width, void* addr, Boolean shortIds) override;
  void WriteData(TraceStream& ts) override;
  using SVProtocol::WriteData;

  void SetSendToGL(Boolean flag) { sendToGL = flag; }
  int AppendChangingMember(SProviderId* _pId);
  int AppendChangingMember(SProviderId* _pId, int reason);
  // The providers appended since the last ReportChangingProviders.
  int NumberToReport() const { return changingCount - reportedCount; }
  // TRUE when _pId is among the changing providers (SProviderId equality).
  Boolean MyAnnouncementProtocol(const SProviderId* _pId) const;
  // FillChangingProviders of the providers not yet reported; they count as
  // reported afterwards.
  char* ReportChangingProviders(int num, int width, void* addr, Boolean shortIds);

  int Why() const { return why; }
  Boolean SendsToGL() const { return sendToGL; }
  int Capacity() const { return capacity; }
  int ReportedCount() const { return reportedCount; }
  // The entry at i (0 <= i < NumberChanging()).
  const SProviderId& ChangingId(int i) const { return changing[i].id; }
  int ChangingReason(int i) const { return changing[i].reason; }

 protected:
  void ApprovedPostBroadcast() override;
  void RejectedPostBroadcast() override;
  void ContinuingPostBroadcast() override;
  void SendLocalNotification() override;
  int BuildBroadcast() override;
  int BuildNotification() override;
  int BuildMessage() override;
  int GetRequestType() override { return 0; }
  // 0x10 for a time-limit announcement; for a responsiveness one 0x40 when
  // the client stopped answering, 0x100 when it answers again.
  int OnePhaseSummaryCode() override;

 private:
  struct Entry {
    int reason = 0;
    SProviderId id;
  };

  // The trace and print every constructor ends with.
  void Constructed(const char* text);

  Boolean sendToGL = FALSE;
  int why = -1;
  Boolean reporting = FALSE;
  int changingCount = 0;
  int reportedCount = 0;
  int capacity = 0;
  Entry* changing = nullptr;
};
