// The device-fault matrix: every fault mode of the simulated devices and every missing PPI, with the
// outcome the failure rules give and the waits the fault must cause. The sweep boots each case; the
// cross-engine tests boot each under both engines.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "boot/Boot.h"
#include "ec/EcPort.h"

namespace test::faults {

using Keys = std::vector<std::pair<std::string, std::string>>;

constexpr uint64_t kMs = 1'000'000;
constexpr uint64_t kUs = 1'000;
// The pass without any long wait: a few milliseconds on the default platform.
constexpr uint64_t kPassNs = 50 * kMs;
// A poll loop counts its delays only; a quarter more covers the reads and the delays' own overhead.
constexpr uint64_t Polls(uint64_t countedNs) {
  return countedNs * 5 / 4;
}
// One embedded-controller wait that runs out: 0x20000 re-reads, 15 µs before each.
constexpr uint64_t kEcWaitNs = uint64_t{kEcPollLimit} * kEcPollDelayMicroseconds * kUs;
// The TPM 1.2 waits: commandReady and dataAvail 2 s, a burst count and the Expect check 0.75 s.
constexpr uint64_t kTpmLongWaitNs = 2'000 * kMs;
constexpr uint64_t kTpmShortWaitNs = 750 * kMs;

struct Case {
  const char* name;
  Keys keys;
  sim::Outcome outcome;
  std::optional<EFI_STATUS> status;     // the pass's, when it returns
  std::optional<uint8_t> tpmLaunchSvn;  // LaunchSecurityBlock.TpmLaunchSvn when published
  uint64_t waitedNs;                    // the counted waits the fault must cause
};

inline const Keys kTpm12 = {{"pcd.tpm_instance", "\"tpm12\""}};
inline const Keys kPendingReset = {{"cmos.bytes.0x12", "1"}, {"mailbox.reply", "[0, 1]"}};

inline Keys With(Keys keys, const Keys& more) {
  keys.insert(keys.end(), more.begin(), more.end());
  return keys;
}

// The platform's NV index holds 2 in its first byte: a TPM read that works gives 2, a failed one leaves 0.
inline const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"no fault", {}, sim::Outcome::Published, EFI_SUCCESS, 2, 0},
      // Embedded controller. The pass, the ratio change's board identity and the later module each try it.
      {"EC absent", {{"ec.fault", "\"absent\""}}, sim::Outcome::Published, EFI_SUCCESS, 2, 0},
      {"EC not fitted", {{"ec.present", "false"}}, sim::Outcome::Published, EFI_SUCCESS, 2, 0},
      {"EC IBF stuck",
       {{"ec.fault", "\"ibf_stuck\""}},
       sim::Outcome::Published,
       EFI_SUCCESS,
       2,
       3 * kEcWaitNs},
      {"EC OBF never",
       {{"ec.fault", "\"obf_never\""}},
       sim::Outcome::Published,
       EFI_SUCCESS,
       2,
       3 * kEcWaitNs},
      // Slow: every step of the three exchanges (a byte taken, a reply byte offered) needs 1000 status reads.
      {"EC slow but within the bound",
       {{"ec.fault", "\"slow\""}},
       sim::Outcome::Published,
       EFI_SUCCESS,
       2,
       uint64_t{9} * 999 * kEcPollDelayMicroseconds * kUs},
      {"EC busy at power-on", {{"ec.start_busy", "true"}}, sim::Outcome::Published, EFI_SUCCESS, 2, 0},
      {"EC output held from an earlier user",
       {{"ec.stale_output", "[0x5A, 0x77]"}},
       sim::Outcome::Published,
       EFI_SUCCESS,
       2,
       0},
      // TPM 1.2 over TIS: every failure leaves the launch version at 0 and the pass goes on.
      {"TPM 1.2 answers", kTpm12, sim::Outcome::Published, EFI_SUCCESS, 2, 0},
      {"TPM never ready", With(kTpm12, {{"tis.fault", "\"never_ready\""}}), sim::Outcome::Published,
       EFI_SUCCESS, 0, kTpmLongWaitNs},
      {"TPM zero burst count", With(kTpm12, {{"tis.burst_count", "0"}}), sim::Outcome::Published, EFI_SUCCESS,
       0, kTpmShortWaitNs},
      {"TPM Expect stuck", With(kTpm12, {{"tis.fault", "\"expect_stuck\""}}), sim::Outcome::Published,
       EFI_SUCCESS, 0, kTpmShortWaitNs},
      {"TPM no dataAvail", With(kTpm12, {{"tis.fault", "\"no_data_avail\""}}), sim::Outcome::Published,
       EFI_SUCCESS, 0, kTpmLongWaitNs},
      {"TPM bad tag", With(kTpm12, {{"tpm.response_tag", "0x00C1"}}), sim::Outcome::Published, EFI_SUCCESS, 0,
       0},
      {"TPM oversize response", With(kTpm12, {{"tpm.response_padding", "1"}}), sim::Outcome::Published,
       EFI_SUCCESS, 0, 0},
      {"TPM error code", With(kTpm12, {{"tpm.return_code", "2"}}), sim::Outcome::Published, EFI_SUCCESS, 0,
       0},
      {"TPM data size past the response", With(kTpm12, {{"tpm.data_size", "9"}}), sim::Outcome::Published,
       EFI_SUCCESS, 0, 0},
      {"TPM busy, then answers", With(kTpm12, {{"tpm.warnings", "[0x800, 0x800]"}}), sim::Outcome::Published,
       EFI_SUCCESS, 2, 2 * kMs},
      {"TPM busy on every try", With(kTpm12, {{"tpm.warnings", "[0x800, 0x800, 0x800]"}}),
       sim::Outcome::Published, EFI_SUCCESS, 0, 2 * kMs},
      // TPM 2.0 through the submit PPI.
      {"TPM 2.0 busy, then answers",
       {{"tpm.warnings", "[0x922]"}},
       sim::Outcome::Published,
       EFI_SUCCESS,
       2,
       kMs},
      {"TPM 2.0 busy on every try",
       {{"tpm.warnings", "[0x922, 0x908, 0x90A]"}},
       sim::Outcome::Published,
       EFI_SUCCESS,
       0,
       2 * kMs},
      {"TPM 2.0 error code", {{"tpm.return_code", "0x28B"}}, sim::Outcome::Published, EFI_SUCCESS, 0, 0},
      {"TPM 2.0 submit fails",
       {{"tpm2_submit.status", "0x80000007"}},
       sim::Outcome::Published,
       EFI_SUCCESS,
       0,
       0},
      {"TPM 2.0 short response",
       {{"tpm2_submit.response_length", "9"}},
       sim::Outcome::Published,
       EFI_SUCCESS,
       0,
       0},
      {"TPM 2.0 data size past the response",
       {{"tpm.data_size", "0x400"}},
       sim::Outcome::Published,
       EFI_SUCCESS,
       0,
       0},
      // A dead power-management timer: the measurement gives up after its TSC bound.
      {"dead PM timer", {{"pm_timer.dead", "true"}}, sim::Outcome::Published, EFI_SUCCESS, 2, 0},
      // Missing PPIs.
      {"no variable service",
       {{"variable_service.present", "false"}},
       sim::Outcome::Published,
       EFI_SUCCESS,
       2,
       0},
      {"no PCD", {{"pcd.present", "false"}}, sim::Outcome::Published, EFI_SUCCESS, 0, 0},
      {"no watchdog", {{"watchdog.present", "false"}}, sim::Outcome::Published, EFI_SUCCESS, 2, 0},
      {"no mailbox, reset flag set", With({{"mailbox.present", "false"}}, {{"cmos.bytes.0x12", "1"}}),
       sim::Outcome::Published, EFI_SUCCESS, 2, 0},
      {"pending reset", kPendingReset, sim::Outcome::Reset, std::nullopt, std::nullopt, 0},
      {"pending reset, no reset PPI", With(kPendingReset, {{"platform_reset.present", "false"}}),
       sim::Outcome::Halted, std::nullopt, std::nullopt, 0},
      {"no TPM 2.0 submit PPI",
       {{"tpm2_submit.present", "false"}},
       sim::Outcome::Published,
       EFI_SUCCESS,
       0,
       0},
      {"no policy", {{"policy.present", "false"}}, sim::Outcome::Returned, EFI_UNSUPPORTED, std::nullopt, 0},
  };
  return cases;
}

// Test names and failure messages show a case by its name.
inline void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

}  // namespace test::faults
