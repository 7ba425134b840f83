#include <fmt/format.h>
#include <unistd.h>

#include <iostream>

#include "Commands.h"
#include "OutputFile.h"

int main(int argc, char** argv) {
  // Standard output through a buffer that keeps the first write error: a full disk or a closed descriptor
  // behind it fails the command with its cause, instead of a truncated document and status 0.
  output_file::DescriptorBuffer buffer(STDOUT_FILENO);
  std::ostream out(&buffer);
  std::cerr.tie(&out);  // as std::cout would be: what was printed comes before a message that follows it
  int status = peisim::Run(argc, argv, out, std::cerr);
  std::cerr.tie(nullptr);  // `out` ends with main; the standard streams outlive it
  if (!buffer.Flush()) {
    std::cerr << fmt::format("peisim: error: cannot write standard output: {}\n",
                             output_file::WriteErrorText(buffer.ErrorNumber()));
    if (status == 0) status = 1;
  }
  return status;
}
