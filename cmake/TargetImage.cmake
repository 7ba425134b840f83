# The host build also builds the IA32 image, as a sub-build with the cross toolchain, so that one build
# tree holds both and the tests can check the image. The firmware file is written beside it afterwards.
include(ExternalProject)
option(PEIM_BUILD_IMAGE "Build the PE32 image as part of the host build" ON)
find_program(MINGW_CXX i686-w64-mingw32-g++)
# The toolchain of the image sub-build: the cross gcc (call graphs from the compiler as a cross-check of the
# report's stack bound) or clang with lld (the bound from the image alone).
set(PEIM_IMAGE_TOOLCHAIN gcc CACHE STRING "Toolchain of the PE32 image sub-build: gcc or clang")
set_property(CACHE PEIM_IMAGE_TOOLCHAIN PROPERTY STRINGS gcc clang)
if(PEIM_IMAGE_TOOLCHAIN STREQUAL "gcc")
  set(PEIM_IMAGE_TOOLCHAIN_FILE ${CMAKE_SOURCE_DIR}/cmake/Toolchain-i686-mingw.cmake)
elseif(PEIM_IMAGE_TOOLCHAIN STREQUAL "clang")
  set(PEIM_IMAGE_TOOLCHAIN_FILE ${CMAKE_SOURCE_DIR}/cmake/Toolchain-i686-clang.cmake)
else()
  message(FATAL_ERROR "PEIM_IMAGE_TOOLCHAIN is gcc or clang, not '${PEIM_IMAGE_TOOLCHAIN}'")
endif()

# Name GUID of the module's firmware file: the name the flash layout and other modules know it by.
set(PEIM_FILE_GUID "874F3D6C-648F-4A33-AE66-2BE3B3A6C8C9" CACHE STRING "Name GUID of the PEIM's firmware file")
string(REPEAT "[0-9A-Fa-f]" 4 _hex4)
if(NOT PEIM_FILE_GUID MATCHES "^${_hex4}${_hex4}-${_hex4}-${_hex4}-${_hex4}-${_hex4}${_hex4}${_hex4}$")
  message(FATAL_ERROR "PEIM_FILE_GUID '${PEIM_FILE_GUID}' is not a GUID (XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX)")
endif()
# The dependency expression of the file: what the foundation's dispatcher waits for before it calls the
# entry point (docs/firmware-file.md). fwfile checks it when it writes the file.
set(PEIM_FILE_DEPEX "policy AND variable AND pcd" CACHE STRING
    "Dependency expression of the PEIM's firmware file (GUIDs or policy, variable, pcd; AND, OR, NOT, TRUE, FALSE)")
set(PEIM_MODULE_NAME ProcessorPolicyPeim)

if(NOT PEIM_BUILD_IMAGE)
  # A second host tree (e.g. under sanitizers) leaves the image to the main one.
