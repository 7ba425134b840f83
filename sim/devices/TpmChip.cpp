/*
 * Answers TPM commands either from a small built-in model, which knows only the NV read of one
 * index, or through a private swtpm process. ReadSettings checks the description and rejects
 * combinations the chosen backend cannot honour. With swtpm, Start must run before Execute: it
 * opens the session, defines and optionally writes the index, then restarts the TPM from its saved
 * state. Execute logs each command with its return code for Report. Built-in NV answers and errors
 * pass through ApplyFaults, which can distort them on request and fills in the final size;
 * scripted warnings bypass it.
 */
#include "devices/TpmChip.h"

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "machine/PlatformFacts.h"

namespace sim {

namespace {

// TPM structures are big-endian, so the high byte goes first: 0x00C1 is stored as 00 C1.
void Put16(std::vector<uint8_t>& bytes, uint16_t value) {
  bytes.push_back(static_cast<uint8_t>(value >> 8));
  bytes.push_back(static_cast<uint8_t>(value));
}
void Put32(std::vector<uint8_t>& bytes, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<uint8_t>(value >> shift));
}
// Overwrites four bytes that must already exist. The builders append 0 as the command size and
// patch it here at offset 2, once the length is known.
void Set32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}
uint16_t Get16(const std::vector<uint8_t>& bytes, size_t offset) {
  return static_cast<uint16_t>((bytes[offset] << 8) | bytes[offset + 1]);
}
// The caller must make sure that four bytes exist at the offset. Offset 2 is the total size and
// offset 6 the command or return code, in commands and responses of both families.
uint32_t Get32(const std::vector<uint8_t>& bytes, size_t offset) {
  return (static_cast<uint32_t>(bytes[offset]) << 24) | (static_cast<uint32_t>(bytes[offset + 1]) << 16) |
         (static_cast<uint32_t>(bytes[offset + 2]) << 8) | bytes[offset + 3];
}

// A TPM 2.0 may ask for a command to be sent again while it is busy (TPM_RC_RETRY, TPM_RC_YIELDED,
// TPM_RC_TESTING); provisioning does so a bounded number of times.
std::vector<uint8_t> ExecuteProvisioning(SwtpmSession& session, const std::vector<uint8_t>& command) {
  for (int attempt = 0;; ++attempt) {
    std::vector<uint8_t> response = session.Execute(command);
    const uint32_t code = Get32(response, 6);
    // After 101 sends with 10 ms between them, about a second of waiting, the busy response itself
    // is returned; the callers then report it as a refusal because its code is not 0.
    if ((code != 0x922 && code != 0x908 && code != 0x90A) || attempt == 100) return response;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Two lowercase digits per byte, without separators: 00 C1 gives "00c1".
std::string HexBytes(const std::vector<uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (uint8_t byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xF];
  }
  return text;
}

// TPM 1.2.
constexpr uint16_t kTpm12TagCommand = 0x00C1;
constexpr uint16_t kTpm12TagResponse = 0x00C4;
// The define and write ordinals serve only to provision swtpm; the built-in TPM 1.2 answers the
// read ordinal and rejects the others.
constexpr uint32_t kTpm12OrdinalNvDefineSpace = 0xCC;
constexpr uint32_t kTpm12OrdinalNvWriteValue = 0xCD;
constexpr uint32_t kTpm12OrdinalNvReadValue = 0xCF;
constexpr uint32_t kTpm12NvIndex = 0x50000004;
constexpr uint32_t kTpm12BadIndex = 0x02;  // TPM_BADINDEX
constexpr uint32_t kTpm12BadOrdinal = 0x0A;
constexpr uint32_t kTpm12NoSpace = 0x11;
constexpr uint32_t kTpm12BadParamSize = 0x19;
constexpr uint32_t kTpm12NvPerOwnerWrite = 0x00000002;

// TPM 2.0.
constexpr uint16_t kTpm20TagNoSessions = 0x8001;
constexpr uint16_t kTpm20TagSessions = 0x8002;
// As with TPM 1.2, define and write are sent only to swtpm, while the built-in TPM implements the
// read.
constexpr uint32_t kTpm20CommandNvDefineSpace = 0x12A;
constexpr uint32_t kTpm20CommandNvWrite = 0x137;
constexpr uint32_t kTpm20CommandNvRead = 0x14E;
constexpr uint32_t kTpm20OwnerHandle = 0x40000001;
constexpr uint32_t kTpm20PasswordSession = 0x40000009;
constexpr uint32_t kTpm20NvIndex = 0x01800004;
constexpr uint32_t kTpm20RcCommandSize = 0x142;
constexpr uint32_t kTpm20RcCommandCode = 0x143;
constexpr uint32_t kTpm20RcNvRange = 0x146;
constexpr uint32_t kTpm20RcNvUninitialized = 0x14A;
constexpr uint32_t kTpm20RcAuthUnavailable = 0x12F;
constexpr uint32_t kTpm20RcHandle1 = 0x18B;
constexpr uint32_t kTpm20NvAuthWrite = 0x00000004;
constexpr uint32_t kTpm20NvOwnerRead = 0x00020000;
constexpr uint32_t kTpm20NvAuthRead = 0x00040000;
constexpr uint16_t kTpm20AlgSha256 = 0x000B;

// Appends an authorization area with an empty password. The leading 9 counts what follows it:
// handle 4, nonce size 2, attributes 1, password size 2. The whole area therefore takes 13 bytes.
void PutPasswordSession(std::vector<uint8_t>& bytes) {
  Put32(bytes, 9);
  Put32(bytes, kTpm20PasswordSession);
  Put16(bytes, 0);
  bytes.push_back(0);
  Put16(bytes, 0);
}

// An error is the bare 10-byte header. Code 0x0A gives 00 C4 00 00 00 0A 00 00 00 0A, where the
// first 0A is the size and the last one the code.
std::vector<uint8_t> Tpm12Error(uint32_t returnCode) {
  std::vector<uint8_t> response;
  Put16(response, kTpm12TagResponse);
  Put32(response, 10);
  Put32(response, returnCode);
  return response;
}

// Uses the tag without sessions even when the command carried one, because an error response has
// no session area.
std::vector<uint8_t> Tpm20Error(uint32_t responseCode) {
  std::vector<uint8_t> response;
  Put16(response, kTpm20TagNoSessions);
  Put32(response, 10);
  Put32(response, responseCode);
  return response;
}

}  // namespace

