// The switch enclosure device: Quillon exchanges through the bus, the
// appliers of each class, the event pool and the event thread.
#include "sp/sp_device.h"

#include <string.h>

#include <atomic>
#include <chrono>

#include "sp_result.h"

namespace sp {

namespace {

// Shortens the pause after power-on, for instance 500 ms to 50 with a divisor of 10. Atomic,
// because it may be set while another thread is about to pause.
std::atomic<int> g_divisor{1};

// Cuts s to width - 1 characters and fills the rest with zeros, so the field always ends in a NUL
// and can be copied whole without old bytes. width must be at least 1, and s must not lie inside
// field, which is cleared first.
void copy_string(char* field, size_t width, const char* s) {
  memset(field, 0, width);
  memcpy(field, s, strnlen(s, width - 1));
}

// Supplies in object order (48 V A, 48 V B, 3.3 V A, 3.3 V B): their bit
// in classes 0x05/0x06 and the observer's name index ("1A", "2A", "1B", "2B").
constexpr uint8_t kSupplyBit[4] = {0x01, 0x02, 0x04, 0x08};
constexpr int kSupplyIndex[4] = {0, 2, 1, 3};

}  // namespace

// Zero and negative values become 1, which keeps the division in SPTarrow::SetPowered valid.
void set_time_divisor(int divisor) { g_divisor = divisor > 0 ? divisor : 1; }
int time_divisor() { return g_divisor; }

// --- Components --------------------------------------------------------------

void SPTarrowComponent::SetInstalled(bool on) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  installed_ = on;
}
void SPTarrowComponent::SetActive(bool on) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  active_ = on;
}
void SPTarrowComponent::SetPowered(bool on) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  powered_ = on;
}
bool SPTarrowComponent::installed() const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return installed_;
}
bool SPTarrowComponent::active() const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return active_;
}
bool SPTarrowComponent::powered() const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return powered_;
}

// An inactive bank reports speed 0, not its last reading. The lock is held across the base call,
// which takes it again, so it has to be recursive; no reader sees the new flag with the old
// speeds.
void SPFanBank::SetActive(bool on) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  SPTarrowComponent::SetActive(on);
  if (!on) speed_[0] = speed_[1] = 0;
}
void SPFanBank::SetPowered(bool on) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  SPTarrowComponent::SetPowered(on);
  if (!on) speed_[0] = speed_[1] = 0;
}
// Ignored while the bank is inactive, so presence has to be applied before fan data. The mask
// keeps the index at 0 or 1.
void SPFanBank::SetFanGood(int fan, bool good) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (active_) good_[fan & 1] = good;
}
void SPFanBank::SetFanSpeed(int fan, uint16_t rpm) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (active_) speed_[fan & 1] = rpm;
}
// False for an inactive bank whatever is stored, so ApplyFans raises no failure for it.
bool SPFanBank::FanGood(int fan) const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return active_ && good_[fan & 1];
}
uint16_t SPFanBank::FanSpeed(int fan) const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return speed_[fan & 1];
}

// --- SPDevice ----------------------------------------------------------------

SPDevice::SPDevice(const SPDeviceRecord& rec) {
  memcpy(name_, rec.name, sizeof name_);
  memcpy(type_, rec.type_string, sizeof type_);
  memcpy(serial_, rec.serial, sizeof serial_);
  // A record whose field is filled to the last byte would have no NUL; this forces one, at the
  // cost of that last character.
  name_[kNameField - 1] = type_[kTypeField - 1] = serial_[kSerialField - 1] = 0;
}

// Copies the whole field, so out must have room for kNameField bytes. GetType and GetSerial work
// the same way with their own widths.
void SPDevice::GetName(char* out) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  memcpy(out, name_, kNameField);
}
bool SPDevice::IsName(const char* s) const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return strncmp(name_, s, kNameField) == 0;
}
bool SPDevice::IsType(const char* s) const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return strncmp(type_, s, kTypeField) == 0;
}
bool SPDevice::IsSerial(const char* s) const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return strncmp(serial_, s, kSerialField) == 0;
}
void SPDevice::GetType(char* out) const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  memcpy(out, type_, kTypeField);
}
void SPDevice::GetSerial(char* out) const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  memcpy(out, serial_, kSerialField);
}

