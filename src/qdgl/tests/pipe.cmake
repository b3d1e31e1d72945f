# The shared pipe and the local RPC (core build).
# (the trace keeper, for the trace test).
qd_gtest(qdgl_pipe_test SOURCES pipe_test.cpp lpc_test.cpp LIBS qdgl qdtest_trace TIMEOUT 180
         PROGRAMS qdtrcd)
target_include_directories(qdgl_pipe_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/..)