// Only copies the settings; with the swtpm backend, the process is started by Start.
TpmChip::TpmChip(Machine& machine, const Settings& settings)
    : machine_(machine),
      family_(settings.family),
      swtpm_(settings.swtpm),
      nvDefined_(settings.nvDefined),
      nvWritten_(settings.nvWritten),
      nvReadAuth_(settings.nvReadAuth),
      nvData_(settings.nvData),
      returnCode_(settings.returnCode),
      responseTag_(settings.responseTag),
      dataSize_(settings.dataSize),
      responsePadding_(settings.responsePadding),
      response_(settings.response),
      warnings_(settings.warnings) {}

bool TpmChip::InterfacePresent(const ConfigNode& root, const ConfigNode& table, const TpmChip* chip,
                               Family family) {
  root.DependsOn("pcd");
  root.DependsOn("tpm");
  // The key is read before chip is tested for null, so it is looked up on platforms without a TPM
  // too. An explicit `present = true` cannot create an interface with no chip behind it.
  return table.Bool("present", chip != nullptr && chip->GetFamily() == family) && chip != nullptr;
}

TpmChip::Settings TpmChip::ReadSettings(const ConfigNode& root) {
  Settings settings;
  // The family is the configuration database's: these settings follow its table too.
  root.DependsOn("pcd");
  const std::string instance = ReadTpmInstance(root.Table("pcd")).kind;
  // Any other instance kind gives None, which the built-in backend accepts and swtpm refuses
  // below.
  settings.family = instance == "tpm12" ? Family::Tpm12 : instance == "tpm2" ? Family::Tpm20 : Family::None;

  const ConfigNode tpm = root.Table("tpm");
  const std::string backend = tpm.String("backend", "builtin");
  if (backend != "builtin" && backend != "swtpm") {
    throw ConfigError(fmt::format("{}: expected \"builtin\" or \"swtpm\"", tpm.Where("backend")));
  }
  settings.swtpm = backend == "swtpm";
  if (settings.swtpm && settings.family == Family::None) {
    throw ConfigError(
        fmt::format("{}: a software TPM needs pcd.tpm_instance \"tpm2\" or \"tpm12\", not \"{}\"",
                    tpm.Where("backend"), instance));
  }
  settings.nvDefined = tpm.Bool("nv_defined", true);
  settings.nvWritten = tpm.Bool("nv_written", true);
  settings.nvReadAuth = tpm.Bool("nv_read_auth", true);
  settings.nvData = tpm.Bytes("nv_data").value_or(std::vector<uint8_t>{0x02, 0, 0, 0, 0, 0, 0, 0});
  if (settings.nvData.empty() || settings.nvData.size() > 1024) {
    throw ConfigError(fmt::format("{}: an NV index holds 1 to 1024 bytes", tpm.Where("nv_data")));
  }
  // The optional fields stay empty when their key is absent, so a configured 0 differs from no
  // override: return_code = 0 forces success.
  if (tpm.Has("return_code"))
    settings.returnCode = static_cast<uint32_t>(tpm.Unsigned("return_code", 0, 0xFFFFFFFF));
  if (tpm.Has("response_tag"))
    settings.responseTag = static_cast<uint16_t>(tpm.Unsigned("response_tag", 0, 0xFFFF));
  if (tpm.Has("data_size"))
    settings.dataSize = static_cast<uint32_t>(tpm.Unsigned("data_size", 0, 0xFFFFFFFF));
  settings.responsePadding = static_cast<uint32_t>(tpm.Unsigned("response_padding", 0, 2048));
  settings.response = tpm.Bytes("response");
  for (uint64_t code : tpm.UnsignedArray("warnings", 0xFFFFFFFF))
    settings.warnings.push_back(static_cast<uint32_t>(code));
  // Execute does not pass swtpm answers through ApplyFaults, so these keys would have no effect;
  // the description is refused instead. The optionals are tested for presence, so even return_code
  // = 0 is rejected here.
  if (settings.swtpm && (settings.returnCode || settings.responseTag || settings.dataSize ||
                         settings.responsePadding != 0 || settings.response || !settings.warnings.empty())) {
    throw ConfigError(
        fmt::format("{}: response faults belong to the built-in TPM, not to swtpm", tpm.Where("backend")));
  }
  return settings;
}

