// What the pass went without, as peisim reports it: each note provoked by the description that causes it,
// none on the default platform, --strict for CI and diff showing notes that come and go.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "PeisimRun.h"

namespace {

using test::RunPeisim;

// The notes of a boot with these --define settings, as the JSON document lists them: codes in order.
std::vector<std::string> NoteCodes(const std::vector<std::string>& defines, std::string* texts = nullptr) {
  std::vector<std::string> arguments = {"boot", "--json"};
  for (const auto& define : defines) arguments.insert(arguments.end(), {"--define", define});
  const auto run = RunPeisim(arguments);
  EXPECT_EQ(run.status, 0) << run.err;
  const auto document = nlohmann::json::parse(run.out);
  std::vector<std::string> codes;
  for (const auto& note : document.at("notes")) {
    EXPECT_EQ(note.size(), 2u) << note.dump();  // {"code", "text"}, nothing else
    codes.push_back(note.at("code").get<std::string>());
    if (texts != nullptr) *texts += note.at("text").get<std::string>() + "\n";
  }
  return codes;
}

}  // namespace

TEST(BootNotes, TheDefaultPlatformGivesNone) {
  EXPECT_TRUE(NoteCodes({}).empty());
}

// Each note, from what the boot met: a PPI that is never there or comes after a lookup, a variable that the
// service lacks, a device that does not answer, memory or HOB room that runs out, a HOB that ends a walk.
TEST(BootNotes, EachNoteComesFromWhatTheBootMet) {
  struct Case {
    std::vector<std::string> defines;
    std::vector<std::string> codes;
    std::string text;  // a part of the notes' text
  };
  const std::string tpm12 = R"(pcd.tpm_instance="tpm12")";
  const std::string pendingReset = "cmos.bytes={0x12=1}";
  const Case cases[] = {
      {{R"(ppis.variable_service.install="never")"},
       {"variable_service_absent"},
       "no read-only variable service"},
      {{"variable_service.present=false"}, {"variable_service_absent"}, "all-zero Setup"},
      // The first lookup (the Setup read, about 3 us in) misses it; the next ones find it.
      {{R"(ppis.variable_service.install="at")", "ppis.variable_service.at_us=5"},
       {"variable_service_late"},
       "1 lookup missed it"},
      {{"setup.present=false"}, {"setup_absent"}, "holds no Setup"},
      {{"setup.size=4001"}, {"setup_too_large"}, "Setup is 4001 bytes"},
      {{R"(ppis.pcd.install="never")"}, {"pcd_absent"}, "no TPM named"},
      {{R"(ppis.policy.install="never")"}, {"policy_absent"}, "nothing was published"},
      {{R"(ppis.watchdog.install="never")"}, {"watchdog_absent"}, "at the status query"},
      {{"watchdog.present=false"}, {"watchdog_absent"}, "overclocking and the ratio override stayed off"},
      // Arriving after the status query, the watchdog is never looked up again: overclocking stays off.
      {{R"(ppis.watchdog.install="at")", "ppis.watchdog.at_us=20"},
       {"watchdog_absent"},
       "at the status query"},
      {{pendingReset, R"(ppis.mailbox.install="never")"}, {"mailbox_absent"}, "no reset was pending"},
      {{pendingReset, "mailbox.reply=[0,1]", R"(ppis.platform_reset.install="never")"},
       {"platform_reset_absent"},
       "dead loop"},
      {{pendingReset, "mailbox.reply=[0,1]", R"(ppis.platform_reset.install="never")",
        R"(ppis.watchdog.install="never")"},
       {"watchdog_absent", "platform_reset_absent"},
       "asked to be told when a reset service arrives"},
      {{R"(ppis.tpm2_submit.install="never")"}, {"tpm2_submit_absent"}, "TPM 2.0 index was not read"},
      {{"tpm.nv_defined=false"}, {"tpm_read_failed"}, "the TPM answered 0x18b"},
      {{"tpm2_submit.status=0x80000007"}, {"tpm_read_failed"}, "returned EFI_DEVICE_ERROR"},
      {{"tpm.warnings=[0x922]"}, {"tpm_resend"}, "answered 0x922 and the read was sent again"},
      {{tpm12, "tpm.nv_defined=false"}, {"tpm_read_failed"}, "TPM 1.2 read failed: the TPM answered 0x2"},
      {{tpm12, R"(tis.fault="never_ready")"}, {"tpm_read_failed"}, "the TIS stayed idle"},
      {{tpm12, R"(tis.fault="no_data_avail")"}, {"tpm_read_failed"}, "the TIS never offered one"},
      {{tpm12, "tpm.warnings=[0x800]"}, {"tpm_resend"}, "answered 0x800"},
      {{"ec.present=false"}, {"ec_absent"}, "PCD token 7"},
      {{R"(ec.fault="absent")"}, {"ec_absent"}, "port 0x66 reads 0xFF"},
      {{R"(ec.fault="obf_never")"}, {"ec_timeout"}, "0 of 6 reply bytes read"},
      {{R"(ec.fault="ibf_stuck")"}, {"ec_timeout"}, "input buffer never emptied"},
      {{"ec.stale_output=[1,2]"}, {"ec_output_drained"}, "2 stale bytes"},
      {{"pm_timer.dead=true"}, {"tsc_rate_assumed"}, "assumed (4000000000 Hz)"},
      {{"hobs.capacity=0x800"}, {"hob_space_exhausted", "pool_exhausted"}, "found no room in the HOB list"},
      {{"memory.fail_allocation=3"}, {"pool_exhausted"}, "the first for 796 bytes (request #3)"},
      {{"memory.pages=2"}, {"pages_exhausted"}, "page request failed, the first for 12288 bytes"},
      {{"hobs.raw=[{type=4,length=0}]"}, {"hob_malformed"}, "has length 0x0: a walk of the list ends there"},
      {{"hobs.raw=[{type=4,length=16,bytes=\"0000000000000000\"}]"}, {"hob_malformed"}, "length 0x10"},
  };
  for (const Case& c : cases) {
    std::string texts;
    const auto codes = NoteCodes(c.defines, &texts);
    EXPECT_EQ(codes, c.codes) << c.defines.front() << "\n" << texts;
    EXPECT_NE(texts.find(c.text), std::string::npos) << c.defines.front() << "\n" << texts;
  }
}

