// The platform identifier of PCD token 0x16: its bytes and its size are whatever the platform's database
// holds, and the module copies them into two 16-byte fields.
#include "FuzzBoot.h"
#include "machine/HostDigest.h"
#include "modules/PcdDatabase.h"

namespace {

constexpr size_t kIdField = 16;
constexpr uint32_t kTableOffset = 0x30;  // PlatformDataTable inside FlashGuardBlock

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  static const fuzz::Reference reference = fuzz::TakeReference({});
  const auto result = fuzz::BootWith([&](sim::Machine& machine) {
    machine.Find<sim::PlatformIdControl>()->SetPlatformId(std::vector<uint8_t>(data, data + size));
  });
  fuzz::CheckPublished(result);
  // Nothing this input steers makes the module wait.
  fuzz::CheckTime(result, reference.timeNs, 0, reference.timeNs / 10);

  // Both fields hold the identifier's first 16 bytes (zeros after a shorter one); the table's digest covers
  // the table with its identifier; nothing else changes.
  std::vector<uint8_t> id(data, data + std::min(size, kIdField));
  id.resize(kIdField, 0);
  std::vector<uint8_t> guard;
  for (const auto& block : reference.blocks) {
    if (block.name == "FlashGuardBlock") guard = block.bytes;
  }
  const sim::FieldSpec& tableId = fuzz::FindField("FlashGuardBlock", "PlatformDataTable.PlatformId");
  std::copy(id.begin(), id.end(), guard.begin() + tableId.offset);
  uint32_t tableSize = 0;
  std::memcpy(&tableSize, guard.data() + kTableOffset, sizeof(tableSize));
  if (kTableOffset + tableSize > guard.size()) fuzz::Violated("the reference table runs past its block");
  // The expected digest comes from the host's digest library, not from the module's own hash: a fault in
  // the hash would otherwise be in both.
  const std::string hex = sim::Sha256Hex(guard.data() + kTableOffset, tableSize);
  std::vector<uint8_t> digest(32);
  for (size_t i = 0; i < digest.size(); ++i) {
    digest[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  }
  fuzz::CheckBlocks(result, reference.blocks,
                    {{"FlashGuardBlock", "UpdateHeader.PlatformId", id},
                     {"FlashGuardBlock", "PlatformDataTable.PlatformId", id},
                     {"FlashGuardBlock", "TableDigest", digest}});
  return 0;
}
