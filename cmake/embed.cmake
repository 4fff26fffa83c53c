# palvorin_embed(<target> <function> <base folder> <files…>): builds the files
# into <target> as the asset table that <function>() returns.
function(palvorin_embed target function base)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${function}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DFUNCTION=${function} -DBASE=${base}
            "-DFILES=${ARGN}" -P ${PROJECT_SOURCE_DIR}/cmake/embed_files.cmake
    DEPENDS ${ARGN} ${PROJECT_SOURCE_DIR}/cmake/embed_files.cmake
    COMMENT "Building ${function} into ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
