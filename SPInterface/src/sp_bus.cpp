// The bus interface over the driver library: binding, the shared exchange
// buffer under the bus lock, and the event reads on callers' buffers.
#include "sp/sp_bus.h"

#include <stdarg.h>
#include <string.h>

#include <vector>

#include "qdwin/library.h"
#include "sp_result.h"

namespace sp {

namespace {

// The cast is unchecked, so Fn must match the library's real signature. Open counts on a null
// result for a name the library lacks.
template <typename Fn>
Fn entry(qdwin::hmodule m, const char* name) {
  return reinterpret_cast<Fn>(qdwin::get_proc_address(m, name));
}

}  // namespace

// Events are deregistered before the handle is closed, and both come before Unbind, because the
// calls run code inside the library that Unbind releases. No lock is taken: no other thread may
// still be using the object.
SPBusInterface::~SPBusInterface() {
  if (bound_) {
    deregister_(handle_, 0);
    if (handle_ != 0) close_(handle_, 0);
  }
  Unbind();
}

// Clears the entry points before the library goes, so that none is left pointing into it. It takes
// no lock itself; Open calls it with the lock held.
void SPBusInterface::Unbind() {
  bound_ = false;
  open_ = nullptr;
  close_ = nullptr;
  io_ = nullptr;
  register_ = nullptr;
  deregister_ = nullptr;
  if (module_ != nullptr) qdwin::free_library(static_cast<qdwin::hmodule>(module_));
  module_ = nullptr;
}

// Returns a result code, where the commands return 1 or 0 and put the code in *status. A failure
// after binding keeps the library loaded, and the destructor releases it.
int SPBusInterface::Open(int kib) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (handle_ != 0 || bound_) return kSpNoLibrary;
  qdwin::hmodule m = qdwin::load_library(kDriverLibrary);
  if (m == nullptr) return kSpNoLibrary;
  module_ = m;
  open_ = entry<OpenSPDriverFn>(m, "OpenSPDriver");
  // Each lookup runs only if the one before it succeeded, so the single test of deregister_ below
  // covers all five.
  close_ = open_ ? entry<CloseSPDriverFn>(m, "CloseSPDriver") : nullptr;
  io_ = close_ ? entry<SystemDataIOFn>(m, "SystemDataIO") : nullptr;
  register_ = io_ ? entry<RegisterForEventsFn>(m, "RegisterForEvents") : nullptr;
  deregister_ = register_ ? entry<DeregisterForEventsFn>(m, "DeregisterForEvents") : nullptr;
  if (deregister_ == nullptr) {
    Unbind();
    return kSpNoLibrary;
  }
  bound_ = true;
  if (kib <= 0 || kib > 64) return kSpNoRoom;  // the packet's 16-bit lengths bound the buffer
  // KiB to bytes: 4 becomes 4096.
  requested_ = static_cast<size_t>(kib) << 10;
  buffer_.reset(new (std::nothrow) uint8_t[requested_]());
  if (!buffer_) return kSpNoRoom;
  // Set only once the memory exists, so the commands can take allocated_ as the buffer's true
  // size.
  allocated_ = requested_;
  // The driver is given the size in KiB and fills in handle_. Only a positive return counts as
  // failure here, while the exchanges treat any non-zero value as one.
  if (open_(&handle_, static_cast<int32_t>(requested_ >> 10), 0) > 0) return kSpNotOpen;
  return kSpOk;
}

// --- Commands of the primary service processor --------------------------------

int SPBusInterface::ListDevices(const uint8_t* code, size_t n, SPDeviceRecord* recs, size_t bytes,
                                uint32_t* count, int* status) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (!bound_ || handle_ == 0) return fail(status, kSpNotOpen);
  if (!buffer_) return fail(status, kSpNoRoom);
  uint8_t* buf = buffer_.get();
  // One buffer carries the request out and the reply back. Clearing it keeps bytes of an earlier
  // exchange out of this one.
  memset(buf, 0, allocated_);
  size_t len = 0;
  if (!encode_packet(kKindQuery, code, n, nullptr, 0, buf, allocated_, &len, status)) return 0;
  // The driver writes its reply over the request, so buf must not be read as the request after
  // this call. The lock stays held until the reply is decoded, since other commands use the same
  // buffer.
  if (io_(handle_, buf, 0) != 0) return fail(status, kSpExchangeFailed);
  SPDriverPacket reply;
  if (!decode_reply(buf, allocated_, &reply, status)) return 0;
  return decode_device_list(reply.data, reply.d, recs, bytes, count, status);
}

int SPBusInterface::ListSecondaryDevices(SPDeviceRecord* recs, size_t bytes, uint32_t* count,
                                         int* status) {
  return ListDevices(kCmdListSecondary, sizeof kCmdListSecondary, recs, bytes, count, status);
}

int SPBusInterface::ListOtherDevices(SPDeviceRecord* recs, size_t bytes, uint32_t* count,
                                     int* status) {
  return ListDevices(kCmdListOther, sizeof kCmdListOther, recs, bytes, count, status);
}

