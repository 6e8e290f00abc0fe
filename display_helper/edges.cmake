# The display event pump, the display-settings log bridge and the logon restore task. The log
# bridge and the logon task's decisions are platform-free; the pump and the Task Scheduler and
# session calls join the target on Windows.
tolvane_add_library(display_helper_edges
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/log_bridge.cpp
    ${CMAKE_CURRENT_LIST_DIR}/logon_task_logic.cpp
  PUBLIC_LIBS velkor_types tolvane_logging tolvane_boost Threads::Threads)

if(WIN32)
  target_sources(display_helper_edges PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/display_event_pump.cpp
    ${CMAKE_CURRENT_LIST_DIR}/task_scheduler_win.cpp
    ${CMAKE_CURRENT_LIST_DIR}/logon_task_win.cpp)
  target_link_libraries(display_helper_edges PUBLIC tolvane_win32 user32 wtsapi32 secur32 taskschd ole32 oleaut32
                                                    uuid)
endif()

if(BUILD_TESTING)
  tolvane_add_gtest(display_helper_edges_tests
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/tests/log_bridge_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/logon_task_test.cpp
    LIBS display_helper_edges)
  if(WIN32)
    tolvane_add_gtest(display_helper_edges_windows_tests
      SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/tests/display_event_pump_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/tests/task_scheduler_wine_test.cpp
      LIBS display_helper_edges)
  endif()
endif()
