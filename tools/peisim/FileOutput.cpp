// peisim's output files: the shared whole-or-nothing writer, its failures reported as bad input (exit 2).
#include <fmt/format.h>

#include <memory>

#include "Commands.h"
#include "OutputFile.h"

namespace peisim {

namespace {
// Only output_file::Error is translated, and its text is kept. Anything else that `work` throws,
// such as an exception from a caller's `write` callback, passes through unchanged.
template <typename Work>
void AsConfigError(Work&& work) {
  try {
    work();
  } catch (const output_file::Error& error) {
    throw sim::ConfigError(error.what());
  }
}
}  // namespace

void WriteFileAtomically(const std::string& file, const std::string& contents, std::ostream* standardOutput) {
  AsConfigError([&] { output_file::WriteFileAtomically(file, contents, standardOutput); });
}

// The callback streams straight into the output. If it throws, Commit is not reached.
void WriteOutputFile(const std::string& file, const std::function<void(std::ostream&)>& write,
                     std::ostream* standardOutput) {
  AsConfigError([&] {
    output_file::Output output(file, standardOutput);
    write(output.Stream());
    output.Commit();
  });
}

// Two passes: each file is written and finished before the first Commit, so a failure while
// writing a later file leaves none of them committed.
void WriteOutputFiles(const std::vector<std::pair<std::string, std::string>>& files) {
  AsConfigError([&] {
    std::vector<std::unique_ptr<output_file::Output>> outputs;
    for (const auto& [file, contents] : files) {
      outputs.push_back(std::make_unique<output_file::Output>(file));
      outputs.back()->Stream().write(contents.data(), static_cast<std::streamsize>(contents.size()));
      outputs.back()->Finish();
    }
    for (auto& output : outputs) output->Commit();
  });
}

// The pairs hold an option and its file; the option serves only the message. An output with an
// empty name is skipped.
void RefuseSameFiles(const std::vector<std::pair<std::string, std::string>>& inputs,
                     const std::vector<std::pair<std::string, std::string>>& outputs) {
  for (size_t i = 0; i < outputs.size(); ++i) {
    const auto& [option, file] = outputs[i];
    if (file.empty()) continue;
    for (const auto& [inputOption, input] : inputs) {
      if (output_file::SameFile(file, input)) {
        throw sim::ConfigError(
            fmt::format("{} {}: the same file as {} {}: writing it would destroy the input", option, file,
                        inputOption, input));
      }
    }
    // Looking only at earlier outputs compares each pair once: the third output is checked against
    // the first and second, and the first against none.
    for (size_t j = 0; j < i; ++j) {
      const auto& [otherOption, other] = outputs[j];
      if (output_file::SameFile(file, other)) {
        throw sim::ConfigError(fmt::format("{} {}: the same file as {} {}: one would overwrite the other",
                                           option, file, otherOption, other));
      }
    }
  }
}

}  // namespace peisim
