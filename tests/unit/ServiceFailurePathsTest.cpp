// What the module does when a service or device fails half-way: a reset service that returns, a variable
// read that fails after reporting a smaller size, a controller that stops taking a command's input bytes.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "MachineFixture.h"
#include "devices/EmbeddedController.h"
#include "ec/EcCommand.h"
#include "ec/EcPort.h"
#include "frame/ResetHandling.h"
#include "pi/PlatformPpis.h"
#include "security/Enclave.h"
#include "services/Guids.h"

namespace {

// A reset service that records its calls and returns, as a broken or refused reset does.
struct ReturningReset {
  PlatformResetPpi ppi{&ReturningReset::Reset};
  static inline int calls = 0;
  static inline uint32_t resetType = 0;
  static void EFIAPI Reset(PlatformResetPpi*, uint32_t type) {
    ++calls;
    resetType = type;
  }
};

TEST(PendingReset, AResetServiceThatReturnsLeavesTheModuleInItsEndlessWaitWithTheWatchdogArmed) {
  test::MachineFixture fixture(test::PlatformBuilder::Default()
                                   .Set("cmos.bytes.0x12", 1)
                                   .Set("mailbox.reply", "[0x0, 0x1]")
                                   .Set("platform_reset.present", "false"));
  static ReturningReset reset;
  ReturningReset::calls = 0;
  const EFI_PEI_PPI_DESCRIPTOR descriptor = {
      EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kPlatformResetPpiGuid, &reset.ppi};
  ASSERT_EQ(fixture.Foundation().InstallPpi(&descriptor), EFI_SUCCESS);
  const auto ended = fixture.RunToEnd([] { HandlePendingReset(); });
  ASSERT_TRUE(ended.has_value()) << "the module went on after the reset service returned";
  EXPECT_EQ(ended->outcome, sim::Outcome::Halted) << ended->detail;
  EXPECT_EQ(ReturningReset::calls, 1);
  EXPECT_EQ(ReturningReset::resetType, 1u);
  EXPECT_EQ(fixture.Report("watchdog")["armed"], 60);
}

// A variable service whose read fails after saying how much it holds.
struct FailingVariables {
  EFI_PEI_READ_ONLY_VARIABLE2_PPI ppi{&FailingVariables::GetVariable, nullptr};
  static inline UINTN reportedSize = 0;
  static EFI_STATUS EFIAPI GetVariable(const EFI_PEI_READ_ONLY_VARIABLE2_PPI*, const CHAR16*, const EFI_GUID*,
                                       uint32_t*, UINTN* dataSize, void*) {
    *dataSize = reportedSize;
    return EFI_DEVICE_ERROR;
  }
};

TEST(EnclaveSettings, AFailedVariableReadThatReportsASmallerSizeCopiesOnlyThatMuchOfTheHob) {
  std::string hob = "[[hobs.guid]]\nname = \"92224ADE-2DCC-414F-9AE0-6F803FAD5C69\"\ndata = [";
  for (int i = 0; i < 32; ++i) hob += fmt::format("{}{:#x}", i ? ", " : "", 0x80 + i);
  hob += "]\n";
  static FailingVariables variables;
  for (const UINTN reported : {UINTN{0}, UINTN{1}, UINTN{10}, UINTN{25}, UINTN{26}, UINTN{200}}) {
    SCOPED_TRACE(reported);
    test::MachineFixture fixture(test::DefaultWith(hob).Set("variable_service.present", "false"));
    FailingVariables::reportedSize = reported;
    const EFI_PEI_PPI_DESCRIPTOR descriptor = {
        EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kReadOnlyVariable2PpiGuid,
        &variables.ppi};
    ASSERT_EQ(fixture.Foundation().InstallPpi(&descriptor), EFI_SUCCESS);
    std::array<uint8_t, 32> bytes;
    bytes.fill(0xAA);
    const EFI_STATUS status =
        fixture.Run([&] { return ReadEnclaveSettings(reinterpret_cast<EnclaveSetupRecord*>(bytes.data())); });
    EXPECT_EQ(status, EFI_SUCCESS);
    const size_t copied = reported < kEnclaveSetupRecordSize ? reported : kEnclaveSetupRecordSize;
    for (size_t i = 0; i < bytes.size(); ++i) {
      EXPECT_EQ(bytes[i], i < copied ? 0x80 + i : 0xAA) << "byte " << i;
    }
  }
}

TEST(EcCommand, AControllerThatStopsTakingInputBytesEndsTheCommandAtThatByte) {
  // Status reads, in order: the drain's, the wait before the command byte, then one wait per input byte.
  // The controller's input buffer stays full from the given wait on.
  const struct {
    const char* what;
    std::vector<uint8_t> status;
    std::vector<const char*> written;
  } cases[] = {
      {"before the first input byte", {0x00, 0x00}, {}},
      {"before the second input byte", {0x00, 0x00, 0x00}, {"0xa1"}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.what);
    test::MachineFixture fixture(test::PlatformBuilder::Default());
    fixture.Machine().Find<sim::ScriptableEc>()->Script(row.status, 0x02, {});
    EFI_STATUS status = EFI_SUCCESS;
    fixture.RunToEnd([&] {
      EcPresent = 1;
      uint8_t input[2] = {0xA1, 0xB2};
      uint8_t count = 2;
      status = EcCommand(0x2F, input, &count);
    });
    EXPECT_TRUE(EfiError(status)) << status;
    const auto report = fixture.Report("ec");
    EXPECT_EQ(report["commands"], nlohmann::json::array({"0x2f"}));
    nlohmann::json written = nlohmann::json::array();
    for (const char* byte : row.written) written.push_back(byte);
    EXPECT_EQ(report["data_written"], written);
  }
}

}  // namespace
