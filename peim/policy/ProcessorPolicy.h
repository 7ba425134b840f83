// The processor policy record and every configuration block attached to it. The layout is a binary
// contract with the modules that read the record after publication: every offset, width and size here is
// fixed. Blocks are zero-filled pool allocations; a field nobody writes stays zero.
// Folder policy/: the record, its default and its Setup-driven updates; includes the floors below and
// processor/, never frame/.
#pragma once

#include <cstddef>
#include <cstdint>

#include "support/MemoryHelpers.h"

#pragma pack(push, 1)

// The PPI data that the creating module owns. This module reads PolicyFlags and writes the four block
// pointers, nothing else of the header.
struct ProcessorPolicy {
  // The first 20 bytes, 0x00 to 0x13, are the creator's header. Only PolicyFlags has a meaning
  // here; the two opaque arrays around it exist to put the block pointers at 0x14, so their
  // lengths must not change.
  uint8_t Header00[4];
  uint8_t PolicyFlags;  // bit 3: fill and hash the flash-guard tables; bit 5: copy the enclave epochs
  uint8_t Header05[15];
  // These four links are 32-bit, unlike the 64-bit links inside most blocks. Read them with
  // BlockAt32 and write them with Address32; an 8-byte store from AddressField would run over the
  // next pointer.
  uint32_t ProcessorFeatureBlockAddress;
  uint32_t PowerManagementBlockAddress;
  uint32_t SecurityBlockPairAddress;
  uint32_t OverclockBlockAddress;
};
// The asserts after each struct turn a layout slip into a build error. A failing one means that a
// reader of the published record would look at the wrong bytes, so correct the struct and not the
// expected number.
static_assert(sizeof(ProcessorPolicy) == 0x24);
static_assert(offsetof(ProcessorPolicy, PolicyFlags) == 0x04);
static_assert(offsetof(ProcessorPolicy, ProcessorFeatureBlockAddress) == 0x14);
static_assert(offsetof(ProcessorPolicy, PowerManagementBlockAddress) == 0x18);
static_assert(offsetof(ProcessorPolicy, SecurityBlockPairAddress) == 0x1C);
static_assert(offsetof(ProcessorPolicy, OverclockBlockAddress) == 0x20);

// These are masks (0x08 and 0x20) to be ANDed with PolicyFlags, not bit numbers or BitRange values
// like the constants in FeatureFlags.
constexpr uint8_t kPolicyFlagGuardTables = 1u << 3;
constexpr uint8_t kPolicyFlagEnclaveEpochs = 1u << 5;

// A ByteNN, WordNN or DwordNN name carries the field's hexadecimal offset in its own block, and
// the asserts hold name and place together. A field that moves needs a new name as well as a new
// assert.
struct ProcessorFeatureBlock {
  // One 32-bit word of packed choices. A bit rule in a SetupCopy table reads it, replaces its own
  // bits and writes it back, so several rows can fill it in turn without disturbing each other.
  uint32_t Flags;
  uint8_t Byte04;
  uint8_t Byte05;
  uint8_t Byte06;
  // Brings the 64-bit fields to offset 8. Packing is on, so the compiler inserts no padding and
  // each gap has to be spelled out as a reserved field.
  uint8_t Reserved07;
  uint64_t MicrocodePatchAddress;
  uint64_t EcAccessCallback;
  // Links to a FeatureSubBlock, which is a separate allocation. The stored value is a plain
  // address: turn it into a pointer with BlockAt.
  uint64_t FeatureSubBlockAddress;
};
static_assert(sizeof(ProcessorFeatureBlock) == 32);
static_assert(offsetof(ProcessorFeatureBlock, Flags) == 0x00);
static_assert(offsetof(ProcessorFeatureBlock, Byte04) == 0x04);
static_assert(offsetof(ProcessorFeatureBlock, Byte05) == 0x05);
static_assert(offsetof(ProcessorFeatureBlock, Byte06) == 0x06);
static_assert(offsetof(ProcessorFeatureBlock, Reserved07) == 0x07);
static_assert(offsetof(ProcessorFeatureBlock, MicrocodePatchAddress) == 0x08);
static_assert(offsetof(ProcessorFeatureBlock, EcAccessCallback) == 0x10);
static_assert(offsetof(ProcessorFeatureBlock, FeatureSubBlockAddress) == 0x18);

