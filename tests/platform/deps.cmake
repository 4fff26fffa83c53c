# The desktop tests work GTK windows of their own through the GTK forms of
# the platform services.
if(TARGET platform_dtests)
  pkg_check_modules(GTK3_TESTS REQUIRED IMPORTED_TARGET gtk+-3.0)
  target_link_libraries(platform_dtests PRIVATE platform_gtk PkgConfig::GTK3_TESTS)
endif()
