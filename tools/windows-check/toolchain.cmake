# Configures this project as the Windows x64 build (WIN32 true) with Debian's MinGW-w64 cross
# compiler, against Qt's and the other libraries' Debian packages. It is only good for
# tools/windows-check/windows_check.py, which compiles torvex_lib's and the program's sources with
# -fsyntax-only from the compile commands this configure writes: nothing here links, and no
# executable made for Windows is ever run.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)

# The host's packages describe the libraries (Qt's CMake files list the same headers on every
# platform); find them there, not under a Windows sysroot.
list(APPEND CMAKE_PREFIX_PATH /usr/lib/x86_64-linux-gnu/cmake /usr/share/cmake)

# find_library looks for Windows names (.dll.a, .lib) here; these paths are only written into link
# lines that are never run.
set(QRCODEGEN_LIBRARY /usr/lib/x86_64-linux-gnu/libqrcodegencpp.so CACHE FILEPATH "")
set(ZLIB_LIBRARY /usr/lib/x86_64-linux-gnu/libz.so CACHE FILEPATH "")

# Runs after project(): gives the host's shared libraries the import library a Windows target needs.
set(CMAKE_PROJECT_INCLUDE ${CMAKE_CURRENT_LIST_DIR}/import_libraries.cmake)
