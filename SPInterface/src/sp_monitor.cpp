// The service-processor monitor: listing, the device array, the reader and
// dispatcher threads over a fixed pool of event buffers.
#include "sp/sp_monitor.h"

#include <string.h>

#include "sp_result.h"

namespace sp {

// events_[0] is the stop signal. It is created manual-reset so that one set is seen by both
// threads and by every later poll; the other two wake a single waiter per set.
SPInterface::SPInterface() {
  events_[0] = qdwin::create_event(nullptr, true, false);
  events_[1] = qdwin::create_event(nullptr, false, false);
  returned_ = qdwin::create_event(nullptr, false, false);
  bound_ = bus_.Open(1) == kSpOk;
}

// Stop is signalled first and both threads are joined before the devices and event handles they
// use go away.
SPInterface::~SPInterface() {
  if (events_[0] != nullptr) qdwin::set_event(events_[0]);
  bus_.StopEventsIfBound();
  if (reader_.joinable()) reader_.join();
  if (dispatcher_.joinable()) dispatcher_.join();
  // Destroyed outside the monitor lock: a device's destruction joins its
  // event thread, which may be in an observer call that looks a device up.
  std::vector<std::unique_ptr<SPTarrow>> gone;
  {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    gone.swap(devices_);
  }
  gone.clear();
  for (qdwin::handle h : {events_[0], events_[1], returned_}) {
    if (h != nullptr) qdwin::close_handle(h);
  }
}

// Initialise and Rescan pass observer_ to a device as they construct it, so a change here is not
// forwarded to devices already in the array.
void SPInterface::SetObserver(SPAlertObserver* observer) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  observer_ = observer;
}

// Asks twice: the first call has no buffer, so success means an empty list and kSpNoRoom supplies
// the count to allocate. status is read here and must not be null.
int SPInterface::List(std::vector<SPDeviceRecord>* recs, int* status) {
  uint32_t count = 0;
  if (bus_.ListSecondaryDevices(nullptr, 0, &count, status)) {
    recs->clear();
    return 1;
  }
  if (*status != kSpNoRoom) return 0;
  recs->assign(count, SPDeviceRecord{});
  memset(recs->data(), 0xAA, count * kDeviceRecordSize);
  if (!bus_.ListSecondaryDevices(recs->data(), count * kDeviceRecordSize, &count, status)) {
    return 0;
  }
  // The second call writes count again, so records are trimmed to what that call reported.
  recs->resize(count);
  return 1;
}

int SPInterface::Initialise(int* status) {
  {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (!devices_.empty()) return fail(status, kSpHasDevices);
    std::vector<SPDeviceRecord> recs;
    if (!List(&recs, status)) return 0;
    for (const SPDeviceRecord& r : recs) {
      if (r.type != kDeviceEnclosure) continue;
      devices_.push_back(std::make_unique<SPTarrow>(r, &bus_, observer_));
    }
    int st = 0;
    // Refresh results go to a local, so a device that fails to answer does not fail Initialise.
    for (auto& d : devices_) d->Refresh(&st);
  }
  if (!bus_.EnableEvents(status)) return 0;
  // With threads already running, the pool must not be refilled: a buffer still in use would be
  // listed as free too.
  if (reader_.joinable() || dispatcher_.joinable()) {
    *status = kSpOk;
    return 1;
  }
  {
    std::lock_guard<std::mutex> hold(free_lock_);
    free_.clear();
    for (auto& b : buffers_) free_.push_back(b);
  }
  try {
    dispatcher_ = std::thread([this] { Dispatcher(); });
    reader_ = std::thread([this] { Reader(); });
  } catch (...) {
    return fail(status, kSpNoRoom);
  }
  *status = kSpOk;
  return 1;
}

// Lists before touching devices_, so a failed listing changes nothing. Devices still listed keep
// their objects.
int SPInterface::Rescan(int* status) {
  std::vector<SPDeviceRecord> recs;
  if (!List(&recs, status)) return 0;
  // Must stay declared before hold: locals are destroyed in reverse order, so the lock is released
  // first.
  std::vector<std::unique_ptr<SPTarrow>> lost_devices;  // destroyed after the lock (as above)
  std::lock_guard<std::recursive_mutex> hold(lock_);
  std::vector<std::unique_ptr<SPTarrow>> old;
  old.swap(devices_);
  for (auto& d : old) {
    const SPDeviceRecord* listed = nullptr;
    for (const SPDeviceRecord& r : recs) {
      // Matching is by serial, which lets a renamed device keep its object and just take the new
      // name.
      if (d->IsSerial(r.serial)) {
        listed = &r;
        break;
      }
    }
    if (listed != nullptr) {
      d->Rename(listed->name);
      devices_.push_back(std::move(d));
    } else if (d->DeviceType() == kDeviceEnclosure) {
      SPDeviceStatus lost;
      d->GetStatus(&lost);
      // Called with lock_ held; the mutex is recursive, so the observer may call FindDevice from
      // this thread.
      if (observer_ != nullptr) observer_->OnDeviceLost(lost);
      lost_devices.push_back(std::move(d));
    }
  }
  for (const SPDeviceRecord& r : recs) {
    if (r.type != kDeviceEnclosure) continue;
    bool known = false;
    // Looks at devices added in this loop too, so two records with one serial yield one device.
    for (auto& d : devices_) known = known || d->IsSerial(r.serial);
    if (!known) devices_.push_back(std::make_unique<SPTarrow>(r, &bus_, observer_));
  }
  int st = 0;
  for (auto& d : devices_) {
    if (qdwin::wait(events_[0], 0) == qdwin::WAIT_OBJECT_0) break;  // stopping: no more slow refreshes
    d->Refresh(&st);
  }
  *status = kSpOk;
  return 1;
}