void SPSecondaryDevice::SetPowered(bool on) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  powered_ = on;
}

// --- SPTarrow: life ----------------------------------------------------------

SPTarrow::SPTarrow(const SPDeviceRecord& rec, SPSecondaryInterface* bus, SPAlertObserver* observer)
    : SPSecondaryDevice(rec, bus), observer_(observer) {
  // free_ holds pointers into slots_, so the records stay put and only the pointers move between
  // the free and pending lists.
  for (SPEventRecord& s : slots_) free_.push_back(&s);
  data_event_ = qdwin::create_event(nullptr, false, false);
  stop_event_ = qdwin::create_event(nullptr, true, false);
  if (data_event_ != nullptr && stop_event_ != nullptr) {
    try {
      // Started last, once the slots and both events exist, because the thread uses them at once.
      thread_ = std::thread([this] { EventThread(); });
    } catch (...) {
      // Without the thread queued alerts are never applied; commands work.
    }
  }
}

// The thread waits on both handles, so they are closed only after it has ended. The join can take
// as long as an exchange or power-on pause that the thread is in.
SPTarrow::~SPTarrow() {
  if (stop_event_ != nullptr) qdwin::set_event(stop_event_);
  if (thread_.joinable()) thread_.join();
  if (data_event_ != nullptr) qdwin::close_handle(data_event_);
  if (stop_event_ != nullptr) qdwin::close_handle(stop_event_);
}

// --- SPTarrow: names and power -----------------------------------------------

void SPTarrow::GetName(char* out) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  // A name set through SetName wins until Rename, or a reply with a name other than name_,
  // withdraws it.
  if (assigned_set_) {
    copy_string(out, kNameField, assigned_);
  } else {
    memcpy(out, name_, kNameField);
  }
}

void SPTarrow::Rename(const char* name) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  copy_string(name_, kNameField, name);
  assigned_set_ = false;
}

int SPTarrow::SetName(const char* name, int* status) {
  uint8_t frame[kMaxFrameSize];
  size_t len = 0;
  if (!name_frame(name, frame, sizeof frame, &len, status)) return 0;
  // The name is kept only after the frame has been sent, so a failed write leaves the old one in
  // force. name_ stays as it was: when a reply brings the new name, Query stores it there and
  // drops the assigned one.
  if (!Write(frame, len, status)) return 0;
  std::lock_guard<std::recursive_mutex> hold(lock_);
  copy_string(assigned_, sizeof assigned_, name);
  assigned_set_ = true;
  return 1;
}

void SPTarrow::SetPowered(bool on) {
  bool was;
  {
    // Reading the old state and setting the new one under one lock lets only one of two
    // simultaneous callers see the change from off to on.
    std::lock_guard<std::recursive_mutex> hold(lock_);
    was = powered_;
    powered_ = on;
  }
  // Switching off takes the boards along. Switching on leaves them alone, because they have their
  // own bits in ApplyPower, and Power sets them itself.
  if (!on) {
    board_[0].SetPowered(false);
    board_[1].SetPowered(false);
  }
  bank_[0].SetPowered(on);
  bank_[1].SetPowered(on);
  // Only the change from off to on pauses and then rereads fans and temperatures. This runs
  // without the lock, so readers are not held up for half a second. Failures of the two queries
  // are dropped, since the power state holds without them.
  if (!was && on) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500 / time_divisor()));
    int st = 0;
    QueryAndApply(kClassFans, &st);
    QueryAndApply(kClassTemperatures, &st);
  }
}

int SPTarrow::PowerOn(int* status) { return Power(true, status); }

int SPTarrow::PowerOff(int* status) { return Power(false, status); }

