// What other parts of the simulator may do to the TPM 2.0 command-submission PPI besides calling it: make it
// answer with a given status, or report a response length of its choosing (a broken transport).
#pragma once

#include <cstdint>
#include <optional>

#include "pi/PiTypes.h"

namespace sim {

class Tpm2SubmitControl {
 public:
  virtual ~Tpm2SubmitControl() = default;
  // An error status is returned at once without sending, as the `status` key does.
  virtual void SetStatus(EFI_STATUS status) = 0;
  // After a successful call the caller's length is set to this value, whatever was copied (never more
  // than the caller's room is copied).
  virtual void SetReportedLength(std::optional<uint32_t> length) = 0;
};

}  // namespace sim
