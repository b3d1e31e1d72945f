// The exception family and its conversions, in the build this program links.
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <typeindex>
#include <typeinfo>

#include "qdgl_exc.h"
#include "qdwin/errors.h"

namespace {

// Runs fn, which must throw an exc_t, and returns what was caught by
// reference (its dynamic type, code and text).
struct caught {
  bool thrown = false;
  // No exception has type void, so this value stands for nothing caught.
  std::type_index type = typeid(void);
  uint32_t code = 0;
  std::string text;
  // Just the pointer is kept. It stays valid after the exception is gone because the tests pass
  // string literals.
  const char* file = nullptr;
  int line = 0;
};

// Catching by reference keeps the object whole, so typeid gives the class that was really thrown
// and not exc_t. The text is copied because the exception ends with the handler. Anything not
// derived from exc_t passes through and fails the test.
template <class F>
caught catch_exc(F fn) {
  caught c;
  try {
    fn();
  } catch (const exc_t& e) {
    c.thrown = true;
    c.type = typeid(e);
    c.code = e.code;
    c.text = e.text;
    c.file = e.file;
    c.line = e.line;
  }
  return c;
}

// Silences the text that constructing an exception writes to standard error, and restores the
// earlier setting afterwards. The output test at the end relies on that, as it expects the program
// not to be quiet when it starts.
class ExcTest : public ::testing::Test {
 protected:
  void SetUp() override { was_quiet_ = exc_t::be_quiet(true); }
  void TearDown() override { exc_t::be_quiet(was_quiet_); }
  bool was_quiet_ = false;
};

// The class tree, checked at compile time.
template <class D, class B>
constexpr bool derives = std::is_base_of_v<B, D> && !std::is_same_v<B, D>;
// std::is_base_of_v also holds for a class and itself, so derives rules that case out. Handlers
// that catch a base depend on these relations.
static_assert(derives<exc_precondition_failed_t, exc_assertion_failed_t>);
static_assert(derives<exc_assertion_failed_t, exc_logic_t>);
static_assert(derives<exc_range_overflow_t, exc_out_of_range_t>);
static_assert(derives<exc_unexpected_end_of_input_t, exc_domain_underflow_t>);
static_assert(derives<exc_domain_underflow_t, exc_invalid_parameter_t>);
static_assert(derives<exc_invalid_name_t, exc_invalid_parameter_t>);
static_assert(derives<exc_state_overflow_t, exc_invalid_state_t>);
static_assert(derives<exc_invalid_token_t, exc_input_t>);
static_assert(derives<exc_not_enough_memory_t, exc_not_enough_resources_t>);
static_assert(derives<exc_not_enough_resources_t, exc_runtime_t>);
static_assert(derives<exc_timeout_t, exc_timing_t>);
static_assert(derives<exc_owner_died_t, exc_runtime_t>);
static_assert(derives<exc_permission_denied_t, exc_maybe_t>);
static_assert(derives<exc_unexpected_t, exc_t>);
static_assert(derives<exc_unmapped_t, exc_t>);
// Bases with a code of their own also take one for their subclasses.
static_assert(std::is_constructible_v<exc_invalid_state_t, const char*, int, const char*>);
static_assert(
    std::is_constructible_v<exc_invalid_state_t, const char*, int, const char*, uint32_t>);
// exc_logic_t has no code of its own, so it cannot be built without one.
static_assert(!std::is_constructible_v<exc_logic_t, const char*, int, const char*>);
// exc_timeout_t takes no code from outside, so its class and its code cannot be set apart by the
// constructor.
static_assert(!std::is_constructible_v<exc_timeout_t, const char*, int, const char*, uint32_t>);
// The subclass adds no data, so copying one into a plain exc_t loses nothing but the type.
static_assert(sizeof(exc_unmapped_t) == sizeof(exc_t));

// std::type_info cannot be copied into a table; std::type_index wraps it in a value that can be
// copied and compared.
#define TYPE(c) std::type_index(typeid(c))

TEST_F(ExcTest, ThrowQdglErrorMapsEveryOwnCode) {
  struct {
    uint32_t code;
    std::type_index type;
  } const table[] = {
      {0x20000000u, TYPE(exc_invalid_parameter_t)},
      {0x20000001u, TYPE(exc_not_enough_memory_t)},
      {0x20000002u, TYPE(exc_timeout_t)},
      {0x20030000u, TYPE(exc_assertion_failed_t)},
      {0x20030001u, TYPE(exc_precondition_failed_t)},
      {0x20030002u, TYPE(exc_postcondition_failed_t)},
      {0x20030003u, TYPE(exc_invariant_failed_t)},
      {0x20030004u, TYPE(exc_should_not_execute_t)},
      {0x20030005u, TYPE(exc_not_implemented_t)},
      {0x20030006u, TYPE(exc_out_of_range_t)},
      {0x20030007u, TYPE(exc_range_underflow_t)},
      {0x20030008u, TYPE(exc_range_overflow_t)},
      {0x20030009u, TYPE(exc_invalid_parameter_type_t)},
      {0x2003000Au, TYPE(exc_domain_underflow_t)},
      {0x2003000Bu, TYPE(exc_unexpected_end_of_input_t)},
      {0x2003000Cu, TYPE(exc_domain_overflow_t)},
      {0x2003000Du, TYPE(exc_invalid_handle_t)},
      {0x2003000Eu, TYPE(exc_invalid_address_t)},
      {0x2003000Fu, TYPE(exc_invalid_name_t)},
      {0x20030010u, TYPE(exc_invalid_token_t)},
      {0x20030011u, TYPE(exc_invalid_grammar_t)},
      {0x20030012u, TYPE(exc_invalid_state_t)},
      {0x20030013u, TYPE(exc_state_underflow_t)},
      {0x20030014u, TYPE(exc_state_overflow_t)},
      {0x20030015u, TYPE(exc_invalid_cast_t)},
      {0x20030016u, TYPE(exc_invalid_operation_t)},
      {0x20030017u, TYPE(exc_invalid_protocol_t)},
      {0x20030018u, TYPE(exc_hardware_error_t)},
      {0x2003001Bu, TYPE(exc_not_enough_disk_t)},
      {0x2003001Cu, TYPE(exc_not_enough_handles_t)},
      {0x2003001Du, TYPE(exc_interrupt_t)},
      {0x2003001Eu, TYPE(exc_object_busy_t)},
      {0x2003001Fu, TYPE(exc_would_deadlock_t)},
      {0x20030020u, TYPE(exc_owner_died_t)},
      {0x20030021u, TYPE(exc_already_exists_t)},
      {0x20030022u, TYPE(exc_does_not_exist_t)},
      {0x20030023u, TYPE(exc_end_of_input_t)},
      {0x20030024u, TYPE(exc_permission_denied_t)},
      {0x20030025u, TYPE(exc_unexpected_t)},
      // The core build's own classes are not reached from codes, in either
      // build; nor are codes that no class owns.
      {0x20030019u, TYPE(exc_unmapped_t)},
      {0x2003001Au, TYPE(exc_unmapped_t)},
      {0x20030026u, TYPE(exc_unmapped_t)},
      {0x20030027u, TYPE(exc_unmapped_t)},
      {0x12345678u, TYPE(exc_unmapped_t)},
      {0xFFFFFFFFu, TYPE(exc_unmapped_t)},
  };
  for (const auto& c : table) {
    // Names the failing row by its code in hex, as written in the table.
    SCOPED_TRACE(testing::Message() << std::hex << c.code);
    // The same file, line and text go in for each row, so the checks below also show that they
    // arrive unchanged whichever class is chosen.
    const caught e = catch_exc([&] { exc_t::throw_qdgl_error("f.cpp", 7, c.code, "given text"); });
    ASSERT_TRUE(e.thrown);
    EXPECT_EQ(e.type, c.type);
    EXPECT_EQ(e.code, c.code);  // converting back gives the same number
    EXPECT_EQ(e.text, "given text");
    EXPECT_STREQ(e.file, "f.cpp");
    EXPECT_EQ(e.line, 7);
  }
  // Code 0 means success, and the call simply returns.
  EXPECT_FALSE(catch_exc([] { exc_t::throw_qdgl_error("f.cpp", 7, 0, "x"); }).thrown);
}

TEST_F(ExcTest, CatchingByBaseClass) {
  try {
    // The base named in the handler is two levels up. The code read through it is still the thrown
    // class's own and not the base's 0x20000000.
    throw exc_unexpected_end_of_input_t("f.cpp", 1, "exc_unexpected_end_of_input");
  } catch (const exc_invalid_parameter_t& e) {
    EXPECT_EQ(e.code, 0x2003000Bu);
  }
  try {
    throw exc_owner_died_t("f.cpp", 1, "exc_owner_died");
  } catch (const exc_runtime_t& e) {
    EXPECT_EQ(e.code, 0x20030020u);
  }
  // A base's own constructor sets its own code.
  EXPECT_EQ(exc_invalid_parameter_t("f", 1, "t").code, 0x20000000u);
  // A code passed in replaces the base's own, even one that no class owns.
  EXPECT_EQ(exc_maybe_t("f", 1, "t", 0x20030099u).code, 0x20030099u);
}

TEST_F(ExcTest, TextIsCutTo159Characters) {
  const std::string long_text(300, 'x');
  // The text is copied into the exception and cut, so a caller's long message loses its end
  // without any error.
  exc_unexpected_t e("f.cpp", 3, long_text.c_str());
  EXPECT_EQ(std::string(e.text), long_text.substr(0, 159));
  // Exactly 159 characters still fit whole; this is the longest text kept uncut.
  exc_unexpected_t exact("f.cpp", 3, long_text.substr(0, 159).c_str());
  EXPECT_EQ(strlen(exact.text), 159u);
  // A null text becomes an empty string, so e.text can be read without a check.
  exc_unexpected_t none("f.cpp", 3, nullptr);
  EXPECT_STREQ(none.text, "");
}

TEST_F(ExcTest, CopyAndAssignmentCopyAllFields) {
  // A named array gives an address to compare with below. Since exceptions keep this pointer,
  // whatever is passed as file must outlive them and their copies.
  static const char kFile[] = "copy.cpp";
  exc_does_not_exist_t a(kFile, 41, "first");
  // Builds a plain exc_t from the derived object. The class is lost, and the code is all that
  // still tells the kind of error.
  exc_t b(a);
  EXPECT_EQ(b.code, 0x20030022u);
  EXPECT_EQ(b.file, kFile);  // the pointer itself; not copied
  EXPECT_EQ(b.line, 41);
  EXPECT_STREQ(b.text, "first");
  exc_unexpected_t c("other.cpp", 1, "second");
  // The cast selects the base's assignment. Afterwards c is still an exc_unexpected_t but carries
  // the code of exc_does_not_exist_t, so class and code may disagree once an exception has been
  // assigned to.
  static_cast<exc_t&>(c) = a;
  EXPECT_EQ(c.code, 0x20030022u);
  EXPECT_STREQ(c.text, "first");
}

TEST_F(ExcTest, PlatformAndGroupServicesCodes) {
  // Platform codes have no classes of their own. The number is kept as the code and the text is a
  // fixed one, so only the code tells such errors apart.
  caught e = catch_exc([] { exc_t::throw_qdpl_error("f", 2, 0x20020001ul); });
  EXPECT_EQ(e.type, TYPE(exc_unmapped_t));
  EXPECT_EQ(e.code, 0x20020001u);
  EXPECT_EQ(e.text, "unmapped QDPL error");
  e = catch_exc([] { exc_t::throw_qdgs_error("f", 2, 0x20050007ul); });
  EXPECT_EQ(e.code, 0x20050007u);
  EXPECT_EQ(e.text, "unmapped GVK error");
  // 0 is success for both services and returns without throwing.
  EXPECT_FALSE(catch_exc([] { exc_t::throw_qdpl_error("f", 2, 0); }).thrown);
  EXPECT_FALSE(catch_exc([] { exc_t::throw_qdgs_error("f", 2, 0); }).thrown);
}

TEST_F(ExcTest, ZeroErrorsReturn) {
  EXPECT_FALSE(catch_exc([] { exc_t::throw_w32_error("f", 1, 0); }).thrown);
  EXPECT_FALSE(catch_exc([] { exc_t::throw_w32_error("f", 1, 0, "name"); }).thrown);
  EXPECT_FALSE(catch_exc([] { exc_t::throw_tcpip_error("f", 1, 0); }).thrown);
  // The two calls below take their error from the last-error value, so it must be 0 for them to
  // return.
  qdwin::set_last_error(0);
  EXPECT_FALSE(catch_exc([] { exc_t::throw_last_w32_error("f", 1); }).thrown);
  EXPECT_FALSE(catch_exc([] { exc_t::throw_last_tcpip_error("f", 1); }).thrown);
}

#if defined(QDGL_BUILD_CORE)

// Known Windows errors become a class with the library's own code, and the Windows name appears in
// the text. Several errors may share a class, as 2 and 3 do. Errors without a class, such as 32,
// stay exc_unmapped_t and keep the Windows number as their code.
TEST_F(ExcTest, CoreMapsWindowsErrors) {
  struct {
    uint32_t error;
    std::type_index type;
    uint32_t code;
    const char* text;
  } const table[] = {
      {2, TYPE(exc_does_not_exist_t), 0x20030022u, "does_not_exist (ERROR_FILE_NOT_FOUND)"},
      {3, TYPE(exc_does_not_exist_t), 0x20030022u, "does_not_exist (ERROR_PATH_NOT_FOUND)"},
      {6, TYPE(exc_invalid_handle_t), 0x2003000Du, "invalid_handle (ERROR_INVALID_HANDLE)"},
      {123, TYPE(exc_invalid_name_t), 0x2003000Fu, "invalid_name (ERROR_INVALID_NAME)"},
      {87, TYPE(exc_invalid_parameter_t), 0x20000000u,
       "invalid_parameter (ERROR_INVALID_PARAMETER)"},
      {288, TYPE(exc_precondition_failed_t), 0x20030001u, "precondition_failed (ERROR_NOT_OWNER)"},
      {4, TYPE(exc_not_enough_handles_t), 0x2003001Cu,
       "not_enough_handles (ERROR_TOO_MANY_OPEN_FILES)"},
      {105, TYPE(exc_owner_died_t), 0x20030020u, "owner_died (ERROR_SEM_OWNER_DIED)"},
      {8, TYPE(exc_not_enough_memory_t), 0x20000001u,
       "not_enough_memory (ERROR_NOT_ENOUGH_MEMORY)"},
      {5, TYPE(exc_permission_denied_t), 0x20030024u, "permission_denied (ERROR_ACCESS_DENIED)"},
      {1450, TYPE(exc_unmapped_t), 1450, "unmapped W32 error"},
      {32, TYPE(exc_unmapped_t), 32, "unmapped W32 error"},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.error);
    caught e = catch_exc([&] { exc_t::throw_w32_error("w.cpp", 9, c.error); });
    EXPECT_EQ(e.type, c.type);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.text, c.text);
    // The named form: the same class with the name as text.
    e = catch_exc([&] { exc_t::throw_w32_error("w.cpp", 9, c.error, "C:\\name"); });
    EXPECT_EQ(e.type, c.type);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.text, "C:\\name");
    // Set afresh before each call that reads it, so that the calls in between cannot influence the
    // result.
    qdwin::set_last_error(c.error);
    e = catch_exc([] { exc_t::throw_last_w32_error("w.cpp", 9); });
    EXPECT_EQ(e.type, c.type);
    qdwin::set_last_error(c.error);
    e = catch_exc([] { exc_t::throw_last_w32_error("w.cpp", 9, "n"); });
    EXPECT_EQ(e.text, "n");
  }
}

