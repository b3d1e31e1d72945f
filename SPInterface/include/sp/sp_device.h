// The switch enclosure device: one SPTarrow per enclosure found on the
// service-processor bus.  It keeps the enclosure's last known state
// (power, two switch boards, two fan banks of two fans, four supplies,
// temperatures), refreshes it with the Quillon queries, applies the
// enclosure's alerts on a thread of its own and tells the alert observer
// when a supply, a fan or a temperature goes bad.
//
// Class tree: SPDevice (three strings) -> SPSecondaryDevice (reached
// through the primary service processor) -> SPTarrow.  Parts:
// SPSwitchBoard, SPFanBank, SPPowerSupply (SPTarrowComponent).
//
// Threads: the monitor's dispatcher (QueueEvent, Refresh), the device's
// event thread, and the alert handler's lookups (GetName, serials).  Each
// field access holds the device or component lock for that access alone;
// no lock is held across a bus exchange or an observer call.
//
// Event thread:
//   wait (stop | data) --stop--> ends
//        --data--> for each pending record, FIFO:
//                  newer than the last accepted? apply by class
//                  (0x05 0x06 0x0E 0x0F; 0xC1 re-reads by d1); failed -> Refresh
//                  slot back to the free list
// Invariants:
//   1. a record is newer when its number is 1 to 127 ahead of the last
//      accepted one modulo 256; the first record after creation is taken;
//   2. a frame longer than a slot's 14 bytes, or one arriving while all 10
//      slots are taken, is not queued: a full refresh runs instead;
//   3. destruction sets the stop event and joins the event thread (its bus
//      exchange bounds the wait); nothing runs on a destroyed device.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "qdwin/kobj.h"
#include "sp/sp_bus.h"
#include "sp/sp_packets.h"

namespace sp {

// Divides the enclosure's waits (the 500 ms after power-on); tests only.
void set_time_divisor(int divisor);
int time_divisor();

// One queued alert: the sequence number, 0, up to 14 frame bytes.
struct SPEventRecord {
  uint8_t sequence;
  uint8_t zero;
  uint8_t frame[14];
};
static_assert(sizeof(SPEventRecord) == 16);
inline constexpr size_t kEventSlots = 10;

class SPAlertObserver;

// The state of an enclosure, for OnDeviceLost.
struct SPBoardStatus {
  int32_t level_valid, level, temperature, temperature_state, installed, active, powered;
};
struct SPSupplyStatus {
  double nominal;
  int32_t condition[6];
  int32_t failed, installed, active, powered;
};
struct SPFanBankStatus {
  int32_t fan1_good, fan1_speed, fan2_good, fan2_speed, installed, active, powered;
};
struct SPDeviceStatus {
  int32_t refresh;
  char name[kNameField];
  char serial[kSerialField];
  char type_string[kTypeField];
  int32_t ambient_state, ambient_temperature, powered;
  SPBoardStatus board[2];
  SPSupplyStatus supply[4];
  SPFanBankStatus bank[2];
  int32_t side_a, side_b;
};

class SPAlertObserver {
 public:
  virtual ~SPAlertObserver() = default;
  // index 0..3 names the supplies "1A", "2A", "1B", "2B".
  virtual void OnPowerSupplyFailure(const char* serial, int index) = 0;
  // bank 0 side A, 1 side B; fan 0 or 1.
  virtual void OnFanFailure(const char* serial, int bank, int fan) = 0;
  virtual void OnTemperature(const char* serial) = 0;
  // board 0 "A", 1 "B".
  virtual void OnBoardTemperature(const char* serial, int board) = 0;
  virtual void OnDeviceLost(const SPDeviceStatus& status) = 0;
  virtual void OnDeviceFound(const char* serial) = 0;
};

class SPTarrowComponent {
 public:
  virtual ~SPTarrowComponent() = default;
  virtual void SetInstalled(bool on);
  virtual void SetActive(bool on);
  virtual void SetPowered(bool on);
  bool installed() const;
  bool active() const;
  bool powered() const;

 protected:
  mutable std::recursive_mutex lock_;
  bool installed_ = true, active_ = true, powered_ = true;
};

class SPSwitchBoard : public SPTarrowComponent {
 public:
  bool level_valid = false;
  int level = 8;
  uint8_t temperature = 0;
  int temperature_state = 0;  // 0 normal, 1 warm, 2 hot
};

class SPFanBank : public SPTarrowComponent {
 public:
  void SetActive(bool on) override;
  void SetPowered(bool on) override;
  // Updates take effect only while the bank is active.
  void SetFanGood(int fan, bool good);
  void SetFanSpeed(int fan, uint16_t rpm);
  bool FanGood(int fan) const;  // 0 for an inactive bank
  uint16_t FanSpeed(int fan) const;

