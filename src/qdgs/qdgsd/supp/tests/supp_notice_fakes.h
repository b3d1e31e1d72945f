// Test support for notices: a protocol and a group whose answers a test
// sets, so that a notice's every field can be built from known values.
#pragma once

#include <string>
#include <vector>

#include "SGroup.h"
#include "SProtocolToken.h"
#include "SProviderId.h"
#include "SSuppNotice.h"
#include "STSuppNames.h"
#include "SVProtocol.h"

namespace suppnotice {

// Ids differ in instance and node alone. Those are the two values the client form carries, each in
// 2 bytes, as the expected bodies show.
inline SProviderId Id(uint16_t instance, NodeNum node) {
  return SProviderId(instance, node, 0, 2, 2);
}

// A protocol whose answers the test sets.
class FakeProtocol : public SVProtocol {
 public:
  // The base is built as a Join whatever request a test is about; a notice takes its request type
  // from its own constructor.
  FakeProtocol() : SVProtocol(Join, nullptr, nullptr, nullptr) {}
  int GetRequestType() override { return 1; }
  int summary = 0x11;
  uint16_t timeLimit = 30;
  // The four bytes of the second value differ, so a wrong byte order cannot go unnoticed.
  SProtocolToken token{SequenceNum(7), 0x01020304};
  int16_t phases = 2;
  int phase = 1;
  SProviderId proposer = Id(9, 2);
  std::vector<SProviderId> current, changing;
  // Borrowed from the test, which must keep the names alive while a notice is built. Null means
  // there is no flag.
  STSuppNames* expelFlag = nullptr;
  int16_t expelPhase = 3;
  std::string proposedState, providerMessage;

  int GetSummaryCode() const override { return summary; }
  uint16_t GetTimeLimit() const override { return timeLimit; }
  SProtocolToken* GetProtocolToken() override { return &token; }
  int16_t GetNumberPhases() const override { return phases; }
  int GetThisPhase() const override { return phase; }
  SProviderId* GetProposerId() override { return &proposer; }
  int NumberChanging() const override { return static_cast<int>(changing.size()); }
  STSuppNames* GetExpelFlag() override { return expelFlag; }
  int16_t GetExpelPhase() override { return expelPhase; }
  // The requested num is ignored and the size of the vector is written, so a test has to pass the
  // notice a count that agrees with the vector, or the field's length and content part ways.
  char* FillCurrProviders(int num, int width, void* dest, Boolean) override {
    return Ids(current, width, dest);
  }
  char* FillChangingProviders(int num, int width, void* dest, Boolean) override {
    return Ids(changing, width, dest);
  }
  // Writes the codes 0x10, 0x11 and so on, each followed by padWidth bytes of zero. No count goes
  // in front, unlike the provider lists, so the caller has to write it.
  char* FillLeaveInfo(int count, int codeWidth, int padWidth, char* dest) override {
    for (int i = 0; i < count; ++i) {
      dest = PackValue(0x10 + i, codeWidth, dest);
      dest = PackValue(0, padWidth, dest);
    }
    return dest;
  }
  char* FillCurrStateInfo(int width, void* dest) override {
    return STSuppNames("cur").Pack(width, dest);
  }
  char* FillProposedStateInfo(int lengthSize, void* dest) override {
    // Passed as a C string, so a state with a zero byte inside would end there; FakeGroup passes
    // the size along and has no such limit.
    return STSuppNames(proposedState.c_str()).Pack(lengthSize, dest);
  }
  char* FillProviderMessageInfo(int lengthSize, void* dest) override {
    return STSuppNames(providerMessage.c_str()).Pack(lengthSize, dest);
  }

 private:
  // Writes the count in width bytes, then 4 bytes for each id, and returns the first byte after
  // them so that the caller can go on from there. Two ids with a width of 4 take 12 bytes.
  static char* Ids(const std::vector<SProviderId>& ids, int width, void* dest) {
    char* p = PackValue(static_cast<int>(ids.size()), width, dest);
    for (const SProviderId& id : ids) {
      p = id.PackClientForm(p);
    }
    return p;
  }
};

// A group whose state value and providers the test sets.
class FakeGroup : public SGroup {
 public:
  // Four zero bytes, so a group left as it is has a state of length 4, not an empty one.
  std::string state = std::string(4, '\0');
  std::vector<SProviderId> providers;
  Boolean invalid = FALSE;

  void IncomingMessage(PBContainer*) override {}
  void SelfInsertedCallback(int, int) override {}
  void SelfDeletedCallback() override {}
  void WeAreGroupLeader() override {}
  void MetaGroupInsertDone(NodeNum) override {}
  void MetaGroupDeleteDone(NodeNum) override {}
  void BroadcastSent() override {}
  int NumberOfProviders() const override { return static_cast<int>(providers.size()); }
  int StateValueLength() const override { return static_cast<int>(state.size()); }
  char* FillCurrStateInfo(int width, void* addr) override {
    return STSuppNames(state.data(), state.size()).Pack(width, addr);
  }
  // As in FakeProtocol, the count written is that of the vector and not the one asked for.
  char* FillCurrProviders(int count, int width, void* addr, int32_t) override {
    char* p = PackValue(static_cast<int>(providers.size()), width, addr);
    for (const SProviderId& id : providers) {
      p = id.PackClientForm(p);
    }
    return p;
  }
  int32_t GroupInvalidForSubscriptions() const override { return invalid; }
};

}  // namespace suppnotice
