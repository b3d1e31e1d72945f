# Sockets (both builds); the task doer and the timer (compatibility build);
# processes, daemons, beacons and the platform semaphore (core build).
foreach(build core compat)
  if(build STREQUAL core)
    set(lib qdgl)
  else()
    set(lib wygl)
  endif()
  # (the trace keeper, for the trace tests).
  qd_gtest(${lib}_socket_test SOURCES socket_test.cpp LIBS ${lib} qdtest_trace PREFIX "${lib}."
           PROGRAMS qdtrcd)
  target_include_directories(${lib}_socket_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/..)
endforeach()

qd_gtest(wygl_worker_test SOURCES task_doer_test.cpp timer_test.cpp LIBS wygl qdtest_trace
         PREFIX "wygl." PROGRAMS qdtrcd)
target_include_directories(wygl_worker_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/..)

foreach(program qdgl_test_beacon qdgl_test_daemon)
  qd_test_program(${program} SOURCES ${program}.cpp LIBS qdgl)
endforeach()
qd_gtest(qdgl_process_test SOURCES process_test.cpp beacon_test.cpp LIBS qdgl
         PROGRAMS qdgl_test_beacon qdgl_test_daemon qdwinproc_child)
target_include_directories(qdgl_process_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/..)
