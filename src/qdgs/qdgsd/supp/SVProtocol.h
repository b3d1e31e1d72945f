// SVProtocol: a voting protocol of a process group, as far as the notices to
// clients read it.  A notice built for a protocol copies the protocol's
// summary code, time limit, token, phases and proposer, and has the protocol
// write its provider lists, leave entries and values straight into the
// notice body.  The voting protocol classes replace these operations; the
// answers here are those of a protocol that carries nothing (no providers,
// no values, no expel flag).
//
// Every Fill operation writes at dest and returns the position just after
// what it wrote; the caller has sized the room from the same counts and
// lengths it passes.
//
// Main thread of the daemon only.
#pragma once

#include <cstdint>

#include "SuppTypes.h"

class SProtocolToken;
class STSuppNames;
class SProviderId;

class SVProtocol {
 public:
  virtual ~SVProtocol() = default;

  // Bits of the client's summary code telling how the protocol ended.
  virtual int GetSummaryCode() const { return 0; }
  // The vote time limit carried in broadcasts and notices.
  virtual uint16_t GetTimeLimit() const { return 0; }
  // The token of the group state and phase the protocol works on; null when
  // it has none.
  virtual SProtocolToken* GetProtocolToken() { return nullptr; }
  // 1 one phase, 2 n phases, -1 not yet set.
  virtual int16_t GetNumberPhases() const { return -1; }
  virtual int GetThisPhase() const { return 1; }
  // The proposing member's identity, or null when there is no proposer.
  virtual SProviderId* GetProposerId() { return nullptr; }
  // How many providers the protocol adds or removes.
  virtual int NumberChanging() const { return 0; }
  // The deactivate flag of an expel (null for none) and its phase.
  virtual STSuppNames* GetExpelFlag() { return nullptr; }
  virtual int16_t GetExpelPhase() { return 0; }

  // The group's current providers: num in width bytes, then each identity
  // (the 4-byte client form when shortIds).
  virtual char* FillCurrProviders(int num, int width, void* dest, Boolean shortIds);
  // The providers the protocol adds or removes, in the same form.
  virtual char* FillChangingProviders(int num, int width, void* dest, Boolean shortIds);
  // Notification form of the leave entries: per entry the client's leave
  // code in codeWidth bytes and a zero in padWidth bytes.
  virtual char* FillLeaveInfo(int count, int codeWidth, int padWidth, char* dest);
  // The group's state value packed (length in width bytes, then the bytes).
  virtual char* FillCurrStateInfo(int width, void* dest);
  // The proposed state value, the source group's state value and the
  // provider message, each packed with a lengthSize-byte length; dest
  // unchanged when the protocol carries none.
  virtual char* FillProposedStateInfo(int lengthSize, void* dest);
  virtual char* FillSourceStateInfo(int lengthSize, void* dest);
  virtual char* FillProviderMessageInfo(int lengthSize, void* dest);
};
