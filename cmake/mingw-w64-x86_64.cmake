# Cross-compiles for 64-bit Windows with Debian's mingw-w64 toolchain (posix
# thread model: std::thread and std::mutex need winpthreads) and runs what it
# builds under Wine, so CTest and gtest_discover_tests work unchanged.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QUILLMERE_MINGW_HOST x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${QUILLMERE_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUILLMERE_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${QUILLMERE_MINGW_HOST}-windres)
set(CMAKE_AR ${QUILLMERE_MINGW_HOST}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${QUILLMERE_MINGW_HOST}-ranlib CACHE FILEPATH "")

# QUILLMERE_MINGW_DEPS is the prefix scripts/windows-deps prints.
set(CMAKE_FIND_ROOT_PATH /usr/${QUILLMERE_MINGW_HOST} ${QUILLMERE_MINGW_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Debian's wine64 package installs the loader outside PATH.
find_program(QUILLMERE_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(QUILLMERE_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUILLMERE_WINE})
endif()
