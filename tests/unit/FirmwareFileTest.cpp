#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "DependencyExpression.h"
#include "FirmwareFile.h"

namespace {

const fwfile::Bytes kDefaultDependency = fwfile::CompileDependency(fwfile::kDefaultDependency);

// The smallest bytes that read as a PE32 image with the given section alignment and no sections, padded to
// `size`.
fwfile::Bytes FakeImage(uint32_t sectionAlignment, size_t size) {
  fwfile::Bytes image(std::max<size_t>(size, 0x140), 0xCC);
  image[0] = 'M';
  image[1] = 'Z';
  const uint32_t pe = 0x40;
  std::memcpy(&image[0x3C], &pe, 4);
  std::memcpy(&image[pe], "PE\0\0", 4);
  const uint16_t noSections = 0, optionalHeaderSize = 0xE0, magic = 0x10B;
  std::memcpy(&image[pe + 6], &noSections, 2);
  std::memcpy(&image[pe + 20], &optionalHeaderSize, 2);
  std::memcpy(&image[pe + 24], &magic, 2);
  std::memcpy(&image[pe + 24 + 32], &sectionAlignment, 4);
  const uint32_t noDirectories = 0;
  std::memcpy(&image[pe + 24 + 92], &noDirectories, 4);
  return image;
}

const fwfile::FileHeader& HeaderOf(const fwfile::Bytes& bytes, size_t offset = 0) {
  return *reinterpret_cast<const fwfile::FileHeader*>(bytes.data() + offset);
}

// Offset of the PE32 image within the file data, found by walking the sections as a foundation does.
size_t ImageOffsetInData(const fwfile::Bytes& file) {
  size_t offset = sizeof(fwfile::FileHeader);
  while (offset + 4 <= file.size()) {
    const auto& section = *reinterpret_cast<const fwfile::SectionHeader*>(&file[offset]);
    if (section.Type == fwfile::kSectionPe32) return offset + 4 - sizeof(fwfile::FileHeader);
    const size_t size = section.Size[0] | section.Size[1] << 8 | section.Size[2] << 16;
    offset = (offset + size + 3) & ~size_t{3};
  }
  ADD_FAILURE() << "no PE32 section";
  return 0;
}

}  // namespace

// The image runs in place, so its first byte must sit at its section alignment once the file data is at the
// alignment the header states, whatever the image's size and alignment.
TEST(FirmwareFile, ImageLandsOnItsSectionAlignmentInFileAndVolume) {
  struct Case {
    uint32_t sectionAlignment;
    size_t imageSize;
  };
  // The dependency section in front of the image is as long as its expression: the raw section's gap
  // follows it.
  for (const auto& dependency : {kDefaultDependency, fwfile::CompileDependency("TRUE")})
    for (const Case c : {Case{0x20, 4000}, Case{0x20, 4001}, Case{0x40, 0x1234}, Case{0x10, 333},
                         Case{0x1000, 8192}, Case{4, 100}}) {
      SCOPED_TRACE(testing::Message() << "alignment " << c.sectionAlignment << " size " << c.imageSize
                                      << " dependency of " << dependency.size() << " bytes");
      const fwfile::Bytes image = FakeImage(c.sectionAlignment, c.imageSize);
      const fwfile::Bytes file =
          fwfile::BuildPeimFile({fwfile::Guid::Parse("874F3D6C-648F-4A33-AE66-2BE3B3A6C8C9"), image,
                                 "ProcessorPolicyPeim", dependency});
      const size_t imageOffset = ImageOffsetInData(file);
      EXPECT_EQ(imageOffset % c.sectionAlignment, 0u);
      EXPECT_EQ(0, std::memcmp(&file[sizeof(fwfile::FileHeader) + imageOffset], image.data(), image.size()));
      const uint32_t stated = fwfile::FileDataAlignment(c.sectionAlignment).second;
      EXPECT_GE(stated, c.sectionAlignment);
      EXPECT_EQ((HeaderOf(file).Attributes >> fwfile::kFileAlignmentShift) & 7,
                fwfile::FileDataAlignment(c.sectionAlignment).first);

      // In the volume, the file data lands on the stated alignment, and the volume states at least as much.
      const fwfile::Bytes volume = fwfile::BuildVolume({file}, 0x1000);
      const auto found = std::search(volume.begin(), volume.end(), file.begin(), file.begin() + 16);
      ASSERT_NE(found, volume.end());
      const size_t fileOffset = found - volume.begin();
      EXPECT_EQ((fileOffset + sizeof(fwfile::FileHeader)) % std::max<uint32_t>(8, stated), 0u);
      const auto& header = *reinterpret_cast<const fwfile::VolumeHeader*>(volume.data());
      EXPECT_GE(1u << ((header.Attributes >> fwfile::kVolumeAlignmentShift) & 0x1F), stated);
      EXPECT_EQ(volume.size() % 0x1000, 0u);
    }
}

