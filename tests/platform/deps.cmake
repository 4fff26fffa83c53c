# The keep-awake test plays the login manager on a private bus with GIO.
if(TARGET platform_itests)
  pkg_check_modules(TEST_GIO REQUIRED IMPORTED_TARGET gio-2.0 gio-unix-2.0)
  target_link_libraries(platform_itests PRIVATE PkgConfig::TEST_GIO)
endif()
