# The data folder tests start a second program to race a real second process.
add_executable(data_folder_helper ${CMAKE_CURRENT_SOURCE_DIR}/store/data_folder_helper.cpp)
target_link_libraries(data_folder_helper PRIVATE store)
if(TARGET store_itests)
  add_dependencies(store_itests data_folder_helper)
  target_compile_definitions(store_itests PRIVATE DATA_FOLDER_HELPER="$<TARGET_FILE:data_folder_helper>")
endif()

# The Secret Service tests lock and unlock the keyring, so they never run in
# a keyring that other tests share: they skip themselves in the plain run
# and run here once more inside a private desktop of their own, where a skip
# or an empty selection counts as a failure.
if(TARGET store_itests)
  add_test(NAME store_secret_service_keyring
           COMMAND ${PROJECT_SOURCE_DIR}/scripts/harness $<TARGET_FILE:store_itests>
                   --gtest_filter=SecretServiceKeyring.*)
  set_tests_properties(store_secret_service_keyring PROPERTIES
                       LABELS integration
                       ENVIRONMENT PALVORIN_KEYRING_HARNESS=1
                       TIMEOUT 120
                       FAIL_REGULAR_EXPRESSION "\\[  SKIPPED \\];\\[  PASSED  \\] 0 tests")
endif()

# The keyring tests lock the keyring themselves.
pkg_check_modules(TEST_LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
if(TARGET store_itests)
  target_link_libraries(store_itests PRIVATE PkgConfig::TEST_LIBSECRET)
endif()
