// The bus interface over the stand-in driver: binding and its refusals,
// device lists with their size retry, pass-through limits and reply
// checks, events on the caller's buffer and their release; the enclosure
// device over the same driver: state changes and their observer calls,
// refreshes, names, the event pool and thread; the monitor: discovery,
// alerts from the driver to the observer, rescans, a reader that outlives
// a busy dispatcher.
#include "sp/sp_bus.h"
#include "sp/sp_device.h"
#include "sp/sp_monitor.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "qdtest.h"
#include "qdwin/file.h"
#include "qdwin/library.h"
#include "qdwin/node.h"

using namespace sp;

namespace {

using Bytes = std::vector<uint8_t>;
using ControlFn = int32_t (*)(const char*, char*, int32_t);

// Runs the test with QD_INSTALL_DIR at an installation whose lib/ holds
// one build of the stand-in driver, and drives that driver.
class Bus : public ::testing::Test {
 protected:
  // tag names the installation: one per driver build, as a loaded
  // library's file cannot be replaced.
  void Install(const char* module, const char* tag) {
    const std::string dir = qdtest::node_dir(std::string("inst-") + tag);
    ASSERT_TRUE(qdwin::make_dirs(dir + "/lib"));
    if (module != nullptr) {
      ASSERT_TRUE(qdwin::copy_file(module, (dir + "/lib/libencldrv.so").c_str(), false));
    }
    setenv("QD_INSTALL_DIR", dir.c_str(), 1);
  }
  // Holds the driver loaded for its control entry while the bus has it.
  void Control() {
    module_ = qdwin::load_library(kDriverLibrary);
    ASSERT_NE(module_, nullptr);
    control_ = reinterpret_cast<ControlFn>(qdwin::get_proc_address(module_, "EncldrvControl"));
    ASSERT_NE(control_, nullptr);
    ASSERT_EQ(Ctl("reset"), 0);
  }
  void TearDown() override {
    if (module_ != nullptr) qdwin::free_library(module_);
  }
  int Ctl(const std::string& line, std::string* out = nullptr) {
    char text[8192] = "";
    const int rc = control_(line.c_str(), text, sizeof text);
    if (out) *out = text;
    return rc;
  }
  std::vector<std::string> Requests() {
    std::string text;
    Ctl("requests", &text);
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  qdwin::hmodule module_ = nullptr;
  ControlFn control_ = nullptr;
};

SPDeviceIds sw1() {
  SPDeviceIds ids{};
  strcpy(ids.name, "SW1");
  strcpy(ids.type_string, "QUILLON");
  strcpy(ids.serial, "123");
  return ids;
}

TEST_F(Bus, BindingAndItsRefusals) {
  // No library, then a library without DeregisterForEvents: 126, nothing
  // bound, the library unloaded again, every operation 101.
  Install(nullptr, "none");
  {
    SPBusInterface bus;
    EXPECT_EQ(bus.Open(1), kSpNoLibrary);
  }
  Install(QD_ENCLDRV_NODEREG, "nodereg");
  {
    SPBusInterface bus;
    EXPECT_EQ(bus.Open(1), kSpNoLibrary);
    EXPECT_FALSE(bus.bound());
    EXPECT_EQ(qdwin::get_module_handle(kDriverLibrary), nullptr);
    int st = 0;
    uint32_t count = 0;
    EXPECT_EQ(bus.ListSecondaryDevices(nullptr, 0, &count, &st), 0);
    EXPECT_EQ(st, kSpNotOpen);
    EXPECT_EQ(bus.Send(reinterpret_cast<const uint8_t*>("x"), 1, &st), 0);
    EXPECT_EQ(st, kSpNotOpen);
    uint8_t ev[kDriverBufferSize];
    EXPECT_EQ(bus.ReadNextEvent(ev, sizeof ev, &st), 0);
    EXPECT_EQ(st, kSpNotOpen);
    EXPECT_EQ(bus.StopEventsIfBound(), 1);
  }
  // The whole driver: its OpenSPDriver returns -1, which opens; a second
  // Open is refused.
  Install(QD_ENCLDRV, "full");
  SPBusInterface bus;
  EXPECT_EQ(bus.Open(1), kSpOk);
  EXPECT_TRUE(bus.bound());
  EXPECT_EQ(bus.buffer_size(), kDriverBufferSize);
  EXPECT_EQ(bus.Open(1), kSpNoLibrary);

  const uint8_t bytes[] = {0x55, 0x01, 0x00, 0x00};
  EXPECT_EQ(bus.Checksum(sizeof bytes, bytes), 0xAA);
  EXPECT_EQ(bus.ChecksumList(4, 0x55, 0x01, 0x00, 0x00), 0xAA);
  bus.IncrementCounter();
  bus.IncrementCounter();
  EXPECT_EQ(bus.counter(), 2u);
}

// Records the observer calls as short lines.
class Recorder : public SPAlertObserver {
 public:
  void OnPowerSupplyFailure(const char* serial, int index) override {
    Add(std::string("supply ") + serial + " " + std::to_string(index));
  }
  void OnFanFailure(const char* serial, int bank, int fan) override {
    Add(std::string("fan ") + serial + " " + std::to_string(bank) + " " + std::to_string(fan));
  }
  void OnTemperature(const char* serial) override { Add(std::string("ambient ") + serial); }
  void OnBoardTemperature(const char* serial, int board) override {
    Add(std::string("board ") + serial + " " + std::to_string(board));
  }
  void OnDeviceLost(const SPDeviceStatus& status) override {
    Add(std::string("lost ") + status.serial);
  }
  void OnDeviceFound(const char* serial) override { Add(std::string("found ") + serial); }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> hold(mu_);
    std::vector<std::string> out;
    out.swap(calls_);
    return out;
  }
  size_t Count() {
    std::lock_guard<std::mutex> hold(mu_);
    return calls_.size();
  }

