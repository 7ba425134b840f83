// --engine and --image: which build of the module boots, the host build (its sources compiled for the
// host) or the shipped image run in the CPU emulator; diff also takes --base-engine for its first boot.
#pragma once

#include <CLI/CLI.hpp>
#include <memory>
#include <string>
#include <vector>

#include "engine/ImageBoot.h"

namespace peisim {

struct EngineOptions {
  std::string engine = "host";
  std::string baseEngine;  // diff: the engine of the base boot (empty: the same as --engine)
  std::string image;       // empty: the image this peisim was built with

  // Adds --engine and --image; with `base`, --base-engine as well.
  void AddTo(CLI::App& command, bool base = false);
  sim::Engine Chosen() const;
  sim::Engine Base() const;
  bool Emulated() const { return Chosen() == sim::Engine::Image || Base() == sim::Engine::Image; }
  // Boots with an engine; the image file is read at the first image boot (ConfigError when it cannot be).
  // `watch`, if any, watches the image's code (the image engine only).
  sim::BootResult Boot(sim::Engine engine, const sim::PlatformDescription& description,
                       const sim::BootOptions& options, const sim::CodeWatch* watch = nullptr) const;
  // The image the image engine runs: its file (ConfigError when there is none) and its bytes, read once.
  std::string ImagePath() const;
  const std::vector<uint8_t>& ImageBytes() const;

 private:
  mutable std::shared_ptr<std::vector<uint8_t>> bytes_;
};

}  // namespace peisim
