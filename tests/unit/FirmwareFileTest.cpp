#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "FirmwareFile.h"

namespace {

// The smallest bytes that read as a PE32 image with the given section alignment, padded to `size`.
fwfile::Bytes FakeImage(uint32_t sectionAlignment, size_t size) {
  fwfile::Bytes image(std::max<size_t>(size, 0x100), 0xCC);
  image[0] = 'M';
  image[1] = 'Z';
  const uint32_t pe = 0x40;
  std::memcpy(&image[0x3C], &pe, 4);
  std::memcpy(&image[pe], "PE\0\0", 4);
  const uint16_t magic = 0x10B;
  std::memcpy(&image[pe + 24], &magic, 2);
  std::memcpy(&image[pe + 24 + 32], &sectionAlignment, 4);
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
  for (const Case c : {Case{0x20, 4000}, Case{0x20, 4001}, Case{0x40, 0x1234}, Case{0x10, 333},
                       Case{0x1000, 8192}, Case{4, 100}}) {
    SCOPED_TRACE(testing::Message() << "alignment " << c.sectionAlignment << " size " << c.imageSize);
    const fwfile::Bytes image = FakeImage(c.sectionAlignment, c.imageSize);
    const fwfile::Bytes file = fwfile::BuildPeimFile(
        {fwfile::Guid::Parse("874F3D6C-648F-4A33-AE66-2BE3B3A6C8C9"), image, "ProcessorPolicyPeim"});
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
                             FakeImage(0x20, 3000), "ProcessorPolicyPeim"});
  fwfile::FileHeader header = HeaderOf(file);
  EXPECT_EQ(header.State, fwfile::kStateComplete);
  EXPECT_EQ(
      fwfile::Sum8(file.data() + sizeof header, file.size() - sizeof header) + header.DataChecksum & 0xFF, 0);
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
  EXPECT_THROW(fwfile::BuildPeimFile({guid, notAnImage, "X"}), fwfile::FormatError);
  // A file's size field has 24 bits.
  EXPECT_THROW(fwfile::BuildPeimFile({guid, FakeImage(0x20, 0x1000000), "X"}), fwfile::FormatError);
  EXPECT_THROW(fwfile::BuildPeimFile({guid, FakeImage(0x20, 0x1000), "bad\nname"}), fwfile::FormatError);
  EXPECT_THROW(fwfile::FileDataAlignment(0x20000), fwfile::FormatError);
}
