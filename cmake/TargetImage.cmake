# The host build also builds the IA32 image, as a sub-build with the cross toolchain, so that one build
# tree holds both and the tests can check the image. The firmware file is written beside it afterwards.
include(ExternalProject)
option(PEIM_BUILD_IMAGE "Build the PE32 image as part of the host build" ON)
find_program(MINGW_CXX i686-w64-mingw32-g++)

# Name GUID of the module's firmware file: the name the flash layout and other modules know it by.
set(PEIM_FILE_GUID "874F3D6C-648F-4A33-AE66-2BE3B3A6C8C9" CACHE STRING "Name GUID of the PEIM's firmware file")
string(REPEAT "[0-9A-Fa-f]" 4 _hex4)
if(NOT PEIM_FILE_GUID MATCHES "^${_hex4}${_hex4}-${_hex4}-${_hex4}-${_hex4}-${_hex4}${_hex4}${_hex4}$")
  message(FATAL_ERROR "PEIM_FILE_GUID '${PEIM_FILE_GUID}' is not a GUID (XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX)")
endif()
set(PEIM_MODULE_NAME ProcessorPolicyPeim)

if(NOT PEIM_BUILD_IMAGE)
  # A second host tree (e.g. under sanitizers) leaves the image to the main one.
elseif(MINGW_CXX)
  set(PEIM_TARGET_BINARY_DIR ${CMAKE_BINARY_DIR}/target-image)
  set(PEIM_IMAGE ${PEIM_TARGET_BINARY_DIR}/target/${PEIM_MODULE_NAME}.efi)
  set(PEIM_IMAGE_MAP ${PEIM_TARGET_BINARY_DIR}/target/${PEIM_MODULE_NAME}.map)
  # The call graphs with stack usage that the compiler writes beside each object of the image.
  set(PEIM_CALLGRAPH_DIR ${PEIM_TARGET_BINARY_DIR}/target/callgraphs)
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
    CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/Toolchain-i686-mingw.cmake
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
            --output ${PEIM_FIRMWARE_FILE}
    DEPENDS ${PEIM_IMAGE} target_image fwfile
    COMMENT "Writing the firmware file ${PEIM_MODULE_NAME}.ffs"
    VERBATIM)
  add_custom_command(
    OUTPUT ${PEIM_TE_IMAGE} ${PEIM_TE_FIRMWARE_FILE}
    COMMAND fwfile te --image ${PEIM_IMAGE} --output ${PEIM_TE_IMAGE}
    COMMAND fwfile peim --image ${PEIM_TE_IMAGE} --guid ${PEIM_FILE_GUID} --name ${PEIM_MODULE_NAME}
            --output ${PEIM_TE_FIRMWARE_FILE}
    DEPENDS ${PEIM_IMAGE} target_image fwfile
    COMMENT "Writing the TE image and the firmware file ${PEIM_MODULE_NAME}Te.ffs"
    VERBATIM)
  add_custom_target(firmware_file ALL DEPENDS ${PEIM_FIRMWARE_FILE} ${PEIM_TE_FIRMWARE_FILE})

  # `cmake --build --preset host --target report`: the image's size, stack and allocations against budgets.
  add_custom_target(report COMMAND peisim report DEPENDS firmware_file peisim USES_TERMINAL VERBATIM)

  # peisim report reads the image and its call graphs from here unless told otherwise.
  target_compile_definitions(peisim_commands PRIVATE PEISIM_DEFAULT_IMAGE="${PEIM_IMAGE}"
                             PEISIM_DEFAULT_CALLGRAPH_DIR="${PEIM_CALLGRAPH_DIR}")
  # peisim boot --foundation qemu boots the image under the emulator with the harness of tests/qemu and
  # its test modules.
  target_compile_definitions(peisim_commands PRIVATE
                             PEISIM_QEMU_HARNESS="${CMAKE_SOURCE_DIR}/tests/qemu/emulated_boot.py"
                             PEISIM_QEMU_MODULES="${PEIM_TARGET_BINARY_DIR}/tests/qemu/peims")
else()
  message(WARNING "i686-w64-mingw32-g++ not found: the PE32 image is not built (install g++-mingw-w64-i686)")
endif()
