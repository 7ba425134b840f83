// The image's spins on the time-stamp counter, ended in one step (see ImageEngine.h and CodeScan.h).
#include <unicorn/unicorn.h>

#include "engine/ImageEngine.h"

namespace sim {

void ImageEngine::OnAfterCounterRead(uc_struct*, uint64_t, uint32_t, void* self) {
  auto* engine = static_cast<ImageEngine*>(self);
  if (!engine->counterPending_) return;
  engine->counterPending_ = false;
  engine->SetRegister(UC_X86_REG_EAX, static_cast<uint32_t>(engine->counterRead_));
  engine->SetRegister(UC_X86_REG_EDX, static_cast<uint32_t>(engine->counterRead_ >> 32));
}

void ImageEngine::OnSpinExit(uc_struct*, uint64_t, uint32_t, void* self) {
  auto* engine = static_cast<ImageEngine*>(self);
  if (!engine->speculating_) return;
  engine->exited_ = true;
  uc_emu_stop(engine->uc_);
}

bool ImageEngine::SpinGoesOn(uint32_t rdtsc, uint8_t size, uint32_t pause, uint64_t counter) {
  uc_context_restore(uc_, spinContext_);
  SetRegister(UC_X86_REG_EAX, static_cast<uint32_t>(counter));
  SetRegister(UC_X86_REG_EDX, static_cast<uint32_t>(counter >> 32));
  speculating_ = true;
  exited_ = false;
  pausedAt_ = 0;
  // The trial ends at the pause (the spin goes on) or at a branch out of it, whose hooks stop it.
  const uc_err error = uc_emu_start(uc_, rdtsc + size, sentinel_, 0, 0);
  speculating_ = false;
  return error == UC_ERR_OK && !exited_ && pausedAt_ == pause;
}

// The spin goes on while the counter is at most a bound the code keeps in two registers. Which two is found
// by trying the check (register instructions only, up to the pause or a branch out) on trial values: the
// bound B is the one on which it goes on, and on B + 1 not. The spin then ends as the host build's facade
// ends it, at the first turn whose read is above B, with that read's value.
bool ImageEngine::EndSpin(uint32_t address, uint8_t size) {
  if (speculating_) return false;
  const auto found = spins_.find(address);
  if (found == spins_.end()) return false;
  Spin& spin = found->second;
  static constexpr int kBoundRegisters[] = {UC_X86_REG_EBX, UC_X86_REG_ECX, UC_X86_REG_ESI, UC_X86_REG_EDI,
                                            UC_X86_REG_EBP};
  uint32_t values[5];
  for (int i = 0; i < 5; ++i) values[i] = Register(kBoundRegisters[i]);
  const bool trial = spin.boundLow < 0;
  if (trial) uc_context_save(uc_, spinContext_);
  auto bounds = [&](int low, int high) {
    const uint64_t bound = uint64_t{values[high]} << 32 | values[low];
    return bound != UINT64_MAX && SpinGoesOn(address, size, spin.pause, bound) &&
           !SpinGoesOn(address, size, spin.pause, bound + 1);
  };
  // The registers found once hold the bound ever after (the code does not change): no trial is needed, and
  // a spin that goes on after its end would show at its pause (see Trapped).
  bool known = spin.boundLow >= 0;
  for (int low = 0; low < 5 && !known; ++low) {
    for (int high = 0; high < 5 && !known; ++high) {
      if (low != high && bounds(low, high)) {
        spin.boundLow = low;
        spin.boundHigh = high;
        known = true;
      }
    }
  }
  if (trial) uc_context_restore(uc_, spinContext_);
  if (!known) return false;
  machine_->SpinUntilTscAbove(uint64_t{values[spin.boundHigh]} << 32 | values[spin.boundLow]);
  const uint64_t counter = machine_->Tsc();
  SetRegister(UC_X86_REG_EAX, static_cast<uint32_t>(counter));
  SetRegister(UC_X86_REG_EDX, static_cast<uint32_t>(counter >> 32));
  SetRegister(UC_X86_REG_EIP, address + size);
  endedSpin_ = spin.pause;
  return true;
}

}  // namespace sim