 private:
  bool good_[2] = {true, true};
  uint16_t speed_[2] = {0, 0};
};

class SPPowerSupply : public SPTarrowComponent {
 public:
  explicit SPPowerSupply(double nominal) : nominal(nominal) {}
  double nominal;
  bool condition[6] = {false, false, false, false, false, true};
  bool failed = false;
};

class SPDevice {
 public:
  explicit SPDevice(const SPDeviceRecord& rec);
  virtual ~SPDevice() = default;
  // out: kNameField bytes.
  virtual void GetName(char* out);
  virtual int SetName(const char* name, int* status) = 0;
  virtual void Rename(const char* name) = 0;
  bool IsName(const char* s) const;
  bool IsType(const char* s) const;
  bool IsSerial(const char* s) const;
  void GetType(char* out) const;    // kTypeField bytes
  void GetSerial(char* out) const;  // kSerialField bytes

 protected:
  mutable std::recursive_mutex lock_;
  char name_[kNameField];
  char type_[kTypeField];
  char serial_[kSerialField];
};

class SPSecondaryDevice : public SPDevice {
 public:
  SPSecondaryDevice(const SPDeviceRecord& rec, SPSecondaryInterface* bus)
      : SPDevice(rec), bus_(bus) {}
  virtual void SetPowered(bool on);
  virtual int PowerOff(int* status) = 0;
  virtual int PowerOn(int* status) = 0;
  virtual int DeviceType() { return 0; }
  virtual int Refresh(int* status) = 0;
  virtual void QueueEvent(const uint8_t* frame, size_t length, uint8_t sequence) = 0;

 protected:
  bool powered_ = true;
  SPSecondaryInterface* bus_;
};

class SPTarrow : public SPSecondaryDevice {
 public:
  SPTarrow(const SPDeviceRecord& rec, SPSecondaryInterface* bus, SPAlertObserver* observer);
  ~SPTarrow() override;
  SPTarrow(const SPTarrow&) = delete;
  SPTarrow& operator=(const SPTarrow&) = delete;

  void GetName(char* out) override;
  int SetName(const char* name, int* status) override;
  void Rename(const char* name) override;
  void SetPowered(bool on) override;
  int PowerOff(int* status) override;
  int PowerOn(int* status) override;
  int DeviceType() override { return kDeviceEnclosure; }
  int Refresh(int* status) override;
  void QueueEvent(const uint8_t* frame, size_t length, uint8_t sequence) override;
  int AcknowledgePending(uint16_t mask, int* status);
  void GetStatus(SPDeviceStatus* out);

  // Applies one alert frame as the event thread does (checked first).
  int ApplyAlert(const uint8_t* frame, size_t length, int* status);

 private:
  int Query(uint8_t cls, const uint8_t* request, size_t rlen, uint8_t* frame, int* status);
  SPDeviceIds Ids();  // the envelope's strings, with the current name
  int Write(const uint8_t* frame, size_t length, int* status);
  int Power(bool on, int* status);
  int QueryClass(uint8_t cls, uint8_t* frame, int* status);  // its 02 class ck query
  int QueryAndApply(uint8_t cls, int* status);
  void Apply(uint8_t cls, const uint8_t* frame);
  void ApplyPresence(const uint8_t* f);
  void ApplyFans(const uint8_t* f);
  void ApplyPower(const uint8_t* f);
  void ApplySupplies(const uint8_t* f);
  void ApplyTemperatures(const uint8_t* f);
  void ApplyLevels(const uint8_t* f);
  bool Newer(uint8_t sequence);
  void EventThread();

  SPSwitchBoard board_[2];
  SPFanBank bank_[2];
  SPPowerSupply supply_[4] = {SPPowerSupply(48.0), SPPowerSupply(48.0), SPPowerSupply(3.3),
                              SPPowerSupply(3.3)};
  bool side_[2] = {true, true};
  SPAlertObserver* observer_;
  int ambient_state_ = 0;
  uint8_t ambient_ = 0;
  bool refresh_ = false;
  char assigned_[20] = {};
  bool assigned_set_ = false;
  bool have_last_ = false;
  uint8_t last_ = 0;

  SPEventRecord slots_[kEventSlots];
  std::mutex free_lock_;
  std::vector<SPEventRecord*> free_;
  std::mutex pending_lock_;
  std::deque<SPEventRecord*> pending_;
  qdwin::handle data_event_ = nullptr;  // auto-reset
  qdwin::handle stop_event_ = nullptr;  // manual-reset
  std::thread thread_;
};

}  // namespace sp
