// What the CPU emulator library costs on this machine, apart from the image: a turn of a loop of register
// instructions, and of the same loop with a push and a pop. The difference is the library's price of one
// write to memory, which dominates the image engine's boots (docs/engines.md, Speed).
#pragma once

struct EmulatorCosts {
  double registerTurnNs;  // inc, add, dec, jnz
  double storeTurnNs;     // push, pop, add, dec, jnz
};

EmulatorCosts MeasureEmulator();
