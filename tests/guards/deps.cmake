# The desktop tests start the built program.
if(TARGET guards_dtests)
  add_dependencies(guards_dtests palvorin)
  target_compile_definitions(guards_dtests PRIVATE PALVORIN_BINARY="$<TARGET_FILE:palvorin>")
endif()

# The crash tests run the big-stack helper of the start-up.
foreach(t guards_tests guards_itests)
  if(TARGET ${t})
    target_link_libraries(${t} PRIVATE app)
  endif()
endforeach()

# A system with no room for the start-up's big-stack thread.
add_library(big_stack_refused MODULE ${CMAKE_CURRENT_SOURCE_DIR}/guards/big_stack_refused.cpp)
target_link_libraries(big_stack_refused PRIVATE ${CMAKE_DL_LIBS})
if(TARGET guards_dtests)
  add_dependencies(guards_dtests big_stack_refused)
  target_compile_definitions(guards_dtests PRIVATE BIG_STACK_REFUSED="$<TARGET_FILE:big_stack_refused>"
                             $<$<BOOL:${PALVORIN_SANITIZE}>:PALVORIN_SANITIZED>)
endif()

# The hang guard's desktop test runs the real GTK main loop and names the
# frames of its report from the test program's symbols (elfutils).
if(TARGET guards_dtests)
  pkg_check_modules(TEST_LIBDW REQUIRED IMPORTED_TARGET libdw)
  target_link_libraries(guards_dtests PRIVATE platform_gtk PkgConfig::TEST_LIBDW ${CMAKE_DL_LIBS})
endif()
