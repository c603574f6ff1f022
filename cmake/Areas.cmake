# Adds every subfolder of the current folder that has a CMakeLists.txt, so each
# area owns its own folder and needs no edit here. Folders added already (a
# library others ask for by name, added first) are skipped.
function(orv_add_area_subdirectories)
  file(GLOB dirs LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  get_property(added DIRECTORY PROPERTY SUBDIRECTORIES)
  foreach(dir IN LISTS dirs)
    if(IS_DIRECTORY ${dir} AND EXISTS ${dir}/CMakeLists.txt AND NOT dir IN_LIST added)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()
