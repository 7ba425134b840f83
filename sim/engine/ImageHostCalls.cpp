// The image's calls into host code and the host structures the foundation hands it (see ImageEngine.h).
#include <fmt/format.h>
#include <unicorn/unicorn.h>

#include <cstring>

#include "engine/ImageEngine.h"
#include "foundation/Foundation.h"

namespace sim {

namespace {

constexpr unsigned kHostArguments = 12;  // more than any service or PPI function of the interfaces takes
constexpr uint32_t kPpiBytes = 64;       // of a host PPI's interface, more than any of the interfaces has

// A word of a host structure whose size the engine does not know (a PPI's interface, read as far as the
// largest one goes): the mapped range is checked beforehand, and the words beyond a smaller structure are
// harmless to read (at worst one more host address is accepted), so the sanitizer is told not to check.
__attribute__((no_sanitize("address"))) uint32_t ScannedWord(const uint8_t* at) {
  uint32_t word = 0;
  __builtin_memcpy(&word, at, sizeof(word));
  return word;
}

// Calls a host function the image called, whatever its parameters: every interface function is EFIAPI,
// the host's own IA32 convention, where the caller pops the arguments, so passing more words than the
// function reads is harmless. The function's own type is not known here, which the undefined-behaviour
// sanitizer's check of indirect calls would report.
#if defined(__clang__)
__attribute__((no_sanitize("function")))
#endif
uint64_t
CallHostFunction(uint32_t address, const uint32_t (&arguments)[kHostArguments]) {
  using HostFunction = uint64_t(EFIAPI*)(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                         uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);
  static_assert(kHostArguments == 12);
  const auto function = reinterpret_cast<HostFunction>(uintptr_t{address});
  return function(arguments[0], arguments[1], arguments[2], arguments[3], arguments[4], arguments[5],
                  arguments[6], arguments[7], arguments[8], arguments[9], arguments[10], arguments[11]);
}

}  // namespace

void ImageEngine::HostCall(uint32_t address) {
  if (!Offered(address)) {
    Fault(fmt::format("the image jumped to {:#x}, host code the foundation did not hand it", address));
    return;
  }
  uint32_t arguments[kHostArguments] = {};
  const uint32_t esp = Register(UC_X86_REG_ESP);
  if (esp - Address(stack_) < stackSize_ - 4 - sizeof(arguments)) {
    std::memcpy(arguments, stack_ + (esp - Address(stack_)) + 4,
                sizeof(arguments));  // the stack is host memory
  } else if (uc_mem_read(uc_, esp + 4, arguments, sizeof(arguments)) != UC_ERR_OK) {
    Fault(fmt::format("the image called {:#x} with its stack at {:#x}, outside mapped memory", address,
                      Register(UC_X86_REG_ESP)));
    return;
  }
  const uint64_t result = CallHostFunction(address, arguments);
  SetRegister(UC_X86_REG_EAX, static_cast<uint32_t>(result));
  SetRegister(UC_X86_REG_EDX, static_cast<uint32_t>(result >> 32));
}

bool ImageEngine::Offered(uint32_t address) {
  if (offered_.count(address) != 0) return true;
  // Collect again: the services table and every PPI of the host's modules that is installed now.
  auto collect = [&](const void* structure, uint32_t bytes) {
    const uint32_t begin = Address(structure);
    if (!host_.Readable(begin, bytes)) return;
    for (uint32_t at = 0; at + 4 <= bytes; at += 4) {
      const uint32_t word = ScannedWord(static_cast<const uint8_t*>(structure) + at);
      // Only the program's code is caught (see the hook on it): no need to ask the kernel about each word.
      if (word - hostText_.begin < hostText_.size) offered_.insert(word);
    }
  };
  Foundation& foundation = machine_->GetFoundation();
  collect(*foundation.Services(), sizeof(EFI_PEI_SERVICES));
  for (size_t i = 0; i < foundation.PpiCount(); ++i) {
    const void* ppi = foundation.PpiAt(i)->Ppi;
    if (ppi != nullptr && !InImage(Address(ppi)) && Address(ppi) - arena_.begin >= arena_.size)
      collect(ppi, kPpiBytes);
  }
  return offered_.count(address) != 0;
}

bool ImageEngine::Handed(uint32_t address) {
  auto inside = [address](const void* structure, uint32_t bytes) {
    return address - Address(structure) < bytes;
  };
  Foundation& foundation = machine_->GetFoundation();
  // The IDT with the services pointer below it, the services table, and every installed PPI's
  // descriptor, GUID and interface (as far as Offered reads one).
  if (address - (foundation.IdtBase() - 4) < 4 + 256 * 8) return true;
  if (inside(*foundation.Services(), sizeof(EFI_PEI_SERVICES))) return true;
  for (size_t i = 0; i < foundation.PpiCount(); ++i) {
    const EFI_PEI_PPI_DESCRIPTOR* descriptor = foundation.PpiAt(i);
    if (inside(descriptor, sizeof(*descriptor)) || inside(descriptor->Guid, sizeof(EFI_GUID)) ||
        (descriptor->Ppi != nullptr && inside(descriptor->Ppi, kPpiBytes)))
      return true;
  }
  return false;
}

}  // namespace sim
