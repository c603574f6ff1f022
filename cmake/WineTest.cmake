# Tests that run Windows programs under Wine share one private prefix under the
# build tree, made fresh once per test run and shut down at its end.
#
#   add_wine_test(NAME <name> COMMAND <cmd...> [WORKING_DIRECTORY <dir>] [TIMEOUT <s>] [SERIAL]
#                 [ENVIRONMENT <VAR=value>...] [LABELS <label>...])
#
# The command runs on Linux with WINEPREFIX, WINEDEBUG, WINE and ORV_WINE_RUN set; it
# is usually a script that starts `"$WINE" program.exe` (or "$ORV_WINE_RUN") and checks
# what a recording agent received.
find_program(ORV_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(NOT ORV_WINE64)
  find_program(ORV_WINE64 NAMES wine64 wine)
endif()
# The 32-bit loader (Debian's wine32:i386); tests of x86 programs skip without it.
find_program(ORV_WINE32 NAMES wine PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(NOT ORV_WINE32)
  set(ORV_WINE32 /usr/lib/wine/wine)
endif()
find_program(ORV_WINESERVER NAMES wineserver PATHS /usr/lib/wine /usr/bin)

set(ORV_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
set(ORV_WINE_ENV
  WINEPREFIX=${ORV_WINEPREFIX}
  WINEDEBUG=-all
  WINEDLLOVERRIDES=mscoree,mshtml=
  DISPLAY=
  WAYLAND_DISPLAY=
  WINE=${ORV_WINE64}
  WINESERVER=${ORV_WINESERVER}
  ORV_WINE32=${ORV_WINE32}
  ORV_WINE_RUN=${CMAKE_SOURCE_DIR}/scripts/wine-run.sh)

if(ORV_WINE64 AND NOT TARGET orv_wine_prefix_marker)
  add_custom_target(orv_wine_prefix_marker)
  add_test(NAME wine.prefix.setup
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/wine-prefix.sh setup)
  set_tests_properties(wine.prefix.setup PROPERTIES
    FIXTURES_SETUP wineprefix ENVIRONMENT "${ORV_WINE_ENV}" TIMEOUT 180 LABELS wine)
  add_test(NAME wine.prefix.cleanup
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/wine-prefix.sh cleanup)
  set_tests_properties(wine.prefix.cleanup PROPERTIES
    FIXTURES_CLEANUP wineprefix ENVIRONMENT "${ORV_WINE_ENV}" TIMEOUT 60 LABELS wine)
endif()

function(add_wine_test)
  cmake_parse_arguments(W "SERIAL" "NAME;WORKING_DIRECTORY;TIMEOUT" "COMMAND;ENVIRONMENT;LABELS" ${ARGN})
  if(NOT ORV_WINE64)
    message(WARNING "wine64 not found: ${W_NAME} not added")
    return()
  endif()
  if(NOT W_TIMEOUT)
    set(W_TIMEOUT 300)
  endif()
  if(W_WORKING_DIRECTORY)
    add_test(NAME ${W_NAME} COMMAND ${W_COMMAND} WORKING_DIRECTORY ${W_WORKING_DIRECTORY})
  else()
    add_test(NAME ${W_NAME} COMMAND ${W_COMMAND})
  endif()
  set_tests_properties(${W_NAME} PROPERTIES
    FIXTURES_REQUIRED wineprefix
    ENVIRONMENT "${ORV_WINE_ENV};${W_ENVIRONMENT}"
    TIMEOUT ${W_TIMEOUT}
    LABELS "wine;${W_LABELS}")
  if(W_SERIAL)
    set_tests_properties(${W_NAME} PROPERTIES RESOURCE_LOCK wineprefix_serial)
  endif()
endfunction()

# One test body for both architectures:
#
#   orv_add_wine_test_archs(NAME <base> COMMAND <cmd...> [same options as add_wine_test])
#
# adds <base>.x64 and <base>.x86. In COMMAND, ENVIRONMENT and WORKING_DIRECTORY,
# @ARCH@ becomes x64 or x86 and @WIN_BUILD@ that architecture's MinGW build tree;
# WINE and ORV_WINE_ARCH are set to the architecture's loader and name. The command
# runs through scripts/wine-arch.sh: on a machine that cannot run 32-bit Windows
# programs the x86 test is reported skipped, with the reason, and exit code 77 means
# skipped for both.
function(orv_add_wine_test_archs)
  cmake_parse_arguments(A "SERIAL" "NAME;WORKING_DIRECTORY;TIMEOUT" "COMMAND;ENVIRONMENT;LABELS" ${ARGN})
  foreach(arch x64 x86)
    if(arch STREQUAL x64)
      set(build ${ORV_WIN64_BUILD_DIR})
      set(loader ${ORV_WINE64})
    else()
      set(build ${ORV_WIN32_BUILD_DIR})
      set(loader ${ORV_WINE32})
    endif()
    set(cmd ${CMAKE_SOURCE_DIR}/scripts/wine-arch.sh)
    foreach(part IN LISTS A_COMMAND)
      string(REPLACE "@ARCH@" ${arch} part "${part}")
      string(REPLACE "@WIN_BUILD@" ${build} part "${part}")
      list(APPEND cmd "${part}")
    endforeach()
    set(env WINE=${loader} ORV_WINE_ARCH=${arch})
    foreach(part IN LISTS A_ENVIRONMENT)
      string(REPLACE "@ARCH@" ${arch} part "${part}")
      string(REPLACE "@WIN_BUILD@" ${build} part "${part}")
      list(APPEND env "${part}")
    endforeach()
    set(extra)
    if(A_WORKING_DIRECTORY)
      string(REPLACE "@ARCH@" ${arch} wd "${A_WORKING_DIRECTORY}")
      string(REPLACE "@WIN_BUILD@" ${build} wd "${wd}")
      list(APPEND extra WORKING_DIRECTORY ${wd})
    endif()
    if(A_TIMEOUT)
      list(APPEND extra TIMEOUT ${A_TIMEOUT})
    endif()
    if(A_SERIAL)
      list(APPEND extra SERIAL)
    endif()
    add_wine_test(NAME ${A_NAME}.${arch} COMMAND ${cmd} ${extra}
      ENVIRONMENT ${env} LABELS ${A_LABELS} ${arch})
    if(TEST ${A_NAME}.${arch})
      set_tests_properties(${A_NAME}.${arch} PROPERTIES SKIP_RETURN_CODE 77)
    endif()
  endforeach()
endfunction()

# NAME.win32 and NAME.win64: the Windows binary at PATH (relative to each
# Windows build tree) imports only kernel32 and the C runtime. Extra
# arguments are test properties.
function(orv_add_imports_test NAME PATH)
  foreach(arch win32 win64)
    if(arch STREQUAL win32)
      set(objdump i686-w64-mingw32-objdump)
      set(dir ${ORV_WIN32_BUILD_DIR})
    else()
      set(objdump x86_64-w64-mingw32-objdump)
      set(dir ${ORV_WIN64_BUILD_DIR})
    endif()
    add_test(NAME ${NAME}.${arch}
      COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/launcher/check_imports.py
              ${objdump} ${dir}/${PATH})
    set_tests_properties(${NAME}.${arch} PROPERTIES SKIP_RETURN_CODE 77 ${ARGN})
  endforeach()
endfunction()
