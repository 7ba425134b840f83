# Runs cmake/BuildSettings.cmake in script mode with good and bad values and checks what it does:
# a valid override reaches the generated header byte for byte, and every malformed value stops the
# configure with a message that names the setting.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

function(run_settings out_result out_output)
  execute_process(COMMAND ${CMAKE_COMMAND} ${ARGN} -P ${SETTINGS_SCRIPT}
                  WORKING_DIRECTORY ${WORK_DIR} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  set(${out_result} ${result} PARENT_SCOPE)
  set(${out_output} "${output}" PARENT_SCOPE)
endfunction()

# A valid override, in upper case, lands in the header in lower case and in order.
run_settings(result output
             -DPEIM_GUARD_KEY_DIGEST=00112233445566778899AABBCCDDEEFF0102030405060708090A0B0C0D0E0F10)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "a valid key digest was refused:\n${output}")
endif()
file(READ ${WORK_DIR}/generated/generated/BuildSettings.h header)
string(FIND "${header}" "kGuardKeyDigest[32] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10}" found)
if(found EQUAL -1)
  message(FATAL_ERROR "the override did not reach the header:\n${header}")
endif()

set(good "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff")
foreach(setting PEIM_GUARD_KEY_DIGEST PEIM_GUARD_DEFAULT_TABLE_DIGEST PEIM_GUARD_SETUP_TABLE_DIGEST)
  foreach(bad "" "0" "${good}0" "0x112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"
          "00112233445566778899aabbccddeeff00112233445566778899aabbccddeegg"
          "00112233 445566778899aabbccddeeff00112233445566778899aabbccddeef")
    run_settings(result output "-D${setting}=${bad}")
    if(result EQUAL 0)
      message(FATAL_ERROR "${setting}=\"${bad}\" was accepted")
    endif()
    string(FIND "${output}" "${setting} must be exactly 64 hexadecimal digits" found)
    if(found EQUAL -1)
      message(FATAL_ERROR "${setting}=\"${bad}\" failed without the expected message:\n${output}")
    endif()
  endforeach()
endforeach()
message(STATUS "build settings: valid values accepted, malformed ones refused")
