# The display device: the platform-free interface and helpers (both builds) and the
# Windows implementation over the API layer.

# The records come from the types module; nothing here builds without them.
if(NOT TARGET velkor_types)
  return()
endif()

tolvane_add_library(velkor_device_interface
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/display_modes_compare.cpp
    ${CMAKE_CURRENT_LIST_DIR}/topology_utils.cpp
  PUBLIC_LIBS velkor_types)

tolvane_add_gtest(velkor_device_interface_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/display_modes_compare_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/topology_utils_test.cpp
  LIBS velkor_device_interface)
