# Sockets (both builds); the task doer and the timer (compatibility build);
# processes, daemons, beacons and the platform semaphore (core build).
foreach(build core compat)
  if(build STREQUAL core)
    set(lib qdgl)
  else()
    set(lib wygl)
  endif()
  qd_gtest(${lib}_socket_test SOURCES socket_test.cpp LIBS ${lib} PREFIX "${lib}.")
  target_include_directories(${lib}_socket_test PRIVATE ${QDGL_TRACE_RECORDS}
                             ${CMAKE_CURRENT_SOURCE_DIR}/..)
  add_dependencies(${lib}_socket_test qdtrcd)  # the trace keeper, for the trace tests
endforeach()

qd_gtest(wygl_worker_test SOURCES task_doer_test.cpp timer_test.cpp LIBS wygl PREFIX "wygl.")
target_include_directories(wygl_worker_test PRIVATE ${QDGL_TRACE_RECORDS}
                           ${CMAKE_CURRENT_SOURCE_DIR}/..)
add_dependencies(wygl_worker_test qdtrcd)

foreach(program qdgl_test_beacon qdgl_test_daemon)
  add_executable(${program} ${program}.cpp)
  target_link_libraries(${program} PRIVATE qdgl)
  set_target_properties(${program} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
endforeach()
qd_gtest(qdgl_process_test SOURCES process_test.cpp beacon_test.cpp LIBS qdgl PREFIX "qdgl.")
target_include_directories(qdgl_process_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/..)
add_dependencies(qdgl_process_test qdgl_test_beacon qdgl_test_daemon qdwinproc_child)