struct FeatureSubBlock {
  // Unnamed space that keeps the zeros of the allocation and places Word20 at 0x20.
  uint8_t Reserved00[0x20];
  uint16_t Word20;
  uint8_t Byte22;
  uint8_t Reserved23;
};
static_assert(sizeof(FeatureSubBlock) == 36);
static_assert(offsetof(FeatureSubBlock, Word20) == 0x20);
static_assert(offsetof(FeatureSubBlock, Byte22) == 0x22);
static_assert(offsetof(FeatureSubBlock, Reserved23) == 0x23);

// Length of every DomainNN array in PowerManagementBlock. Changing it moves each array after the
// first as well as PmBlockF8Address and Dword100, so it is part of the binary contract.
constexpr uint32_t kDomainCount = 5;

// The arrays of 16-bit and 8-bit values lie back to back without gaps, and the links to sub-blocks
// sit between the scalar fields and the arrays. Packing matters for the total: where uint64_t
// aligns to 8 bytes, natural alignment would round the 260 bytes up to 264.
struct PowerManagementBlock {
  uint32_t Flags;
  uint8_t Reserved04[4];
  // Four separate bytes at 0x08 to 0x0B, not one 32-bit value, so element i is at 0x08 + i.
  uint8_t RatioLimit[4];
  uint16_t Word0C;
  uint8_t Reserved0E[2];
  uint8_t Byte10;
  uint8_t Reserved11;
  uint8_t Byte12;
  uint8_t Byte13;
  uint8_t Byte14;
  uint8_t Reserved15[3];
  uint16_t Word18;
  uint16_t Word1A;
  uint16_t Word1C;
  uint16_t Word1E;
  uint16_t Word20;
  uint16_t Word22;
  uint32_t Dword24;
  uint32_t Dword28;
  uint32_t Dword2C;
  uint32_t Dword30;
  uint32_t Dword34;
  uint32_t Dword38;
  uint32_t Dword3C;
  uint32_t Dword40;
  uint32_t Dword44;
  // The links from here to 0x78, and the one at 0xF8, are 64-bit fields holding a 32-bit address.
  // Write them with AddressField so that the upper half is stored as zero too.
  uint64_t PmBlock48Address;
  uint64_t RatioTableBlockAddress;
  uint64_t PmBlock58Address;
  // Must stay in place although unused: it keeps PmBlock68Address at 0x68. The zero-filled
  // allocation makes it read as a null link.
  uint64_t Slot60;  // no sub-block is attached here
  uint64_t PmBlock68Address;
  uint64_t PmBlock70Address;
  uint64_t PmBlock78Address;
  // One value per domain. ApplySetupCopiesToElement moves a row by element times field width,
  // which fits these packed arrays: a 2-byte row aimed at 0x80 lands on 0x86 for element 3, and a
  // 1-byte row aimed at 0xBC lands on 0xBF.
  uint16_t Domain80[kDomainCount];
  uint16_t Domain8A[kDomainCount];
  uint16_t Domain94[kDomainCount];
  uint16_t Domain9E[kDomainCount];
  uint16_t DomainA8[kDomainCount];
  uint16_t DomainB2[kDomainCount];
  // Five bytes, an odd length, so the arrays of bytes come in groups of four: 20 bytes from 0xBC
  // lead to 0xD0, and 20 bytes from 0xE4 lead to 0xF8. The 16-bit and 64-bit fields that follow
  // therefore stay on even offsets.
  uint8_t DomainBC[kDomainCount];
  uint8_t DomainC1[kDomainCount];
  uint8_t DomainC6[kDomainCount];
  uint8_t DomainCB[kDomainCount];
  uint16_t DomainD0[kDomainCount];
  uint16_t DomainDA[kDomainCount];
  uint8_t DomainE4[kDomainCount];
  uint8_t DomainE9[kDomainCount];
  uint8_t DomainEE[kDomainCount];
  uint8_t DomainF3[kDomainCount];
  uint64_t PmBlockF8Address;
  // Offset 0x100 is beyond the 7-bit field offset of a SetupCopy bit rule, which ends at 0x7F.
  // Only whole-field rules, whose offset has 9 bits, can reach this field from a table.
  uint32_t Dword100;
};
static_assert(sizeof(PowerManagementBlock) == 260);
static_assert(offsetof(PowerManagementBlock, Flags) == 0x00);
static_assert(offsetof(PowerManagementBlock, RatioLimit) == 0x08);
static_assert(offsetof(PowerManagementBlock, Word0C) == 0x0C);
static_assert(offsetof(PowerManagementBlock, Byte10) == 0x10);
static_assert(offsetof(PowerManagementBlock, Byte12) == 0x12);
static_assert(offsetof(PowerManagementBlock, Byte13) == 0x13);
static_assert(offsetof(PowerManagementBlock, Byte14) == 0x14);
static_assert(offsetof(PowerManagementBlock, Word18) == 0x18);
static_assert(offsetof(PowerManagementBlock, Word1A) == 0x1A);
static_assert(offsetof(PowerManagementBlock, Word1C) == 0x1C);
static_assert(offsetof(PowerManagementBlock, Word1E) == 0x1E);
static_assert(offsetof(PowerManagementBlock, Word20) == 0x20);
static_assert(offsetof(PowerManagementBlock, Word22) == 0x22);
static_assert(offsetof(PowerManagementBlock, Dword24) == 0x24);
static_assert(offsetof(PowerManagementBlock, Dword28) == 0x28);
static_assert(offsetof(PowerManagementBlock, Dword2C) == 0x2C);
static_assert(offsetof(PowerManagementBlock, Dword30) == 0x30);
static_assert(offsetof(PowerManagementBlock, Dword34) == 0x34);
static_assert(offsetof(PowerManagementBlock, Dword38) == 0x38);
static_assert(offsetof(PowerManagementBlock, Dword3C) == 0x3C);
static_assert(offsetof(PowerManagementBlock, Dword40) == 0x40);
static_assert(offsetof(PowerManagementBlock, Dword44) == 0x44);
static_assert(offsetof(PowerManagementBlock, PmBlock48Address) == 0x48);
static_assert(offsetof(PowerManagementBlock, RatioTableBlockAddress) == 0x50);
static_assert(offsetof(PowerManagementBlock, PmBlock58Address) == 0x58);
static_assert(offsetof(PowerManagementBlock, Slot60) == 0x60);
static_assert(offsetof(PowerManagementBlock, PmBlock68Address) == 0x68);
static_assert(offsetof(PowerManagementBlock, PmBlock70Address) == 0x70);
static_assert(offsetof(PowerManagementBlock, PmBlock78Address) == 0x78);
static_assert(offsetof(PowerManagementBlock, Domain80) == 0x80);
static_assert(offsetof(PowerManagementBlock, Domain8A) == 0x8A);
static_assert(offsetof(PowerManagementBlock, Domain94) == 0x94);
static_assert(offsetof(PowerManagementBlock, Domain9E) == 0x9E);
static_assert(offsetof(PowerManagementBlock, DomainA8) == 0xA8);
static_assert(offsetof(PowerManagementBlock, DomainB2) == 0xB2);
static_assert(offsetof(PowerManagementBlock, DomainBC) == 0xBC);
static_assert(offsetof(PowerManagementBlock, DomainC1) == 0xC1);
static_assert(offsetof(PowerManagementBlock, DomainC6) == 0xC6);
static_assert(offsetof(PowerManagementBlock, DomainCB) == 0xCB);
static_assert(offsetof(PowerManagementBlock, DomainD0) == 0xD0);
static_assert(offsetof(PowerManagementBlock, DomainDA) == 0xDA);
static_assert(offsetof(PowerManagementBlock, DomainE4) == 0xE4);
static_assert(offsetof(PowerManagementBlock, DomainE9) == 0xE9);
static_assert(offsetof(PowerManagementBlock, DomainEE) == 0xEE);
static_assert(offsetof(PowerManagementBlock, DomainF3) == 0xF3);
static_assert(offsetof(PowerManagementBlock, PmBlockF8Address) == 0xF8);
static_assert(offsetof(PowerManagementBlock, Dword100) == 0x100);

