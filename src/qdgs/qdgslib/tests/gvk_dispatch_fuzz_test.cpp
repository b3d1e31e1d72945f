// The dispatch fuzz target run over a bounded set of generated inputs:
// valid notifications of every type with bytes changed, cut or appended.
#include <gtest/gtest.h>

#include <random>

#include "gvk_test_support.h"

// Builds well-formed daemon notifications, damages copies of them and hands each one to the fuzz
// target in-process. The target sets its groups up afresh on each call, so no input depends on the
// one before. There are no expectations here: a failure shows as a crash or as the target's
// abort() on an unexpected return code.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

using namespace gvktest;

namespace {

std::vector<std::string> Seeds() {
  std::string fields = TokenField(1, 2) + PhaseField(2, 1) + ProposerField(0x00030005) +
                       WhatChangedField(1) + ProvidersField(0x10, {1, 2}) +
                       ProvidersField(0x20, {0x00030005}) + LeaveField({{1, 2}}) +
                       ExpelField(1, "flag") + ValueField(0x100, "cur") + ValueField(0x200, "p") +
                       ValueField(0x400, "s") + ValueField(0x800, "msg");
  auto msg = [](const std::string& body) {
    // The type is taken from the body's first byte and written in front of it with a zero u16, so
    // a seed starts with four header bytes.
    return Bytes().u16(static_cast<unsigned char>(body[0])).u16(0).raw(body).str();
  };
  std::vector<std::string> seeds;
  for (uint32_t type : {3u, 4u, 5u})
    for (uint32_t kind : {1u, 3u, 4u, 7u})
      for (int32_t token : {0, 1})
        seeds.push_back(msg(ProtocolNote(type, token, kind, 2, 0xFFF, 0x7F, fields)));
  seeds.push_back(msg(AnnouncementNote(1, 0x20, {1, 2, 3})));
  for (int32_t token : {2, 3})
    seeds.push_back(msg(SubscriptionNote(
        token, 0x8F, SpecialField(1, "d") + ProvidersField(0x10, {1}) + ValueField(0x100, "s"))));
  seeds.push_back(msg(ResponsivenessNote(1, 1, 1, 2, 3)));
  seeds.push_back(msg(QueryNote(1, 1, 1, "text")));
  for (uint32_t kind : {1u, 3u, 4u, 5u, 6u, 11u})
    seeds.push_back(msg(DelayedErrorNote(0, kind, 16, std::string(120, '\0'))));
  return seeds;
}

TEST(GvkDispatchFuzz, MutatedNotificationsNeverCrash) {
  // The fixed seed keeps the mutations repeatable from run to run.
  std::mt19937 random(20);
  for (const std::string& seed : Seeds()) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(seed.data()), seed.size());
    // 35 seeds, each once intact and 300 times changed, make 10535 inputs.
    for (int i = 0; i < 300; i++) {
      std::string m = seed;
      switch (random() % 3) {
        case 0:
          for (int k = 0; k < 4; k++) m[random() % m.size()] = static_cast<char>(random());
          break;
        // The + 1 lets the cut keep the full length as well as leave nothing.
        case 1: m.resize(random() % (m.size() + 1)); break;
        default: m += std::string(random() % 16, static_cast<char>(random())); break;
      }
      // Puts the header's second u16 back to zero after the change; the type before it stays
      // mutated.
      if (m.size() >= 4) m[2] = m[3] = 0;
      LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(m.data()), m.size());
    }
  }
}

}  // namespace
