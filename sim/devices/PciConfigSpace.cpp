/*
 * Holds 4 KiB of register bytes for each described function and answers both the memory-mapped
 * window and direct Read and Write calls from them. The described spaces are shared and never
 * changed: the first write to a function copies its space into written_, and later reads of that
 * function use the copy. Accepted writes are logged for Report and then announced to the
 * observers. The memory-mapped handlers only split an address into function and offset.
 */
#include "devices/PciConfigSpace.h"

#include <fmt/format.h>

#include <charconv>

namespace sim {

namespace {

// The vendor id of a listed function that names none: it belongs to no company (0xFFFF would read as absent).
constexpr uint64_t kUnassignedVendorId = 0x0000;

}  // namespace

PciAddress PciConfigSpace::ParseAddress(const std::string& text) {
  // Hex digits only in each part: no blanks, signs or 0x prefixes, and no value that overflows.
  unsigned bus = 0, device = 0, function = 0;
  const char* const end = text.data() + text.size();
  // Parses one hex number and returns the position after its separator, or null on failure. A
  // separator of 0 means the text must end there. For "0:1f.2" the three calls give 0, 0x1F and 2;
  // "0x1:0.0" fails because parsing stops at the x.
  const auto part = [end](const char* from, unsigned& value, char separator) -> const char* {
    const auto [next, error] = std::from_chars(from, end, value, 16);
    if (error != std::errc() || next == from) return nullptr;
    if (separator == 0) return next == end ? next : nullptr;
    return next != end && *next == separator ? next + 1 : nullptr;
  };
  const char* at = part(text.data(), bus, ':');
  if (at != nullptr) at = part(at, device, '.');
  if (at != nullptr) at = part(at, function, 0);
  if (at == nullptr || bus > 0xFF || device > 0x1F || function > 7) {
    throw ConfigError(fmt::format("'{}' is not a PCI address of the form bus:device.function (hex)", text));
  }
  return {static_cast<uint8_t>(bus), static_cast<uint8_t>(device), static_cast<uint8_t>(function)};
}

PciConfigSpace::Settings PciConfigSpace::ReadSettings(const ConfigNode& root) {
  Settings settings;
  const ConfigNode pci = root.Table("pci");
  // The highest base allowed, 0xF0000000, lets the 256 MiB window end exactly at 4 GiB.
  settings.ecamBase = static_cast<uint32_t>(pci.Unsigned("ecam_base", kDefaultEcamBase, 0xF0000000));
  for (const ConfigNode& entry : pci.TableArray("function")) {
    PciAddress address;
    try {
      address = ParseAddress(entry.String("address", ""));
    } catch (const ConfigError& error) {
      // Puts the place of the entry in the description in front of the parser's message.
      throw ConfigError(fmt::format("{}: {}", entry.Where("address"), error.what()));
    }
    Space& space = settings.functions[address];
    // A new map entry is already zero. The fill matters when an address is listed twice: the later
    // entry then replaces the earlier one whole.
    space.fill(0);
    auto put = [&](uint16_t offset, unsigned width, uint64_t value) {
      // Stores the low byte first, so 0x1234 at offset 0 puts 0x34 at 0 and 0x12 at 1.
      for (unsigned i = 0; i < width; ++i) space[offset + i] = static_cast<uint8_t>(value >> (8 * i));
    };
    put(0x00, 2, entry.Unsigned("vendor_id", kUnassignedVendorId, 0xFFFF));
    put(0x02, 2, entry.Unsigned("device_id", 0xFFFF, 0xFFFF));
    // The tables are applied in this order after the ids, so where registers overlap, the wider
    // table wins, and all of them can override the ids.
    const std::pair<const char*, unsigned> widths[] = {{"bytes", 1}, {"words", 2}, {"dwords", 4}};
    for (const auto& [name, width] : widths) {
      const ConfigNode registers = entry.Table(name);
      // Width 4 is separate because shifting a 32-bit value by 32 is undefined; widths 1 and 2
      // give 0xFF and 0xFFFF.
      const uint64_t valueMax = width == 4 ? 0xFFFFFFFF : (1u << (8 * width)) - 1;
      for (const auto& [offset, value] : registers.NumberedEntries(4096 - width, valueMax)) {
        put(static_cast<uint16_t>(offset), width, value);
      }
    }
  }
  return settings;
}

PciConfigSpace::PciConfigSpace(Machine& machine, std::shared_ptr<const Settings> settings)
    : settings_(std::move(settings)), ecamBase_(settings_->ecamBase) {
  machine.MapMmio(ecamBase_, 256u << 20, this);  // 256 buses × 32 devices × 8 functions × 4 KiB
}

uint32_t PciConfigSpace::Read(PciAddress address, uint16_t offset, unsigned width) const {
  const Space* space = nullptr;
  // A written copy must be looked up first, as the described space still holds the values from
  // before the boot.
  if (auto written = written_.find(address); written != written_.end()) {
    space = &written->second;
  } else if (auto described = settings_->functions.find(address); described != settings_->functions.end()) {
    space = &described->second;
  }
  if (space == nullptr || offset + width > 4096) return width == 4 ? 0xFFFFFFFF : (1u << (8 * width)) - 1;
  uint32_t value = 0;
  for (unsigned i = 0; i < width; ++i) value |= static_cast<uint32_t>((*space)[offset + i]) << (8 * i);
  return value;
}

void PciConfigSpace::Write(PciAddress address, uint16_t offset, unsigned width, uint32_t value) {
  auto described = settings_->functions.find(address);
  if (described == settings_->functions.end() || offset + width > 4096) return;
  // Copies the described space only on the first write; later ones find the existing copy and keep
  // its earlier changes.
  auto it = written_.try_emplace(address, described->second).first;
  for (unsigned i = 0; i < width; ++i) it->second[offset + i] = static_cast<uint8_t>(value >> (8 * i));
  writes_.push_back({address, offset, width, value});
  // Observers run last, so a Read from inside one already sees the new value.
  for (const auto& observer : observers_) observer(address, offset);
}

uint32_t PciConfigSpace::MmioRead(uint32_t address, unsigned width) {
  const uint32_t offset = address - ecamBase_;
  // Bits 20 and up are the bus, 15 to 19 the device, 12 to 14 the function: window offset 0xFA040
  // is 0:1f.2 register 0x40.
  return Read({static_cast<uint8_t>(offset >> 20), static_cast<uint8_t>((offset >> 15) & 0x1F),
               static_cast<uint8_t>((offset >> 12) & 7)},
              static_cast<uint16_t>(offset & 0xFFF), width);
}

void PciConfigSpace::MmioWrite(uint32_t address, unsigned width, uint32_t value) {
  const uint32_t offset = address - ecamBase_;
  Write({static_cast<uint8_t>(offset >> 20), static_cast<uint8_t>((offset >> 15) & 0x1F),
         static_cast<uint8_t>((offset >> 12) & 7)},
        static_cast<uint16_t>(offset & 0xFFF), width, value);
}

void PciConfigSpace::Report(nlohmann::json& out) const {
  if (writes_.empty()) return;
  nlohmann::json writes = nlohmann::json::array();
  for (const auto& write : writes_) {
    writes.push_back({{"function", fmt::format("{:x}:{:x}.{:x}", write.address.bus, write.address.device,
                                               write.address.function)},
                      {"offset", fmt::format("{:#x}", write.offset)},
                      {"width", write.width},
                      {"value", fmt::format("{:#x}", write.value)}});
  }
  out["writes"] = std::move(writes);
}

namespace {

std::unique_ptr<Device> Create(Machine& machine, const ConfigNode& root) {
  return std::make_unique<PciConfigSpace>(machine, machine.Description().Compiled<PciConfigSpace::Settings>(
                                                       [&] { return PciConfigSpace::ReadSettings(root); }));
}
}  // namespace
SIM_REGISTER_DEVICE(pci, 20, Create);

}  // namespace sim
