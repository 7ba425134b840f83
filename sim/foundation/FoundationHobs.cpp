// The foundation's HOB list and boot mode: the handoff HOB, the HOBs a description adds, CreateHob.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>
#include <vector>

#include "foundation/Foundation.h"
#include "foundation/FoundationMemory.h"
#include "machine/Machine.h"

namespace sim {

void Foundation::StartHobList() {
  hobs_ = arena_.Take(hobCapacity_, 8);
  std::memset(hobs_, 0, hobCapacity_);
  auto* handoff = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE*>(hobs_);
  handoff->Header.HobType = EFI_HOB_TYPE_HANDOFF;
  handoff->Header.HobLength = sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  handoff->Version = 9;
  handoff->BootMode = bootMode_;
  handoff->EfiMemoryBottom = reinterpret_cast<uintptr_t>(hobs_);
  handoff->EfiMemoryTop = handoff->EfiFreeMemoryTop = reinterpret_cast<uintptr_t>(hobs_) + hobCapacity_;
  hobEnd_ = sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  PlaceEndOfHobList();
  // The room after the end-of-list HOB holds no HOB: closed until a HOB is created there. The list's own
  // HOBs stay open, pool blocks among them: a walk that a lying length sends into a pool body still reads
  // memory of the list, as it would on a board.
  if (gCloseUnhanded) {
    const uint32_t listEnd = hobEnd_ + sizeof(EFI_HOB_GENERIC_HEADER);
    Poison(hobs_ + listEnd, hobCapacity_ - listEnd);
  }
}

void Foundation::AppendDescribedRawHob(const ConfigNode& raw) {
  const auto type = static_cast<uint16_t>(raw.Unsigned("type", EFI_HOB_TYPE_GUID_EXTENSION, 0xFFFF));
  // A name, when given, is the first 16 bytes of the body, where a GUID-extension HOB holds it.
  std::vector<uint8_t> body;
  if (const auto name = raw.OptionalString("name")) {
    const auto guid = GuidText::Parse(*name);
    body.assign(guid.begin(), guid.end());
  }
  const auto bytes = raw.Bytes("bytes").value_or(std::vector<uint8_t>{});
  body.insert(body.end(), bytes.begin(), bytes.end());
  const size_t natural = sizeof(EFI_HOB_GENERIC_HEADER) + body.size();
  const auto length =
      static_cast<uint16_t>(raw.Unsigned("length", std::min<size_t>(natural, 0xFFFF), 0xFFFF));
  const auto reserved = static_cast<uint32_t>(raw.Unsigned("reserved", 0, 0xFFFFFFFF));
  if (AppendRawHob(type, length, body, reserved) == nullptr) {
    throw ConfigError(fmt::format("{}: the HOB list capacity is too small for it", raw.Where("bytes")));
  }
}

void* Foundation::AppendRawHob(uint16_t type, uint16_t length, const std::vector<uint8_t>& body,
                               uint32_t reserved) {
  // The bytes take their own room, rounded to 8 so that the HOBs after them stay aligned, whatever the
  // length field says: a length that lies is what the walk must survive.
  const size_t room = (sizeof(EFI_HOB_GENERIC_HEADER) + body.size() + 7) & ~size_t{7};
  if (hobEnd_ + room + sizeof(EFI_HOB_GENERIC_HEADER) > hobCapacity_) return nullptr;
  uint8_t* hob = hobs_ + hobEnd_;
  Unpoison(hob, room + sizeof(EFI_HOB_GENERIC_HEADER));  // the HOB and the end-of-list HOB after it
  std::memset(hob, 0, room);
  std::memcpy(hob, &type, sizeof(type));
  std::memcpy(hob + offsetof(EFI_HOB_GENERIC_HEADER, HobLength), &length, sizeof(length));
  std::memcpy(hob + offsetof(EFI_HOB_GENERIC_HEADER, Reserved), &reserved, sizeof(reserved));
  if (!body.empty()) std::memcpy(hob + sizeof(EFI_HOB_GENERIC_HEADER), body.data(), body.size());
  hobEnd_ += static_cast<uint32_t>(room);
  PlaceEndOfHobList();
  return hob;
}

void Foundation::PlaceEndOfHobList() {
  auto* end = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(hobs_ + hobEnd_);
  end->HobType = EFI_HOB_TYPE_END_OF_HOB_LIST;
  end->HobLength = sizeof(EFI_HOB_GENERIC_HEADER);
  end->Reserved = 0;
  auto* handoff = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE*>(hobs_);
  handoff->EfiEndOfHobList = reinterpret_cast<uintptr_t>(end);
  handoff->EfiFreeMemoryBottom = reinterpret_cast<uintptr_t>(end) + sizeof(EFI_HOB_GENERIC_HEADER);
}

// Boot mode and HOBs.

EFI_STATUS Foundation::ServiceGetBootMode(EFI_BOOT_MODE* mode) {
  machine_.Advance(machine_.GetCosts().serviceNs);
  if (mode == nullptr) return EFI_INVALID_PARAMETER;
  *mode = bootMode_;
  if (machine_.Tracing())
    machine_.Record(TraceKind::Service, 0, 0, EFI_SUCCESS, fmt::format("GetBootMode -> {:#x}", bootMode_));
  return EFI_SUCCESS;
}

EFI_STATUS Foundation::ServiceGetHobList(void** hobList) {
  machine_.Advance(machine_.GetCosts().serviceNs);
  if (hobList == nullptr) return EFI_INVALID_PARAMETER;
  *hobList = hobs_;
  if (InModule()) ++hobListReads_;
  if (machine_.Tracing())
    machine_.Record(TraceKind::Service, ShownAddress(hobs_), 0, EFI_SUCCESS, "GetHobList");
  return EFI_SUCCESS;
}

void* Foundation::AppendHob(uint16_t type, uint16_t length) {
  const uint32_t rounded = (static_cast<uint32_t>(length) + 7u) & ~7u;  // HOBs are 8-byte multiples
  if (length < sizeof(EFI_HOB_GENERIC_HEADER) || rounded > 0xFFF8 ||
      hobEnd_ + rounded + sizeof(EFI_HOB_GENERIC_HEADER) > hobCapacity_) {
    return nullptr;
  }
  uint8_t* hob = hobs_ + hobEnd_;
  Unpoison(hob, rounded + sizeof(EFI_HOB_GENERIC_HEADER));  // the HOB and the end-of-list HOB after it
  std::memset(hob, 0, rounded);
  auto* header = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(hob);
  header->HobType = type;
  header->HobLength = static_cast<uint16_t>(rounded);
  hobEnd_ += rounded;
  PlaceEndOfHobList();
  return hob;
}

void* Foundation::AppendGuidHob(const EFI_GUID& name, const std::vector<uint8_t>& data) {
  const size_t length = sizeof(EFI_HOB_GUID_TYPE) + data.size();
  if (length > 0xFFF8) return nullptr;
  auto* hob = static_cast<uint8_t*>(AppendHob(EFI_HOB_TYPE_GUID_EXTENSION, static_cast<uint16_t>(length)));
  if (hob == nullptr) return nullptr;
  std::memcpy(hob + offsetof(EFI_HOB_GUID_TYPE, Name), &name, sizeof(name));
  if (!data.empty()) std::memcpy(hob + sizeof(EFI_HOB_GUID_TYPE), data.data(), data.size());
  return hob;
}

EFI_STATUS Foundation::ServiceCreateHob(uint16_t type, uint16_t length, void** hob) {
  machine_.Advance(machine_.GetCosts().serviceNs);
  if (hob == nullptr) return EFI_INVALID_PARAMETER;
  void* created = AppendHob(type, length);
  const EFI_STATUS status = created != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
  if (InModule() && created == nullptr) ++failedHobCreations_;
  if (InModule() && created != nullptr)
    createdHobs_.push_back(static_cast<uint32_t>(static_cast<uint8_t*>(created) - hobs_));
  if (machine_.Tracing())
    machine_.Record(TraceKind::Service, ShownAddress(created), 0, status,
                    fmt::format("CreateHob type={:#x} length={:#x}", type, length));
  if (created == nullptr) return EFI_OUT_OF_RESOURCES;
  *hob = created;
  return EFI_SUCCESS;
}

}  // namespace sim