int SPTarrow::Power(bool on, int* status) {
  uint8_t f[4];
  power_frame(on, f);
  // The recorded state changes only after both exchanges succeed. The mask 0x0100 limits the
  // acknowledgement to bit 0 of f[3] and f[5], so other pending bits are not acknowledged here.
  if (!Write(f, 4, status) || !AcknowledgePending(0x0100, status)) return 0;
  SetPowered(on);
  *status = kSpOk;
  // Needed for switching on, since SetPowered does not switch boards on.
  board_[0].SetPowered(on);
  board_[1].SetPowered(on);
  bank_[0].SetPowered(on);
  bank_[1].SetPowered(on);
  return 1;
}

// --- SPTarrow: exchanges -----------------------------------------------------

SPDeviceIds SPTarrow::Ids() {
  SPDeviceIds ids{};
  GetName(ids.name);
  GetType(ids.type_string);
  GetSerial(ids.serial);
  return ids;
}

int SPTarrow::Write(const uint8_t* frame, size_t length, int* status) {
  const SPDeviceIds ids = Ids();
  uint8_t env[kDriverBufferSize];
  size_t len = 0;
  if (!encode_passthrough(false, ids, frame, length, env, sizeof env, &len, status)) return 0;
  // Replaces whatever code the bus gave; Query, by contrast, lets two of them through.
  if (!bus_->Send(env, len, status)) return fail(status, kSpExchangeFailed);
  return 1;
}

// Sends a query frame and leaves the checked reply frame in frame
// (kMaxFrameSize bytes).
int SPTarrow::Query(uint8_t cls, const uint8_t* request, size_t rlen, uint8_t* frame,
                    int* status) {
  const int failed = cls == kClassBoardLevel ? kSpEventFailed : kSpExchangeFailed;
  const SPDeviceIds ids = Ids();
  uint8_t env[kDriverBufferSize];
  size_t len = 0;
  if (!encode_passthrough(true, ids, request, rlen, env, sizeof env, &len, status)) return 0;
  uint8_t reply[kDriverBufferSize];
  size_t got = 0;
  if (!bus_->Exchange(env, len, reply, &got, status)) {
    // These two codes reach the caller unchanged; any other becomes the class's general failure
    // code.
    if (*status == kSpTooLong || *status == kSpNotOpen) return 0;
    return fail(status, failed);
  }
  SPDeviceIds from{};
  const uint8_t* f = nullptr;
  size_t flen = 0;
  if (!decode_passthrough(false, reply, got, &from, &f, &flen, status)) return 0;
  // Serial and type decide whether the reply is this device's. The name is not part of the test,
  // because it may have changed, which is handled next.
  if (!IsSerial(from.serial) || !IsType(from.type_string)) return fail(status, kSpOtherDevice);
  int renamed = kSpOk;
  {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    // Compared with name_, not the assigned name. A different name is taken over and the call can
    // still succeed, with kSpRenamed in *status, so callers must judge success by the return
    // value. This comes before the frame check, so a reply with a bad frame also updates the name.
    if (strncmp(name_, from.name, kNameField) != 0) {
      copy_string(name_, kNameField, from.name);
      assigned_set_ = false;
      renamed = kSpRenamed;
    }
  }
  if (!check_frame(f, flen, status)) return 0;
  const bool class_only = cls == kClassPending || cls == kClassBoardLevel;
  if (f[1] != cls || (!class_only && f[0] != reply_length(cls))) return fail(status, kSpBadPacket);
  // Class 0x5C's and 0xC1's lengths are not compared, but the appliers read
  // their fixed fields: a shorter frame is refused.
  if (f[0] < reply_length(cls)) return fail(status, kSpBadPacket);
  // The length byte does not count itself, hence the extra one: L of 5 copies 6 bytes.
  memcpy(frame, f, f[0] + 1u);
  *status = renamed;
  return 1;
}

int SPTarrow::QueryClass(uint8_t cls, uint8_t* frame, int* status) {
  uint8_t q[3];
  query_frame(cls, q);
  return Query(cls, q, 3, frame, status);
}

int SPTarrow::QueryAndApply(uint8_t cls, int* status) {
  uint8_t frame[kMaxFrameSize];
  // Only a frame that passed Query's checks of device, checksum, class and length reaches the
  // appliers, which check nothing themselves.
  if (!QueryClass(cls, frame, status)) return 0;
  Apply(cls, frame);
  return 1;
}

