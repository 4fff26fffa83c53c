# The fakes of peers serve HTTP with cpp-httplib, which Debian ships compiled.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
target_link_libraries(test_support PUBLIC PkgConfig::HTTPLIB Threads::Threads)

# A small X application that the desktop tests paste into.
pkg_check_modules(PASTE_TARGET_X11 REQUIRED IMPORTED_TARGET x11)
add_executable(paste_target test_support/paste_target/paste_target.cpp)
target_link_libraries(paste_target PRIVATE PkgConfig::PASTE_TARGET_X11)

# A small GTK editor whose selected text the desktop tests dictate over.
pkg_check_modules(GTK_EDITOR_GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
add_executable(gtk_editor test_support/gtk_editor/gtk_editor.cpp)
target_link_libraries(gtk_editor PRIVATE PkgConfig::GTK_EDITOR_GTK)

# Tests open the team archive's sealed items with OpenSSL of their own.
pkg_check_modules(TEST_SUPPORT_OPENSSL REQUIRED IMPORTED_TARGET openssl)
target_link_libraries(test_support PUBLIC PkgConfig::TEST_SUPPORT_OPENSSL)
