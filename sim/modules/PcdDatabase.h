// What other simulated parts of the platform need to know from the configuration database.
// Folder modules/: the other firmware modules of the platform (PPIs and services the pass calls); they
// include the machine, the foundation, the module's PI types, GUIDs and layouts.
#pragma once

#include <string>

namespace sim {

class Machine;

// The platform's TPM device instance as the description names it ("tpm2", "tpm12", "none" or a GUID);
// "none" when the machine has no configuration database.
std::string PlatformTpmInstance(const Machine& machine);

}  // namespace sim
