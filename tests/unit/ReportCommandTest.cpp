#include <gtest/gtest.h>
#include <lzma.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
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

// The flash cost the report prints is that of a stream a compressed section holds: the 13-byte header
// (properties, dictionary size, the uncompressed size) and data that decompresses to the image again.
TEST(ReportCommand, LzmaSizeIsOfAStreamThatGivesTheImageBack) {
  std::vector<uint8_t> image(6000);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i % 251 < 100 ? i * 7 : 0);
  const std::vector<uint8_t> packed = peisim::LzmaCompress(image);
  ASSERT_GT(packed.size(), 13u);
  EXPECT_LT(packed.size(), image.size());
  EXPECT_EQ(packed[0], 0x5D);  // lc 3, lp 0, pb 2
  uint64_t declared = 0;
  for (int i = 0; i < 8; ++i) declared |= uint64_t{packed[5 + i]} << (8 * i);
  EXPECT_EQ(declared, image.size());
  lzma_stream stream = LZMA_STREAM_INIT;
  ASSERT_EQ(lzma_alone_decoder(&stream, UINT64_MAX), LZMA_OK);
  std::vector<uint8_t> unpacked(image.size() + 16);
  stream.next_in = packed.data();
  stream.avail_in = packed.size();
  stream.next_out = unpacked.data();
  stream.avail_out = unpacked.size();
  EXPECT_EQ(lzma_code(&stream, LZMA_FINISH), LZMA_STREAM_END);
  unpacked.resize(unpacked.size() - stream.avail_out);
  lzma_end(&stream);
  EXPECT_EQ(unpacked, image);
}

// The TE form's size in memory is the PE32 image's SizeOfImage less the header bytes the TE form cut.
TEST(ReportCommand, TeSizeInMemoryIsThePe32FigureLessTheCutHeaders) {
  const char* kImage = PEISIM_DEFAULT_IMAGE_FOR_TESTS;
  if (std::string(kImage).empty()) GTEST_SKIP() << "built without the target image";
  const pe_image::Image pe32 = pe_image::Image::Read(kImage);
  const peisim::ImageLayout te =
      peisim::ImageLayout::Read(std::string(kImage).replace(std::string(kImage).size() - 4, 4, ".te"));
  EXPECT_EQ(te.imageBytes, pe32.sizeOfImage - (pe32.sectionTableOffset - 40));
  EXPECT_EQ(peisim::ImageLayout::Of(pe32).imageBytes, pe32.sizeOfImage);
}

// Call graphs vouch only for the image they were written with: graphs with another image's digest, or
// with none, are refused with one line before anything is printed.
TEST(ReportCommand, CallGraphsOfAnotherImageAreRefused) {
  if (std::string(PEISIM_DEFAULT_IMAGE_FOR_TESTS).empty()) GTEST_SKIP() << "built without the target image";
  const auto directory = std::filesystem::temp_directory_path() / "report-foreign-graphs";
  std::filesystem::remove_all(directory);
  std::filesystem::create_directories(directory);
  std::ofstream(directory / "ltrans0.ltrans.ci")
      << "graph: { title: \"x\"\nnode: { title: \"PostMemoryPolicyPass\" label: \"PostMemoryPolicyPass()\\n"
         "a.cpp:1:1\\n16 bytes (static)\" }\n}\n";
  const std::string foreign = std::string(64, '0') + "  ProcessorPolicyPeim.efi\n";
  for (const std::string& digests : {std::string(), foreign}) {
    std::filesystem::remove(directory / "images.sha256");
    if (!digests.empty()) std::ofstream(directory / "images.sha256") << digests;
    const std::string where = directory.string();
    const RunResult result = RunPeisim({"report", "--callgraphs", where.c_str()});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_NE(result.err.find(digests.empty() ? "has no images.sha256" : "are of another image"),
              std::string::npos)
        << result.err;
  }
  std::filesystem::remove_all(directory);
  // Without graphs the bound comes from the image alone, and the report says there are none.
  const RunResult alone = RunPeisim({"report", "--callgraphs", ""});
  EXPECT_EQ(alone.status, 0) << alone.err;
  EXPECT_NE(alone.out.find("from PostMemoryPolicyPass: "), std::string::npos);
  EXPECT_NE(alone.out.find("compiler's call graphs: none"), std::string::npos);
}
