# A program that records from the microphone, its stream running or corked,
# standing in for a call program; the listing test also records itself.
add_executable(record_helper ${CMAKE_CURRENT_SOURCE_DIR}/meetings/record_helper.cpp)
pkg_check_modules(TEST_LIBPULSE REQUIRED IMPORTED_TARGET libpulse libpulse-simple)
target_link_libraries(record_helper PRIVATE PkgConfig::TEST_LIBPULSE)
if(TARGET meetings_dtests)
  add_dependencies(meetings_dtests record_helper)
  target_link_libraries(meetings_dtests PRIVATE PkgConfig::TEST_LIBPULSE)
  target_compile_definitions(meetings_dtests PRIVATE RECORD_HELPER="$<TARGET_FILE:record_helper>")
endif()

# The protocol delivery's tests seal with the team archive's cryptography and
# open what was sent with OpenSSL.
if(TARGET meetings_itests)
  pkg_check_modules(MEETINGS_ITEST_OPENSSL REQUIRED IMPORTED_TARGET openssl)
  target_link_libraries(meetings_itests PRIVATE archive PkgConfig::MEETINGS_ITEST_OPENSSL)
endif()
