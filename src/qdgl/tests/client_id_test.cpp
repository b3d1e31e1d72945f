// Client identity and the system's error texts (compatibility build).
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qdgl_client_id.h"
#include "qdgl_client_id_internal.h"
#include "qdgl_input.h"
#include "qdgl_output.h"

namespace {

using uni = std::basic_string<unsigned short>;

// Widens each byte to one 16-bit unit. Going through unsigned char keeps a byte such as 0xE9 at
// 0x00E9; a signed char would become 0xFFE9.
uni u(const char* s) {
  uni r;
  for (; *s; ++s) r.push_back(static_cast<unsigned char>(*s));
  return r;
}

TEST(ClientId, EqualityAndOrder) {
  // b differs from a only in the connection number, c only in the last character of the UUID.
  const qdgl_client_id a(u("0123"), 1), b(u("0123"), 2), c(u("0124"), 1);
  EXPECT_FALSE(a == b);
  EXPECT_TRUE(qdgl_client_id() == qdgl_client_id());
  EXPECT_TRUE(a == qdgl_client_id(a));
  // A strict weak order by (UUID, connection): irreflexive, asymmetric.
  EXPECT_FALSE(a < a);
  EXPECT_TRUE(a < b);
  EXPECT_FALSE(b < a);
  // The UUID decides first, so b comes before c although its connection number is higher.
  EXPECT_TRUE(b < c);
  EXPECT_FALSE(c < a);
  // The last entry repeats the key a. A map keeps the first entry for a key, so 3 remain and a
  // still has 1.
  std::map<qdgl_client_id, int> m{{a, 1}, {b, 2}, {c, 3}, {a, 4}};
  EXPECT_EQ(m.size(), 3u);
  EXPECT_EQ(m[a], 1);
}

TEST(ClientId, WriteAndReadBack) {
  // Covers an empty UUID, a negative connection number and the generated process identity.
  const qdgl_client_id cases[] = {qdgl_client_id(), qdgl_client_id(u("abc-def"), 7),
                                  qdgl_client_id(u("x"), -12), qdgl_client_id::getClientID()};
  for (const qdgl_client_id& id : cases) {
    qdgl_ntarray_of<char, 0> text;
    qdgl_output_str out(text);
    ASSERT_EQ(id.stream_out(out), 0);
    qdgl_input_str in(text);
    const qdgl_client_id back(in);
    EXPECT_TRUE(back == id) << static_cast<const char*>(text);
  }
}

TEST(ClientId, ReadingAWrongKindThrows) {
  // The text holds plain numbers where a client identity is expected.
  qdgl_input_str in("5 5 ");
  EXPECT_ANY_THROW(qdgl_client_id{in});
}

TEST(ClientId, ProcessIdentityIsOneUuid) {
  std::vector<const qdgl_client_id*> seen(8);
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, so the vector needs no lock.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&seen, i] { seen[i] = &qdgl_client_id::getClientID(); });
  for (auto& t : threads) t.join();
  // Equal addresses show that one object serves all callers, even when several threads ask at
  // once.
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  const uni id = seen[0]->get_UUID();
  ASSERT_EQ(id.size(), 36u);
  for (size_t i = 0; i < id.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23)
      EXPECT_EQ(id[i], '-');
    else
      EXPECT_TRUE((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f'));
  }
  // No connection is ever numbered 0, because the counter goes back to 1 when it wraps.
  EXPECT_EQ(seen[0]->get_connection_id(), 0);
}

TEST(ClientId, ConnectionNumbersWrapToOne) {
  // Sets the number that the next call gives out. The counter is shared by the whole process.
  qdgl_client_id_set_counter(1);
  EXPECT_EQ(qdgl_client_id::getConnectionID(), 1);
  EXPECT_EQ(qdgl_client_id::getConnectionID(), 2);
  qdgl_client_id_set_counter(2147483646);
  EXPECT_EQ(qdgl_client_id::getConnectionID(), 2147483646);
  EXPECT_EQ(qdgl_client_id::getConnectionID(), 2147483647);
  // After the largest 32-bit int the count goes on at 1, which leaves out 0 and the negative
  // numbers.
  EXPECT_EQ(qdgl_client_id::getConnectionID(), 1);
  // Concurrent callers never get the same number.
  std::vector<std::vector<int>> got(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&got, t] {
      for (int i = 0; i < 1000; ++i) got[t].push_back(qdgl_client_id::getConnectionID());
    });
  for (auto& t : threads) t.join();
  std::set<int> all;
  for (auto& v : got) all.insert(v.begin(), v.end());
  // The set drops duplicates, so a full 4000 entries means that no number was given twice.
  EXPECT_EQ(all.size(), 4000u);
}

TEST(ErrorString, Texts) {
  // The system's text keeps its closing line break here.
  EXPECT_EQ(error_string(0), u("The operation completed successfully.\r\n"));
  // A code without a text gives an empty string, not an error.
  EXPECT_EQ(error_string(0xFFFFFFFFul), uni());
  EXPECT_EQ(qdgl_error_string_of(nullptr), uni());
  const std::string long_text(300, 'm');
  // Longer texts are cut to 259 characters.
  EXPECT_EQ(qdgl_error_string_of(long_text.c_str()).size(), 259u);
}

}  // namespace
