# The ws2_32 proxy's common part: the portable recording logic (built in every
# tree, unit-tested natively), the generated slot enumeration, and
# orv_add_ws2_32_variant(), which each variant folder calls to build its DLL.
set(PROXY_EXPORT_TABLE ${CMAKE_CURRENT_SOURCE_DIR}/exports.tsv CACHE INTERNAL "")
set(PROXY_GENERATOR ${CMAKE_CURRENT_SOURCE_DIR}/gen_exports.py CACHE INTERNAL "")
set(PROXY_SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR} CACHE INTERNAL "")
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(PROXY_PYTHON ${Python3_EXECUTABLE} CACHE INTERNAL "")

# The bookkeeping of overlapped operations in flight.
add_subdirectory(${CMAKE_CURRENT_SOURCE_DIR}/../completion ${CMAKE_CURRENT_BINARY_DIR}/../completion)
# Attribution of TLS records to sockets, for the SSPI wrappers.
add_subdirectory(${CMAKE_CURRENT_SOURCE_DIR}/../tls_match ${CMAKE_CURRENT_BINARY_DIR}/../tls_match)

add_library(proxy_record STATIC proxy_record.cpp proxy_overlapped.cpp proxy_tls.cpp)
target_link_libraries(proxy_record PUBLIC recorder_core completion tls_match)

# The recorded calls' Windows wrappers and their table (recorded_win.h) and the
# start-up that sets them up, for every deliverable that records: compiled
# into each (with PROXY_TIME64 where its clock counts seconds in 64 bits),
# linked with proxy_record and intercept.
set(RECORDED_WIN_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/recorded_win.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/recorded_sspi_win.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/recorder_startup_win.cpp CACHE INTERNAL "")

if(NOT ORV_WINDOWS)
  function(orv_add_ws2_32_variant variant)
  endfunction()
  return()
endif()

set(PROXY_GEN_DIR ${CMAKE_CURRENT_BINARY_DIR}/proxy_gen)
add_custom_command(
  OUTPUT ${PROXY_GEN_DIR}/proxy_slots.h
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROXY_GEN_DIR}
  COMMAND ${PROXY_PYTHON} ${PROXY_GENERATOR} ${PROXY_EXPORT_TABLE} slots ${PROXY_GEN_DIR}/proxy_slots.h
  DEPENDS ${PROXY_EXPORT_TABLE} ${PROXY_GENERATOR}
  COMMENT "Generating the proxy slot table")
# The wrapper table must wrap exactly the exports marked recorded.
add_custom_command(
  OUTPUT ${PROXY_GEN_DIR}/recorded_check.stamp
  COMMAND ${PROXY_PYTHON} ${PROXY_GENERATOR} ${PROXY_EXPORT_TABLE} check
          ${CMAKE_CURRENT_SOURCE_DIR}/recorded_win.cpp ${PROXY_GEN_DIR}/recorded_check.stamp
  DEPENDS ${PROXY_EXPORT_TABLE} ${PROXY_GENERATOR} ${CMAKE_CURRENT_SOURCE_DIR}/recorded_win.cpp
  COMMENT "Checking the wrapper table against exports.tsv")
add_custom_target(proxy_slots DEPENDS ${PROXY_GEN_DIR}/proxy_slots.h ${PROXY_GEN_DIR}/recorded_check.stamp)
set(PROXY_GEN_DIR ${PROXY_GEN_DIR} CACHE INTERNAL "")

# variant: vista, xp, xpsp1 or srv2003se. Builds ws2_32.dll in the calling
# folder's build directory and installs it as <platform>/<folder name>/ws2_32.dll.
function(orv_add_ws2_32_variant variant)
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  if(ORV_WIN32)
    set(arch x86)
  else()
    set(arch x64)
  endif()
  set(gen ${CMAKE_CURRENT_BINARY_DIR}/gen)
  set(outputs ${gen}/ws2_32.def ${gen}/forwarders.S ${gen}/resolve.c ${gen}/expected.txt)
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${PROXY_PYTHON} ${PROXY_GENERATOR} ${PROXY_EXPORT_TABLE} variant ${variant} ${arch} ${gen}
    DEPENDS ${PROXY_EXPORT_TABLE} ${PROXY_GENERATOR}
    COMMENT "Generating the ${variant} export table (${arch})")
  # gcc assembles .S by its extension; no separate ASM language needed.
  set_source_files_properties(${gen}/forwarders.S PROPERTIES LANGUAGE C GENERATED TRUE
    COMPILE_OPTIONS "-xassembler-with-cpp")
  # Not "ws2_32": that name must keep meaning the system import library.
  set(target proxy_${folder})
  add_library(${target} SHARED
    ${PROXY_SOURCE_DIR}/proxy_win.cpp ${RECORDED_WIN_SOURCES} ${gen}/forwarders.S ${gen}/resolve.c ${gen}/ws2_32.def)
  add_dependencies(${target} proxy_slots)
  target_include_directories(${target} PRIVATE ${PROXY_SOURCE_DIR} ${PROXY_GEN_DIR})
  if(variant STREQUAL "vista")
    target_compile_definitions(${target} PRIVATE PROXY_TIME64)
  endif()
  target_link_libraries(${target} PRIVATE proxy_record intercept)
  # Only the .def's exports; the proxy imports nothing from Winsock itself.
  target_link_options(${target} PRIVATE -Wl,--exclude-all-symbols -Wl,--enable-stdcall-fixup)
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ws2_32 PREFIX "" IMPORT_PREFIX ""
    IMPORT_SUFFIX ".unused.a")
  install(TARGETS ${target} RUNTIME DESTINATION ${ORV_DIST_PLATFORM}/${folder})
endfunction()