// What happened decides, not what the description says: a PPI held back until a time before the module
// first looks for it, one the module never looks for, a slow controller that still answers, a raw HOB
// whose length a walker can step by: nothing to note.
TEST(BootNotes, ADescribedRiskThatDidNotHappenIsNoNote) {
  EXPECT_TRUE(NoteCodes({R"(ppis.variable_service.install="at")", "ppis.variable_service.at_us=1"}).empty());
  // The mailbox is looked for only when the platform asks for the pending-reset check.
  EXPECT_TRUE(NoteCodes({R"(ppis.mailbox.install="never")"}).empty());
  EXPECT_TRUE(NoteCodes({R"(ec.fault="slow")"}).empty());
  EXPECT_TRUE(
      NoteCodes(
          {"hobs.raw=[{type=4,name=\"92224ADE-2DCC-414F-9AE0-6F803FAD5C69\",bytes=\"0000000000000000\"}]"})
          .empty());
}

TEST(BootNotes, TextShowsThemAfterTheStatusAndStrictFailsOnAny) {
  const auto plain = RunPeisim({"boot", "--strict"});
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out.find("notes"), std::string::npos);

  const auto run = RunPeisim({"boot", "--define", R"(ppis.variable_service.install="never")", "--strict"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "peisim: error: --strict: the pass went without something (variable_service_absent)\n");
  const auto lines = test::Lines(run.out);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[1].rfind("status: ", 0), 0u);
  EXPECT_EQ(lines[2], "notes (what the pass went without):");
  EXPECT_EQ(lines[3].rfind("  variable_service_absent: no read-only variable service", 0), 0u) << lines[3];
  EXPECT_EQ(lines[4].rfind("virtual time: ", 0), 0u);
}

TEST(BootNotes, DiffShowsANoteThatComesOrGoes) {
  const std::string never = R"(ppis.variable_service.install="never")";
  const auto comes = RunPeisim({"diff", "--define", never});
  ASSERT_EQ(comes.status, 0) << comes.err;
  EXPECT_NE(comes.out.find("note variable_service_absent: none -> no read-only variable service"),
            std::string::npos)
      << comes.out;
  const auto goes =
      RunPeisim({"diff", "--base-define", never, "--define", R"(ppis.variable_service.install="entry")"});
  ASSERT_EQ(goes.status, 0) << goes.err;
  EXPECT_NE(goes.out.find("note variable_service_absent: no read-only variable service"), std::string::npos);
  EXPECT_NE(goes.out.find(" -> none\n"), std::string::npos) << goes.out;
  const auto same = RunPeisim({"diff", "--base-define", never, "--define", never});
  EXPECT_EQ(same.out, "no differences\n");
}
