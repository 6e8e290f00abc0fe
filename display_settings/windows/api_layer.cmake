# The Windows API layer: the interface the device layer programs against, and its one
# implementation over the display configuration, DXGI, SetupAPI and the registry.

if(NOT TARGET velkor_types OR NOT WIN32)
  return()
endif()

tolvane_add_library(velkor_api_layer
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/display_stack_recovery.cpp
  PUBLIC_LIBS velkor_types tolvane_win32 user32 gdi32 dxgi setupapi advapi32)
