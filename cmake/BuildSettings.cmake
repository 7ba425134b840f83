# Build settings of the module that end up as constants in the image. They are cache variables so that a
# platform build can override them; the defaults are documented in docs/build-settings.md.
set(PEIM_GENERATED_INCLUDE_DIR ${CMAKE_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${PEIM_GENERATED_INCLUDE_DIR}/generated)
