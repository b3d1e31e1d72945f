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
#include "qdgl_client_id.h"
#include "wyqd_agent_event.h"
#include "wyqd_cluster_hive.h"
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

// A change that every node's worker would fail is refused by every voter,
// with the worker's code, before MSCS is touched (the voter's output is
// that code alone); what passes goes on to MSCS.
TEST(ControlPrecheck, ChangesEveryWorkerWouldFailAreRefusedByTheVoter) {
  void* good = nullptr;
  qdwin::DWORD room = 0, good_length = 0, count = 0;
  ASSERT_EQ(0u, wyut_proplist_sz(&good, &room, &good_length, &count, L"Description", L"d"));
  ASSERT_EQ(0u, wyut_proplist_dw(&good, &room, &good_length, &count, L"AutoFailbackType", 1));
  void* big = nullptr;
  qdwin::DWORD big_room = 0, big_length = 0, big_count = 0;
  const std::wstring long_text(2100, L'x');  // 4202 bytes: above the worker's 4096
  ASSERT_EQ(0u, wyut_proplist_sz(&big, &big_room, &big_length, &big_count, L"Description", long_text.c_str()));
  void* long_name = nullptr;
  qdwin::DWORD name_room = 0, name_length = 0, name_count = 0;
  const std::wstring name(261, L'n');
  ASSERT_EQ(0u, wyut_proplist_dw(&long_name, &name_room, &name_length, &name_count, name.c_str(), 1));
  // A list whose count promises a property that is not there.
  std::vector<unsigned char> cut(static_cast<unsigned char*>(good), static_cast<unsigned char*>(good) + good_length);
  cut[0] = 3;
  const unsigned char short_list[2] = {1, 0};
  struct row {
    int command;
    const wchar_t* object;
    int code;
    const void* list;
    uint32_t size;
    uint32_t rc;  // 0: passes the check
  };
  const row rows[] = {
      {WYQD_CMD_CLUSTER_GROUP_CONTROL, L"g-1", 0x340005E, good, good_length, 0},
      {WYQD_CMD_CLUSTER_GROUP_CONTROL, L"g-1", 0x3400086, good, good_length, 0},
      {WYQD_CMD_CLUSTER_GROUP_CONTROL, L"g-1", 0x340005E, nullptr, 0, 0},
      {WYQD_CMD_CLUSTER_RESOURCE_CONTROL, L"r-1", 0x140005E, good, good_length, 0},
      {WYQD_CMD_CLUSTER_NODE_CONTROL, L"2", 0x440005E, good, good_length, 0},
      {WYQD_CMD_CLUSTER_NETWORK_CONTROL, L"n-1", 0x5400086, good, good_length, 0},
      {WYQD_CMD_CLUSTER_NETINTERFACE_CONTROL, L"i-1", 0x640005E, good, good_length, 0},
      {WYQD_CMD_CLUSTER_RESOURCE_TYPE_CONTROL, L"IP Address", 0x240005E, good, good_length, 0},
      // A read code, or another object's set code: the worker has no key
      // for it.
      {WYQD_CMD_CLUSTER_GROUP_CONTROL, L"g-1", 0x3000059, good, good_length, WYQD_RC_INVALID_PARAMETER},
      {WYQD_CMD_CLUSTER_GROUP_CONTROL, L"g-1", 0x140005E, good, good_length, WYQD_RC_INVALID_PARAMETER},
      {WYQD_CMD_CLUSTER_NODE_CONTROL, L"2", 0x540005E, good, good_length, WYQD_RC_INVALID_PARAMETER},
      {WYQD_CMD_CLUSTER_RESOURCE_TYPE_CONTROL, L"IP Address", 0x2000081, nullptr, 0, WYQD_RC_INVALID_PARAMETER},
      // An object that is no single key of its folder.
      {WYQD_CMD_CLUSTER_GROUP_CONTROL, L"", 0x340005E, good, good_length, WYQD_RC_INVALID_PARAMETER},
      {WYQD_CMD_CLUSTER_NETWORK_CONTROL, L"n-1\\Parameters", 0x540005E, good, good_length, WYQD_RC_INVALID_PARAMETER},
      // Lists the worker cannot walk to their end.
      {WYQD_CMD_CLUSTER_GROUP_CONTROL, L"g-1", 0x340005E, big, big_length, 234},
      {WYQD_CMD_CLUSTER_GROUP_CONTROL, L"g-1", 0x340005E, long_name, name_length, 234},
      {WYQD_CMD_CLUSTER_NETWORK_CONTROL, L"n-1", 0x540005E, cut.data(), static_cast<uint32_t>(cut.size()),
       qdwin::ERROR_INVALID_DATA},
      {WYQD_CMD_CLUSTER_NODE_CONTROL, L"2", 0x440005E, short_list, 2, qdwin::ERROR_INVALID_DATA},
  };
  for (const row& r : rows) {
    const std::string what = std::to_string(r.command) + " " + wyqd_narrow(r.object) + " " + std::to_string(r.code);
    EXPECT_EQ(r.rc, wyqd_control_worker_precheck(r.command, r.object, r.code, r.list, r.size)) << what;
    // The voter: the proposal's five values and the INT after them.
    qdgl_ntarray_of<char, 0> text;
    {
      qdgl_output_str out(text);
      out << wyqd_uni_value(r.object) << wyqd_uni_value(L"") << r.code;
      if (r.list)
        out << qdgl_value(qdgl_refcounted_vector_of<unsigned char>(static_cast<const unsigned char*>(r.list),
                                                                   static_cast<int>(r.size)));
      else
        out << 0;
      out << 0 << 1;
    }
    qdgl_input_str in(static_cast<const char*>(text));
    qdgl_ntarray_of<char, 0> vote;
    int rc = 0;
    {
      qdgl_output_str out(vote);
      rc = wyqd_process_control_voter(in, out, wyqd_ha_command(r.command, 7, qdgl_client_id()));
    }
    if (r.rc != 0) {
      EXPECT_EQ(static_cast<int>(r.rc), rc) << what;
      qdgl_input_str message(static_cast<const char*>(vote));
      qdgl_value first, second;
      message >> first >> second;
      EXPECT_EQ(static_cast<int>(r.rc), first.as_int()) << what;
      EXPECT_TRUE(second.is_null()) << what;
    } else if (r.command != WYQD_CMD_CLUSTER_NODE_CONTROL && r.command != WYQD_CMD_CLUSTER_NETINTERFACE_CONTROL) {
      // On to MSCS, unbound here (a node or interface change is performed
      // by its node alone: the others vote 0 without a message).
      EXPECT_NE(0, rc) << what;
    }
  }
  wyut_proplist_free(good);
  wyut_proplist_free(big);
  wyut_proplist_free(long_name);
}

TEST(ControlAgentWords, BlanksQuotesAndControlsRefused) {
  for (const wchar_t* good : {L"g-1111", L"7e14dda0-5387-46de-9779-a59c63b908a8", L"NODE3"})
    EXPECT_TRUE(wyqd_agent_entry_word(good)) << good;
  for (const wchar_t* bad : {L"", L"a b", L"g\"1", L"g'1", L"g\t1", L"g\x7f", L"g\x85"})
    EXPECT_FALSE(wyqd_agent_entry_word(bad));
  EXPECT_FALSE(wyqd_agent_entry_word(nullptr));
}

}  // namespace