TEST_F(ExcTest, CoreSocketErrorsAreCommFailures) {
  // This class belongs to the core build, so its place in the tree can be checked only in this
  // branch.
  static_assert(derives<exc_comm_failure_t, exc_runtime_t>);
  // The last value, 1, is not a socket error number and is treated the same. In all cases the
  // original number is lost, since neither code nor text holds it.
  for (uint32_t error : {10061u, 10054u, 1u}) {
    caught e = catch_exc([&] { exc_t::throw_tcpip_error("s.cpp", 4, error); });
    EXPECT_EQ(e.type, TYPE(exc_comm_failure_t));
    EXPECT_EQ(e.code, 0x20030027u);
    EXPECT_EQ(e.text, "unmapped tcpip error");
  }
  qdwin::set_last_error(10060);
  EXPECT_EQ(catch_exc([] { exc_t::throw_last_tcpip_error("s.cpp", 4); }).code, 0x20030027u);
  // throw_qdgl_error turns the codes of these two classes into exc_unmapped_t, so the classes are
  // reached by constructing them directly.
  EXPECT_EQ(exc_server_died_t("f", 1, "t").code, 0x20030019u);
  EXPECT_EQ(exc_reopen_t("f", 1, "t").code, 0x2003001Au);
}

#else  // compatibility build

