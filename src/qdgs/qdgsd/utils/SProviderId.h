// SProviderId: the daemon-wide identity of a member of a process group
// (provider or subscriber): instance, node, serial, client level and
// supplicant level.  Node tables, protocol queues, votes, notices and daemon
// messages know a member by it.
//
// Two identities are equal when instance and node are equal and, only where
// both serials are non-zero, the serials are equal too; the levels never take
// part.  Serial numbers come from one daemon-wide 16-bit counter that the
// client-connection control seeds at start-up (SetSerialCounter): each draw
// takes the counter's even value s, gives s + 1 for a client level of 2 or
// more and s otherwise, and advances the counter by 2 (a wrap to 0 makes it 2
// and counts a wrap).  So serials are odd exactly for clients of level 2 or
// more.
//
// Wire forms (little-endian): the client form is instance and node (4
// bytes); the daemon form adds serial, client level and supplicant level (8
// bytes); the older level-1 daemon form is instance, node and serial (6
// bytes), whose reader derives the client level from the serial's parity.
//
// A plain value of the daemon's main thread (the serial counter is not
// locked).  Nothing here fails.
#pragma once

#include <cstdint>

#include "Identifiers.h"
#include "SuppTypes.h"

class TraceStream;

class SProviderId {
 public:
  static constexpr int kClientFormSize = 4;
  static constexpr int kDaemonFormSize = 8;
  static constexpr int kLevel1FormSize = 6;

  // The default identity: instance 0xFFFF, this daemon's node, serial 0,
  // levels 2 and 2.
  SProviderId()
      : instance(0xFFFF), node(gMyNodeId.nodeNumber), serial(0), clientLevel(2), suppLevel(2) {}
  // An identity from its parts (no serial is drawn).
  SProviderId(unsigned short _instance, NodeNum _node, unsigned short _serial,
              unsigned char _clientLevel, unsigned char _suppLevel)
      : instance(_instance),
        node(_node),
        serial(_serial),
        clientLevel(_clientLevel),
        suppLevel(_suppLevel) {}
  // A new member's identity with a serial drawn from the counter for
  // clientLevel.  A local provider passes its client's level and suppLevel
  // 2; a subscriber passes 2 and 2.
  SProviderId(short _instance, NodeNum _node, unsigned char _clientLevel, unsigned char _suppLevel);

  Boolean operator==(const SProviderId& other) const {
    if (instance != other.instance || node != other.node) return FALSE;
    return (serial == 0 || other.serial == 0 || serial == other.serial) ? TRUE : FALSE;
  }
  Boolean operator!=(const SProviderId& other) const { return *this == other ? FALSE : TRUE; }

  // Writes the client form at dest; returns the position after it.
  char* PackClientForm(void* dest) const;
  // Writes the daemon form at dest; returns the position after it.
  char* PackDaemonForm(void* dest) const;
  // Reads the client form: serial 0, levels 2 and 2.
  static SProviderId FromClientForm(const void* src);
  // Reads the daemon form.
  static SProviderId FromDaemonForm(const void* src);
  // Reads the level-1 form: client level 2 for an odd serial, else 1;
  // supplicant level 2.
  static SProviderId FromLevel1Form(const void* src);

  // The serial counter: its value, how often it wrapped, the seed, and one
  // draw for a client of that level.
  static uint16_t SerialCounter() { return serialCounter_; }
  static uint32_t SerialWraps() { return serialWraps_; }
  static void SetSerialCounter(uint16_t value) { serialCounter_ = value; }
  static uint16_t DrawSerial(unsigned char clientLevel);

  uint16_t instance;
  NodeNum node;
  uint16_t serial;
  uint8_t clientLevel;
  uint8_t suppLevel;

 private:
  static inline uint16_t serialCounter_ = 0;
  static inline uint32_t serialWraps_ = 0;
};

// "ProviderId[" instance "/" node "/(" serial "/" clientLevel "/" suppLevel
// ")]".
TraceStream& operator<<(TraceStream& ts, const SProviderId& id);
