/*
 * Checks how UUIDs are made, written as text, parsed and compared. Created values go through text
 * and back and must come out equal, which ties the two conversions together. Fixed texts then pin
 * down which digits land in which field, malformed ones must leave their target untouched, and the
 * last case sets the order of values and the handling of null pointers.
 */
#include "qdwin/uuid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

using namespace qdwin;

TEST(Uuid, CreatedUuidsAreRandomVersion4AndRoundTripThroughText) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    UUID u;
    ASSERT_EQ(UuidCreate(&u), RPC_S_OK);
    // The version is the top four bits of Data3; the variant is the top two bits of Data4[0],
    // which must be binary 10, hence 0x80 under the mask 0xC0.
    EXPECT_EQ(u.Data3 >> 12, 4);
    EXPECT_EQ(u.Data4[0] & 0xC0, 0x80);
    std::string text;
    ASSERT_EQ(UuidToString(&u, &text), RPC_S_OK);
    ASSERT_EQ(text.size(), 36u);
    EXPECT_EQ(text.find_first_of("ABCDEF"), std::string::npos) << text;
    UUID back;
    ASSERT_EQ(UuidFromString(text.c_str(), &back), RPC_S_OK);
    EXPECT_EQ(UuidCompare(&u, &back, nullptr), 0);
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(Uuid, TextFormAndFieldOrder) {
  UUID u;
  // Upper-case digits are accepted on input, but the text written below is in lower case.
  ASSERT_EQ(UuidFromString("00112233-4455-6677-8899-AABBCCDDEEFF", &u), RPC_S_OK);
  EXPECT_EQ(u.Data1, 0x00112233u);
  EXPECT_EQ(u.Data2, 0x4455);
  EXPECT_EQ(u.Data3, 0x6677);
  EXPECT_EQ(u.Data4[0], 0x88);
  EXPECT_EQ(u.Data4[7], 0xFF);
  std::string text;
  UuidToString(&u, &text);
  EXPECT_EQ(text, "00112233-4455-6677-8899-aabbccddeeff");
}

TEST(Uuid, BadTextGives1705AndLeavesTheUuid) {
  // Besides wrong lengths, the list has texts of the right 36 characters with a hyphen moved or
  // replaced, a letter that is no hex digit, or braces, so a check of the length alone would not
  // do.
  for (const char* bad :
       {"", "00112233-4455-6677-8899-aabbccddeef", "00112233-4455-6677-8899-aabbccddeeff0",
        "0011223344556677-8899-aabbccddeeff-", "g0112233-4455-6677-8899-aabbccddeeff",
        "00112233-4455-6677-8899+aabbccddeeff", "{0112233-4455-6677-8899-aabbccddee}",
        "00112233-4455-6677-889-9aabbccddeeff"}) {
    UUID u;
    // Starts from a random value, so that a parser storing fields before it meets the bad
    // character would be caught.
    UuidCreate(&u);
    const UUID before = u;
    EXPECT_EQ(UuidFromString(bad, &u), RPC_S_INVALID_STRING_UUID) << bad;
    EXPECT_EQ(UuidCompare(&u, &before, nullptr), 0) << bad;
  }
}

TEST(Uuid, CompareByFieldsAndNil) {
  UUID nil, a, b;
  UuidCreateNil(&nil);
  uint32_t status = 1;
  EXPECT_TRUE(UuidIsNil(&nil, &status));
  EXPECT_EQ(status, RPC_S_OK);
  // A null pointer counts as the nil UUID, and the status may be left out.
  EXPECT_TRUE(UuidIsNil(nullptr, nullptr));
  // A null text, unlike an empty one, is accepted and gives the nil UUID.
  UuidFromString(nullptr, &a);
  EXPECT_TRUE(UuidIsNil(&a, nullptr));
  // Data1 decides before the bytes, as a number (not by memory order).
  UuidFromString("00000100-0000-0000-0000-000000000000", &a);
  UuidFromString("000000ff-ffff-ffff-ffff-ffffffffffff", &b);
  // 0x100 is greater than 0xff, so a is greater although all later digits of b are at their
  // highest.
  EXPECT_EQ(UuidCompare(&a, &b, &status), 1);
  EXPECT_EQ(UuidCompare(&b, &a, &status), -1);
  UuidFromString("00000000-0000-0000-0000-000000000001", &a);
  EXPECT_EQ(UuidCompare(&a, nullptr, nullptr), 1);
  EXPECT_EQ(UuidCompare(nullptr, &nil, nullptr), 0);
  EXPECT_FALSE(UuidIsNil(&a, nullptr));
}
