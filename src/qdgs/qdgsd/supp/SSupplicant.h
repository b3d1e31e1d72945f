// SSupplicant: the daemon's record of one connected client process.
//
// One per accepted session of the client endpoint, made by the connection
// thread's input handler and deleted by the client's failure job when the
// session dies (or by the registry's end, which then cancels a failure job
// still queued).  The constructor makes the client's reader (SSuppThread),
// files the client in the registry (SSuppControl) under the reader's
// dispatcher slot, and keeps the peer credentials of the session: the
// process, user and group ids the kernel gave for the connecting process.
// Those, never the values a request declares, are the client's identity
// (the init request's process id is logged when it differs, and not used).
//
// The client's members (its providers and subscribers) are listed by the
// token the client chose: an entry is empty, reserved (a member for that
// token is being made) or occupied.  Tokens that cannot index the list
// (negative, or 65536 and above) are refused like tokens beyond it.  The
// request handlers (called by the request decoders) refuse everything but
// the responsiveness answer until the init request came; a refusal is only
// logged, nothing is sent to the client.  Where a request reaches the layers
// above (a new provider or subscriber, a proposal or vote handed to a
// member), the seam in force (SSuppSeam) is called.
//
// Bounds on a client (each failure drops it as a failed client, Drop): its
// set-up (the init request) must come within kSetupSeconds of its
// connection; its notice queue must not stay full (SSuppThread).  A watch
// job (SSuppWatch) checks both while either applies.  The client's
// diagnostics go through Diagnose: the same diagnostic again within the
// dispatcher second it was written is only counted, and "... repeated N
// times" is written before the client's next other diagnostic or at its
// end, so that a flood of bad requests grows the log with the time it
// takes, not with its count times the client's size.
//
// Threads: the daemon's main thread only; no lock is taken.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "SuppCounts.h"
#include "SuppTypes.h"
#include "TraceStream.h"
#include "qdpl_session.h"

class SGroupAttributes;
class SGroupName;
class SMemberName;
class SProtocolToken;
class SProviderId;
class SResponsiveness;
class SSuppContainer;
class SSuppFailure;
class SSuppNotice;
class SSuppThread;
class STSuppNames;
class SVProtocol;
class SVSuppMember;
class SVote;

class SSupplicant : public SuppCounted<SSupplicant> {
 public:
  // Initial size of the member list, and its growth step.
  static constexpr int kMemberListStep = 8;
  // Tokens from here on are refused: the bound on the member list's size.
  static constexpr SToken kTokenLimit = 65536;
  // User and group id recorded when the session gave no credentials (never
  // 0, which would name the superuser).
  static constexpr uint32_t kUnknownId = 0xFFFFFFFFu;
  // A client's init must come within this time of its connection.
  static constexpr uint32_t kSetupSeconds = 10;

  // Makes the reader for session (owned from now on: the reader deletes
  // it) and files the client in the registry.
  explicit SSupplicant(qdpl_session session);
  // Tells every member that its client failed (in token order), leaves the
  // registry and deletes the reader (which ends its thread and the session).
  virtual ~SSupplicant();
  SSupplicant(const SSupplicant&) = delete;
  SSupplicant& operator=(const SSupplicant&) = delete;

  // ---- Request handlers (the decoded client requests) -------------------
  // The first init stores the client's settings and takes the objects; a
  // second one is logged and destroys what it brings.  pid, uid and gid are
  // what the request declares; the session's credentials are kept instead.
  void HandleInitMessage(uint32_t pid, SResponsiveness* _resp, STSuppNames* deactivateScript,
                         uint32_t _uid, uint32_t _gid, uint32_t _version, STSuppNames* _cwd);
  // Makes the local provider of a join under provToken.  The objects are
  // taken in every case (destroyed when the join is refused).
  void HandleJoinMessage(SToken provToken, uint16_t provInst, SMemberName* provName,
                         SGroupAttributes* gAttributes, SSuppContainer* container);
  // Makes the local subscriber under subToken; destroys it again when it
  // is not valid.  The objects are taken in every case.
  void HandleSubscribeMessage(SToken subToken, Subscriptions subRequest, SMemberName* subName,
                              SGroupName* gName, SSuppContainer* container);
  // Removes and destroys the subscriber under _token.
  void HandleUnsubscriberMessage(SToken _token);
  // Hands a proposal (state change, provider message, leave, expel) and its
  // proposer's identity to the member under _token, which owns both from
  // then on; both are destroyed when the proposal is refused.
  void HandleProtocolProposal(SToken _token, SProviderId* proposer, SVProtocol* protocol);
  // Hands the vote to the member under token; destroyed when refused.
  void HandleVoteMessage(SToken token, SVote* vote);
  // Passes the answer to the responsiveness checker; the token is taken.
  void HandleResponsivenessMessage(SProtocolToken* _pTok, int result);

  // ---- Sending and failure ---------------------------------------------
  // Writes the notice to the client unless the connection is reported
  // failed.  The notice stays the caller's.
  void SendNotice(SSuppNotice* _notice);
  // The session closed: queues the failure job once.  0 when queued, 1
  // when one was queued before.
  int ConnectionFailed();
  // Drops the client as failed: writes why (with its process and user),
  // closes its session and queues the failure job (once).
  void Drop(const char* why);
  // The reader's notice queue became full: the watch job checks it.
  void NoticeQueueFull();
  // The watch job's check: drops the client past a bound; the seconds
  // until the next check, 0 when none is needed.
  uint32_t Watch();

