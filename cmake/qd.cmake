# Build conventions shared by every target of the product.

set(QD_SANITIZE "" CACHE STRING "Sanitizers to build with: address,undefined | thread | empty")

add_compile_options(-Wall -Wextra -Werror -Wno-unused-parameter)
# GCC 12 at -O3 reports impossible overlaps inside std::string's own copies
# (a known false positive of its restrict checker).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options(-Wno-restrict)
endif()
add_link_options(-Wl,--no-undefined)
if(QD_SANITIZE)
  add_compile_options(-fsanitize=${QD_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${QD_SANITIZE})
endif()

set(QD_TEST_RUNNER ${CMAKE_SOURCE_DIR}/platform/testsupport/run_in_instance.sh)

# qd_gtest(NAME SOURCES ... LIBS ... [TIMEOUT s] [PREFIX p]): a GoogleTest
# program (its CTest names prefixed with p when given) whose cases each
# run in a fresh, private instance directory (a node of their own), so that
# tests run in parallel without sharing kernel objects, files or ports.
function(qd_gtest name)
  cmake_parse_arguments(T "" "TIMEOUT;PREFIX" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} qdtestsupport GTest::gtest_main GTest::gmock)
  set_target_properties(${name} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests
    CROSSCOMPILING_EMULATOR ${QD_TEST_RUNNER})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 30
    TEST_PREFIX "${T_PREFIX}"
    PROPERTIES TIMEOUT ${T_TIMEOUT}
               ENVIRONMENT "QD_INSTALL_DIR=${CMAKE_BINARY_DIR};QD_TEST_BIN=${CMAKE_BINARY_DIR}/tests")
endfunction()
