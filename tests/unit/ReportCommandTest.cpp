#include <gtest/gtest.h>

#include <sstream>

#include "Commands.h"
#include "ImageLayout.h"

#ifndef PEISIM_DEFAULT_IMAGE_FOR_TESTS
#define PEISIM_DEFAULT_IMAGE_FOR_TESTS ""
#endif

namespace {

struct RunResult {
  int status;
  std::string out, err;
};

RunResult RunPeisim(std::vector<const char*> args) {
  args.insert(args.begin(), "peisim");
  std::ostringstream out, err;
  const int status = peisim::Run(static_cast<int>(args.size()), args.data(), out, err);
  return {status, out.str(), err.str()};
}

}  // namespace

TEST(ReportCommand, MissingInputsAreBadInputWithOneMessage) {
  for (const auto& args : {std::vector<const char*>{"report", "--image", "/nonexistent/image.efi"},
                           std::vector<const char*>{"report", "--image", PEISIM_SOURCE_DIR "/README.md"},
                           std::vector<const char*>{"report", "--callgraphs", "/nonexistent/callgraphs"}}) {
    SCOPED_TRACE(args.back());
    const RunResult result = RunPeisim(args);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("peisim: error: "), std::string::npos) << result.err;
  }
}

// The report reads the image as built and its TE form alike: the same sections, and the TE header in place
// of the PE32 headers.
TEST(ReportCommand, ImageLayoutReadsThePe32ImageAndItsTeForm) {
  const char* kImage = PEISIM_DEFAULT_IMAGE_FOR_TESTS;
  if (std::string(kImage).empty()) GTEST_SKIP() << "built without the target image";
  const peisim::ImageLayout pe32 = peisim::ImageLayout::Read(kImage);
  const peisim::ImageLayout te =
      peisim::ImageLayout::Read(std::string(kImage).replace(std::string(kImage).size() - 4, 4, ".te"));
  EXPECT_FALSE(pe32.terse);
  EXPECT_TRUE(te.terse);
  ASSERT_EQ(te.sections.size(), pe32.sections.size());
  for (size_t i = 0; i < te.sections.size(); ++i) {
    EXPECT_EQ(te.sections[i].name, pe32.sections[i].name);
    EXPECT_EQ(te.sections[i].kind, pe32.sections[i].kind);
    EXPECT_EQ(te.sections[i].contentBytes, pe32.sections[i].contentBytes);
  }
  EXPECT_EQ(te.headerBytes, 40u + 40u * te.sections.size());
  EXPECT_EQ(te.entryPoint, pe32.entryPoint);
}
