# The protocol delivery's tests seal with the team archive's cryptography and
# open what was sent with OpenSSL.
if(TARGET meetings_itests)
  pkg_check_modules(MEETINGS_ITEST_OPENSSL REQUIRED IMPORTED_TARGET openssl)
  target_link_libraries(meetings_itests PRIVATE archive PkgConfig::MEETINGS_ITEST_OPENSSL)
endif()