struct PmBlock48 {
  uint32_t Flags;
};
static_assert(sizeof(PmBlock48) == 4);

// Fixes the block size: 8 bytes before the list plus 40 entries of 2 bytes give 88.
constexpr uint32_t kRatioTableCapacity = 40;

struct RatioTableBlock {
  uint16_t Word00;
  // A byte can express up to 255 while Entries holds 40, so the type does not enforce the bound.
  // Whoever fills the list has to keep the count at kRatioTableCapacity or below.
  uint8_t EntryCount;
  uint8_t Reserved03;
  uint32_t ProcessorId;
  uint16_t Entries[kRatioTableCapacity];
};
static_assert(sizeof(RatioTableBlock) == 88);
static_assert(offsetof(RatioTableBlock, Word00) == 0x00);
static_assert(offsetof(RatioTableBlock, EntryCount) == 0x02);
static_assert(offsetof(RatioTableBlock, Reserved03) == 0x03);
static_assert(offsetof(RatioTableBlock, ProcessorId) == 0x04);
static_assert(offsetof(RatioTableBlock, Entries) == 0x08);

struct PmBlock58 {
  uint32_t Flags;
  uint16_t Word04;
  uint16_t Word06;
  uint16_t Word08;
  uint16_t Word0A;
  uint16_t Word0C;
  uint16_t Word0E;
  uint32_t Dword10;
  uint32_t Dword14;
};
static_assert(sizeof(PmBlock58) == 24);
static_assert(offsetof(PmBlock58, Flags) == 0x00);
static_assert(offsetof(PmBlock58, Word04) == 0x04);
static_assert(offsetof(PmBlock58, Word06) == 0x06);
static_assert(offsetof(PmBlock58, Word08) == 0x08);
static_assert(offsetof(PmBlock58, Word0A) == 0x0A);
static_assert(offsetof(PmBlock58, Word0C) == 0x0C);
static_assert(offsetof(PmBlock58, Word0E) == 0x0E);
static_assert(offsetof(PmBlock58, Dword10) == 0x10);
static_assert(offsetof(PmBlock58, Dword14) == 0x14);