// In this build the class says nothing about a Windows error: each one is exc_unmapped_t with the
// Windows number as code and the system's description as text. An error without a description,
// such as 777777, gets a text made from its number.
TEST_F(ExcTest, CompatKeepsWindowsErrorsUnmapped) {
  struct {
    uint32_t error;
    const char* text;
  } const table[] = {
      {2, "The system cannot find the file specified."},
      {5, "Access is denied."},
      {288, "Attempt to release mutex not owned by caller."},
      {10061, "No connection could be made because the target machine actively refused it."},
      {777777, "Unknown Windows error 777777."},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.error);
    caught e = catch_exc([&] { exc_t::throw_w32_error("w.cpp", 9, c.error); });
    EXPECT_EQ(e.type, TYPE(exc_unmapped_t));
    EXPECT_EQ(e.code, c.error);
    EXPECT_EQ(e.text, c.text);
    e = catch_exc([&] { exc_t::throw_w32_error("w.cpp", 9, c.error, "obj"); });
    EXPECT_EQ(e.type, TYPE(exc_unmapped_t));
    EXPECT_EQ(e.code, c.error);
    // The object's name is added behind the description, with a space at the end: error 5 gives
    // "Access is denied. ( obj ) ".
    EXPECT_EQ(e.text, std::string(c.text) + " ( obj ) ");
    // Socket errors convert the same way.
    e = catch_exc([&] { exc_t::throw_tcpip_error("w.cpp", 9, c.error); });
    EXPECT_EQ(e.code, c.error);
    EXPECT_EQ(e.text, c.text);
    // Set again for each row, since the next call takes the error from here and not from an
    // argument.
    qdwin::set_last_error(c.error);
    e = catch_exc([] { exc_t::throw_last_tcpip_error("w.cpp", 9); });
    EXPECT_EQ(e.code, c.error);
  }
  // All exceptions thrown above have been caught and are gone by now.
  EXPECT_EQ(exc_t::get_current(), nullptr);
}