TEST(FirmwareFile, ChecksumsHoldAndStateIsInvertedInAVolumeOfErasedOnes) {
  const fwfile::Bytes file =
      fwfile::BuildPeimFile({fwfile::Guid::Parse("874F3D6C-648F-4A33-AE66-2BE3B3A6C8C9"),
                             FakeImage(0x20, 3000), "ProcessorPolicyPeim", kDefaultDependency});
  fwfile::FileHeader header = HeaderOf(file);
  EXPECT_EQ(header.State, fwfile::kStateComplete);
  EXPECT_EQ(
      (fwfile::Sum8(file.data() + sizeof header, file.size() - sizeof header) + header.DataChecksum) & 0xFF,
      0);
  header.State = 0;
  header.DataChecksum = 0;
  EXPECT_EQ(fwfile::Sum8(reinterpret_cast<const uint8_t*>(&header), sizeof header), 0);

  const fwfile::Bytes volume = fwfile::BuildVolume({file}, 0x1000);
  const auto& volumeHeader = *reinterpret_cast<const fwfile::VolumeHeader*>(volume.data());
  EXPECT_EQ(fwfile::Sum16(volume.data(), volumeHeader.HeaderLength), 0);
  EXPECT_EQ(volumeHeader.Length, volume.size());
  EXPECT_NE(volumeHeader.Attributes & fwfile::kVolumeErasePolarity, 0u);
  const auto found = std::search(volume.begin(), volume.end(), file.begin(), file.begin() + 16);
  ASSERT_NE(found, volume.end());
  EXPECT_EQ(found[offsetof(fwfile::FileHeader, State)], static_cast<uint8_t>(~fwfile::kStateComplete));
  EXPECT_EQ(volume.back(), 0xFF);  // free space reads as erased
}

// Free space after the last file is none or room for a file header: erased bytes too few for a header
// would read as a file of invalid size, so the volume takes one block more.
TEST(FirmwareFile, VolumeFreeSpaceIsNoneOrRoomForAFileHeader) {
  const auto guid = fwfile::Guid::Parse("874F3D6C-648F-4A33-AE66-2BE3B3A6C8C9");
  for (size_t imageSize = 2000; imageSize < 4200; imageSize += 4) {
    const fwfile::Bytes file =
        fwfile::BuildPeimFile({guid, FakeImage(0x20, imageSize), "P", kDefaultDependency});
    const fwfile::Bytes volume = fwfile::BuildVolume({file}, 0x1000);
    const size_t start =
        std::search(volume.begin(), volume.end(), file.begin(), file.begin() + 16) - volume.begin();
    const size_t free = volume.size() - (start + file.size() + 7) / 8 * 8;
    EXPECT_TRUE(free == 0 || free >= sizeof(fwfile::FileHeader))
        << imageSize << ": " << free << " bytes free";
    EXPECT_EQ(volume.size() % 0x1000, 0u);
  }
}

TEST(FirmwareFile, GuidTextIsStoredWithItsFirstThreeFieldsLittleEndian) {
  const fwfile::Guid guid = fwfile::Guid::Parse("874f3d6c-648F-4A33-AE66-2BE3B3A6C8C9");
  const uint8_t expected[16] = {0x6C, 0x3D, 0x4F, 0x87, 0x8F, 0x64, 0x33, 0x4A,
                                0xAE, 0x66, 0x2B, 0xE3, 0xB3, 0xA6, 0xC8, 0xC9};
  EXPECT_EQ(0, std::memcmp(guid.bytes, expected, 16));
  EXPECT_EQ(guid.ToString(), "874F3D6C-648F-4A33-AE66-2BE3B3A6C8C9");
  for (const char* bad : {"", "874F3D6C648F4A33AE662BE3B3A6C8C9", "874F3D6C-648F-4A33-AE66-2BE3B3A6C8C",
                          "874F3D6C-648F-4A33-AE66-2BE3B3A6C8CG", "874F3D6C-648F-4A33-AE66_2BE3B3A6C8C9",
                          "874F3D6C-648F-4A33-AE66-2BE3B3A6C8C90"}) {
    EXPECT_THROW(fwfile::Guid::Parse(bad), fwfile::FormatError) << bad;
  }
}

