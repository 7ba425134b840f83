// Power limits, level records, ratio list, ratio limits and per-domain regulator values from setup.
#pragma once

#include <cstdint>

#include "policy/ProcessorPolicy.h"

void UpdatePowerPolicyFromSetup(ProcessorPolicy* policy, const uint8_t* setupImage);
