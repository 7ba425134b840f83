// The shipped image against the host build: every case of the device-fault matrix (and the golden cases,
// where the tree has them) booted under both engines must publish the same policy, end the same way, make
// the same device accesses at the same virtual times and take the same virtual time. And an image the
// engine cannot run ends its boot as a fault with a one-line reason, never a crash.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Compare.h"
#include "DeviceFaultCases.h"
#include "TestPlatform.h"
#include "engine/ImageBoot.h"
#include "image/PeImage.h"
#include "machine/Config.h"

namespace {

const std::vector<uint8_t>& ShippedImage() {
  static const std::vector<uint8_t> image = sim::ReadBinaryFile(PEISIM_DEFAULT_IMAGE_FOR_TESTS);
  return image;
}

// The trace without what only the host build's facade records: the spans of its marked waits (the image's
// marks compile to nothing) and the flash device's notes of FlashPointer calls (the image reads flash as
// memory).
std::vector<std::string> DeviceTrace(const sim::BootResult& boot) {
  std::vector<std::string> lines;
  for (const sim::TraceEvent& event : boot.Events()) {
    if (event.kind == sim::TraceKind::Span) continue;
    if (event.kind == sim::TraceKind::Note && event.detail == "flash microcode pointer") continue;
    lines.push_back(fmt::format("{} {} w{} {:#x} {:#x} {}", event.timeNs, sim::TraceKindName(event.kind),
                                event.width, event.address, event.value, event.detail));
  }
  return lines;
}

void ExpectSameBoot(const sim::PlatformDescription& description, bool trace) {
  sim::BootOptions options;
  options.trace = trace;
  options.traceRepeats = true;  // the image takes every turn: so does the listing of the host's
  const sim::BootResult host = sim::Boot(description, options);
  const sim::BootResult image = sim::BootImage(description, options, ShippedImage());
  ASSERT_NE(image.outcome, sim::Outcome::Fault) << image.detail;
  for (const peisim::Change& change : peisim::CompareBoots(host, image))
    ADD_FAILURE() << change.name << ": " << change.before << " (host) -> " << change.after << " (image)";
  if (!trace) return;
  const auto hostTrace = DeviceTrace(host);
  const auto imageTrace = DeviceTrace(image);
  ASSERT_EQ(hostTrace.size(), imageTrace.size());
  for (size_t i = 0; i < hostTrace.size(); ++i) ASSERT_EQ(hostTrace[i], imageTrace[i]) << "event " << i;
}

class DeviceFaultMatrix : public testing::TestWithParam<test::faults::Case> {};

TEST_P(DeviceFaultMatrix, TheImageBootsAsTheHostBuild) {
  auto builder = test::PlatformBuilder::Default();
  for (const auto& [key, value] : GetParam().keys) builder.Set(key, value);
  // A trace of a wait that runs out holds hundreds of thousands of turns: those cases compare the rest.
  ExpectSameBoot(builder.Build(), GetParam().waitedNs < 100'000'000);
}

std::string CaseName(const testing::TestParamInfo<test::faults::Case>& info) {
  std::string name;
  for (const char c : std::string(info.param.name))
    name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Engines, DeviceFaultMatrix, testing::ValuesIn(test::faults::Cases()), CaseName);

// The TE form the firmware file carries runs as the PE32 does.
TEST(TerseImage, BootsAsTheHostBuild) {
  sim::BootOptions options;
  options.trace = false;
  const sim::BootResult host = sim::Boot(sim::PlatformDescription::Default(), options);
  const sim::BootResult terse = sim::BootImage(sim::PlatformDescription::Default(), options,
                                               sim::ReadBinaryFile(PEISIM_TE_IMAGE_FOR_TESTS));
  EXPECT_EQ(terse.outcome, sim::Outcome::Published) << terse.detail;
  for (const peisim::Change& change : peisim::CompareBoots(host, terse))
    ADD_FAILURE() << change.name << ": " << change.before << " (host) -> " << change.after << " (TE image)";
}

// Bad images: each ends the boot as a fault whose one-line reason names the address or field and what
// was there.
struct BadImage {
  const char* name;
  std::vector<uint8_t> (*make)();
  const char* reason;
};

std::vector<uint8_t> Patched(uint32_t offset, const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> image = ShippedImage();
  std::memcpy(image.data() + offset, bytes.data(), bytes.size());
  return image;
}

uint32_t Word(const std::vector<uint8_t>& file, uint32_t offset) {
  uint32_t value = 0;
  std::memcpy(&value, file.data() + offset, 4);
  return value;
}

// The file offset of the entry point's first instruction.
uint32_t EntryFileOffset() {
  const auto& file = ShippedImage();
  const uint32_t pe = Word(file, 0x3C);
  const uint32_t entry = Word(file, pe + 24 + 16);
  const uint32_t sections = pe + 24 + (Word(file, pe + 20) & 0xFFFF);
  for (uint32_t i = 0; i < (Word(file, pe + 4) >> 16); ++i) {
    const uint32_t at = sections + 40 * i;
    const uint32_t rva = Word(file, at + 12);
    if (entry - rva < Word(file, at + 16)) return entry - rva + Word(file, at + 20);
  }
  return 0;
}

// The shipped image with its first 32-bit word relocation made one of type 10 (a 64-bit word).
std::vector<uint8_t> WithAnotherRelocationType() {
  const pe_image::Image image = pe_image::Image::Parse(ShippedImage());
  const auto relocations = image.Relocations();
  const auto word = std::find_if(relocations.begin(), relocations.end(), [](const pe_image::Relocation& r) {
    return r.type == pe_image::kRelocationWord;
  });
  const pe_image::Section* section = word != relocations.end() ? image.SectionAt(word->entry) : nullptr;
  if (section == nullptr) return {};
  const auto at = static_cast<uint32_t>(image.FileOffset(*section) + word->entry - section->virtualAddress);
  return Patched(at + 1, {static_cast<uint8_t>((ShippedImage()[at + 1] & 0x0F) | 0xA0)});
}

const std::vector<BadImage>& BadImages() {
  static const std::vector<BadImage> cases = {
      {"not an image", [] { return std::vector<uint8_t>(64, 0x41); }, "neither a PE32"},
      {"truncated",
       [] { return std::vector<uint8_t>(ShippedImage().begin(), ShippedImage().begin() + 0x50); },
       "the file ends at 0x50"},
      {"another machine",
       [] {
         return Patched(Word(ShippedImage(), 0x3C) + 4, {0x64, 0x86});
       },
       "machine 0x8664"},
      {"imports",
       [] {
         return Patched(Word(ShippedImage(), 0x3C) + 24 + 96 + 8 + 4, {0x10, 0, 0, 0});
       },
       "the image imports"},
      {"another relocation type", WithAnotherRelocationType, "has type 10, not a 32-bit word (3)"},
      // mov eax, 0xDEAD0000; jmp eax
      {"jump outside",
       [] {
         return Patched(EntryFileOffset(), {0xB8, 0x00, 0x00, 0xAD, 0xDE, 0xFF, 0xE0});
       },
       "jumped to 0xdead0000"},
      // ud2
      {"invalid instruction",
       [] {
         return Patched(EntryFileOffset(), {0x0F, 0x0B});
       },
       "at 0x"},

  };
  return cases;
}

TEST(BadImages, EachEndsTheBootAsAFaultWithItsReason) {
  for (const BadImage& bad : BadImages()) {
    SCOPED_TRACE(bad.name);
    const sim::BootResult result = sim::BootImage(sim::PlatformDescription::Default(), {}, bad.make());
    EXPECT_EQ(result.outcome, sim::Outcome::Fault);
    EXPECT_NE(result.detail.find(bad.reason), std::string::npos) << result.detail;
    EXPECT_EQ(result.detail.find('\n'), std::string::npos) << result.detail;
  }
  // The engine is whole afterwards: the shipped image boots again.
  const sim::BootResult again = sim::BootImage(sim::PlatformDescription::Default(), {}, ShippedImage());
  EXPECT_EQ(again.outcome, sim::Outcome::Published) << again.detail;
}

// A loop that never reaches the platform is ended by the engine's bound on such a stretch, not by the
// boot's time limit (virtual time stands still), and the reason names the loop's address.
TEST(BadImages, ALoopWithoutThePlatformEndsAtItsAddress) {
  const std::vector<uint8_t> looping = Patched(EntryFileOffset(), {0x40, 0xEB, 0xFD});  // inc eax; jmp back
  const sim::BootResult result = sim::BootImage(sim::PlatformDescription::Default(), {}, looping);
  EXPECT_EQ(result.outcome, sim::Outcome::Fault);
  const uint32_t pe = Word(looping, 0x3C);
  const uint32_t entry = result.codeBase + Word(looping, pe + 24 + 16);
  EXPECT_NE(result.detail.find("without reaching the platform"), std::string::npos) << result.detail;
  EXPECT_TRUE(result.detail.ends_with(fmt::format("the last at {:#x}", entry))) << result.detail;
  EXPECT_EQ(result.detail.find('\n'), std::string::npos) << result.detail;
}

}  // namespace
