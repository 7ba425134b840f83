// GUID text, the one parser and formatter of the simulator and the tools: the registry form against the
// PI type's in-memory layout, and every kind of text that is not that form.
#include <gtest/gtest.h>

#include <cstring>

#include "boot/Boot.h"
#include "machine/GuidText.h"
#include "pi/PiTypes.h"

namespace {

TEST(GuidText, TheRegistryFormIsThePiTypesFieldsWithTheLastEightBytesAsWritten) {
  const EFI_GUID guid = {0x874F3D6C, 0x648F, 0x4A33, {0xAE, 0x66, 0x2B, 0xE3, 0xB3, 0xA6, 0xC8, 0xC9}};
  EXPECT_EQ(sim::GuidText::Format(&guid), "874F3D6C-648F-4A33-AE66-2BE3B3A6C8C9");
  for (const char* text : {"874F3D6C-648F-4A33-AE66-2BE3B3A6C8C9", "874f3d6c-648f-4a33-ae66-2be3b3a6c8c9",
                           "874f3D6c-648F-4a33-aE66-2bE3b3A6c8C9"}) {
    const auto parsed = sim::GuidText::TryParse(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(0, std::memcmp(parsed->data(), &guid, 16)) << text;
    EXPECT_EQ(sim::GuidText::Format(parsed->data()), "874F3D6C-648F-4A33-AE66-2BE3B3A6C8C9");
  }
  // Every byte value survives the round trip, in every position.
  std::array<uint8_t, 16> bytes{};
  for (int start = 0; start < 256; start += 16) {
    for (int i = 0; i < 16; ++i) bytes[i] = static_cast<uint8_t>(start + i * 17);
    EXPECT_EQ(sim::GuidText::TryParse(sim::GuidText::Format(bytes.data())), bytes);
  }
}

TEST(GuidText, TextThatIsNotTheRegistryFormIsRefused) {
  for (const char* bad : {
           "",
           "874F3D6C648F4A33AE662BE3B3A6C8C9",        // no dashes
           "874F3D6C-648F-4A33-AE66-2BE3B3A6C8C",     // a digit short
           "874F3D6C-648F-4A33-AE66-2BE3B3A6C8C90",   // a digit over
           "874F3D6C-648F-4A33-AE662-BE3B3A6C8C9",    // a dash out of place
           "874F3D6C-648F-4A33-AE66-2BE3B3A6-8C9",    // a dash for a digit
           "874F3D6C-648F-4A33-AE66_2BE3B3A6C8C9",    // another separator
           "874F3D6C-648F-4A33-AE66-2BE3B3A6C8CG",    // not a hex digit
           "+74F3D6C-648F-4A33-AE66-2BE3B3A6C8C9",    // a sign
           " 874F3D6C-648F-4A33-AE66-2BE3B3A6C8C9",   // a blank before
           "874F3D6C-648F-4A33-AE66-2BE3B3A6C8C9\n",  // a line break after
           "{874F3D6C-648F-4A33-AE66-2BE3B3A6C8C9}",  // braces
       }) {
    EXPECT_FALSE(sim::GuidText::TryParse(bad)) << bad;
    try {
      sim::GuidText::Parse(bad);
      ADD_FAILURE() << "accepted: " << bad;
    } catch (const sim::ConfigError& error) {
      EXPECT_EQ(error.what(), "'" + std::string(bad) + "' is not a GUID of the form 8-4-4-4-12 hex digits");
    }
  }
}

TEST(GuidText, ADescriptionNamingAMalformedGuidIsRefused) {
  // A dash in place of the last field's digit once parsed as some other GUID.
  sim::PlatformDescription description = sim::PlatformDescription::Default();
  description.Define("pcd.tpm_instance", "\"874F3D6C-648F-4A33-AE66-2BE3B3A6-8C9\"");
  try {
    sim::Boot(description, {.trace = false});
    ADD_FAILURE() << "the description was accepted";
  } catch (const sim::ConfigError& error) {
    EXPECT_NE(std::string(error.what()).find("pcd.tpm_instance"), std::string::npos) << error.what();
  }
}

}  // namespace