int SPTarrow::AcknowledgePending(uint16_t mask, int* status) {
  uint8_t f[kMaxFrameSize];
  if (!QueryClass(kClassPending, f, status)) return 0;
  // Low byte first: f[2] = 00 and f[3] = 09 form 0x0900, and the mask 0x0100 leaves 0x0100, sent
  // back as 00 01. Bits outside the mask go back as zero.
  const uint16_t a = static_cast<uint16_t>((f[2] | f[3] << 8) & mask);
  const uint16_t b = static_cast<uint16_t>((f[4] | f[5] << 8) & mask);
  // The 7 frame bytes and the byte that followed them in the reply.
  uint8_t back[8] = {f[0], f[1], static_cast<uint8_t>(a & 0xFF), static_cast<uint8_t>(a >> 8),
                     static_cast<uint8_t>(b & 0xFF), static_cast<uint8_t>(b >> 8), 0,
                     f[0] >= 7 ? f[7] : static_cast<uint8_t>(0)};
  // Covers the class and the four masked data bytes, not the length byte, so it has to be computed
  // after they are filled in.
  back[6] = checksum(back + 1, 5);
  uint8_t reply[kMaxFrameSize];
  return Query(kClassPending, back, sizeof back, reply, status);
}

int SPTarrow::Refresh(int* status) {
  {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    refresh_ = true;
  }
  uint8_t status_frame[kMaxFrameSize];
  int kept = 0;
  // The status frame is read first and sent back last, as the acknowledgement, once the other
  // classes have been read. kept holds this query's own code, because st is overwritten by each
  // later one.
  const bool have_status = QueryClass(kClassStatus, status_frame, &kept) != 0;
  int st = 0;
  // Presence goes first, since fan and level data for inactive parts is ignored. For the same
  // reason power comes before supplies in the list below: ApplyPower marks the supplies active. A
  // class that fails is passed over and the rest are still read.
  QueryAndApply(kClassPresence, &st);
  for (uint8_t cls : {kClassFans, kClassPower, kClassSupplies, kClassTemperatures,
                      kClassBoardLevel}) {
    QueryAndApply(cls, &st);
  }
  if (!have_status) return fail(status, kept);  // nothing to acknowledge
  uint8_t reply[kMaxFrameSize];
  // Six bytes: the length byte and the five it counts.
  return Query(kClassStatus, status_frame, 6, reply, status);
}

// --- SPTarrow: appliers ------------------------------------------------------

void SPTarrow::Apply(uint8_t cls, const uint8_t* f) {
  // The appliers read fixed positions, so class and length must have been checked already, as
  // Query and ApplyAlert do.
  switch (cls) {
    case kClassPresence: ApplyPresence(f); break;
    case kClassFans: ApplyFans(f); break;
    case kClassPower: ApplyPower(f); break;
    case kClassSupplies: ApplySupplies(f); break;
    case kClassTemperatures: ApplyTemperatures(f); break;
    case kClassBoardLevel: ApplyLevels(f); break;
    default: break;
  }
}

void SPTarrow::ApplyPresence(const uint8_t* f) {
  // The first byte tells which parts are installed, the second which are active. With 0x31 and
  // 0x11, bank 0 and board 0 are installed and active, board 1 is installed but inactive, and bank
  // 1 is not installed.
  const uint8_t installed = data_byte(f, 0), state = data_byte(f, 1);
  struct {
    SPTarrowComponent* part;
    uint8_t bit;
  } parts[] = {{&bank_[0], 0x01}, {&bank_[1], 0x02}, {&board_[0], 0x10}, {&board_[1], 0x20}};
  for (auto& p : parts) {
    if (installed & p.bit) {
      p.part->SetInstalled(true);
      p.part->SetActive((state & p.bit) != 0);
    } else {
      p.part->SetInstalled(false);
    }
  }
  std::lock_guard<std::recursive_mutex> hold(lock_);
  // A side whose bit is clear in the first byte keeps its previous value.
  if (installed & 0x04) side_[0] = (state & 0x04) != 0;
  if (installed & 0x08) side_[1] = (state & 0x08) != 0;
}

