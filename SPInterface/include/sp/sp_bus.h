// The bus interface: the switch service's only door to the service
// processors.  It binds the driver library "encldrv.dll" at run time, owns
// the driver's one exchange buffer and turns each operation of the layers
// above into a driver packet (sp_packets.h).
//
// Two faces, each a class of pure virtual operations:
//   SPPrimaryInterface    what the monitor asks of the primary service
//                         processor: device lists and events;
//   SPSecondaryInterface  what an enclosure device needs to reach its own
//                         service processor: pass-through and checksums.
// SPBusInterface derives from both, in that order.
//
// Every operation returns 1 for success and 0 for failure, with a status
// code of sp_packets.h in its out-parameter; nothing is logged, nothing
// throws.
//
// States:
//   unbound --Open ok--> bound and open --destruction--> closed
//   unbound --Open fails (126: library or an entry missing)--> unbound
// Open on an open interface returns 126 (there is no re-open).  Every
// operation of an unbound interface reports 101.
//
// Threads: the commands (device lists, enabling events, pass-through) may
// come from any thread; the bus lock (recursive) serialises them over the
// shared buffer.  The event operations take no lock and use the caller's
// buffer, so a reader blocked in the driver never holds up a command;
// StopEvents from another thread releases it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <mutex>

#include "sp/encldrv_api.h"
#include "sp/sp_packets.h"

namespace sp {

class SPPrimaryInterface {
 public:
  virtual ~SPPrimaryInterface() = default;
  // Command 1C 01.  The count byte goes to *count in every case it was
  // read; bytes below count * 45 give 102 (ask again with the count).
  virtual int ListSecondaryDevices(SPDeviceRecord* recs, size_t bytes, uint32_t* count,
                                   int* status) = 0;
  // Command 1B, same layout.
  virtual int ListOtherDevices(SPDeviceRecord* recs, size_t bytes, uint32_t* count,
                               int* status) = 0;
  // Command 05 02 0E with the data byte 01.  A failed driver call passes
  // the driver's number on as the status.
  virtual int EnableEvents(int* status) = 0;
  // Reads events until one with the command code 05 02 0E arrives; *data
  // points at its data inside buffer, *length (in: the buffer's size) gets
  // its length.
  virtual int WaitForEnclosureEvent(uint8_t* buffer, const uint8_t** data, size_t* length,
                                    int* status) = 0;
  // DeregisterForEvents; returns 1.
  virtual int StopEvents() = 0;
  // One RegisterForEvents into buffer (zeroed first); the driver's number
  // is the status of a failure.
  virtual int ReadNextEvent(uint8_t* buffer, size_t size, int* status) = 0;
  // As StopEvents, but nothing when the entry point was never bound.
  virtual int StopEventsIfBound() = 0;
};

class SPSecondaryInterface {
 public:
  virtual ~SPSecondaryInterface() = default;
  // Pass-through write (packet kind 0) of an envelope.
  virtual int Send(const uint8_t* data, size_t length, int* status) = 0;
  // Pass-through query (kind 2): the reply's data go to reply, which has
  // room for the whole driver buffer; *reply_length (when given) gets
  // their length, so the caller parses no further than the data.
  virtual int Exchange(const uint8_t* data, size_t length, uint8_t* reply, size_t* reply_length,
                       int* status) = 0;
  // The checksum rule of sp_packets.h over length bytes.
  virtual uint8_t Checksum(size_t length, const uint8_t* bytes) = 0;
  // The same over count byte values given as arguments.
  virtual uint8_t ChecksumList(int count, ...) = 0;
  virtual void IncrementCounter() = 0;
};

class SPBusInterface : public SPPrimaryInterface, public SPSecondaryInterface {
 public:
  SPBusInterface() = default;
  // If bound: DeregisterForEvents, then CloseSPDriver when a handle
  // exists; then the library is freed.
  ~SPBusInterface() override;
  SPBusInterface(const SPBusInterface&) = delete;
  SPBusInterface& operator=(const SPBusInterface&) = delete;

  // Binds the library and opens the driver with a buffer of kib KiB.
  // Returns a status: 0, 126 (open already, library or an entry point
  // missing: the library is freed again), 102 (no buffer), 101 (the
  // driver's open gave a result above 0).
  int Open(int kib);

  int ListSecondaryDevices(SPDeviceRecord* recs, size_t bytes, uint32_t* count,
                           int* status) override;
  int ListOtherDevices(SPDeviceRecord* recs, size_t bytes, uint32_t* count, int* status) override;
  int EnableEvents(int* status) override;
  int WaitForEnclosureEvent(uint8_t* buffer, const uint8_t** data, size_t* length,
                            int* status) override;
  int StopEvents() override;
  int ReadNextEvent(uint8_t* buffer, size_t size, int* status) override;
  int StopEventsIfBound() override;

  int Send(const uint8_t* data, size_t length, int* status) override;
  int Exchange(const uint8_t* data, size_t length, uint8_t* reply, size_t* reply_length,
               int* status) override;
  uint8_t Checksum(size_t length, const uint8_t* bytes) override;
  uint8_t ChecksumList(int count, ...) override;
  void IncrementCounter() override;

  bool bound() const { return bound_; }
  size_t buffer_size() const { return allocated_; }
  uint32_t counter() const { return counter_; }

 private:
  int ListDevices(const uint8_t* code, size_t n, SPDeviceRecord* recs, size_t bytes,
                  uint32_t* count, int* status);
  int PassThrough(uint8_t kind, const uint8_t* data, size_t length, uint8_t* reply,
                  size_t* reply_length, int* status);
  void Unbind();

  int32_t handle_ = 0;
  size_t requested_ = 0;
  size_t allocated_ = 0;
  std::unique_ptr<uint8_t[]> buffer_;
  uint32_t counter_ = 0;
  bool bound_ = false;
  std::recursive_mutex lock_;  // the bus lock over buffer_
  OpenSPDriverFn open_ = nullptr;
  CloseSPDriverFn close_ = nullptr;
  SystemDataIOFn io_ = nullptr;
  RegisterForEventsFn register_ = nullptr;
  DeregisterForEventsFn deregister_ = nullptr;
  void* module_ = nullptr;  // qdwin::hmodule
};

}  // namespace sp
