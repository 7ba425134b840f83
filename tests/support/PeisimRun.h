// Runs peisim's commands in-process, as a user would from the shell.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "Commands.h"

namespace test {

struct PeisimOutput {
  int status;
  std::string out;
  std::string err;
};

inline PeisimOutput RunPeisim(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "peisim");
  std::vector<const char*> argv;
  for (const auto& argument : arguments) argv.push_back(argument.c_str());
  std::ostringstream out, err;
  const int status = peisim::Run(static_cast<int>(argv.size()), argv.data(), out, err);
  return {status, out.str(), err.str()};
}

}  // namespace test
