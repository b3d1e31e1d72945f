// The service-processor driver library's stand-in ("encldrv.dll", built as
// lib/libencldrv.so): one simulated primary service processor with its
// secondary devices, in the process that loads it.
//
// The primary answers the device lists (1C 01, 1B), enabling events
// (05 02 0E) and pass-through queries and writes (1C 02) with correct
// checksums; each switch enclosure answers every query class with its
// current state and takes the power, name, pending write-back and status
// acknowledgement writes.  A state change of an alert class queues an
// event (kind 5, code 05 02 0E; data 02, a sequence byte, the three
// strings, the frame) once events are enabled.
//
// EncldrvControl(line, out, cap) drives the simulation; one command a call:
//   reset                          no devices, defaults, requests forgotten
//   plug NAME SERIAL               adds a switch enclosure (type 2, "QUILLON")
//   device TYPE NAME TYPESTR SERIAL adds a device of another type
//   unplug SERIAL | rename SERIAL NAME
//   set SERIAL CLASS BYTE...       the class's data bytes (hex); an alert
//                                  class raises its alert
//   alert SERIAL CLASS             raises the class's current frame
//   status N                       the next reply's status byte
//   corrupt                        the next frame's checksum is wrong
//   delay MS                       every reply waits MS first
//   sequence N                     the next event's sequence number
//   requests                       the requests received, one a line, hex
//   impostor SERIAL                the next pass-through reply names SERIAL
//   event BYTE...                  queues an event with these data bytes (hex)
//   fan SERIAL 1A|2A|1B|2B good|failed   fan 1 or 2 of side A or B (class 0F)
//   supply SERIAL BIT good|failed  the supply of that bit, 01 to 08 (class 05)
//   power SERIAL on|off            the enclosure and both boards (class 05)
//   temp SERIAL ambient|A|B normal|warm|hot   (class 0E)
//   level SERIAL A|B BYTE          a board's level byte (class 5C, no alert)
//   burst SERIAL CLASS N           N events of the class's current frame
//   stranger NAME SERIAL CLASS     an event of an enclosure not in the list
// Results: 0 done, 1 unknown command or device, 2 out too small.
//
// The same commands come from encldrvctl over the control socket
// <run dir>/encldrv.ctl while the driver is open (peers of this user only,
// standins/ctlsock); the lines of <run dir>/encldrv.init (encldrvctl -i)
// run when the driver opens, so a node's enclosures exist before the
// switch service starts.
//
// Built twice: ENCLDRV_NO_DEREGISTER leaves DeregisterForEvents out (the
// bus interface must then refuse the library).
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ctl_socket.h"
#include "qdwin/node.h"
#include "sp/sp_packets.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace sp;

struct Device {
  SPDeviceRecord rec{};
  std::map<uint8_t, Bytes> data;  // class -> d0, d1, ...
};

std::map<uint8_t, Bytes> defaults() {
  return {
      {kClassStatus, {0x01, 0x00, 0x00}},
      {kClassPresence, {0x3F, 0x3F}},
      {kClassFans, {0x00, 0x00, 0x0F, 0xA0, 0x0F, 0xA0, 0x0F, 0xA0, 0x0F, 0xA0}},
      {kClassTemperatures, {0x00, 0x00, 25, 30, 30}},
      {kClassPower, {0x0F, 0x00, 0x07}},
      {kClassSupplies, {0x1F, 0x1F, 0x1F, 0x1F}},
      {kClassBoardLevel, {0x00, 0x00}},
      {kClassPending, {0x00, 0x00, 0x00, 0x00}},
  };
}

struct Driver {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Device> devices;
  std::deque<Bytes> events;
  std::vector<Bytes> requests;
  size_t buffer_size = 0;
  int32_t handle = 0;
  bool enabled = false;
  bool deregistered = false;
  int next_status = -1;
  bool corrupt_next = false;
  int delay_ms = 0;
  uint8_t sequence = 1;
  std::string impostor;  // the serial of the next pass-through reply
};

// Destroyed by unload() after the control thread ended (a static object's
// destructor would run before unload(), under that thread's feet).
Driver& drv() {
  static Driver* d = new Driver;
  return *d;
}

void copy_field(char* field, size_t width, const std::string& s) {
  memset(field, 0, width);
  memcpy(field, s.data(), s.size() < width - 1 ? s.size() : width - 1);
}

SPDeviceIds ids_of(const Device& d) {
  SPDeviceIds ids{};
  memcpy(ids.name, d.rec.name, sizeof ids.name);
  memcpy(ids.type_string, d.rec.type_string, sizeof ids.type_string);
  memcpy(ids.serial, d.rec.serial, sizeof ids.serial);
  return ids;
}

