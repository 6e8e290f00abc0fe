# The Windows side: Direct3D 11, Windows.Graphics.Capture at the ABI level, the hooks and the
# process tuning, and the program itself.

tolvane_add_library(capture_helper_win
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/win_errors.cpp
    ${CMAKE_CURRENT_LIST_DIR}/capture_platform.cpp
    ${CMAKE_CURRENT_LIST_DIR}/device_manager.cpp
    ${CMAKE_CURRENT_LIST_DIR}/monitor_selector.cpp
    ${CMAKE_CURRENT_LIST_DIR}/shared_texture.cpp
    ${CMAKE_CURRENT_LIST_DIR}/device_loss_watch.cpp
    ${CMAKE_CURRENT_LIST_DIR}/frame_relay.cpp
    ${CMAKE_CURRENT_LIST_DIR}/wgc_capture_manager.cpp
    ${CMAKE_CURRENT_LIST_DIR}/desktop_switch_hook.cpp
    ${CMAKE_CURRENT_LIST_DIR}/system_calls_win.cpp
    ${CMAKE_CURRENT_LIST_DIR}/capture_backend_win.cpp
    ${CMAKE_CURRENT_LIST_DIR}/helper_paths_win.cpp
  PUBLIC_LIBS capture_helper_core tolvane_ipc tolvane_logging tolvane_win32
    d3d11 dxgi runtimeobject avrt shcore user32 gdi32 ole32 shell32 uuid)

add_executable(tolvane_wgc_helper ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(tolvane_wgc_helper PRIVATE capture_helper_win)
tolvane_target_defaults(tolvane_wgc_helper)

# Direct3D 11 and Windows.Graphics.Capture stood in for, as documented: what the tests and the
# frame benchmark run the real capture path on.
tolvane_add_library(capture_helper_testing
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/testing/fake_d3d11.cpp
    ${CMAKE_CURRENT_LIST_DIR}/testing/fake_d3d11_context.cpp
    ${CMAKE_CURRENT_LIST_DIR}/testing/fake_keyed_texture.cpp
    ${CMAKE_CURRENT_LIST_DIR}/testing/fake_capture_parts.cpp
    ${CMAKE_CURRENT_LIST_DIR}/testing/fake_frame_pool.cpp
    ${CMAKE_CURRENT_LIST_DIR}/testing/fake_capture_system.cpp
    ${CMAKE_CURRENT_LIST_DIR}/testing/capture_rig.cpp
  PUBLIC_LIBS capture_helper_win)

# The real pipes, hooks, message queue and Windows parts under Wine, in process and as the program.
tolvane_add_gtest(capture_helper_wine_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/win_parts_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/helper_pipes_wine_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/helper_program_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/wgc_abi_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/capture_stand_ins_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/capture_device_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/wgc_capture_manager_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/frame_relay_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/capture_end_test.cpp
  LIBS capture_helper_testing tolvane_boost_log)
add_dependencies(capture_helper_wine_tests tolvane_wgc_helper)

# The helper's own cost per frame beside the leanest equivalent, over the same stand-ins and a real
# pipe to another process: a program of its own, never a test.
tolvane_add_benchmark(capture_frame_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench/frame_bench.cpp
  LIBS capture_helper_testing tolvane_boost_log)
