// The flash-update guard tables inside FlashGuardBlock.
#pragma once

#include <cstdint>

#include "policy/ProcessorPolicy.h"

void FillGuardDefaults(FlashGuardBlock* block, const uint8_t* platformIdText);
void FillGuardFromSetup(FlashGuardBlock* block, const uint8_t* setupImage, uint8_t policyFlags);