int SPBusInterface::EnableEvents(int* status) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (!bound_ || handle_ == 0) return fail(status, kSpNotOpen);
  if (!buffer_) return fail(status, kSpNoRoom);
  uint8_t* buf = buffer_.get();
  memset(buf, 0, allocated_);
  const uint8_t on = 0x01;
  size_t len = 0;
  if (!encode_packet(kKindWrite, kCmdEnableEvents, sizeof kCmdEnableEvents, &on, 1, buf,
                     allocated_, &len, status)) {
    return 0;
  }
  const int32_t rc = io_(handle_, buf, 0);
  // Passes on the driver's own code, where the other commands report kSpExchangeFailed.
  if (rc != 0) return fail(status, rc);
  SPDriverPacket reply;
  return decode_reply(buf, allocated_, &reply, status);
}

// --- Pass-through ------------------------------------------------------------

int SPBusInterface::PassThrough(uint8_t kind, const uint8_t* data, size_t length, uint8_t* reply,
                                size_t* reply_length, int* status) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (!bound_ || handle_ == 0) return fail(status, kSpNotOpen);
  if (!buffer_) return fail(status, kSpNoRoom);
  // Subtracting from the buffer size avoids the wrap that length plus the reserve could have with
  // a huge length.
  if (length > allocated_ - kPassThroughReserve) return fail(status, kSpTooLong);
  uint8_t* buf = buffer_.get();
  memset(buf, 0, allocated_);
  size_t len = 0;
  if (!encode_packet(kind, kCmdPassThrough, sizeof kCmdPassThrough, data, length, buf, allocated_,
                     &len, status)) {
    return 0;
  }
  if (io_(handle_, buf, 0) != 0) return fail(status, kSpExchangeFailed);
  SPDriverPacket got;
  if (!decode_reply(buf, allocated_, &got, status)) return 0;
  // Copied while the lock is held, because the next exchange clears the shared buffer. Either
  // output may be null, as Send has it.
  if (reply != nullptr && got.d) memcpy(reply, got.data, got.d);
  if (reply_length != nullptr) *reply_length = got.d;
  return 1;
}

// The reply's data is dropped, but the reply is still decoded, so one that fails decoding makes
// Send fail.
int SPBusInterface::Send(const uint8_t* data, size_t length, int* status) {
  return PassThrough(kKindWrite, data, length, nullptr, nullptr, status);
}

int SPBusInterface::Exchange(const uint8_t* data, size_t length, uint8_t* reply,
                             size_t* reply_length, int* status) {
  return PassThrough(kKindQuery, data, length, reply, reply_length, status);
}

uint8_t SPBusInterface::Checksum(size_t length, const uint8_t* bytes) {
  return checksum(bytes, length);
}

// Bytes passed through the ellipsis arrive as int, and each is cut to its low 8 bits: 0x1FF counts
// as 0xFF. count must equal the number of values that follow it.
uint8_t SPBusInterface::ChecksumList(int count, ...) {
  std::vector<uint8_t> bytes;
  va_list ap;
  va_start(ap, count);
  for (int i = 0; i < count; ++i) bytes.push_back(static_cast<uint8_t>(va_arg(ap, int)));
  va_end(ap);
  return checksum(bytes.data(), bytes.size());
}

void SPBusInterface::IncrementCounter() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  ++counter_;
}

// --- Events ------------------------------------------------------------------

int SPBusInterface::ReadNextEvent(uint8_t* buffer, size_t size, int* status) {
  // No lock is taken, so commands can use the shared buffer while this call waits in the driver;
  // that is why the event goes to the caller's buffer.
  if (!bound_ || handle_ == 0) return fail(status, kSpNotOpen);
  // The driver is not told the size of this buffer, so it must be at least as large as the one
  // agreed in Open.
  if (buffer == nullptr || size < allocated_) return fail(status, kSpNoRoom);
  memset(buffer, 0, size);
  const int32_t rc = register_(handle_, buffer, 0, 0, 0);
  if (rc != 0) return fail(status, rc);
  *status = kSpOk;
  return 1;
}

int SPBusInterface::WaitForEnclosureEvent(uint8_t* buffer, const uint8_t** data, size_t* length,
                                          int* status) {
  // *length is the buffer's size on entry and the data's length on success. The copy keeps the
  // size the same for each read in the loop.
  const size_t size = *length;
  for (;;) {
    if (!ReadNextEvent(buffer, size, status)) return 0;
    // An event is recognised by the three code bytes after the packet header. One with another
    // code is dropped and its buffer reused for the next read.
    if (buffer[kPacketHeaderSize] == kCmdEnableEvents[0] &&
        buffer[kPacketHeaderSize + 1] == kCmdEnableEvents[1] &&
        buffer[kPacketHeaderSize + 2] == kCmdEnableEvents[2]) {
      break;
    }
  }
  SPDriverPacket event;
  if (!decode_event_packet(buffer, allocated_, &event, status)) return 0;
  *data = event.data;
  *length = event.d;
  return 1;
}

// Takes no lock, so it does not wait behind a command that holds the bus. Without a bound library
// it does nothing and still returns 1.
int SPBusInterface::StopEvents() {
  if (bound_) deregister_(handle_, 0);
  return 1;
}

int SPBusInterface::StopEventsIfBound() { return StopEvents(); }

}  // namespace sp
