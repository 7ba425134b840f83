#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <ostream>
#include <string_view>
#include <utility>

#include "Commands.h"
#include "Version.h"

namespace peisim {

namespace {
// An error is one line whatever it quotes: a parser's message may carry the input's own line breaks or
// control characters, which are shown escaped.
std::string OneLine(std::string_view text) {
  std::string line;
  for (char c : text) {
    if (c == '\n')
      line += "\\n";
    else if (c == '\r')
      line += "\\r";
    else if (c == '\t')
      line += ' ';
    else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      line += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    else
      line += c;
  }
  return line;
}

constexpr std::pair<std::string_view, void (*)(CLI::App&, const Console&)> kCommands[] = {
    {"boot", AddBootCommand}, {"capture", AddCaptureCommand}, {"report", AddReportCommand},
    {"diff", AddDiffCommand}, {"explain", AddExplainCommand}, {"setup", AddSetupCommand},
    {"check", AddCheckCommand},
};

// The application with the commands a run can need: the one named first, or all of them without a command
// name first (--help, --version, an option) or with a word that names none (the help and the error name
// them all). Building every command's options cost a third of a fuzzed description's run, and building
// the one named still cost a sixth, so each set is built once per thread and kept: its commands reset
// their settings whenever they start parsing (CommandSettings), and the parse forgets the last results.
struct Parser {
  CLI::App app{"peisim: boot the processor-policy PEIM on a simulated platform"};
  Console console;
  bool running = false;  // a command that runs peisim again gets a parser of its own

  explicit Parser(std::string_view only) {
    app.require_subcommand(1);
    app.set_version_flag("--version", VersionLine(), "Print peisim's version and source revision");
    for (const auto& [name, add] : kCommands) {
      if (only.empty() || name == only) add(app, console);
    }
  }
};

// The kept parser for the command named `only` (empty: all), or a fresh one while the kept one runs.
Parser& ParserFor(std::string_view only, std::unique_ptr<Parser>& fresh) {
  thread_local std::unique_ptr<Parser> kept[std::size(kCommands) + 1];
  size_t slot = 0;
  while (slot < std::size(kCommands) && kCommands[slot].first != only) ++slot;
  std::unique_ptr<Parser>& parser = kept[slot];
  if (parser == nullptr) parser = std::make_unique<Parser>(only);
  if (!parser->running) return *parser;
  fresh = std::make_unique<Parser>(only);
  return *fresh;
}
}  // namespace

int Run(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  const std::string_view first = argc > 1 && argv[1][0] != '-' ? argv[1] : "";
  const bool named = std::any_of(std::begin(kCommands), std::end(kCommands),
                                 [&](const auto& command) { return command.first == first; });
  std::unique_ptr<Parser> fresh;
  Parser& parser = ParserFor(named ? first : "", fresh);
  parser.console = Console{&out, &err};
  parser.running = true;
  struct Finished {
    Parser& parser;
    ~Finished() { parser.running = false; }
  } finished{parser};
  CLI::App& app = parser.app;
  try {
    // A first word that names no command is named back, with the commands there are.
    if (argc > 1 && argv[1][0] != '-') {
      const std::string word = argv[1];
      std::string names;
      bool known = false;
      for (const CLI::App* command : app.get_subcommands([](const CLI::App*) { return true; })) {
        known = known || command->check_name(word);
        names += (names.empty() ? "" : ", ") + command->get_name();
      }
      if (!known) throw sim::ConfigError(fmt::format("unknown command '{}' (commands: {})", word, names));
    }
    app.parse(argc, argv);
  } catch (const CLI::Success& success) {  // --help and the like
    return app.exit(success, out, err);
  } catch (const CLI::ParseError& error) {
    err << fmt::format("peisim: error: {}\n", OneLine(error.what()));
    return 2;
  } catch (const sim::ConfigError& error) {
    err << fmt::format("peisim: error: {}\n", OneLine(error.what()));
    return 2;
  } catch (const std::exception& error) {
    err << fmt::format("peisim: error: {}\n", OneLine(error.what()));
    return 1;
  }
  return 0;
}

}  // namespace peisim
