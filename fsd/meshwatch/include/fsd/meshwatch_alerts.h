// The switch service's enclosure alerts: ServiceProcessor watches the
// node's switch enclosures through the service-processor monitor and turns
// each of its observer calls into an alert record for the consoles and,
// when the systems-management software is installed (the registry value
// SOFTWARE\Mervox\Solvane\CurrentVersion\SLRootPath exists), a run of its
// alert program "tollbell.exe" with the alert's text.
//
// Callers: the main program constructs the one object of the process
// (install_alert_object); the service entry point takes it over, or makes
// it when there is none; ServiceExit destroys it (remove_alert_object).
// The handlers run on the monitor's threads: each enclosure's event thread
// and the dispatcher.
//
// An alert's road: driver event -> monitor reader -> dispatcher ->
// SPTarrow::QueueEvent -> event thread applies the frame -> handler here
// (name looked up by serial) -> FormatedAlert: the record (command 6,
// seq 0xFFFFFFFF, msgtype 2, the 152-byte AlertArgs at offset 24) to the
// consoles of each found adapter -> SLRootPath? tollbell.exe /T:"text" ...
// -> message 61 in the service log.
//
// Invariants:
//   1. The severity travels with each call (handlers of two enclosures run
//      at once on their own threads).
//   2. An alert record goes to the registered consoles only; it never
//      replaces an adapter's status (hello answers and the fabric checks
//      read that).
//   3. A text inside /T:"..." holds no double quote.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "fsd/fsd_protocol.h"
#include "sp/sp_device.h"
#include "sp/sp_monitor.h"

namespace fsd {

// The alert argument block: id 5000 to 5005, count, four inserts of kind
// 1 or 2 (number), 3 (character), 4 (text).
using AlertArgs = MessageRecord;
static_assert(sizeof(AlertArgs) == 152);

enum AlertInsertKind : uint32_t { kInsertNumber = 1, kInsertCharacter = 3, kInsertText = 4 };

// Alert ids (texts of the service's string table) and alert types.
inline constexpr uint32_t kAlertSupply = 5000, kAlertFan = 5001, kAlertTemperature = 5002,
                          kAlertBoardTemperature = 5003, kAlertLost = 5004, kAlertFound = 5005;

class ServiceProcessor : public sp::SPAlertObserver {
 public:
  ServiceProcessor();
  ~ServiceProcessor() override;
  ServiceProcessor(const ServiceProcessor&) = delete;
  ServiceProcessor& operator=(const ServiceProcessor&) = delete;

  void OnPowerSupplyFailure(const char* serial, int index) override;
  void OnFanFailure(const char* serial, int bank, int fan) override;
  void OnTemperature(const char* serial) override;
  void OnBoardTemperature(const char* serial, int board) override;
  void OnDeviceLost(const sp::SPDeviceStatus& status) override;
  void OnDeviceFound(const char* serial) override;

  // Sends the record and runs the alert program (invariant 1: severity is
  // '1', '2' or '6').
  virtual void FormatedAlert(const char* name, const char* serial, int alert_type, char severity,
                             const AlertArgs& block);

  // The block's text from the string table; the not-found text when the
  // id has none or the counts of specifiers and inserts differ.
  static std::string AlertMessageText(const AlertArgs& block);
  // The alert program's command line (message 61 shows it).
  static std::string AlertCommandLine(const std::string& text, char severity, int alert_type);

  bool active() const { return active_; }
  uint32_t count() const { return count_; }

 private:
  void Name(const char* serial, char name[256]);

  sp::SPInterface monitor_;
  bool active_ = false;
  uint32_t count_ = 0;
};

// The process's alert object (null before install_alert_object).
ServiceProcessor* alert_object();
// Constructs it when there is none; gives the one there is.
ServiceProcessor* install_alert_object();
// Destroys it: the monitor's threads stopped and joined.
void remove_alert_object();

}  // namespace fsd
