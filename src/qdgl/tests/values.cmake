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
  qd_gtest(${lib}_value_test SOURCES ${QDGL_VALUE_TEST_SOURCES} LIBS ${lib} PREFIX "${lib}.")
  target_include_directories(${lib}_value_test PRIVATE ${QDGL_TRACE_RECORDS})
  target_compile_definitions(${lib}_value_test PRIVATE QDGL_VALUE_CHILD="qdgl_value_child")
  add_dependencies(${lib}_value_test qdtrcd)  # the trace keeper, for the trace tests
  # Allocation failures, in a program of its own (it replaces operator new).
  qd_gtest(${lib}_value_alloc_test SOURCES value_alloc_test.cpp LIBS ${lib} PREFIX "${lib}.")
endforeach()

add_executable(qdgl_value_child value_text_child.cpp)
target_link_libraries(qdgl_value_child PRIVATE wygl)
set_target_properties(qdgl_value_child PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
add_dependencies(wygl_value_test qdgl_value_child)