Device* find(Driver& d, const char* serial) {
  for (Device& dev : d.devices) {
    if (strncmp(dev.rec.serial, serial, kSerialField) == 0) return &dev;
  }
  return nullptr;
}

// The reply or alert frame of a class; the corruption asked for goes into
// the first frame made.
Bytes frame_of(Driver& d, const Device& dev, uint8_t cls) {
  Bytes frame(kMaxFrameSize);
  const auto it = dev.data.find(cls);
  const Bytes none;
  const Bytes& data = it == dev.data.end() ? none : it->second;
  size_t len = 0;
  int st = 0;
  make_frame(cls, data.data(), data.size(), frame.data(), frame.size(), &len, &st);
  frame.resize(len);
  if (d.corrupt_next && len > 0) {
    frame[len - 1] ^= 0x5A;
    d.corrupt_next = false;
  }
  return frame;
}

// Queues a secondary device's event carrying a frame (mu held).
void raise(Driver& d, const Device& dev, const Bytes& frame) {
  if (!d.enabled) return;
  uint8_t data[512];
  size_t dlen = 0;
  int st = 0;
  if (!encode_event(d.sequence++, ids_of(dev), frame.data(), frame.size(), data, sizeof data,
                    &dlen, &st)) {
    return;
  }
  Bytes packet(kPacketHeaderSize + sizeof kCmdEnableEvents + dlen);
  size_t plen = 0;
  encode_packet(kKindEvent, kCmdEnableEvents, sizeof kCmdEnableEvents, data, dlen, packet.data(),
                packet.size(), &plen, &st);
  d.events.push_back(packet);
  d.cv.notify_all();
}

// A write of a device: power, name, the pending write-back, the status
// acknowledgement (mu held).
void apply_write(Device& dev, const uint8_t* frame, size_t flen) {
  int st = 0;
  if (!check_frame(frame, flen, &st)) return;
  const uint8_t cls = frame[1];
  const size_t n = frame[0] - 2u;
  if (cls == kClassPowerSwitch && n == 1) {
    dev.data[kClassPower][2] = frame[2] ? 0x07 : 0x00;
  } else if (cls == kClassName && n >= 1 && n <= kMaxEnclosureName) {
    copy_field(dev.rec.name, kNameField, std::string(reinterpret_cast<const char*>(frame + 2), n));
  } else if (cls == kClassPending) {
    dev.data[kClassPending] = {0, 0, 0, 0};
  }
}

// Answers the request in buf (mu held); the reply overwrites it.
void answer(Driver& d, uint8_t* buf) {
  SPDriverPacket req;
  int st = 0;
  uint8_t status = 0;
  Bytes reply_data;
  if (!decode_packet(buf, d.buffer_size, &req, &st)) {
    status = 1;
  } else {
    d.requests.emplace_back(buf, buf + kPacketHeaderSize + req.n + req.d);
    const Bytes code(req.code, req.code + req.n);
    if (code == Bytes{0x1C, 0x01} || code == Bytes{0x1B}) {
      std::vector<SPDeviceRecord> recs;
      for (const Device& dev : d.devices) recs.push_back(dev.rec);
      reply_data.resize(d.buffer_size);
      size_t len = 0;
      if (encode_device_list(recs.data(), recs.size(), reply_data.data(), reply_data.size(), &len,
                             &st)) {
        reply_data.resize(len);
      } else {
        status = 2;
        reply_data.clear();
      }
    } else if (code == Bytes{0x05, 0x02, 0x0E}) {
      d.enabled = req.d >= 1 && req.data[0] == 0x01;
    } else if (code == Bytes{0x1C, 0x02}) {
      const bool query = req.kind == kKindQuery;
      SPDeviceIds ids{};
      const uint8_t* frame = nullptr;
      size_t flen = 0;
      Device* dev = nullptr;
      if (decode_passthrough(query, req.data, req.d, &ids, &frame, &flen, &st)) {
        dev = find(d, ids.serial);
      }
      if (dev == nullptr || !check_frame(frame, flen, &st)) {
        status = 3;
      } else if (!query) {
        apply_write(*dev, frame, flen);
      } else {
        const Bytes f = frame_of(d, *dev, frame[1]);
        reply_data.resize(d.buffer_size);
        size_t len = 0;
        SPDeviceIds from = ids_of(*dev);
        if (!d.impostor.empty()) {
          copy_field(from.serial, kSerialField, d.impostor);
          d.impostor.clear();
        }
        if (encode_passthrough(false, from, f.data(), f.size(), reply_data.data(),
                               reply_data.size(), &len, &st)) {
          reply_data.resize(len);
        } else {
          status = 2;
          reply_data.clear();
        }
      }
    } else {
      status = 4;
    }
  }
  if (d.next_status >= 0) {
    status = static_cast<uint8_t>(d.next_status);
    d.next_status = -1;
  }
  const uint8_t n = req.n <= 8 ? req.n : 0;
  uint8_t code[8];
  memcpy(code, req.code ? req.code : buf, n);
  memset(buf, 0, d.buffer_size);
  size_t len = 0;
  if (!encode_packet(kKindReply, code, n, reply_data.data(), reply_data.size(), buf,
                     d.buffer_size, &len, &st)) {
    encode_packet(kKindReply, code, n, nullptr, 0, buf, d.buffer_size, &len, &st);
    status = 2;
  }
  buf[kPacketStatus] = status;
}

