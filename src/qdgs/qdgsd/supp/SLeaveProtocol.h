// SLeaveProtocol: the protocol (kind Leave) by which one provider leaves its
// group of its own accord.  The leaving provider is the proposer; no vote
// keeps it in the group.  A one-phase leave removes it when approved; an
// n-phase leave removes it as soon as its first phase is delivered, and the
// remaining providers still vote on the rest.
//
// Ownership: the protocol owns nothing beyond the base's; it destroys the
// leaving provider once, at the end of the protocol (approved or
// rejected), or when the protocol is destroyed after it took the leaver
// out of the group.  The protocol manager owns the protocol.
//
// Errors are traced; nothing throws.  Main thread of the daemon only.
#pragma once

#include <cstdint>

#include "SVProtocol.h"
#include "SuppCounts.h"

class SGroup;
class SProtocolToken;
class SProvider;
class SSuppContainer;

class SLeaveProtocol : public SVProtocol, public SuppCounted<SLeaveProtocol> {
 public:
  // A client's leave (container: its request) or another node's leave
  // request (container null): no group and no proposer yet (the leaving
  // provider sets both); the token from token (the wild-card one when
  // null).
  SLeaveProtocol(SProtocolToken* token, int phases, int timeLimit, int leaveCode,
                 SSuppContainer* container);
  // An empty leave to be filled from a broadcast; it becomes the group's
  // executing protocol.
  explicit SLeaveProtocol(SGroup* group);
  ~SLeaveProtocol() override;

  int NumberChanging() const override { return leavingCount; }
  // Writes the leaving count in countWidth bytes (0: none), then the
  // leaver's id in the 4-byte client form (shortForm) or the 8-byte daemon
  // form.  A num that differs is traced; no more than num entries are
  // written.
  char* FillChangingProviders(int num, int countWidth, void* out, Boolean shortForm) override;
  // Daemon message form: i32 count, then per entry i32 reason 1, i32 leave
  // code and the leaver's 8-byte id.
  char* FillLeaveInfo(int num, void* dest) override;
  // Notification form: per entry the reason 1 in reasonWidth bytes and the
  // leave code in codeWidth bytes.
  char* FillLeaveInfo(int num, int reasonWidth, int codeWidth, char* dest) override;
  // Local providers and subscribers, plus the leaver's client when it is
  // local and a one-phase leave was approved.
  int NumberLocalRecipients() override;
  using SVProtocol::WriteData;
  void WriteData(TraceStream& ts) override;
  void WriteChangingProviders(TraceStream& ts, TraceLevel level) override;

  virtual void SetLeaveCode(int code) { leaveCode = code; }
  // The first call tells the leaver it is leaving and takes it out of the
  // group; later calls do nothing.  The group's removal result, or 0.
  virtual int RemoveChangingMembersFromGroup();
  // The first call destroys the leaver and clears the proposer; later calls
  // do nothing.
  virtual void DeleteFailedMembers();

  int LeaveCode() const { return leaveCode; }
  Boolean RemovedFromGroup() const { return removedFromGroup; }
  Boolean LeaverDeleted() const { return leaverDeleted; }

 protected:
  int GetRequestType() override { return 3; }
  // Group leader: an n-phase leave of a group left without providers is
  // approved at once; else the base's next phase.
  void Continuing() override;
  void ApprovedPostBroadcast() override;
  void RejectedPostBroadcast() override;
  void ContinuingPostBroadcast() override;
  // A rejected leave whose leaver is already out of the group (its first
  // phase took it out) is a membership change for the subscribers too.
  Boolean RejectionRemovedProviders() const override;
  int BuildBroadcast() override;
  int BuildNotification() override;
  int BuildMessage() override;

 private:
  SProvider* Leaver() const;
  // The caller's count, traced with text when it differs; never above it.
  int CheckedCount(int num, const char* text);

  int32_t leavingCount = 1;
  int32_t leaveCode = 0;
  Boolean removedFromGroup = FALSE;
  Boolean leaverDeleted = FALSE;
  SProvider* removedLeaver = nullptr;  // set while out of the group, not deleted
};