TpmChip::~TpmChip() = default;

// Does nothing for the built-in TPM. An undefined index needs no provisioning, so the fresh
// session is kept as it is and the restart is skipped.
void TpmChip::Start() {
  if (!swtpm_) return;
  session_ = std::make_unique<SwtpmSession>(family_ == Family::Tpm12 ? SwtpmSession::Family::Tpm12
                                                                     : SwtpmSession::Family::Tpm20);
  if (!nvDefined_) return;
  if (family_ == Family::Tpm12) {
    ProvisionTpm12();
  } else {
    ProvisionTpm20();
  }
  Restart();
}

// A board finds its index as the boot that wrote it left it: the TPM is started again from its saved
// state, and answers as such a TPM does (TPM 2.0: TPM_RC_RETRY to the first NV read).
void TpmChip::Restart() {
  // The state must be copied out first: ending the session removes its directory. The old process
  // is stopped before its successor is started from the copy.
  const SwtpmSession::SavedState saved = session_->SaveState();
  session_.reset();
  session_ = std::make_unique<SwtpmSession>(
      family_ == Family::Tpm12 ? SwtpmSession::Family::Tpm12 : SwtpmSession::Family::Tpm20,
      std::filesystem::temp_directory_path(), saved);
}

// A fresh TPM 1.2 accepts NV definitions without authorization as long as NV is not locked (no owner). The
// index must protect its writes somehow, or the definition is refused.
void TpmChip::ProvisionTpm12() {
  std::vector<uint8_t> define;
  Put16(define, kTpm12TagCommand);
  Put32(define, 0);
  Put32(define, kTpm12OrdinalNvDefineSpace);
  Put16(define, 0x0018);  // TPM_TAG_NV_DATA_PUBLIC
  Put32(define, kTpm12NvIndex);
  // Each pass adds 26 bytes: a selection size of 3, three empty bitmap bytes, the locality mask
  // and a 20-byte zero digest.
  for (int pcrInfo = 0; pcrInfo < 2; ++pcrInfo) {  // read and write: no PCRs, any locality
    Put16(define, 3);
    define.insert(define.end(), {0, 0, 0});
    define.push_back(0x1F);
    define.insert(define.end(), 20, 0);
  }
  Put16(define, 0x0017);  // TPM_TAG_NV_ATTRIBUTES
  Put32(define, kTpm12NvPerOwnerWrite);
  define.insert(define.end(), {0, 0, 0});  // bReadSTClear, bWriteSTClear, bWriteDefine
  Put32(define, static_cast<uint32_t>(nvData_.size()));
  define.insert(define.end(), 20, 0);  // encAuth
  // The command is 101 bytes long whatever nvData_ holds, because only the size of the data is
  // part of the definition.
  Set32(define, 2, static_cast<uint32_t>(define.size()));
  const auto defined = ExecuteProvisioning(*session_, define);
  if (Get32(defined, 6) != 0) {
    throw SwtpmError(fmt::format("swtpm refused the NV definition: return code {:#x}", Get32(defined, 6)));
  }
  // Leaves the index defined but unwritten, a state the built-in model imitates too.
  if (!nvWritten_) return;
  std::vector<uint8_t> write;
  Put16(write, kTpm12TagCommand);
  Put32(write, 0);
  Put32(write, kTpm12OrdinalNvWriteValue);
  Put32(write, kTpm12NvIndex);
  // Writes from offset 0 in a single command: 22 bytes of fields plus the data, so 30 bytes for
  // the default 8-byte value.
  Put32(write, 0);
  Put32(write, static_cast<uint32_t>(nvData_.size()));
  write.insert(write.end(), nvData_.begin(), nvData_.end());
  Set32(write, 2, static_cast<uint32_t>(write.size()));
  const auto written = ExecuteProvisioning(*session_, write);
  if (Get32(written, 6) != 0) {
    throw SwtpmError(fmt::format("swtpm refused the NV write: return code {:#x}", Get32(written, 6)));
  }
}

