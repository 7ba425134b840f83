/*
 * Turns code addresses and symbols of the running program into readable function names, and tells
 * which functions call the instrumentation's entry hook. ReadSymbols parses the executable's
 * 32-bit ELF symbol table on first use, and ProgramSymbols keeps the sorted result for the rest of
 * the run. FunctionName searches that list by address, while HostBuildRecords scans the code of
 * the listed functions and keeps the matching names in a set of its own. Addresses are compared
 * without a load offset, so the program must run at the address it was linked for.
 */
#include "reports/FunctionTrace.h"

#include <cxxabi.h>
#include <elf.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

// The entry hook of the host build's instrumentation (machine/FunctionRecorder.cpp).
extern "C" void __cyg_profile_func_enter(void* function, void* callSite);

namespace sim {

namespace {

struct Symbol {
  uint32_t address;
  uint32_t size;
  std::string name;
};

// The function symbols of the running program, read from its ELF symbol table (which, unlike the dynamic
// one, holds the functions of anonymous namespaces too), sorted by address.
std::vector<Symbol> ReadSymbols() {
  std::vector<Symbol> symbols;
  std::ifstream stream("/proc/self/exe", std::ios::binary);
  const std::string image((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
  // The size test comes first because the later ones read header bytes. A file that could not be
  // opened gives an empty image and ends here, with no symbols.
  if (image.size() < sizeof(Elf32_Ehdr) || std::memcmp(image.data(), ELFMAG, SELFMAG) != 0 ||
      image[EI_CLASS] != ELFCLASS32) {
    return symbols;
  }
  Elf32_Ehdr header;
  std::memcpy(&header, image.data(), sizeof header);
  // The sums are 64-bit so that large 32-bit offsets cannot wrap past the bounds tests; both the
  // section header and its contents must lie inside the image.
  auto section = [&](uint32_t index, Elf32_Shdr& out) {
    const uint64_t at = header.e_shoff + static_cast<uint64_t>(index) * sizeof(Elf32_Shdr);
    if (index >= header.e_shnum || at + sizeof(Elf32_Shdr) > image.size()) return false;
    std::memcpy(&out, image.data() + at, sizeof out);
    return static_cast<uint64_t>(out.sh_offset) + out.sh_size <= image.size();
  };
  for (uint32_t index = 0; index < header.e_shnum; ++index) {
    Elf32_Shdr table, strings;
    // The sh_link of a symbol table is the index of the string table that holds its names.
    if (!section(index, table) || table.sh_type != SHT_SYMTAB || !section(table.sh_link, strings)) continue;
    for (uint32_t at = 0; at + sizeof(Elf32_Sym) <= table.sh_size; at += sizeof(Elf32_Sym)) {
      Elf32_Sym symbol;
      std::memcpy(&symbol, image.data() + table.sh_offset + at, sizeof symbol);
      if (ELF32_ST_TYPE(symbol.st_info) != STT_FUNC || symbol.st_value == 0 ||
          symbol.st_name >= strings.sh_size) {
        continue;
      }
      const char* name = image.data() + strings.sh_offset + symbol.st_name;
      const size_t length = strnlen(name, strings.sh_size - symbol.st_name);
      symbols.push_back({symbol.st_value, symbol.st_size, Demangle(std::string(name, length))});
    }
  }
  // The binary search in FunctionName depends on this order.
  std::sort(symbols.begin(), symbols.end(),
            [](const Symbol& a, const Symbol& b) { return a.address < b.address; });
  return symbols;
}

}  // namespace

std::string Demangle(const std::string& symbol) {
  int status = 0;
  // __cxa_demangle allocates its result with malloc, so free has to release it.
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status), &std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : symbol;
}

namespace {

const std::vector<Symbol>& ProgramSymbols() {
  static std::once_flag once;
  static std::vector<Symbol> symbols;
  std::call_once(once, [] { symbols = ReadSymbols(); });
  return symbols;
}

// Whether the code of `symbol` calls the entry hook: a direct call (E8 and a 32-bit displacement) landing
// on it. Compiled code holds those bytes by chance too seldom to matter for a choice of what to show.
bool CallsEntryHook(const Symbol& symbol) {
  const auto hook = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&__cyg_profile_func_enter));
  const auto* code = reinterpret_cast<const uint8_t*>(uintptr_t{symbol.address});
  for (uint32_t at = 0; at + 5 <= symbol.size; ++at) {
    if (code[at] != 0xE8) continue;
    uint32_t displacement = 0;
    std::memcpy(&displacement, code + at + 1, 4);
    // The displacement counts from the next instruction, and 32-bit wrap-around covers backward
    // calls: 0x1000 + 0x10 + 5 + 0xFFFFF0EB gives 0x100.
    if (symbol.address + at + 5 + displacement == hook) return true;
  }
  return false;
}

std::string WithoutClone(const std::string& name) {
  return name.substr(0, name.find(" [clone "));
}

}  // namespace

std::string TimelineName(const std::string& demangled) {
  return WithoutClone(demangled);
}

bool HostBuildRecords(const std::string& name) {
  static std::once_flag once;
  static std::set<std::string> recorded;
  std::call_once(once, [] {
    for (const Symbol& symbol : ProgramSymbols()) {
      // One recording copy is enough to list the function, since its clones share this name.
      if (CallsEntryHook(symbol)) recorded.insert(WithoutClone(symbol.name));
    }
  });
  return recorded.count(WithoutClone(name)) != 0;
}

std::string FunctionName(const void* address) {
  const std::vector<Symbol>& symbols = ProgramSymbols();
  const auto value = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(address));
  // Finds the first symbol above the address, so the one before it is the only candidate.
  auto it = std::upper_bound(symbols.begin(), symbols.end(), value,
                             [](uint32_t wanted, const Symbol& symbol) { return wanted < symbol.address; });
  if (it != symbols.begin()) {
    --it;
    // With a symbol at 0x1000 of size 0x20, 0x101F gets its name and 0x1020 comes out as hex. The
    // equality test lets a symbol of size 0 still match its own address.
    if (value == it->address || value - it->address < it->size) return it->name;
  }
  return fmt::format("{:#x}", value);
}

}  // namespace sim
