// peisim's commands. Each command adds itself to the application; Run parses and runs, returning the
// process exit status (0 success, 2 bad input or options, 1 anything else).
// Folder tools/peisim/: the command-line tool; it includes the simulator and the module's layouts.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <iosfwd>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "boot/Boot.h"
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
  // The description these options give; throws sim::ConfigError for bad input. Each file given is read
  // once, here ("-" for --setup is standard input).
  sim::PlatformDescription Build(std::ostream* notes = nullptr) const;
  // The files these options read, with the option that names each.
  std::vector<std::pair<std::string, std::string>> Inputs() const;
};

// Where the run in progress writes. A command's parser is built once per thread and kept for later runs
// (building it costs more than a short command's work), so commands reach the streams through this and
// Run points it at each run's own.
struct Console {
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
};

// A command's settings, the variables its options write. A kept parser writes only the options a run
// gives, so the settings go back to their defaults (`Settings{}`) whenever the command starts parsing.
template <typename Settings>
std::shared_ptr<Settings> CommandSettings(CLI::App& command) {
  auto settings = std::make_shared<Settings>();
  command.preparse_callback([settings](size_t) { *settings = Settings{}; });
  return settings;
}

// A repeatable option that takes one value per use (--set A --set B): never the words after its value.
CLI::Option* AddRepeatedOption(CLI::App& command, const std::string& name, std::vector<std::string>& values,
                               const std::string& help, const std::string& placeholder);

void AddBootCommand(CLI::App& app, const Console& console);
void AddCaptureCommand(CLI::App& app, const Console& console);
void AddReportCommand(CLI::App& app, const Console& console);
void AddDiffCommand(CLI::App& app, const Console& console);
void AddExplainCommand(CLI::App& app, const Console& console);
void AddSetupCommand(CLI::App& app, const Console& console);
void AddCheckCommand(CLI::App& app, const Console& console);

// Writes an output file. A regular file (or a missing one) is written whole or not at all: into a fresh
// temporary file created exclusively beside it, then renamed over it. A device or FIFO is written directly,
// a symbolic link is followed to its target, and "-" is standard output (`standardOutput`, or std::cout).
// Throws sim::ConfigError naming the file when it cannot be written.
void WriteFileAtomically(const std::string& file, const std::string& contents,
                         std::ostream* standardOutput = nullptr);
// The same for contents too large to hold at once: `write` streams them into the file.
void WriteOutputFile(const std::string& file, const std::function<void(std::ostream&)>& write,
                     std::ostream* standardOutput = nullptr);
// Several files written all or nothing: every one written into its temporary file first, then each put in
// place. A failure on the way leaves none of them changed.
void WriteOutputFiles(const std::vector<std::pair<std::string, std::string>>& files);
// Refuses (sim::ConfigError) an output file that is one of the command's inputs (the same file, links
// followed), or the same file as another output: writing it would destroy what the command reads.
// `inputs` and `outputs`: (option, file) pairs; empty names are not files.
void RefuseSameFiles(const std::vector<std::pair<std::string, std::string>>& inputs,
                     const std::vector<std::pair<std::string, std::string>>& outputs);

int Run(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

// OFFSET=BYTE of --set, each decimal or 0x-hexadecimal; throws sim::ConfigError.
std::pair<uint32_t, uint32_t> ParseSetupByte(const std::string& text);

// JSON documents keep their members in the order they are written: blocks and fields in layout order.
// Machine values (addresses, field values, statuses, Setup bytes) are "0x..." hex strings, byte strings
// plain hex digits; counts and sizes are integers; times are numbers of microseconds (`_us`).
using Json = nlohmann::ordered_json;
// A new document: {"peisim": {"version", "revision"}}, to which a command adds its members.
Json Document();
// What the pass went without, as [{"code", "text"}] in the boot's order.
Json NotesJson(const std::vector<sim::BootNote>& notes);
// The fields of a block in layout order, in that encoding.
Json FieldsJson(const sim::BlockSnapshot& block);

// Output helpers shared by the commands.
std::string Hex(uint64_t value);
std::string BytesHex(const std::vector<uint8_t>& bytes);
std::string FieldText(const sim::BlockSnapshot& block, const sim::FieldSpec& field);
std::string FieldText(const sim::BlockSnapshot& block, const sim::BlockSpec& spec,
                      const sim::FieldSpec& field);
// `trace`: the kinds of trace events to include (none: no trace section).
void PrintBootText(const sim::BootResult& result, std::ostream& out, const std::set<sim::TraceKind>& trace);
Json BootJson(const sim::BootResult& result, const std::set<sim::TraceKind>& trace);
// The same with every trace kind, or none.
void PrintBootText(const sim::BootResult& result, std::ostream& out, bool trace);
Json BootJson(const sim::BootResult& result, bool trace);

}  // namespace peisim
