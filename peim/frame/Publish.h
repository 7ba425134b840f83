// Publishes the completed processor policy again under its PPI GUID.
#pragma once

#include "pi/PiTypes.h"
#include "policy/ProcessorPolicy.h"

EFI_STATUS PublishProcessorPolicy(ProcessorPolicy* policy);