void SPTarrow::ApplyFans(const uint8_t* f) {
  const uint8_t failed = data_byte(f, 0);
  for (int i = 0; i < 4; ++i) {
    // Bit i stands for fan i % 2 of bank i / 2: 0x08 is i = 3, the second fan of the second bank.
    SPFanBank& bank = bank_[i / 2];
    const int fan = i % 2;
    if (!(failed & (1 << i))) {
      // A failure is raised once, on the change from good to failed. A repeated frame finds
      // FanGood false and stays silent until a frame with the bit clear makes the fan good again.
      bank.SetFanGood(fan, true);
    } else if (bank.FanGood(fan)) {
      bank.SetFanGood(fan, false);
      if (observer_) observer_->OnFanFailure(serial_, i / 2, fan);
    }
  }
  for (int i = 0; i < 4; ++i) bank_[i / 2].SetFanSpeed(i % 2, fan_speed(f, i));
}

void SPTarrow::ApplyPower(const uint8_t* f) {
  const uint8_t present = data_byte(f, 0), failed = data_byte(f, 1), power = data_byte(f, 2);
  // The boards come before the enclosure, so that SetPowered(false) has the last word and leaves
  // both off whatever their bits say. A power byte of 0x03 means enclosure and board 0 on, board 1
  // off.
  board_[0].SetPowered((power & 0x02) != 0);
  board_[1].SetPowered((power & 0x04) != 0);
  SetPowered((power & 0x01) != 0);
  bool on;
  {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    // Read again because SetPowered may have paused and exchanged frames without the lock, during
    // which another thread can have changed the state.
    on = powered_;
  }
  for (int i = 0; i < 4; ++i) {
    SPPowerSupply& s = supply_[i];
    if (!(present & kSupplyBit[i])) {
      s.SetActive(false);
      continue;
    }
    s.SetActive(true);
    bool raise = false;
    {
      std::lock_guard<std::recursive_mutex> hold(lock_);
      // The first two supplies can fail at any time, the last two only while the enclosure is on.
      // With all present and failed = 0x04, supply 2 is not marked while the enclosure is off; if
      // the bit is still set in a frame with power on, it is marked and raised then.
      if (!(failed & kSupplyBit[i])) {
        s.failed = false;
      } else if ((on || i < 2) && !s.failed) {
        s.failed = true;
        raise = true;
      }
    }
    // Called after the lock is released, so an observer that takes its time does not block
    // readers.
    if (raise && observer_) observer_->OnPowerSupplyFailure(serial_, kSupplyIndex[i]);
  }
}

void SPTarrow::ApplySupplies(const uint8_t* f) {
  for (int i = 0; i < 4; ++i) {
    // Skips supplies that ApplyPower has not marked active; their conditions keep the last values.
    if (!supply_[i].active()) continue;
    const uint8_t b = data_byte(f, static_cast<size_t>(i));
    std::lock_guard<std::recursive_mutex> hold(lock_);
    // Bits 0 to 4 are inverted and bit 5 is taken as it is. A byte of 0x21 gives condition[0]
    // false, conditions 1 to 4 true and condition[5] true.
    for (int k = 0; k < 5; ++k) supply_[i].condition[k] = !(b & (1 << k));
    supply_[i].condition[5] = (b & 0x20) != 0;
  }
}

