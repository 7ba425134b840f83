// fwfile: writes the firmware file of the PEIM from its PE32 image, and a firmware volume holding such
// files (for tools that want a whole volume to parse).
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <iostream>

#include "DependencyExpression.h"
#include "FirmwareFile.h"
#include "OutputFile.h"
#include "image/PeImage.h"

namespace {

// No input is read past the tools' limit: a device such as /dev/zero is refused, not read until memory
// runs out.
fwfile::Bytes ReadFile(const std::string& path) {
  try {
    return pe_image::ReadFileBytes(path);
  } catch (const pe_image::FormatError& error) {
    throw fwfile::FormatError(error.what());
  }
}

// Written whole or not at all: a build interrupted or a full disk never leaves a truncated file that a
// later step would take for the real one.
void WriteFile(const std::string& path, const fwfile::Bytes& bytes) {
  output_file::WriteFileAtomically(path, std::string(bytes.begin(), bytes.end()));
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"fwfile: firmware file and firmware volume writer"};
  app.require_subcommand(1);
  app.set_version_flag("--version", "fwfile " FWFILE_VERSION, "Print fwfile's version");

  std::string image, guid, name, output, depex(fwfile::kDefaultDependency);
  auto* peim = app.add_subcommand("peim", "Write the PEIM firmware file of a PE32 image");
  peim->add_option("--image", image, "PE32 image of the module, or its TE form")->required();
  peim->add_option("--guid", guid, "Name GUID of the file")->required();
  peim->add_option("--name", name, "Module name for the user-interface section")->required();
  peim->add_option("--output", output, "Firmware file to write")->required();
  peim->add_option("--depex", depex,
                   "PPIs the dispatcher waits for: GUIDs or policy, variable, pcd with AND, OR, NOT, TRUE, "
                   "FALSE and parentheses")
      ->capture_default_str();

  std::string peImage, teOutput;
  auto* te =
      app.add_subcommand("te", "Write the TE form of a PE32 image (headers cut to the 40-byte TE header)");
  te->add_option("--image", peImage, "PE32 image of the module")->required();
  te->add_option("--output", teOutput, "TE image to write")->required();

  std::vector<std::string> files;
  uint32_t blockSize = 0x1000;
  std::string volumeOutput;
  auto* volume = app.add_subcommand("volume", "Write a firmware volume holding firmware files");
  volume->add_option("files", files, "Firmware files, in order")->required();
  volume->add_option("--block-size", blockSize, "Size of the volume's blocks")->capture_default_str();
  volume->add_option("--output", volumeOutput, "Firmware volume to write")->required();

  try {
    app.parse(argc, argv);
    if (*peim) {
      const fwfile::PeimFileContents contents{fwfile::Guid::Parse(guid), ReadFile(image), name,
                                              fwfile::CompileDependency(depex)};
      WriteFile(output, fwfile::BuildPeimFile(contents));
    } else if (*te) {
      WriteFile(teOutput, fwfile::TerseImage(ReadFile(peImage)));
    } else {
      std::vector<fwfile::Bytes> contents;
      contents.reserve(files.size());
      for (const auto& file : files) contents.push_back(ReadFile(file));
      WriteFile(volumeOutput, fwfile::BuildVolume(contents, blockSize));
    }
  } catch (const CLI::Success& success) {
    return app.exit(success);
  } catch (const CLI::ParseError& error) {
    std::cerr << fmt::format("fwfile: error: {}\n", error.what());
    return 2;
  } catch (const fwfile::FormatError& error) {
    std::cerr << fmt::format("fwfile: error: {}\n", error.what());
    return 2;
  } catch (const output_file::Error& error) {
    std::cerr << fmt::format("fwfile: error: {}\n", error.what());
    return 2;
  } catch (const std::exception& error) {
    std::cerr << fmt::format("fwfile: error: {}\n", error.what());
    return 1;
  }
  return 0;
}