// The index is defined under the owner hierarchy (empty owner password on a fresh TPM) and written
// through its own authorization.
void TpmChip::ProvisionTpm20() {
  std::vector<uint8_t> define;
  Put16(define, kTpm20TagSessions);
  Put32(define, 0);
  Put32(define, kTpm20CommandNvDefineSpace);
  Put32(define, kTpm20OwnerHandle);
  PutPasswordSession(define);
  Put16(define, 0);   // empty authorization value of the index
  // Counts the fields below: index 4, hash algorithm 2, attributes 4, policy size 2, data size 2.
  // It must be changed together with them.
  Put16(define, 14);  // size of the public area
  Put32(define, kTpm20NvIndex);
  Put16(define, kTpm20AlgSha256);
  // Writing through the index's own authorization is needed by WriteTpm20Index. For reading,
  // nv_read_auth chooses between the index's authorization and the owner's; without it, a read
  // authorized by the index itself is refused, as in BuiltinTpm20.
  Put32(define, kTpm20NvAuthWrite | (nvReadAuth_ ? kTpm20NvAuthRead : kTpm20NvOwnerRead));
  Put16(define, 0);  // no policy
  Put16(define, static_cast<uint16_t>(nvData_.size()));
  Set32(define, 2, static_cast<uint32_t>(define.size()));
  const auto defined = ExecuteProvisioning(*session_, define);
  if (Get32(defined, 6) != 0) {
    throw SwtpmError(fmt::format("swtpm refused the NV definition: response code {:#x}", Get32(defined, 6)));
  }
  if (nvWritten_) WriteTpm20Index();
}

void TpmChip::WriteTpm20Index() {
  std::vector<uint8_t> write;
  Put16(write, kTpm20TagSessions);
  Put32(write, 0);
  Put32(write, kTpm20CommandNvWrite);
  Put32(write, kTpm20NvIndex);
  // The first handle names who authorizes and the second what is written. Both are the index, so
  // its own empty authorization value applies.
  Put32(write, kTpm20NvIndex);
  PutPasswordSession(write);
  Put16(write, static_cast<uint16_t>(nvData_.size()));
  write.insert(write.end(), nvData_.begin(), nvData_.end());
  Put16(write, 0);  // offset
  // For 8 data bytes the size is 43: header 10, handles 8, session area 13, data with its size
  // field 10, offset 2.
  Set32(write, 2, static_cast<uint32_t>(write.size()));
  const auto written = ExecuteProvisioning(*session_, write);
  if (Get32(written, 6) != 0) {
    throw SwtpmError(fmt::format("swtpm refused the NV write: response code {:#x}", Get32(written, 6)));
  }
}

