// peisim check: golden cases. Each case file names a boot's inputs and what the boot should give; check
// boots every case (in worker processes, one per processor) and prints, in case order, the fields that
// differ, as diff prints them. --record writes the expected parts, --matrix writes cases for every
// combination of platforms and Setups.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>

#include "Case.h"
#include "Commands.h"
#include "EngineOptions.h"
#include "Workers.h"

namespace peisim {

namespace {

// Filled by the option parser and read by the command's callback, which sorts out the
// combinations: platforms, setups, setBytes, defines, tpm and out are accepted only with matrix,
// while record, json, junit and cases are refused with it. The engine and jobs serve both ways of
// running.
struct Settings {
  std::vector<std::string> cases;
  bool record = false;
  bool onlyFailing = false;
  bool matrix = false;
  std::vector<std::string> platforms;
  std::vector<std::string> setups;
  std::vector<std::string> setBytes;
  std::vector<std::string> defines;
  std::string tpm;
  std::string out;
  std::string junit;
  bool json = false;
  // 0 means not given: the option's range starts at 1, so the callback can take 0 as the sign to
  // use DefaultJobs().
  unsigned jobs = 0;
  EngineOptions engine;
};

// Rebuilt by FromLine from the line a worker returned, then shared by the file writing and the
// three kinds of report. A case passes when changes is empty, which includes a case that has no
// expected part.
struct CaseResult {
  std::string file;
  std::vector<Change> changes;
  bool recorded = false;  // with --record: the file was rewritten
  std::string text;       // its new text
};

// A case's boot: as `peisim boot` boots it, the device reports included (notes may be drawn from them).
Json BootChecked(const CaseInputs& inputs, const std::string& file, const EngineOptions& engine) {
  // Optional so that it can be filled inside the try and still be there for the boot below.
  std::optional<sim::PlatformDescription> description;
  try {
    description.emplace(CaseDescription(inputs));
  } catch (const sim::ConfigError& error) {
    // Prefixed with the case's file, since one run may go through many cases and the message alone
    // would not tell which one it is about.
    throw sim::ConfigError(fmt::format("{}: {}", file, error.what()));
  }
  // The case's own engine, where it names one, over the command's --engine.
  EngineOptions caseEngine = engine;
  if (!inputs.engine.empty()) caseEngine.engine = inputs.engine;
  try {
    return CheckedDocument(
        caseEngine.Boot(caseEngine.Chosen(), *description, sim::BootOptions{.trace = false}));
  } catch (const sim::ConfigError& error) {  // the image cannot be read
    throw sim::ConfigError(fmt::format("{}: {}", file, error.what()));
  }
}

// One case in a worker, as one line: [changes, new text or null].
std::string RunCase(const std::string& file, const Settings& given) {
  // With --record the blocks and fields are not checked against the layout, so a case that names a
  // field since removed can still be read and brought up to date.
  const GoldenCase golden = ReadCase(file, given.record);
  const Json actual = BootChecked(golden.inputs, file, given.engine);
  std::vector<Change> changes;
  // A case without an expected part has nothing to compare: changes stays empty, and the null is
  // looked at again below to decide on recording.
  if (!golden.expected.is_null()) changes = CompareCase(golden.expected, actual);
  Json line = Json::array();
  Json listed = Json::array();
  // Each change becomes an array of three read back by position in FromLine, so the two must keep
  // the same order.
  for (const auto& change : changes) listed.push_back({change.name, change.before, change.after});
  line.push_back(std::move(listed));
  // Plain --record takes every case. With --only-failing it takes those with a difference, and
  // also those without an expected part, which have no differences yet but still need one written.
  const bool take = given.record && (!given.onlyFailing || !changes.empty() || golden.expected.is_null());
  std::string text = take ? RecordedText(golden.text, actual) : "";
  // Null tells the parent to leave the file alone, so a case that is already up to date is not
  // written. The comparison is of the whole text: RecordedText ends every line with a newline, so
  // a file whose last line lacks one counts as changed even when its values match.
  line.push_back(take && text != golden.text ? Json(std::move(text)) : Json(nullptr));
  // Dumped without indentation, and JSON escapes the newlines inside the case's text, so the
  // result stays a single line.
  return line.dump();
}

// The reverse of RunCase's line: element 0 holds the changes, element 1 the new text or null.
// Recorded follows from element 1 not being null.
CaseResult FromLine(const std::string& file, const std::string& text) {
  const Json line = Json::parse(text);
  CaseResult result{file, {}, !line[1].is_null(), line[1].is_null() ? "" : line[1].get<std::string>()};
  for (const auto& change : line[0]) result.changes.push_back({change[0], change[1], change[2]});
  return result;
}

// Newlines and tabs pass unchanged, as the failure text holds one line per difference. Another
// control character is spelled out: byte 0x01 becomes the four characters \x01. The cast to
// unsigned char keeps bytes from 0x80 up, as in UTF-8 text, from looking negative and being taken
// for control characters.
std::string XmlEscaped(const std::string& text) {
  std::string escaped;
  for (const char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      default:
        // XML 1.0 has no place for most control characters, even as references.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t')
          escaped += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        else
          escaped += c;
    }
  }
  return escaped;
}

// JUnit XML as CI servers read it: one testsuite, one testcase per case (class: its folder, name: the file's
// stem), a failure holding the differences. No times or host names, so the same cases give the same file.
std::string JunitXml(const std::vector<CaseResult>& results) {
  size_t failed = 0;
  // Counts cases, not differences: a case with three changed fields adds one.
  for (const auto& result : results) failed += result.changes.empty() ? 0 : 1;
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  xml += fmt::format("<testsuites name=\"peisim check\" tests=\"{}\" failures=\"{}\" errors=\"0\">\n",
                     results.size(), failed);
  xml += fmt::format(
      "  <testsuite name=\"peisim check\" tests=\"{}\" failures=\"{}\" errors=\"0\" skipped=\"0\">\n",
      results.size(), failed);
  for (const auto& result : results) {
    const std::filesystem::path path(result.file);
    // For cases/a.toml the class is "cases" and the name "a"; a bare a.toml has an empty parent
    // path and gets ".".
    const std::string folder = path.parent_path().empty() ? "." : path.parent_path().string();
    xml += fmt::format("    <testcase name=\"{}\" classname=\"{}\" file=\"{}\"",
                       XmlEscaped(path.stem().string()), XmlEscaped(folder), XmlEscaped(result.file));
    if (result.changes.empty()) {
      xml += "/>\n";
      continue;
    }
    std::string lines;
    for (const auto& change : result.changes) lines += ChangeLine(change) + "\n";
    const std::string message = result.changes.size() == 1
                                    ? std::string("1 field differs")
                                    : fmt::format("{} fields differ", result.changes.size());
    // The message goes in unescaped because it is built here from fixed words and a number; the
    // difference lines carry values from the boot and do need escaping.
    xml += fmt::format(">\n      <failure message=\"{}\" type=\"difference\">{}</failure>\n    </testcase>\n",
                       message, XmlEscaped(lines));
  }
  return xml + "  </testsuite>\n</testsuites>\n";
}

// With --record, passed and the differences still speak of the expected part as it was before the
// rewrite, so an entry can have passed false and recorded true.
Json ResultsJson(const std::vector<CaseResult>& results, bool record) {
  Json document = Document();
  Json cases = Json::array();
  size_t failed = 0;
  for (const auto& result : results) {
    failed += result.changes.empty() ? 0 : 1;
    Json entry = {{"file", result.file},
                  {"passed", result.changes.empty()},
                  {"differences", ChangesJson(result.changes)}};
    if (record) entry["recorded"] = result.recorded;
    cases.push_back(std::move(entry));
  }
  document["cases"] = std::move(cases);
  document["passed"] = results.size() - failed;
  document["failed"] = failed;
  return document;
}

// With --record only rewritten cases are listed, each with its differences from the old expected
// part; one that had no such part is listed with no lines below it. The totals still count every
// case.
void PrintResults(const std::vector<CaseResult>& results, bool record, std::ostream& out) {
  size_t failed = 0;
  size_t recorded = 0;
  for (const auto& result : results) {
    failed += result.changes.empty() ? 0 : 1;
    recorded += result.recorded ? 1 : 0;
    if (record && !result.recorded) continue;
    out << fmt::format("{} {}\n", record ? "recorded" : result.changes.empty() ? "ok" : "FAIL", result.file);
    for (const auto& change : result.changes) out << "  " << ChangeLine(change) << "\n";
  }
  if (record) {
    out << fmt::format("check: {} cases, {} rewritten\n", results.size(), recorded);
  } else {
    out << fmt::format("check: {} cases, {} passed, {} failed\n", results.size(), results.size() - failed,
                       failed);
  }
}

// --matrix: a case per platform and Setup, its expected part recorded; file names from the inputs' stems.
void WriteMatrix(const Settings& given, unsigned jobs, std::ostream& out) {
  namespace fs = std::filesystem;
  // An empty name stands for an option not given, so each loop runs at least once: no platform and
  // two Setups make two cases, two platforms and three Setups make six.
  const std::vector<std::string> platforms =
      given.platforms.empty() ? std::vector<std::string>{""} : given.platforms;
  const std::vector<std::string> setups = given.setups.empty() ? std::vector<std::string>{""} : given.setups;
  const fs::path folder = given.out;
  // A case's file names are read relative to its own folder, while the command line's are relative
  // to the working directory. With --out cases, boards/a.toml becomes ../boards/a.toml.
  auto relative = [&](const std::string& file) {
    return fs::relative(fs::absolute(file), fs::absolute(folder)).string();
  };
  struct Planned {
    std::string file;
    std::string comment;
    CaseInputs inputs;  // as the case names them, relative to the folder
    CaseInputs booted;  // as this process finds them
  };
  std::vector<Planned> planned;
  std::map<std::string, std::string> names;
  for (const auto& platform : platforms) {
    for (const auto& setup : setups) {
      const std::string platformName = platform.empty() ? "default" : fs::path(platform).stem().string();
      std::string name = platformName + (setup.empty() ? "" : "-" + fs::path(setup).stem().string());
      const std::string what =
          fmt::format("platform {}, Setup {}", platform.empty() ? "the embedded default" : platform,
                      setup.empty() ? "the platform's own" : setup);
      // Names come from stems alone, so x/a.toml and y/a.toml would both claim a.toml. Found while
      // planning, before any boot has run or any file is written; emplace leaves the first entry
      // in place, which lets the message name both.
      if (const auto [it, added] = names.emplace(name, what); !added)
        throw sim::ConfigError(
            fmt::format("check --matrix: {} and {} would both be {}.toml", it->second, what, name));
      Planned plan{(folder / (name + ".toml")).string(), "peisim check --matrix: " + what, {}, {}};
      plan.booted.options = {platform, setup, given.setBytes, given.defines};
      plan.booted.tpm = given.tpm;
      // Copied first, then only the file names that were given are made relative. An empty one
      // stays empty, and NewCaseText leaves its line out.
      plan.inputs = plan.booted;
      if (!platform.empty()) plan.inputs.options.platformFile = relative(platform);
      if (!setup.empty()) plan.inputs.options.setupFile = relative(setup);
      planned.push_back(std::move(plan));
    }
  }
  // Each worker boots with the names as given and writes the text with the relative ones. The
  // --engine used for the boot is not put into the case, whose engine stays empty.
  const std::vector<std::string> texts = RunInWorkers(planned.size(), jobs, [&](size_t i) {
    return Json(NewCaseText(planned[i].comment, planned[i].inputs,
                            BootChecked(planned[i].booted, planned[i].file, given.engine)))
        .dump();
  });
  // Comes after the boots; a folder that already exists is no error.
  std::error_code error;
  fs::create_directories(folder, error);
  if (error)
    throw sim::ConfigError(fmt::format("check --matrix: cannot create {}: {}", given.out, error.message()));
  for (size_t i = 0; i < planned.size(); ++i) {
    WriteFileAtomically(planned[i].file, Json::parse(texts[i]).get<std::string>());
    out << fmt::format("check: wrote {}\n", planned[i].file);
  }
}

}  // namespace

