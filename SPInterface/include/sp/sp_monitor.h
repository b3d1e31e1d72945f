// The service-processor monitor: the switch service's view of every switch
// enclosure on the node's service-processor bus.  It binds the bus, keeps
// one SPTarrow per enclosure, reads the primary's events on a reader
// thread and hands each enclosure alert to its device on a dispatcher
// thread; an event from an unknown serial number starts a rescan.
//
// Callers (the switch service's alert handler): construct, SetObserver,
// Initialise (119: Rescan instead), GetDeviceCount; FindDevice and the
// device's GetName while formatting an alert, from any thread.
//
// Threads:
//   reader      take a free buffer (none free: wait for one or the stop
//               event), read the next event into it, queue it, set data;
//               a failed read (also the release at shutdown) ends it
//   dispatcher  wait (stop | data); each queued buffer: a secondary event
//               of a known serial goes to its device's QueueEvent, an
//               unknown serial marks a rescan; the buffer returns to the
//               free list; then the rescan
// The monitor lock guards the device array (Initialise, Rescan, the
// dispatcher's hand-over, FindDevice); observer calls of a rescan run with
// it held.  Destruction stops events, joins both threads, then destroys
// the devices.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "qdwin/kobj.h"
#include "sp/sp_bus.h"
#include "sp/sp_device.h"

namespace sp {

inline constexpr size_t kMonitorBuffers = 12;

class SPInterface {
 public:
  SPInterface();
  ~SPInterface();
  SPInterface(const SPInterface&) = delete;
  SPInterface& operator=(const SPInterface&) = delete;

  void SetObserver(SPAlertObserver* observer);
  // First discovery, events enabled, threads started.  119 when devices
  // are held already; 101 when the bus is not bound.
  int Initialise(int* status);
  // Reconciles the devices with a fresh list: kept ones take the listed
  // name, missing ones are reported lost and destroyed, new ones created;
  // every device is refreshed.
  int Rescan(int* status);
  // 0 when the bus is not bound, else 1 with the count.
  int GetDeviceCount(uint32_t* count);
  SPTarrow* FindDevice(const char* serial);

  bool bound() const { return bound_; }
  SPBusInterface& bus() { return bus_; }

 private:
  int List(std::vector<SPDeviceRecord>* recs, int* status);
  void Reader();
  void Dispatcher();
  void Free(uint8_t* buffer);

  bool bound_ = false;
  SPBusInterface bus_;
  std::vector<std::unique_ptr<SPTarrow>> devices_;
  SPAlertObserver* observer_ = nullptr;
  std::recursive_mutex lock_;  // the monitor lock
  std::mutex received_lock_;
  std::deque<uint8_t*> received_;
  std::mutex free_lock_;
  std::vector<uint8_t*> free_;
  qdwin::handle events_[2] = {nullptr, nullptr};  // stop (manual), data (auto)
  qdwin::handle returned_ = nullptr;              // a buffer came back (auto)
  uint8_t buffers_[kMonitorBuffers][kDriverBufferSize];
  std::thread reader_;
  std::thread dispatcher_;
};

}  // namespace sp
