# The system tests start the built program.
if(TARGET guards_stests)
  add_dependencies(guards_stests palvorin)
  target_compile_definitions(guards_stests PRIVATE PALVORIN_BINARY="$<TARGET_FILE:palvorin>")
endif()

# The crash tests run the big-stack helper of the start-up.
foreach(t guards_tests guards_itests)
  if(TARGET ${t})
    target_link_libraries(${t} PRIVATE app)
  endif()
endforeach()
