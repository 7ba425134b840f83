// PPIs that other firmware modules install and that this module calls. Only the members the module uses
// are declared; each is reached through the PPI pointer that LocatePpi returns.
#pragma once

#include "pi/PiTypes.h"

#pragma pack(push, 1)

// The platform watchdog. Neither member receives the PPI pointer.
struct WatchdogPpi {
  void(EFIAPI* Arm)(uint32_t Value);
  uint8_t(EFIAPI* GetStatus)();
};
static_assert(sizeof(WatchdogPpi) == 8);
static_assert(offsetof(WatchdogPpi, Arm) == 0);
static_assert(offsetof(WatchdogPpi, GetStatus) == 4);

struct PlatformResetPpi {
  void(EFIAPI* Reset)(PlatformResetPpi* This, uint32_t ResetType);
};
static_assert(sizeof(PlatformResetPpi) == 4);
static_assert(offsetof(PlatformResetPpi, Reset) == 0);

// The management controller's mailbox: one request/reply exchange over a shared buffer.
struct ManagementMailboxPpi {
  // The formatter breaks each member between its name and its parameter list: kept as written.
  // clang-format off
  EFI_STATUS(EFIAPI* SendAndReceive)(uint32_t DeviceIndex, void* Message, uint32_t MessageLength,
                                     uint32_t* ReplyLength, uint32_t HostAddress, uint32_t TargetAddress);
  // clang-format on
};
static_assert(sizeof(ManagementMailboxPpi) == 4);
static_assert(offsetof(ManagementMailboxPpi, SendAndReceive) == 0);

struct Tpm2SubmitCommandPpi {
  // The formatter breaks each member between its name and its parameter list: kept as written.
  // clang-format off
  EFI_STATUS(EFIAPI* SubmitCommand)(EFI_PEI_SERVICES_PTR PeiServices, Tpm2SubmitCommandPpi* This,
                                    const uint8_t* Command, uint32_t CommandLength, uint8_t* Response,
                                    uint32_t* ResponseLength);
  // clang-format on
};
static_assert(sizeof(Tpm2SubmitCommandPpi) == 4);
static_assert(offsetof(Tpm2SubmitCommandPpi, SubmitCommand) == 0);

#pragma pack(pop)
