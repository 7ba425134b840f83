/*
 * Holds a list of named variables and serves them through the read-only variable PPI. ReadSettings
 * builds the list from the description, the Setup variable first and the others in their order.
 * Start installs the PPI, whose GetVariable thunk finds the store through the active machine and
 * looks the variable up by name and GUID. SetVariable changes the store's list, and the next read
 * sees the new bytes.
 */
#include "modules/VariableStore.h"

#include <fmt/format.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "foundation/Foundation.h"
#include "services/Guids.h"

namespace sim {

namespace {

// Converts byte by byte without decoding UTF-8, so "Setup" becomes five UTF-16 units.
std::u16string Widen(const std::string& text) {
  return std::u16string(text.begin(), text.end());
}
// Meant for traces and reports only: units from 0x80 up become '?', so two different names may
// print alike. Lookups compare the wide names.
std::string Narrow(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

// Takes the GUID as it lies in memory, so that two GUIDs can be compared as plain arrays. The
// GUIDs parsed from the description are compared with these bytes and must have the same layout.
std::array<uint8_t, 16> GuidBytes(const EFI_GUID& guid) {
  std::array<uint8_t, 16> bytes;
  std::memcpy(bytes.data(), &guid, 16);
  return bytes;
}

EFI_STATUS EFIAPI ThunkGetVariable(const EFI_PEI_READ_ONLY_VARIABLE2_PPI*, const CHAR16* name,
                                   const EFI_GUID* guid, uint32_t* attributes, UINTN* dataSize, void* data) {
  return Machine::Active().Find<VariableStore>()->GetVariable(name, guid, attributes, dataSize, data);
}

// Enumeration is not modelled. EndBoot does not return, which is why no status follows it.
EFI_STATUS EFIAPI ThunkNextVariableName(const EFI_PEI_READ_ONLY_VARIABLE2_PPI*, UINTN*, CHAR16*, EFI_GUID*) {
  Machine::Active().EndBoot(Outcome::Fault, "unexpected call of NextVariableName");
}

}  // namespace

std::vector<uint8_t> VariableStore::ReadSetupFile(const std::filesystem::path& file, std::string* kind) {
  // Never more than the larger form is read, whatever the file is.
  return SetupImage(ReadBinaryFile(file, kSetupFileMaxBytes), file.string(), kind);
}

// The size alone decides the form: exactly kSetupSize bytes are taken as they are, four more mean
// a dump whose first 4 bytes are dropped, and any other size is an error. The kind may be null
// when the caller does not need it.
std::vector<uint8_t> VariableStore::SetupImage(std::vector<uint8_t> bytes, const std::string& file,
                                               std::string* kind) {
  if (bytes.size() == kSetupSize) {
    if (kind) *kind = "raw image";
    return bytes;
  }
  if (bytes.size() == kSetupSize + 4) {
    if (kind) *kind = "efivarfs dump";
    return std::vector<uint8_t>(bytes.begin() + 4, bytes.end());
  }
  throw ConfigError(fmt::format("{}: a Setup file of {} bytes: expected {} (raw image) or {} (efivarfs dump)",
                                file, bytes.size(), kSetupSize, kSetupSize + 4));
}

VariableStore::VariableStore(Machine& machine, const Settings& settings)
    : machine_(machine), present_(settings.present), variables_(settings.variables) {}

// Setup is built in layers: file contents if a file is given, then cut or filled with zeros to the
// configured size, then single bytes on top. The order matters, since the byte entries must land
// on the final image.
VariableStore::Settings VariableStore::ReadSettings(const ConfigNode& root) {
  Settings settings;
  settings.present = root.Table("variable_service").Bool("present", true);
  std::vector<Variable>& variables = settings.variables;

  const ConfigNode setup = root.Table("setup");
  const bool setupPresent = setup.Bool("present", true);
  {
    Variable variable{u"Setup",
                      GuidBytes(kSetupVariableGuid),
                      static_cast<uint32_t>(setup.Unsigned("attributes", 7, 0xFFFFFFFF)),
                      {},
                      "zeros"};
    const uint64_t size = setup.Unsigned("size", kSetupSize, 0x10000);
    if (auto file = setup.OptionalString("file")) {
      std::string kind;
      // Through the description, which holds the bytes of a file read already (peisim's --setup).
      std::vector<uint8_t> bytes = setup.ReadFile("file", *file, kSetupFileMaxBytes);
      try {
        variable.data = SetupImage(std::move(bytes), setup.ResolvePath("file", *file).string(), &kind);
      } catch (const ConfigError& error) {
        // Rethrown to put the place of the key in the description before the message, which by
        // itself names just the file.
        throw ConfigError(fmt::format("{}: {}", setup.Where("file"), error.what()));
      }
      variable.origin = fmt::format("{} ({})", *file, kind);
    }
    // With size 0x10 the first 16 bytes of a file remain; with a size above the file's the rest is
    // zero. Without a file the whole variable is zeros.
    variable.data.resize(size, 0);
    const ConfigNode bytes = setup.Table("bytes");
    // Has to come before the loop: with size 0 the highest offset, size - 1, would wrap around to
    // a huge number and let an entry write outside the empty vector. With size 0x10 the highest
    // offset is 15.
    if (size == 0 && !bytes.Keys().empty()) {
      throw ConfigError(
          fmt::format("{}: the Setup variable has no bytes to set (size = 0)", setup.Where("bytes")));
    }
    for (const auto& [offset, value] : bytes.NumberedEntries(size - 1, 0xFF)) {
      variable.data[offset] = static_cast<uint8_t>(value);
    }
    // Setup is read and checked even when it is marked absent; it is merely not added.
    if (setupPresent) variables.push_back(std::move(variable));
  }

  // Duplicates are not refused. Find takes the first match, so an entry with Setup's name and GUID
  // stays hidden behind Setup when that is present.
  for (const ConfigNode& entry : root.TableArray("variable")) {
    Variable variable{Widen(entry.String("name", "")), {}, 0, {}, "description"};
    if (variable.name.empty())
      throw ConfigError(fmt::format("{}: a variable needs a name", entry.Where("name")));
    try {
      variable.guid = GuidText::Parse(entry.String("guid", ""));
    } catch (const ConfigError& error) {
      throw ConfigError(fmt::format("{}: {}", entry.Where("guid"), error.what()));
    }
    variable.attributes = static_cast<uint32_t>(entry.Unsigned("attributes", 7, 0xFFFFFFFF));
    if (auto file = entry.OptionalString("file")) {
      variable.data = entry.ReadFile("file", *file);
      // efivarfs files carry the 4 attribute bytes first.
      if (entry.Bool("efivarfs", false)) {
        // Keeps the erase below within the vector. A file of exactly 4 bytes passes and gives an
        // empty variable.
        if (variable.data.size() < 4)
          throw ConfigError(fmt::format("{}: too short for efivarfs", entry.Where("file")));
        variable.data.erase(variable.data.begin(), variable.data.begin() + 4);
      }
      variable.origin = *file;
    } else {
      // Read and dropped, as the key has a meaning only together with a file.
      entry.Bool("efivarfs", false);
      variable.data = entry.Bytes("data").value_or(std::vector<uint8_t>{});
    }
    variables.push_back(std::move(variable));
  }
  return settings;
}

void VariableStore::Start() {
  if (!present_) return;
  ppi_.GetVariable = ThunkGetVariable;
  ppi_.NextVariableName = ThunkNextVariableName;
  descriptor_ = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                 &kReadOnlyVariable2PpiGuid, &ppi_};
  machine_.GetFoundation().InstallPpi(&descriptor_);
}

// Name and GUID must both match. The pointer leads into variables_, so it must not be kept across
// a SetVariable call, which may make the vector grow and move.
const VariableStore::Variable* VariableStore::Find(const std::u16string& name,
                                                   const std::array<uint8_t, 16>& guid) const {
  for (const auto& variable : variables_) {
    if (variable.name == name && variable.guid == guid) return &variable;
  }
  return nullptr;
}

// An existing variable keeps its attributes and takes on the new size; a new one gets attributes
// 7, the same default the description uses.
void VariableStore::SetVariable(const std::u16string& name, const std::array<uint8_t, 16>& guid,
                                std::vector<uint8_t> data) {
  for (auto& variable : variables_) {
    if (variable.name == name && variable.guid == guid) {
      variable.data = std::move(data);
      variable.origin = "set by the harness";
      return;
    }
  }
  variables_.push_back({name, guid, 7, std::move(data), "set by the harness"});
}

// Supports the usual two-step read: for a 4-byte variable, a call with *dataSize 0 returns
// EFI_BUFFER_TOO_SMALL and sets it to 4, and a second call with 4 copies the data. Attributes are
// written on success only.
EFI_STATUS VariableStore::GetVariable(const CHAR16* name, const EFI_GUID* guid, uint32_t* attributes,
                                      UINTN* dataSize, void* data) {
  machine_.Advance(machine_.GetCosts().serviceNs);
  ++reads_;
  // Such a call still costs time and counts as a read, but leaves no trace entry, since the trace
  // below uses all three pointers.
  if (name == nullptr || guid == nullptr || dataSize == nullptr) return EFI_INVALID_PARAMETER;
  const std::u16string wanted(name);
  const Variable* variable = Find(wanted, GuidBytes(*guid));
  EFI_STATUS status;
  if (variable == nullptr) {
    status = EFI_NOT_FOUND;
  } else if (*dataSize < variable->data.size()) {
    *dataSize = static_cast<UINTN>(variable->data.size());
    status = EFI_BUFFER_TOO_SMALL;
  } else if (data == nullptr && !variable->data.empty()) {
    // Reached only when the size would have sufficed. An empty variable needs no buffer and
    // succeeds even with null data.
    status = EFI_INVALID_PARAMETER;
  } else {
    if (!variable->data.empty()) std::memcpy(data, variable->data.data(), variable->data.size());
    *dataSize = static_cast<UINTN>(variable->data.size());
    if (attributes != nullptr) *attributes = variable->attributes;
    status = EFI_SUCCESS;
  }
  // The size shown is the variable's own on success or when the buffer is too small; if the
  // variable is not found, it is what the caller passed in.
  if (machine_.Tracing())
    machine_.Record(TraceKind::Ppi, 0, 0, status,
                    fmt::format("GetVariable \"{}\" {} -> size {:#x}", Narrow(wanted), GuidText::Format(guid),
                                *dataSize));
  return status;
}

void VariableStore::Report(nlohmann::json& out) const {
  // The variables are listed even when the service is absent, in which case reads stays 0 because
  // no PPI was installed.
  out["service"] = present_;
  out["reads"] = reads_;
  nlohmann::json list = nlohmann::json::array();
  for (const auto& variable : variables_) {
    list.push_back({{"name", Narrow(variable.name)},
                    {"guid", GuidText::Format(variable.guid.data())},
                    {"size", variable.data.size()},
                    {"origin", variable.origin}});
  }
  out["variables"] = std::move(list);
}

namespace {
std::unique_ptr<Device> Create(Machine& machine, const ConfigNode& root) {
  const auto settings = machine.Description().Compiled<VariableStore::Settings>(
      [&] { return VariableStore::ReadSettings(root); });
  // The device is made whether or not the service is present; Start decides about the PPI, and
  // other code can still use Find and SetVariable.
  return std::make_unique<VariableStore>(machine, *settings);
}
}  // namespace
SIM_REGISTER_DEVICE(variables, 30, Create);

}  // namespace sim
