# weft_java_jar(<target> JAR <path> SOURCES <.java...> [RELEASE <n>]
#               [CLASSPATH <path...>] [RESOURCES <dir>] [MAIN_CLASS <name>] [DEPENDS <...>])
# Compiles the sources with JDK 17's javac for the given release (8 by default)
# and packs the classes, plus every file under RESOURCES, into JAR. The target
# builds with ALL. Include it from each directory that uses it (it sets variables).
set(WEFT_JAVAC ${JAVA_HOME_17}/bin/javac)
set(WEFT_JAR ${JAVA_HOME_17}/bin/jar)
set(WEFT_JAVA ${JAVA_HOME_17}/bin/java)

function(weft_java_jar target)
  cmake_parse_arguments(J "" "JAR;RELEASE;RESOURCES;MAIN_CLASS" "SOURCES;CLASSPATH;DEPENDS" ${ARGN})
  if(NOT J_RELEASE)
    set(J_RELEASE 8)
  endif()
  set(classes ${CMAKE_CURRENT_BINARY_DIR}/${target}.classes)
  set(cp_args)
  if(J_CLASSPATH)
    string(REPLACE ";" ":" cp "${J_CLASSPATH}")
    set(cp_args -classpath ${cp})
  endif()
  set(res_args)
  set(res_files)
  if(J_RESOURCES)
    set(res_args -C ${J_RESOURCES} .)
    file(GLOB_RECURSE res_files ${J_RESOURCES}/*)
  endif()
  set(jar_mode --create --file ${J_JAR})
  if(J_MAIN_CLASS)
    list(APPEND jar_mode --main-class ${J_MAIN_CLASS})
  endif()
  add_custom_command(OUTPUT ${J_JAR}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${classes} ${J_JAR}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${classes}
    COMMAND ${WEFT_JAVAC} --release ${J_RELEASE} -Xlint:all -Werror -encoding UTF-8
            ${cp_args} -d ${classes} ${J_SOURCES}
    COMMAND ${WEFT_JAR} ${jar_mode} -C ${classes} . ${res_args}
    DEPENDS ${J_SOURCES} ${res_files} ${J_DEPENDS}
    COMMENT "Building ${target}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${J_JAR})
endfunction()
