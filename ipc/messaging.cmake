# Framing, the anonymous handshake, the asynchronous and self-healing pipes, and `tolvane_ipc`.
# Everything but the Windows constructor of AnonymousPipeFactory is platform-free, so it is also
# tested natively with sanitizers against in-memory pipes.

tolvane_add_library(tolvane_ipc_messaging
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/pipe_clock.cpp
    ${CMAKE_CURRENT_LIST_DIR}/frame_reader.cpp
    ${CMAKE_CURRENT_LIST_DIR}/framed_pipe.cpp
    ${CMAKE_CURRENT_LIST_DIR}/prefetched_pipe.cpp
    ${CMAKE_CURRENT_LIST_DIR}/handshake_message.cpp
    ${CMAKE_CURRENT_LIST_DIR}/anonymous_server_pipe.cpp
    ${CMAKE_CURRENT_LIST_DIR}/client_handshake.cpp
    ${CMAKE_CURRENT_LIST_DIR}/anonymous_pipe_factory.cpp
    ${CMAKE_CURRENT_LIST_DIR}/async_named_pipe.cpp
    ${CMAKE_CURRENT_LIST_DIR}/self_healing_pipe.cpp
  PUBLIC_LIBS tolvane_ipc_pipes_api tolvane_logging Threads::Threads)

# The in-memory and scripted pipes the tests drive the decorators with.
tolvane_add_library(tolvane_ipc_testing INTERFACE PUBLIC_LIBS tolvane_ipc_pipes_api)

tolvane_add_gtest(ipc_messaging_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/frame_reader_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/framed_pipe_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/prefetched_pipe_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/handshake_message_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/anonymous_server_pipe_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/anonymous_server_pipe_disconnect_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/client_handshake_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/anonymous_pipe_factory_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/async_named_pipe_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/self_healing_pipe_test.cpp
  LIBS tolvane_ipc_messaging tolvane_ipc_testing tolvane_boost_log)

add_library(tolvane_ipc INTERFACE)
target_link_libraries(tolvane_ipc INTERFACE tolvane_ipc_messaging)

if(WIN32)
  tolvane_add_library(tolvane_ipc_messaging_win
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/anonymous_pipe_factory_win.cpp
    PUBLIC_LIBS tolvane_ipc_messaging tolvane_ipc_pipes)
  target_link_libraries(tolvane_ipc INTERFACE tolvane_ipc_messaging_win tolvane_ipc_pipes)

  # The far end of the two-process tests.
  add_executable(ipc_messaging_peer ${CMAKE_CURRENT_LIST_DIR}/testing/messaging_test_peer.cpp)
  target_link_libraries(ipc_messaging_peer PRIVATE tolvane_ipc)
  tolvane_target_defaults(ipc_messaging_peer)

  # The real stack over overlapped named pipes, run under Wine, in two threads and two processes.
  tolvane_add_gtest(ipc_messaging_wine_tests
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/tests/messaging_wine_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/messaging_process_test.cpp
    LIBS tolvane_ipc tolvane_win32)
  add_dependencies(ipc_messaging_wine_tests ipc_messaging_peer)

  tolvane_add_benchmark(ipc_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench/ipc_bench.cpp
    LIBS tolvane_ipc tolvane_win32)
endif()