struct PmBlock68 {
  uint32_t Flags;
};
static_assert(sizeof(PmBlock68) == 4);

struct LevelRecord {
  // Three fields packed from bit 0 upwards, holding 0-3, 0-255 and 0-255. The values 2, 5 and 7
  // give 2 | 5 << 2 | 7 << 10 = 0x1C16. Bits 18-31 belong to none of them.
  uint32_t Bits;  // bits 0-1, 2-9, 10-17
  uint16_t WordA;
  uint16_t WordB;
};
static_assert(sizeof(LevelRecord) == 8);
static_assert(offsetof(LevelRecord, Bits) == 0);
static_assert(offsetof(LevelRecord, WordA) == 4);
static_assert(offsetof(LevelRecord, WordB) == 6);

struct PmBlock70 {
  uint32_t Flags;
  // Records are 8 bytes apart, so Level[i] starts at 0x04 + 8 * i. ApplySetupCopiesToElement
  // cannot step through them, since it moves by the width of a single field; each level needs rows
  // with its own offsets.
  LevelRecord Level[3];
};
static_assert(sizeof(PmBlock70) == 28);
static_assert(offsetof(PmBlock70, Flags) == 0x00);
static_assert(offsetof(PmBlock70, Level) == 0x04);
static_assert(offsetof(PmBlock70, Level[1]) == 0x0C);
static_assert(offsetof(PmBlock70, Level[2]) == 0x14);

