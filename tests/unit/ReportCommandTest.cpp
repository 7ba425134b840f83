#include <gtest/gtest.h>

#include <sstream>

#include "Commands.h"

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
