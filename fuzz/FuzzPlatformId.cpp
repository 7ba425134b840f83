// The platform identifier of PCD token 0x16: its bytes and its size are whatever the platform's database
// holds, and the module copies them into two 16-byte fields.
#include "FuzzBoot.h"
#include "modules/PcdDatabase.h"
#include "support/Sha256.h"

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
  std::vector<uint8_t> digest(32);
  if (kTableOffset + tableSize > guard.size()) fuzz::Violated("the reference table cannot be hashed");
  Sha256State state;
  Sha256OneShot(&state, guard.data() + kTableOffset, tableSize, digest.data());
  fuzz::CheckBlocks(result, reference.blocks,
                    {{"FlashGuardBlock", "UpdateHeader.PlatformId", id},
                     {"FlashGuardBlock", "PlatformDataTable.PlatformId", id},
                     {"FlashGuardBlock", "TableDigest", digest}});
  return 0;
}
