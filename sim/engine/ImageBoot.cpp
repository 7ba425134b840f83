/*
 * Runs a boot with the module's entry point replaced by the emulated image. BootImage wraps the
 * caller's options so that the engine is tied to the machine when the entry runs and released when
 * the boot ends.
 */
#include "engine/ImageBoot.h"

#include "engine/ImageEngine.h"

namespace sim {

std::string_view EngineName(Engine engine) {
  return engine == Engine::Image ? "image" : "host";
}

BootResult BootImage(const PlatformDescription& description, const BootOptions& options,
                     const std::vector<uint8_t>& image, const CodeWatch* watch) {
  ImageEngine* engine = nullptr;
  std::string unusable;
  try {
    engine = &ImageEngine::ForImage(image);
  } catch (const ImageError& error) {
    // The reason is kept until the entry runs, so an unusable image is reported as the boot's
    // outcome and not as an exception to the caller.
    unusable = error.what();
  }
  BootOptions imageOptions = options;
  imageOptions.entry = [&](Machine& machine) -> EFI_STATUS {
    // The lines below use the engine, so they rely on EndBoot not returning.
    if (engine == nullptr) machine.EndBoot(Outcome::Fault, "the image cannot run: " + unusable);
    engine->Watch(watch);
    engine->Attach(machine);
    return engine->RunEntry();
  };
  imageOptions.ended = [&](Machine& machine) {
    if (engine != nullptr) {
      engine->Watch(nullptr);
      engine->Detach();
    }
    // The caller's own callback still runs, after the engine has let go of the machine.
    if (options.ended) options.ended(machine);
  };
  BootResult result = Boot(description, imageOptions);
  result.engine = "image";
  if (engine != nullptr) {
    result.codeBase = engine->Base();
    result.codeSize = engine->Image().imageSize;
  }
  return result;
}

BootResult BootWith(Engine engine, const PlatformDescription& description, const BootOptions& options,
                    const std::vector<uint8_t>& image) {
  return engine == Engine::Image ? BootImage(description, options, image) : Boot(description, options);
}

}  // namespace sim
