#include "EmulatorProbe.h"

#include <unicorn/unicorn.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace {

constexpr uint64_t kCode = 0x100000;
constexpr uint64_t kStack = 0x200000;
constexpr uint32_t kTurns = 2'000'000;

// Runs `body` (ending in `dec ecx; jnz body`) kTurns times after `mov ecx, kTurns; mov esp, stack top`.
double NsPerTurn(const std::vector<uint8_t>& body) {
  uc_engine* uc = nullptr;
  if (uc_open(UC_ARCH_X86, UC_MODE_32, &uc) != UC_ERR_OK) throw std::runtime_error("no CPU emulator");
  std::vector<uint8_t> code = {0xB9, 0, 0, 0, 0, 0xBC, 0x00, 0x10, 0x20, 0x00};  // mov ecx, n; mov esp, top
  std::memcpy(&code[1], &kTurns, 4);
  const auto loop = static_cast<int>(code.size());
  code.insert(code.end(), body.begin(), body.end());
  code.push_back(0x49);  // dec ecx
  code.push_back(0x75);  // jnz loop
  code.push_back(static_cast<uint8_t>(loop - static_cast<int>(code.size()) - 1));
  code.push_back(0xF4);  // hlt, where the run ends
  uc_mem_map(uc, kCode, 0x1000, UC_PROT_ALL);
  uc_mem_map(uc, kStack, 0x1000, UC_PROT_READ | UC_PROT_WRITE);
  uc_mem_write(uc, kCode, code.data(), code.size());
  const uint64_t end = kCode + code.size() - 1;
  uc_emu_start(uc, kCode, end, 0, 0);  // translated once
  const auto start = std::chrono::steady_clock::now();
  uc_emu_start(uc, kCode, end, 0, 0);
  const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
  uc_close(uc);
  return took.count() / kTurns;
}

}  // namespace

EmulatorCosts MeasureEmulator() {
  return {NsPerTurn({0x40, 0x01, 0xC3}),         // inc eax; add ebx, eax
          NsPerTurn({0x50, 0x5B, 0x01, 0xC3})};  // push eax; pop ebx; add ebx, eax
}