void SPTarrow::ApplyTemperatures(const uint8_t* f) {
  const uint8_t warm = data_byte(f, 0), hot = data_byte(f, 1);
  bool ambient_alert = false;
  bool board_alert[2] = {false, false};
  {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    // Hot outranks warm when both bits are set.
    const int state = (hot & 0x01) ? 2 : (warm & 0x01) ? 1 : 0;
    // Alerts go out only when the state rises: 0 to 1, 0 to 2 or 1 to 2. Falling from hot to warm
    // is silent but stored, so the next hot frame alerts again.
    ambient_alert = (state == 2 && ambient_state_ != 2) || (state == 1 && ambient_state_ == 0);
    ambient_state_ = state;
    for (int b = 0; b < 2; ++b) {
      // Board 0 uses bit 0x02 and board 1 bit 0x04; 0x01 is the ambient bit.
      const uint8_t bit = static_cast<uint8_t>(0x02 << b);
      SPSwitchBoard& board = board_[b];
      if (hot & bit) {
        if (board.temperature_state != 2) {
          board.temperature_state = 2;
          board_alert[b] = true;
        }
      } else if (warm & bit) {
        // A hot board that is now merely warm stays at 2 until both its bits are clear, so going
        // hot again in between raises no second alert. The ambient state differs here.
        if (board.temperature_state == 0) {
          board.temperature_state = 1;
          board_alert[b] = true;
        }
      } else {
        board.temperature_state = 0;
      }
    }
    ambient_ = data_byte(f, 2);
    board_[0].temperature = data_byte(f, 3);
    board_[1].temperature = data_byte(f, 4);
  }
  // The alerts were collected under the lock and are raised after it, when the new temperatures
  // are already in place for an observer that reads them.
  if (observer_ == nullptr) return;
  if (ambient_alert) observer_->OnTemperature(serial_);
  for (int b = 0; b < 2; ++b) {
    if (board_alert[b]) observer_->OnBoardTemperature(serial_, b);
  }
}

void SPTarrow::ApplyLevels(const uint8_t* f) {
  for (int b = 0; b < 2; ++b) {
    if (!board_[b].active()) continue;
    int level = 0;
    std::lock_guard<std::recursive_mutex> hold(lock_);
    // If the byte gives no level, the old number remains in level, so it means something only
    // together with level_valid.
    if (board_level(data_byte(f, static_cast<size_t>(b)), &level)) {
      board_[b].level_valid = true;
      board_[b].level = level;
    } else {
      board_[b].level_valid = false;
    }
  }
}

// Works on a frame from the event pool. A return of 0 makes EventThread reread the whole device
// through Refresh.
int SPTarrow::ApplyAlert(const uint8_t* frame, size_t length, int* status) {
  if (!check_frame(frame, length, status)) return 0;
  const uint8_t cls = frame[1];
  switch (cls) {
    case kClassPower:
    case kClassSupplies:
    case kClassTemperatures:
    case kClassFans:
      if (frame[0] != reply_length(cls)) return fail(status, kSpBadPacket);
      Apply(cls, frame);
      return 1;
    case kClassPending: {
      if (frame[0] != reply_length(cls)) return fail(status, kSpBadPacket);
      // This class tells what changed, not the values, so the classes concerned are queried. For
      // d1 = 0x81 that is power, then fans. The first failure ends the sequence, because the
      // Refresh that follows reads them all anyway.
      const uint8_t d1 = data_byte(frame, 1);
      if ((d1 & 0x08) && !QueryAndApply(kClassBoardLevel, status)) return 0;
      if ((d1 & 0x01) && !QueryAndApply(kClassPower, status)) return 0;
      if ((d1 & 0x04) && !QueryAndApply(kClassPower, status)) return 0;
      // True exactly when the top bit is set.
      if (d1 >= 0x80 && !QueryAndApply(kClassFans, status)) return 0;
      return 1;
    }
    // A class without a case here counts as handled, so it causes no Refresh.
    default:
      *status = kSpOk;
      return 1;
  }
}

// --- SPTarrow: the event pool and thread --------------------------------------