struct PmBlock78 {
  uint32_t Flags;
  uint8_t Reserved04[12];
};
static_assert(sizeof(PmBlock78) == 16);
static_assert(offsetof(PmBlock78, Reserved04) == 0x04);

struct PmBlockF8 {
  uint8_t Reserved[104];
};
static_assert(sizeof(PmBlockF8) == 104);

// Second step of the path from the policy header to the security blocks. Its links are 32-bit like
// those of the header, so they go through BlockAt32 and Address32.
struct SecurityBlockPair {
  uint32_t FlashGuardBlockAddress;
  uint32_t LaunchSecurityBlockAddress;
};
static_assert(sizeof(SecurityBlockPair) == 8);
static_assert(offsetof(SecurityBlockPair, FlashGuardBlockAddress) == 0);
static_assert(offsetof(SecurityBlockPair, LaunchSecurityBlockAddress) == 4);

struct UpdateHeader {
  uint16_t Word00;
  uint16_t Reserved02;
  uint8_t PlatformId[16];
  uint16_t Word14;
  uint16_t Reserved16;
  uint16_t Word18;
  uint16_t Word1A;
  uint8_t Reserved1C[8];
  uint32_t Dword24;
  uint32_t Dword28;
  uint32_t Tag;
};
static_assert(sizeof(UpdateHeader) == 48);
static_assert(offsetof(UpdateHeader, Word00) == 0x00);
static_assert(offsetof(UpdateHeader, Reserved02) == 0x02);
static_assert(offsetof(UpdateHeader, PlatformId) == 0x04);
static_assert(offsetof(UpdateHeader, Word14) == 0x14);
static_assert(offsetof(UpdateHeader, Reserved16) == 0x16);
static_assert(offsetof(UpdateHeader, Word18) == 0x18);
static_assert(offsetof(UpdateHeader, Word1A) == 0x1A);
static_assert(offsetof(UpdateHeader, Reserved1C) == 0x1C);
static_assert(offsetof(UpdateHeader, Dword24) == 0x24);
static_assert(offsetof(UpdateHeader, Dword28) == 0x28);
static_assert(offsetof(UpdateHeader, Tag) == 0x2C);

struct FlashRange {
  uint32_t First;
  // An inclusive end makes the length Last - First + 1: First 0x1000 with Last 0x1FFF covers
  // 0x1000 bytes. A range whose ends are equal still covers one byte, so zeros do not describe an
  // empty range.
  uint32_t Last;  // inclusive
};
static_assert(sizeof(FlashRange) == 8);
static_assert(offsetof(FlashRange, First) == 0);
static_assert(offsetof(FlashRange, Last) == 4);

// Space reserved for the table at full capacity: 0xA8 bytes before the ranges plus 64 * 8 bytes of
// ranges is 680. TableSize gives the part in use, which may be smaller.
constexpr uint32_t kPlatformDataAreaSize = 680;
constexpr uint32_t kPlatformDataRangeCapacity = 64;
// Already includes one range, 0xA8 + 8, because RangeCount 0 still means one used entry. Each
// further range adds 8 bytes: RangeCount 2 means three ranges and a size of 0xC0.
constexpr uint32_t kPlatformDataTableFixedSize = 0xB0;  // TableSize with RangeCount 0

