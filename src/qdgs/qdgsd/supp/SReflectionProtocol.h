// SReflectionProtocol: the source-state reflection protocol (kind
// SourceStateReflection, request kind 8).  When a source group stores a new
// state value, every daemon that serves it makes one reflection per target
// group it knows; the reflection waits in the target group's reflection
// slot (a newer one replaces it) and only the target group's leader runs
// it, in one phase or in n phases as the target's reflection attributes
// say.  Its notices give the target's providers the source's value
// (notice field 0x400) in the first, or only, phase; the target group's
// own state value never changes by it.  No reflection request ever travels
// to a group leader.
//
// Ownership: the protocol owns its copy of the source value (dropped after
// the first phase); the target group's protocol manager owns the protocol.
// The source group and its special provider (the proposer) are only
// linked: a source group that goes tells its targets, whose reflections
// then forget both (SourceGroupGone).
//
// Errors are traced; nothing throws.  Main thread of the daemon only.
#pragma once

#include "SVProtocol.h"
#include "SuppCounts.h"

class SGroup;
class SProvider;
class SStateValue;

class SReflectionProtocol : public SVProtocol, public SuppCounted<SReflectionProtocol> {
 public:
  // The reflection of value (copied) from source into target, proposed by
  // sourceProvider (the source's special provider); phases and time limit
  // from the target's reflection attributes.  It submits itself to target
  // (SGroup::SubmitReflectionProtocol), which owns it from then on.
  SReflectionProtocol(SGroup* target, SGroup* source, SProvider* sourceProvider,
                      SStateValue* value);
  // The copy of the target group leader's running reflection, built from
  // its broadcast: phases, phase and time limit 0; it becomes the group's
  // executing protocol.
  explicit SReflectionProtocol(SGroup* group);
  ~SReflectionProtocol() override;

  // A target without providers runs the reflection in one phase (decided
  // before its first broadcast).
  void Execute() override;
  // Reflections are never sent to the group leader: only traced.
  void SendToGL(Boolean sendSticky) override;
  Boolean IsProtocolValid() override { return TRUE; }
  // The proposer is a special provider that never keeps the reflection as
  // its request: only the link is cut.
  void DisownProtocol() override;
  using SVProtocol::WriteData;
  void WriteData(TraceStream& ts) override;

  // The source group went: its group and special provider are forgotten.
  void SourceGroupGone();
  SGroup* GetSourceGroup() const { return sourceGroup; }

 protected:
  void ApprovedPostBroadcast() override;
  void RejectedPostBroadcast() override;
  // The base's step; after the first phase the source value is dropped.
  void ContinuingPostBroadcast() override;
  // A kSourceReflectionMsg request carrying the source value (for the
  // base's interface only; nothing sends it).
  int BuildMessage() override;
  int GetRequestType() override { return 8; }

 private:
  SGroup* sourceGroup = nullptr;
};
