# The golden files of the record forms.
foreach(t records_tests records_itests)
  if(TARGET ${t})
    target_compile_definitions(${t} PRIVATE PALVORIN_RECORDS_GOLDEN="${CMAKE_CURRENT_SOURCE_DIR}/records/golden")
  endif()
endforeach()
