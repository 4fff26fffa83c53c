# The data folder tests start a second program to race a real second process.
add_executable(data_folder_helper ${CMAKE_CURRENT_SOURCE_DIR}/store/data_folder_helper.cpp)
target_link_libraries(data_folder_helper PRIVATE store)
if(TARGET store_itests)
  add_dependencies(store_itests data_folder_helper)
  target_compile_definitions(store_itests PRIVATE DATA_FOLDER_HELPER="$<TARGET_FILE:data_folder_helper>")
endif()