std::string hex(const Bytes& b) {
  std::string s;
  char two[4];
  for (size_t i = 0; i < b.size(); ++i) {
    snprintf(two, sizeof two, i ? " %02X" : "%02X", b[i]);
    s += two;
  }
  return s;
}

int control(Driver& d, const std::string& line, std::string* out) {
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  if (cmd == "reset") {
    d.devices.clear();
    d.events.clear();
    d.requests.clear();
    d.next_status = -1;
    d.corrupt_next = false;
    d.delay_ms = 0;
    d.sequence = 1;
    return 0;
  }
  if (cmd == "plug" || cmd == "device") {
    int type = kDeviceEnclosure;
    std::string name, type_string = "QUILLON", serial;
    if (cmd == "device" && !(in >> type >> name >> type_string)) return 1;
    if (!(in >> (cmd == "device" ? serial : name))) return 1;
    if (cmd == "plug" && !(in >> serial)) return 1;
    if (find(d, serial.c_str()) != nullptr) return 1;
    Device dev;
    dev.rec.type = static_cast<uint8_t>(type);
    copy_field(dev.rec.name, kNameField, name);
    copy_field(dev.rec.type_string, kTypeField, type_string);
    copy_field(dev.rec.serial, kSerialField, serial);
    dev.data = defaults();
    d.devices.push_back(dev);
    return 0;
  }
  if (cmd == "unplug" || cmd == "rename" || cmd == "set" || cmd == "alert") {
    std::string serial;
    in >> serial;
    for (size_t i = 0; i < d.devices.size(); ++i) {
      Device& dev = d.devices[i];
      if (strncmp(dev.rec.serial, serial.c_str(), kSerialField) != 0) continue;
      if (cmd == "unplug") {
        d.devices.erase(d.devices.begin() + static_cast<long>(i));
        return 0;
      }
      if (cmd == "rename") {
        std::string name;
        if (!(in >> name)) return 1;
        copy_field(dev.rec.name, kNameField, name);
        return 0;
      }
      unsigned cls = 0;
      if (!(in >> std::hex >> cls) || cls > 0xFF) return 1;
      if (cmd == "set") {
        Bytes bytes;
        unsigned b = 0;
        while (in >> b) bytes.push_back(static_cast<uint8_t>(b));
        dev.data[static_cast<uint8_t>(cls)] = bytes;
        if (!is_alert_class(static_cast<uint8_t>(cls))) return 0;
      }
      raise(d, dev, frame_of(d, dev, static_cast<uint8_t>(cls)));
      return 0;
    }
    return 1;
  }
  if (cmd == "stranger") {
    std::string name, serial;
    unsigned cls = 0;
    if (!(in >> name >> serial >> std::hex >> cls) || cls > 0xFF || find(d, serial.c_str()) != nullptr) return 1;
    Device dev;
    dev.rec.type = kDeviceEnclosure;
    copy_field(dev.rec.name, kNameField, name);
    copy_field(dev.rec.type_string, kTypeField, "QUILLON");
    copy_field(dev.rec.serial, kSerialField, serial);
    dev.data = defaults();
    raise(d, dev, frame_of(d, dev, static_cast<uint8_t>(cls)));
    return 0;
  }
  if (cmd == "fan" || cmd == "supply" || cmd == "power" || cmd == "temp" || cmd == "level" ||
      cmd == "burst") {
    std::string serial, what, how;
    in >> serial >> what;
    Device* dev = find(d, serial.c_str());
    if (dev == nullptr || what.empty()) return 1;
    uint8_t cls = 0;
    if (cmd == "fan") {
      static const char* const kFans[4] = {"1A", "2A", "1B", "2B"};
      int bit = -1;
      for (int i = 0; i < 4; ++i)
        if (what == kFans[i]) bit = i;
      if (bit < 0 || !(in >> how) || (how != "good" && how != "failed")) return 1;
      cls = kClassFans;
      uint8_t& failed = dev->data[cls][0];
      failed = static_cast<uint8_t>(how == "failed" ? failed | (1u << bit) : failed & ~(1u << bit));
    } else if (cmd == "supply") {
      const unsigned long bit = strtoul(what.c_str(), nullptr, 16);
      if ((bit != 1 && bit != 2 && bit != 4 && bit != 8) || !(in >> how) || (how != "good" && how != "failed"))
        return 1;
      cls = kClassPower;
      uint8_t& failed = dev->data[cls][1];
      failed = static_cast<uint8_t>(how == "failed" ? failed | bit : failed & ~bit);
    } else if (cmd == "power") {
      if (what != "on" && what != "off") return 1;
      cls = kClassPower;
      dev->data[cls][2] = what == "on" ? 0x07 : 0x00;
    } else if (cmd == "temp") {
      const uint8_t bit = what == "ambient" ? 0x01 : what == "A" ? 0x02 : what == "B" ? 0x04 : 0;
      if (bit == 0 || !(in >> how) || (how != "normal" && how != "warm" && how != "hot")) return 1;
      cls = kClassTemperatures;
      Bytes& t = dev->data[cls];
      t[0] = static_cast<uint8_t>(how == "warm" ? t[0] | bit : t[0] & ~bit);
      t[1] = static_cast<uint8_t>(how == "hot" ? t[1] | bit : t[1] & ~bit);
    } else if (cmd == "level") {
      unsigned byte = 0;
      if ((what != "A" && what != "B") || !(in >> std::hex >> byte) || byte > 0xFF) return 1;
      dev->data[kClassBoardLevel][what == "A" ? 0 : 1] = static_cast<uint8_t>(byte);
      return 0;
    } else {
      unsigned c = 0, n = 0;
      std::istringstream w(what);
      if (!(w >> std::hex >> c) || c > 0xFF || !(in >> std::dec >> n) || n > 1000) return 1;
      for (unsigned i = 0; i < n; ++i) raise(d, *dev, frame_of(d, *dev, static_cast<uint8_t>(c)));
      return 0;
    }
    raise(d, *dev, frame_of(d, *dev, cls));
    return 0;
  }
  int value = 0;
  if (cmd == "status" && in >> value) {
    d.next_status = value & 0xFF;
    return 0;
  }
  if (cmd == "corrupt") {
    d.corrupt_next = true;
    return 0;
  }
  if (cmd == "delay" && in >> value) {
    d.delay_ms = value;
    return 0;
  }
  if (cmd == "sequence" && in >> value) {
    d.sequence = static_cast<uint8_t>(value);
    return 0;
  }
  if (cmd == "impostor") {
    return (in >> d.impostor) ? 0 : 1;
  }
  if (cmd == "event") {
    Bytes data;
    unsigned b = 0;
    while (in >> std::hex >> b) data.push_back(static_cast<uint8_t>(b));
    Bytes packet(kPacketHeaderSize + sizeof kCmdEnableEvents + data.size());
    size_t plen = 0;
    int st = 0;
    if (!d.enabled || !encode_packet(kKindEvent, kCmdEnableEvents, sizeof kCmdEnableEvents,
                                     data.data(), data.size(), packet.data(), packet.size(), &plen,
                                     &st)) {
      return 1;
    }
    d.events.push_back(packet);
    d.cv.notify_all();
    return 0;
  }
  if (cmd == "requests") {
    for (const Bytes& r : d.requests) *out += hex(r) + "\n";
    return 0;
  }
  return 1;
}


