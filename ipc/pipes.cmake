# The pipe interface, the overlapped Windows pipe, the named-pipe factory with its access list,
# and the Windows utilities.

tolvane_add_library(tolvane_ipc_pipes_api INTERFACE)

# Platform-free helpers of the pipes below.
tolvane_add_library(tolvane_ipc_pipes_common
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pipe_name.cpp
  PUBLIC_LIBS tolvane_ipc_pipes_api)

tolvane_add_gtest(ipc_pipes_common_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/pipe_name_test.cpp
  LIBS tolvane_ipc_pipes_common)

if(WIN32)
  tolvane_add_library(tolvane_ipc_pipes
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/io_context.cpp
      ${CMAKE_CURRENT_LIST_DIR}/pipe_io.cpp
      ${CMAKE_CURRENT_LIST_DIR}/win_pipe.cpp
      ${CMAKE_CURRENT_LIST_DIR}/client_pipe_open.cpp
      ${CMAKE_CURRENT_LIST_DIR}/server_pipe_create.cpp
      ${CMAKE_CURRENT_LIST_DIR}/pipe_security.cpp
      ${CMAKE_CURRENT_LIST_DIR}/named_pipe_factory.cpp
      ${CMAKE_CURRENT_LIST_DIR}/held_pipe_name.cpp
      ${CMAKE_CURRENT_LIST_DIR}/win_utils.cpp
    PUBLIC_LIBS tolvane_ipc_pipes_common tolvane_win32 tolvane_logging
    PRIVATE_LIBS ole32 wtsapi32 advapi32)

  # The far end of the two-process tests: a separate program that talks over a named pipe.
  add_executable(ipc_pipes_peer ${CMAKE_CURRENT_LIST_DIR}/testing/pipes_test_peer.cpp)
  target_link_libraries(ipc_pipes_peer PRIVATE tolvane_ipc_pipes)
  tolvane_target_defaults(ipc_pipes_peer)

  tolvane_add_gtest(ipc_pipes_tests
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/tests/win_pipe_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/win_pipe_script_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/win_pipe_process_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/client_pipe_open_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/named_pipe_factory_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/held_pipe_name_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/pipe_security_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/win_utils_test.cpp
    LIBS tolvane_ipc_pipes)
  add_dependencies(ipc_pipes_tests ipc_pipes_peer)
endif()
