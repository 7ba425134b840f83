#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>

#include "MachineFixture.h"
#include "MicrocodeBuilder.h"
#include "TestPlatform.h"
#include "policy/ProcessorPolicy.h"
#include "processor/Microcode.h"

namespace {

constexpr uint32_t kStart = 0xFFDA0000;
constexpr uint32_t kRegionSize = 0xA0000;
constexpr uint32_t kLoaded = 0xC2;  // the default platform's loaded revision

// A patch the default processor (CPUID 0x506E3, platform id 1, revision 0xC2 loaded) takes.
test::MicrocodeBuilder Matching() {
  return test::MicrocodeBuilder().Signature(0x506E3).Flags(0x02).Revision(0xC6);
}
// A well-formed patch for another processor.
test::MicrocodeBuilder Other() {
  return Matching().Signature(0x406E3);
}

test::PlatformBuilder FlashWith(const std::vector<test::FlashPiece>& pieces) {
  auto platform = test::PlatformBuilder::Default();
  platform.Set("microcode.files", "[]");
  if (!pieces.empty()) platform.Set("microcode.raw", test::MicrocodeRawValue(pieces));
  return platform;
}

struct Located {
  sim::BootResult boot;
  uint64_t address = 0;
  nlohmann::json report;  // the flash device's

  // Offsets from the region start of the candidates the module looked at, in order.
  std::vector<uint32_t> Candidates() const {
    std::vector<uint32_t> offsets;
    for (const auto& text : report["candidates"])
      offsets.push_back(std::stoul(text.get<std::string>(), nullptr, 16) - kStart);
    return offsets;
  }
  std::vector<const sim::Allocation*> PageAllocations() const {
    std::vector<const sim::Allocation*> pages;
    for (const auto& allocation : boot.Allocations()) {
      if (allocation.kind == sim::Allocation::Kind::Pages) pages.push_back(&allocation);
    }
    return pages;
  }
  std::vector<uint8_t> Copy(uint32_t size) const {
    const auto* bytes = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(address));
    return std::vector<uint8_t>(bytes, bytes + size);
  }
};

Located Locate(const test::PlatformBuilder& platform) {
  Located located;
  located.boot = test::Boot(platform);
  EXPECT_EQ(located.boot.outcome, sim::Outcome::Published) << located.boot.detail;
  const auto* feature = located.boot.Block<ProcessorFeatureBlock>("ProcessorFeatureBlock");
  EXPECT_NE(feature, nullptr);
  if (feature != nullptr) located.address = feature->MicrocodePatchAddress;
  located.report = located.boot.devices["microcode"];
  return located;
}

std::vector<uint8_t> Concat(std::vector<uint8_t> first, const std::vector<uint8_t>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

}  // namespace

TEST(MicrocodeLocator, ErasedRegionYieldsNoPatch) {
  const Located located = Locate(FlashWith({}));
  EXPECT_EQ(located.address, 0u);
  EXPECT_EQ(located.Candidates(), std::vector<uint32_t>{0});
  EXPECT_TRUE(located.PageAllocations().empty());
  EXPECT_TRUE(located.report["copy"].is_null());
}

TEST(MicrocodeLocator, DefaultPlatformFindsItsPatchBehindAnotherProcessorsPatch) {
  const Located located = Locate(test::PlatformBuilder::Default());
  ASSERT_NE(located.address, 0u);
  EXPECT_EQ(located.Candidates(), (std::vector<uint32_t>{0, 0x1800}));
  const auto& copy = located.report["copy"];
  EXPECT_EQ(copy["source"], "0xffda1800");
  EXPECT_EQ(copy["size"], 0x2400);
  EXPECT_EQ(copy["pages"]["count"], 3);
  const auto pages = located.PageAllocations();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0]->owner, "microcode copy");
  EXPECT_EQ(pages[0]->memoryType, 4u);  // boot-services data
}

