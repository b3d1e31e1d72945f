// The one table of requests: every row's name and code unique and found
// both ways; the registry family's typed writes give back what was
// written, and their bytes are those of the hand-written statements that
// both ends used before the types (so a peer of either build agrees).
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "qdgl_input.h"
#include "qdgl_output.h"
#include "qdgl_value.h"
#include "wyqd_ha_command.h"
#include "wyqd_registry_requests.h"

namespace {

class text_sink : public qdgl_output_imp {
 public:
  std::string text;

 private:
  void really_put_char(char c) override { text += c; }
};

class text_source : public qdgl_input_imp {
 public:
  explicit text_source(const std::string& text) : text_(text) {}

 private:
  char really_get_char() override { return at_ < text_.size() ? text_[at_++] : end_of_input(0); }
  std::string text_;
  size_t at_ = 0;
};

// The UTF-16 text value of w, as the library wrote it by hand.
qdgl_value uni(const std::wstring& w) {
  return qdgl_value(qdgl_ntarray_of<unsigned short, 0>(wyqd_utf16(w.c_str()).c_str()));
}
qdgl_value bin(const std::vector<unsigned char>& b) {
  return qdgl_value(qdgl_refcounted_vector_of<unsigned char>(b.data(), static_cast<int>(b.size())));
}

template <class Request>
std::string typed(const Request& r) {
  text_sink out;
  wyqd_request_write(out, r);
  out.flush();
  return out.text;
}

template <class Write>
std::string by_hand(Write write) {
  text_sink out;
  write(out);
  out.flush();
  return out.text;
}

template <class Request>
Request read_back(const std::string& text) {
  text_source in(text);
  return wyqd_request_read<Request>(in);
}

const std::wstring kPath = L"Tallowmere\\Property\\Gr\u00fcn \U0001F600";
const std::vector<unsigned char> kBytes = {0, 1, 2, 0xFF, '"', '\\', 0x80};

TEST(WyqdRequests, EveryRowHasOneNameAndOneCodeFoundBothWays) {
  unsigned count = 0;
  const wyqd_request_row* rows = wyqd_request_rows(&count);
  std::set<std::string> names;
  std::set<int> codes;
  for (unsigned i = 0; i < count; ++i) {
    const wyqd_request_row& r = rows[i];
    EXPECT_TRUE(names.insert(r.name).second) << r.name;
    EXPECT_TRUE(codes.insert(r.code).second) << r.name;
    EXPECT_EQ(wyqd_command_code(r.name), r.code) << r.name;
    ASSERT_NE(wyqd_command_name(r.code), nullptr) << r.name;
    EXPECT_STREQ(wyqd_command_name(r.code), r.name);
    EXPECT_LE(wyqd_family_of(r.code), WYQD_FAMILY_COMM) << r.name;
  }
  EXPECT_GE(names.size(), 100u);
  // The prefixes a user may write, and what is no request.
  EXPECT_EQ(wyqd_command_code("WYQD_CMD_CLUSTER_REG_SET_VALUE"), 0x1020000);
  EXPECT_EQ(wyqd_command_code("WY_INTERNALSYNCCONFIG"), 0x1000004);
  EXPECT_EQ(wyqd_command_code("INTERNALSYNCCONFIG"), WY_INTERNALSYNCCONFIG);
  EXPECT_EQ(wyqd_command_code("cluster_reg_set_value"), -1);
  EXPECT_EQ(wyqd_command_code(""), -1);
  EXPECT_EQ(wyqd_command_code(nullptr), -1);
  EXPECT_EQ(wyqd_command_name(0x10FFFF), nullptr);
}

TEST(WyqdRequests, RegistryWritesRoundTripWithTheBytesOfTheHandWrittenForm) {
  {
    const wyqd_reg_set_value r{kPath, 0x20019, L"Name\u00e9", 3, kBytes};
    const std::string text = typed(r);
    EXPECT_EQ(text, by_hand([&](qdgl_output& o) {
                o << uni(kPath) << 0x20019 << uni(L"Name\u00e9") << 3 << bin(kBytes);
              }));
    const auto back = read_back<wyqd_reg_set_value>(text);
    EXPECT_EQ(back.path, kPath);
    EXPECT_EQ(back.access, 0x20019);
    EXPECT_EQ(back.name, L"Name\u00e9");
    EXPECT_EQ(back.type, 3);
    EXPECT_EQ(back.data, kBytes);
  }
  {
    // An empty value: a BIN of no bytes, not a missing one.
    const wyqd_reg_set_value r{L"", 1, L"", 4, {}};
    const auto back = read_back<wyqd_reg_set_value>(typed(r));
    EXPECT_TRUE(back.data.empty());
    EXPECT_EQ(back.type, 4);
  }
  for (const bool with_sd : {false, true}) {
    const std::vector<unsigned char> sd = with_sd ? kBytes : std::vector<unsigned char>();
    const wyqd_reg_create_key r{kPath, 2, L"Sub", 1, 0xF003F, static_cast<int>(sd.size()), sd};
    const std::string text = typed(r);
    EXPECT_EQ(text, by_hand([&](qdgl_output& o) {
                o << uni(kPath) << 2 << uni(L"Sub") << 1 << 0xF003F;
                if (with_sd)
                  o << static_cast<int>(sd.size()) << bin(sd);
                else
                  o << 0;
              }))
        << with_sd;
    const auto back =
        read_back<wyqd_reg_create_key>(text + by_hand([](qdgl_output& o) { o << 99; }));
    EXPECT_EQ(back.subkey, L"Sub");
    EXPECT_EQ(back.desired, 0xF003F);
    EXPECT_EQ(back.sd_size, static_cast<int>(sd.size()));
    EXPECT_EQ(back.sd, sd);  // without one, the value after it is not taken
  }
  {
    const wyqd_reg_delete_key r{kPath, 7, L"Gone"};
    EXPECT_EQ(typed(r), by_hand([&](qdgl_output& o) { o << uni(kPath) << 7 << uni(L"Gone"); }));
    EXPECT_EQ(read_back<wyqd_reg_delete_key>(typed(r)).subkey, L"Gone");
  }
  {
    const wyqd_reg_delete_value r{kPath, 7, L"Value"};
    EXPECT_EQ(typed(r), by_hand([&](qdgl_output& o) { o << uni(kPath) << 7 << uni(L"Value"); }));
    EXPECT_EQ(read_back<wyqd_reg_delete_value>(typed(r)).name, L"Value");
  }
  {
    const wyqd_reg_set_key_security r{kPath, 7, 4, kBytes};
    EXPECT_EQ(typed(r), by_hand([&](qdgl_output& o) { o << uni(kPath) << 7 << 4 << bin(kBytes); }));
    const auto back = read_back<wyqd_reg_set_key_security>(typed(r));
    EXPECT_EQ(back.information, 4);
    EXPECT_EQ(back.sd, kBytes);
  }
}

TEST(WyqdRequests, AValueOfAnotherKindIsRefusedAsBefore) {
  // A text where the access INT belongs, and an INT where the BIN belongs.
  const std::string wrong_access = by_hand([](qdgl_output& o) { o << uni(L"a") << uni(L"b"); });
  EXPECT_ANY_THROW(read_back<wyqd_reg_delete_key>(wrong_access));
  const std::string wrong_data =
      by_hand([](qdgl_output& o) { o << uni(L"a") << 1 << uni(L"n") << 1 << 5; });
  EXPECT_ANY_THROW(read_back<wyqd_reg_set_value>(wrong_data));
  // A request cut short.
  EXPECT_ANY_THROW(read_back<wyqd_reg_set_value>(by_hand([](qdgl_output& o) { o << uni(L"a"); })));
}

}  // namespace
