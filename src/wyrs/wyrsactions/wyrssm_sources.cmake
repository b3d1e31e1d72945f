# The sources of wyrssm (and of its static build wyrssm_core).
set(WYRSSM_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/wyrssm_os.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/wyrssm_trace.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/wyrssm_binding.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/wyrssm_entry.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/wyrssm_locks.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/wyrssm_names.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/wyrssm_rc.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/wyrssm_gs.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/wyrssm_partition.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/wyrssm_propose.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/wyrssm_records.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/wyrscfsm.cpp
  ${WYRS_STATE_DIR}/wyrs_state_manager.cpp
  ${WYRS_STATE_DIR}/wyrs_group_monitor.cpp)
# The ownership of the cluster groups: owner choice, failover and failback
# bookkeeping, the SYNC, GET and GIVE protocols, the group-ownership and
# resource-group machines' actions and the offline notifications.
list(APPEND WYRSSM_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/wyrs_failover.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/wyrs_nodelist.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/wyrsown_machine.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/wyrsown_exports.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/wyrssm_ownership.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/wyrsgosm.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/wyrsrgsm.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/wyrsgout.cpp)
# The cluster requests: group lock, node pause and resume and the provider
# messages on every node, and the cluster machine's actions.
list(APPEND WYRSSM_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/wyrssm_requests.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/wyrsclsm.cpp)
# The time-service machine's actions (the time service's restart through
# the node's service control manager).
list(APPEND WYRSSM_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/wyrstssm.cpp)