// The command is logged before it is answered, because the length of the log selects the warning
// below.
std::vector<uint8_t> TpmChip::Execute(const std::vector<uint8_t>& command) {
  commands_.push_back(command);
  std::vector<uint8_t> response;
  if (swtpm_) {
    try {
      response = session_->Execute(command);
    } catch (const SwtpmError& error) {
      // The response stays empty on this path, so any code that still runs afterwards records
      // 0xFFFFFFFF and returns no bytes.
      machine_.EndBoot(Outcome::Fault, fmt::format("swtpm: {}", error.what()));
    }
  } else if (commands_.size() <= warnings_.size()) {
    // With two warnings configured, commands 1 and 2 get entries 0 and 1, whatever they ask, and
    // command 3 is the first to be really answered.
    const uint32_t warning = warnings_[commands_.size() - 1];
    response = family_ == Family::Tpm12 ? Tpm12Error(warning) : Tpm20Error(warning);
  } else {
    // Family None is handled like TPM 2.0 here.
    response = family_ == Family::Tpm12 ? BuiltinTpm12(command) : BuiltinTpm20(command);
  }
  // 0xFFFFFFFF marks a response too short to contain a code, such as a configured `response` of
  // fewer than 10 bytes.
  const uint32_t code = response.size() >= 10 ? Get32(response, 6) : 0xFFFFFFFF;
  returnCodes_.push_back(code);
  machine_.RecordWith(TraceKind::Note, 0, 0, code, [&] {
    return fmt::format("TPM command {} -> response {}", HexBytes(command), HexBytes(response));
  });
  return response;
}

std::vector<uint8_t> TpmChip::BuiltinTpm12(const std::vector<uint8_t>& command) const {
  // The length test comes first, so that the size and ordinal fields exist when they are read. The
  // arguments 10 and 4 give ApplyFaults the place and width of the data size in a TPM 1.2 read
  // response.
  if (command.size() < 10 || Get32(command, 2) != command.size()) {
    return ApplyFaults(Tpm12Error(kTpm12BadParamSize), 10, 4);
  }
  if (Get32(command, 6) != kTpm12OrdinalNvReadValue) return ApplyFaults(Tpm12Error(kTpm12BadOrdinal), 10, 4);
  // An NV read is exactly 22 bytes: header 10, index 4, offset 4, size 4. A command with an
  // authorization trailer is longer and is refused.
  if (command.size() != 22) return ApplyFaults(Tpm12Error(kTpm12BadParamSize), 10, 4);
  if (Get32(command, 10) != kTpm12NvIndex || !nvDefined_)
    return ApplyFaults(Tpm12Error(kTpm12BadIndex), 10, 4);
  // Held in 64 bits so that the sum cannot wrap: offset 0xFFFFFFFF with size 1 stays above the
  // limit instead of becoming 0.
  const uint64_t offset = Get32(command, 14);
  const uint64_t size = Get32(command, 18);
  if (offset + size > nvData_.size()) return ApplyFaults(Tpm12Error(kTpm12NoSpace), 10, 4);
  std::vector<uint8_t> response;
  Put16(response, kTpm12TagResponse);
  // Placeholder for the total size, which ApplyFaults fills in on return.
  Put32(response, 0);
  Put32(response, 0);
  Put32(response, static_cast<uint32_t>(size));
  if (nvWritten_) {
    response.insert(response.end(), nvData_.begin() + static_cast<long>(offset),
                    nvData_.begin() + static_cast<long>(offset + size));
  } else {
    // An unwritten index still reads successfully in this family, whereas BuiltinTpm20 returns an
    // error.
    response.insert(response.end(), size, 0xFF);  // erased NV
  }
  return ApplyFaults(std::move(response), 10, 4);
}

