# The shared pipe and the local RPC (core build).
qd_gtest(qdgl_pipe_test SOURCES pipe_test.cpp lpc_test.cpp LIBS qdgl PREFIX "qdgl." TIMEOUT 180)
target_include_directories(qdgl_pipe_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/.. ${QDGL_TRACE_RECORDS})
add_dependencies(qdgl_pipe_test qdtrcd)  # the trace keeper, for the trace test
