// Status mapping, message texts and the state-change record's text form.
#include <gtest/gtest.h>

#include <string>

#include "qdgl_exc.h"
#include "qdgl_input.h"
#include "qdgl_output.h"
#include "wygb.h"

namespace {

using wide = wygb_state_changed::wide;

// The cast relies on char16_t and unsigned short having the same width, and the length is passed
// along with the pointer.
wide w(const std::u16string& s) {
  return wide(reinterpret_cast<const unsigned short*>(s.c_str()), static_cast<unsigned>(s.size()));
}

// Keeps the low byte of each unit and stops at the first zero. That undoes the byte-by-byte
// widening in error_message, but would lose text above 0xFF.
std::string narrow(const wide& s) {
  std::string r;
  for (const unsigned short* p = s; *p; ++p) r.push_back(static_cast<char>(*p));
  return r;
}

// Uses EXPECT because ASSERT needs a void function, so a failed write is recorded and the text
// written so far is still compared.
std::string text_of(const wygb_state_changed& r) {
  qdgl_ntarray_of<char, 0> out;
  qdgl_output_str stream(out);
  EXPECT_EQ(0, r.stream_out(stream));
  stream.flush();
  return std::string(static_cast<const char*>(out));
}

TEST(WygbRcMap, TableRuleAndPassThrough) {
  // 0x20000003 and 0x20650001 have no row in the table but carry the failure bit, so they give 31.
  // 5045 and 0x80000051 have neither and come back unchanged.
  const struct {
    uint32_t in, out;
  } cases[] = {
      {0, 0},           {0x20000000u, 87},  {0x20000001u, 8},          {0x20000002u, 1460},
      {0x20000004u, 31}, {0x20650000u, 22}, {0x20660000u, 31},         {0x20660001u, 31},
      {0x206A0002u, 12}, {0x206E0000u, 6},  {0x206E0001u, 31},         {0x20000003u, 31},
      {0x20650001u, 31}, {5045, 5045},      {0x80000051u, 0x80000051u},
  };
  for (const auto& c : cases) EXPECT_EQ(c.out, wygb_rc_map(c.in)) << std::hex << c.in;
}

TEST(WygbErrorMessage, SystemTextWithLineEndOrEmpty) {
  EXPECT_EQ("The system cannot find the file specified.\r\n", narrow(error_message(2)));
  EXPECT_EQ("", narrow(error_message(987654)));
  // This code needs more than 32 bits and must be refused before the lookup, since a cast alone
  // would cut it to 0xFFFFFFFF.
  EXPECT_EQ("", narrow(error_message(0x1FFFFFFFFul)));
}

TEST(WygbStateChanged, DefaultRecordText) {
  EXPECT_EQ("0  \"\"  \"\"  -1  1  ", text_of(wygb_state_changed()));
}

TEST(WygbStateChanged, ReadsBackWhatItWrote) {
  // The records cover what the text form could lose: quotes inside a string, characters beyond
  // Latin-1, an empty name, a negative state and a type without an enumerator.
  const wygb_state_changed records[] = {
      wygb_state_changed(wygb_state_changed::Group, w(u"U-1"), w(u"N"), 2),
      wygb_state_changed(wygb_state_changed::Node, w(u"say \"hi\""), w(u"n\u00e4me \u65e5"), 0,
                         wygb_state_changed::ClusterServiceStores),
      wygb_state_changed(static_cast<wygb_state_changed::ObjectType>(7), w(u"x"), w(u""), -5),
  };
  for (const wygb_state_changed& r : records) {
    const std::string text = text_of(r);
    qdgl_input_str in(text.c_str());
    const wygb_state_changed back(in);
    // Each field is compared on its own, because the record's operator== looks at the UUID alone
    // and would miss a lost name or state.
    EXPECT_EQ(r.getObjectType(), back.getObjectType()) << text;
    EXPECT_TRUE(r.getObjectUUID() == back.getObjectUUID()) << text;
    EXPECT_TRUE(r.getObjectName() == back.getObjectName()) << text;
    EXPECT_EQ(r.getState(), back.getState()) << text;
    EXPECT_EQ(r.doesWYQDUpdateRegistry(), back.doesWYQDUpdateRegistry()) << text;
  }
  EXPECT_EQ("1  \"U-1\"  \"N\"  2  1  ", text_of(records[0]));
}

TEST(WygbStateChanged, CutRecordFailsWithGeneralFailure) {
  // The first text ends before the state, the second has no field at all, and the third holds a
  // number where the UUID string belongs.
  for (const char* text : {"1  \"U\"  \"N\"  ", "", "1  2  \"N\"  3  1  "}) {
    qdgl_input_str in(text);
    try {
      wygb_state_changed r(in);
      ADD_FAILURE() << "read " << text;
    } catch (const exc_t& e) {
      EXPECT_EQ(0x20000004u, e.code) << text;
    }
  }
}

// a and b differ in type, name and state yet are equal through UUID "A". c differs from a only in
// its UUID, and "A" sorts before the longer "AB".
TEST(WygbStateChanged, ComparesByUuidOnly) {
  wygb_state_changed a(wygb_state_changed::Resource, w(u"A"), w(u"one"), 1);
  wygb_state_changed b(wygb_state_changed::Group, w(u"A"), w(u"two"), 2);
  wygb_state_changed c(wygb_state_changed::Resource, w(u"AB"), w(u"one"), 1);
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a != b);
  EXPECT_TRUE(a < c);
  EXPECT_TRUE(c > a);
  EXPECT_FALSE(a < b);
  EXPECT_FALSE(a.doesWYQDUpdateRegistry());
  a.setWYQDUpdateRegistry();
  EXPECT_TRUE(a.doesWYQDUpdateRegistry());
}

}  // namespace
