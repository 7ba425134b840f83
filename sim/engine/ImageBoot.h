// One boot with the module's shipped image in place of the host build: the same platform, foundation,
// devices and modules, the image run by the image engine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "boot/Boot.h"

namespace sim {

enum class Engine { Host, Image };
// "host" or "image".
std::string_view EngineName(Engine engine);

struct CodeWatch;

// Boots `image` (a PE32 or TE file's bytes). An image the engine cannot run, or that leaves its mapped
// memory, ends the boot with outcome Fault and a one-line reason. `watch`, if any, is told when the image
// reaches its offsets.
BootResult BootImage(const PlatformDescription& description, const BootOptions& options,
                     const std::vector<uint8_t>& image, const CodeWatch* watch = nullptr);

// Boots with the engine chosen; `image` is used by the image engine only.
BootResult BootWith(Engine engine, const PlatformDescription& description, const BootOptions& options,
                    const std::vector<uint8_t>& image);

}  // namespace sim
