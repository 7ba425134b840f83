# Header-only libraries of the host side, as interface targets with the flags they need for i386.
add_library(host_fmt INTERFACE)
target_compile_definitions(host_fmt INTERFACE FMT_HEADER_ONLY)

add_library(host_toml INTERFACE)
# The parser checks its own state with assertions that some malformed texts (a '}' where a key or a value
# starts) break before it reports them as errors; it reports them soundly when the checks are off. The
# checks are off in every build, so a debug or sanitizer build gives the same error as a release one, not
# an abort. Every user of the library gets the same setting (it is header-only: one definition per build).
target_compile_definitions(host_toml INTERFACE TOML_HEADER_ONLY=1 TOML_EXCEPTIONS=1 TOML_ASSERT=static_cast<void>)

find_path(CLI11_INCLUDE_DIR CLI/CLI.hpp REQUIRED)
find_path(NLOHMANN_JSON_INCLUDE_DIR nlohmann/json.hpp REQUIRED)
find_path(TOMLPP_INCLUDE_DIR toml++/toml.h REQUIRED)
target_include_directories(host_toml SYSTEM INTERFACE ${TOMLPP_INCLUDE_DIR})
add_library(host_cli INTERFACE)
target_include_directories(host_cli SYSTEM INTERFACE ${CLI11_INCLUDE_DIR})
add_library(host_json INTERFACE)
target_include_directories(host_json SYSTEM INTERFACE ${NLOHMANN_JSON_INCLUDE_DIR})

# libcrypto of the i386 architecture (Debian's libssl-dev:i386, installed by scripts/install-deps.sh).
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_LIBRARIES crypto)
check_cxx_source_compiles("#include <openssl/evp.h>
int main() { return EVP_sha256() == nullptr; }" HOST_LIBCRYPTO_LINKS)
unset(CMAKE_REQUIRED_LIBRARIES)
if(NOT HOST_LIBCRYPTO_LINKS)
  message(FATAL_ERROR "libcrypto for i386 is missing: run scripts/install-deps.sh (Debian package libssl-dev:i386)")
endif()
# The simulator loads it when a report first needs a digest (sim/machine/HostDigest.cpp), by the name
# the dynamic loader knows it by.
find_library(HOST_LIBCRYPTO crypto REQUIRED)
file(REAL_PATH ${HOST_LIBCRYPTO} HOST_LIBCRYPTO_FILE)
get_filename_component(HOST_LIBCRYPTO_NAME ${HOST_LIBCRYPTO_FILE} NAME)
string(REGEX REPLACE "^(libcrypto[.]so[.][0-9]+).*" "\\1" HOST_LIBCRYPTO_SONAME ${HOST_LIBCRYPTO_NAME})
add_library(host_crypto INTERFACE)
target_link_libraries(host_crypto INTERFACE ${CMAKE_DL_LIBS})
target_compile_definitions(host_crypto INTERFACE HOST_LIBCRYPTO_SONAME="${HOST_LIBCRYPTO_SONAME}")

# liblzma of the i386 architecture (Debian's liblzma-dev:i386), for the image's compressed size.
set(CMAKE_REQUIRED_LIBRARIES lzma)
check_cxx_source_compiles("#include <lzma.h>
int main() { return lzma_version_number() == 0; }" HOST_LIBLZMA_LINKS)
unset(CMAKE_REQUIRED_LIBRARIES)
if(NOT HOST_LIBLZMA_LINKS)
  message(FATAL_ERROR "liblzma for i386 is missing: run scripts/install-deps.sh (Debian package liblzma-dev:i386)")
endif()
add_library(host_lzma INTERFACE)
target_link_libraries(host_lzma INTERFACE lzma)

# Zydis of the i386 architecture (Debian's libzydis-dev:i386), the x86 decoder of the image engine's code
# scan and of the image's stack walk.
set(CMAKE_REQUIRED_LIBRARIES Zydis)
check_cxx_source_compiles("#include <Zydis/Zydis.h>
int main() { ZydisDecoder d; return ZYAN_SUCCESS(ZydisDecoderInit(&d, ZYDIS_MACHINE_MODE_LEGACY_32, ZYDIS_STACK_WIDTH_32)) ? 0 : 1; }" HOST_ZYDIS_LINKS)
unset(CMAKE_REQUIRED_LIBRARIES)
if(NOT HOST_ZYDIS_LINKS)
  message(FATAL_ERROR "Zydis for i386 is missing: run scripts/install-deps.sh (Debian package libzydis-dev:i386)")
endif()
add_library(host_zydis INTERFACE)
target_link_libraries(host_zydis INTERFACE Zydis)

set(HOST_WARNINGS -Wall -Wextra)

# The CPU emulator library of the i386 architecture, for the image engine (Debian's libunicorn-dev:i386,
# installed by scripts/install-deps.sh); the engine decodes the image's code with Zydis (above).
set(CMAKE_REQUIRED_LIBRARIES unicorn)
check_cxx_source_compiles("#include <unicorn/unicorn.h>
int main() { return uc_version(nullptr, nullptr) == 0; }"
  HOST_EMULATOR_LINKS)
unset(CMAKE_REQUIRED_LIBRARIES)
if(NOT HOST_EMULATOR_LINKS)
  message(FATAL_ERROR "the CPU emulator for i386 is missing: run scripts/install-deps.sh "
                      "(Debian package libunicorn-dev:i386)")
endif()
add_library(host_emulator INTERFACE)
target_link_libraries(host_emulator INTERFACE unicorn host_zydis)
