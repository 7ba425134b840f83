// A one-shot SHA-256 digest whose hash state is taken from pool memory (the stack of this phase is small).
#pragma once

#include "pi/PiTypes.h"

EFI_STATUS Sha256Digest(const uint8_t* data, uint32_t size, uint8_t* digest);