elseif(MINGW_CXX)
  set(PEIM_TARGET_BINARY_DIR ${CMAKE_BINARY_DIR}/target-image)
  set(PEIM_IMAGE ${PEIM_TARGET_BINARY_DIR}/target/${PEIM_MODULE_NAME}.efi)
  set(PEIM_IMAGE_MAP ${PEIM_TARGET_BINARY_DIR}/target/${PEIM_MODULE_NAME}.map)
  # The call graphs with stack usage that gcc writes at the link of the image, and the digests of the
  # images they describe; clang writes none.
  set(PEIM_CALLGRAPH_DIR "")
  if(PEIM_IMAGE_TOOLCHAIN STREQUAL "gcc")
    set(PEIM_CALLGRAPH_DIR ${PEIM_TARGET_BINARY_DIR}/target/callgraphs)
  endif()
  set(PEIM_FIRMWARE_FILE ${PEIM_TARGET_BINARY_DIR}/target/${PEIM_MODULE_NAME}.ffs)
  # The same module as a Terse Executable image, and the second firmware file that carries it in a TE section.
  set(PEIM_TE_IMAGE ${PEIM_TARGET_BINARY_DIR}/target/${PEIM_MODULE_NAME}.te)
  set(PEIM_TE_FIRMWARE_FILE ${PEIM_TARGET_BINARY_DIR}/target/${PEIM_MODULE_NAME}Te.ffs)
  # The image is built with the same build settings as the simulator's copy of the module, so that what
  # peisim reports is what the image holds.
  set(PEIM_FORWARDED_SETTINGS "")
  foreach(setting IN LISTS PEIM_BUILD_SETTING_NAMES)
    list(APPEND PEIM_FORWARDED_SETTINGS -D${setting}=${${setting}})
  endforeach()
  ExternalProject_Add(target_image
    SOURCE_DIR ${CMAKE_SOURCE_DIR}
    BINARY_DIR ${PEIM_TARGET_BINARY_DIR}
    CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${PEIM_IMAGE_TOOLCHAIN_FILE}
               -DCMAKE_BUILD_TYPE=Release
               -DCMAKE_COMPILE_WARNING_AS_ERROR=${CMAKE_COMPILE_WARNING_AS_ERROR}
               ${PEIM_FORWARDED_SETTINGS}
    BUILD_ALWAYS ON
    BUILD_BYPRODUCTS ${PEIM_IMAGE} ${PEIM_IMAGE_MAP}
    INSTALL_COMMAND ""
    USES_TERMINAL_BUILD ON)

  add_custom_command(
    OUTPUT ${PEIM_FIRMWARE_FILE}
    COMMAND fwfile peim --image ${PEIM_IMAGE} --guid ${PEIM_FILE_GUID} --name ${PEIM_MODULE_NAME}
            --depex ${PEIM_FILE_DEPEX} --output ${PEIM_FIRMWARE_FILE}
    DEPENDS ${PEIM_IMAGE} target_image fwfile
    COMMENT "Writing the firmware file ${PEIM_MODULE_NAME}.ffs"
    VERBATIM)
  # The TE form is the same code: the call graphs describe it too.
  set(PEIM_TE_DIGESTS "")
  if(PEIM_CALLGRAPH_DIR)
    set(PEIM_TE_DIGESTS COMMAND ${CMAKE_COMMAND} -DDIGESTS=${PEIM_CALLGRAPH_DIR}/images.sha256
                        -DIMAGES=${PEIM_IMAGE},${PEIM_TE_IMAGE} -P ${CMAKE_SOURCE_DIR}/cmake/ImageDigests.cmake)
  endif()
  add_custom_command(
    OUTPUT ${PEIM_TE_IMAGE} ${PEIM_TE_FIRMWARE_FILE}
    COMMAND fwfile te --image ${PEIM_IMAGE} --output ${PEIM_TE_IMAGE}
    ${PEIM_TE_DIGESTS}
    COMMAND fwfile peim --image ${PEIM_TE_IMAGE} --guid ${PEIM_FILE_GUID} --name ${PEIM_MODULE_NAME}
            --depex ${PEIM_FILE_DEPEX} --output ${PEIM_TE_FIRMWARE_FILE}
    DEPENDS ${PEIM_IMAGE} target_image fwfile
    COMMENT "Writing the TE image and the firmware file ${PEIM_MODULE_NAME}Te.ffs"
    VERBATIM)
  add_custom_target(firmware_file ALL DEPENDS ${PEIM_FIRMWARE_FILE} ${PEIM_TE_FIRMWARE_FILE})

  # The same module built with the other toolchain, so that both images are checked, held to the budgets
  # and compared under the emulator in one tree: build/host/target-image-<toolchain>/target/.
  option(PEIM_BUILD_SECOND_IMAGE "Also build the image with the other toolchain (gcc and clang)" ON)
  find_program(PEIM_CLANG_CXX clang++)
  find_program(PEIM_LLD ld.lld)
  if(PEIM_IMAGE_TOOLCHAIN STREQUAL "gcc")
    set(PEIM_SECOND_TOOLCHAIN clang)
    set(PEIM_SECOND_TOOLCHAIN_FILE ${CMAKE_SOURCE_DIR}/cmake/Toolchain-i686-clang.cmake)
  else()
    set(PEIM_SECOND_TOOLCHAIN gcc)
    set(PEIM_SECOND_TOOLCHAIN_FILE ${CMAKE_SOURCE_DIR}/cmake/Toolchain-i686-mingw.cmake)
  endif()
  if(PEIM_BUILD_SECOND_IMAGE AND PEIM_CLANG_CXX AND PEIM_LLD)
    set(PEIM_SECOND_BINARY_DIR ${CMAKE_BINARY_DIR}/target-image-${PEIM_SECOND_TOOLCHAIN})
    set(PEIM_SECOND_IMAGE ${PEIM_SECOND_BINARY_DIR}/target/${PEIM_MODULE_NAME}.efi)
    set(PEIM_SECOND_IMAGE_MAP ${PEIM_SECOND_BINARY_DIR}/target/${PEIM_MODULE_NAME}.map)
    set(PEIM_SECOND_TE_IMAGE ${PEIM_SECOND_BINARY_DIR}/target/${PEIM_MODULE_NAME}.te)
    set(PEIM_SECOND_FIRMWARE_FILE ${PEIM_SECOND_BINARY_DIR}/target/${PEIM_MODULE_NAME}.ffs)
    set(PEIM_SECOND_TE_FIRMWARE_FILE ${PEIM_SECOND_BINARY_DIR}/target/${PEIM_MODULE_NAME}Te.ffs)
    set(PEIM_SECOND_CALLGRAPH_DIR "")
    set(PEIM_SECOND_DIGESTS "")
    if(PEIM_SECOND_TOOLCHAIN STREQUAL "gcc")
      set(PEIM_SECOND_CALLGRAPH_DIR ${PEIM_SECOND_BINARY_DIR}/target/callgraphs)
      set(PEIM_SECOND_DIGESTS COMMAND ${CMAKE_COMMAND} -DDIGESTS=${PEIM_SECOND_CALLGRAPH_DIR}/images.sha256
                              -DIMAGES=${PEIM_SECOND_IMAGE},${PEIM_SECOND_TE_IMAGE}
                              -P ${CMAKE_SOURCE_DIR}/cmake/ImageDigests.cmake)
    endif()
    ExternalProject_Add(target_image_second
      SOURCE_DIR ${CMAKE_SOURCE_DIR}
      BINARY_DIR ${PEIM_SECOND_BINARY_DIR}
      CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${PEIM_SECOND_TOOLCHAIN_FILE}
                 -DCMAKE_BUILD_TYPE=Release
                 ${PEIM_FORWARDED_SETTINGS}
      BUILD_ALWAYS ON
      BUILD_BYPRODUCTS ${PEIM_SECOND_IMAGE} ${PEIM_SECOND_IMAGE_MAP}
      INSTALL_COMMAND ""
      USES_TERMINAL_BUILD ON)
    add_custom_command(
      OUTPUT ${PEIM_SECOND_FIRMWARE_FILE} ${PEIM_SECOND_TE_IMAGE} ${PEIM_SECOND_TE_FIRMWARE_FILE}
      COMMAND fwfile peim --image ${PEIM_SECOND_IMAGE} --guid ${PEIM_FILE_GUID} --name ${PEIM_MODULE_NAME}
              --output ${PEIM_SECOND_FIRMWARE_FILE}
      COMMAND fwfile te --image ${PEIM_SECOND_IMAGE} --output ${PEIM_SECOND_TE_IMAGE}
      ${PEIM_SECOND_DIGESTS}
      COMMAND fwfile peim --image ${PEIM_SECOND_TE_IMAGE} --guid ${PEIM_FILE_GUID} --name ${PEIM_MODULE_NAME}
              --output ${PEIM_SECOND_TE_FIRMWARE_FILE}
      DEPENDS ${PEIM_SECOND_IMAGE} target_image_second fwfile
      COMMENT "Writing the ${PEIM_SECOND_TOOLCHAIN} image's TE form and firmware files"
      VERBATIM)
    add_custom_target(firmware_file_second ALL
                      DEPENDS ${PEIM_SECOND_FIRMWARE_FILE} ${PEIM_SECOND_TE_FIRMWARE_FILE})
  elseif(PEIM_BUILD_SECOND_IMAGE)
    message(WARNING "clang++ or ld.lld not found: only the ${PEIM_IMAGE_TOOLCHAIN} image is built (install clang lld)")
  endif()

  # `cmake --build --preset host --target report`: the image's size, stack and allocations against budgets.
  add_custom_target(report COMMAND peisim report DEPENDS firmware_file peisim USES_TERMINAL VERBATIM)

  # peisim report reads the image and its call graphs from here unless told otherwise.
  target_compile_definitions(peisim_commands PRIVATE PEISIM_DEFAULT_IMAGE="${PEIM_IMAGE}"
                             PEISIM_DEFAULT_CALLGRAPH_DIR="${PEIM_CALLGRAPH_DIR}")
  # The benchmark's image-engine figures boot the image the build made.
  target_compile_definitions(peisim_benchmarks PRIVATE PEISIM_BENCH_IMAGE="${PEIM_IMAGE}")
  add_dependencies(peisim_benchmarks target_image)
  # peisim boot --foundation qemu boots the image under the emulator with the harness of tests/qemu and
  # its test modules; the firmware built with them is kept in the build tree (or $XDG_CACHE_HOME).
  target_compile_definitions(peisim_commands PRIVATE
                             PEISIM_QEMU_HARNESS="${CMAKE_SOURCE_DIR}/tests/qemu/emulated_boot.py"
                             PEISIM_QEMU_MODULES="${PEIM_TARGET_BINARY_DIR}/tests/qemu/peims"
                             PEISIM_QEMU_FIRMWARE_CACHE="${CMAKE_BINARY_DIR}/qemu-firmware-cache")
else()
  message(WARNING "i686-w64-mingw32-g++ not found: the PE32 image is not built (install g++-mingw-w64-i686)")
endif()
