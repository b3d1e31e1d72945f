// The bus interface over the stand-in driver: binding and its refusals,
// device lists with their size retry, pass-through limits and reply
// checks, events on the caller's buffer and their release.
#include "sp/sp_bus.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <sstream>
#include <string>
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

TEST_F(Bus, DeviceListsAndPassThrough) {
  Install(QD_ENCLDRV, "full");
  SPBusInterface bus;
  ASSERT_EQ(bus.Open(1), kSpOk);
  Control();
  ASSERT_EQ(Ctl("plug SW1 123"), 0);

  // Learn the count with no buffer; 44 bytes for one device: 102, count 1.
  int st = 0;
  uint32_t count = 9;
  SPDeviceRecord recs[2];
  EXPECT_EQ(bus.ListSecondaryDevices(recs, 44, &count, &st), 0);
  EXPECT_EQ(st, kSpNoRoom);
  EXPECT_EQ(count, 1u);
  ASSERT_EQ(Ctl("device 1 PSU PWR 77"), 0);
  EXPECT_EQ(bus.ListSecondaryDevices(nullptr, 0, &count, &st), 0);
  EXPECT_EQ(count, 2u);
  ASSERT_EQ(bus.ListSecondaryDevices(recs, 2 * kDeviceRecordSize, &count, &st), 1);
  EXPECT_EQ(recs[0].type, kDeviceEnclosure);
  EXPECT_STREQ(recs[0].name, "SW1");
  EXPECT_STREQ(recs[0].serial, "123");
  EXPECT_EQ(recs[1].type, 1);
  ASSERT_EQ(bus.ListOtherDevices(recs, 2 * kDeviceRecordSize, &count, &st), 1);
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
  ASSERT_EQ(bus.Exchange(env, len, reply, &rlen, &st), 1) << st;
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
  EXPECT_EQ(bus.Exchange(env, len, reply, &rlen, &st), 0);
  EXPECT_EQ(st, kSpReplyStatus);
  ASSERT_EQ(Ctl("corrupt"), 0);
  ASSERT_EQ(bus.Exchange(env, len, reply, &rlen, &st), 1);
  ASSERT_EQ(decode_passthrough(false, reply, rlen, &ids, &frame, &flen, &st), 1);
  EXPECT_EQ(check_frame(frame, flen, &st), 0);
  EXPECT_EQ(st, kSpBadChecksum);

  // A write: the name frame renames the enclosure on the bus.
  uint8_t name[32];
  size_t nlen = 0;
  ASSERT_EQ(name_frame("EDGE", name, sizeof name, &nlen, &st), 1);
  ASSERT_EQ(encode_passthrough(false, sw1(), name, nlen, env, sizeof env, &len, &st), 1);
  ASSERT_EQ(bus.Send(env, len, &st), 1) << st;
  ASSERT_EQ(bus.ListSecondaryDevices(recs, 2 * kDeviceRecordSize, &count, &st), 1);
  EXPECT_STREQ(recs[0].name, "EDGE");

  // 1016 data bytes go to the driver; 1017 give 115 without a driver call.
  ASSERT_EQ(encode_passthrough(true, sw1(), q, 3, env, sizeof env, &len, &st), 1);
  memset(env + len, 0, sizeof env - len);
  const size_t before = Requests().size();
  EXPECT_EQ(bus.Exchange(env, 1016, reply, &rlen, &st), 1) << st;
  EXPECT_EQ(Requests().size(), before + 1);
  EXPECT_EQ(bus.Exchange(env, 1017, reply, &rlen, &st), 0);
  EXPECT_EQ(st, kSpTooLong);
  EXPECT_EQ(bus.Send(env, 1017, &st), 0);
  EXPECT_EQ(st, kSpTooLong);
  EXPECT_EQ(Requests().size(), before + 1);
}

TEST_F(Bus, EventsOnTheCallersBufferAndTheirRelease) {
  Install(QD_ENCLDRV, "full");
  SPBusInterface bus;
  ASSERT_EQ(bus.Open(1), kSpOk);
  Control();
  ASSERT_EQ(Ctl("plug SW1 123"), 0);
  int st = 0;
  ASSERT_EQ(bus.EnableEvents(&st), 1) << st;
  EXPECT_EQ(Requests().back(), "00 03 01 00 00 00 05 02 0E 01");

  // A buffer smaller than the driver's: 102 without a driver call.
  uint8_t small[512];
  EXPECT_EQ(bus.ReadNextEvent(small, sizeof small, &st), 0);
  EXPECT_EQ(st, kSpNoRoom);

  // Fan 1A fails: the event carries the sequence, the strings, the frame.
  ASSERT_EQ(Ctl("sequence 254"), 0);
  ASSERT_EQ(Ctl("set 123 0F 01 00 00 00 0F A0 0F A0 0F A0"), 0);
  uint8_t buf[kDriverBufferSize];
  const uint8_t* data = nullptr;
  size_t length = sizeof buf;
  ASSERT_EQ(bus.WaitForEnclosureEvent(buf, &data, &length, &st), 1) << st;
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
    wait_result = bus.WaitForEnclosureEvent(buf, &data, &n, &wait_status);
  });
  // A command goes through while the reader blocks: no lock is held.
  uint32_t count = 0;
  EXPECT_EQ(bus.ListSecondaryDevices(nullptr, 0, &count, &st), 0);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(bus.StopEvents(), 1);
  reader.join();
  EXPECT_EQ(wait_result, 0);
  EXPECT_NE(wait_status, kSpOk);
}

}  // namespace