TEST(FirmwareFile, InputThatCannotMakeAValidFileIsRejected) {
  const auto guid = fwfile::Guid::Parse("874F3D6C-648F-4A33-AE66-2BE3B3A6C8C9");
  fwfile::Bytes notAnImage(0x200, 0);
  EXPECT_THROW(fwfile::BuildPeimFile({guid, notAnImage, "X", kDefaultDependency}), fwfile::FormatError);
  // A file's size field has 24 bits.
  EXPECT_THROW(fwfile::BuildPeimFile({guid, FakeImage(0x20, 0x1000000), "X", kDefaultDependency}),
               fwfile::FormatError);
  EXPECT_THROW(fwfile::BuildPeimFile({guid, FakeImage(0x20, 0x1000), "bad\nname", kDefaultDependency}),
               fwfile::FormatError);
  // A dispatcher runs a dependency expression until END: one without it reads past the section.
  EXPECT_THROW(fwfile::BuildPeimFile({guid, FakeImage(0x20, 0x1000), "X", {fwfile::kDependencyTrue}}),
               fwfile::FormatError);
  EXPECT_THROW(fwfile::FileDataAlignment(0x20000), fwfile::FormatError);
}

namespace {

// A PE32 image that runs in place: headers, then two sections at file offset == relative address, with a
// base relocation directory in the second.
fwfile::Bytes RunInPlaceImage() {
  fwfile::Bytes image(0x260, 0);
  auto put16 = [&](size_t at, uint16_t v) { std::memcpy(&image[at], &v, 2); };
  auto put32 = [&](size_t at, uint32_t v) { std::memcpy(&image[at], &v, 4); };
  image[0] = 'M';
  image[1] = 'Z';
  const uint32_t pe = 0x80;
  put32(0x3C, pe);
  std::memcpy(&image[pe], "PE\0\0", 4);
  put16(pe + 4, 0x14C);  // machine
  put16(pe + 6, 2);      // sections
  put16(pe + 20, 0xE0);  // optional header size
  const size_t optional = pe + 24;
  put16(optional, 0x10B);
  put32(optional + 16, 0x204);  // entry point
  put32(optional + 20, 0x200);  // base of code
  put32(optional + 32, 0x20);   // section alignment
  put32(optional + 56, 0x260);  // size of image
  put32(optional + 60, 0x200);  // size of headers
  put16(optional + 68, 11);     // subsystem
  put32(optional + 92, 16);     // directories
  put32(optional + 96 + 5 * 8, 0x240);
  put32(optional + 100 + 5 * 8, 0x0C);
  const size_t table = optional + 0xE0;
  const char* names[] = {".text", ".reloc"};
  const uint32_t addresses[] = {0x200, 0x240};
  for (int i = 0; i < 2; ++i) {
    std::memcpy(&image[table + 40 * i], names[i], std::strlen(names[i]));
    put32(table + 40 * i + 8, 0x20);  // virtual size
    put32(table + 40 * i + 12, addresses[i]);
    put32(table + 40 * i + 16, 0x20);  // raw size
    put32(table + 40 * i + 20, addresses[i]);
    put32(table + 40 * i + 36, i == 0 ? 0x60000020u : 0x42000040u);
  }
  for (size_t i = 0x200; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i);
  return image;
}

}  // namespace