// The callback keeps a reference to console, so console must live until the command line has been
// parsed and run.
void AddCheckCommand(CLI::App& app, const Console& console) {
  auto* command = app.add_subcommand("check", "Boot golden cases and compare each with what it expects");
  command->footer(
      "Each CASE is a TOML file with [inputs] (platform, setup, set, define, tpm, engine) and [expected] "
      "(outcome, "
      "detail, status, publications, notes, blocks); see docs/peisim.md. Prints the fields that differ, "
      "per case, as 'Name: expected -> this boot'. Exit status 0 when every case matches, 1 when one "
      "differs, "
      "2 for a bad case file or option.");
  auto settings = CommandSettings<Settings>(*command);
  command->add_option("CASE", settings->cases, "Case files (TOML)")->type_name("FILE");
  command->add_flag(
      "--record", settings->record,
      "Write each case's expected part from this boot (inputs and comment lines stay as they are)");
  command->add_flag("--only-failing", settings->onlyFailing,
                    "With --record: rewrite only the cases that differ");
  command->add_flag("--matrix", settings->matrix,
                    "Write one case per --platform and --setup combination into --out DIR, recorded");
  // One value per use: a case file after --set is a case file, not a second change.
  AddRepeatedOption(*command, "--platform", settings->platforms,
                    "With --matrix: a platform description (repeatable; default: the embedded one)", "FILE");
  AddRepeatedOption(*command, "--setup", settings->setups,
                    "With --matrix: a Setup image (repeatable; default: the platform's own Setup)", "FILE");
  AddRepeatedOption(*command, "--set", settings->setBytes,
                    "With --matrix: change one Setup byte in every case", "OFFSET=BYTE");
  AddRepeatedOption(*command, "--define", settings->defines,
                    "With --matrix: set a key of every case's description", "KEY=VALUE");
  command->add_option("--tpm", settings->tpm, "With --matrix: every case's TPM backend")
      ->check(CLI::IsMember({"builtin", "swtpm"}));
  command->add_option("--out", settings->out, "With --matrix: the folder the cases are written to")
      ->type_name("DIR");
  settings->engine.AddTo(*command);
  command->add_option("--junit", settings->junit, "Also write the results as JUnit XML to this file")
      ->type_name("FILE");
  command->add_flag("--json", settings->json, "Print one JSON document");
  command
      ->add_option("-j,--jobs", settings->jobs,
                   "Worker processes (default: one per processor this process may run on)")
      ->type_name("N")
      ->check(CLI::Range(1u, 256u));
  // The option combinations are checked before any worker starts, so a misuse ends the command
  // without a boot or a written file.
  command->callback([settings, &console]() {
    const Settings& given = *settings;
    std::ostream& out = *console.out;
    const unsigned jobs = given.jobs != 0 ? given.jobs : DefaultJobs();
    const bool matrixInputs = !given.platforms.empty() || !given.setups.empty() || !given.setBytes.empty() ||
                              !given.defines.empty() || !given.tpm.empty() || !given.out.empty();
    if (given.matrix) {
      if (!given.cases.empty()) throw sim::ConfigError("check --matrix takes no case files");
      if (given.out.empty()) throw sim::ConfigError("check --matrix needs --out DIR");
      if (given.record || given.json || !given.junit.empty())
        throw sim::ConfigError(
            "check --matrix writes recorded cases: --record, --json and --junit do not apply");
      WriteMatrix(given, jobs, out);
      return;
    }
    if (matrixInputs)
      throw sim::ConfigError(
          "--platform, --setup, --set, --define, --tpm and --out go with --matrix; a case names its own "
          "inputs");
    if (given.cases.empty()) throw sim::ConfigError("check needs case files (or --matrix)");
    if (given.onlyFailing && !given.record) throw sim::ConfigError("--only-failing goes with --record");
    if (given.json && given.junit == "-")
      throw sim::ConfigError("--json and --junit - would both print a document");
    // Line i belongs to case i, which is what lets FromLine pair each line with its file name and
    // keeps the reports in command-line order.
    const std::vector<std::string> lines =
        RunInWorkers(given.cases.size(), jobs, [&](size_t i) { return RunCase(given.cases[i], given); });
    std::vector<CaseResult> results;
    for (size_t i = 0; i < lines.size(); ++i) results.push_back(FromLine(given.cases[i], lines[i]));
    // Files are rewritten here in the parent, once the results of all cases are in, rather than by
    // the workers as they go.
    for (const auto& result : results) {
      if (result.recorded) WriteFileAtomically(result.file, result.text);
    }
    if (!given.junit.empty()) WriteFileAtomically(given.junit, JunitXml(results), &out);
    if (given.json) {
      // With --junit - the XML takes the place of the listing, so the output holds one document
      // and nothing else.
      out << ResultsJson(results, given.record).dump(2) << "\n";
    } else if (given.junit != "-") {
      PrintResults(results, given.record, out);
    }
    const auto failed =
        std::count_if(results.begin(), results.end(), [](const auto& r) { return !r.changes.empty(); });
    // Thrown last, so the reports are out before the command fails. With --record a difference is
    // what was asked to be written down, not a failure.
    if (failed > 0 && !given.record)
      throw std::runtime_error(
          fmt::format("{} of {} cases differ from what they expect", failed, results.size()));
  });
}

}  // namespace peisim
