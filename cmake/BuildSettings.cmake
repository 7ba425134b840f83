# Build settings of the module that end up as constants in the image. They are cache variables so that a
# platform build can override them; the defaults are documented in docs/build-settings.md.
set(PEIM_GENERATED_INCLUDE_DIR ${CMAKE_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${PEIM_GENERATED_INCLUDE_DIR}/generated)

# The 32-byte values, each 64 hexadecimal digits in memory order (the first two digits are byte 0), as
# sha256sum prints a digest.
set(PEIM_GUARD_KEY_DIGEST "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
    CACHE STRING "Flash-update guard: digest of the update-signing key, stored in HashSlot0 (64 hex digits)")
set(PEIM_GUARD_DEFAULT_TABLE_DIGEST "89492d7376456bb4290b08f385b65a090f13eb6a5b9b58037f7aa943017fb8f6"
    CACHE STRING "Flash-update guard: TableDigest preset of the default fill (64 hex digits)")
set(PEIM_GUARD_SETUP_TABLE_DIGEST "218a25afd0cae235d0f55c249eae3023c89dbf592d45a38c737824a8b68c0e78"
    CACHE STRING "Flash-update guard: TableDigest preset of the setup fill (64 hex digits)")

# The settings that the image build must receive from the build that drives it.
set(PEIM_BUILD_SETTING_NAMES PEIM_GUARD_KEY_DIGEST PEIM_GUARD_DEFAULT_TABLE_DIGEST PEIM_GUARD_SETUP_TABLE_DIGEST)

# Checks that `name` holds exactly 32 bytes of hex and sets `out` to a C initializer list of its bytes.
function(peim_hex32_initializer name out)
  set(text "${${name}}")
  string(LENGTH "${text}" length)
  if(NOT length EQUAL 64 OR NOT text MATCHES "^[0-9A-Fa-f]+$")
    message(FATAL_ERROR "${name} must be exactly 64 hexadecimal digits (32 bytes, first byte first, no "
                        "prefix or separators); got \"${text}\" (${length} characters)")
  endif()
  string(TOLOWER "${text}" text)
  set(list "")
  foreach(position RANGE 0 62 2)
    string(SUBSTRING "${text}" ${position} 2 byte)
    string(APPEND list "0x${byte}, ")
  endforeach()
  string(REGEX REPLACE ", $" "" list "${list}")
  set(${out} "${list}" PARENT_SCOPE)
endfunction()

peim_hex32_initializer(PEIM_GUARD_KEY_DIGEST PEIM_GUARD_KEY_DIGEST_BYTES)
peim_hex32_initializer(PEIM_GUARD_DEFAULT_TABLE_DIGEST PEIM_GUARD_DEFAULT_TABLE_DIGEST_BYTES)
peim_hex32_initializer(PEIM_GUARD_SETUP_TABLE_DIGEST PEIM_GUARD_SETUP_TABLE_DIGEST_BYTES)

configure_file(${CMAKE_CURRENT_LIST_DIR}/BuildSettings.h.in ${PEIM_GENERATED_INCLUDE_DIR}/generated/BuildSettings.h
               @ONLY)