TEST(MicrocodeLocator, CandidatesFollowTheTotalSizeRoundedUpTo2KiB) {
  struct Case {
    uint32_t totalSizeField;
    uint32_t next;
  };
  const Case cases[] = {{0x1234, 0x1800}, {0, 0x800},     {0x800, 0x800}, {0x801, 0x1000},
                        {0x1000, 0x1000}, {0x7FF, 0x800}, {0x30, 0x800}};
  for (const Case& c : cases) {
    const auto skipped = Other().TotalSizeField(c.totalSizeField).Build();
    const auto patch = Matching().Build();
    const Located located = Locate(FlashWith({{0, skipped}, {c.next, patch}}));
    EXPECT_EQ(located.Candidates(), (std::vector<uint32_t>{0, c.next})) << std::hex << c.totalSizeField;
    EXPECT_EQ(
        located.address != 0 ? located.Copy(static_cast<uint32_t>(patch.size())) : std::vector<uint8_t>{},
        patch)
        << std::hex << c.totalSizeField;
  }
}

TEST(MicrocodeLocator, SearchEndsAtErasedFlashOrTheRegionEnd) {
  // Erased flash after the first patch ends the search on the next candidate's total size.
  Located located = Locate(FlashWith({{0, Other().Build()}, {0x1000, Matching().Build()}}));
  EXPECT_EQ(located.address, 0u);
  EXPECT_EQ(located.Candidates(), (std::vector<uint32_t>{0, 0x800}));
  // A patch whose size reaches the region end is the last candidate.
  located = Locate(FlashWith({{0, Other().TotalSizeField(kRegionSize).Build()}}));
  EXPECT_EQ(located.address, 0u);
  EXPECT_EQ(located.Candidates(), std::vector<uint32_t>{0});
}

TEST(MicrocodeLocator, HugeTotalSizesEndTheSearchInsteadOfWrappingTheStep) {
  // Rounded up in 32 bits these would step by 0 or backwards and search for ever.
  for (uint32_t totalSize : {0xFFFFF900u, 0xFFFFF801u, 0xFFFFF400u, 0x80000000u}) {
    const Located located =
        Locate(FlashWith({{0, Other().TotalSizeField(totalSize).Build()}, {0x800, Matching().Build()}}));
    EXPECT_EQ(located.address, 0u) << std::hex << totalSize;
    EXPECT_EQ(located.Candidates(), std::vector<uint32_t>{0}) << std::hex << totalSize;
  }
}

TEST(MicrocodeLocator, SignatureMustMatchIncludingTheStepping) {
  struct Case {
    uint32_t cpuidEax;
    uint32_t patchSignature;
    bool taken;
  };
  const Case cases[] = {
      {0x506E3, 0x506E3, true}, {0x506E3, 0x506E2, false}, {0x506E3, 0x506E0, false},
      {0x506E2, 0x506E2, true}, {0x506E3, 0x406E3, false}, {0x000506E3 | 0x1000, 0x506E3, false},
  };
  for (const Case& c : cases) {
    auto platform = FlashWith({{0, Matching().Signature(c.patchSignature).Build()}});
    platform.Set("cpu.cpuid1", fmt::format("[{:#x}, 0x00100800, 0x7FFAFBBF, 0xBFEBFBFF]", c.cpuidEax));
    EXPECT_EQ(Locate(platform).address != 0, c.taken) << std::hex << c.cpuidEax << " " << c.patchSignature;
  }
}

TEST(MicrocodeLocator, OnlyNewerPatchesUnlessNoneIsLoadedOrTheRevisionIsNegative) {
  struct Case {
    uint32_t patchRevision;
    uint32_t loadedRevision;
    bool taken;
  };
  const Case cases[] = {
      {kLoaded, kLoaded, false},         // equal: skipped
      {kLoaded - 1, kLoaded, false},     // older: skipped
      {kLoaded + 1, kLoaded, true},      // newer
      {kLoaded, 0, true},                // nothing loaded: any patch
      {0, 0, true},                      //
      {0x80000001, kLoaded, true},       // negative: always
      {0x80000001, 0xFFFFFFFF, true},    //
      {0xFFFFFFFF, 0x80000005, true},    //
      {0x7FFFFFFF, 0x80000000, false},   // the comparison is unsigned
      {kLoaded + 1, 0x80000000, false},  //
  };
  for (const Case& c : cases) {
    auto platform = FlashWith({{0, Matching().Revision(c.patchRevision).Build()}});
    platform.Set("cpu.microcode_revision", c.loadedRevision);
    EXPECT_EQ(Locate(platform).address != 0, c.taken)
        << std::hex << c.patchRevision << " over " << c.loadedRevision;
  }
}

