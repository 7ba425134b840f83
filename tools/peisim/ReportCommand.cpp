// peisim report: the image as built against its budgets: sizes per section, worst-case stack from the
// image's code (the compiler's call graphs beside it where there are any), and what the pass allocates on a
// simulated platform. It reports; it never fails on a budget.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <fstream>
#include <map>
#include <optional>
#include <ostream>

#include "Commands.h"
#include "ImageLayout.h"
#include "ImageStack.h"
#include "StackDepth.h"
#include "Version.h"
#include "machine/HostDigest.h"

#ifndef PEISIM_DEFAULT_IMAGE
#define PEISIM_DEFAULT_IMAGE ""
#endif
#ifndef PEISIM_DEFAULT_CALLGRAPH_DIR
#define PEISIM_DEFAULT_CALLGRAPH_DIR ""
#endif

namespace peisim {

namespace {

// The budget is 12288 bytes and is held against the size of the image file, not the size it takes
// in memory.
constexpr uint32_t kImageBudgetBytes = 12 * 1024;
// The budget is 10240 bytes and is held against the deepest path of each root by itself; the paths
// of several roots are not added up.
constexpr uint32_t kStackBudgetBytes = 10 * 1024;
// The digests of the images that a directory's call graphs describe, as the image build writes them.
constexpr const char* kGraphDigests = "images.sha256";

// Call graphs are only a cross-check of the image they were written for: refused, with the digests, for any
// other image.
void RequireGraphsOfImage(const std::filesystem::path& directory, const std::string& imagePath,
                          const pe_image::Image& image) {
  // The digest covers the image's raw bytes, so a rebuild that changes a single byte no longer
  // matches the graphs.
  const std::string digest = sim::Sha256Hex(image.bytes.data(), image.bytes.size());
  std::ifstream in(directory / kGraphDigests);
  if (!in)
    throw std::runtime_error(fmt::format("{} has no {}: its call graphs cannot be matched to {}",
                                         directory.string(), kGraphDigests, imagePath));
  // Keeps the whole lines rather than the bare digests, so that the error below can show whatever
  // else the list says about its images.
  std::vector<std::string> known;
  for (std::string line; std::getline(in, line);) {
    // Only the text before the first space is compared, so "ab12  x.efi" yields "ab12". A line
    // without a space is taken whole, because find then returns npos.
    const std::string listed = line.substr(0, line.find(' '));
    if (listed == digest) return;
    known.push_back(line);
  }
  // Reached when no listed digest equals the image's, which includes an empty list; the first pair
  // of parentheses is then empty.
  throw std::runtime_error(
      fmt::format("the call graphs in {} are of another image ({}), not of {} (sha256 {})",
                  directory.string(), fmt::join(known, "; "), imagePath, digest));
}

// Words a size against its budget. A size equal to the budget is still within it, with 0 to spare.
// Comparing first also picks the order of the unsigned subtraction, so neither branch can wrap:
// 12000 against 12288 gives "within, 288 to spare", 12300 gives "OVER by 12". With `bounded` false
// the figure is ignored, since a total that has no bound can't be judged.
std::string AgainstBudget(uint64_t bytes, uint64_t budget, bool bounded = true) {
  if (!bounded) return fmt::format("budget {}: no bound known", budget);
  return bytes <= budget ? fmt::format("budget {}: within, {} to spare", budget, budget - bytes)
                         : fmt::format("budget {}: OVER by {}", budget, bytes - budget);
}

void PrintImage(const ImageLayout& image, const std::string& path, std::ostream& out) {
  out << fmt::format("image: {} ({})\n", path, image.terse ? "TE" : "PE32");
  out << fmt::format("  size: {} bytes in the file, {} in memory ({})\n", image.fileBytes, image.imageBytes,
                     AgainstBudget(image.fileBytes, kImageBudgetBytes));
  out << fmt::format("  LZMA-compressed: {} bytes (its cost in a compressed firmware volume)\n",
                     image.lzmaBytes);
  out << fmt::format("  {:<16} {:>6} bytes\n", "headers", image.headerBytes);
  // Sections are grouped by kind, in this fixed order, so several sections of one kind share a row
  // with their names joined. A kind the image lacks still gets its row, marked "(none)".
  for (SectionKind kind :
       {SectionKind::Code, SectionKind::ReadOnlyData, SectionKind::WritableData, SectionKind::Relocations}) {
    std::string names;
    uint32_t fileBytes = 0;
    for (const auto& section : image.sections) {
      if (section.kind != kind) continue;
      names += (names.empty() ? "" : " ") + section.name;
      fileBytes += section.fileBytes;
    }
    out << fmt::format("  {:<16} {:>6} bytes ({} in the file) {}\n", SectionKindName(kind),
                       image.ContentBytes(kind), fileBytes, names.empty() ? "(none)" : names);
  }
}

// Prints one root's deepest path, frame by frame. The total is printed even when the path has no
// bound; the budget text then says so, and the next line names the routine and the reason.
void PrintPath(const StackPath& path, const std::string& root, std::ostream& out) {
  out << fmt::format("  from {}: {} bytes ({})\n", root, path.totalBytes,
                     AgainstBudget(path.totalBytes, kStackBudgetBytes, path.bounded));
  if (!path.bounded)
    out << fmt::format("    no bound because of {}: {}\n", path.unboundedAt, path.unboundedReason);
  for (const auto& frame : path.frames) {
    out << fmt::format("    {:>6}  {}{}{}\n", frame.bytes, frame.name,
                       frame.location.empty() ? "" : "  " + frame.location,
                       frame.note.empty() ? "" : "  [" + frame.note + "]");
  }
}

// The bound from the image's own code, from every way into the module; the compiler's figures beside it
// where its call graphs were given (and are of this image).
void PrintStack(ImageStack& stack, const CallGraph* graph, std::ostream& out) {
  out << "\nworst-case stack (from the image's code, from each way into the module):\n";
  std::vector<std::string> roots;
  for (uint32_t root : stack.Roots()) {
    const std::string name = stack.Name(root);
    // The names are kept because the compiler's graphs are searched by routine name further down,
    // while the image's own analysis works on the numeric roots.
    roots.push_back(name);
    PrintPath(stack.Deepest(root), name, out);
  }
  const auto indirect = stack.IndirectCalls();
  std::map<std::string, int> perRoutine;
  // A new map entry starts at zero, so the increment alone counts the calls per routine; the map
  // also lists the routines in name order.
  for (const IndirectCall& call : indirect) ++perRoutine[call.routine];
  out << fmt::format(
      "  calls through pointers (to other modules, or to a callback the code takes the address of): {}\n",
      perRoutine.empty() ? "none" : "");
  for (const auto& [routine, count] : perRoutine) out << fmt::format("    {} in {}\n", count, routine);
  if (graph == nullptr) {
    out << "  compiler's call graphs: none (clang writes none; --callgraphs names gcc's)\n";
    return;
  }
  out << fmt::format("\ncompiler's call graphs ({} graphs, of this image), as a cross-check:\n",
                     graph->GraphCount());
  for (const std::string& root : roots) {
    // A root whose name the graphs don't hold is left out of the cross-check rather than reported
    // as an error.
    if (graph->Find(root) == nullptr) continue;
    const StackPath path = graph->Deepest(root);
    out << fmt::format("  from {}: {} bytes{}\n", root, path.totalBytes,
                       path.bounded ? "" : " (no bound known)");
  }
}

// Sums the allocations the boot recorded. Whatever is not of the pool kind is counted as pages.
void PrintAllocations(const sim::BootResult& result, std::ostream& out) {
  uint64_t poolBytes = 0, pageBytes = 0;
  uint32_t poolCount = 0, pageCount = 0;
  for (const auto& allocation : result.Allocations()) {
    if (allocation.kind == sim::Allocation::Kind::Pool) {
      poolBytes += allocation.size;
      ++poolCount;
    } else {
      pageBytes += allocation.size;
      ++pageCount;
    }
  }
  out << fmt::format("\nallocations of one boot (outcome {}):\n", sim::OutcomeName(result.outcome));
  out << fmt::format("  pool:  {} bytes in {} allocations\n", poolBytes, poolCount);
  // Page sizes are summed in bytes and divided by 4096 here, so 8192 bytes print as 2 pages.
  out << fmt::format("  pages: {} pages ({} bytes) in {} allocations\n", pageBytes / 4096, pageBytes,
                     pageCount);
}

}  // namespace

void AddReportCommand(CLI::App& app, const Console& console) {
  auto* command = app.add_subcommand("report", "Report the image's size, worst-case stack and allocations");
  struct Settings {
    PlatformOptions options;
    std::string image = PEISIM_DEFAULT_IMAGE;
    std::string map;
    std::string callGraphs = PEISIM_DEFAULT_CALLGRAPH_DIR;
  };
  auto settings = CommandSettings<Settings>(*command);
  command->add_option("--image", settings->image, "PE32 image of the module, or its TE form")
      ->capture_default_str();
  command->add_option("--map", settings->map,
                      "The linker's map of the image, for routine names (default: beside it)");
  command
      ->add_option("--callgraphs", settings->callGraphs,
                   "Directory of gcc's .ci call graphs of the image, as a cross-check (empty: none)")
      ->capture_default_str();
  settings->options.AddTo(*command);
  // The console is captured by reference and its stream is read only when the callback runs,
  // because Run assigns the streams after the command has been added. The console must therefore
  // outlive the command.
  command->callback([settings, &console]() {
    const auto& [options, image, map, callGraphs] = *settings;
    std::ostream& out = *console.out;
    if (image.empty()) throw sim::ConfigError("this peisim was built without the target image: pass --image");
    ImageLayout layout;
    std::optional<pe_image::Image> parsed;
    std::optional<ImageStack> stack;
    std::optional<CallGraph> graph;
    // Everything that reads the image, map and graphs sits in this block, so that a runtime_error
    // from any of it becomes a ConfigError, which Run turns into exit status 2.
    try {
      parsed = pe_image::Image::Read(image);
      layout = ImageLayout::Of(*parsed);
      // Without --map the path is the image's with its extension replaced: "out/a.efi" looks for
      // "out/a.map".
      const std::filesystem::path mapPath =
          map.empty() ? std::filesystem::path(image).replace_extension(".map") : std::filesystem::path(map);
      // Only a map the user named has to exist. The default path goes on to RoutineNamesFromMap
      // unchecked.
      if (!map.empty() && !std::filesystem::exists(mapPath))
        throw std::runtime_error(fmt::format("the linker map {} does not exist", map));
      stack.emplace(*parsed, RoutineNamesFromMap(mapPath));
      for (uint32_t root : stack->Roots()) stack->Deepest(root);  // a malformed image fails before any output
      if (!callGraphs.empty()) {
        graph = CallGraph::FromDirectory(callGraphs);
        // Tested before the digests, so a directory without graphs is reported as such and not as
        // a mismatch.
        if (graph->GraphCount() == 0)
          throw std::runtime_error(fmt::format("{} holds no call graphs (.ci files)", callGraphs));
        RequireGraphsOfImage(callGraphs, image, *parsed);
      }
    } catch (const std::runtime_error& error) {
      throw sim::ConfigError(error.what());  // wrong or missing input: exit status 2
    }
    sim::BootOptions bootOptions;
    // The report uses only the outcome and the allocations of this boot, so no trace is needed.
    bootOptions.trace = false;
    // The boot runs before the first line is written, so if it throws, no partial report is left
    // on the output. It is outside the block above, so its exceptions reach Run unconverted.
    const sim::BootResult result = sim::Boot(options.Build(), bootOptions);
    out << VersionLine() << "\n";
    PrintImage(layout, image, out);
    PrintStack(*stack, graph ? &*graph : nullptr, out);
    PrintAllocations(result, out);
  });
}

}  // namespace peisim