struct PlatformDataTable {
  uint32_t TableSize;
  uint16_t Word04;
  uint16_t Word06;
  uint8_t PlatformId[16];
  uint8_t HashSlot0[32];
  uint8_t HashSlot1[32];
  uint8_t HashSlot2[32];
  uint32_t Dword78;
  uint32_t Dword7C;
  uint32_t Reserved80;
  uint32_t Flags84;
  uint8_t Reserved88[28];
  // Holds the index of the last used range, one less than their number. The highest value that
  // fits is 63, where 0xB0 + 63 * 8 reaches exactly the 680 bytes of the area; 64 would need a
  // 65th range.
  uint8_t RangeCount;
  uint8_t ReservedA5[3];
  FlashRange Ranges[kPlatformDataRangeCapacity];  // RangeCount + 1 used
};
// Ties kPlatformDataRangeCapacity to the area size, so neither can be changed alone without
// stopping the build.
static_assert(sizeof(PlatformDataTable) == kPlatformDataAreaSize);
static_assert(offsetof(PlatformDataTable, TableSize) == 0x00);
static_assert(offsetof(PlatformDataTable, Word04) == 0x04);
static_assert(offsetof(PlatformDataTable, Word06) == 0x06);
static_assert(offsetof(PlatformDataTable, PlatformId) == 0x08);
static_assert(offsetof(PlatformDataTable, HashSlot0) == 0x18);
static_assert(offsetof(PlatformDataTable, HashSlot1) == 0x38);
static_assert(offsetof(PlatformDataTable, HashSlot2) == 0x58);
static_assert(offsetof(PlatformDataTable, Dword78) == 0x78);
static_assert(offsetof(PlatformDataTable, Dword7C) == 0x7C);
static_assert(offsetof(PlatformDataTable, Reserved80) == 0x80);
static_assert(offsetof(PlatformDataTable, Flags84) == 0x84);
static_assert(offsetof(PlatformDataTable, Reserved88) == 0x88);
static_assert(offsetof(PlatformDataTable, RangeCount) == 0xA4);
static_assert(offsetof(PlatformDataTable, ReservedA5) == 0xA5);
static_assert(offsetof(PlatformDataTable, Ranges) == 0xA8);
// Proves that the fixed size counts the first range, the base on which a size computed from
// RangeCount rests.
static_assert(offsetof(PlatformDataTable, Ranges) + sizeof(FlashRange) == kPlatformDataTableFixedSize);

struct AttributeBlock {
  uint16_t Word00;
  uint16_t Word02;
  uint32_t Dword04;
  uint8_t Reserved08[16];
};
static_assert(sizeof(AttributeBlock) == 24);
static_assert(offsetof(AttributeBlock, Word00) == 0x00);
static_assert(offsetof(AttributeBlock, Word02) == 0x02);
static_assert(offsetof(AttributeBlock, Dword04) == 0x04);
static_assert(offsetof(AttributeBlock, Reserved08) == 0x08);

// One allocation with its parts embedded rather than linked, so there are no inner addresses to
// follow. A size change in any part shifts all the parts after it.
struct FlashGuardBlock {
  UpdateHeader Header;
  PlatformDataTable Table;
  // Lies behind the whole 680-byte table area and not inside it, so storing the digest does not
  // alter table bytes.
  uint8_t TableDigest[32];
  uint8_t Reserved2F8[4];
  AttributeBlock Attributes;
  uint8_t Reserved314[8];
};
static_assert(sizeof(FlashGuardBlock) == 796);
static_assert(offsetof(FlashGuardBlock, Header) == 0x000);
static_assert(offsetof(FlashGuardBlock, Table) == 0x030);
static_assert(offsetof(FlashGuardBlock, TableDigest) == 0x2D8);
static_assert(offsetof(FlashGuardBlock, Reserved2F8) == 0x2F8);
static_assert(offsetof(FlashGuardBlock, Attributes) == 0x2FC);
static_assert(offsetof(FlashGuardBlock, Reserved314) == 0x314);

struct LaunchSecurityBlock {
  // Copied only when PolicyFlags has kPolicyFlagEnclaveEpochs set; otherwise the 16 bytes keep the
  // zeros of the allocation.
  uint32_t EnclaveEpoch[4];
  uint8_t SetupLaunchSvn;
  uint8_t TpmLaunchSvn;
  uint8_t Reserved12[2];
};
static_assert(sizeof(LaunchSecurityBlock) == 20);
static_assert(offsetof(LaunchSecurityBlock, EnclaveEpoch) == 0x00);
static_assert(offsetof(LaunchSecurityBlock, SetupLaunchSvn) == 0x10);
static_assert(offsetof(LaunchSecurityBlock, TpmLaunchSvn) == 0x11);
static_assert(offsetof(LaunchSecurityBlock, Reserved12) == 0x12);

