# The warning standard for every GCC/Clang tree: the sources build clean under it.
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  add_compile_options(-Wall -Wextra -Wshadow -Wconversion -Wsign-conversion
    -Werror=format -Werror=format-security -Werror=return-type)
endif()

# -Werror is on in one tree only (scripts/build.sh turns it on in the asan tree):
# clang splits the conversion warnings finely and does not flag compound assignment
# to promoted narrow types, and the fuzzers are built there alone. The other trees
# report the same warnings without stopping, so a new compiler cannot block dist/.
option(ORV_WERROR "Turn every warning into an error" OFF)
if(ORV_WERROR AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  add_compile_options(-Werror)
endif()