// The TE form keeps the section table and everything after it, and its header says where the PE32 headers
// were; in the firmware file the TE body lands so that its relative address 0 is on the section alignment.
TEST(FirmwareFile, TerseImageKeepsTheSectionsAndRunsInPlaceFromItsFile) {
  const fwfile::Bytes pe32 = RunInPlaceImage();
  const fwfile::Bytes te = fwfile::TerseImage(pe32);
  ASSERT_TRUE(fwfile::IsTerseImage(te));
  fwfile::TeHeader header;
  std::memcpy(&header, te.data(), sizeof header);
  const size_t table = 0x80 + 24 + 0xE0;
  EXPECT_EQ(header.StrippedSize, table);
  EXPECT_EQ(header.Machine, 0x14C);
  EXPECT_EQ(header.NumberOfSections, 2);
  EXPECT_EQ(header.Subsystem, 11);
  EXPECT_EQ(header.AddressOfEntryPoint, 0x204u);
  EXPECT_EQ(header.BaseOfCode, 0x200u);
  EXPECT_EQ(header.BaseRelocations.VirtualAddress, 0x240u);
  EXPECT_EQ(header.BaseRelocations.Size, 0x0Cu);
  ASSERT_EQ(te.size(), sizeof header + pe32.size() - table);
  EXPECT_TRUE(std::equal(te.begin() + sizeof header, te.end(), pe32.begin() + table));

  const fwfile::Bytes file =
      fwfile::BuildPeimFile({fwfile::Guid::Parse("874F3D6C-648F-4A33-AE66-2BE3B3A6C8C9"), te,
                             "ProcessorPolicyPeim", kDefaultDependency});
  size_t offset = sizeof(fwfile::FileHeader);
  size_t body = 0;
  while (offset + 4 <= file.size() && body == 0) {
    const auto& section = *reinterpret_cast<const fwfile::SectionHeader*>(&file[offset]);
    EXPECT_NE(section.Type, fwfile::kSectionPe32);
    if (section.Type == fwfile::kSectionTe) body = offset + 4 - sizeof(fwfile::FileHeader);
    const size_t size = section.Size[0] | section.Size[1] << 8 | section.Size[2] << 16;
    offset = (offset + size + 3) & ~size_t{3};
  }
  ASSERT_NE(body, 0u);
  EXPECT_EQ((body - (header.StrippedSize - sizeof header)) % 0x20, 0u);

  // What cannot run in place has no TE form.
  fwfile::Bytes moved = pe32;
  moved[table + 20] = 0x10;  // .text's file offset no longer its address
  EXPECT_THROW(fwfile::TerseImage(moved), fwfile::FormatError);
  EXPECT_THROW(fwfile::TerseImage(te), fwfile::FormatError);
}

// fwfile and peisim report read the image through one reader: both forms give the same sections, the same
// bytes at a relative address and an in-memory size rounded as SizeOfImage (the TE form's less the header
// bytes it cut).
TEST(ImageReader, ThePe32ImageAndItsTeFormReadAlike) {
  const fwfile::Bytes pe32Bytes = RunInPlaceImage();
  const pe_image::Image pe32 = pe_image::Image::Parse(pe32Bytes);
  const pe_image::Image te = pe_image::Image::Parse(fwfile::TerseImage(pe32Bytes));
  EXPECT_FALSE(pe32.terse);
  EXPECT_TRUE(te.terse);
  EXPECT_EQ(pe32.sectionAlignment, 0x20u);
  // The TE header has no field for it: the largest power of two dividing the sections' addresses (0x200
  // and 0x240), and the size in memory rounded to it.
  EXPECT_EQ(te.sectionAlignment, 0x40u);
  EXPECT_EQ(pe32.sizeOfImage, 0x260u);
  EXPECT_EQ(te.sizeOfImage, 0x280u - (te.strippedSize - 40));
  EXPECT_EQ(te.strippedSize, pe32.sectionTableOffset);
  EXPECT_EQ(te.entryPoint, pe32.entryPoint);
  EXPECT_EQ(te.Directory(pe_image::kBaseRelocationDirectory).address, 0x240u);
  ASSERT_EQ(te.sections.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(te.sections[i].name, pe32.sections[i].name);
    EXPECT_EQ(te.sections[i].virtualAddress, pe32.sections[i].virtualAddress);
  }
  for (uint32_t address : {0x200u, 0x204u, 0x21Cu, 0x240u, 0x25Cu}) {
    const auto a = pe32.At(address, 4), b = te.At(address, 4);
    EXPECT_TRUE(std::equal(a.begin(), a.end(), b.begin())) << address;
    EXPECT_EQ(a[0], static_cast<uint8_t>(address));  // the fixture's byte at file offset == address
  }
  // Past a section's file bytes, or outside every section, is no code of the image.
  EXPECT_THROW(pe32.At(0x21E, 4), pe_image::FormatError);
  EXPECT_THROW(te.At(0x220, 1), pe_image::FormatError);  // between the sections
  EXPECT_THROW(te.At(0x260, 1), pe_image::FormatError);
  EXPECT_EQ(te.SectionAt(0x1FF), nullptr);
}

