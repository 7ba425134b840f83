// The last writer of the policy: feature and power-management bits from a second read of Setup.
#pragma once

#include "policy/ProcessorPolicy.h"

void LatePowerPolicyUpdate(ProcessorPolicy* policy);
