# The display event pump, the display-settings log bridge and the logon restore task. The log
# bridge and the logon task's decisions are platform-free; the pump and the Task Scheduler and
# session calls join the target on Windows.
tolvane_add_library(display_helper_edges
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/log_bridge.cpp
    ${CMAKE_CURRENT_LIST_DIR}/logon_task_logic.cpp
  PUBLIC_LIBS velkor_types tolvane_logging tolvane_boost Threads::Threads)

if(BUILD_TESTING)
  tolvane_add_gtest(display_helper_edges_tests
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/tests/log_bridge_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/logon_task_test.cpp
    LIBS display_helper_edges)
endif()