// --- The control socket and the start-up lines ---------------------------

struct Server {
  std::mutex mu;  // start and stop
  std::thread thread;
  int fd = -1;
};

Server& server() {
  static Server* s = new Server;  // as drv()
  return *s;
}

std::string ctl_socket_path() { return qdwin::run_dir() + "/encldrv.ctl"; }

// One command from a line: "ok" and its output, or "error: <why>".
std::string run_line(const std::string& line) {
  Driver& d = drv();
  std::string out;
  int rc;
  {
    std::lock_guard<std::mutex> hold(d.mu);
    rc = control(d, line, &out);
  }
  return rc == 0 ? "ok\n" + out : "error: unknown command or device: " + line + "\n";
}

void serve(int fd) {
  for (;;) {
    std::string line;
    const int peer = standin::ctl_accept(fd, &line);
    if (peer == -1) return;  // shut down by the driver's close
    if (peer >= 0) standin::ctl_answer(peer, run_line(line));
  }
}

// The start-up lines of <run dir>/encldrv.init, each at most one control
// line long; bad lines are skipped.
void run_init_lines() {
  std::ifstream in(qdwin::run_dir() + "/encldrv.init");
  std::string line;
  for (int n = 0; n < 1000 && std::getline(in, line); ++n) {
    if (line.size() <= standin::kMaxCtlLine && !line.empty()) run_line(line);
  }
}

