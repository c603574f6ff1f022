# Which of the build trees this is, and where its deliverables go under dist/.
set(ORV_WINDOWS OFF)
set(ORV_WIN32 OFF)
set(ORV_WIN64 OFF)
set(ORV_NATIVE OFF)
if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
  set(ORV_WINDOWS ON)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(ORV_WIN32 ON)
    set(ORV_DIST_PLATFORM windows-x86)
  else()
    set(ORV_WIN64 ON)
    set(ORV_DIST_PLATFORM windows-x64)
  endif()
  # No MinGW runtime DLLs beside the deliverables: link the runtime statically.
  add_link_options(-static -static-libgcc -static-libstdc++)
else()
  set(ORV_NATIVE ON)
  set(ORV_DIST_PLATFORM linux-x86_64)
endif()

# Root of the installed tree; scripts/build.sh installs every build tree here.
set(ORV_DIST_DIR ${CMAKE_CURRENT_SOURCE_DIR}/dist CACHE PATH "dist/ tree")
# The native tree finds the Windows build trees here (test programs, DLLs).
set(ORV_WIN32_BUILD_DIR ${CMAKE_CURRENT_SOURCE_DIR}/build/win32 CACHE PATH "MinGW i686 build tree")
set(ORV_WIN64_BUILD_DIR ${CMAKE_CURRENT_SOURCE_DIR}/build/win64 CACHE PATH "MinGW x86_64 build tree")

set(JAVA_HOME_17 /usr/lib/jvm/java-17-openjdk-amd64 CACHE PATH "JDK 17")

if(ORV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
