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

# Fuzz targets (libFuzzer, clang only): each is added to the target "fuzz",
# which scripts/test fuzz builds and runs.
option(QD_FUZZ "Build the fuzz targets (clang only)" OFF)
if(QD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "QD_FUZZ needs clang: -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang")
  endif()
  add_custom_target(fuzz)
endif()

# qd_fuzz_target(NAME): the executable NAME as a libFuzzer target,
# instrumented for coverage, AddressSanitizer and UBSan, built into
# <build>/fuzz and made by the target "fuzz".  Only with QD_FUZZ.
function(qd_fuzz_target name)
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  add_dependencies(fuzz ${name})
endfunction()

set(QD_TEST_RUNNER ${CMAKE_SOURCE_DIR}/testing/qdtest/run_in_instance.sh)

# qd_add_subdirectories(DIR ...): the subdirectories a folder builds.  Each
# must exist: a missing one is a configuration error, never skipped.
function(qd_add_subdirectories)
  foreach(dir ${ARGN})
    add_subdirectory(${dir})
  endforeach()
endfunction()

# qd_test_program(NAME SOURCES ... LIBS ...): a helper program that tests
# start (a child, a peer, a node), built into <build>/tests.
function(qd_test_program name)
  cmake_parse_arguments(P "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${P_SOURCES})
  if(P_LIBS)
    target_link_libraries(${name} PRIVATE ${P_LIBS})
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
endfunction()

# qd_gtest(NAME SOURCES ... LIBS ... [PROGRAMS ...] [TIMEOUT s] [PREFIX p]
#          [LABEL unit|process]): a GoogleTest program whose cases each run in
# a fresh, private instance directory (a node of their own), so that tests
# run in parallel without sharing kernel objects, files or ports.
#   PREFIX    CTest name prefix; by default the module's name (QD_MODULE,
#             set by each module's CMakeLists) and a dot.
#   PROGRAMS  the programs the test starts: built before it runs.
#   LABEL     "process" for tests that start programs (the default when
#             PROGRAMS is given), else "unit".
function(qd_gtest name)
  cmake_parse_arguments(T "" "TIMEOUT;PREFIX;LABEL" "SOURCES;LIBS;PROGRAMS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} qdtestsupport GTest::gtest_main GTest::gmock)
  set_target_properties(${name} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests
    CROSSCOMPILING_EMULATOR ${QD_TEST_RUNNER})
  if(T_PROGRAMS)
    add_dependencies(${name} ${T_PROGRAMS})
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  if(NOT DEFINED T_PREFIX)
    if(NOT QD_MODULE)
      message(FATAL_ERROR "qd_gtest(${name}): no QD_MODULE in ${CMAKE_CURRENT_SOURCE_DIR}")
    endif()
    set(T_PREFIX "${QD_MODULE}.")
  endif()
  if(NOT T_LABEL)
    if(T_PROGRAMS)
      set(T_LABEL process)
    else()
      set(T_LABEL unit)
    endif()
  endif()
  if(NOT T_LABEL MATCHES "^(unit|process)$")
    message(FATAL_ERROR "qd_gtest(${name}): LABEL is unit or process, not ${T_LABEL}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 30
    TEST_PREFIX "${T_PREFIX}"
    PROPERTIES TIMEOUT ${T_TIMEOUT}
               LABELS ${T_LABEL}
               ENVIRONMENT "QD_INSTALL_DIR=${CMAKE_BINARY_DIR};QD_TEST_BIN=${CMAKE_BINARY_DIR}/tests")
endfunction()