int SPInterface::GetDeviceCount(uint32_t* count) {
  if (!bound_) return 0;
  std::lock_guard<std::recursive_mutex> hold(lock_);
  *count = static_cast<uint32_t>(devices_.size());
  return 1;
}

// The pointer is borrowed from devices_ and the lock ends on return. A caller that must exclude a
// concurrent Rescan holds lock_ around both lookup and use, as Dispatcher does.
SPTarrow* SPInterface::FindDevice(const char* serial) {
  if (serial == nullptr) return nullptr;
  std::lock_guard<std::recursive_mutex> hold(lock_);
  for (auto& d : devices_) {
    if (d->IsSerial(serial)) return d.get();
  }
  return nullptr;
}

void SPInterface::Free(uint8_t* buffer) {
  {
    std::lock_guard<std::mutex> hold(free_lock_);
    free_.push_back(buffer);
  }
  // Signalled after the push, so a woken Reader can find the buffer.
  qdwin::set_event(returned_);
}

void SPInterface::Reader() {
  for (;;) {
    uint8_t* buf = nullptr;
    for (;;) {
      {
        std::lock_guard<std::mutex> hold(free_lock_);
        if (!free_.empty()) {
          buf = free_.back();
          free_.pop_back();
        }
      }
      if (buf != nullptr) break;
      // None free: wait for the dispatcher to give one back, or the stop.
      const qdwin::handle wait[2] = {events_[0], returned_};
      // Index 1 is returned_; stop or a failed wait ends the thread. After waking, free_ is
      // checked again rather than assumed filled.
      if (qdwin::wait_multiple(2, wait, -1) != qdwin::WAIT_OBJECT_0 + 1) return;
    }
    if (qdwin::wait(events_[0], 0) == qdwin::WAIT_OBJECT_0) return;
    int st = 0;
    if (!bus_.ReadNextEvent(buf, kDriverBufferSize, &st)) return;
    {
      std::lock_guard<std::mutex> hold(received_lock_);
      received_.push_back(buf);
    }
    qdwin::set_event(events_[1]);
  }
}

void SPInterface::Dispatcher() {
  for (;;) {
    uint8_t* buf = nullptr;
    {
      std::lock_guard<std::mutex> hold(received_lock_);
      if (!received_.empty()) {
        buf = received_.front();
        received_.pop_front();
      }
    }
    // Waits only once the queue is empty, because several sets of events_[1] can merge into one
    // wake-up.
    if (buf == nullptr) {
      if (qdwin::wait_multiple(2, events_, -1) != qdwin::WAIT_OBJECT_0 + 1) return;
      continue;
    }
    bool rescan = false;
    SPDriverPacket packet;
    SPEvent event;
    int st = 0;
    if (decode_event_packet(buf, kDriverBufferSize, &packet, &st) &&
        decode_event(packet.data, packet.d, &event, &st) && event.source == kEventSecondary) {
      // Held from lookup through QueueEvent so that a Rescan on another thread cannot destroy the
      // device in between.
      std::lock_guard<std::recursive_mutex> hold(lock_);
      SPTarrow* device = FindDevice(event.ids.serial);
      if (device == nullptr) {
        rescan = true;
      } else {
        size_t n = event.frame_length;
        // Cuts bytes after the frame: with frame[0] = 5 and n = 10, n becomes 6. A frame shorter
        // than its length byte claims keeps its n.
        if (n >= 1 && size_t{event.frame[0]} + 1 < n) n = size_t{event.frame[0]} + 1;
        device->QueueEvent(event.frame, n, event.sequence);
      }
    }
    // event.frame points into buf, so the buffer is returned only after QueueEvent is done.
    Free(buf);
    // Runs outside the locked block above; otherwise the recursive lock would still be held while
    // Rescan destroys lost devices.
    if (rescan && qdwin::wait(events_[0], 0) != qdwin::WAIT_OBJECT_0) Rescan(&st);
  }
}

}  // namespace sp