void start_server() {
  Server& s = server();
  std::lock_guard<std::mutex> hold(s.mu);
  if (s.fd >= 0) return;
  s.fd = standin::ctl_listen(ctl_socket_path());
  if (s.fd < 0) return;
  try {
    s.thread = std::thread(serve, s.fd);
  } catch (...) {
    ::close(s.fd);
    s.fd = -1;
  }
}

void stop_server() {
  Server& s = server();
  std::lock_guard<std::mutex> hold(s.mu);
  if (s.fd < 0) return;
  ::shutdown(s.fd, SHUT_RDWR);
  if (s.thread.joinable()) s.thread.join();
  ::close(s.fd);
  s.fd = -1;
}

// The library's unloading ends the control thread, then frees the state.
__attribute__((destructor)) void unload() {
  stop_server();
  delete &server();
  // A process that ends with the driver open may still have a reader
  // waiting in RegisterForEvents: its state stays then.
  Driver& d = drv();
  bool open;
  {
    std::lock_guard<std::mutex> hold(d.mu);
    open = d.handle != 0;
  }
  if (!open) delete &d;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int32_t OpenSPDriver(int32_t* handle, int32_t kib,
                                                            int32_t) {
  Driver& d = drv();
  {
    std::lock_guard<std::mutex> hold(d.mu);
    if (handle == nullptr || kib <= 0) return 1;
    d.buffer_size = static_cast<size_t>(kib) << 10;
    d.handle = 0x5350;
    d.deregistered = false;
    *handle = d.handle;
  }
  run_init_lines();
  start_server();
  return -1;  // a result of 0 or less is success
}

__attribute__((visibility("default"))) int32_t CloseSPDriver(int32_t handle, int32_t) {
  Driver& d = drv();
  {
    std::lock_guard<std::mutex> hold(d.mu);
    if (handle != d.handle || d.handle == 0) return 6;  // ERROR_INVALID_HANDLE
    d.handle = 0;
    d.enabled = false;
    d.deregistered = true;
    d.cv.notify_all();
  }
  stop_server();
  return 0;
}

__attribute__((visibility("default"))) int32_t SystemDataIO(int32_t handle, uint8_t* packet,
                                                            int32_t) {
  Driver& d = drv();
  std::unique_lock<std::mutex> hold(d.mu);
  if (handle != d.handle || d.handle == 0 || packet == nullptr) return 6;
  if (d.delay_ms > 0) {
    const int ms = d.delay_ms;
    hold.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    hold.lock();
  }
  answer(d, packet);
  return 0;
}

__attribute__((visibility("default"))) int32_t RegisterForEvents(int32_t handle, uint8_t* buffer,
                                                                 int32_t, int32_t, int32_t) {
  Driver& d = drv();
  std::unique_lock<std::mutex> hold(d.mu);
  if (handle != d.handle || d.handle == 0 || buffer == nullptr) return 6;
  d.cv.wait(hold, [&] { return d.deregistered || !d.events.empty(); });
  if (d.events.empty()) return 995;  // ERROR_OPERATION_ABORTED
  const Bytes packet = d.events.front();
  d.events.pop_front();
  memcpy(buffer, packet.data(), packet.size() < d.buffer_size ? packet.size() : d.buffer_size);
  return 0;
}

#ifndef ENCLDRV_NO_DEREGISTER
__attribute__((visibility("default"))) int32_t DeregisterForEvents(int32_t handle, int32_t) {
  Driver& d = drv();
  std::lock_guard<std::mutex> hold(d.mu);
  if (handle != d.handle || d.handle == 0) return 6;
  d.deregistered = true;
  d.cv.notify_all();
  return 0;
}
#endif

__attribute__((visibility("default"))) int32_t EncldrvControl(const char* line, char* out,
                                                              int32_t cap) {
  Driver& d = drv();
  std::lock_guard<std::mutex> hold(d.mu);
  std::string text;
  const int rc = control(d, line ? line : "", &text);
  if (out != nullptr && cap > 0) {
    if (text.size() + 1 > static_cast<size_t>(cap)) return 2;
    memcpy(out, text.c_str(), text.size() + 1);
  }
  return rc;
}

}  // extern "C"
