# The desktop tests drive a real web-view window in a program of their own,
# with test pages built into it.
include(${PROJECT_SOURCE_DIR}/cmake/embed.cmake)
add_executable(shell_window_helper ${CMAKE_CURRENT_SOURCE_DIR}/shell/window_helper.cpp)
file(GLOB shell_test_pages CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/shell/pages/*)
palvorin_embed(shell_window_helper test_pages ${CMAKE_CURRENT_SOURCE_DIR}/shell/pages ${shell_test_pages})
pkg_check_modules(TEST_GTK REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 x11)
target_link_libraries(shell_window_helper PRIVATE shell platform_gtk PkgConfig::TEST_GTK)
if(TARGET shell_dtests)
  add_dependencies(shell_dtests shell_window_helper)
  target_compile_definitions(shell_dtests PRIVATE
                             WINDOW_HELPER="$<TARGET_FILE:shell_window_helper>"
                             SCREENSHOT_DIR="${CMAKE_BINARY_DIR}/screenshots")
endif()
