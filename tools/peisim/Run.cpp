#include <fmt/format.h>

#include <ostream>

#include "Commands.h"
#include "Version.h"

namespace peisim {

int Run(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  CLI::App app{"peisim: boot the processor-policy PEIM on a simulated platform"};
  app.require_subcommand(1);
  app.set_version_flag("--version", VersionLine(), "Print peisim's version and source revision");
  AddBootCommand(app, out);
  AddCaptureCommand(app, out);
  AddReportCommand(app, out);
  AddDiffCommand(app, out);
  AddExplainCommand(app, out, err);
  AddSetupCommand(app, out);
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& success) {  // --help and the like
    return app.exit(success, out, err);
  } catch (const CLI::ParseError& error) {
    err << fmt::format("peisim: error: {}\n", error.what());
    return 2;
  } catch (const sim::ConfigError& error) {
    err << fmt::format("peisim: error: {}\n", error.what());
    return 2;
  } catch (const std::exception& error) {
    err << fmt::format("peisim: error: {}\n", error.what());
    return 1;
  }
  return 0;
}

}  // namespace peisim
