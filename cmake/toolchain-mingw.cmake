# Cross-compiles for 64-bit Windows with the posix thread model of mingw-w64
# (the win32 model has no std::thread in GCC 12).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(TOLVANE_CACHE_DIR "$ENV{TOLVANE_CACHE}")
if(NOT TOLVANE_CACHE_DIR)
  if(DEFINED ENV{XDG_CACHE_HOME})
    set(TOLVANE_CACHE_DIR "$ENV{XDG_CACHE_HOME}/tolvane")
  else()
    set(TOLVANE_CACHE_DIR "$ENV{HOME}/.cache/tolvane")
  endif()
endif()
# What scripts/setup installs for the target: Boost built for mingw-w64, and the header-only
# packages (nlohmann json) of the build machine copied into a root of their own, so the cross
# compiler never sees the build machine's other headers.
set(TOLVANE_MINGW_BOOST "${TOLVANE_CACHE_DIR}/boost-mingw-1.81" CACHE PATH "Boost built for mingw-w64")
set(TOLVANE_MINGW_PACKAGES "${TOLVANE_CACHE_DIR}/mingw-packages" CACHE PATH "Header-only packages for mingw-w64")

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 "${TOLVANE_MINGW_BOOST}" "${TOLVANE_MINGW_PACKAGES}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every test executable runs under Wine through our wrapper (own prefix, warmed server).
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run")

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
