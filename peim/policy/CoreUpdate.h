// Carries the setup choices into the feature and core power-management blocks.
#pragma once

#include "pi/PiTypes.h"
#include "policy/ProcessorPolicy.h"

EFI_STATUS UpdatePolicyFromSetup(const uint8_t* setupImage, ProcessorPolicy** policy);
