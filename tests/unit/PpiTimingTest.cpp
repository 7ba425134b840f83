// When each platform PPI the module looks up is installed: before its entry (the default), at a virtual
// time, after its post-memory pass, or never; and what the module publishes in each case. A real board's
// foundation installs a PPI when the module that provides it is dispatched, which may be after this one.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "MachineFixture.h"
#include "frame/ResetHandling.h"
#include "policy/ProcessorPolicy.h"
#include "security/Tpm2.h"
#include "services/Guids.h"
#include "services/PlatformServices.h"

namespace {

// The time of the module's first lookup of a PPI in a boot, in nanoseconds.
uint64_t FirstLookupNs(const sim::BootResult& result, const EFI_GUID& guid) {
  const std::string wanted = "LocatePpi " + sim::GuidText::Format(&guid) + " #0";
  for (const auto& event : result.Events()) {
    if (event.kind == sim::TraceKind::Service && event.detail == wanted) return event.timeNs;
  }
  ADD_FAILURE() << "the module never looks up " << wanted;
  return 0;
}

bool TraceHas(const sim::BootResult& result, const std::string& note) {
  for (const auto& event : result.Events()) {
    if (event.kind == sim::TraceKind::Note && event.detail.rfind(note, 0) == 0) return true;
  }
  return false;
}

std::string Status(const sim::BootResult& result) {
  return result.statusKnown ? sim::StatusName(result.status) : "-";
}

// What a row looks at, in one line: the outcome and the fields the PPI decides.
using Summary = std::function<std::string(const sim::BootResult&)>;

struct PpiRow {
  const char* name;  // its table under [ppis]
  const EFI_GUID* guid;
  std::function<test::PlatformBuilder()> platform;
  Summary summary;
  // Expected summaries: installed at entry; due by the module's first lookup (the lookup finds it);
  // due just after that lookup; after the pass; never.
  std::string atEntry, dueByFirstLookup, dueAfterFirstLookup, afterPass, never;
};

std::string LaunchSvns(const sim::BootResult& result) {
  const auto* launch = result.Block<LaunchSecurityBlock>("LaunchSecurityBlock");
  if (launch == nullptr) return "no LaunchSecurityBlock";
  return fmt::format("setup_svn={} tpm_svn={}", launch->SetupLaunchSvn, launch->TpmLaunchSvn);
}

std::vector<PpiRow> Rows() {
  using test::PlatformBuilder;
  const auto outcome = [](const sim::BootResult& r) {
    return fmt::format("{} {}", sim::OutcomeName(r.outcome), Status(r));
  };
  // A pending reset the management controller confirms: the mailbox, the watchdog and the reset service
  // all take part.
  const auto pendingReset = [] {
    return PlatformBuilder::Default().Set("cmos.bytes.0x12", 1).Set("mailbox.reply", "[0x0, 0x1]");
  };
  return {
      {"policy", &kProcessorPolicyPpiGuid, [] { return PlatformBuilder::Default(); },
       [=](const sim::BootResult& r) {
         return fmt::format("{} publications={} ec_client_calls={}", outcome(r), r.publications,
                            r.devices["ec_client"]["calls"].size());
       },
       "published EFI_SUCCESS publications=1 ec_client_calls=1",
       "published EFI_SUCCESS publications=1 ec_client_calls=1",
       // Nothing to complete: the pass ends at the default-policy step and publishes nothing.
       "returned EFI_UNSUPPORTED publications=0 ec_client_calls=0",
       "returned EFI_UNSUPPORTED publications=0 ec_client_calls=0",
       "returned EFI_UNSUPPORTED publications=0 ec_client_calls=0"},
      {"variable_service", &kReadOnlyVariable2PpiGuid,
       [] { return PlatformBuilder::Default().SetupByte(0x1E6, 1); },
       [=](const sim::BootResult& r) {
         const auto* feature = r.Block<ProcessorFeatureBlock>("ProcessorFeatureBlock");
         return fmt::format("{} flags_bit8={} {}", outcome(r), feature ? (feature->Flags >> 8) & 1 : 9,
                            LaunchSvns(r));
       },
       "published EFI_SUCCESS flags_bit8=1 setup_svn=3 tpm_svn=2",
       "published EFI_SUCCESS flags_bit8=1 setup_svn=3 tpm_svn=2",
       // Setup read as zeros, but "VeskSvnSetup" is read through the PPI located again later in the pass.
       "published EFI_SUCCESS flags_bit8=0 setup_svn=3 tpm_svn=2",
       "published EFI_SUCCESS flags_bit8=0 setup_svn=0 tpm_svn=2",
       "published EFI_SUCCESS flags_bit8=0 setup_svn=0 tpm_svn=2"},
      {"pcd", &kPcdPpiGuid, [] { return PlatformBuilder::Default(); },
       [=](const sim::BootResult& r) {
         const auto* guard = r.Block<FlashGuardBlock>("FlashGuardBlock");
         const std::string id =
             guard ? std::string(reinterpret_cast<const char*>(guard->Table.PlatformId),
                                 strnlen(reinterpret_cast<const char*>(guard->Table.PlatformId),
                                         sizeof(guard->Table.PlatformId)))
                   : "?";
         return fmt::format("{} platform_id='{}' {}", outcome(r), id, LaunchSvns(r));
       },
       "published EFI_SUCCESS platform_id='TALVERN' setup_svn=3 tpm_svn=2",
       "published EFI_SUCCESS platform_id='TALVERN' setup_svn=3 tpm_svn=2",
       // The identifier is copied at the first lookup only; the TPM instance is asked for much later.
       "published EFI_SUCCESS platform_id='' setup_svn=3 tpm_svn=2",
       // Without the database no TPM instance is named, so no TPM is read.
       "published EFI_SUCCESS platform_id='' setup_svn=3 tpm_svn=0",
       "published EFI_SUCCESS platform_id='' setup_svn=3 tpm_svn=0"},
      {"watchdog", &kWatchdogPpiGuid,
       // The last boot ended in a watchdog reset and Setup asks for overclocking.
       [] { return PlatformBuilder::Default().Set("watchdog.status", 1).SetupByte(0x2E4, 1); },
       [=](const sim::BootResult& r) {
         const auto* overclock = r.Block<OverclockBlock>("OverclockBlock");
         return fmt::format("{} overclock={} status_queries={} armed={}", outcome(r),
                            overclock ? (overclock->Flags >> 2) & 1 : 9,
                            r.devices["watchdog"]["status_queries"].dump(),
                            r.devices["watchdog"]["armed"].dump());
       },
       "published EFI_SUCCESS overclock=0 status_queries=1 armed=false",
       "published EFI_SUCCESS overclock=0 status_queries=1 armed=false",
       // Without the watchdog at the status query overclocking stays off, also when it arrives later: no
       // hang of a new ratio would end in a reset, and the last boot's status is not known.
       "published EFI_SUCCESS overclock=0 status_queries=0 armed=false",
       "published EFI_SUCCESS overclock=0 status_queries=0 armed=false",
       "published EFI_SUCCESS overclock=0 status_queries=0 armed=false"},
      {"mailbox", &kManagementMailboxPpiGuid, pendingReset,
       [=](const sim::BootResult& r) {
         return fmt::format("{} requests={}", outcome(r), r.devices["mailbox"]["requests"].size());
       },
       "reset - requests=1", "reset - requests=1",
       // No controller to ask: no reset is pending.
       "published EFI_SUCCESS requests=0", "published EFI_SUCCESS requests=0",
       "published EFI_SUCCESS requests=0"},
      {"platform_reset", &kPlatformResetPpiGuid, pendingReset,
       [=](const sim::BootResult& r) {
         return fmt::format("{} armed={} publications={}", outcome(r), r.devices["watchdog"]["armed"].dump(),
                            r.publications);
       },
       "reset - armed=60 publications=0", "reset - armed=60 publications=0",
       // The armed watchdog ends the boot from the dead loop.
       "halted - armed=60 publications=0", "halted - armed=60 publications=0",
       "halted - armed=60 publications=0"},
      {"tpm2_submit", &kTpm2SubmitCommandPpiGuid, [] { return PlatformBuilder::Default(); },
       [=](const sim::BootResult& r) { return fmt::format("{} {}", outcome(r), LaunchSvns(r)); },
       "published EFI_SUCCESS setup_svn=3 tpm_svn=2", "published EFI_SUCCESS setup_svn=3 tpm_svn=2",
       // The NV read fails with EFI_NOT_FOUND: the version stays 0.
       "published EFI_SUCCESS setup_svn=3 tpm_svn=0", "published EFI_SUCCESS setup_svn=3 tpm_svn=0",
       "published EFI_SUCCESS setup_svn=3 tpm_svn=0"},
  };
}

TEST(PpiTiming, WhatTheModuleDoesForEachPlatformPpiAndEachTiming) {
  for (const PpiRow& row : Rows()) {
    SCOPED_TRACE(row.name);
    const std::string table = std::string("ppis.") + row.name;
    const auto reference = test::Boot(row.platform());
    const uint64_t firstLookupUs = FirstLookupNs(reference, *row.guid) / 1000;
    ASSERT_GT(firstLookupUs, 2u) << "the PPI's module installs it before this time";
    const struct {
      const char* timing;
      std::vector<std::pair<std::string, std::string>> keys;
      const std::string& expected;
    } timings[] = {
        {"entry", {}, row.atEntry},
        {"due by the first lookup",
         {{"install", "\"at\""}, {"at_us", std::to_string(firstLookupUs)}},
         row.dueByFirstLookup},
        {"due after the first lookup",
         {{"install", "\"at\""}, {"at_us", std::to_string(firstLookupUs + 1)}},
         row.dueAfterFirstLookup},
        {"after the pass", {{"install", "\"after_pass\""}}, row.afterPass},
        {"never", {{"install", "\"never\""}}, row.never},
    };
    for (const auto& timing : timings) {
      SCOPED_TRACE(timing.timing);
      auto platform = row.platform();
      for (const auto& [key, value] : timing.keys) platform.Set(fmt::format("{}.{}", table, key), value);
      const auto result = test::Boot(platform);
      EXPECT_EQ(row.summary(result), timing.expected) << result.detail;
      if (std::string(timing.timing) == "due by the first lookup") {
        EXPECT_TRUE(TraceHas(result, fmt::format("PPI {} is installed now", row.name)));
      }
    }
  }
}

// A PPI that arrives late signals the notifications registered for it, as the foundation's installation
// does: a callback inside the service call that found it due, a dispatch notification once the running
// dispatch ends; both as an installation by another module, never as the policy module's own.
struct Notified {
  static inline std::vector<std::string> log;
  static EFI_STATUS EFIAPI Callback(EFI_PEI_SERVICES**, EFI_PEI_NOTIFY_DESCRIPTOR*, void*) {
    auto& machine = sim::Machine::Active();
    log.push_back(fmt::format("callback at {} us, module {}", machine.NowNs() / 1000,
                              machine.GetFoundation().InModule() ? "running" : "not running"));
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Dispatch(EFI_PEI_SERVICES**, EFI_PEI_NOTIFY_DESCRIPTOR*, void*) {
    auto& machine = sim::Machine::Active();
    log.push_back(fmt::format("dispatch, pass {}", machine.GetFoundation().PassRan() ? "ran" : "not run"));
    return EFI_SUCCESS;
  }
};

TEST(PpiTiming, ALatePpiSignalsItsNotifications) {
  static const EFI_PEI_NOTIFY_DESCRIPTOR notifies[] = {
      {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK, &kWatchdogPpiGuid, Notified::Callback},
      {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kWatchdogPpiGuid,
       Notified::Dispatch},
  };
  sim::BootOptions options;
  options.prepare = [](sim::Machine& machine) { machine.GetFoundation().NotifyPpi(notifies); };
  const auto reference = test::Boot(test::PlatformBuilder::Default(), options);
  const uint64_t lookupUs = FirstLookupNs(reference, kWatchdogPpiGuid) / 1000;
  const struct {
    std::string install;
    std::vector<std::string> expected;  // {end}: the time the boot ended
  } cases[] = {
      {"install = \"entry\"", {"callback at 0 us, module not running", "dispatch, pass not run"}},
      // Due before the module's lookup, which installs it: the callback runs inside that call.
      {"install = \"at\"\nat_us = " + std::to_string(lookupUs),
       {fmt::format("callback at {} us, module not running", lookupUs), "dispatch, pass ran"}},
      {"install = \"after_pass\"", {"callback at {end} us, module not running", "dispatch, pass ran"}},
      {"install = \"never\"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.install);
    Notified::log.clear();
    auto platform = test::PlatformBuilder::FromText(std::string(sim::PlatformDescription::DefaultText()) +
                                                    "\n[ppis.watchdog]\n" + c.install + "\n");
    const auto result = test::Boot(platform, options);
    ASSERT_EQ(result.outcome, sim::Outcome::Published) << result.detail;
    std::vector<std::string> expected = c.expected;
    for (auto& line : expected) {
      if (const auto at = line.find("{end}"); at != std::string::npos)
        line.replace(at, 5, std::to_string(result.virtualTimeNs / 1000));
    }
    EXPECT_EQ(Notified::log, expected);
  }
}

}  // namespace
