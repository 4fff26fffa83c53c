# The fakes of peers serve HTTP with cpp-httplib, which Debian ships compiled.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
target_link_libraries(test_support PUBLIC PkgConfig::HTTPLIB Threads::Threads)
