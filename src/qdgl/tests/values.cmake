# Tests of values, value arrays, bit strings, byte vectors and the value
# text form, once against each build.
set(QDGL_VALUE_TEST_SOURCES bits_test.cpp bytes_test.cpp value_test.cpp value_array_test.cpp
    value_text_test.cpp)

foreach(build core compat)
  if(build STREQUAL core)
    set(lib qdgl)
  else()
    set(lib wygl)
  endif()
  # (the trace keeper, for the trace tests).
  qd_gtest(${lib}_value_test SOURCES ${QDGL_VALUE_TEST_SOURCES} LIBS ${lib} qdtest_trace
           PREFIX "${lib}." PROGRAMS qdtrcd)
  target_compile_definitions(${lib}_value_test PRIVATE QDGL_VALUE_CHILD="qdgl_value_child")
  # Allocation failures, in a program of its own (it replaces operator new).
  qd_gtest(${lib}_value_alloc_test SOURCES value_alloc_test.cpp LIBS ${lib} PREFIX "${lib}.")
endforeach()

qd_test_program(qdgl_value_child SOURCES value_text_child.cpp LIBS wygl)
add_dependencies(wygl_value_test qdgl_value_child)
