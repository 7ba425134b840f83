# Writes OUTPUT, a C++ source that returns the text of INPUT from PlatformDescription::DefaultText() and
# holds the files the description names (FILES, relative to BASE), so that the tools carry them along.
file(READ ${INPUT} TEXT)
string(FIND "${TEXT}" ")embedded\"" CLASH)
if(NOT CLASH EQUAL -1)
  message(FATAL_ERROR "${INPUT} contains the raw-string delimiter )embedded\"")
endif()
set(ARRAYS "")
set(ENTRIES "")
set(INDEX 0)
string(REPLACE "," ";" FILES "${FILES}")
foreach(name IN LISTS FILES)
  file(READ ${BASE}/${name} HEX HEX)
  string(LENGTH "${HEX}" DIGITS)
  math(EXPR SIZE "${DIGITS} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," BYTES "${HEX}")
  file(SHA256 ${BASE}/${name} DIGEST)
  string(APPEND ARRAYS "const unsigned char kFile${INDEX}[] = {${BYTES}};\n")
  string(APPEND ENTRIES "    {\"${name}\", kFile${INDEX}, ${SIZE}, \"${DIGEST}\"},\n")
  math(EXPR INDEX "${INDEX} + 1")
endforeach()
if(INDEX EQUAL 0)
  set(ENTRIES "    {\"\", nullptr, 0, \"\"},\n")
endif()
file(WRITE ${OUTPUT} "// Generated from ${INPUT}; do not edit.\n#include <cstddef>\n#include <utility>\n\n"
     "#include \"machine/Config.h\"\n\nnamespace sim {\n\nstruct EmbeddedFile {\n  const char* name;\n"
     "  const unsigned char* bytes;\n  size_t size;\n  const char* sha256;\n};\n\nnamespace {\n${ARRAYS}"
     "const EmbeddedFile kFiles[] = {\n${ENTRIES}};\n}  // namespace\n\n"
     "std::pair<const EmbeddedFile*, size_t> EmbeddedPlatformFiles() {\n"
     "  return {kFiles, ${INDEX}};\n}\n\n"
     "std::string_view PlatformDescription::DefaultText() {\n  return R\"embedded(${TEXT})embedded\";\n}\n\n"
     "}  // namespace sim\n")
