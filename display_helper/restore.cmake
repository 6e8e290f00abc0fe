# The Apply handler, the post-apply follow-ups, restore polling and restore attempts.
# Platform-free apart from the shell broadcasts and the validate-only topology check, which
# join the target on Windows.
if(NOT TARGET display_helper_state)
  return()
endif()

tolvane_add_library(display_helper_restore
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/apply_handler.cpp
    ${CMAKE_CURRENT_LIST_DIR}/post_apply.cpp
    ${CMAKE_CURRENT_LIST_DIR}/restore_polling.cpp
    ${CMAKE_CURRENT_LIST_DIR}/restore_attempt.cpp
  PUBLIC_LIBS display_helper_state display_helper_snapshots velkor_manager tolvane_json tolvane_logging
              Threads::Threads)
if(TARGET display_helper_edges)
  target_link_libraries(display_helper_restore PUBLIC display_helper_edges)
endif()

if(WIN32)
  target_sources(display_helper_restore PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/shell_refresh.cpp
    ${CMAKE_CURRENT_LIST_DIR}/apply_handler_win.cpp)
  target_link_libraries(display_helper_restore PUBLIC velkor_device user32 shell32)
endif()

if(BUILD_TESTING)
  tolvane_add_gtest(display_helper_restore_tests
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/tests/apply_handler_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/post_apply_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/restore_polling_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/restore_attempt_test.cpp
    LIBS display_helper_restore velkor_test_support)
  if(WIN32 AND TARGET velkor_testing)
    tolvane_add_gtest(display_helper_restore_windows_tests
      SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/apply_handler_win_test.cpp
      LIBS display_helper_restore velkor_testing velkor_manager)
  endif()
endif()
