// Member identities: serial draws, wire forms and the printed form.
#include "SProviderId.h"

#include "TraceStream.h"

namespace {

// Builds member identities and turns them into bytes and back. The constructor without a serial
// argument draws one from the static counter through DrawSerial, while the From readers use the
// constructor from parts and leave the counter alone. PutU16 and GetU16 work byte by byte, so
// buffers need no alignment and the host's byte order does not matter. No length is checked: the
// caller provides at least the form's size.
void PutU16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v & 0xFF);
  p[1] = static_cast<unsigned char>(v >> 8);
}

uint16_t GetU16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

SProviderId::SProviderId(short _instance, NodeNum _node, unsigned char _clientLevel,
                         unsigned char _suppLevel)
    : instance(static_cast<uint16_t>(_instance)),
      node(_node),
      serial(DrawSerial(_clientLevel)),
      clientLevel(_clientLevel),
      suppLevel(_suppLevel) {}

uint16_t SProviderId::DrawSerial(unsigned char clientLevel) {
  uint16_t s = serialCounter_;
  serialCounter_ = static_cast<uint16_t>(serialCounter_ + 2);
  // An even counter at 0xFFFE hands out that value and then steps to 0. Restarting at 2 keeps 0
  // from being drawn after the wrap, as equality lets serial 0 match every serial.
  if (serialCounter_ == 0) {
    serialCounter_ = 2;
    ++serialWraps_;
  }
  return clientLevel >= 2 ? static_cast<uint16_t>(s + 1) : s;
}

char* SProviderId::PackClientForm(void* dest) const {
  auto* p = static_cast<unsigned char*>(dest);
  PutU16(p, instance);
  PutU16(p + 2, node);
  return reinterpret_cast<char*>(p + kClientFormSize);
}

char* SProviderId::PackDaemonForm(void* dest) const {
  auto* p = static_cast<unsigned char*>(dest);
  PutU16(p, instance);
  PutU16(p + 2, node);
  PutU16(p + 4, serial);
  p[6] = clientLevel;
  p[7] = suppLevel;
  return reinterpret_cast<char*>(p + kDaemonFormSize);
}

SProviderId SProviderId::FromClientForm(const void* src) {
  const auto* p = static_cast<const unsigned char*>(src);
  // With serial 0 the result equals any identity that has the same instance and node.
  return SProviderId(GetU16(p), GetU16(p + 2), 0, 2, 2);
}

SProviderId SProviderId::FromDaemonForm(const void* src) {
  const auto* p = static_cast<const unsigned char*>(src);
  return SProviderId(GetU16(p), GetU16(p + 2), GetU16(p + 4), p[6], p[7]);
}

SProviderId SProviderId::FromLevel1Form(const void* src) {
  const auto* p = static_cast<const unsigned char*>(src);
  uint16_t serial = GetU16(p + 4);
  return SProviderId(GetU16(p), GetU16(p + 2), serial, (serial & 1) ? 2 : 1, 2);
}

TraceStream& operator<<(TraceStream& ts, const SProviderId& id) {
  ts << "ProviderId[" << id.instance << "/" << id.node << "/(" << id.serial << "/"
     << static_cast<int>(id.clientLevel) << "/" << static_cast<int>(id.suppLevel) << ")]";
  return ts;
}