#endif

// Reads what the process writes to standard error while fn runs.
template <class F>
std::string std_error_of(F fn) {
  // mkstemp writes the chosen name over the X characters, so this must be an array of its own and
  // not a pointer to a literal.
  char name[] = "/tmp/qdgl_stderr_XXXXXX";
  const int fd = mkstemp(name);
  EXPECT_GE(fd, 0);
  // A second descriptor for the real standard error, needed to bring it back after the swap.
  const int saved = dup(2);
  // Redirects the descriptor itself, so output is caught whether it is written through stdio, a
  // stream or write().
  dup2(fd, 2);
  // fn must not throw, or the lines that put standard error back would be skipped.
  fn();
  dup2(saved, 2);
  close(saved);
  std::string out;
  char buf[1024];
  // Descriptor 2 was a duplicate of fd and shared its file position, which now stands behind the
  // output. Without going back, the read would find nothing.
  lseek(fd, 0, SEEK_SET);
  // Stops at the end of the file, where read gives 0, and also on an error, where it gives -1.
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fd);
  unlink(name);
  return out;
}

// Uses no fixture, because ExcTest would silence the very output checked here. be_quiet returns
// the setting it replaces, so each call both switches the output and checks what the step before
// had left.
TEST(ExcOutput, TextGoesToStandardErrorUnlessQuiet) {
  EXPECT_FALSE(exc_t::be_quiet(false));  // initially not quiet
  // Constructing the exception is enough to write the text; nothing is thrown.
  std::string out = std_error_of([] { exc_already_exists_t e("f.cpp", 1, "exc_already_exists"); });
  EXPECT_EQ(out, "exc_already_exists\r\n\r\n");
  EXPECT_FALSE(exc_t::be_quiet(true));
  out = std_error_of([] { exc_already_exists_t e("f.cpp", 1, "exc_already_exists"); });
  EXPECT_EQ(out, "");
  EXPECT_TRUE(exc_t::be_quiet(false));
  const std::string long_text(200, 'y');
  out = std_error_of([&] { exc_unexpected_t e("f.cpp", 1, long_text.c_str()); });
  // The output is cut at 159 characters like the stored text, and the two line breaks follow after
  // the cut.
  EXPECT_EQ(out, long_text.substr(0, 159) + "\r\n\r\n");
}

}  // namespace
