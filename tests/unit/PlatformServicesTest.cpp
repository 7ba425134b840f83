/*
 * Checks the services the module code is built on: HOB walks, GUID comparison, PPI lookup,
 * allocation and publication of the processor policy. The HobWalk tests run on byte buffers from
 * HandMadeHobList, which can hold entries that a real foundation would not create. The tests of
 * platform services and publication first boot a MachineFixture; the functions they call take no
 * machine argument and act on that fixture, whose Foundation() then shows what was installed or
 * allocated. Failures are brought on by platform settings such as memory.fail_from and
 * hobs.capacity.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "MachineFixture.h"
#include "frame/Publish.h"
#include "services/Guids.h"
#include "services/PlatformServices.h"

namespace {

// The first two names differ only in their last byte, so a comparison that stopped early would
// take one for the other.
constexpr EFI_GUID kNameA = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID kNameB = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 9}};
constexpr EFI_GUID kNameC = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 10}};  // in no list

// A HOB list laid out by hand: a sequence of (type, length, optional GUID) entries, then the end HOB.
class HandMadeHobList {
 public:
  // Writes the type at offset 0, the length at 2 and the name at 8. The length must be at least 4,
  // or 24 with a name, for these copies to stay inside the entry. The other bytes are 0xCC, so a
  // walk that strays into them does not meet harmless zeros.
  void Add(uint16_t type, uint16_t length, const EFI_GUID* name = nullptr) {
    const size_t at = bytes_.size();
    bytes_.resize(at + length, 0xCC);
    std::memcpy(&bytes_[at], &type, 2);
    std::memcpy(&bytes_[at + 2], &length, 2);
    if (name != nullptr) std::memcpy(&bytes_[at + 8], name, sizeof(*name));
    offsets_.push_back(at);
  }
  // Call once, after the last Add. Earlier pointers into the list are no longer reliable, because
  // adding an entry may move the buffer.
  const uint8_t* Finish() {
    Add(EFI_HOB_TYPE_END_OF_HOB_LIST, 8);
    return bytes_.data();
  }
  // Entries count from 0 in the order they were added.
  const uint8_t* At(size_t index) const { return bytes_.data() + offsets_[index]; }
  const uint8_t* End() const { return At(offsets_.size() - 1); }  // the end-of-list HOB

 private:
  std::vector<uint8_t> bytes_;
  // Offsets and not pointers, since the byte vector moves as it grows.
  std::vector<size_t> offsets_;
};

TEST(HobWalk, EndOfListIsNeverReturnedForAnyType) {
  HandMadeHobList list;
  // With no other entry, the head is itself the end HOB, so the walk starts at its own limit.
  const uint8_t* head = list.Finish();
  for (uint16_t type : {EFI_HOB_TYPE_HANDOFF, EFI_HOB_TYPE_GUID_EXTENSION, EFI_HOB_TYPE_END_OF_HOB_LIST}) {
    EXPECT_EQ(NextHobOfType(head, list.End(), type), nullptr) << type;
  }
}

TEST(HobWalk, GuidSearchReturnsTheFirstMatchAndSkipsOthers) {
  HandMadeHobList list;
  list.Add(EFI_HOB_TYPE_HANDOFF, 56);
  list.Add(EFI_HOB_TYPE_MEMORY_ALLOCATION, 48, &kNameA);  // same bytes at offset 8, but not a GUID HOB
  list.Add(EFI_HOB_TYPE_GUID_EXTENSION, 0x20, &kNameB);
  list.Add(EFI_HOB_TYPE_GUID_EXTENSION, 0x20, &kNameA);
  list.Add(EFI_HOB_TYPE_GUID_EXTENSION, 0x28, &kNameA);
  const uint8_t* head = list.Finish();
  // The search must pass entry 1, which has the wrong type, and entry 2, which has the wrong name;
  // entry 4 also matches but comes later.
  EXPECT_EQ(NextGuidHob(head, list.End(), &kNameA), list.At(3));
  EXPECT_EQ(NextGuidHob(head, list.End(), &kNameB), list.At(2));
  // Continuing after the first match finds the second.
  EXPECT_EQ(NextGuidHob(list.At(3) + 0x20, list.End(), &kNameA), list.At(4));
  constexpr EFI_GUID kAbsent = {0x99999999, 0, 0, {}};
  EXPECT_EQ(NextGuidHob(head, list.End(), &kAbsent), nullptr);
}

// A HOB whose length is below its header, or that runs past the end of the list, ends the walk: the HOB
// named after it is not reached, and the walk neither loops (length 0) nor reads beyond the list. Such a
// walk reports that it was cut short, unlike one that found nothing on its way to the end: a HOB created
// now, at the end, is out of reach of the one and found by the other.
TEST(HobWalk, AMalformedHobEndsTheWalk) {
  // A GUID HOB needs 8 bytes of header and 16 of name, so 0x18 is the shortest valid length and
  // 0x10 is too short. An odd length such as 0x19 does not end the walk; it only puts the next
  // entry at an odd address.
  const struct {
    const char* what;
    uint16_t type, length;
    bool endsWalk;
  } cases[] = {
      {"GUID HOB of length 0", EFI_HOB_TYPE_GUID_EXTENSION, 0, true},
      {"GUID HOB of length 4", EFI_HOB_TYPE_GUID_EXTENSION, 4, true},
      {"GUID HOB shorter than its name", EFI_HOB_TYPE_GUID_EXTENSION, 0x10, true},
      {"other HOB of length 0", EFI_HOB_TYPE_MEMORY_ALLOCATION, 0, true},
      {"other HOB of length 7", EFI_HOB_TYPE_MEMORY_ALLOCATION, 7, true},
      {"GUID HOB past the end", EFI_HOB_TYPE_GUID_EXTENSION, 0x1000, true},
      {"other HOB past the end", EFI_HOB_TYPE_MEMORY_ALLOCATION, 0xFFF8, true},
      {"other HOB of odd length", EFI_HOB_TYPE_MEMORY_ALLOCATION, 0x19, false},
      {"GUID HOB of the header length", EFI_HOB_TYPE_GUID_EXTENSION, 0x18, false},
      {"end-of-list HOB before the end", EFI_HOB_TYPE_END_OF_HOB_LIST, 8, true},
  };
  for (const auto& c : cases) {
    HandMadeHobList list;
    list.Add(EFI_HOB_TYPE_HANDOFF, 56);
    // A malformed HOB takes 0x18 bytes, room for whatever a walk might read of it; its length field lies.
    list.Add(c.type, c.endsWalk ? 0x18 : c.length, &kNameB);
    list.Add(EFI_HOB_TYPE_GUID_EXTENSION, 0x20, &kNameA);
    const uint8_t* head = list.Finish();
    // The false length is written after the list is laid out, so the following entry stays where
    // its real size put it.
    std::memcpy(const_cast<uint8_t*>(list.At(1)) + 2, &c.length, 2);
    EXPECT_EQ(NextGuidHob(head, list.End(), &kNameA), c.endsWalk ? nullptr : list.At(2)) << c.what;
    // Both outcomes return null for a name that is in no list; only this flag tells them apart.
    bool cutShort = false;
    EXPECT_EQ(NextGuidHob(head, list.End(), &kNameC, &cutShort), nullptr) << c.what;
    EXPECT_EQ(cutShort, c.endsWalk) << c.what;
  }
}

// The walk's bounds at each edge, against the end it is given: a HOB is walked only when its whole header
// lies before the end and its length is at least the header and reaches no further than the end.
TEST(HobWalk, EveryEdgeOfTheBoundsIsHeld) {
  constexpr uint16_t kType = EFI_HOB_TYPE_MEMORY_ALLOCATION;
  // The generic header is 8 bytes, so the loop below tries lengths 0 to 7.
  constexpr uint16_t kHeaderSize = sizeof(EFI_HOB_GENERIC_HEADER);
  for (uint16_t length = 0; length < kHeaderSize; ++length) {
    HandMadeHobList list;
    list.Add(EFI_HOB_TYPE_HANDOFF, 56);
    list.Add(kType, 0x18);
    list.Add(kType, 0x18);
    const uint8_t* head = list.Finish();
    std::memcpy(const_cast<uint8_t*>(list.At(1)) + 2, &length, 2);
    // Starts at the malformed entry itself: a matching type is not enough for it to be returned.
    EXPECT_EQ(NextHobOfType(list.At(1), list.End(), kType), nullptr) << "length " << length;
    // Starts one entry earlier and looks for a type the list does not hold, so the walk has to
    // stop at the bad length.
    EXPECT_EQ(NextHobOfType(head, list.End(), EFI_HOB_TYPE_GUID_EXTENSION), nullptr) << "length " << length;
  }
  HandMadeHobList list;
  list.Add(EFI_HOB_TYPE_HANDOFF, 56);
  list.Add(kType, 0x20);
  list.Finish();
  const uint8_t* hob = list.At(1);
  // The HOB stays 0x20 bytes long and only the end moves: an end at hob + 0x20 just holds it, one
  // at hob + 0x1F cuts off its last byte. The end before the start still points into the buffer,
  // because the hand-off entry lies in front.
  const struct {
    const char* what;
    const uint8_t* end;
    const uint8_t* found;
  } cases[] = {
      {"HOB ending exactly at the end", hob + 0x20, hob},
      {"HOB ending one byte past the end", hob + 0x1F, nullptr},
      {"end right after the header", hob + sizeof(EFI_HOB_GENERIC_HEADER), nullptr},
      {"header one byte past the end", hob + sizeof(EFI_HOB_GENERIC_HEADER) - 1, nullptr},
      {"end at the HOB's start", hob, nullptr},
      {"end before the HOB's start", hob - 1, nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(NextHobOfType(hob, c.end, kType), c.found) << c.what;
  EXPECT_EQ(NextHobOfType(nullptr, list.End(), kType), nullptr);
}

TEST(HobWalk, TheEndComesFromTheHandOffHeader) {
  HandMadeHobList list;
  list.Add(EFI_HOB_TYPE_HANDOFF, 56);
  list.Add(EFI_HOB_TYPE_GUID_EXTENSION, 0x20, &kNameA);
  const uint8_t* head = list.Finish();
  const uint64_t end = reinterpret_cast<uintptr_t>(list.End());
  // The field is a 64-bit address on every platform, so eight bytes are copied. It lies inside the
  // 56 bytes of the hand-off entry.
  std::memcpy(const_cast<uint8_t*>(head) + offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList), &end, 8);
  EXPECT_EQ(HobListEnd(head), list.End());
  EXPECT_EQ(HobListEnd(nullptr), nullptr);
}

TEST(Guids, DifferInTheLastByteIsUnequal) {
  // The result is 1 for equal and 0 for different, the opposite sense to memcmp.
  EXPECT_EQ(GuidsEqual(&kNameA, &kNameB), 0);
  EXPECT_EQ(GuidsEqual(&kNameA, &kNameA), 1);
  uint8_t copy[16];
  CopyTscFrequencyGuid(copy);
  EXPECT_EQ(std::memcmp(copy, &kTscFrequencyHobGuid, 16), 0);
}

TEST(PlatformServices, ServicesAreFoundBelowTheIdtBase) {
  test::MachineFixture booted;
  EXPECT_EQ(PeiServicesFromIdt(), booted.Foundation().Services());
  void* ppi = nullptr;
  EXPECT_EQ(LocateFirstPpi(&kPcdPpiGuid, nullptr, &ppi), EFI_SUCCESS);
  EXPECT_EQ(ppi, LocatePcdPpi());
  constexpr EFI_GUID kAbsent = {0x99999999, 0, 0, {}};
  // A recognisable value that no lookup would give, so that any write by the failing call can be
  // seen.
  ppi = reinterpret_cast<void*>(0x1234);
  EXPECT_EQ(LocateFirstPpi(&kAbsent, nullptr, &ppi), EFI_NOT_FOUND);
  EXPECT_EQ(ppi, reinterpret_cast<void*>(0x1234)) << "outputs are not written on failure";
}

TEST(PlatformServices, AllocationsAreZeroedAndPagesNeedACount) {
  test::MachineFixture booted;
  const size_t before = booted.Foundation().Allocations().size();
  // Neither a successful nor a failed allocation may be recorded, which shows that the count is
  // checked before the service is called.
  EXPECT_EQ(AllocateBootPages(0), 0u);
  EXPECT_EQ(booted.Foundation().Allocations().size(), before);
  EXPECT_TRUE(booted.Foundation().FailedAllocations().empty()) << "page count 0 makes no service call";

  auto* bytes = static_cast<uint8_t*>(AllocateZeroedPool(300));
  ASSERT_NE(bytes, nullptr);
  for (int i = 0; i < 300; ++i)
    ASSERT_EQ(bytes[i], 0) << i;  // the simulated pool hands out 0xAF-filled memory

  // Pages come back as a 32-bit address, with 0 meaning failure.
  const uint32_t pages = AllocateBootPages(3);
  ASSERT_NE(pages, 0u);
  EXPECT_EQ(pages % 4096, 0u);
  EXPECT_EQ(booted.Foundation().Allocations().back().memoryType, EfiBootServicesData);
  EXPECT_EQ(booted.Foundation().Allocations().back().size, 3u * 4096);
}

TEST(PlatformServices, FailedAllocationsYieldNull) {
  // With this setting all three calls below must fail; the pool functions report it as a null
  // pointer, the page function as address 0.
  test::MachineFixture booted(test::PlatformBuilder::Default().Set("memory.fail_from", 1));
  EXPECT_EQ(AllocateZeroedPool(16), nullptr);
  EXPECT_EQ(AllocatePoolBytes(16), nullptr);
  EXPECT_EQ(AllocateBootPages(1), 0u);
}

TEST(PlatformServices, GuidHobsAreAppendedBeforeTheEnd) {
  test::MachineFixture booted;
  // 0x20 bytes are 8 of header, 16 of name and 8 of data.
  auto* hob = static_cast<uint8_t*>(CreateGuidExtensionHob(0x20));
  ASSERT_NE(hob, nullptr);
  // The name goes in behind the 8-byte header. The creating call takes only a length, so the
  // caller has to fill it in before a search by name can find the HOB.
  CopyTscFrequencyGuid(hob + 8);
  // The second argument is the least amount of data the caller needs: 8 is met exactly, 9 is not.
  EXPECT_EQ(FindGuidHobData(&kTscFrequencyHobGuid, 8), hob);
  EXPECT_EQ(FindGuidHobData(&kTscFrequencyHobGuid, 9), nullptr) << "its data holds 8 bytes";
  EXPECT_EQ(NextHobOfType(hob + 0x20, HobListEnd(GetHobListHead()), EFI_HOB_TYPE_GUID_EXTENSION), nullptr);
  // The end HOB has to follow the new one directly, or a walk would not stop in the right place.
  EXPECT_EQ(*reinterpret_cast<uint16_t*>(hob + 0x20), EFI_HOB_TYPE_END_OF_HOB_LIST);
}

TEST(PlatformServices, FullHobListYieldsNull) {
  // 0x48 is 72 bytes. The hand-off HOB takes 56 and the end HOB 8, which leaves at most 8 for a
  // request of 32.
  test::MachineFixture booted(test::PlatformBuilder::Default().Set("hobs.capacity", 0x48));
  EXPECT_EQ(CreateGuidExtensionHob(0x20), nullptr);
}

TEST(PlatformServices, BootModeComesFromTheFoundation) {
  test::MachineFixture booted(test::PlatformBuilder::Default().Set("boot.mode", 0x20));
  // Starts at a value other than the expected one, so a call that wrote nothing would be noticed.
  EFI_BOOT_MODE mode = 0;
  GetBootModeValue(&mode);
  EXPECT_EQ(mode, BOOT_IN_RECOVERY_MODE);
}

// Publication: a re-install with a fresh descriptor when the policy exists, a first install otherwise.
TEST(Publication, ReinstallsWithAFreshDescriptor) {
  test::MachineFixture booted;
  // The descriptor in place before publication, kept to show that it is replaced and not reused.
  const EFI_PEI_PPI_DESCRIPTOR* located = nullptr;
  auto* policy =
      static_cast<ProcessorPolicy*>(booted.Foundation().FindPpi(kProcessorPolicyPpiGuid, 0, &located));
  ASSERT_NE(policy, nullptr);

  ASSERT_EQ(PublishProcessorPolicy(policy), EFI_SUCCESS);
  const EFI_PEI_PPI_DESCRIPTOR* first = nullptr;
  EXPECT_EQ(booted.Foundation().FindPpi(kProcessorPolicyPpiGuid, 0, &first), policy);
  EXPECT_NE(first, located);
  // The flags mark a PPI descriptor (0x10) that is also the last of its list (0x80000000).
  EXPECT_EQ(first->Flags, 0x80000010u);
  EXPECT_EQ(booted.Foundation().FindPpi(kProcessorPolicyPpiGuid, 1), nullptr) << "replaced, not added";

  ASSERT_EQ(PublishProcessorPolicy(policy), EFI_SUCCESS);
  const EFI_PEI_PPI_DESCRIPTOR* second = nullptr;
  booted.Foundation().FindPpi(kProcessorPolicyPpiGuid, 0, &second);
  EXPECT_NE(second, first) << "every publication allocates its own descriptor";
  size_t descriptors = 0;
  // Descriptors are recognised by their size, three 32-bit fields or 12 bytes, so the count holds
  // only while no other allocation has that size. Two publications give two.
  for (const auto& allocation : booted.Foundation().Allocations()) descriptors += allocation.size == 12;
  EXPECT_EQ(descriptors, 2u);
}

TEST(Publication, InstallsWhenNoPolicyExists) {
  test::MachineFixture booted(test::PlatformBuilder::Default().Set("policy.present", "false"));
  // The address of this record is what gets published, not a copy, so it must outlive the lookups
  // below.
  ProcessorPolicy record{};
  ASSERT_EQ(PublishProcessorPolicy(&record), EFI_SUCCESS);
  const EFI_PEI_PPI_DESCRIPTOR* descriptor = nullptr;
  EXPECT_EQ(booted.Foundation().FindPpi(kProcessorPolicyPpiGuid, 0, &descriptor), &record);
  EXPECT_EQ(descriptor->Flags, 0x80000010u);
  EXPECT_EQ(descriptor->Guid, &kProcessorPolicyPpiGuid);
}

TEST(Publication, NoPoolMeansNothingPublished) {
  test::MachineFixture booted(test::PlatformBuilder::Default().Set("memory.fail_from", 1));
  const EFI_PEI_PPI_DESCRIPTOR* before = nullptr;
  auto* policy =
      static_cast<ProcessorPolicy*>(booted.Foundation().FindPpi(kProcessorPolicyPpiGuid, 0, &before));
  // The descriptor is the allocation that fails here, and the error is passed on to the caller.
  EXPECT_EQ(PublishProcessorPolicy(policy), EFI_OUT_OF_RESOURCES);
  const EFI_PEI_PPI_DESCRIPTOR* after = nullptr;
  booted.Foundation().FindPpi(kProcessorPolicyPpiGuid, 0, &after);
  // The same descriptor is still installed, so a failed publication leaves the earlier policy in
  // force.
  EXPECT_EQ(after, before);
}

}  // namespace