 private:
  void Add(const std::string& s) {
    std::lock_guard<std::mutex> hold(mu_);
    calls_.push_back(s);
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

Bytes frame(uint8_t cls, Bytes data) {
  uint8_t f[kMaxFrameSize];
  size_t len = 0;
  int st = 0;
  make_frame(cls, data.data(), data.size(), f, sizeof f, &len, &st);
  return Bytes(f, f + len);
}

SPDeviceRecord record_sw1() {
  SPDeviceRecord r{};
  r.type = kDeviceEnclosure;
  strcpy(r.name, "SW1");
  strcpy(r.type_string, "QUILLON");
  strcpy(r.serial, "123");
  return r;
}

class Enclosure : public Bus {
 protected:
  void SetUp() override {
    set_time_divisor(50);
    Install(QD_ENCLDRV, "full");
    ASSERT_EQ(bus_.Open(1), kSpOk);
    Control();
    ASSERT_EQ(Ctl("plug SW1 123"), 0);
  }
  void TearDown() override {
    set_time_divisor(1);
    Bus::TearDown();
  }
  // The class bytes of the requests since the last call, in order.
  std::vector<std::string> QueriedClasses() {
    std::vector<std::string> out;
    const std::vector<std::string> all = Requests();
    for (size_t i = seen_; i < all.size(); ++i) {
      // 6 + 2 header and code, the envelope's strings, then L and class.
      const std::string& r = all[i];
      const size_t strings = r.find("00 31 32 33 00");  // ...serial "123"\0
      if (strings == std::string::npos) continue;
      out.push_back(r.substr(strings + 18, 2));
    }
    seen_ = all.size();
    return out;
  }
  size_t QueriedClassesPeek() {
    const size_t keep = seen_;
    const size_t n = QueriedClasses().size();
    seen_ = keep;
    return n;
  }
  SPBusInterface bus_;
  Recorder observer_;
  size_t seen_ = 0;
};

TEST_F(Enclosure, DeviceListsAndPassThrough) {

  // Learn the count with no buffer; 44 bytes for one device: 102, count 1.
  int st = 0;
  uint32_t count = 9;
  SPDeviceRecord recs[2];
  EXPECT_EQ(bus_.ListSecondaryDevices(recs, 44, &count, &st), 0);
  EXPECT_EQ(st, kSpNoRoom);
  EXPECT_EQ(count, 1u);
  ASSERT_EQ(Ctl("device 1 PSU PWR 77"), 0);
  EXPECT_EQ(bus_.ListSecondaryDevices(nullptr, 0, &count, &st), 0);
  EXPECT_EQ(count, 2u);
  ASSERT_EQ(bus_.ListSecondaryDevices(recs, 2 * kDeviceRecordSize, &count, &st), 1);
  EXPECT_EQ(recs[0].type, kDeviceEnclosure);
  EXPECT_STREQ(recs[0].name, "SW1");
  EXPECT_STREQ(recs[0].serial, "123");
  EXPECT_EQ(recs[1].type, 1);
  ASSERT_EQ(bus_.ListOtherDevices(recs, 2 * kDeviceRecordSize, &count, &st), 1);
  EXPECT_EQ(Requests(), (std::vector<std::string>{"02 02 00 00 00 00 1C 01",
                                                  "02 02 00 00 00 00 1C 01",
                                                  "02 02 00 00 00 00 1C 01",
                                                  "02 01 00 00 00 00 1B"}));

  // A query of the fans: the reply names the device and carries its frame.
  uint8_t q[3];
  query_frame(kClassFans, q);
  uint8_t env[kDriverBufferSize];
  size_t len = 0;
  ASSERT_EQ(encode_passthrough(true, sw1(), q, 3, env, sizeof env, &len, &st), 1);
  uint8_t reply[kDriverBufferSize];
  size_t rlen = 0;
  ASSERT_EQ(bus_.Exchange(env, len, reply, &rlen, &st), 1) << st;
  SPDeviceIds ids{};
  const uint8_t* frame = nullptr;
  size_t flen = 0;
  ASSERT_EQ(decode_passthrough(false, reply, rlen, &ids, &frame, &flen, &st), 1);
  EXPECT_STREQ(ids.serial, "123");
  ASSERT_EQ(check_reply_frame(kClassFans, frame, flen, &st), 1);
  EXPECT_EQ(fan_speed(frame, 0), 4000);

  // A reply with status byte 1 fails with 121; a corrupted frame arrives
  // and its check gives 106.
  ASSERT_EQ(Ctl("status 1"), 0);
  EXPECT_EQ(bus_.Exchange(env, len, reply, &rlen, &st), 0);
  EXPECT_EQ(st, kSpReplyStatus);
  ASSERT_EQ(Ctl("corrupt"), 0);
  ASSERT_EQ(bus_.Exchange(env, len, reply, &rlen, &st), 1);
  ASSERT_EQ(decode_passthrough(false, reply, rlen, &ids, &frame, &flen, &st), 1);
  EXPECT_EQ(check_frame(frame, flen, &st), 0);
  EXPECT_EQ(st, kSpBadChecksum);

  // A write: the name frame renames the enclosure on the bus_.
  uint8_t name[32];
  size_t nlen = 0;
  ASSERT_EQ(name_frame("EDGE", name, sizeof name, &nlen, &st), 1);
  ASSERT_EQ(encode_passthrough(false, sw1(), name, nlen, env, sizeof env, &len, &st), 1);
  ASSERT_EQ(bus_.Send(env, len, &st), 1) << st;
  ASSERT_EQ(bus_.ListSecondaryDevices(recs, 2 * kDeviceRecordSize, &count, &st), 1);
  EXPECT_STREQ(recs[0].name, "EDGE");

  // 1016 data bytes go to the driver; 1017 give 115 without a driver call.
  ASSERT_EQ(encode_passthrough(true, sw1(), q, 3, env, sizeof env, &len, &st), 1);
  memset(env + len, 0, sizeof env - len);
  const size_t before = Requests().size();
  EXPECT_EQ(bus_.Exchange(env, 1016, reply, &rlen, &st), 1) << st;
  EXPECT_EQ(Requests().size(), before + 1);
  EXPECT_EQ(bus_.Exchange(env, 1017, reply, &rlen, &st), 0);
  EXPECT_EQ(st, kSpTooLong);
  EXPECT_EQ(bus_.Send(env, 1017, &st), 0);
  EXPECT_EQ(st, kSpTooLong);
  EXPECT_EQ(Requests().size(), before + 1);
}

TEST_F(Enclosure, EventsOnTheCallersBufferAndTheirRelease) {
  int st = 0;
  ASSERT_EQ(bus_.EnableEvents(&st), 1) << st;
  EXPECT_EQ(Requests().back(), "00 03 01 00 00 00 05 02 0E 01");

  // A buffer smaller than the driver's: 102 without a driver call.
  uint8_t small[512];
  EXPECT_EQ(bus_.ReadNextEvent(small, sizeof small, &st), 0);
  EXPECT_EQ(st, kSpNoRoom);

  // Fan 1A fails: the event carries the sequence, the strings, the frame.
  ASSERT_EQ(Ctl("sequence 254"), 0);
  ASSERT_EQ(Ctl("set 123 0F 01 00 00 00 0F A0 0F A0 0F A0"), 0);
  uint8_t buf[kDriverBufferSize];
  const uint8_t* data = nullptr;
  size_t length = sizeof buf;
  ASSERT_EQ(bus_.WaitForEnclosureEvent(buf, &data, &length, &st), 1) << st;
  SPEvent e;
  ASSERT_EQ(decode_event(data, length, &e, &st), 1);
  EXPECT_EQ(e.source, kEventSecondary);
  EXPECT_EQ(e.sequence, 254);
  EXPECT_STREQ(e.ids.name, "SW1");
  ASSERT_EQ(check_reply_frame(kClassFans, e.frame, e.frame_length, &st), 1);
  EXPECT_EQ(data_byte(e.frame, 0), 0x01);
  EXPECT_EQ(fan_speed(e.frame, 0), 0);

  // A reader blocked in the driver is released by StopEvents from another
  // thread and reports the driver's number.
  int wait_status = 0;
  int wait_result = -1;
  std::thread reader([&] {
    size_t n = sizeof buf;
    wait_result = bus_.WaitForEnclosureEvent(buf, &data, &n, &wait_status);
  });
  // A command goes through while the reader blocks: no lock is held.
  uint32_t count = 0;
  EXPECT_EQ(bus_.ListSecondaryDevices(nullptr, 0, &count, &st), 0);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(bus_.StopEvents(), 1);
  reader.join();
  EXPECT_EQ(wait_result, 0);
  EXPECT_NE(wait_status, kSpOk);
}

TEST_F(Enclosure, StateChangesRaiseTheirObserverCallsOnce) {
  SPTarrow sw(record_sw1(), &bus_, &observer_);
  int st = 0;
  ASSERT_EQ(sw.Refresh(&st), 1) << st;
  EXPECT_TRUE(observer_.Take().empty());
  struct Step {
    const char* what;
    Bytes frame;
    std::vector<std::string> calls;
  } steps[] = {
      {"fan 1A fails", frame(0x0F, {0x01, 0, 0, 0, 0x0F, 0xA0, 0x0F, 0xA0, 0x0F, 0xA0}),
       {"fan 123 0 0"}},
      {"fan 1A again", frame(0x0F, {0x01, 0, 0, 0, 0x0F, 0xA0, 0x0F, 0xA0, 0x0F, 0xA0}), {}},
      {"fan 1A good", frame(0x0F, {0x00, 0, 0x0F, 0xA0, 0x0F, 0xA0, 0x0F, 0xA0, 0x0F, 0xA0}), {}},
      {"fan bank 1 fan 0", frame(0x0F, {0x04, 0, 0x0F, 0xA0, 0x0F, 0xA0, 0, 0, 0x0F, 0xA0}),
       {"fan 123 1 0"}},
      {"48 V B (bit 0x02)", frame(0x05, {0x0F, 0x02, 0x07}), {"supply 123 2"}},
      {"enclosure off", frame(0x05, {0x0F, 0x00, 0x00}), {}},
      {"3.3 V A with the enclosure off", frame(0x05, {0x0F, 0x04, 0x00}), {}},
      {"3.3 V A with it on", frame(0x05, {0x0F, 0x04, 0x01}), {"supply 123 1"}},
      {"ambient warm", frame(0x0E, {0x01, 0x00, 40, 30, 30}), {"ambient 123"}},
      {"ambient hot", frame(0x0E, {0x00, 0x01, 50, 30, 30}), {"ambient 123"}},
      {"hot back to warm", frame(0x0E, {0x01, 0x00, 40, 30, 30}), {}},
      {"board B warm", frame(0x0E, {0x05, 0x00, 40, 30, 45}), {"board 123 1"}},
      {"status class", frame(0x55, {0x01, 0x00, 0x00}), {}},
  };
  for (const Step& step : steps) {
    ASSERT_EQ(sw.ApplyAlert(step.frame.data(), step.frame.size(), &st), 1) << step.what;
    EXPECT_EQ(observer_.Take(), step.calls) << step.what;
  }
  // Turning the enclosure on re-read fans and temperatures (after its pause).
  QueriedClasses();
  const Bytes on = frame(0x05, {0x0F, 0x00, 0x01});
  const Bytes off = frame(0x05, {0x0F, 0x00, 0x00});
  ASSERT_EQ(sw.ApplyAlert(off.data(), off.size(), &st), 1);
  ASSERT_EQ(sw.ApplyAlert(on.data(), on.size(), &st), 1);
  EXPECT_EQ(QueriedClasses(), (std::vector<std::string>{"0F", "0E"}));

  // A bad checksum is refused; so is a known class of another length.
  Bytes bad = frame(0x0F, {0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  bad.back() ^= 1;
  EXPECT_EQ(sw.ApplyAlert(bad.data(), bad.size(), &st), 0);
  EXPECT_EQ(st, kSpBadChecksum);
  const Bytes shortfans = frame(0x0F, {0x02, 0});
  EXPECT_EQ(sw.ApplyAlert(shortfans.data(), shortfans.size(), &st), 0);
  EXPECT_EQ(st, kSpBadPacket);
  EXPECT_TRUE(observer_.Take().empty());

  // 0xC1 re-reads by d1: 0x08 levels, 0x01 and 0x04 power, 0x80 fans.
  const Bytes pending = frame(0xC1, {0x00, 0x8D, 0x00, 0x00});
  ASSERT_EQ(sw.ApplyAlert(pending.data(), pending.size(), &st), 1);
  EXPECT_EQ(QueriedClasses(), (std::vector<std::string>{"5C", "05", "05", "0F"}));
}

TEST_F(Enclosure, RefreshNamesLevelsAndStatus) {
  SPTarrow sw(record_sw1(), &bus_, &observer_);
  int st = 0;
  QueriedClasses();
  ASSERT_EQ(sw.Refresh(&st), 1) << st;
  EXPECT_EQ(QueriedClasses(),
            (std::vector<std::string>{"55", "C5", "0F", "05", "06", "0E", "5C", "55"}));
  EXPECT_EQ(Requests().back().substr(Requests().back().size() - 17), "05 55 01 00 00 AA");

  // Class 0x5C: bit 0x02 keeps the level but marks it invalid.
  ASSERT_EQ(Ctl("set 123 5C 18 02"), 0);
  ASSERT_EQ(sw.Refresh(&st), 1);
  SPDeviceStatus status;
  sw.GetStatus(&status);
  EXPECT_EQ(status.board[0].level_valid, 1);
  EXPECT_EQ(status.board[0].level, 4);
  EXPECT_EQ(status.board[1].level_valid, 0);
  EXPECT_EQ(status.board[1].level, 7);
  EXPECT_STREQ(status.serial, "123");
  EXPECT_EQ(status.powered, 1);
  EXPECT_DOUBLE_EQ(status.supply[2].nominal, 3.3);

  // A reply naming the device anew renames it (117, still a success); an
  // assigned name wins until the bus reports another.
  ASSERT_EQ(Ctl("rename 123 EDGE"), 0);
  ASSERT_EQ(sw.Refresh(&st), 1);
  char name[kNameField];
  sw.GetName(name);
  EXPECT_STREQ(name, "EDGE");
  ASSERT_EQ(sw.SetName("CORE", &st), 1) << st;
  sw.GetName(name);
  EXPECT_STREQ(name, "CORE");
  EXPECT_EQ(sw.SetName("ABCDEFGHIJKLMNOPQ", &st), 0);
  EXPECT_EQ(st, kSpBadPacket);

  // Another device answering gives 118; a 0x55 reply of another length
  // 104; a failed exchange 103.
  ASSERT_EQ(Ctl("impostor 999"), 0);
  EXPECT_EQ(sw.AcknowledgePending(0xFFFF, &st), 0);
  EXPECT_EQ(st, kSpOtherDevice);
  ASSERT_EQ(Ctl("set 123 55 01 00"), 0);
  EXPECT_EQ(sw.Refresh(&st), 0);
  EXPECT_EQ(st, kSpBadPacket);
  ASSERT_EQ(Ctl("unplug 123"), 0);
  EXPECT_EQ(sw.Refresh(&st), 0);
  EXPECT_NE(st, kSpOk);
  ASSERT_EQ(Ctl("status 1"), 0);
  EXPECT_EQ(sw.PowerOn(&st), 0);
  EXPECT_EQ(st, kSpExchangeFailed);
}

TEST_F(Enclosure, EventThreadTakesWrappingNumbersAndRefreshesOnBadFrames) {
  auto sw = std::make_unique<SPTarrow>(record_sw1(), &bus_, &observer_);
  const Bytes set = frame(0x0F, {0x01, 0, 0, 0, 0x0F, 0xA0, 0x0F, 0xA0, 0x0F, 0xA0});
  const Bytes clear = frame(0x0F, {0x00, 0, 0x0F, 0xA0, 0x0F, 0xA0, 0x0F, 0xA0, 0x0F, 0xA0});
  // The first alert counts whatever its number: start at 0.  300 alerts
  // pass 255 twice over; each set after a clear raises one call.
  size_t expected = 0;
  for (int i = 0; i < 300; i += 2) {
    sw->QueueEvent(set.data(), set.size(), static_cast<uint8_t>(i));
    sw->QueueEvent(clear.data(), clear.size(), static_cast<uint8_t>(i + 1));
    ++expected;
    ASSERT_TRUE(qdtest::wait_until([&] { return observer_.Count() == expected; }, 5000)) << i;
  }
  // Number 40 lies behind 43 (the last accepted): ignored; 44 is taken.
  sw->QueueEvent(set.data(), set.size(), 40);
  sw->QueueEvent(set.data(), set.size(), 44);
  ++expected;
  ASSERT_TRUE(qdtest::wait_until([&] { return observer_.Count() == expected; }, 5000));
  sw->QueueEvent(clear.data(), clear.size(), 45);

  // A bad checksum is not applied: a full refresh runs, ending with the
  // status frame sent back.
  QueriedClasses();
  Bytes bad = clear;
  bad.back() ^= 1;
  sw->QueueEvent(bad.data(), bad.size(), 46);
  ASSERT_TRUE(qdtest::wait_until([&] { return QueriedClassesPeek() >= 8; }, 5000));
  EXPECT_EQ(QueriedClasses(),
            (std::vector<std::string>{"55", "C5", "0F", "05", "06", "0E", "5C", "55"}));
  // A frame longer than a slot refreshes at once, on the caller's thread.
  const Bytes longer(15, 0x0E);
  sw->QueueEvent(longer.data(), longer.size(), 47);
  EXPECT_EQ(QueriedClasses().size(), 8u);

  // Destruction during a slow refresh joins the event thread.
  ASSERT_EQ(Ctl("delay 100"), 0);
  sw->QueueEvent(bad.data(), bad.size(), 48);
  sw.reset();
  EXPECT_EQ(Ctl("delay 0"), 0);
  EXPECT_EQ(observer_.Count(), expected);
}

TEST_F(Bus, MonitorWithoutTheDriverHoldsNothing) {
  Install(nullptr, "none");
  SPInterface monitor;
  EXPECT_FALSE(monitor.bound());
  uint32_t count = 7;
  EXPECT_EQ(monitor.GetDeviceCount(&count), 0);
  int st = 0;
  EXPECT_EQ(monitor.Initialise(&st), 0);
  EXPECT_EQ(st, kSpNotOpen);
}

TEST_F(Enclosure, MonitorDeliversAlertsAndFollowsTheDeviceList) {
  ASSERT_EQ(Ctl("device 1 PSU PWR 77"), 0);
  SPInterface monitor;
  monitor.SetObserver(&observer_);
  int st = 0;
  ASSERT_EQ(monitor.Initialise(&st), 1) << st;
  uint32_t count = 0;
  ASSERT_EQ(monitor.GetDeviceCount(&count), 1);
  EXPECT_EQ(count, 1u);  // the type-1 device is ignored
  EXPECT_EQ(monitor.Initialise(&st), 0);
  EXPECT_EQ(st, kSpHasDevices);
  ASSERT_NE(monitor.FindDevice("123"), nullptr);
  EXPECT_EQ(monitor.FindDevice("77"), nullptr);

  // A fan failure made in the driver reaches the observer.
  ASSERT_EQ(Ctl("set 123 0F 01 00 00 00 0F A0 0F A0 0F A0"), 0);
  ASSERT_TRUE(qdtest::wait_until([&] { return observer_.Count() == 1; }, 5000));
  EXPECT_EQ(observer_.Take(), (std::vector<std::string>{"fan 123 0 0"}));

  // Events that are not a secondary device's (byte 0 is 1) are dropped and
  // their buffers reused: more of them than the pool holds, then an alert.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(Ctl("event 01 00"), 0);
  ASSERT_EQ(Ctl("set 123 0F 00 00 0F A0 0F A0 0F A0 0F A0"), 0);
  ASSERT_EQ(Ctl("set 123 0F 01 00 00 00 0F A0 0F A0 0F A0"), 0);
  ASSERT_TRUE(qdtest::wait_until([&] { return observer_.Count() == 1; }, 5000));
  EXPECT_EQ(observer_.Take(), (std::vector<std::string>{"fan 123 0 0"}));

  // The dispatcher is held up by a slow rescan (an event of an unknown
  // enclosure) while 30 alerts arrive: the reader waits for buffers and
  // delivery goes on afterwards.
  ASSERT_EQ(Ctl("plug SW9 999"), 0);
  ASSERT_EQ(Ctl("delay 20"), 0);
  ASSERT_EQ(Ctl("alert 999 55"), 0);
  for (int i = 0; i < 30; ++i) ASSERT_EQ(Ctl("alert 123 55"), 0);
  ASSERT_TRUE(qdtest::wait_until([&] { return monitor.FindDevice("999") != nullptr; }, 10000));
  ASSERT_EQ(Ctl("delay 0"), 0);
  ASSERT_EQ(Ctl("set 123 0F 00 00 0F A0 0F A0 0F A0 0F A0"), 0);
  ASSERT_EQ(Ctl("set 123 0F 02 00 0F A0 00 00 0F A0 0F A0"), 0);
  // (A full pool refreshes in the alert's place, so the failure may come
  // from that refresh as well as from its own alert.)
  // (A frame still queued behind that refresh may turn the fan good and
  // failed again: a second call, which must not spill into the next step.)
  ASSERT_TRUE(qdtest::wait_until([&] { return observer_.Count() >= 1; }, 10000));
  ::usleep(300 * 1000);
  for (const std::string& call : observer_.Take()) EXPECT_EQ(call, "fan 123 0 1");

  // SW1 unplugged and an event from a new SW2: one loss, SW2 created and
  // refreshed, its event not replayed; a renamed device keeps its object.
  SPTarrow* sw9 = monitor.FindDevice("999");
  ASSERT_EQ(Ctl("unplug 123"), 0);
  ASSERT_EQ(Ctl("rename 999 EDGE"), 0);
  ASSERT_EQ(Ctl("plug SW2 456"), 0);
  ASSERT_EQ(Ctl("alert 456 0F"), 0);
  ASSERT_TRUE(qdtest::wait_until([&] { return monitor.FindDevice("456") != nullptr; }, 5000));
  EXPECT_EQ(monitor.FindDevice("123"), nullptr);
  EXPECT_EQ(observer_.Take(), (std::vector<std::string>{"lost 123"}));
  EXPECT_EQ(monitor.FindDevice("999"), sw9);
  char name[kNameField];
  sw9->GetName(name);
  EXPECT_STREQ(name, "EDGE");

  // Stopping during a slow exchange joins every thread.
  ASSERT_EQ(Ctl("delay 100"), 0);
  ASSERT_EQ(Ctl("plug SW3 789"), 0);
  ASSERT_EQ(Ctl("alert 789 55"), 0);
}

}  // namespace