TEST(MicrocodeLocator, LoadedRevisionIsReadAfterClearingTheRegisterAndRunningCpuid) {
  const Located located = Locate(test::PlatformBuilder::Default());
  std::vector<std::string> sequence;
  for (const auto& event : located.boot.Events()) {
    if ((event.kind == sim::TraceKind::MsrWrite || event.kind == sim::TraceKind::MsrRead) &&
        event.address == 0x8B) {
      sequence.push_back(fmt::format("{} {:#x}", sim::TraceKindName(event.kind), event.value));
    } else if (event.kind == sim::TraceKind::Cpuid && !sequence.empty() && sequence.size() < 3) {
      sequence.push_back("cpuid");
    }
  }
  EXPECT_EQ(sequence, (std::vector<std::string>{"msr-write 0x0", "cpuid", "msr-read 0xc200000000"}));
}

TEST(MicrocodeLocator, PlatformIdSelectsOneProcessorFlagsBit) {
  struct Case {
    uint64_t msr17;
    uint32_t flags;
    bool taken;
  };
  const Case cases[] = {
      {3ull << 50, 0x08, true},
      {3ull << 50, 0x04, false},
      {3ull << 50, 0xF7, false},
      {0ull << 50, 0x01, true},
      {0ull << 50, 0x02, false},
      {7ull << 50, 0x80, true},
      {7ull << 50, 0x7F, false},
      // Only bits 50..52 are the platform id.
      {(1ull << 50) | (1ull << 53) | (1ull << 49), 0x02, true},
      {(1ull << 50) | (1ull << 53) | (1ull << 49), 0x09, false},
  };
  for (const Case& c : cases) {
    auto platform = FlashWith({{0, Matching().Flags(c.flags).Build()}});
    platform.Msr(0x17, c.msr17);
    EXPECT_EQ(Locate(platform).address != 0, c.taken) << std::hex << c.msr17 << " flags " << c.flags;
  }
}

TEST(MicrocodeLocator, ExtendedSignatureTableServesFurtherProcessors) {
  struct Case {
    const char* name;
    test::MicrocodeBuilder patch;
    bool taken;
  };
  const Case cases[] = {
      {"listed with the platform's flag", Other().Extended({{0x506E3, 0x02}}), true},
      {"listed second", Other().Extended({{0x506E2, 0x02}, {0x506E3, 0x06}}), true},
      {"listed without the platform's flag", Other().Extended({{0x506E3, 0x04}}), false},
      {"other stepping listed", Other().Extended({{0x506E2, 0x02}}), false},
      {"empty table", Other().Extended({}), false},
      {"older revision", Other().Revision(kLoaded).Extended({{0x506E3, 0x02}}), false},
      {"main flags do not count for entries", Other().Flags(0x02).Extended({{0x506E3, 0x00}}), false},
      // A data size of 0 means there is no table, whatever follows the header.
      {"data size 0", Other().DataSize(0).Extended({{0x506E3, 0x02}}), false},
      // The table's size must be a multiple of 4.
      {"table size not dwords", Other().Extended({{0x506E3, 0x02}}).TotalSizeField(48 + 0x400 + 32 + 2),
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Locate(FlashWith({{0, c.patch.Build()}})).address != 0, c.taken) << c.name;
  }
}

TEST(MicrocodeLocator, TooLargeFirstMatchEndsTheSearchEvenWithASmallerMatchLater) {
  Located located =
      Locate(FlashWith({{0, Matching().TotalSizeField(0x20001).Build()}, {0x20800, Matching().Build()}}));
  EXPECT_EQ(located.address, 0u);
  EXPECT_EQ(located.Candidates(), std::vector<uint32_t>{0});
  EXPECT_TRUE(located.PageAllocations().empty());
  // The largest copy allowed is 128 KiB.
  const auto largest = Matching().DataSize(0x20000 - 48).Build();
  located = Locate(FlashWith({{0, largest}}));
  ASSERT_NE(located.address, 0u);
  EXPECT_EQ(located.Copy(0x20000), largest);
  EXPECT_EQ(located.PageAllocations().at(0)->size, 0x20000u);
}

