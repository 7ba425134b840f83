// peisim's commands. Each command adds itself to the application; Run parses and runs, returning the
// process exit status (0 success, 2 bad input or options, 1 anything else).
// Folder tools/peisim/: the command-line tool; it includes the simulator and the module's layouts.
#pragma once

#include <CLI/CLI.hpp>
#include <iosfwd>
#include <set>
#include <string>
#include <vector>

#include "machine/Boot.h"
#include "machine/Config.h"

namespace peisim {

// The options every command that boots takes: which platform, which Setup, and changes to both.
struct PlatformOptions {
  std::string platformFile;
  std::string setupFile;
  std::vector<std::string> setBytes;  // OFFSET=BYTE
  std::vector<std::string> defines;   // KEY=VALUE

  // Adds --platform, --setup, --set and --define, each name after the prefix ("base-" gives --base-set).
  void AddTo(CLI::App& command, const std::string& prefix = "", const std::string& whose = "");
  // These options applied on top of `base`: a platform or setup file given here replaces the base's, the
  // --set and --define changes come after the base's.
  PlatformOptions Over(const PlatformOptions& base) const;
  // The description these options give; throws sim::ConfigError for bad input.
  sim::PlatformDescription Build(std::ostream* notes = nullptr) const;
};

void AddBootCommand(CLI::App& app, std::ostream& out);
void AddCaptureCommand(CLI::App& app, std::ostream& out);
void AddReportCommand(CLI::App& app, std::ostream& out);
void AddDiffCommand(CLI::App& app, std::ostream& out);
void AddExplainCommand(CLI::App& app, std::ostream& out, std::ostream& err);
void AddSetupCommand(CLI::App& app, std::ostream& out);

// Writes an output file. A regular file (or a missing one) is written whole or not at all: into a fresh
// temporary file created exclusively beside it, then renamed over it. A device or FIFO is written directly,
// a symbolic link is followed to its target, and "-" is standard output (`standardOutput`, or std::cout).
// Throws sim::ConfigError naming the file when it cannot be written.
void WriteFileAtomically(const std::string& file, const std::string& contents,
                         std::ostream* standardOutput = nullptr);

int Run(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

// OFFSET=BYTE of --set, each decimal or 0x-hexadecimal; throws sim::ConfigError.
std::pair<uint32_t, uint32_t> ParseSetupByte(const std::string& text);

// JSON documents keep their members in the order they are written: blocks and fields in layout order.
// Machine values (addresses, field values, statuses, Setup bytes) are "0x..." hex strings, byte strings
// plain hex digits; counts and sizes are integers; times are numbers of microseconds (`_us`).
using Json = nlohmann::ordered_json;
// A new document: {"peisim": {"version", "revision"}}, to which a command adds its members.
Json Document();
// The fields of a block in layout order, in that encoding.
Json FieldsJson(const sim::BlockSnapshot& block);

// Output helpers shared by the commands.
std::string Hex(uint64_t value);
std::string BytesHex(const std::vector<uint8_t>& bytes);
std::string FieldText(const sim::BlockSnapshot& block, const sim::FieldSpec& field);
std::string FieldText(const sim::BlockSnapshot& block, const sim::BlockSpec& spec, const sim::FieldSpec& field);
// `trace`: the kinds of trace events to include (none: no trace section).
void PrintBootText(const sim::BootResult& result, std::ostream& out, const std::set<sim::TraceKind>& trace);
Json BootJson(const sim::BootResult& result, const std::set<sim::TraceKind>& trace);
// The same with every trace kind, or none.
void PrintBootText(const sim::BootResult& result, std::ostream& out, bool trace);
Json BootJson(const sim::BootResult& result, bool trace);

}  // namespace peisim
