foreach(t app_tests app_itests app_stests app_dtests)
  if(TARGET ${t})
    target_link_libraries(${t} PRIVATE app)
  endif()
endforeach()
foreach(t app_stests app_dtests)
  if(TARGET ${t})
    add_dependencies(${t} palvorin)
    target_compile_definitions(${t} PRIVATE PALVORIN_BINARY="$<TARGET_FILE:palvorin>")
  endif()
endforeach()

# The ducking test's run that dies while the volume is lowered.
add_executable(duck_helper ${CMAKE_CURRENT_SOURCE_DIR}/app/duck_helper.cpp)
target_link_libraries(duck_helper PRIVATE audio)
if(TARGET app_dtests)
  add_dependencies(app_dtests duck_helper)
  target_compile_definitions(app_dtests PRIVATE DUCK_HELPER="$<TARGET_FILE:duck_helper>")
endif()

# The desktop tests read the program's pages through the accessibility bus.
pkg_check_modules(TEST_ATSPI REQUIRED IMPORTED_TARGET atspi-2 gobject-2.0)
if(TARGET app_dtests)
  target_link_libraries(app_dtests PRIVATE PkgConfig::TEST_ATSPI)
endif()

# The dictation's desktop test pastes into the paste target and reads the
# bar's input shape.
if(TARGET app_dtests)
  pkg_check_modules(APP_DTEST_XEXT REQUIRED IMPORTED_TARGET x11 xext)
  target_link_libraries(app_dtests PRIVATE PkgConfig::APP_DTEST_XEXT)
  add_dependencies(app_dtests paste_target gtk_editor)
  target_compile_definitions(app_dtests PRIVATE PASTE_TARGET="$<TARGET_FILE:paste_target>"
                                                GTK_EDITOR="$<TARGET_FILE:gtk_editor>")
endif()

# The program with a test key in place of the project's own, so that the
# update test can sign what it offers: test_update_key.cpp defines the key
# ahead of the base library. The newer version it installs is the updater's
# small test program.
add_executable(palvorin_test_key ${PROJECT_SOURCE_DIR}/src/app/main.cpp
                                 ${CMAKE_CURRENT_SOURCE_DIR}/app/test_update_key.cpp)
target_include_directories(palvorin_test_key PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(palvorin_test_key PRIVATE app)
if(TARGET app_dtests)
  add_dependencies(app_dtests palvorin_test_key update_helper_2_0_0)
  pkg_check_modules(APP_DTEST_OPENSSL REQUIRED IMPORTED_TARGET openssl)
  target_link_libraries(app_dtests PRIVATE PkgConfig::APP_DTEST_OPENSSL)
  target_compile_definitions(app_dtests PRIVATE
                             PALVORIN_TEST_KEY_BINARY="$<TARGET_FILE:palvorin_test_key>"
                             UPDATE_HELPER_NEW="$<TARGET_FILE:update_helper_2_0_0>")
endif()
