// peisim's emulated foundation where the emulator cannot run: a clear error, the install command, exit 2,
// nothing on standard output. (The emulated boots themselves run under the label qemu.)
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "Commands.h"

namespace {

TEST(QemuFoundation, WithoutTheEmulatorSaysWhatToInstall) {
  const std::string saved = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  ::setenv("PATH", "/nonexistent", 1);
  for (const char* command : {"boot", "diff"}) {
    SCOPED_TRACE(command);
    std::ostringstream out, err;
    const char* argv[] = {"peisim", command, "--foundation", "qemu"};
    EXPECT_EQ(peisim::Run(4, argv, out, err), 2);
    EXPECT_NE(err.str().find("apt-get install qemu-system-x86 ovmf-ia32"), std::string::npos) << err.str();
    EXPECT_TRUE(out.str().empty()) << out.str();
  }
  ::setenv("PATH", saved.c_str(), 1);
}

TEST(QemuFoundation, TraceNeedsTheSimulatedFoundation) {
  std::ostringstream out, err;
  const char* argv[] = {"peisim", "boot", "--foundation", "qemu", "--trace"};
  EXPECT_EQ(peisim::Run(5, argv, out, err), 2);
  EXPECT_NE(err.str().find("peisim's own foundation"), std::string::npos) << err.str();
}

}  // namespace
