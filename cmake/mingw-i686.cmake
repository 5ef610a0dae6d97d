# Cross build of the 32-bit Windows DLL and its test host with mingw-w64.
#   cmake -S . -B build/windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake
# The win32 thread model is used throughout: the driver starts no threads, and
# this variant needs no winpthread library beside the DLL.
#
# -DKV_MINGW_CLANG=ON compiles with clang (--target=i686-w64-mingw32) instead
# of the cross GCC, on the same mingw-w64 headers, libraries and GNU linker;
# the C++ library is GCC's libstdc++ of the win32 thread model, which clang
# does not find by itself under that name.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(KV_MINGW_PREFIX i686-w64-mingw32)
if(KV_MINGW_CLANG)
  set(CMAKE_C_COMPILER clang)
  set(CMAKE_CXX_COMPILER clang++)
  set(CMAKE_C_COMPILER_TARGET ${KV_MINGW_PREFIX})
  set(CMAKE_CXX_COMPILER_TARGET ${KV_MINGW_PREFIX})
  file(GLOB KV_MINGW_GCC_DIRS /usr/lib/gcc/${KV_MINGW_PREFIX}/*-win32)
  list(SORT KV_MINGW_GCC_DIRS)
  list(POP_BACK KV_MINGW_GCC_DIRS KV_MINGW_GCC_DIR)
  set(KV_MINGW_CXX_INCLUDE ${KV_MINGW_GCC_DIR}/include/c++)
  set(CMAKE_CXX_FLAGS_INIT
      "-nostdinc++ -isystem ${KV_MINGW_CXX_INCLUDE} -isystem ${KV_MINGW_CXX_INCLUDE}/${KV_MINGW_PREFIX} -isystem ${KV_MINGW_CXX_INCLUDE}/backward")
  set(CMAKE_EXE_LINKER_FLAGS_INIT "-L${KV_MINGW_GCC_DIR} -Wno-unused-command-line-argument")
  set(CMAKE_SHARED_LINKER_FLAGS_INIT "-L${KV_MINGW_GCC_DIR} -Wno-unused-command-line-argument")
else()
  set(CMAKE_C_COMPILER ${KV_MINGW_PREFIX}-gcc-win32)
  set(CMAKE_CXX_COMPILER ${KV_MINGW_PREFIX}-g++-win32)
endif()
set(CMAKE_RC_COMPILER ${KV_MINGW_PREFIX}-windres)
set(CMAKE_AR ${KV_MINGW_PREFIX}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${KV_MINGW_PREFIX}-ranlib CACHE FILEPATH "")
set(KV_MINGW_OBJDUMP ${KV_MINGW_PREFIX}-objdump CACHE FILEPATH "objdump of the cross toolchain")

set(CMAKE_FIND_ROOT_PATH /usr/${KV_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
