# The Windows API layer: the interface the device layer programs against, its one implementation
# over the display configuration, DXGI, SetupAPI and the registry, and the platform-free pieces
# (device ids, timers, mode lists) that also build and run natively with sanitizers.

if(NOT TARGET velkor_types)
  return()
endif()

tolvane_add_library(velkor_api_core
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/api_call_timer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/api_device_id.cpp
    ${CMAKE_CURRENT_LIST_DIR}/api_mode_utils.cpp
    ${CMAKE_CURRENT_LIST_DIR}/display_stack_recovery.cpp
  PUBLIC_LIBS velkor_types tolvane_boost)

tolvane_add_gtest(velkor_api_core_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/api_device_id_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/api_core_test.cpp
  LIBS velkor_api_core Threads::Threads)

if(NOT WIN32)
  return()
endif()

tolvane_add_library(velkor_api_layer
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/api_error_text.cpp
    ${CMAKE_CURRENT_LIST_DIR}/api_path_layout.cpp
    ${CMAKE_CURRENT_LIST_DIR}/api_query_format.cpp
    ${CMAKE_CURRENT_LIST_DIR}/api_utf8.cpp
    ${CMAKE_CURRENT_LIST_DIR}/platform_api.cpp
    ${CMAKE_CURRENT_LIST_DIR}/platform_dxgi.cpp
    ${CMAKE_CURRENT_LIST_DIR}/win_api_layer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/win_api_layer_apply.cpp
    ${CMAKE_CURRENT_LIST_DIR}/win_api_layer_identity.cpp
    ${CMAKE_CURRENT_LIST_DIR}/win_api_layer_modes.cpp
    ${CMAKE_CURRENT_LIST_DIR}/win_api_layer_properties.cpp
    ${CMAKE_CURRENT_LIST_DIR}/win_api_layer_query.cpp
  PUBLIC_LIBS velkor_api_core velkor_types tolvane_win32 user32 gdi32 dxgi setupapi advapi32)

# The application manifest that a program embeds by linking this object library. Without its
# Windows 10 entry in supportedOS the version check reports an older Windows, and HDR would be
# handled through the pre-24H2 interface on every machine.
enable_language(RC)
add_library(velkor_app_manifest OBJECT ${CMAKE_CURRENT_LIST_DIR}/win_api_layer_manifest.rc)
set_property(SOURCE ${CMAKE_CURRENT_LIST_DIR}/win_api_layer_manifest.rc APPEND PROPERTY
  OBJECT_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/win_api_layer_app.manifest)

tolvane_add_gtest(velkor_api_layer_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/api_utf8_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/win_api_layer_apply_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/win_api_layer_identity_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/win_api_layer_modes_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/win_api_layer_properties_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/win_api_layer_query_test.cpp
  LIBS velkor_api_layer)

# The real layer under Wine, with the manifest a program would carry.
tolvane_add_gtest(velkor_api_wine_smoke_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/win_api_layer_wine_smoke_test.cpp
  LIBS velkor_api_layer velkor_app_manifest)
