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
