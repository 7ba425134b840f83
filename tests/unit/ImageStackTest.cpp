// The stack bound read from an image's own code, on small images assembled here byte by byte.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "ImageStack.h"

namespace {

constexpr uint32_t kText = 0x200;

// A PE32 image that runs in place: headers, .text at 0x200 holding `code`, and a .reloc section with one
// HIGHLOW relocation for each code offset in `pointerSites` (the 32-bit value there is an address).
std::vector<uint8_t> ImageOf(const std::vector<uint8_t>& code,
                             const std::vector<uint32_t>& pointerSites = {}) {
  const uint32_t textSize = static_cast<uint32_t>(code.size());
  const uint32_t relocAddress = (kText + textSize + 0x1F) & ~0x1Fu;
  std::vector<uint8_t> reloc;
  if (!pointerSites.empty()) {
    const uint32_t blockSize = 8 + 2 * static_cast<uint32_t>(pointerSites.size() + pointerSites.size() % 2);
    for (uint32_t value : {kText & ~0xFFFu, blockSize})
      for (int i = 0; i < 4; ++i) reloc.push_back(static_cast<uint8_t>(value >> (8 * i)));
    for (uint32_t site : pointerSites) {
      const uint32_t entry = 3u << 12 | ((kText + site) & 0xFFF);
      reloc.push_back(static_cast<uint8_t>(entry));
      reloc.push_back(static_cast<uint8_t>(entry >> 8));
    }
    if (pointerSites.size() % 2) reloc.insert(reloc.end(), {0, 0});
  }
  const uint32_t relocSize = std::max<uint32_t>(static_cast<uint32_t>(reloc.size()), 0x20);
  std::vector<uint8_t> image(relocAddress + relocSize, 0);
  auto put16 = [&](size_t at, uint32_t v) {
    image[at] = static_cast<uint8_t>(v), image[at + 1] = static_cast<uint8_t>(v >> 8);
  };
  auto put32 = [&](size_t at, uint32_t v) { put16(at, v & 0xFFFF), put16(at + 2, v >> 16); };
  image[0] = 'M', image[1] = 'Z';
  const uint32_t pe = 0x40;
  put32(0x3C, pe);
  std::memcpy(&image[pe], "PE\0\0", 4);
  put16(pe + 4, 0x14C);
  put16(pe + 6, 2);
  put16(pe + 20, 0xE0);
  const size_t optional = pe + 24;
  put16(optional, 0x10B);
  put32(optional + 16, kText);  // entry point: the first routine
  put32(optional + 20, kText);
  put32(optional + 32, 0x20);
  put32(optional + 36, 0x20);
  put32(optional + 56, static_cast<uint32_t>(image.size()));
  put32(optional + 60, kText);
  put16(optional + 68, 11);
  put32(optional + 92, 16);
  put32(optional + 96 + 5 * 8, pointerSites.empty() ? 0 : relocAddress);
  put32(optional + 100 + 5 * 8, static_cast<uint32_t>(reloc.size()));
  const size_t table = optional + 0xE0;
  const struct {
    const char* name;
    uint32_t address, size, characteristics;
  } sections[] = {{".text", kText, textSize, 0x60000020}, {".reloc", relocAddress, relocSize, 0x42000040}};
  for (size_t i = 0; i < 2; ++i) {
    std::memcpy(&image[table + 40 * i], sections[i].name, std::strlen(sections[i].name));
    put32(table + 40 * i + 8, sections[i].size);
    put32(table + 40 * i + 12, sections[i].address);
    put32(table + 40 * i + 16, (sections[i].size + 0x1F) & ~0x1Fu);
    put32(table + 40 * i + 20, sections[i].address);
    put32(table + 40 * i + 36, sections[i].characteristics);
  }
  std::copy(code.begin(), code.end(), image.begin() + kText);
  std::copy(reloc.begin(), reloc.end(), image.begin() + relocAddress);
  return image;
}

// A direct call from `from` (the call's offset in .text) to `to`.
void CallAt(std::vector<uint8_t>& code, uint32_t from, uint32_t to, uint8_t opcode = 0xE8) {
  const uint32_t relative = to - (from + 5);
  code[from] = opcode;
  for (int i = 0; i < 4; ++i) code[from + 1 + i] = static_cast<uint8_t>(relative >> (8 * i));
}

}  // namespace