struct OverclockBlock {
  uint32_t Flags;
  uint16_t Word04;
  uint16_t Word06;
  uint16_t Word08;
  uint16_t Word0A;
  uint16_t Word0C;
  uint16_t Word0E;
  uint16_t Word10;
  uint8_t Byte12;
  uint8_t Byte13;
};
static_assert(sizeof(OverclockBlock) == 20);
static_assert(offsetof(OverclockBlock, Flags) == 0x00);
static_assert(offsetof(OverclockBlock, Word04) == 0x04);
static_assert(offsetof(OverclockBlock, Word06) == 0x06);
static_assert(offsetof(OverclockBlock, Word08) == 0x08);
static_assert(offsetof(OverclockBlock, Word0A) == 0x0A);
static_assert(offsetof(OverclockBlock, Word0C) == 0x0C);
static_assert(offsetof(OverclockBlock, Word0E) == 0x0E);
static_assert(offsetof(OverclockBlock, Word10) == 0x10);
static_assert(offsetof(OverclockBlock, Byte12) == 0x12);
static_assert(offsetof(OverclockBlock, Byte13) == 0x13);

#pragma pack(pop)

// Bit fields of the Flags words that more than one routine writes.
namespace FeatureFlags {
// Both ends are inclusive, so kBits17To19 spans three bits and holds 0 to 7. Bits 25-27, 30 and 31
// have no name here.
constexpr BitRange kBit0{0, 0}, kBit1{1, 1}, kBit2{2, 2}, kBit3{3, 3}, kBit4{4, 4}, kBit5{5, 5}, kBit6{6, 6},
    kBit7{7, 7}, kBit8{8, 8}, kBit9{9, 9}, kBit10{10, 10}, kBits11To12{11, 12}, kBits13To14{13, 14},
    kBits15To16{15, 16}, kBits17To19{17, 19}, kBits20To21{20, 21}, kBit22{22, 22}, kBit23{23, 23},
    kBit24{24, 24}, kBit28{28, 28}, kBit29{29, 29};
}  // namespace FeatureFlags

namespace OverclockFlags {
// The two mode bits are separate one-bit ranges, so writing one leaves the other as it was.
// kBits3To8 has six bits and holds at most 63: for a setup byte of 100, a ClampedBits row stores
// 63, BitsOrZero stores 0 and LowBits stores 36.
constexpr BitRange kFirstSetMode{0, 0}, kSecondSetMode{1, 1}, kEnable{2, 2}, kBits3To8{3, 8};
}  // namespace OverclockFlags

// Addresses stored inside blocks are 64-bit: the 32-bit address in the low half, zero above.
template <typename Block>
inline Block* BlockAt(uint64_t address) {
  // Drops the upper 32 bits before forming the pointer, so a block has to lie below 4 GiB to be
  // found again. A zero field gives a null pointer, which the caller must check before use.
  return reinterpret_cast<Block*>(static_cast<uintptr_t>(static_cast<uint32_t>(address)));
}
// Counterpart for the 32-bit links in ProcessorPolicy and SecurityBlockPair. Block is not checked
// against the field the address came from, so the caller must name the matching type.
template <typename Block>
inline Block* BlockAt32(uint32_t address) {
  return reinterpret_cast<Block*>(static_cast<uintptr_t>(address));
}
// Inverse of BlockAt for a block below 4 GiB. A null pointer is stored as 0, the same value as a
// link that nobody has written.
inline uint64_t AddressField(const void* block) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(block));
}
// Inverse of BlockAt32. It keeps only the low 32 bits, so it needs a block below 4 GiB as well.
inline uint32_t Address32(const void* block) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(block));
}
