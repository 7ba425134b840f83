# Second cross toolchain of the PEIM image: clang and lld for IA32 PE32, through their MinGW driver, with no
# runtime libraries (the same freestanding module; the C++ headers it includes are the cross gcc's).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(PEIM_CLANG_TARGET i686-w64-windows-gnu)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${PEIM_CLANG_TARGET})
set(CMAKE_CXX_COMPILER_TARGET ${PEIM_CLANG_TARGET})
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)
set(CMAKE_EXE_LINKER_FLAGS_INIT -fuse-ld=lld)
# Nothing links against a runtime here: the compiler checks compile a library instead of a program.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# clang's MinGW driver does not find the cross gcc's C++ headers by itself; the module uses only the
# freestanding ones (<cstdint>, <cstddef>).
execute_process(COMMAND i686-w64-mingw32-g++ -print-libgcc-file-name OUTPUT_VARIABLE PEIM_MINGW_LIBGCC
                OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE PEIM_MINGW_FOUND)
if(NOT PEIM_MINGW_FOUND EQUAL 0)
  message(FATAL_ERROR "i686-w64-mingw32-g++ not found: clang takes its C++ headers (install g++-mingw-w64-i686)")
endif()
get_filename_component(PEIM_MINGW_GCC_DIR ${PEIM_MINGW_LIBGCC} DIRECTORY)
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES ${PEIM_MINGW_GCC_DIR}/include/c++
    ${PEIM_MINGW_GCC_DIR}/include/c++/i686-w64-mingw32)
