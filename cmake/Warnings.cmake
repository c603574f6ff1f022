# The warning standard for every GCC/Clang tree: the sources build clean under it.
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  add_compile_options(-Wall -Wextra -Wshadow -Wconversion -Wsign-conversion
    -Werror=format -Werror=format-security -Werror=return-type)
endif()

# -Werror is on in one tree only (scripts/build.sh turns it on in the asan tree):
# clang splits the conversion warnings finely and does not flag compound assignment
# to promoted narrow types, and the fuzzers are built there alone. The other trees
# report the same warnings without stopping, so a new compiler cannot block dist/.
option(ORV_WERROR "Turn warnings into errors where orv_strict_warnings opts in" OFF)

# Areas opt in once they build clean, in one of two ways (no effect unless ORV_WERROR):
#   orv_strict_warnings(<target> [SOURCES <file>...]) - the target, or only the listed
#     sources of it (relative to the calling folder), from any folder;
#   orv_strict_warnings_folder() - every target the calling folder and its subfolders
#     define after the call.
function(orv_strict_warnings target)
  cmake_parse_arguments(S "" "" "SOURCES" ${ARGN})
  if(NOT ORV_WERROR OR NOT CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    return()
  endif()
  if(S_SOURCES)
    set_property(SOURCE ${S_SOURCES} TARGET_DIRECTORY ${target}
      APPEND PROPERTY COMPILE_OPTIONS -Werror)
  else()
    set_property(TARGET ${target} APPEND PROPERTY COMPILE_OPTIONS -Werror)
  endif()
endfunction()

macro(orv_strict_warnings_folder)
  if(ORV_WERROR AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    add_compile_options(-Werror)
  endif()
endmacro()
