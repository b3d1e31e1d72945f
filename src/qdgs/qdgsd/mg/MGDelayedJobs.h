// The meta-group layer's delayed jobs: deferred steps of the lookup,
// insert and delete protocols, each acting on one MGGroup.
//
// Every job with a group links itself into the group's job registry, so
// that a group that is reset or destroyed cancels it (a queued job is
// deleted; a job whose main is running is made inert: group becomes null
// and it does nothing more).  No job therefore ever runs on a freed or
// reset group.  MGDelayedRestartJoinProtocol and MGDelayedSelfDelete are
// also the group's restartJoinProtocol and delayedDelete, which the MGLayer
// deletes itself on reset and destruction.  Jobs of other layers that act
// on a group (the broadcast service's PBDriveMGSent, the name server's
// lookup answer) derive from MGDelayedCallback to be cancelled the same way.
//
// Main thread only; a job runs between input handlers, never inside the
// handler that created it.
#pragma once

#include "DelayedJob.h"
#include "MGGroup.h"

class MGDelayedCallback : public DelayedJob {
 public:
  MGDelayedCallback(MGGroup* group, const char* name, int delaySeconds);
  ~MGDelayedCallback() override;
  // Runs run() unless the job is inert; a reset or destruction of the
  // group during run() only makes it inert.
  void main() final;
  // Moves the job to now + the delay; it then stays queued after its main.
  void reschedule(int seconds, int microseconds);

  MGGroup* group;

 protected:
  virtual void run() {}
  // What main does for an inert job (nothing, unless a job says so).
  virtual void runInert() {}
  // Leaves the group's registry (also makes the job inert).
  void detach();

 private:
  MGGroupJobLink link_;
};

// Tells the group's MGGroupUser the group's present state.
class MGDelayedLookupCallback : public MGDelayedCallback {
 public:
  explicit MGDelayedLookupCallback(MGGroup* group)
      : MGDelayedCallback(group, "MGDelayedLookupCallback", 0) {}

 protected:
  void run() override;
};

// MGLookup(group, lastLookup).
class MGDelayedLookup : public MGDelayedCallback {
 public:
  explicit MGDelayedLookup(MGGroup* group) : MGDelayedCallback(group, "MGDelayedLookup", 0) {}

 protected:
  void run() override;
};

// MGUpdateNameServer(group, 0).
class MGDelayedUpdate : public MGDelayedCallback {
 public:
  explicit MGDelayedUpdate(MGGroup* group) : MGDelayedCallback(group, "MGDelayedUpdate", 0) {}

 protected:
  void run() override;
};

// MGStartDeleteProtocol(group) when the group can start a protocol.
class MGDelayedDeleteProtocol : public MGDelayedCallback {
 public:
  explicit MGDelayedDeleteProtocol(MGGroup* group)
      : MGDelayedCallback(group, "MGDelayedDeleteProtocol", 0) {}

 protected:
  void run() override;
};

// Retries a join that did not complete, every 60 s while the group waits.
class MGDelayedRestartJoinProtocol : public MGDelayedCallback {
 public:
  explicit MGDelayedRestartJoinProtocol(MGGroup* group)
      : MGDelayedCallback(group, "MGDelayedRestartJoinProtocol", 60) {}
  ~MGDelayedRestartJoinProtocol() override;

 protected:
  void run() override;
};

// MGSubmitDeleteRequest(group) after 25 s; the group's delayedDelete, or
// inert when the group already has one.
class MGDelayedSelfDelete : public MGDelayedCallback {
 public:
  explicit MGDelayedSelfDelete(MGGroup* group);
  ~MGDelayedSelfDelete() override;

 protected:
  void run() override;
  void runInert() override;
};
