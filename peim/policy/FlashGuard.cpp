#include "policy/FlashGuard.h"

#include "generated/BuildSettings.h"
#include "services/PlatformServices.h"
#include "services/PoolDigest.h"
#include "support/MemoryHelpers.h"
#include "support/Sha256.h"

namespace {

constexpr uint32_t kDefaultIdentifierSize = 8;  // seven characters and the terminating zero
constexpr uint32_t kPlatformIdSize = sizeof(PlatformDataTable::PlatformId);
static_assert(kPlatformIdSize == sizeof(UpdateHeader::PlatformId));

constexpr uint16_t kTableWord04 = 2;
constexpr uint32_t kTableDword78 = 2;
constexpr uint32_t kDefaultTableDword7C = 0x850000;
constexpr uint32_t kSetupTableDword7C = 0x780000;
// The one range of an inactive table, and the two ranges the guard protects when it is requested.
constexpr FlashRange kInactiveRange = {0x580000, 0x58FFFF};
constexpr FlashRange kGuardedRanges[] = {{0x60000, 0x33FFFF}, {0x4C0000, 0x5FFFFF}};

constexpr uint16_t kHeaderWord00 = 2;
constexpr uint16_t kHeaderWord18 = 2;
constexpr uint32_t kHeaderTag = 0x808655AA;

constexpr uint16_t kAttributeWord00 = 1;
constexpr uint16_t kGuardAttributeWord02 = 0x1D;
constexpr uint32_t kGuardAttributeDword04 = 0x3F;

constexpr uint32_t kSetupGuardFlag84Bit4 = 0x863;  // nonzero: Flags84 bit 4
constexpr BitRange kFlags84Bit4{4, 4};
constexpr BitRange kFlags84Bit5{5, 5};

// Copies the platform identifier that the PCD holds into a 16-byte PlatformId field. A longer value is
// cut to the field: copying all of it would run over the fields that follow.
void CopyPlatformIdFromPcd(uint8_t* platformId) {
  PCD_PPI* pcd = LocatePcdPpi();
  if (pcd == nullptr) return;  // no database: the identifier stays zero
  uint32_t size = static_cast<uint32_t>(pcd->GetSize(kPcdPlatformId));
  const void* value = pcd->GetPtr(kPcdPlatformId);
  // Coverage: the database returns a pointer for every token it holds; null is a guard only.
  if (value == nullptr) return;  // GCOVR_EXCL_BR_LINE
  if (size > kPlatformIdSize) size = kPlatformIdSize;
  CopyBytes(platformId, value, size);
}

void FillTableStart(PlatformDataTable& table) {
  ZeroBytes(&table, sizeof(PlatformDataTable));
  table.Word04 = kTableWord04;
  table.Word06 = 0;
}

void FillTableInactive(PlatformDataTable& table, uint32_t dword7C) {
  table.TableSize = kPlatformDataTableFixedSize;
  table.Dword78 = kTableDword78;
  table.Dword7C = dword7C;
  table.RangeCount = 0;
  table.Ranges[0] = kInactiveRange;
}

void FillHeaderExceptId(UpdateHeader& header, const PlatformDataTable& table) {
  header.Dword28 = 0;
  header.Word14 = 0;
  header.Word18 = kHeaderWord18;
  header.Word1A = 0;
  header.Dword24 = table.Dword7C;  // the header names the table's value
  header.Tag = kHeaderTag;
}

void FillAttributesInactive(AttributeBlock& attributes) {
  ZeroBytes(&attributes, sizeof(AttributeBlock));
  attributes.Word00 = kAttributeWord00;
}

// The protected ranges, the key digest and the attributes, and the digest of the finished table.
void FillGuardRequested(FlashGuardBlock* block, const uint8_t* setupImage) {
  PlatformDataTable& table = block->Table;
  constexpr uint32_t rangeCount = sizeof(kGuardedRanges) / sizeof(kGuardedRanges[0]);
  table.RangeCount = rangeCount - 1;  // ranges after the first
  CopyBytes(table.Ranges, kGuardedRanges, sizeof(kGuardedRanges));

  CopyBytes(table.HashSlot0, build_settings::kGuardKeyDigest, sizeof(table.HashSlot0));
  ZeroBytes(table.HashSlot1, sizeof(table.HashSlot1));
  ZeroBytes(table.HashSlot2, sizeof(table.HashSlot2));

  block->Attributes.Word02 = kGuardAttributeWord02;
  block->Attributes.Dword04 = kGuardAttributeDword04;

  if (setupImage[kSetupGuardFlag84Bit4] != 0) table.Flags84 = WithBits(table.Flags84, kFlags84Bit4, 1);
  table.Flags84 = WithBits(table.Flags84, kFlags84Bit5, 1);

  table.TableSize = kPlatformDataTableFixedSize + sizeof(FlashRange) * table.RangeCount;

  // A digest that could not be computed leaves zeros: the preset would pass for the digest of this table.
  uint8_t digest[kSha256DigestSize];
  if (EfiError(Sha256Digest(reinterpret_cast<const uint8_t*>(&table), table.TableSize, digest))) {
    ZeroBytes(block->TableDigest, sizeof(block->TableDigest));
    return;
  }
  CopyBytes(block->TableDigest, digest, sizeof(block->TableDigest));
}

}  // namespace

void FillGuardDefaults(FlashGuardBlock* block, const uint8_t* platformIdText) {
  PlatformDataTable& table = block->Table;
  FillTableStart(table);
  CopyBytes(table.PlatformId, platformIdText, kDefaultIdentifierSize);
  FillTableInactive(table, kDefaultTableDword7C);
  CopyBytes(block->TableDigest, build_settings::kGuardDefaultTableDigest, sizeof(block->TableDigest));

  UpdateHeader& header = block->Header;
  ZeroBytes(&header, sizeof(UpdateHeader));
  header.Word00 = kHeaderWord00;
  CopyBytes(header.PlatformId, platformIdText, kDefaultIdentifierSize);
  FillHeaderExceptId(header, table);

  FillAttributesInactive(block->Attributes);
}

void FillGuardFromSetup(FlashGuardBlock* block, const uint8_t* setupImage, uint8_t policyFlags) {
  PlatformDataTable& table = block->Table;
  FillTableStart(table);
  CopyPlatformIdFromPcd(table.PlatformId);
  FillTableInactive(table, kSetupTableDword7C);
  CopyBytes(block->TableDigest, build_settings::kGuardSetupTableDigest, sizeof(block->TableDigest));

  UpdateHeader& header = block->Header;
  ZeroBytes(&header, sizeof(UpdateHeader));
  header.Word00 = kHeaderWord00;
  CopyPlatformIdFromPcd(header.PlatformId);
  FillHeaderExceptId(header, table);

  FillAttributesInactive(block->Attributes);

  if ((policyFlags & kPolicyFlagGuardTables) == 0) return;
  FillGuardRequested(block, setupImage);
}
