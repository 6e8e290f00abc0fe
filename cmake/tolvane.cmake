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
  find_package(nlohmann_json 3.11 REQUIRED CONFIG)
  add_library(tolvane_json INTERFACE)
  target_link_libraries(tolvane_json INTERFACE nlohmann_json::nlohmann_json)

  if(WIN32)
    # The programs are single static executables.
    set(Boost_USE_STATIC_LIBS ON)
    set(Boost_USE_STATIC_RUNTIME ON)
  endif()
  set(Boost_USE_MULTITHREADED ON)
  # 1.81 or any later release: Boost's package configuration accepts newer versions.
  find_package(Boost 1.81 REQUIRED CONFIG COMPONENTS log log_setup thread filesystem system date_time)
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
    message(FATAL_ERROR "GoogleTest with GoogleMock was not found as a package; install one or set "
                        "TOLVANE_GOOGLETEST_SOURCE to its sources")
  endif()
endmacro()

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

# tolvane_add_gtest(name SOURCES ... [LIBS ...])
# One executable; every test case becomes its own ctest entry, so names show in the run.
function(tolvane_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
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
    PROPERTIES TIMEOUT 120)
endfunction()

# tolvane_add_benchmark(name SOURCES ... [LIBS ...]): a program of its own, never a test.
function(tolvane_add_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} Threads::Threads)
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}")
  tolvane_target_defaults(${name})
endfunction()
