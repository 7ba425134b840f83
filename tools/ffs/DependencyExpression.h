// The PEI dependency expression of a firmware file, written as text and compiled to the postfix opcodes
// a PEI dispatcher evaluates before it calls a module's entry point.
#pragma once

#include <string_view>

#include "FirmwareFile.h"

namespace fwfile {

// Opcodes of a PEI dependency expression (BEFORE, AFTER and SOR belong to other phases).
constexpr uint8_t kDependencyPush = 0x02;  // followed by the 16 bytes of a PPI GUID
constexpr uint8_t kDependencyAnd = 0x03;
constexpr uint8_t kDependencyOr = 0x04;
constexpr uint8_t kDependencyNot = 0x05;
constexpr uint8_t kDependencyFalse = 0x07;

// What the module's file asks for by default: the PPIs without which its pass cannot publish a sound policy
// (docs/firmware-file.md gives the reasons).
constexpr std::string_view kDefaultDependency = "policy AND variable AND pcd";

// The PPIs the expression may name instead of writing their GUIDs.
struct NamedPpi {
  std::string_view name;
  Guid guid;
};
// The processor policy PPI, the read-only variable PPI and the PCD PPI, the three the pass locates.
inline constexpr NamedPpi kNamedPpis[] = {
    // F8D5438E-26E1-481D-B63C-30D6EFF4A420
    {"policy",
     {{0x8E, 0x43, 0xD5, 0xF8, 0xE1, 0x26, 0x1D, 0x48, 0xB6, 0x3C, 0x30, 0xD6, 0xEF, 0xF4, 0xA4, 0x20}}},
    // 2AB86EF5-ECB5-4134-B556-3854CA1FE1B4
    {"variable",
     {{0xF5, 0x6E, 0xB8, 0x2A, 0xB5, 0xEC, 0x34, 0x41, 0xB5, 0x56, 0x38, 0x54, 0xCA, 0x1F, 0xE1, 0xB4}}},
    // 06E81C58-4AD7-44BC-8390-F10265F72480
    {"pcd",
     {{0x58, 0x1C, 0xE8, 0x06, 0xD7, 0x4A, 0xBC, 0x44, 0x83, 0x90, 0xF1, 0x02, 0x65, 0xF7, 0x24, 0x80}}},
};

// Compiles `text` into the body of a PEI dependency section, END included. The text is GUIDs, the names of
// kNamedPpis, TRUE, FALSE, NOT, AND, OR (any case; NOT binds tightest, then AND, then OR) and parentheses.
// Throws FormatError with one line saying what is wrong and where.
Bytes CompileDependency(std::string_view text);

}  // namespace fwfile
