// When the simulated foundation runs notifications, compared with what the emulator's real PEI foundation
// does (tests/qemu: the reader module's probes print the same cases as "inside", "after" or "never").
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MachineFixture.h"

namespace {

// Registers notifications and installs PPIs on a simulated PEI foundation, then checks at which
// point the notify functions run. The notify functions append a line to one shared log, and the
// tests empty that log through Take after each step, so an expectation sees just what the step
// before it caused. The first test goes through the services table inside Run and ends the
// dispatch by hand with EndDispatch; the second calls the foundation directly and ends nothing
// itself. The log outlives a test, so both tests clear it before their first call.
constexpr EFI_GUID kInstalledPpi = {0xAAAA0101, 0x1, 0x2, {1, 1, 1, 1, 1, 1, 1, 1}};
// Differs from the GUID above in its first field alone, which is enough for a notification on one
// PPI not to match the other.
constexpr EFI_GUID kLaterPpi = {0xAAAA0102, 0x1, 0x2, {1, 1, 1, 1, 1, 1, 1, 1}};

// Notify functions are plain function pointers with no context argument of the test's own, so the
// log they write to has to be static.
struct Calls {
  static inline std::vector<std::string> log;
  static EFI_STATUS EFIAPI InstalledDispatch(EFI_PEI_SERVICES**, EFI_PEI_NOTIFY_DESCRIPTOR*, void*) {
    log.push_back("installed dispatch");
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI InstalledCallback(EFI_PEI_SERVICES**, EFI_PEI_NOTIFY_DESCRIPTOR*, void*) {
    log.push_back("installed callback");
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI LaterDispatch(EFI_PEI_SERVICES**, EFI_PEI_NOTIFY_DESCRIPTOR*, void*) {
    log.push_back("later dispatch");
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI LaterCallback(EFI_PEI_SERVICES**, EFI_PEI_NOTIFY_DESCRIPTOR*, void*) {
    log.push_back("later callback");
    return EFI_SUCCESS;
  }
};

// The exchange returns the old entries and leaves the log empty in one step, so an entry is never
// reported twice.
std::vector<std::string> Take() {
  return std::exchange(Calls::log, {});
}

// A PEI descriptor list has no count: its end is the descriptor carrying this flag, so a list of
// one carries it too.
constexpr uint32_t kEnd = EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;

TEST(NotificationTiming, CallbacksRunInsideTheCallAndDispatchNotificationsWhenTheDispatchEnds) {
  test::MachineFixture fixture;
  sim::Foundation& foundation = fixture.Foundation();
  sim::Machine::ActiveScope active(fixture.Machine());
  EFI_PEI_SERVICES_PTR services = foundation.Services();
  // Two variables give the re-installed PPI a different address; their values are not read.
  int first = 1, second = 2;
  const EFI_PEI_PPI_DESCRIPTOR installed = {EFI_PEI_PPI_DESCRIPTOR_PPI | kEnd, &kInstalledPpi, &first};
  const EFI_PEI_PPI_DESCRIPTOR reinstalled = {EFI_PEI_PPI_DESCRIPTOR_PPI | kEnd, &kInstalledPpi, &second};
  const EFI_PEI_PPI_DESCRIPTOR later = {EFI_PEI_PPI_DESCRIPTOR_PPI | kEnd, &kLaterPpi, &first};
  const EFI_PEI_NOTIFY_DESCRIPTOR installedDispatch = {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH | kEnd,
                                                       &kInstalledPpi, Calls::InstalledDispatch};
  const EFI_PEI_NOTIFY_DESCRIPTOR installedCallback = {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | kEnd,
                                                       &kInstalledPpi, Calls::InstalledCallback};
  // One list with two entries, ended by the flag on the second. The dispatch entry comes first,
  // yet the callback is the first of the two to run.
  const EFI_PEI_NOTIFY_DESCRIPTOR laterNotifies[] = {
      {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH, &kLaterPpi, Calls::LaterDispatch},
      {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | kEnd, &kLaterPpi, Calls::LaterCallback}};
  Take();

  // One module's dispatch: everything through its services table.
  fixture.Run([&] {
    ASSERT_EQ((*services)->InstallPpi(services, &installed), EFI_SUCCESS);
    ASSERT_EQ((*services)->NotifyPpi(services, &installedDispatch), EFI_SUCCESS);
    EXPECT_EQ(Take(), std::vector<std::string>{}) << "a dispatch notification never runs inside NotifyPpi";
    ASSERT_EQ((*services)->NotifyPpi(services, &installedCallback), EFI_SUCCESS);
    EXPECT_EQ(Take(), std::vector<std::string>{"installed callback"})
        << "an installed PPI signals a callback at once";
    ASSERT_EQ((*services)->NotifyPpi(services, laterNotifies), EFI_SUCCESS);
    // Here the notifications are registered before their PPI exists, the opposite order to the
    // calls above.
    ASSERT_EQ((*services)->InstallPpi(services, &later), EFI_SUCCESS);
    EXPECT_EQ(Take(), std::vector<std::string>{"later callback"})
        << "installing signals callbacks inside the call";
  });
  // Two dispatch notifications are waiting: one due since NotifyPpi found its PPI installed, the
  // other since the install of kLaterPpi.
  foundation.EndDispatch();
  EXPECT_EQ(Take(), (std::vector<std::string>{"installed dispatch", "later dispatch"}))
      << "dispatch notifications run when the module's dispatch ends, in the order they were caused";

  // Another dispatch re-installs the PPI: callbacks run again, dispatch notifications do not.
  fixture.Run([&] {
    // The callback registration from the first dispatch still stands, so it fires without another
    // NotifyPpi.
    ASSERT_EQ((*services)->ReInstallPpi(services, &installed, &reinstalled), EFI_SUCCESS);
    EXPECT_EQ(Take(), std::vector<std::string>{"installed callback"});
  });
  foundation.EndDispatch();
  EXPECT_EQ(Take(), std::vector<std::string>{}) << "a re-installation signals no dispatch notification";
}

TEST(NotificationTiming, APlatformModulesDispatchEndsWithItsOwnCall) {
  test::MachineFixture fixture;
  sim::Foundation& foundation = fixture.Foundation();
  sim::Machine::ActiveScope active(fixture.Machine());
  int value = 0;
  const EFI_PEI_PPI_DESCRIPTOR installed = {EFI_PEI_PPI_DESCRIPTOR_PPI | kEnd, &kInstalledPpi, &value};
  const EFI_PEI_NOTIFY_DESCRIPTOR installedDispatch = {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH | kEnd,
                                                       &kInstalledPpi, Calls::InstalledDispatch};
  Take();
  // The PPI is not installed yet, so nothing is due.
  ASSERT_EQ(foundation.NotifyPpi(&installedDispatch), EFI_SUCCESS);
  EXPECT_EQ(Take(), std::vector<std::string>{});
  // There is no Run and no EndDispatch here, so the dispatch notification has to have run by the
  // time this call returns.
  ASSERT_EQ(foundation.InstallPpi(&installed), EFI_SUCCESS);
  EXPECT_EQ(Take(), std::vector<std::string>{"installed dispatch"});
}

}  // namespace
