# Build conventions shared by every target of the product.

set(QD_SANITIZE "" CACHE STRING "Sanitizers to build with: address,undefined | thread | empty")

add_compile_options(-Wall -Wextra -Werror -Wno-unused-parameter)
# GCC 12 at -O3 reports impossible overlaps inside std::string's own copies
# (a known false positive of its restrict checker).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options(-Wno-restrict)
endif()
add_link_options(-Wl,--no-undefined)

# Linker: mold or lld where the toolchain has one (a few hundred programs
# are linked for the tests), the toolchain's default otherwise.
set(QD_LINKER "auto" CACHE STRING "Linker for -fuse-ld: auto (mold, lld, else the default) | default | mold | lld | ...")
if(NOT QD_LINKER STREQUAL "default")
  include(CheckLinkerFlag)
  if(QD_LINKER STREQUAL "auto")
    set(qd_linkers mold lld)
  else()
    set(qd_linkers ${QD_LINKER})
  endif()
  foreach(qd_ld ${qd_linkers})
    check_linker_flag(CXX "-fuse-ld=${qd_ld}" QD_HAVE_LD_${qd_ld})
    if(QD_HAVE_LD_${qd_ld})
      add_link_options(-fuse-ld=${qd_ld})
      break()
    elseif(NOT QD_LINKER STREQUAL "auto")
      message(FATAL_ERROR "QD_LINKER=${QD_LINKER}: the compiler cannot link with -fuse-ld=${qd_ld}")
    endif()
  endforeach()
endif()

# The tests' own code (test programs and the helper programs they start) is
# compiled lighter than the product: a test source costs twice a product
# source at -O2 -g, and the product code under test keeps the build type's
# flags.  Empty: the build type's flags for the tests too.
set(QD_TEST_CODE_OPTIONS "-Og;-g1" CACHE STRING "Compile options of the tests' own sources (a list)")
# The sanitizer builds compile at -O0 with line tables only (what their
# reports need): an instrumented product source compiles in well under
# half the time it takes at -O1 (the tests' own sources, at -Og, gain
# little), and the tests, which mostly wait on the product's timers, run
# about as long.  GCC 12 without optimisation takes a class's nothrow
# placement delete (which frees with the global delete, as it must) for a
# mismatch with the global nothrow new: that warning is off in these builds.
set(QD_SANITIZE_OPTIONS "-O0;-g1" CACHE STRING "Compile options of the sanitizer builds (a list)")
if(QD_SANITIZE)
  add_compile_options(-fsanitize=${QD_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all
                      ${QD_SANITIZE_OPTIONS} $<$<COMPILE_LANGUAGE:CXX>:-Wno-mismatched-new-delete>)
  add_link_options(-fsanitize=${QD_SANITIZE})
  # The tests' own code is checked by AddressSanitizer alone, at -O0: UBSan's
  # checks of the test framework's templates doubled a test source's compile
  # time (half the sanitizer build), and the product's code under test keeps
  # every sanitizer of the build.  ThreadSanitizer needs all code instrumented.
  # (The build's own -O0 comes first on the line, so -Og must go.)
  if(QD_SANITIZE MATCHES "undefined")
    list(REMOVE_ITEM QD_TEST_CODE_OPTIONS -Og)
    list(APPEND QD_TEST_CODE_OPTIONS -fno-sanitize=undefined)
  endif()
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
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests
                                           QD_TEST_TARGET ON)
  target_compile_options(${name} PRIVATE ${QD_TEST_CODE_OPTIONS})
endfunction()

# Processor slots: scripts/test runs the tests with this many slots per
# processor (it reads the number from the build folder) and each test takes
# slots by its label: a unit test computes all the time and takes a whole
# processor; a library's process test mostly waits on its programs, a
# cluster scenario on the product's timers.
set(QD_TEST_CPU_SLOTS 8)
set(QD_TEST_SLOTS_unit ${QD_TEST_CPU_SLOTS})
set(QD_TEST_SLOTS_process 2)
set(QD_TEST_SLOTS_cluster 1)
file(WRITE ${CMAKE_BINARY_DIR}/test-cpu-slots "${QD_TEST_CPU_SLOTS}\n")

# Every test program is built by the target of its label (tests_unit,
# tests_process, tests_cluster), with the programs it starts, so that a
# build for some labels only (scripts/test with QD_TEST_LABELS) builds what
# those tests run and nothing else.
foreach(qd_label unit process cluster)
  add_custom_target(tests_${qd_label})
endforeach()

