/*
 * Selects which build of the module a boot runs, and starts that boot. AddTo binds the options to
 * this object's members, so it must outlive the parsing. Chosen and Base turn the parsed names
 * into engines, one of which the caller hands to Boot. Only an image boot goes on to ImageBytes
 * and ImagePath, so a host boot needs no image file.
 */
#include "EngineOptions.h"

#include "machine/Config.h"

#ifndef PEISIM_DEFAULT_IMAGE
#define PEISIM_DEFAULT_IMAGE ""
#endif

namespace peisim {

namespace {

sim::Engine Parse(const std::string& name) {
  // Any name but "image" means host; the IsMember checks reject other names during parsing.
  return name == "image" ? sim::Engine::Image : sim::Engine::Host;
}

}  // namespace

void EngineOptions::AddTo(CLI::App& command, bool base) {
  command
      .add_option("--engine", engine,
                  "Which build of the module boots: host (its sources compiled into peisim) or image (the "
                  "shipped PE32 image run in a CPU emulator against the same platform)")
      ->check(CLI::IsMember({"host", "image"}));
  if (base) {
    command
        .add_option("--base-engine", baseEngine, "The engine of the base boot (default: the one of --engine)")
        ->check(CLI::IsMember({"host", "image"}));
  }
  command.add_option(
      "--image", image,
      "The PE32 image (or its TE form) the image engine runs (default: the one this peisim was "
      "built with)");
}

sim::Engine EngineOptions::Chosen() const {
  return Parse(engine);
}
sim::Engine EngineOptions::Base() const {
  return baseEngine.empty() ? Chosen() : Parse(baseEngine);
}

std::string EngineOptions::ImagePath() const {
  std::string path = image.empty() ? PEISIM_DEFAULT_IMAGE : image;
  if (path.empty()) throw sim::ConfigError("this peisim was built without the target image: pass --image");
  return path;
}

const std::vector<uint8_t>& EngineOptions::ImageBytes() const {
  // Read on first use and kept, so later boots reuse the bytes and a later change of `image` has
  // no effect.
  if (!bytes_) bytes_ = std::make_shared<std::vector<uint8_t>>(sim::ReadBinaryFile(ImagePath()));
  return *bytes_;
}

sim::BootResult EngineOptions::Boot(sim::Engine chosen, const sim::PlatformDescription& description,
                                    const sim::BootOptions& options, const sim::CodeWatch* watch) const {
  // The host engine does not use `watch`.
  if (chosen == sim::Engine::Host) return sim::Boot(description, options);
  return sim::BootImage(description, options, ImageBytes(), watch);
}

}  // namespace peisim
