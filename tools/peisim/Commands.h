// peisim's commands. Each command adds itself to the application; Run parses and runs, returning the
// process exit status (0 success, 2 bad input or options, 1 anything else).
#pragma once

#include <CLI/CLI.hpp>

#include <iosfwd>
#include <string>
#include <vector>

#include "Boot.h"
#include "Config.h"

namespace peisim {

// The options every command that boots takes: which platform, which Setup, and changes to both.
struct PlatformOptions {
  std::string platformFile;
  std::string setupFile;
  std::vector<std::string> setBytes;  // OFFSET=BYTE
  std::vector<std::string> defines;   // KEY=VALUE

  void AddTo(CLI::App& command);
  // The description these options give; throws sim::ConfigError for bad input.
  sim::PlatformDescription Build(std::ostream* notes = nullptr) const;
};

void AddBootCommand(CLI::App& app, std::ostream& out);
void AddCaptureCommand(CLI::App& app, std::ostream& out);
void AddReportCommand(CLI::App& app, std::ostream& out);

int Run(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

// Output helpers shared by the commands.
std::string Hex(uint64_t value);
void PrintBootText(const sim::BootResult& result, std::ostream& out, bool trace);
nlohmann::json BootJson(const sim::BootResult& result, bool trace);

}  // namespace peisim
