# The daemon manager qdccmgr and the daemon controller qdccd, with the
# operating-system seam they share (qdcc_os.h).  Included by this folder's
# CMakeLists after the qdcc libraries.
add_library(qdcc_os STATIC qdcc_os.cpp)
target_include_directories(qdcc_os PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(qdcc_os PUBLIC qdcc_config qdwin qdwinproc)

add_library(qdcc_programs STATIC qdccmgr.cpp qdcc_daemon.cpp)
target_include_directories(qdcc_programs PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(qdcc_programs PUBLIC qdcc_os qdcc_config qdtr_init qdtr qdtrc qdcf qdql qdlg
                                           qdpl qdwin pthread)

add_executable(qdccmgr qdccmgr_main.cpp)
target_link_libraries(qdccmgr PRIVATE qdcc_programs)
add_executable(qdccd qdccd_main.cpp)
target_link_libraries(qdccd PRIVATE qdcc_programs)

qd_gtest(qdcc_daemon_test SOURCES tests/qdcc_daemon_test.cpp LIBS qdcc_testnode qdcc_os
         PROGRAMS qdccmgr qdccd qdcc_test_component qdcc_test_command LABEL process TIMEOUT 60)
