/*
 * Turns the records of a finished boot into short notes on what the pass lacked. The groups draw
 * on the PPI lookups, the devices' JSON reports, and the HOB list with the failed allocations, and
 * append to one shared vector in a fixed order. The Setup and TPM groups first ask whether the
 * service they depend on was found at its first lookup, and stay silent if it was not, since the
 * PPI group has then already named the cause.
 */
#include "boot/BootNotes.h"

#include <fmt/format.h>

#include <cstring>

#include "boot/Boot.h"
#include "foundation/Foundation.h"
#include "frame/ResetHandling.h"
#include "processor/TimeBase.h"
#include "security/Tpm2.h"
#include "services/Guids.h"
#include "services/PlatformServices.h"

namespace sim {

namespace {

// The platform PPIs the module looks up, by the [ppis] table name, with what going without each meant for
// the policy (docs/platform/ppis.md).
struct WatchedPpi {
  const EFI_GUID* guid;
  // Becomes the stem of the note codes, as in "pcd_absent" and "pcd_late", so renaming an entry
  // changes codes that tools compare.
  const char* name;
  // The whole text of the "_absent" note; PpiNotes swaps it for another in one case of the
  // platform reset PPI.
  const char* absent;
};
constexpr WatchedPpi kWatchedPpis[] = {
    {&kProcessorPolicyPpiGuid, "policy",
     "no processor policy PPI: the pass had no record to complete, and nothing was published"},
    {&kReadOnlyVariable2PpiGuid, "variable_service",
     "no read-only variable service: the pass read no Setup (the policy is that of an all-zero Setup) and "
     "no VeskSvnSetup (SetupLaunchSvn 0)"},
    {&kPcdPpiGuid, "pcd",
     "no PCD PPI: every token read 0 (platform identifier 0, fallback board id 0, no TPM named, so no TPM "
     "was read)"},
    {&kWatchdogPpiGuid, "watchdog",
     "no watchdog at the status query: overclocking and the ratio override stayed off, since nothing could "
     "end a hang a new ratio caused"},
    {&kPlatformResetPpiGuid, "platform_reset",
     "no platform reset PPI when a reset was pending: the module armed the watchdog and waited in its "
     "dead loop"},
    {&kManagementMailboxPpiGuid, "mailbox",
     "no management mailbox: the pending-reset check took it that no reset was pending"},
    {&kTpm2SubmitCommandPpiGuid, "tpm2_submit",
     "no TPM 2.0 submission PPI: the TPM 2.0 index was not read (TpmLaunchSvn 0)"},
};

// An EFI_GUID has no padding, so equal bytes mean equal GUIDs.
bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// The double divisor keeps the fraction: 1500 ns gives 1.5.
double Microseconds(uint64_t ns) {
  return ns / 1000.0;
}

// Looks at the whole boot: a miss followed by a hit counts as found here, whereas FoundFirst
// answers false for the same lookups.
bool AnyFound(const Foundation& foundation, const EFI_GUID& guid) {
  for (const PpiLookup& lookup : foundation.PpiLookups()) {
    if (SameGuid(lookup.guid, guid) && lookup.found) return true;
  }
  return false;
}

// A missed lookup before any that found the PPI: absent when none found it, late when a later one did.
void PpiNotes(const Foundation& foundation, std::vector<BootNote>& notes) {
  for (const WatchedPpi& ppi : kWatchedPpis) {
    std::vector<PpiLookup> lookups;
    for (const PpiLookup& lookup : foundation.PpiLookups()) {
      if (SameGuid(lookup.guid, *ppi.guid)) lookups.push_back(lookup);
    }
    // A PPI the module never asked for was not missed, so it gets no note. Nor does one whose
    // first lookup succeeded, even if a later one failed.
    if (lookups.empty() || lookups.front().found) continue;
    // Ends as the number of misses before the first hit: miss, miss, hit gives 2, which is both
    // the count in the text and the index of the hit. With no hit it equals the size.
    size_t firstFound = 0;
    while (firstFound < lookups.size() && !lookups[firstFound].found) ++firstFound;
    if (firstFound == lookups.size()) {
      std::string text = ppi.absent;
      // With no watchdog to arm either, nothing could end the dead loop: the module waits for the reset
      // service's arrival instead and goes on.
      if (SameGuid(*ppi.guid, kPlatformResetPpiGuid) && !AnyFound(foundation, kWatchdogPpiGuid))
        text =
            "no platform reset PPI when a reset was pending, and no watchdog: the module asked to be told "
            "when a reset service arrives, and went on with overclocking off";
      notes.push_back({fmt::format("{}_absent", ppi.name), std::move(text)});
      // Has to skip the late text, which would index one past the end of `lookups` here.
      continue;
    }
    std::string text = fmt::format(
        "the {} PPI came late: {} lookup{} missed it, the first at {:.3f} us; the "
        "one at {:.3f} us found it",
        ppi.name, firstFound, firstFound == 1 ? "" : "s", Microseconds(lookups.front().timeNs),
        Microseconds(lookups[firstFound].timeNs));
    if (SameGuid(*ppi.guid, kWatchdogPpiGuid))
      text += " (the status query found none: overclocking stayed off)";
    if (SameGuid(*ppi.guid, kReadOnlyVariable2PpiGuid)) text += " (the reads before it saw a zero Setup)";
    notes.push_back({fmt::format("{}_late", ppi.name), std::move(text)});
  }
}

// Only the first lookup of this GUID decides, and a GUID that was never looked up gives false.
bool FoundFirst(const Foundation& foundation, const EFI_GUID& guid) {
  for (const PpiLookup& lookup : foundation.PpiLookups()) {
    if (SameGuid(lookup.guid, guid)) return lookup.found;
  }
  return false;
}

// Setup as the variable service held it, when the module found the service for its first read.
void SetupNotes(const Foundation& foundation, const nlohmann::json& devices, std::vector<BootNote>& notes) {
  if (!FoundFirst(foundation, kReadOnlyVariable2PpiGuid) || !devices.contains("variables")) return;
  // A copy that must stay in scope, since `setup` points into it.
  const nlohmann::json variables = devices["variables"].value("variables", nlohmann::json::array());
  const nlohmann::json* setup = nullptr;
  for (const auto& variable : variables) {
    // Both name and GUID must match, because variables under different GUIDs may share a name. The
    // search does not stop at a match, so the last one would count.
    if (variable.value("name", "") == "Setup" &&
        variable.value("guid", "") == "A04A27F4-DF00-4D42-B552-39511302113D")
      setup = &variable;
  }
  if (setup == nullptr) {
    notes.push_back(
        {"setup_absent", "the variable service holds no Setup: the policy is that of an all-zero Setup"});
  } else if (const uint64_t size = setup->value("size", uint64_t{0}); size > 4000) {
    // The limit itself is allowed: 4000 bytes gives no note, 4001 does.
    notes.push_back(
        {"setup_too_large", fmt::format("Setup is {} bytes, more than the 4000 the pass reads: the "
                                        "read failed, and the policy is that of an all-zero Setup",
                                        size)});
  }
}

// Reports may carry a value as a number or as hex text: "0x0D" and "0D" both give 13. Other JSON
// types, and text that does not start with a hex number, give 0.
uint64_t HexValue(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (!value.is_string()) return 0;
  return std::strtoull(value.get_ref<const std::string&>().c_str(), nullptr, 16);
}

// The TPM named by PCD token 11: whether the module's NV read was answered, and whether it had to send it
// again after a warning.
void TpmNotes(const Foundation& foundation, const nlohmann::json& devices, std::vector<BootNote>& notes) {
  if (!FoundFirst(foundation, kPcdPpiGuid) || !devices.contains("pcd") || !devices.contains("tpm")) return;
  const std::string instance = devices["pcd"].value("tpm_instance", "");
  const nlohmann::json& tpm = devices["tpm"];
  const nlohmann::json codes = tpm.value("return_codes", nlohmann::json::array());
  std::string earlier;
  // Covers every code but the last, which is judged further down. Writing the bound as i + 1
  // avoids size() - 1, which would wrap on an empty list. Two codes, the first nonzero, put one in
  // `earlier` and make the note say 2 commands.
  for (size_t i = 0; i + 1 < codes.size(); ++i) {
    if (HexValue(codes[i]) != 0) earlier += (earlier.empty() ? "" : ", ") + codes[i].get<std::string>();
  }
  // Independent of how the read ended, so a resend and a failed read can both be noted for one
  // boot.
  if (!earlier.empty()) {
    notes.push_back(
        {"tpm_resend", fmt::format("the TPM answered {} and the read was sent again ({} commands)", earlier,
                                   codes.size())});
  }
  // With no codes at all this is 0, so silence from the TPM is not mistaken for an error code; the
  // branches below detect it by other counts.
  const uint64_t last = codes.empty() ? 0 : HexValue(codes.back());
  if (instance == "tpm2") {
    // With no submission there is no last status to judge, and a missing submission PPI already
    // has its own note.
    if (!devices.contains("tpm2_submit") || devices["tpm2_submit"].value("calls", 0) == 0) return;
    const auto status = static_cast<EFI_STATUS>(HexValue(devices["tpm2_submit"]["last_status"]));
    // The PPI's status comes first: the TPM's own code is consulted only when the submission
    // succeeded, so at most one of the two notes is written.
    if (status != EFI_SUCCESS) {
      notes.push_back(
          {"tpm_read_failed", fmt::format("the TPM 2.0 read failed: the submission PPI returned {} "
                                          "(TpmLaunchSvn 0)",
                                          StatusName(status))});
    } else if (last != 0) {
      notes.push_back({"tpm_read_failed", fmt::format("the TPM 2.0 read failed: the TPM answered {:#x} "
                                                      "(TpmLaunchSvn 0)",
                                                      last)});
    }
  } else if (instance == "tpm12") {
    const nlohmann::json tis = devices.value("tis", nlohmann::json::object());
    // The three tests follow the order of a transfer, and the first that fails names the stage: no
    // command sent, no response byte read, then a nonzero answer. One command with no FIFO reads
    // therefore gives "got no response", whatever `last` holds.
    if (tpm.value("commands", 0) == 0) {
      notes.push_back(
          {"tpm_read_failed", fmt::format("the TPM 1.2 read never reached the TPM: the TIS stayed "
                                          "{} (TpmLaunchSvn 0)",
                                          tis.value("state", "unmapped"))});
    } else if (tis.value("fifo_reads", 0) == 0) {
      notes.push_back({"tpm_read_failed",
                       "the TPM 1.2 read got no response: the TIS never offered one (TpmLaunchSvn 0)"});
    } else if (last != 0) {
      notes.push_back({"tpm_read_failed", fmt::format("the TPM 1.2 read failed: the TPM answered {:#x} "
                                                      "(TpmLaunchSvn 0)",
                                                      last)});
    }
  }
}

// The embedded controller as the boot left it: not there, a command it never answered in full, stale
// bytes the host had to drain.
void EcNotes(const nlohmann::json& devices, std::vector<BootNote>& notes) {
  // An empty object means that no reports were taken, which must not be read as a missing
  // controller.
  if (devices.empty()) return;
  if (!devices.contains("ec") || devices["ec"].value("fault", "") == "absent") {
    notes.push_back(
        {"ec_absent", "no embedded controller (port 0x66 reads 0xFF): the board id came from PCD token 7"});
    // An absent controller has no traffic to count, so the checks below would have nothing to say.
    return;
  }
  const nlohmann::json& ec = devices["ec"];
  const nlohmann::json commands = ec.value("commands", nlohmann::json::array());
  // Bytes the controller accounts for, whether taken as a command, as data or as an overrun;
  // compared with host_writes to find bytes that were never picked up.
  const size_t taken = commands.size() + ec.value("data_written", nlohmann::json::array()).size() +
                       ec.value("overruns", size_t{0});
  const size_t written = ec.value("host_writes", size_t{0});
  size_t expected = 0;
  // Command 0x0D counts for two reply bytes and any other for none, so two such commands expect 4.
  for (const auto& command : commands) expected += HexValue(command) == 0x0D ? 2 : 0;
  const size_t stale = ec.value("stale_taken", size_t{0});
  // Stale bytes are taken out so that they cannot pass for replies: 3 read with 1 stale leaves 2.
  // This relies on bytes_read listing the stale bytes too, as the difference is unsigned.
  const size_t read = ec.value("bytes_read", nlohmann::json::array()).size() - stale;
  // The entry point reads the status once to see whether a controller is there; more reads with no
  // byte written are a host waiting for an input buffer that never emptied.
  if (written == 0 && ec.value("status_reads", 0) > 1) {
    notes.push_back({"ec_timeout",
                     "the embedded controller's input buffer never emptied: no command was sent, "
                     "and the board id came from PCD token 7"});
  } else if (written > taken || read < expected) {
    // Either side can fall short. One 0x0D that was taken but had a single reply byte read gives
    // "1 of 1 bytes taken, 1 of 2 reply bytes read".
    notes.push_back(
        {"ec_timeout", fmt::format("the embedded controller did not answer in time: {} of {} bytes "
                                   "taken, {} of {} reply bytes read",
                                   taken, written, read, expected)});
  }
  // Stands apart from the timeout tests: an exchange that went well after the drain still gets
  // this note.
  if (stale > 0) {
    notes.push_back({"ec_output_drained", fmt::format("the embedded controller's output buffer held {} stale "
                                                      "byte{}, drained before a command",
                                                      stale, stale == 1 ? "" : "s")});
  }
}

// The HOBs the module created, and the list as a walker meets it.
void HobNotes(Foundation& foundation, std::vector<BootNote>& notes) {
  const auto* list = static_cast<const uint8_t*>(foundation.HobList());
  // Goes by the recorded offsets and not by a walk, so a HOB with a bad length earlier in the list
  // cannot hide this one.
  for (uint32_t offset : foundation.CreatedHobOffsets()) {
    // The header first: only a HOB long enough to hold the name is read further.
    EFI_HOB_GENERIC_HEADER header;
    // Headers and values are copied out into locals, so no read depends on the alignment of an
    // offset.
    std::memcpy(&header, list + offset, sizeof header);
    if (header.HobType != EFI_HOB_TYPE_GUID_EXTENSION || header.HobLength < kTscFrequencyHobLength) continue;
    EFI_HOB_GUID_TYPE hob;
    std::memcpy(&hob, list + offset, sizeof hob);
    if (!SameGuid(hob.Name, kAssumedTscFrequencyHobGuid)) continue;
    uint64_t frequency = 0;
    std::memcpy(&frequency, list + offset + kTscFrequencyHobValueOffset, sizeof frequency);
    notes.push_back({"tsc_rate_assumed", fmt::format("the ACPI timer gave no measurement: the TSC rate was "
                                                     "assumed ({} Hz), not measured",
                                                     frequency)});
  }
  if (foundation.FailedHobCreations() > 0) {
    notes.push_back({"hob_space_exhausted", fmt::format("{} HOB creation{} found no room in the HOB list",
                                                        foundation.FailedHobCreations(),
                                                        foundation.FailedHobCreations() == 1 ? "" : "s")});
  }
  // Pool and page failures are counted apart, so each kind gives at most one note, with its total
  // and its first failure.
  for (const auto kind : {Allocation::Kind::Pool, Allocation::Kind::Pages}) {
    uint32_t count = 0;
    const FailedAllocation* first = nullptr;
    for (const FailedAllocation& failed : foundation.FailedAllocations()) {
      if (failed.kind != kind) continue;
      // The count is compared before it goes up, so `first` is set by the first match alone.
      if (count++ == 0) first = &failed;
    }
    // Past this check `first` is not null, which the text below depends on.
    if (count == 0) continue;
    const bool pool = kind == Allocation::Kind::Pool;
    notes.push_back(
        {pool ? "pool_exhausted" : "pages_exhausted",
         fmt::format("{} {} request{} failed, the first for {} bytes (request #{})", count,
                     pool ? "pool" : "page", count == 1 ? "" : "s", first->size, first->ordinal)});
  }
  // If nobody read the list, a bad length in it cost the boot nothing. The return skips only the
  // walk, so checks that do not depend on it belong above.
  if (foundation.HobListReads() == 0) return;
  // A walker steps from header to header by the length field; a length a walker cannot step by ends it.
  const uint32_t end = foundation.HobListEnd();
  for (uint32_t offset = 0; offset < end;) {
    EFI_HOB_GENERIC_HEADER header;
    std::memcpy(&header, list + offset, sizeof header);
    // A length passes if it covers the header, is a multiple of 8, stays within the list and, for
    // a GUID HOB, has room for the name. At offset 0x40 with the end at 0x50, length 0x18 fails,
    // because 0x58 lies past the end. Refusing short lengths also keeps the loop finite, since a
    // length of 0 would never advance.
    const bool malformed =
        header.HobLength < sizeof header || header.HobLength % 8 != 0 || offset + header.HobLength > end ||
        (header.HobType == EFI_HOB_TYPE_GUID_EXTENSION && header.HobLength < sizeof(EFI_HOB_GUID_TYPE));
    if (malformed) {
      notes.push_back(
          {"hob_malformed", fmt::format("the HOB at offset {:#x} of the list (type {:#x}) has length "
                                        "{:#x}: a walk of the list ends there, and the HOBs after "
                                        "it are not seen",
                                        offset, header.HobType, header.HobLength)});
      // The next header can only be found through this length, so nothing after it can be checked.
      break;
    }
    offset += header.HobLength;
  }
}

}  // namespace

std::vector<BootNote> BootNotes(Foundation& foundation, const nlohmann::json& devices) {
  std::vector<BootNote> notes;
  // Goes first so that a missing service stands ahead of the notes on the devices behind it.
  PpiNotes(foundation, notes);
  SetupNotes(foundation, devices, notes);
  TpmNotes(foundation, devices, notes);
  EcNotes(devices, notes);
  HobNotes(foundation, notes);
  return notes;
}

}  // namespace sim
