# Code generation and link settings of the freestanding IA32 PE32 images (the module and the test modules
# of the emulator comparison), for either cross toolchain: the cross gcc with binutils' ld and our linker
# script, or clang with lld through its MinGW driver. Sets PEIM_TARGET_CODE_FLAGS (compile and link) and
# PEIM_TARGET_LINK_FLAGS; peim_target_link(TARGET ENTRY) applies both to one image.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(PEIM_TARGET_TOOLCHAIN gcc)
elseif(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(PEIM_TARGET_TOOLCHAIN clang)
else()
  message(FATAL_ERROR "the image is built with the cross gcc or with clang, not ${CMAKE_CXX_COMPILER_ID}")
endif()

# Both: no unwinding tables, no stack probes calling into a runtime, no SSE or MMX state (nothing saves it
# before memory), one function and one datum per section so that the link drops what nothing uses, no stack
# realignment beyond the 4 bytes the IA32 calling convention keeps, switches as compare chains instead of
# jump tables in read-only data (a stack walk of the image follows every branch), and no frame pointer.
set(PEIM_TARGET_CODE_FLAGS -fno-exceptions -fno-asynchronous-unwind-tables -fno-unwind-tables
    -mno-stack-arg-probe -fno-jump-tables -fomit-frame-pointer -ffunction-sections -fdata-sections -march=i686
    -mno-sse -mno-mmx)
if(PEIM_TARGET_TOOLCHAIN STREQUAL "gcc")
  list(APPEND PEIM_TARGET_CODE_FLAGS -mpreferred-stack-boundary=2 -malign-data=abi)
else()
  # clang's spelling of the 4-byte stack; zero-initialised data stays in .data, since a module running in
  # place from flash has no loader to clear a .bss.
  list(APPEND PEIM_TARGET_CODE_FLAGS -mstack-alignment=4 -fno-zero-initialized-in-bss)
endif()

# The link: no start files or libraries (anything the code would need from a runtime is a link error), the
# entry point, subsystem 11 (boot-service driver), 32-byte file and section alignment so that the image
# runs in place, base relocations, image base 0, no symbols, and no time stamp in the file header (the
# same sources give the same bytes).
set(PEIM_TARGET_LINK_FLAGS -nostdlib -nostartfiles -static
    -Wl,--file-alignment,0x20 -Wl,--section-alignment,0x20 -Wl,--dynamicbase -Wl,--gc-sections
    -Wl,--image-base,0 -s -Wl,--no-insert-timestamp)
if(PEIM_TARGET_TOOLCHAIN STREQUAL "gcc")
  # ld's PE output needs our script to leave out the import section and to refuse start-up lists; lld's COFF
  # linker takes no script and writes neither unless an input asks for them (the image checks refuse both).
  list(APPEND PEIM_TARGET_LINK_FLAGS -Wl,-T,${CMAKE_SOURCE_DIR}/target/peim.ld -Wl,--subsystem,11
       -Wl,--enable-reloc-section)
else()
  list(APPEND PEIM_TARGET_LINK_FLAGS -fuse-ld=lld -Wl,--subsystem,efi_boot_service_driver -Wl,--Xlink=-driver)
endif()

# No libgcc, no libstdc++, no import libraries: anything the compiler or the code would need from them is
# a link error. The platform's default libraries are set per directory and read when the build is
# generated, so they are cleared in each directory that includes this file.
set(CMAKE_CXX_STANDARD_LIBRARIES "")
set(CMAKE_CXX_IMPLICIT_LINK_LIBRARIES "")

function(peim_target_link target entry)
  target_compile_options(${target} PRIVATE ${PEIM_COMMON_FLAGS} ${PEIM_TARGET_CODE_FLAGS})
  target_link_options(${target} PRIVATE ${PEIM_COMMON_FLAGS} ${PEIM_TARGET_CODE_FLAGS} ${PEIM_TARGET_LINK_FLAGS}
                      -Wl,--entry,_${entry})
  if(PEIM_TARGET_TOOLCHAIN STREQUAL "gcc")
    set_target_properties(${target} PROPERTIES LINK_DEPENDS ${CMAKE_SOURCE_DIR}/target/peim.ld)
  endif()
endfunction()