void SPTarrow::QueueEvent(const uint8_t* frame, size_t length, uint8_t sequence) {
  SPEventRecord* slot = nullptr;
  // A frame too long for a slot is treated like an empty pool: the alert itself is dropped, and
  // the device is reread on the caller's thread. sizeof does not evaluate slot, so the null
  // pointer does no harm.
  if (length <= sizeof slot->frame) {
    std::lock_guard<std::mutex> hold(free_lock_);
    if (!free_.empty()) {
      slot = free_.back();
      free_.pop_back();
    }
  }
  if (slot == nullptr) {
    int st = 0;
    Refresh(&st);
    return;
  }
  // The thread hands the slot's full size to ApplyAlert, so the bytes after a short frame must be
  // zeros, not the rest of an earlier alert. No lock is needed: the slot is in neither list at
  // this point.
  memset(slot, 0, sizeof *slot);
  slot->sequence = sequence;
  memcpy(slot->frame, frame, length);
  {
    std::lock_guard<std::mutex> hold(pending_lock_);
    pending_.push_back(slot);
  }
  // Signalled after the push, so the thread finds the record when it wakes. Several signals may
  // merge into one without loss, because the thread empties the whole list.
  qdwin::set_event(data_event_);
}

bool SPTarrow::Newer(uint8_t sequence) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  // The difference wraps at 8 bits, so counting past 255 works: with last_ = 250, sequence 3 is 9
  // ahead and new, while 249 is 255 ahead and therefore old. 0 is a repeat. The first event is
  // accepted whatever its number.
  const uint8_t ahead = static_cast<uint8_t>(sequence - last_);
  if (have_last_ && (ahead == 0 || ahead > 127)) return false;
  have_last_ = true;
  last_ = sequence;
  return true;
}

void SPTarrow::EventThread() {
  const qdwin::handle both[2] = {stop_event_, data_event_};
  for (;;) {
    const uint32_t w = qdwin::wait_multiple(2, both, -1);
    // Any result but the data event ends the thread, a failed wait included.
    if (w != qdwin::WAIT_OBJECT_0 + 1) return;
    for (;;) {
      SPEventRecord* rec = nullptr;
      {
        // Held only while the record is taken out, since applying it can involve exchanges and a
        // pause, and QueueEvent must not wait for them.
        std::lock_guard<std::mutex> hold(pending_lock_);
        if (pending_.empty()) break;
        rec = pending_.front();
        pending_.pop_front();
      }
      if (Newer(rec->sequence)) {
        int st = 0;
        if (!ApplyAlert(rec->frame, sizeof rec->frame, &st)) Refresh(&st);
      }
      // The slot goes back to the pool whether the alert was applied, failed or was too old;
      // otherwise the pool would run dry and each new alert would cost a full Refresh.
      std::lock_guard<std::mutex> hold(free_lock_);
      free_.push_back(rec);
    }
    if (qdwin::wait(stop_event_, 0) == qdwin::WAIT_OBJECT_0) return;
  }
}

void SPTarrow::GetStatus(SPDeviceStatus* out) {
  SPDeviceStatus s{};
  // One lock over the whole copy keeps the device's values consistent with each other. GetName
  // takes it again, which the recursive mutex allows.
  std::lock_guard<std::recursive_mutex> hold(lock_);
  s.refresh = refresh_;
  GetName(s.name);
  memcpy(s.serial, serial_, kSerialField);
  memcpy(s.type_string, type_, kTypeField);
  s.ambient_state = ambient_state_;
  s.ambient_temperature = ambient_;
  s.powered = powered_;
  for (int b = 0; b < 2; ++b) {
    const SPSwitchBoard& x = board_[b];
    s.board[b] = {x.level_valid, x.level, x.temperature, x.temperature_state, x.installed(),
                  x.active(), x.powered()};
    const SPFanBank& f = bank_[b];
    s.bank[b] = {f.FanGood(0), f.FanSpeed(0), f.FanGood(1), f.FanSpeed(1), f.installed(),
                 f.active(), f.powered()};
  }
  for (int i = 0; i < 4; ++i) {
    const SPPowerSupply& p = supply_[i];
    s.supply[i].nominal = p.nominal;
    for (int k = 0; k < 6; ++k) s.supply[i].condition[k] = p.condition[k];
    s.supply[i].failed = p.failed;
    s.supply[i].installed = p.installed();
    s.supply[i].active = p.active();
    s.supply[i].powered = p.powered();
  }
  s.side_a = side_[0];
  s.side_b = side_[1];
  *out = s;
}

}  // namespace sp
