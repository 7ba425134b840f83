# The host build also builds the IA32 image, as a sub-build with the cross toolchain, so that one build
# tree holds both and the tests can check the image.
include(ExternalProject)
option(PEIM_BUILD_IMAGE "Build the PE32 image as part of the host build" ON)
find_program(MINGW_CXX i686-w64-mingw32-g++)
if(NOT PEIM_BUILD_IMAGE)
  # A second host tree (e.g. under sanitizers) leaves the image to the main one.
elseif(MINGW_CXX)
  set(PEIM_TARGET_BINARY_DIR ${CMAKE_BINARY_DIR}/target-image)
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
               ${PEIM_FORWARDED_SETTINGS}
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    USES_TERMINAL_BUILD ON)
  set(PEIM_IMAGE ${PEIM_TARGET_BINARY_DIR}/target/ProcessorPolicyPeim.efi)
else()
  message(WARNING "i686-w64-mingw32-g++ not found: the PE32 image is not built (install g++-mingw-w64-i686)")
endif()