// Pushes, a frame, a direct call, a call through a pointer and the returns: each counts once, the deepest
// path names every routine with its share.
TEST(ImageStack, FollowsFramesAndCallsOfTheCode) {
  std::vector<uint8_t> code = {
      // 0x00 entry: push ebp; sub esp,0x20; call 0x10; add esp,0x20; pop ebp; ret
      0x55, 0x83, 0xEC, 0x20, 0, 0, 0, 0, 0, 0x83, 0xC4, 0x20, 0x5D, 0xC3, 0x90, 0x90,
      // 0x10: push esi; push 1; call [eax]; pop ecx; pop esi; ret
      0x56, 0x6A, 0x01, 0xFF, 0x10, 0x59, 0x5E, 0xC3};
  CallAt(code, 4, 0x10);
  const pe_image::Image image = pe_image::Image::Parse(ImageOf(code));
  peisim::ImageStack stack(image, {{kText, "Entry"}, {kText + 0x10, "Helper"}});
  ASSERT_EQ(stack.Roots(), std::vector<uint32_t>{kText});
  const peisim::StackPath path = stack.Deepest(kText);
  // 4 (return address) + 4 + 0x20 in the entry; 4 + 4 + 4 in the helper, and the 4 its indirect call pushes.
  EXPECT_EQ(path.totalBytes, 40u + 16u);
  EXPECT_TRUE(path.bounded);
  ASSERT_EQ(path.frames.size(), 2u);
  EXPECT_EQ(path.frames[0].name, "Entry");
  EXPECT_EQ(path.frames[0].bytes, 40u);
  EXPECT_EQ(path.frames[1].name, "Helper");
  EXPECT_EQ(path.frames[1].bytes, 16u);
  EXPECT_NE(path.frames[1].note.find("call through a pointer"), std::string::npos);
  ASSERT_EQ(stack.IndirectCalls().size(), 1u);
  EXPECT_EQ(stack.IndirectCalls()[0].routine, "Helper");
  EXPECT_EQ(stack.IndirectCalls()[0].address, kText + 0x13);
}