// The base relocations, read alike from either form: each entry with where it stands, what it moves and its
// type; a block whose size is below its own header or runs past the directory is refused.
TEST(ImageReader, RelocationsReadAlikeFromEitherFormAndBadBlocksAreRefused) {
  const auto withBlock = [](uint32_t size) {
    fwfile::Bytes image = RunInPlaceImage();
    const uint32_t block[] = {0x200, size};
    std::memcpy(&image[0x240], block, 8);
    const uint16_t entries[] = {0x3004, 0x0000};  // a 32-bit word at 0x204, then padding
    std::memcpy(&image[0x248], entries, 4);
    return image;
  };
  const fwfile::Bytes pe32 = withBlock(0x0C);
  for (const fwfile::Bytes& bytes : {pe32, fwfile::TerseImage(pe32)}) {
    const auto relocations = pe_image::Image::Parse(bytes).Relocations();
    ASSERT_EQ(relocations.size(), 2u);
    EXPECT_EQ(relocations[0].entry, 0x248u);
    EXPECT_EQ(relocations[0].address, 0x204u);
    EXPECT_EQ(relocations[0].type, pe_image::kRelocationWord);
    EXPECT_EQ(relocations[1].entry, 0x24Au);
    EXPECT_EQ(relocations[1].type, pe_image::kRelocationPadding);
  }
  for (uint32_t size : {0u, 4u, 0x10u}) {
    SCOPED_TRACE(size);
    EXPECT_THROW(pe_image::Image::Parse(withBlock(size)).Relocations(), pe_image::FormatError);
  }
}

// Every prefix of either form that cuts a header or the section table is refused, never read past its end.
TEST(ImageReader, EveryCutThroughTheHeadersIsRefused) {
  const fwfile::Bytes pe32 = RunInPlaceImage();
  const fwfile::Bytes te = fwfile::TerseImage(pe32);
  const size_t pe32Headers = 0x80 + 24 + 0xE0 + 2 * 40, teHeaders = 40 + 2 * 40;
  for (const auto& [image, headers] : {std::pair{pe32, pe32Headers}, std::pair{te, teHeaders}}) {
    for (size_t length = 0; length < headers; ++length) {
      SCOPED_TRACE(testing::Message() << (headers == pe32Headers ? "PE32" : "TE") << " cut at " << length);
      EXPECT_THROW(pe_image::Image::Parse(fwfile::Bytes(image.begin(), image.begin() + length)),
                   pe_image::FormatError);
    }
    EXPECT_NO_THROW(pe_image::Image::Parse(fwfile::Bytes(image.begin(), image.begin() + headers)));
  }
}

namespace {

// The postfix code read back as words, the GUIDs of the three named PPIs by name: what a dispatcher
// evaluates, for comparing with what the text meant.
std::string DependencyWords(const fwfile::Bytes& code) {
  std::string words;
  for (size_t at = 0; at < code.size(); ++at) {
    if (!words.empty()) words += ' ';
    switch (code[at]) {
      case fwfile::kDependencyPush: {
        fwfile::Guid guid{};
        if (at + 16 >= code.size()) return words + "PUSH-CUT";
        std::memcpy(guid.bytes, &code[at + 1], 16);
        at += 16;
        std::string name = guid.ToString();
        for (const auto& named : fwfile::kNamedPpis) {
          if (std::memcmp(named.guid.bytes, guid.bytes, 16) == 0) name = named.name;
        }
        words += "PUSH " + name;
        break;
      }
      case fwfile::kDependencyAnd:
        words += "AND";
        break;
      case fwfile::kDependencyOr:
        words += "OR";
        break;
      case fwfile::kDependencyNot:
        words += "NOT";
        break;
      case fwfile::kDependencyTrue:
        words += "TRUE";
        break;
      case fwfile::kDependencyFalse:
        words += "FALSE";
        break;
      case fwfile::kDependencyEnd:
        words += "END";
        break;
      default:
        words += "?";
        break;
    }
  }
  return words;
}

}  // namespace

