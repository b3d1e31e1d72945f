# Sessions, messages, shared memory and console events of the platform layer
# (included from this directory's CMakeLists.txt).
target_sources(qdpl PRIVATE ${CMAKE_CURRENT_LIST_DIR}/src/session.cpp
                            ${CMAKE_CURRENT_LIST_DIR}/src/shm.cpp
                            ${CMAKE_CURRENT_LIST_DIR}/src/console.cpp)
target_link_libraries(qdpl PRIVATE qdwin)

# Peer program of the multi-process tests.
add_executable(qdpl_session_peer ${CMAKE_CURRENT_LIST_DIR}/tests/session_peer.cpp)
target_link_libraries(qdpl_session_peer PRIVATE qdpl)
set_target_properties(qdpl_session_peer PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

qd_gtest(qdpl_session_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/session_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/shm_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/console_test.cpp
  LIBS qdpl qdwin)
add_dependencies(qdpl_session_test qdpl_session_peer)
