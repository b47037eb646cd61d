# The part shared by the two mingw-w64 toolchain files, which set
# CMAKE_SYSTEM_PROCESSOR first. The posix flavour of the compiler: its C++
# runtime has std::thread (the resolver's worker). Runtimes are linked
# statically (see the top-level CMakeLists.txt), so the plug-in needs no DLL
# beside the system's.
set(CMAKE_SYSTEM_NAME Windows)

set(WENDAL_MINGW_PREFIX ${CMAKE_SYSTEM_PROCESSOR}-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${WENDAL_MINGW_PREFIX}-gcc-posix ${WENDAL_MINGW_PREFIX}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${WENDAL_MINGW_PREFIX}-g++-posix ${WENDAL_MINGW_PREFIX}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${WENDAL_MINGW_PREFIX}-windres)
find_program(CMAKE_OBJDUMP NAMES ${WENDAL_MINGW_PREFIX}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${WENDAL_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
