// The digests in the simulator's reports come from libcrypto or, for the files compiled in, from the build,
// not from the module's SHA-256: checked against the system's sha256sum, and on the microcode copy of the
// default platform.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "Sha256Peer.h"
#include "boot/Boot.h"
#include "machine/HostDigest.h"

namespace {

TEST(HostDigest, AgreesWithSha256sumAcrossBlockBoundaries) {
  std::vector<std::vector<uint8_t>> messages;
  for (size_t size : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 119u, 120u, 1000u, 65537u}) {
    std::vector<uint8_t> message(size);
    for (size_t i = 0; i < size; ++i) message[i] = static_cast<uint8_t>(i * 131 + size);
    messages.push_back(std::move(message));
  }
  // The bytes of a file compiled in but for its last one: not that file's digest.
  std::ifstream file(PEISIM_SOURCE_DIR "/platforms/microcode/sig-506e3-rev-c6.bin", std::ios::binary);
  messages.emplace_back((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  messages.back().back() ^= 1;
  const std::vector<std::string> expected = test::Sha256sumDigests(messages);
  for (size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(sim::Sha256Hex(messages[i].data(), messages[i].size()), expected[i])
        << messages[i].size() << " bytes";
  }
}

TEST(HostDigest, MicrocodeCopyReportsTheDigestOfThePatchFile) {
  const sim::BootResult result =
      sim::Boot(sim::PlatformDescription::Default(), sim::BootOptions{.trace = false});
  const auto& copy = result.devices["microcode"]["copy"];
  ASSERT_TRUE(copy.is_object()) << result.devices["microcode"].dump();
  std::ifstream file(PEISIM_SOURCE_DIR "/platforms/microcode/sig-506e3-rev-c6.bin", std::ios::binary);
  const std::vector<uint8_t> patch((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  ASSERT_EQ(copy["size"], patch.size());
  EXPECT_EQ(copy["sha256"], test::Sha256sumDigest(patch));
}

}  // namespace
