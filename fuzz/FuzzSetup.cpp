// The Setup variable is writable from the operating system on many platforms: its bytes and its size are
// both the attacker's. The first two input bytes choose the size (0..65535), the rest are the data.
//
// What the module must make of it: the 4000-byte image of the variable, read twice (by the pass and by the
// late update), each time into a zeroed buffer. A shorter variable is its bytes followed by zeros; a larger
// one cannot be read and leaves the image all zeros. So every boot must publish exactly what a boot with
// that image publishes, in the same time.
#include <cstring>

#include "FuzzBoot.h"
#include "modules/VariableStore.h"
#include "services/Guids.h"

namespace {

constexpr size_t kImageSize = 4000;
constexpr uint64_t kSettleDelayNs = 2'000'000;  // the one timed wait a Setup choice adds

sim::BootResult BootWithSetup(const std::vector<uint8_t>& setup) {
  std::array<uint8_t, 16> guid;
  std::memcpy(guid.data(), &kSetupVariableGuid, 16);
  return fuzz::BootWith(
      [&](sim::Machine& machine) { machine.Find<sim::VariableStore>()->SetVariable(u"Setup", guid, setup); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const sim::BootResult zeros = BootWithSetup(std::vector<uint8_t>(kImageSize, 0));
  const size_t wanted = data[0] | (data[1] << 8);
  std::vector<uint8_t> setup(data + 2, data + size);
  setup.resize(wanted, 0);
  const auto result = BootWithSetup(setup);
  fuzz::CheckPublished(result);

  std::vector<uint8_t> image = wanted <= kImageSize ? setup : std::vector<uint8_t>{};
  image.resize(kImageSize, 0);
  const bool allZero = std::all_of(image.begin(), image.end(), [](uint8_t byte) { return byte == 0; });
  if (allZero) {
    fuzz::CheckTime(result, zeros.virtualTimeNs, 0, 0);
    fuzz::CheckBlocks(result, zeros.blocks);
    return 0;
  }
  if (image == setup) {
    // The image itself: its choices may add the settle delay, nothing else timed.
    fuzz::CheckTime(result, zeros.virtualTimeNs, 0, zeros.virtualTimeNs + kSettleDelayNs);
    return 0;
  }
  const sim::BootResult padded = BootWithSetup(image);
  fuzz::CheckPublished(padded);
  if (result.virtualTimeNs != padded.virtualTimeNs) {
    fuzz::Violated(
        fmt::format("{} ns where the image alone takes {} ns", result.virtualTimeNs, padded.virtualTimeNs));
  }
  fuzz::CheckBlocks(result, padded.blocks);
  return 0;
}
