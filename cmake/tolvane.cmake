# Shared build rules: dependencies, compile settings of our own targets, tests.

include(GoogleTest)

# Every dependency is found as an installed package, so a Windows developer's own (vcpkg, MSYS2,
# a Boost install) serves as well as Debian's; where each lives is the business of the presets,
# the toolchain file or the developer's own CMakeUserPresets.json.
set(TOLVANE_GOOGLETEST_SOURCE "" CACHE PATH
  "GoogleTest sources to build when no installed GoogleTest package is found (Debian: /usr/src/googletest)")

macro(tolvane_setup_dependencies)
  set(THREADS_PREFER_PTHREAD_FLAG ON)
  find_package(Threads REQUIRED)

  if(TOLVANE_SANITIZE)
    # Everything built in the tree, GoogleTest from source included.
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
  endif()

  # Header-only; the cross build finds the package installed for the target by scripts/setup.
  find_package(nlohmann_json 3.11 CONFIG)
  if(NOT nlohmann_json_FOUND)
    tolvane_missing_package("nlohmann json 3.11 or newer" "")
  endif()
  add_library(tolvane_json INTERFACE)
  target_link_libraries(tolvane_json INTERFACE nlohmann_json::nlohmann_json)

  if(WIN32)
    # The programs are single static executables.
    set(Boost_USE_STATIC_LIBS ON)
    # The Boost that scripts/setup builds links the C++ runtime statically; package managers build
    # theirs against the shared runtime, which this option set to OFF accepts.
    set(Boost_USE_STATIC_RUNTIME ON CACHE BOOL "Take a Boost built against the static C++ runtime (Windows)")
  endif()
  set(Boost_USE_MULTITHREADED ON)
  # 1.81 or any later release: Boost's package configuration accepts newer versions.
  set(_boost_components log log_setup thread filesystem system date_time)
  find_package(Boost 1.81 CONFIG COMPONENTS ${_boost_components})
  # Boost's package configuration leaves Boost_FOUND set when a component has no usable variant.
  set(_boost_usable ${Boost_FOUND})
  foreach(_component IN LISTS _boost_components)
    if(NOT TARGET Boost::${_component})
      set(_boost_usable FALSE)
    endif()
  endforeach()
  if(NOT _boost_usable)
    set(_hint "")
    if(WIN32)
      if(Boost_USE_STATIC_RUNTIME)
        string(CONCAT _hint "Boost_USE_STATIC_RUNTIME is ON: a Boost built against the shared C++ runtime (as "
                            "Windows package managers build it) needs -DBoost_USE_STATIC_RUNTIME=OFF. ")
      else()
        string(CONCAT _hint "Boost_USE_STATIC_RUNTIME is OFF: a Boost built against the static C++ runtime (as "
                            "scripts/setup builds it) needs -DBoost_USE_STATIC_RUNTIME=ON. ")
      endif()
    endif()
    tolvane_missing_package("Boost 1.81 or newer with Log, Thread, Filesystem, System and DateTime" "${_hint}")
  endif()
  add_library(tolvane_boost INTERFACE)
  target_link_libraries(tolvane_boost INTERFACE Boost::headers)
  add_library(tolvane_boost_log INTERFACE)
  # Boost's own targets carry BOOST_LOG_DYN_LINK when the libraries found are shared ones.
  target_link_libraries(tolvane_boost_log INTERFACE
    Boost::log_setup Boost::log Boost::thread Boost::filesystem Boost::date_time Boost::system Threads::Threads)
  if(WIN32)
    # Boost.Log waits with WaitOnAddress and pulls in the socket and security libraries.
    target_link_libraries(tolvane_boost_log INTERFACE synchronization ws2_32 mswsock secur32 advapi32)
  endif()

  tolvane_find_googletest()
endmacro()

# GoogleTest with GoogleMock: an installed package first, else built from TOLVANE_GOOGLETEST_SOURCE.
macro(tolvane_find_googletest)
  find_package(GTest 1.10 CONFIG QUIET)
  if(TARGET GTest::gmock_main)
    message(STATUS "GoogleTest: package ${GTest_DIR}")
  elseif(TOLVANE_GOOGLETEST_SOURCE)
    message(STATUS "GoogleTest: built from ${TOLVANE_GOOGLETEST_SOURCE}")
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
    add_subdirectory("${TOLVANE_GOOGLETEST_SOURCE}" "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL)
  else()
    tolvane_missing_package("GoogleTest with GoogleMock"
                            "Or set TOLVANE_GOOGLETEST_SOURCE to GoogleTest's sources (Debian: /usr/src/googletest). ")
  endif()
endmacro()

# Stops the configure on a dependency that was not found, saying what is missing and how to get it.
function(tolvane_missing_package what hint)
  string(CONCAT _text "${what} was not found as an installed CMake package. ${hint}"
                      "On Debian 12 ./scripts/setup installs every dependency (and builds Boost for the Windows "
                      "target); elsewhere install them and point CMAKE_PREFIX_PATH at them.")
  message(FATAL_ERROR "${_text}")
endfunction()

# Compile settings of every target of ours.
function(tolvane_target_defaults target)
  get_target_property(_type ${target} TYPE)
  if(_type STREQUAL "INTERFACE_LIBRARY")
    set(_scope INTERFACE)
  else()
    set(_scope PRIVATE)
    target_compile_options(${target} PRIVATE -Wall -Wextra $<$<BOOL:${TOLVANE_WERROR}>:-Werror>)
  endif()
  if(WIN32)
    target_compile_definitions(${target} ${_scope} NOMINMAX WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0A00 WINVER=0x0A00)
  endif()
endfunction()

# tolvane_add_library(name [STATIC|INTERFACE] SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# The include root is the repository root, so headers are named by module path
# ("display_settings/types/display_mode.h").
function(tolvane_add_library name)
  cmake_parse_arguments(ARG "INTERFACE" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  if(ARG_INTERFACE)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${PROJECT_SOURCE_DIR}")
    target_link_libraries(${name} INTERFACE ${ARG_PUBLIC_LIBS})
  else()
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}")
    target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  endif()
  tolvane_target_defaults(${name})
endfunction()

# tolvane_add_gtest(name SOURCES ... [LIBS ...] [RESOURCE_LOCK lock])
# One executable; every test case becomes its own ctest entry, so names show in the run. A lock
# keeps its cases from running beside other tests that hold the same one.
function(tolvane_add_gtest name)
  cmake_parse_arguments(ARG "" "RESOURCE_LOCK" "SOURCES;LIBS" ${ARGN})
  set(_lock)
  if(ARG_RESOURCE_LOCK)
    set(_lock RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock_main Threads::Threads)
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}")
  tolvane_target_defaults(${name})
  # Names carry the executable, so equal case names of two modules stay apart; row names
  # of parameterised tests are kept, their printed values are not.
  gtest_discover_tests(${name}
    TEST_PREFIX "${name}."
    NO_PRETTY_VALUES
    DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT 120 ${_lock})
endfunction()

# tolvane_add_benchmark(name SOURCES ... [LIBS ...]): a program of its own, never a test.
function(tolvane_add_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} Threads::Threads)
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}")
  tolvane_target_defaults(${name})
endfunction()
