# The two extra checked builds of the platform-free code, both with clang 14:
# TOLVANE_FUZZ: libFuzzer targets under AddressSanitizer and UndefinedBehaviorSanitizer (the
#   `fuzz` preset, with TOLVANE_SANITIZE); tolvane_add_fuzz_target adds one.
# TOLVANE_SANITIZE_THREAD: the host tests under ThreadSanitizer (the `tsan` preset).
# Included before the dependencies, so GoogleTest is instrumented the same way.

option(TOLVANE_FUZZ "Build the libFuzzer targets (clang)" OFF)
option(TOLVANE_SANITIZE_THREAD "Build with ThreadSanitizer (clang)" OFF)

if(TOLVANE_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
  # Every target tells scripts/fuzz where it is: one line "<executable>\t<seeds>\t<max input>".
  set(TOLVANE_FUZZ_MANIFEST_DIR "${CMAKE_BINARY_DIR}/fuzz-targets")
  file(REMOVE_RECURSE "${TOLVANE_FUZZ_MANIFEST_DIR}")
  add_custom_target(fuzz_targets)
endif()

if(TOLVANE_SANITIZE_THREAD)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# tolvane_add_fuzz_target(name SOURCES ... [LIBS ...] [MAX_LEN bytes]): one libFuzzer program;
# its seeds are the files in corpus/<name>/ beside its sources; inputs grow up to MAX_LEN bytes
# (default 4096).
function(tolvane_add_fuzz_target name)
  cmake_parse_arguments(ARG "" "MAX_LEN" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_MAX_LEN)
    set(ARG_MAX_LEN 4096)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} Threads::Threads)
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}")
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  tolvane_target_defaults(${name})
  add_dependencies(fuzz_targets ${name})
  file(GENERATE OUTPUT "${TOLVANE_FUZZ_MANIFEST_DIR}/${name}.txt"
       CONTENT "$<TARGET_FILE:${name}>\t${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name}\t${ARG_MAX_LEN}\n")
endfunction()