  // ---- Diagnostics ---------------------------------------------------------
  // Whether the diagnostic (its fixed text and the values its line shows)
  // is to be written now; false when the identical one was written for this
  // client within the current second (the repeat is counted).  Up to
  // kDiagnosticKinds different ones are told apart per second.
  static constexpr long kNoValue = -0x7FFFFFFFL - 1;
  static constexpr size_t kDiagnosticKinds = 16;
  bool Diagnose(const char* text, long a = kNoValue, long b = kNoValue);
  // The long print after a diagnostic, at most once a second: a client's
  // member list is the diagnostics' context, not written for each.
  void WriteDiagnosticData(TraceLevel level);
  // Writes "... repeated N times: <text>" for repeats not yet written.
  void FlushRepeats();
  // Diagnostics counted instead of written, since the process started.
  static uint32_t RepeatedDiagnostics() { return repeatedDiagnostics_; }
  // Live clients of session user uid.
  static int SessionsOf(uint32_t uid);
  // The user with the most live clients (kUnknownId when none) and their
  // number.
  static uint32_t BusiestUser(int* sessions);
  uint32_t PeerUid() const { return peerUid_; }
  int32_t PeerPid() const { return peerPid_; }

  // ---- Member list (used by the members) -------------------------------
  // Reserves entry mi, growing the list; FALSE when mi is not a usable
  // token or the entry is not empty.
  Boolean ReserveMemberSlot(int mi);
  // Stores svm in entry index; returns providers + subscribers.
  int AddMember(SVSuppMember* svm, int index);
  // Takes the member out of entry mi (or out of its token's entry); the
  // member, or null when there was none.
  SVSuppMember* RemoveMember(int mi);
  SVSuppMember* RemoveMember(SVSuppMember* svm);
  // Counts the member in (out); returns providers + subscribers.
  int Increment(SVSuppMember* svm);
  int Decrement(SVSuppMember* svm);
  // Tells every member that the client's responsiveness changed.
  void ChangedResponsivenessStatus(int _rc);

  // ---- Accessors ----------------------------------------------------------
  uint32_t GetProcessId() const { return processId_; }
  uint32_t GetUserId() const { return userId_; }
  uint32_t GetGroupId() const { return groupId_; }
  uint32_t GetVersion() const { return version_; }
  STSuppNames* GetDeactivateScript() const { return deactivateScript_; }
  STSuppNames* GetWorkingDirectory() const { return workingDirectory_; }
  SSuppHash GetSuppHash() const { return suppHash_; }
  Boolean IsInitialized() const { return initialized_; }
  SSuppThread* GetReader() const { return reader_; }
  SResponsiveness* GetResponsiveness() const { return responsiveness_; }
  int GetCapacity() const { return capacity_; }
  int GetProviderCount() const { return providerCount_; }
  int GetSubscriberCount() const { return subscriberCount_; }
  // The member in entry mi, or null (empty, reserved or out of range).
  SVSuppMember* MemberAt(int mi) const;
  // Entry mi is reserved.
  bool IsReserved(int mi) const;
  // Live supplicants.
  static int LiveCount() { return liveCount_; }

  // ---- Printing ------------------------------------------------------------
  // The short print writes nothing.
  virtual TraceStream& WriteData(TraceStream& ts) const;
  virtual TraceStream& WriteData(TraceStream& ts, TraceLevel level) const;
  // The long print: the client's settings and member list.
  virtual TraceStream& WriteLongData(TraceStream& ts) const;
  virtual TraceStream& WriteLongData(TraceStream& ts, TraceLevel level) const;

 private:
  bool Occupied(int mi) const;
  bool UsableToken(int mi) const { return mi >= 0 && mi < capacity_; }
  void RefuseUninitialized(const char* text);
  void ScheduleWatch();
  friend class SSuppWatch;
  void DisposeOfJoin(SMemberName* name, SGroupAttributes* attributes, SSuppContainer* container);
  void DisposeOfSubscription(SMemberName* name, SGroupName* groupName, SSuppContainer* container);

  SSuppHash suppHash_;
  Boolean initialized_;
  SSuppThread* reader_;
  SSuppFailure* failureJob_;
  SResponsiveness* responsiveness_;
  STSuppNames* deactivateScript_;
  uint32_t processId_;
  uint32_t userId_;
  uint32_t groupId_;
  uint32_t version_;
  STSuppNames* workingDirectory_;
  SVSuppMember** members_;
  int capacity_;
  int providerCount_;
  int subscriberCount_;
  // The session's credentials (kept from the constructor).
  int32_t peerPid_;
  uint32_t peerUid_;
  uint32_t peerGid_;
  bool peerKnown_;
  // Set-up deadline (dispatcher seconds) and the job that watches it.
  uint32_t setupDeadline_;
  class SSuppWatch* watch_;
  // The diagnostics written in the second diagnosticSecond_ and their
  // repeats since.
  struct WrittenDiagnostic {
    const char* text;
    long a;
    long b;
    uint32_t repeats;
  };
  std::vector<WrittenDiagnostic> written_;
  uint32_t diagnosticSecond_;
  // The second of the last long print after a diagnostic.
  uint32_t dumpSecond_;
  bool dumped_;

  static int liveCount_;
  static inline uint32_t repeatedDiagnostics_ = 0;
  static inline std::map<uint32_t, int> sessionsByUid_;
};

TraceStream& operator<<(TraceStream& ts, const SSupplicant& sup);
