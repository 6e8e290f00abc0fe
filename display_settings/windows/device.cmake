# The display device: the platform-free interface and helpers (both builds) and the
# Windows implementation over the API layer.

# The records come from the types module; nothing here builds without them.
if(NOT TARGET velkor_types)
  return()
endif()

tolvane_add_library(velkor_device_interface
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/device_id_cache.cpp
    ${CMAKE_CURRENT_LIST_DIR}/display_modes_compare.cpp
    ${CMAKE_CURRENT_LIST_DIR}/orientation_memory.cpp
    ${CMAKE_CURRENT_LIST_DIR}/topology_utils.cpp
  PUBLIC_LIBS velkor_types)

tolvane_add_gtest(velkor_device_interface_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/device_id_cache_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/display_modes_compare_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/orientation_memory_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/topology_utils_test.cpp
  LIBS velkor_device_interface)

if(NOT WIN32 OR NOT TARGET velkor_api_layer)
  return()
endif()

tolvane_add_library(velkor_device
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/path_identities.cpp
    ${CMAKE_CURRENT_LIST_DIR}/path_utils.cpp
    ${CMAKE_CURRENT_LIST_DIR}/display_modes.cpp
    ${CMAKE_CURRENT_LIST_DIR}/win_display_device_general.cpp
    ${CMAKE_CURRENT_LIST_DIR}/win_display_device_topology.cpp
    ${CMAKE_CURRENT_LIST_DIR}/win_display_device_modes.cpp
    ${CMAKE_CURRENT_LIST_DIR}/win_display_device_primary.cpp
  PUBLIC_LIBS velkor_device_interface velkor_api_layer velkor_types)

# The simulated display machine (velkor_testing) is defined in display_settings/testing, which
# is configured after this folder; the name is resolved when the build is generated.
tolvane_add_gtest(velkor_device_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/path_utils_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/win_display_device_enum_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/win_display_device_layout_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/win_display_device_topology_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/win_display_device_modes_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/win_display_device_primary_test.cpp
  LIBS velkor_device velkor_testing)

tolvane_add_gtest(velkor_device_wine_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/win_display_device_wine_test.cpp
  LIBS velkor_device)
