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
