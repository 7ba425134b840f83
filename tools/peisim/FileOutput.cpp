// peisim's output files: the shared whole-or-nothing writer, its failures reported as bad input (exit 2).
#include "Commands.h"
#include "OutputFile.h"

namespace peisim {

void WriteFileAtomically(const std::string& file, const std::string& contents, std::ostream* standardOutput) {
  try {
    output_file::WriteFileAtomically(file, contents, standardOutput);
  } catch (const output_file::Error& error) {
    throw sim::ConfigError(error.what());
  }
}

}  // namespace peisim
