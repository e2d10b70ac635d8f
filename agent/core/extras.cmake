# Execution, semihosting, breakpoints, watchpoints and vector catch.
target_sources(pp_agentcore PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/bphal.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dcc_semihost.cpp
  ${CMAKE_CURRENT_LIST_DIR}/exec_loop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/points.cpp
  ${CMAKE_CURRENT_LIST_DIR}/semihost.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wpmanager.cpp)

pp_test(exec_points_tests
  SOURCES tests/exec_points_test.cpp
  DEPS pp_agentcore)

pp_test(exec_semihost_tests
  SOURCES tests/exec_semihost_test.cpp
  DEPS pp_agentcore)

pp_test(exec_loop_tests
  SOURCES tests/exec_loop_test.cpp
  DEPS pp_agentcore)

# Execution end to end: the agent, the Tarn3 family driver, the server's engine and a virtual
# Tarn3 core in one process.
pp_test(exec_e2e_tests
  SOURCES tests/exec_e2e_test.cpp
  DEPS pp_agentcore pp_ppdbuild pp_vcores pp_test_support pp_clx
  LABELS e2e)

# Across processes: the server process with the shipped board, rdihost and the agent library.
if(TARGET PolyprobeServer)
  pp_test(exec_server_e2e_tests
    SOURCES tests/exec_server_e2e_test.cpp
    DEPS pp_ppdbuild pp_vcores pp_platform
    LABELS e2e)
  add_dependencies(exec_server_e2e_tests PolyprobeServer rdihost Polyprobe)
endif()
