// The control family's checks that need no cluster: the output sizes a
// client may give and the buffer each gets, the request body's kinds, the
// refusals before any MSCS call, the PersistentState patch of a list
// without the property, and the words an agent entry may hold.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "qdgl_exc.h"
#include "qdgl_input.h"
#include "qdgl_output.h"
#include "wyqd_agent_event.h"
#include "wyqd_control_family.h"
#include "wyqd_control_ms.h"
#include "wyqd_ha_command.h"
#include "wyut.h"

namespace {

TEST(ControlSizes, BufferOfEachSize) {
  struct row {
    int size;
    uint32_t rc;
    size_t allocated;
  };
  const row rows[] = {{0, 0, 0},
                      {10, 0, 256},
                      {256, 0, 256},
                      {1000, 0, 1000},
                      {-1, WYQD_RC_INVALID_PARAMETER, 0},
                      {0x7FFFFFFF, WYQD_RC_INVALID_PARAMETER, 0}};
  for (const row& r : rows) {
    std::vector<unsigned char> buffer;
    EXPECT_EQ(r.rc, wyqd_control_out_buffer(r.size, &buffer)) << r.size;
    EXPECT_EQ(r.allocated, buffer.size()) << r.size;
    for (unsigned char c : buffer) ASSERT_EQ(0, c);
  }
}

TEST(ControlBody, InputAbsentOrBytesOtherKindsThrow) {
  qdgl_ntarray_of<char, 0> text;
  {
    qdgl_output_str out(text);
    const unsigned char bytes[3] = {1, 2, 3};
    out << qdgl_value(qdgl_ntarray_of<unsigned short, 0>(reinterpret_cast<const unsigned short*>(u"g-1")))
        << qdgl_value(qdgl_ntarray_of<unsigned short, 0>(reinterpret_cast<const unsigned short*>(u""))) << 0x3000059
        << qdgl_value(qdgl_refcounted_vector_of<unsigned char>(bytes, 3)) << 10;
    out << qdgl_value(qdgl_ntarray_of<unsigned short, 0>(reinterpret_cast<const unsigned short*>(u"3"))) << 0 << 7
        << 0 << 0;
    out << 5 << 0 << 7 << "text" << 0;
  }
  qdgl_input_str in(static_cast<const char*>(text));
  wyqd_control_body b;
  wyqd_control_body_read(in, &b);
  EXPECT_TRUE(b.has_object);
  EXPECT_EQ(L"g-1", b.object);
  EXPECT_EQ(0x3000059, b.code);
  ASSERT_TRUE(b.has_input);
  EXPECT_EQ(3u, b.input_size());
  EXPECT_EQ(10, b.out_size);
  wyqd_control_body c;
  wyqd_control_body_read(in, &c);
  EXPECT_EQ(L"3", c.object);
  EXPECT_FALSE(c.has_input);
  EXPECT_EQ(nullptr, c.input_data());
  EXPECT_EQ(L"", c.host);
  // No object text, and a string where the input belongs.
  wyqd_control_body d;
  EXPECT_THROW(wyqd_control_body_read(in, &d), exc_t);
  EXPECT_FALSE(d.has_object);
}

TEST(ControlMs, RefusedBeforeMscs) {
  uint32_t bytes = 0;
  unsigned char out[256] = {};
  EXPECT_EQ(WYQD_RC_INVALID_PARAMETER, wyqd_control_ms_control(0x30000, nullptr, 0x3000059, nullptr, 0, out, 10, &bytes));
  const std::wstring long_type(260, L't'), type(259, L't');
  EXPECT_EQ(WYQD_RC_INVALID_PARAMETER,
            wyqd_control_ms_control(0x30005, long_type.c_str(), 0x2000059, nullptr, 0, out, 10, &bytes));
  EXPECT_EQ(WYQD_RC_MS_API_NULL, wyqd_control_ms_control(0x30005, type.c_str(), 0x2000059, nullptr, 0, out, 10, &bytes));
  EXPECT_EQ(WYQD_RC_INVALID_COMMAND, wyqd_control_ms_control(0x30002, L"x", 0, nullptr, 0, out, 10, &bytes));
  EXPECT_EQ(WYQD_RC_MS_API_NULL, wyqd_control_object_control(5, L"NODE3", 0x4000059, nullptr, 0, out, 10, &bytes));
  // An interface read without its owner: only the read-only common
  // properties are served.
  EXPECT_EQ(50u, wyqd_control_netinterface_local_properties(0x1030004, L"i-1", 0x6000059, nullptr, 0, out, 10, &bytes));
  EXPECT_EQ(WYQD_RC_MS_API_NULL,
            wyqd_control_netinterface_local_properties(0x1030004, L"i-1", 0x6000055, nullptr, 0, out, 10, &bytes));
}

TEST(ControlPersistentState, ListWithoutThePropertyStays) {
  void* list = nullptr;
  qdwin::DWORD room = 0, length = 0, count = 0;
  ASSERT_EQ(0u, wyut_proplist_sz(&list, &room, &length, &count, L"Name", L"G1"));
  ASSERT_EQ(0u, wyut_proplist_dw(&list, &room, &length, &count, L"AutoFailbackType", 1));
  const std::vector<unsigned char> before(static_cast<unsigned char*>(list), static_cast<unsigned char*>(list) + length);
  EXPECT_EQ(0u, wyqd_control_persistent_state_patch(list, length, L"Tallowmere\\Property\\Groups", L"g-1",
                                                    L"PersistentState"));
  EXPECT_EQ(0, memcmp(before.data(), list, length));
  // With the property, the subtree is read (here unbound: its code, the
  // list unchanged).
  ASSERT_EQ(0u, wyut_proplist_dw(&list, &room, &length, &count, L"PersistentState", 1));
  const std::vector<unsigned char> with(static_cast<unsigned char*>(list), static_cast<unsigned char*>(list) + length);
  EXPECT_EQ(WYQD_RC_MS_API_NULL, wyqd_control_persistent_state_patch(list, length, L"Tallowmere\\Property\\Groups",
                                                                      L"g-1", L"PersistentState"));
  EXPECT_EQ(0, memcmp(with.data(), list, length));
  wyut_proplist_free(list);
}

TEST(ControlAgentWords, BlanksQuotesAndControlsRefused) {
  for (const wchar_t* good : {L"g-1111", L"7e14dda0-5387-46de-9779-a59c63b908a8", L"NODE3"})
    EXPECT_TRUE(wyqd_agent_entry_word(good)) << good;
  for (const wchar_t* bad : {L"", L"a b", L"g\"1", L"g'1", L"g\t1", L"g\x7f", L"g\x85"})
    EXPECT_FALSE(wyqd_agent_entry_word(bad));
  EXPECT_FALSE(wyqd_agent_entry_word(nullptr));
}

}  // namespace
