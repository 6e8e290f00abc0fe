# The service state shared by the display helper's threads, the display-settings stack it
# builds on first use, and the control protocol records. Platform-free: builds natively too.
tolvane_add_library(display_helper_state
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/service_state.cpp
    ${CMAKE_CURRENT_LIST_DIR}/service_state_clock.cpp
    ${CMAKE_CURRENT_LIST_DIR}/control_protocol.cpp
  PUBLIC_LIBS velkor_types velkor_device_interface velkor_manager tolvane_logging Threads::Threads)

if(BUILD_TESTING)
  tolvane_add_gtest(display_helper_state_tests
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/tests/control_protocol_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/service_state_test.cpp
    LIBS display_helper_state)
endif()

# The real stack over the Windows display layer belongs to the same target on Windows.
if(WIN32)
  target_sources(display_helper_state PRIVATE ${CMAKE_CURRENT_LIST_DIR}/display_stack.cpp)
  target_link_libraries(display_helper_state PUBLIC velkor_device)
endif()
