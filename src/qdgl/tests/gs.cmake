# The core group-services wrapper: diagnostics, message pipes, statistics
# and notification texts.
qd_test_program(qdgl_gs_fault_child SOURCES gs_fault_child.cpp LIBS qdgl_gs)
qd_gtest(qdgl_gs_test SOURCES gs_trc_test.cpp LIBS qdgl_gs PREFIX "qdgl_gs."
         PROGRAMS qdgl_gs_fault_child)
target_include_directories(qdgl_gs_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/..)
qd_gtest(qdgl_gs_pipe_test SOURCES gs_pipe_test.cpp LIBS qdgl_gs PREFIX "qdgl_gs." TIMEOUT 60)
target_include_directories(qdgl_gs_pipe_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/..)
qd_gtest(qdgl_gs_text_test SOURCES gs_text_test.cpp LIBS qdgl_gs PREFIX "qdgl_gs.")
qd_gtest(qdgl_gs_stats_test SOURCES gs_stats_test.cpp LIBS qdgl_gs PREFIX "qdgl_gs.")
target_include_directories(qdgl_gs_stats_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/..)
qd_test_program(qdgl_gs_host SOURCES gs_host_main.cpp LIBS qdgl_gs)
# The peers, streams and state machine against the scripted daemon, driven
# through the test host (gs_host.h).
qd_gtest(qdgl_gs_peer_test SOURCES gs_peer_test.cpp LIBS qdgl_gs qdgs_testsupport PROGRAMS qdgl_gs_host
         PREFIX "qdgl_gs." TIMEOUT 120)
# The peers and the state machine with the client library replaced.
qd_gtest(qdgl_gs_core_test SOURCES gs_core_test.cpp LIBS qdgl_gs PREFIX "qdgl_gs." TIMEOUT 60)
target_include_directories(qdgl_gs_core_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/..)
