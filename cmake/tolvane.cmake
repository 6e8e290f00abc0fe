# Shared build rules: dependencies, compile settings of our own targets, tests.

include(GoogleTest)

set(TOLVANE_GOOGLETEST_SOURCE "/usr/src/googletest" CACHE PATH "GoogleTest/GoogleMock sources")

macro(tolvane_setup_dependencies)
  set(THREADS_PREFER_PTHREAD_FLAG ON)
  find_package(Threads REQUIRED)

  if(TOLVANE_SANITIZE)
    # Everything in the tree, GoogleTest included, so the instrumented containers agree.
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
  endif()

  # nlohmann json is header-only. Its headers sit among the Linux system headers, which the
  # cross compiler must not see, so the Windows build gets a folder holding just that one.
  add_library(tolvane_json INTERFACE)
  if(CMAKE_CROSSCOMPILING)
    set(_json_dir "${CMAKE_BINARY_DIR}/dep-include")
    file(MAKE_DIRECTORY "${_json_dir}")
    if(NOT EXISTS "${_json_dir}/nlohmann")
      file(CREATE_LINK /usr/include/nlohmann "${_json_dir}/nlohmann" SYMBOLIC)
    endif()
    target_include_directories(tolvane_json SYSTEM INTERFACE "${_json_dir}")
  else()
    find_package(nlohmann_json 3.11 REQUIRED)
    target_link_libraries(tolvane_json INTERFACE nlohmann_json::nlohmann_json)
  endif()

  if(CMAKE_CROSSCOMPILING)
    set(Boost_USE_STATIC_LIBS ON)
    set(Boost_USE_STATIC_RUNTIME ON)
    set(Boost_USE_MULTITHREADED ON)
    set(Boost_ROOT "${TOLVANE_MINGW_BOOST}")
  endif()
  find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS log log_setup thread filesystem system date_time)
  add_library(tolvane_boost INTERFACE)
  target_link_libraries(tolvane_boost INTERFACE Boost::headers)
  add_library(tolvane_boost_log INTERFACE)
  target_link_libraries(tolvane_boost_log INTERFACE
    Boost::log_setup Boost::log Boost::thread Boost::filesystem Boost::date_time Boost::system Threads::Threads)
  if(WIN32)
    # Boost.Log waits with WaitOnAddress and pulls in the socket and security libraries.
    target_link_libraries(tolvane_boost_log INTERFACE synchronization ws2_32 mswsock secur32 advapi32)
  else()
    target_compile_definitions(tolvane_boost_log INTERFACE BOOST_LOG_DYN_LINK)
  endif()

  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory("${TOLVANE_GOOGLETEST_SOURCE}" "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL)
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
