# Device exclusions, the snapshot record, its file text and signature, capture, save and
# application of snapshots. Platform-free: all of it works over the display device interface
# and builds natively too.
tolvane_add_library(display_helper_snapshots
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/device_exclusions.cpp
    ${CMAKE_CURRENT_LIST_DIR}/snapshot.cpp
    ${CMAKE_CURRENT_LIST_DIR}/signature.cpp
    ${CMAKE_CURRENT_LIST_DIR}/snapshot_files.cpp
    ${CMAKE_CURRENT_LIST_DIR}/snapshot_capture.cpp
    ${CMAKE_CURRENT_LIST_DIR}/snapshot_apply.cpp
  # display_helper_state is added by a later file of this folder; CMake resolves it at the end.
  PUBLIC_LIBS display_helper_state velkor_types velkor_device_interface tolvane_logging tolvane_json)


if(BUILD_TESTING)
  tolvane_add_gtest(display_helper_snapshot_format_tests
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/tests/device_exclusions_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/snapshot_format_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/signature_test.cpp
    LIBS display_helper_snapshots velkor_test_support)
  tolvane_add_gtest(display_helper_snapshot_store_tests
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/tests/snapshot_files_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/snapshot_capture_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/snapshot_apply_test.cpp
    LIBS display_helper_snapshots velkor_test_support)
endif()

# Over the real display device on the simulated display machine (Windows types).
if(BUILD_TESTING AND WIN32 AND TARGET velkor_testing)
  tolvane_add_gtest(display_helper_snapshot_machine_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/snapshot_machine_test.cpp
    LIBS display_helper_snapshots velkor_testing)
endif()
