// Group names (cut, defaulted, checked against the code level), group
// attributes (packed both ways, compared), state values and provider messages
// (cut and defaulted).
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "CodeLevel.h"
#include "SGroupAttributes.h"
#include "SGroupName.h"
#include "SProviderMessage.h"
#include "SStateValue.h"
#include "gtest/gtest.h"
#include "trace_capture.h"

namespace {

// Builds the string from the stored length, not up to the first NUL, so a value such as "a\0b"
// comes back as all three bytes and can be compared exactly.
std::string Text(const STSuppNames& s) {
  return std::string(reinterpret_cast<const char*>(s.Data()), s.Length());
}

// Sets the daemon's code level for one test.
struct ScopedCodeLevel {
  // The member initialiser runs before the constructor body, so this holds the old level before
  // gCodeLevel changes. The destructor puts it back at the end of the scope, so a test can set
  // several levels in separate blocks.
  ECodeLevel saved = gCodeLevel.Level();
  explicit ScopedCodeLevel(ECodeLevel level) { gCodeLevel = level; }
  ~ScopedCodeLevel() { gCodeLevel = saved; }
};

TEST(SGroupName, BuiltFromFieldsAndTexts) {
  std::string field32 = std::string("abc") + std::string(29, '\0');
  // The length 3 is needed: built from the bare literal, the string would end at the first NUL and
  // hold only "a". With 29 NULs added, the field is 32 bytes, and only the trailing ones may be
  // dropped.
  std::string innerNul = std::string("a\0b", 3) + std::string(29, '\0');
  std::string seventy(70, 'x');
  std::string zeros(32, '\0');
  struct Case {
    const char* what;
    SGroupName name;
    std::string expected;
  } cases[] = {
      {"default", SGroupName(), "NoTgIvEn$"},
      {"field with trailing NULs", SGroupName(field32.data(), 32), "abc"},
      {"NUL inside stays", SGroupName(innerNul.data(), 32), std::string("a\0b", 3)},
      {"field all NUL", SGroupName(zeros.data(), 32), "NoTgIvEn$"},
      {"null buffer", SGroupName(static_cast<const void*>(nullptr), 32), "NoTgIvEn$"},
      {"size 0", SGroupName(field32.data(), 0), "NoTgIvEn$"},
      {"null text", SGroupName(static_cast<const char*>(nullptr)), "NoTgIvEn$"},
      {"empty text", SGroupName(""), "NoTgIvEn$"},
      {"70-byte text", SGroupName(seventy.c_str()), std::string(64, 'x')},
      {"70-byte field", SGroupName(seventy.data(), 70), std::string(64, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Text(c.name), c.expected);
    // A name counts as not given exactly when it holds the default text; in this table that covers
    // the null, empty, zero-size and all-NUL inputs.
    EXPECT_EQ(c.name.IsNotGiven(), c.expected == "NoTgIvEn$" ? TRUE : FALSE);
    EXPECT_EQ(c.name.MinLength(), 1u);
    EXPECT_EQ(c.name.MaxLength(), 64u);
  }
}

TEST(SGroupName, TextComparisonsCutTheTextFirst) {
  std::string seventy(70, 'x');
  SGroupName longName(seventy.c_str());
  // Comparing with plain text cuts the text to 64 bytes first, just as the constructor did, so the
  // 70-byte original still equals the name made from it.
  EXPECT_EQ(longName == seventy.c_str(), TRUE);
  EXPECT_EQ(longName != seventy.c_str(), FALSE);
  EXPECT_EQ(longName.Compare(seventy.c_str()), 0);
  // The base comparison is exact: 64 bytes against 70.
  STSuppNames exact(seventy.c_str());
  // An STSuppNames argument selects the uncut comparison. The 64 bytes are a prefix of the 70, so
  // the shorter value sorts first and Compare gives -1.
  EXPECT_EQ(longName == exact, FALSE);
  EXPECT_EQ(longName.Compare(exact), -1);

  // A prefix sorts before the longer text. The last row needs unsigned bytes: 0x80 is 128 and
  // above 0x7f, 127, while as a signed char it would be -128 and sort below.
  struct Case {
    const char* name;
    const char* text;
    int expected;
  } cases[] = {
      {"abc", "abcd", -1}, {"abcd", "abc", 1}, {"abc", "abd", -1},
      {"abd", "abc", 1},   {"abc", "abc", 0},  {"\x80", "\x7f", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " vs " + c.text);
    SGroupName n(c.name);
    EXPECT_EQ(n.Compare(c.text), c.expected);
    EXPECT_EQ(n == c.text, c.expected == 0 ? TRUE : FALSE);
    EXPECT_EQ(n != c.text, c.expected == 0 ? FALSE : TRUE);
  }
}

TEST(SGroupName, LengthIsValidAgainstTheCodeLevel) {
  // The two lengths sit on either side of the 16-byte limit that applies at kFernhollow but not at
  // kAshmere. The default name has 9 characters and so passes at both levels.
  SGroupName sixteen(std::string(16, 'a').c_str()), seventeen(std::string(17, 'a').c_str());
  SGroupName notGiven;
  {
    ScopedCodeLevel level(kAshmere);
    EXPECT_EQ(seventeen.LengthIsValid(), TRUE);
    EXPECT_EQ(sixteen.LengthIsValid(), TRUE);
    EXPECT_EQ(notGiven.LengthIsValid(), TRUE);
  }
  {
    ScopedCodeLevel level(kFernhollow);
    EXPECT_EQ(seventeen.LengthIsValid(), FALSE);
    EXPECT_EQ(sixteen.LengthIsValid(), TRUE);
    EXPECT_EQ(notGiven.LengthIsValid(), TRUE);
  }
}

TEST(SGroupName, AssignmentKeepsOrResetsTheBounds) {
  SGroupName a("alpha");
  // Going through a reference makes source and target the same object, so an assignment that
  // cleared its target before copying would lose "alpha".
  SGroupName& self = a;
  a = self;
  EXPECT_EQ(Text(a), "alpha");
  SGroupName b("beta");
  b = a;
  EXPECT_EQ(Text(b), "alpha");
  // The copy has a buffer of its own, so the later assignments to b cannot reach the bytes of a.
  EXPECT_NE(b.Data(), a.Data());
  b = "";
  EXPECT_EQ(b.IsNotGiven(), TRUE);
  // The temporary string lives until the end of this statement, so its pointer is valid during the
  // assignment; the name has to keep its own copy of the 64 bytes that remain.
  b = std::string(70, 'y').c_str();
  EXPECT_EQ(b.Length(), 64u);
}

TEST(SGroupName, PrintsItsBoundsAndValue) {
  TraceCapture capture(TRACE_FYI);
  gTraceStream << TRACE_FYI << SGroupName("grp");
  EXPECT_NE(capture.text().find("SGroupName: (min/max)length: (1/64)3 value: \ngrp\n"),
            std::string::npos)
      << capture.text();
}

TEST(SGroupName, CountedInItsOwnAndTheBasePair) {
  // The counts are running totals, so the test takes them beforehand and compares differences;
  // objects made by earlier tests then do not matter.
  SuppCountPair names = SuppCounted<SGroupName>::Counts();
  SuppCountPair strings = SuppCounted<STSuppNames>::Counts();
  { SGroupName a("x"), b(a); }
  // One object is built from text and one by copying, and both must be counted. Both are destroyed
  // at the end of their block, before these lines read the totals.
  EXPECT_EQ(SuppCounted<SGroupName>::Counts().constructed - names.constructed, 2u);
  EXPECT_EQ(SuppCounted<SGroupName>::Counts().destructed - names.destructed, 2u);
  // Each SGroupName also counts as an STSuppNames, so the base pair moves by the same two.
  EXPECT_EQ(SuppCounted<STSuppNames>::Counts().constructed - strings.constructed, 2u);
  EXPECT_EQ(SuppCounted<STSuppNames>::Counts().destructed - strings.destructed, 2u);
}

// A 32-byte client name field.
std::string Field(const std::string& name) {
  // A shorter name is padded with NULs and a longer one is cut at 32. A name of exactly 32 bytes
  // has no terminator inside the field, so readers must go by the size.
  std::string f(32, '\0');
  std::memcpy(f.data(), name.data(), std::min<size_t>(name.size(), 32));
  return f;
}

// An empty source gives an all-NUL field, which the attributes take as having no source group. The
// two local fields end with this call, so the result must hold its own copies of the names.
SGroupAttributes Attributes(const char* name, const char* source, int16_t reflectionPhases = 1,
                            uint16_t reflectionTimeLimit = 20, int16_t version = 1,
                            int16_t size = 148, int16_t clientVersion = 3) {
  std::string g = Field(name), s = Field(source);
  return SGroupAttributes(3, 2, reflectionPhases, 1, 3, 10, reflectionTimeLimit, g.data(), s.data(),
                          version, size, clientVersion);
}

TEST(SGroupAttributes, PackedTo148BytesAndReadBack) {
  SGroupAttributes a = Attributes("group", "");
  EXPECT_EQ(a.hasSourceGroup, FALSE);
  EXPECT_EQ(a.PackedSize(), 148);
  // The 0xEE fill shows which bytes Pack writes: padding inside the record must become 0, while
  // byte 148, just past the end, must stay 0xEE.
  alignas(4) unsigned char buf[160];
  std::memset(buf, 0xEE, sizeof buf);
  char* end = a.Pack(buf);
  EXPECT_EQ(end, reinterpret_cast<char*>(buf) + 148);
  // Ten 16-bit numbers, low byte first: version 1, size 148, client version 3, then the settings
  // in constructor order. With two 64-byte names this makes 20 + 2 * 64 = 148.
  const unsigned char head[20] = {1, 0, 148, 0, 3, 0, 3, 0, 2, 0, 1, 0, 1, 0, 3, 0, 10, 0, 20, 0};
  EXPECT_EQ(std::memcmp(buf, head, 20), 0);
  EXPECT_EQ(std::memcmp(buf + 20, "group", 5), 0);
  for (int i = 25; i < 84; ++i) EXPECT_EQ(buf[i], 0) << "byte " << i;
  // A missing source group is packed as the default name, not as blanks. Reading it back must
  // recognise that text and leave hasSourceGroup FALSE.
  EXPECT_EQ(std::memcmp(buf + 84, "NoTgIvEn$", 9), 0);
  for (int i = 93; i < 148; ++i) EXPECT_EQ(buf[i], 0) << "byte " << i;
  EXPECT_EQ(buf[148], 0xEE);

  SGroupAttributes back(buf, 2);
  EXPECT_EQ(back == a, TRUE);
  EXPECT_EQ(Text(back.groupName), "group");
  EXPECT_EQ(back.sourceGroupName.IsNotGiven(), TRUE);
  EXPECT_EQ(back.hasSourceGroup, FALSE);
  EXPECT_EQ(back.version, 1);
  EXPECT_EQ(back.size, 148);
  EXPECT_EQ(back.membershipTimeLimit, 10);
  EXPECT_EQ(back.reflectionTimeLimit, 20);
}

TEST(SGroupAttributes, PackRoundsTheEndUpToAMultipleOfFour) {
  SGroupAttributes a = Attributes("g", "src");
  alignas(4) unsigned char buf[160];
  // The rounding applies to the end address, not to the record length: starting at offset 2 the
  // record ends at 150, which goes up to 152, that is 2 + 150.
  EXPECT_EQ(a.Pack(buf + 2), reinterpret_cast<char*>(buf) + 2 + 150);
  SGroupAttributes back(buf + 2, 0);
  EXPECT_EQ(back == a, TRUE);
  EXPECT_EQ(back.hasSourceGroup, TRUE);
  EXPECT_EQ(Text(back.sourceGroupName), "src");
}

TEST(SGroupAttributes, Level1RecordHas16ByteNames) {
  unsigned char rec[148];
  std::memset(rec, 0, sizeof rec);
  // The same head layout with size 52, which is 20 + 2 * 16: the group name starts at byte 20 and
  // the source name at byte 36.
  const unsigned char head[20] = {7, 0, 52, 0, 3, 0, 1, 0, 1, 0, 2, 0, 3, 0, 0, 0, 5, 0, 6, 0};
  std::memcpy(rec, head, 20);
  // This name fills its 16 bytes without a NUL, so a reader that looked for a terminator would run
  // on into "src".
  std::memcpy(rec + 20, "sixteen-byte-nam", 16);
  std::memcpy(rec + 36, "src", 3);
  std::memset(rec + 52, 'z', sizeof rec - 52);  // beyond the record: never read
  // The second argument selects the layout: 1 reads 16-byte names, while the 0 and 2 used in the
  // tests above read 64-byte names.
  SGroupAttributes a(rec, 1);
  EXPECT_EQ(Text(a.groupName), "sixteen-byte-nam");
  EXPECT_EQ(Text(a.sourceGroupName), "src");
  EXPECT_EQ(a.hasSourceGroup, TRUE);
  EXPECT_EQ(a.version, 7);
  EXPECT_EQ(a.size, 52);
  EXPECT_EQ(a.clientVersion, 3);
  EXPECT_EQ(a.defaultVote, 3);
  EXPECT_EQ(a.mergeControl, 0);
  EXPECT_EQ(a.reflectionTimeLimit, 6);
}

TEST(SGroupAttributes, EqualityIgnoresVersionSizeAndUnusedReflectionFields) {
  // The reflection phases and time limit count only when there is a source group, so the same kind
  // of difference is equal in the second row and unequal in the two after it.
  struct Case {
    const char* what;
    SGroupAttributes a, b;
    Boolean equal;
  } cases[] = {
      {"version and size", Attributes("g", "", 1, 20, 1, 148), Attributes("g", "", 1, 20, 9, 52),
       TRUE},
      {"reflection fields without source", Attributes("g", "", 1, 20), Attributes("g", "", 2, 99),
       TRUE},
      {"reflection phases with source", Attributes("g", "s", 1, 20), Attributes("g", "s", 2, 20),
       FALSE},
      {"reflection time with source", Attributes("g", "s", 1, 20), Attributes("g", "s", 1, 21),
       FALSE},
      {"source name", Attributes("g", "s"), Attributes("g", "t"), FALSE},
      {"source present", Attributes("g", "s"), Attributes("g", ""), FALSE},
      {"client version", Attributes("g", "", 1, 20, 1, 148, 3),
       Attributes("g", "", 1, 20, 1, 148, 4), FALSE},
      {"group name", Attributes("g", ""), Attributes("h", ""), FALSE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.a == c.b, c.equal);
    // Checked in both directions, so that equality cannot depend on which side is asked.
    EXPECT_EQ(c.b == c.a, c.equal);
    EXPECT_EQ(c.a == c.a, TRUE);
  }
  std::string g = Field("g");
  // Raises one setting at a time above the values Attributes uses, for example a membership time
  // limit of 11 against 10, so a field left out of the comparison shows up under its own index.
  for (int field = 0; field < 5; ++field) {
    int16_t v[5] = {3, 2, 1, 3, 10};
    v[field] = static_cast<int16_t>(v[field] + 1);
    SGroupAttributes other(v[0], v[1], 1, v[2], v[3], static_cast<uint16_t>(v[4]), 20, g.data(),
                           nullptr, 1, 148, 3);
    EXPECT_EQ(other == Attributes("g", ""), FALSE) << "field " << field;
  }
}

TEST(SGroupAttributes, NamesCopiesAndValidity) {
  SGroupAttributes a = Attributes(std::string(17, 'n').c_str(), "src");
  // The caller owns the returned copy, so the unique_ptr deletes it.
  std::unique_ptr<SGroupName> copy(a.CopyGroupName());
  EXPECT_EQ(*copy == a.groupName, TRUE);
  SGroupName out("untouched");
  EXPECT_EQ(a.GetSourceGroupName(out), TRUE);
  EXPECT_EQ(Text(out), "src");
  SGroupName keep("untouched");
  // Without a source group the call returns FALSE and leaves the output name alone, so callers
  // must check the result before using it.
  EXPECT_EQ(Attributes("g", "").GetSourceGroupName(keep), FALSE);
  EXPECT_EQ(Text(keep), "untouched");
  {
    ScopedCodeLevel level(kFernhollow);
    // The 17-byte group name alone makes the pair invalid here, as "src" is well under 16 bytes.
    EXPECT_EQ(a.NamesAreValid(), FALSE);
    EXPECT_EQ(Attributes("g", "src").NamesAreValid(), TRUE);
  }
  ScopedCodeLevel level(kAshmere);
  EXPECT_EQ(a.NamesAreValid(), TRUE);
}

TEST(SGroupAttributes, LogsANamelessGroupAndPrintsItsTexts) {
  TraceCapture capture(TRACE_ERROR | TRACE_DEBUG);
  // The constructor itself writes the traces, so the capture has to exist first. Reflection phases
  // of 7 has no text of its own and must print as unknown.
  SGroupAttributes a(2, 1, 7, 2, 1, 10, 20, nullptr, nullptr, 1, 148, 3);
  std::string text = capture.text();
  EXPECT_NE(text.find("Constructing group attributes without a name."), std::string::npos);
  for (const char* s :
       {"Constructed: Group attributes[{group name:  value: \nNoTgIvEn$\n",
        "}\n batching[Batch leaves] membership phases[1 phase] reflection phases[?? unknown "
        "number of phases ??]\ndefault vote[Continue] merge control[Larger]\nmembership time "
        "limit[10] reflection time limit[20]\n",
        "client version[3] version[1] size[148]\n"}) {
    EXPECT_NE(text.find(s), std::string::npos) << s << "\n---\n" << text;
  }
  // With no source group, even the label is left out of the output.
  EXPECT_EQ(text.find("source group name"), std::string::npos);
}

TEST(SStateValue, DefaultedAndCut) {
  std::string big(300, 's');
  // An empty state value becomes four zero bytes, since the minimum length is 1. Text input ends
  // at its first NUL, while input with a count keeps NULs inside; both are cut at 256.
  struct Case {
    const char* what;
    SStateValue value;
    std::string expected;
  } cases[] = {
      {"default", SStateValue(), std::string(4, '\0')},
      {"0 bytes", SStateValue("xyz", 0), std::string(4, '\0')},
      {"null text", SStateValue(static_cast<const char*>(nullptr)), std::string(4, '\0')},
      {"empty text", SStateValue(""), std::string(4, '\0')},
      {"300 bytes", SStateValue(big.data(), 300), std::string(256, 's')},
      {"300-byte text", SStateValue(big.c_str()), std::string(256, 's')},
      {"bytes with NUL", SStateValue("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Text(c.value), c.expected);
    EXPECT_EQ(c.value.MinLength(), 1);
    EXPECT_EQ(c.value.MaxLength(), 256);
  }
  SStateValue v("abc"), w(v);
  SStateValue& self = v;
  v = self;
  EXPECT_EQ(Text(v), "abc");
  EXPECT_EQ(Text(w), "abc");
  // Assigning empty text brings back the four-byte default instead of leaving a value of length 0.
  w = "";
  EXPECT_EQ(Text(w), std::string(4, '\0'));
  w = v;
  EXPECT_EQ(Text(w), "abc");
}

TEST(SProviderMessage, EmptyAllowedAndCut) {
  std::string big(5000, 'm');
  // Unlike names and state values, a message may be empty, so null text and 0 bytes give length 0
  // with no default put in. Longer input is cut at 2048.
  struct Case {
    const char* what;
    SProviderMessage message;
    std::string expected;
  } cases[] = {
      {"0 bytes", SProviderMessage("xyz", 0), ""},
      {"null text", SProviderMessage(static_cast<const char*>(nullptr)), ""},
      {"5000 bytes", SProviderMessage(big.data(), 5000), std::string(2048, 'm')},
      {"5000-byte text", SProviderMessage(big.c_str()), std::string(2048, 'm')},
      {"bytes with NUL", SProviderMessage("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Text(c.message), c.expected);
    EXPECT_EQ(c.message.MaxLength(), 2048);
  }
  SProviderMessage m("hello"), n(m);
  SProviderMessage& self = m;
  m = self;
  EXPECT_EQ(Text(m), "hello");
  EXPECT_EQ(Text(n), "hello");
  // Assignment applies the same cut as construction: 5000 bytes become 2048.
  n = big.c_str();
  EXPECT_EQ(n.Length(), 2048u);
}

TEST(StateValueAndProviderMessage, PrintTheirBoundsAndBytes) {
  TraceCapture capture(TRACE_FYI);
  gTraceStream << TRACE_FYI << SStateValue();
  // The three bytes print as 0x686901 and then as "hi."; the unprintable 0x01 shows as a dot, as
  // do the four zero bytes of the default state value.
  gTraceStream << TRACE_FYI << SProviderMessage("hi\x01", 3);
  std::string text = capture.text();
  // Each printer writes two lines: the header with the hexadecimal groups,
  // then the characters.
  for (const char* s : {"Group state value: [min/max lengths (1/256)] actual length[4]  value:\n"
                        "0x00000000 \n",
                        ": ....\n",
                        "Provider message: [max length (2048)] actual length[3]  value:\n"
                        "0x686901 \n",
                        ": hi.\n"}) {
    EXPECT_NE(text.find(s), std::string::npos) << s << "\n---\n" << text;
  }
}

TEST(StateValueAndProviderMessage, CountedInTheirOwnPairs) {
  SuppCountPair values = SuppCounted<SStateValue>::Counts();
  SuppCountPair messages = SuppCounted<SProviderMessage>::Counts();
  {
    // One object of each type is built directly and one by copying, so each pair must rise by two
    // on both sides once the block ends.
    SStateValue a, b(a);
    SProviderMessage m("x"), n(m);
  }
  EXPECT_EQ(SuppCounted<SStateValue>::Counts().constructed - values.constructed, 2u);
  EXPECT_EQ(SuppCounted<SStateValue>::Counts().destructed - values.destructed, 2u);
  EXPECT_EQ(SuppCounted<SProviderMessage>::Counts().constructed - messages.constructed, 2u);
  EXPECT_EQ(SuppCounted<SProviderMessage>::Counts().destructed - messages.destructed, 2u);
}

}  // namespace
