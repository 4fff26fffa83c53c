# The desktop tests work GTK windows of their own through the GTK forms of
# the platform services.
if(TARGET platform_dtests)
  pkg_check_modules(GTK3_TESTS REQUIRED IMPORTED_TARGET gtk+-3.0)
  target_link_libraries(platform_dtests PRIVATE platform_gtk PkgConfig::GTK3_TESTS)
endif()

# The keep-awake test plays the login manager on a private bus with GIO.
if(TARGET platform_itests)
  pkg_check_modules(TEST_GIO REQUIRED IMPORTED_TARGET gio-2.0 gio-unix-2.0)
  target_link_libraries(platform_itests PRIVATE PkgConfig::TEST_GIO)
endif()

# The update tests sign with keys of their own through OpenSSL; the unit
# test reads the built-in key of the brand.
pkg_check_modules(TEST_OPENSSL REQUIRED IMPORTED_TARGET openssl)
foreach(t platform_tests platform_itests)
  if(TARGET ${t})
    target_link_libraries(${t} PRIVATE PkgConfig::TEST_OPENSSL)
  endif()
endforeach()
if(TARGET platform_tests)
  target_link_libraries(platform_tests PRIVATE base)
endif()

# A small program that updates itself: the old one (1.0.0) checks the feed,
# downloads, installs and restarts; the new one (2.0.0) reports how it was
# started. The integration test serves the new one to a copy of the old.
foreach(version 1.0.0 2.0.0)
  string(REPLACE "." "_" suffix ${version})
  add_executable(update_helper_${suffix} ${CMAKE_CURRENT_SOURCE_DIR}/platform/update_helper.cpp)
  target_link_libraries(update_helper_${suffix} PRIVATE platform)
  target_compile_definitions(update_helper_${suffix} PRIVATE HELPER_VERSION="${version}")
  if(TARGET platform_itests)
    add_dependencies(platform_itests update_helper_${suffix})
  endif()
endforeach()
if(TARGET platform_itests)
  target_compile_definitions(platform_itests PRIVATE
                             UPDATE_HELPER_OLD="$<TARGET_FILE:update_helper_1_0_0>"
                             UPDATE_HELPER_NEW="$<TARGET_FILE:update_helper_2_0_0>")
endif()