# One precompiled GoogleTest header for every test program (GCC only: it
# takes a header made under other definitions when they do not touch it,
# where clang refuses it).  Its host is an empty test program compiled with
# the test programs' options, so that the header fits them all.
option(QD_TEST_PCH "Precompile the GoogleTest header for the test programs" ON)
set(QD_TEST_PCH_HOST "")
function(qd_test_pch_host)
  if(NOT QD_TEST_PCH OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  add_executable(qdtest_pch_host ${CMAKE_SOURCE_DIR}/testing/qdtest/pch_host.cpp)
  target_link_libraries(qdtest_pch_host PRIVATE GTest::gtest)
  target_compile_options(qdtest_pch_host PRIVATE ${QD_TEST_CODE_OPTIONS})
  target_precompile_headers(qdtest_pch_host PRIVATE <gtest/gtest.h>)
  set_target_properties(qdtest_pch_host PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  set(QD_TEST_PCH_HOST qdtest_pch_host PARENT_SCOPE)
endfunction()

# qd_gtest(NAME SOURCES ... LIBS ... [PROGRAMS ...] [TIMEOUT s] [PREFIX p]
#          [LABEL unit|process|cluster] [COST c]): a GoogleTest program whose
# cases each run in a fresh, private instance directory (a node of their
# own), so that tests run in parallel without sharing kernel objects, files
# or ports.
#   PREFIX    CTest name prefix; by default the module's name (QD_MODULE,
#             set by each module's CMakeLists) and a dot.
#   PROGRAMS  the programs the test starts: built before it runs.
#   LABEL     "unit": nothing but the test process; "process": a library's
#             tests that start programs (the default when PROGRAMS is
#             given); "cluster": scenarios on several nodes' real daemons.
#   LIBRARY_PATH  a folder searched first for shared libraries (a test
#             double of a product library, say).
#   COST      CTest's start order on a first run (no timings recorded yet):
#             higher starts earlier.  By default the cluster tests' timeout
#             over 10, so that the long scenarios do not start last.
function(qd_gtest name)
  cmake_parse_arguments(T "" "TIMEOUT;PREFIX;LABEL;COST;LIBRARY_PATH" "SOURCES;LIBS;PROGRAMS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} qdtestsupport GTest::gtest_main GTest::gmock)
  target_compile_options(${name} PRIVATE ${QD_TEST_CODE_OPTIONS})
  if(QD_TEST_PCH_HOST)
    target_precompile_headers(${name} REUSE_FROM ${QD_TEST_PCH_HOST})
  endif()
  set_target_properties(${name} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests
    CROSSCOMPILING_EMULATOR ${QD_TEST_RUNNER}
    QD_TEST_TARGET ON)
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
  if(NOT T_LABEL MATCHES "^(unit|process|cluster)$")
    message(FATAL_ERROR "qd_gtest(${name}): LABEL is unit, process or cluster, not ${T_LABEL}")
  endif()
  add_dependencies(tests_${T_LABEL} ${name})
  if(NOT DEFINED T_COST)
    set(T_COST 0)
    if(T_LABEL STREQUAL cluster)
      math(EXPR T_COST "${T_TIMEOUT} / 10")
    endif()
  endif()
  # One entry per property: the discovery script splits a list's entries
  # into property names (the test programs' folder is the installation's
  # tests/, which qdtest::test_bin finds without QD_TEST_BIN).
  set(more_properties)
  if(T_LIBRARY_PATH)
    set(more_properties ENVIRONMENT_MODIFICATION "LD_LIBRARY_PATH=path_list_prepend:${T_LIBRARY_PATH}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 30
    TEST_PREFIX "${T_PREFIX}"
    PROPERTIES TIMEOUT ${T_TIMEOUT}
               LABELS ${T_LABEL}
               COST ${T_COST}
               RESOURCE_GROUPS "cpu:${QD_TEST_SLOTS_${T_LABEL}}"
               ENVIRONMENT "QD_INSTALL_DIR=${CMAKE_BINARY_DIR}"
               ${more_properties})
endfunction()

# qd_product_target(): the target "product", which builds every program and
# library of the OS layer, the product and the stand-ins, and none of the
# test programs (made by qd_gtest or qd_test_program, defined in a tests
# folder, or built from a tests folder's sources) -- what scripts/test builds beside the test programs of the labels
# it is asked for.  Called once, after every folder is added.
function(qd_product_target)
  add_custom_target(product)
  set(dirs ${CMAKE_SOURCE_DIR}/platform ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/standins
           ${CMAKE_SOURCE_DIR}/fsd)
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    if(dir MATCHES "/tests(/|$)")
      continue()
    endif()
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target ${targets})
      get_target_property(type ${target} TYPE)
      get_target_property(test ${target} QD_TEST_TARGET)
      get_target_property(sources ${target} SOURCES)
      list(GET sources 0 first)
      if(first MATCHES "(^|/)tests/")
        set(test ON)
      endif()
      if(type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|STATIC_LIBRARY|MODULE_LIBRARY)$" AND NOT test)
        add_dependencies(product ${target})
      endif()
    endforeach()
  endwhile()
endfunction()

# The installation (cmake --install BUILD --prefix DIR) is the build tree's
# own layout: every program below bin/ and every shared library below lib/
# (the harness gscluster and the stand-ins for outside programs among them,
# so that nodes run from it), found through the run path $ORIGIN/../lib,
# with the data files the programs read beside them.  A target not built
# (a partial build) is left out.
function(qd_install_tree)
  set(dirs ${CMAKE_SOURCE_DIR}/platform ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/SPInterface
           ${CMAKE_SOURCE_DIR}/fsd ${CMAKE_SOURCE_DIR}/standins ${CMAKE_SOURCE_DIR}/testing)
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target ${targets})
      get_target_property(type ${target} TYPE)
      if(type STREQUAL "EXECUTABLE")
        set(kind RUNTIME)
        get_target_property(out ${target} RUNTIME_OUTPUT_DIRECTORY)
      elseif(type MATCHES "^(SHARED_LIBRARY|MODULE_LIBRARY)$")
        set(kind LIBRARY)
        get_target_property(out ${target} LIBRARY_OUTPUT_DIRECTORY)
      else()
        continue()
      endif()
      if(NOT out)
        continue()
      endif()
      file(RELATIVE_PATH where ${CMAKE_BINARY_DIR} ${out})
      if(where MATCHES "^(bin|lib)(/|$)")
        install(TARGETS ${target} ${kind} DESTINATION ${where} OPTIONAL)
      endif()
    endforeach()
  endwhile()
  install(DIRECTORY ${CMAKE_BINARY_DIR}/bin/ DESTINATION bin FILES_MATCHING PATTERN "*.HLP"
          PATTERN "*.TOP" PATTERN "*.BMP")
  install(CODE "execute_process(COMMAND \${CMAKE_COMMAND} -E create_symlink qdtrace
                \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/qdtrc)")
endfunction()
