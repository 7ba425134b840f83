#include <fmt/format.h>

#include <algorithm>
#include <functional>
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
}  // namespace

int Run(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  CLI::App app{"peisim: boot the processor-policy PEIM on a simulated platform"};
  app.require_subcommand(1);
  app.set_version_flag("--version", VersionLine(), "Print peisim's version and source revision");
  // A command named first is the only one that can run, so only it is built (building every command's
  // options cost a third of a fuzzed description's run). Without a command name first (--help, --version,
  // an option) or with a word that names none, all are: the help and the error name them all.
  const std::pair<std::string_view, std::function<void()>> commands[] = {
      {"boot", [&] { AddBootCommand(app, out); }},
      {"capture", [&] { AddCaptureCommand(app, out); }},
      {"report", [&] { AddReportCommand(app, out); }},
      {"diff", [&] { AddDiffCommand(app, out); }},
      {"explain", [&] { AddExplainCommand(app, out, err); }},
      {"setup", [&] { AddSetupCommand(app, out); }},
  };
  const std::string_view first = argc > 1 && argv[1][0] != '-' ? argv[1] : "";
  const bool named = std::any_of(std::begin(commands), std::end(commands),
                                 [&](const auto& command) { return command.first == first; });
  for (const auto& [name, add] : commands) {
    if (!named || name == first) add();
  }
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
