#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "Commands.h"

namespace peisim {

void WriteFileAtomically(const std::string& file, const std::string& contents) {
  const std::filesystem::path target(file);
  const std::filesystem::path temporary =
      target.parent_path() / fmt::format(".{}.tmp{}", target.filename().string(), ::getpid());
  auto fail = [&](const std::string& why) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    return sim::ConfigError(fmt::format("cannot write '{}': {}", file, why));
  };
  if (target.filename().empty()) throw fail("not a file name");
  {
    std::ofstream stream(temporary, std::ios::binary | std::ios::trunc);
    if (!stream) throw fail(std::strerror(errno));
    stream.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    stream.flush();
    if (!stream) throw fail(std::strerror(errno));
  }
  if (std::rename(temporary.c_str(), target.c_str()) != 0) throw fail(std::strerror(errno));
}

}  // namespace peisim