TEST(MicrocodeLocator, CopyFillsWholePagesWithTheFullPatch) {
  struct Case {
    uint32_t dataSize;
    uint32_t pages;
  };
  const Case cases[] = {{0x2400 - 48, 3}, {0x1000 - 48, 1}, {0x1004 - 48, 2}, {0x10, 1}};
  for (const Case& c : cases) {
    const auto patch = Matching().DataSize(c.dataSize, c.dataSize).Build();
    // A different patch right after it shows the copy stops at the total size.
    const uint32_t next = (static_cast<uint32_t>(patch.size()) + 0x7FF) & ~0x7FFu;
    const Located located = Locate(FlashWith({{0, patch}, {next, Other().Build()}}));
    ASSERT_NE(located.address, 0u) << c.dataSize;
    const auto pages = located.PageAllocations();
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0]->address, located.address);
    EXPECT_EQ(pages[0]->size, c.pages * 4096) << std::hex << patch.size();
    EXPECT_EQ(located.Copy(static_cast<uint32_t>(patch.size())), patch);
    // The rest of the pages is left as the allocator gave it.
    const auto tail = located.Copy(c.pages * 4096);
    const uint8_t fill = tail.back();
    for (size_t i = patch.size(); i < tail.size(); ++i)
      ASSERT_EQ(tail[i], fill) << "byte " << i << " was written";
    EXPECT_EQ(located.report["copy"]["size"], patch.size());
    EXPECT_EQ(located.report["copy"]["source"], "0xffda0000");
  }
}

TEST(MicrocodeLocator, FixedSizeFormIsCopiedAs2048Bytes) {
  // The older form: data and total size fields 0, 2000 bytes of data, 2048 bytes in all.
  const auto patch = Matching().DataSize(2000).Build();
  auto fixed = patch;
  std::memset(fixed.data() + 0x1C, 0, 8);
  const Located located = Locate(FlashWith({{0, fixed}, {0x800, Other().Build()}}));
  ASSERT_NE(located.address, 0u);
  ASSERT_EQ(located.PageAllocations().size(), 1u);
  EXPECT_EQ(located.PageAllocations()[0]->size, 4096u);
  EXPECT_EQ(located.Copy(2048), fixed);
  EXPECT_EQ(located.report["copy"]["size"], 2048);
}

TEST(MicrocodeLocator, PatchRunningPastTheRegionEndIsNotTaken) {
  constexpr uint32_t kLastSlot = kRegionSize - 0x800;
  // An unmatched patch whose size leads straight to the last 2 KiB slot of the region.
  const auto leader = Other().TotalSizeField(kLastSlot).Build();
  struct Case {
    std::vector<uint8_t> last;
    bool taken;
  };
  const Case cases[] = {
      {Matching().DataSize(0x800 - 48).Build(), true},     // ends exactly at the region end
      {Matching().TotalSizeField(0x1000).Build(), false},  // would run 2 KiB past it
      {Matching().TotalSizeField(0).Build(), true},        // fixed form: 2048 bytes, fits
      {Other().Extended({{0x506E3, 2}}).TotalSizeField(0x900).Build(), false},  // table past the end
  };
  for (const Case& c : cases) {
    const Located located = Locate(FlashWith({{0, leader}, {kLastSlot, c.last}}));
    EXPECT_EQ(located.Candidates(), (std::vector<uint32_t>{0, kLastSlot}));
    EXPECT_EQ(located.address != 0, c.taken) << std::hex << c.last.size();
  }
}

TEST(MicrocodeLocator, ExtendedEntriesAreReadOnlyWhereTheTableHasRoom) {
  // The count claims two entries but the patch holds one; a matching entry sits right after the patch.
  const auto patch = Other().Extended({{0x406E2, 0x02}}).ExtendedCountField(2).Build();
  std::vector<uint8_t> stray(12, 0);
  const uint32_t strayEntry[3] = {0x506E3, 0x02, 0};
  std::memcpy(stray.data(), strayEntry, sizeof(strayEntry));
  Located located = Locate(FlashWith({{0, Concat(patch, stray)}}));
  EXPECT_EQ(located.address, 0u);

  // A huge count in a table at the very end of the region: the walk stays inside the patch.
  constexpr uint32_t kLastSlot = kRegionSize - 0x800;
  const auto last =
      Other().DataSize(0x800 - 48 - 32).Extended({{0x406E2, 0x02}}).ExtendedCountField(0x10000000).Build();
  ASSERT_EQ(last.size(), 0x800u);
  located = Locate(FlashWith({{0, Other().TotalSizeField(kLastSlot).Build()}, {kLastSlot, last}}));
  EXPECT_EQ(located.address, 0u);
  EXPECT_EQ(located.Candidates(), (std::vector<uint32_t>{0, kLastSlot}));

  // A data size larger than the patch puts no table anywhere.
  located = Locate(FlashWith({{0, Other().Extended({{0x506E3, 0x02}}).DataSizeField(0xFFFFFF00).Build()}}));
  EXPECT_EQ(located.address, 0u);
}

