// Child-process records of the group services daemon.
//
// The daemon runs child processes of its own (the deactivate scripts of
// providers).  Each running child has one TSigChildren record in the one
// SigChildrenSet that the dispatcher owns; when the child has ended, the
// record for its process id is found there, told the exit status on the main
// thread (ChildFinished) and destroyed.  A record enters the set when it is
// constructed (a negative process id is refused) and leaves it when it is
// destroyed.
//
// Deletion goes by record identity: when a second record with an id that the
// set already holds is made, it is not in the set (Add fails) and deleting it
// later leaves the first record's entry in place.
//
// SigDeactChild is the record of a deactivate script: it passes the status on
// to the owner of the script (the provider, through DeactivateScriptOwner).
//
// Threads: the main thread only; no locks.  The set never owns or frees a
// record.  One iteration at a time (one built-in cursor).
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "Containers.h"
#include "TraceStream.h"

class TSigChildren {
 public:
  explicit TSigChildren(pid_t pid);
  virtual ~TSigChildren();
  TSigChildren(const TSigChildren&) = delete;
  TSigChildren& operator=(const TSigChildren&) = delete;

  // Called once, on the main thread, when the child has ended.
  virtual void ChildFinished(int32_t status, int32_t second) = 0;
  virtual pid_t GetPid() const { return pid_; }
  virtual const pid_t* GetPidKey() const { return &pid_; }
  virtual void print(TraceStream& ts) const;
  virtual void print(TraceStream& ts, TraceLevel level) const;

 protected:
  pid_t pid_;
};

TraceStream& operator<<(TraceStream& ts, const TSigChildren& child);

// What a deactivate script's record reports to: the provider that started
// the script (the provider layer implements it).
class DeactivateScriptOwner {
 public:
  virtual ~DeactivateScriptOwner() = default;
  // The script ended with status; second is 0.  The owner forgets its record
  // without deleting it (the caller deletes it).
  virtual void DeactivateScriptCompleted(int32_t status, int32_t second) = 0;
  // Writes the owner without ending the line.
  virtual void PrintOwner(TraceStream& ts) const = 0;
};

class SigDeactChild : public TSigChildren {
 public:
  SigDeactChild(pid_t pid, DeactivateScriptOwner* provider);
  ~SigDeactChild() override;

  void ChildFinished(int32_t status, int32_t second) override;
  pid_t GetPid() const override { return pid_; }
  const pid_t* GetPidKey() const override { return &pid_; }
  void print(TraceStream& ts) const override;
  void print(TraceStream& ts, TraceLevel level) const override;

 private:
  DeactivateScriptOwner* provider_;  // not owned
};

TraceStream& operator<<(TraceStream& ts, const SigDeactChild& child);

class SigChildrenSet {
 public:
  explicit SigChildrenSet(int numberOfBuckets);
  ~SigChildrenSet();
  SigChildrenSet(const SigChildrenSet&) = delete;
  SigChildrenSet& operator=(const SigChildrenSet&) = delete;

  // false when a record with the same process id is held (set unchanged).
  bool Add(TSigChildren* child);
  // Takes this very record out of the set; false (with the not-found line)
  // when the set does not hold it.
  bool Delete(TSigChildren* child);
  // Takes the record with that id out of the set; false when none is held.
  bool Delete(pid_t pid);
  TSigChildren* Locate(pid_t pid);
  int32_t Count() const { return set_.numberOfElements(); }

  TSigChildren* InitIteration();
  TSigChildren* IterateNext();
  void EndIteration();

 private:
  HashKeySet set_;
  HashKeySet::Cursor cursor_;
  bool iterating_;
};
