# The command worker, the service loop and the program. The loop and the worker are
# platform-free and tested natively against in-memory pipes; the program is Windows only.
if(NOT TARGET display_helper_state OR NOT TARGET tolvane_ipc)
  return()
endif()

tolvane_add_library(display_helper_service
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/command_worker.cpp
    ${CMAKE_CURRENT_LIST_DIR}/service_loop.cpp
  PUBLIC_LIBS display_helper_state tolvane_ipc tolvane_json tolvane_logging Threads::Threads)

# Taking over what an earlier run left needs the snapshot files.
if(TARGET display_helper_snapshots)
  target_sources(display_helper_service PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/service_loop_startup.cpp
    ${CMAKE_CURRENT_LIST_DIR}/command_worker_bindings.cpp)
  target_link_libraries(display_helper_service PUBLIC display_helper_snapshots)
endif()

if(BUILD_TESTING)
  set(_service_tests
    ${CMAKE_CURRENT_LIST_DIR}/tests/command_worker_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/service_loop_test.cpp)
  if(TARGET display_helper_snapshots)
    list(APPEND _service_tests ${CMAKE_CURRENT_LIST_DIR}/tests/service_loop_startup_test.cpp)
  endif()
  tolvane_add_gtest(display_helper_service_tests
    SOURCES ${_service_tests}
    LIBS display_helper_service tolvane_ipc_testing)
endif()

if(NOT WIN32 OR NOT TARGET display_helper_snapshots OR NOT TARGET display_helper_restore
   OR NOT TARGET display_helper_edges OR NOT TARGET velkor_app_manifest)
  return()
endif()

add_executable(tolvane_display_helper
  ${CMAKE_CURRENT_LIST_DIR}/main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/service_loop_startup_win.cpp
  ${CMAKE_CURRENT_LIST_DIR}/command_worker_bindings_restore.cpp)
# The library bridge and the manifest are object files: linked straight into the program so
# neither can be dropped by the linker.
target_link_libraries(tolvane_display_helper PRIVATE
  display_helper_service display_helper_restore display_helper_edges tolvane_logging_velkor velkor_app_manifest tolvane_win32 shell32)
target_include_directories(tolvane_display_helper PRIVATE "${PROJECT_SOURCE_DIR}")
tolvane_target_defaults(tolvane_display_helper)


if(BUILD_TESTING)
  if(TARGET velkor_testing)
    tolvane_add_gtest(display_helper_stack_tests
      SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/display_stack_test.cpp
      LIBS display_helper_service velkor_testing)
  endif()
  tolvane_add_gtest(display_helper_startup_windows_tests
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/tests/service_loop_startup_win_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/service_loop_startup_win.cpp
    LIBS display_helper_service tolvane_win32 shell32)
  tolvane_add_gtest(display_helper_e2e_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/service_loop_e2e_test.cpp
    LIBS tolvane_ipc tolvane_win32 shell32)
  add_dependencies(display_helper_e2e_tests tolvane_display_helper)
endif()