TEST(MicrocodeLocator, ExtendedTableIsReadOnlyAsFarAsItsOwnSizeAndCountReach) {
  // The table header is 20 bytes and each entry 12; the matching entry is the table's second.
  struct Case {
    const char* name;
    test::MicrocodeBuilder patch;
    bool taken;
  };
  const auto bothListed = [] { return Other().Extended({{0x506E2, 0x02}, {0x506E3, 0x02}}); };
  const Case cases[] = {
      {"both entries counted", bothListed(), true},
      // Room for two entries, one counted: the spare slot is not read, whatever it holds.
      {"second slot spare", bothListed().ExtendedCountField(1), false},
      // The patch ends 16 bytes after its data: less than the table's own header.
      {"table shorter than its header", bothListed().TotalSizeField(48 + 0x400 + 16), false},
      {"table of its header alone", bothListed().TotalSizeField(48 + 0x400 + 20), false},
      {"table with room for the first entry only", bothListed().TotalSizeField(48 + 0x400 + 32), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Locate(FlashWith({{0, c.patch.Build()}})).address != 0, c.taken) << c.name;
  }
}

TEST(MicrocodeLocator, NoPagesMeansNoPatch) {
  auto platform = test::PlatformBuilder::Default();
  platform.Set("memory.pages", 0);
  const Located located = Locate(platform);
  EXPECT_EQ(located.address, 0u);
  ASSERT_EQ(located.boot.machine->GetFoundation().FailedAllocations().size(), 1u);
  const auto& failed = located.boot.machine->GetFoundation().FailedAllocations()[0];
  EXPECT_EQ(failed.kind, sim::Allocation::Kind::Pages);
  EXPECT_EQ(failed.size, 3u * 4096);
  EXPECT_TRUE(located.report["copy"].is_null());
}

TEST(MicrocodeLocator, MatchesRejectsNullAndOtherHeaderVersions) {
  test::MachineFixture fixture(test::PlatformBuilder::Default());
  const uint32_t loaded = kLoaded;
  EXPECT_EQ(fixture.Run([&] { return MicrocodePatchMatches(nullptr, 0x506E3, &loaded); }), 0);
  for (const auto& event : fixture.Machine().Events()) EXPECT_NE(event.kind, sim::TraceKind::MsrRead);
  for (uint32_t version : {0u, 2u, 0xFFFFFFFFu}) {
    const auto patch = Matching().HeaderVersion(version).Build();
    EXPECT_EQ(fixture.Run([&] { return MicrocodePatchMatches(patch.data(), 0x506E3, &loaded); }), 0)
        << version;
  }
  const auto patch = Matching().Build();
  EXPECT_EQ(fixture.Run([&] { return MicrocodePatchMatches(patch.data(), 0x506E3, &loaded); }), 1);
  EXPECT_EQ(fixture.Run([&] { return MicrocodePatchMatches(patch.data(), 0x506E2, &loaded); }), 0);
}

TEST(MicrocodeLocator, PatchShorterThanItsHeaderIsSteppedOver) {
  // A copy of such a "patch" would cut its own header off: later stages would read its size from bytes
  // the copy never received. The search goes on at the next 2 KiB slot.
  const auto next = Matching().Revision(0xC7).Build();
  struct Case {
    uint32_t totalSize;
    bool taken;
  };
  for (const Case c : {Case{1, false}, Case{31, false}, Case{47, false}, Case{48, true}}) {
    const Located located =
        Locate(FlashWith({{0, Matching().TotalSizeField(c.totalSize).Build()}, {0x800, next}}));
    ASSERT_NE(located.address, 0u) << c.totalSize;
    EXPECT_EQ(located.report["copy"]["source"], c.taken ? "0xffda0000" : "0xffda0800") << c.totalSize;
  }
}