// What the walk cannot bound names the routine and the reason: a frame sized by a register, recursion, a
// stack pointer loaded from elsewhere, a branch that leaves the code.
TEST(ImageStack, WhatHasNoBoundNamesTheRoutineAndTheReason) {
  struct Case {
    const char* what;
    std::vector<uint8_t> code;
    const char* reason;
  };
  std::vector<uint8_t> recursion = {0x90, 0, 0, 0, 0, 0, 0xC3};
  CallAt(recursion, 1, 0);
  const Case cases[] = {
      {"sub esp, eax", {0x29, 0xC4, 0xC3}, "moves by a register's value"},
      {"recursion", recursion, "recursion through Routine"},
      {"mov esp, [eax]", {0x8B, 0x20, 0xC3}, "the stack pointer is loaded"},
      {"jmp past the end", {0xEB, 0x40}, "a path leaves the code"},
      {"pop past the return address", {0x58, 0x58, 0xC3}, "rises above the return address"},
      {"two depths at one join", {0x74, 0x01, 0x50, 0x58, 0xC3}, "bytes on one path and"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const pe_image::Image image = pe_image::Image::Parse(ImageOf(c.code));
    peisim::ImageStack stack(image, {{kText, "Routine"}});
    const peisim::StackPath path = stack.Deepest(kText);
    EXPECT_FALSE(path.bounded);
    EXPECT_EQ(path.unboundedAt, "Routine");
    EXPECT_NE(path.unboundedReason.find(c.reason), std::string::npos) << path.unboundedReason;
  }
}

// Every address the image holds for a call is a way in; one the code itself takes is a callback that the
// module's own calls through pointers may reach, and so counts at each of them.
TEST(ImageStack, AddressTakenRoutinesAreRootsAndCallbacksCountAtIndirectCalls) {
  std::vector<uint8_t> code = {
      // 0x00 entry: push imm32 (the callback's address); call [esp]; pop ecx; ret
      0x68, 0, 0, 0, 0, 0xFF, 0x14, 0x24, 0x59, 0xC3, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90,
      // 0x10 callback: sub esp,0x40; add esp,0x40; ret
      0x83, 0xEC, 0x40, 0x83, 0xC4, 0x40, 0xC3};
  const uint32_t callback = kText + 0x10;
  for (int i = 0; i < 4; ++i) code[1 + i] = static_cast<uint8_t>(callback >> (8 * i));
  const pe_image::Image image = pe_image::Image::Parse(ImageOf(code, {1}));
  peisim::ImageStack stack(image, {});
  EXPECT_EQ(stack.Roots(), (std::vector<uint32_t>{kText, callback}));
  EXPECT_EQ(stack.Name(callback), "routine at 0x210");
  EXPECT_EQ(stack.Deepest(callback).totalBytes, 4u + 0x40);
  // 4 + 4 pushed, then the callback's 0x44 through the call.
  EXPECT_EQ(stack.Deepest(kText).totalBytes, 8u + 0x44);
}

// Routine names come from either linker's map: binutils' sections with the address on the next line or the
// same one, and lld's one-line form; C++ names without their parameters.
TEST(ImageStack, NamesComeFromEitherLinkersMap) {
  const auto path = std::filesystem::temp_directory_path() / "image-stack-test.map";
  {
    std::ofstream map(path);
    map << " .text$PolicyModuleEntry\n                0x0000026c       0x24 ltrans0.ltrans.o\n"
           " .text$_Z10EcReadDataPh 0x00000300 0x34 ltrans0.ltrans.o\n"
           "000002c7 00000019     1         x.lto.obj:(.text$_ZN12_GLOBAL__N_17PcdByteEj)\n"
           "000002e0 00000019     1         x.lto.obj:(.text$_Z11ReadBoardIdPhS_.constprop.0)\n";
  }
  const auto names = peisim::RoutineNamesFromMap(path);
  std::filesystem::remove(path);
  EXPECT_EQ(names, (std::map<uint32_t, std::string>{{0x26C, "PolicyModuleEntry"},
                                                    {0x2C7, "{anonymous}::PcdByte"},
                                                    {0x2E0, "ReadBoardId"},
                                                    {0x300, "EcReadData"}}));
  EXPECT_TRUE(peisim::RoutineNamesFromMap("/nonexistent/image.map").empty());
}

// A frame realigned for 8- or 16-byte data (clang's prologue with a frame pointer): the mask may drop the
// stack pointer by the alignment less 4 bytes, and the epilogue returns to the frame pointer's offset.
TEST(ImageStack, RealignedFramesCountTheirWorstPadding) {
  const std::vector<uint8_t> code = {0x55,              // push ebp                      8
                                     0x89, 0xE5,        // mov ebp, esp                  frame at 8
                                     0x83, 0xE4, 0xF0,  // and esp, -16                  up to 8 + 12
                                     0x83, 0xEC, 0x20,  // sub esp, 0x20                 52
                                     0x8D, 0x65, 0x00,  // lea esp, [ebp+0]              8
                                     0x5D,              // pop ebp                       4
                                     0xC3};
  const pe_image::Image image = pe_image::Image::Parse(ImageOf(code));
  peisim::ImageStack stack(image, {});
  const peisim::StackPath path = stack.Deepest(kText);
  EXPECT_TRUE(path.bounded) << path.unboundedReason;
  EXPECT_EQ(path.totalBytes, 52u);
}