// Precedence (NOT over AND over OR), parentheses, names and GUIDs in any case, in the postfix order a
// dispatcher's stack machine needs.
TEST(DependencyExpression, TextCompilesToPostfixCode) {
  struct Case {
    const char* text;
    const char* code;
  };
  const Case cases[] = {
      {"TRUE", "TRUE END"},
      {"false", "FALSE END"},
      {"policy AND variable AND pcd", "PUSH policy PUSH variable AND PUSH pcd AND END"},
      {"policy OR variable AND pcd", "PUSH policy PUSH variable PUSH pcd AND OR END"},
      {"(policy OR variable) AND pcd", "PUSH policy PUSH variable OR PUSH pcd AND END"},
      {"NOT policy AND variable", "PUSH policy NOT PUSH variable AND END"},
      {"not (policy and variable)", "PUSH policy PUSH variable AND NOT END"},
      {"NOT NOT FALSE OR true", "FALSE NOT NOT TRUE OR END"},
      {"POLICY and Variable", "PUSH policy PUSH variable AND END"},
      {"  ((pcd))  ", "PUSH pcd END"},
      {"2ab86ef5-ecb5-4134-b556-3854ca1fe1b4 AND F38D1338-AF7A-4FB6-91DB-1A9C2183570D",
       "PUSH variable PUSH F38D1338-AF7A-4FB6-91DB-1A9C2183570D AND END"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DependencyWords(fwfile::CompileDependency(c.text)), c.code) << c.text;
  }
  // The GUID's bytes are stored as in memory, first three fields little-endian.
  const fwfile::Bytes code = fwfile::CompileDependency("874F3D6C-648F-4A33-AE66-2BE3B3A6C8C9");
  const uint8_t expected[] = {0x02, 0x6C, 0x3D, 0x4F, 0x87, 0x8F, 0x64, 0x33, 0x4A,
                              0xAE, 0x66, 0x2B, 0xE3, 0xB3, 0xA6, 0xC8, 0xC9, 0x08};
  EXPECT_EQ(code, fwfile::Bytes(std::begin(expected), std::end(expected)));
}

// A bad expression is one line that says where it went wrong; no code comes out of it.
TEST(DependencyExpression, BadTextIsRejectedWithOneLineNamingThePlace) {
  struct Case {
    std::string text;
    const char* message;
  };
  const Case cases[] = {
      {"", "dependency expression: empty (write TRUE for none)"},
      {"   ", "dependency expression: empty (write TRUE for none)"},
      {"policy AND", "dependency expression: expected a PPI, TRUE, FALSE, NOT or '(' at its end"},
      {"AND policy",
       "dependency expression: expected a PPI, TRUE, FALSE, NOT or '(' at column 1, found 'AND'"},
      {"(policy OR pcd", "dependency expression: expected ')' at its end"},
      {"policy)", "dependency expression: expected AND, OR or the end at column 7, found ')'"},
      {"policy variable", "dependency expression: expected AND, OR or the end at column 8, found 'variable'"},
      {"policy AND memory",
       "dependency expression: 'memory' is neither a GUID nor one of policy, variable, pcd, TRUE, FALSE "
       "(column 12)"},
      {"2AB86EF5-ECB5-4134-B556-3854CA1FE1BZ",
       "dependency expression: '2AB86EF5-ECB5-4134-B556-3854CA1FE1BZ' "
       "is not a GUID (column 1)"},
      {"policy && pcd", "dependency expression: unexpected character '&' at column 8"},
      {std::string(65, '(') + "TRUE" + std::string(65, ')'),
       "dependency expression: more than 64 nested parentheses (column 65)"},
  };
  for (const Case& c : cases) {
    try {
      fwfile::CompileDependency(c.text);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const fwfile::FormatError& error) {
      EXPECT_EQ(std::string(error.what()), c.message) << c.text;
    }
  }
  EXPECT_EQ(DependencyWords(fwfile::CompileDependency(std::string(64, '(') + "TRUE" + std::string(64, ')'))),
            "TRUE END");
}

// The file carries the expression in its first section, byte for byte, for a PE32 image and for a TE one.
TEST(DependencyExpression, FileCarriesTheCompiledExpressionFirst) {
  const auto guid = fwfile::Guid::Parse("874F3D6C-648F-4A33-AE66-2BE3B3A6C8C9");
  for (const auto& image : {FakeImage(0x20, 3000), fwfile::TerseImage(RunInPlaceImage())}) {
    const fwfile::Bytes file =
        fwfile::BuildPeimFile({guid, image, "ProcessorPolicyPeim", kDefaultDependency});
    const auto& section = *reinterpret_cast<const fwfile::SectionHeader*>(&file[sizeof(fwfile::FileHeader)]);
    EXPECT_EQ(section.Type, fwfile::kSectionPeiDependency);
    const size_t size = section.Size[0] | section.Size[1] << 8 | section.Size[2] << 16;
    ASSERT_EQ(size, sizeof section + kDefaultDependency.size());
    const auto body = file.begin() + sizeof(fwfile::FileHeader) + sizeof section;
    EXPECT_TRUE(std::equal(kDefaultDependency.begin(), kDefaultDependency.end(), body));
  }
}