std::vector<uint8_t> TpmChip::BuiltinTpm20(const std::vector<uint8_t>& command) const {
  if (command.size() < 10 || Get32(command, 2) != command.size()) {
    // In a TPM 2.0 read response the data size is 2 bytes wide and sits at 14, after the header
    // and the 4-byte parameter size.
    return ApplyFaults(Tpm20Error(kTpm20RcCommandSize), 14, 2);
  }
  if (Get32(command, 6) != kTpm20CommandNvRead) return ApplyFaults(Tpm20Error(kTpm20RcCommandCode), 14, 2);
  // 22 bytes cover the header, two handles and the size of the authorization area, which has to be
  // present before it is read at 18.
  if (command.size() < 22) return ApplyFaults(Tpm20Error(kTpm20RcCommandSize), 14, 2);
  // The area's declared size locates the two 16-bit parameters behind it. For a 9-byte password
  // session the area ends at 31 and the command must be 35 bytes long.
  const size_t areaEnd = 22 + static_cast<size_t>(Get32(command, 18));
  if (command.size() != areaEnd + 4) return ApplyFaults(Tpm20Error(kTpm20RcCommandSize), 14, 2);
  // Both handles name the index; an undefined one is reported against the first.
  if (Get32(command, 10) != kTpm20NvIndex || Get32(command, 14) != kTpm20NvIndex || !nvDefined_) {
    return ApplyFaults(Tpm20Error(kTpm20RcHandle1), 14, 2);
  }
  // Checked before nvWritten_, so an index that is both unreadable and unwritten reports the
  // authorization error.
  if (!nvReadAuth_) return ApplyFaults(Tpm20Error(kTpm20RcAuthUnavailable), 14, 2);
  if (!nvWritten_) return ApplyFaults(Tpm20Error(kTpm20RcNvUninitialized), 14, 2);
  const size_t size = Get16(command, areaEnd);
  const size_t offset = Get16(command, areaEnd + 2);
  if (offset + size > nvData_.size()) return ApplyFaults(Tpm20Error(kTpm20RcNvRange), 14, 2);
  std::vector<uint8_t> response;
  Put16(response, kTpm20TagSessions);
  Put32(response, 0);
  Put32(response, 0);
  // Covers the 2-byte data size and the data but not the session answer: a read of 8 bytes gives
  // 10 here and a response of 29 bytes in all.
  Put32(response, static_cast<uint32_t>(2 + size));  // parameter size
  Put16(response, static_cast<uint16_t>(size));
  response.insert(response.end(), nvData_.begin() + static_cast<long>(offset),
                  nvData_.begin() + static_cast<long>(offset + size));
  // The password session's answer: empty nonce, continueSession, empty HMAC.
  Put16(response, 0);
  response.push_back(0x01);
  Put16(response, 0);
  return ApplyFaults(std::move(response), 14, 2);
}

// Applies the configured distortions in a fixed order and sets the total size last. A configured
// whole response replaces everything and is returned untouched, even if its own size field
// disagrees with its length.
std::vector<uint8_t> TpmChip::ApplyFaults(std::vector<uint8_t> response, size_t dataSizeOffset,
                                          unsigned dataSizeWidth) const {
  if (response_) return *response_;
  if (returnCode_) {
    // A nonzero code cuts the response down to its header, as in a real error. Code 0 keeps the
    // body, so an error answer turned into success remains 10 bytes long.
    if (*returnCode_ != 0) response.resize(10);
    Set32(response, 6, *returnCode_);
  }
  if (responseTag_) {
    response[0] = static_cast<uint8_t>(*responseTag_ >> 8);
    response[1] = static_cast<uint8_t>(*responseTag_);
  }
  // Changes only the stated length, not the data, so the two can disagree on purpose. Answers that
  // end before the field, such as bare errors, are left alone.
  if (dataSize_ && response.size() >= dataSizeOffset + dataSizeWidth) {
    for (unsigned i = 0; i < dataSizeWidth; ++i) {
      // Big-endian in the width of the field: with width 2, a value of 0x00011234 is stored as 12
      // 34 and its upper half is dropped.
      response[dataSizeOffset + i] = static_cast<uint8_t>(*dataSize_ >> (8 * (dataSizeWidth - 1 - i)));
    }
  }
  // Padding goes in before the size is set, so the header counts it: a 22-byte answer with 4 bytes
  // of padding declares 26.
  response.insert(response.end(), responsePadding_, 0);
  Set32(response, 2, static_cast<uint32_t>(response.size()));
  return response;
}

void TpmChip::Report(nlohmann::json& out) const {
  out["family"] = family_ == Family::Tpm12 ? "1.2" : family_ == Family::Tpm20 ? "2.0" : "none";
  out["backend"] = swtpm_ ? "swtpm" : "builtin";
  out["nv_defined"] = nvDefined_;
  out["commands"] = commands_.size();
  nlohmann::json codes = nlohmann::json::array();
  for (uint32_t code : returnCodes_) codes.push_back(fmt::format("{:#x}", code));
  out["return_codes"] = std::move(codes);
  // The key is left out when no command has arrived, since back() needs a non-empty log.
  if (!commands_.empty()) out["last_command"] = HexBytes(commands_.back());
}

namespace {
// Creates a chip for family None as well; the default in InterfacePresent is then false for either
// TPM family, so only an explicit `present` brings an interface up.
std::unique_ptr<Device> Create(Machine& machine, const ConfigNode& root) {
  const auto settings =
      machine.Description().Compiled<TpmChip::Settings>([&] { return TpmChip::ReadSettings(root); });
  return std::make_unique<TpmChip>(machine, *settings);
}
}  // namespace
// After the configuration database, whose TPM device instance names the family.
SIM_REGISTER_DEVICE(tpm, 33, Create);

}  // namespace sim
