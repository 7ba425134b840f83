# Writes OUTPUT, a C++ source that returns the text of INPUT from PlatformDescription::DefaultText().
file(READ ${INPUT} TEXT)
string(FIND "${TEXT}" ")embedded\"" CLASH)
if(NOT CLASH EQUAL -1)
  message(FATAL_ERROR "${INPUT} contains the raw-string delimiter )embedded\"")
endif()
file(WRITE ${OUTPUT} "// Generated from ${INPUT}; do not edit.\n#include \"Config.h\"\n\n"
     "std::string_view sim::PlatformDescription::DefaultText() {\n  return R\"embedded(${TEXT})embedded\";\n}\n")
