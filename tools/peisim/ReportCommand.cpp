// peisim report: the image as built against its budgets: sizes per section, worst-case stack from the
// compiler's call graphs, and what the pass allocates on a simulated platform. It reports; it never fails
// on a budget.
#include <fmt/format.h>

#include <ostream>

#include "Commands.h"
#include "ImageLayout.h"
#include "StackDepth.h"
#include "Version.h"

#ifndef PEISIM_DEFAULT_IMAGE
#define PEISIM_DEFAULT_IMAGE ""
#endif
#ifndef PEISIM_DEFAULT_CALLGRAPH_DIR
#define PEISIM_DEFAULT_CALLGRAPH_DIR ""
#endif

namespace peisim {

namespace {

constexpr uint32_t kImageBudgetBytes = 12 * 1024;
constexpr uint32_t kStackBudgetBytes = 10 * 1024;
// The two ways into the module: the foundation calls the entry point before memory, and the pass from the
// memory-installed notification.
constexpr const char* kStackRoots[] = {"PolicyModuleEntry", "PostMemoryPolicyPass"};

std::string AgainstBudget(uint64_t bytes, uint64_t budget, bool bounded = true) {
  if (!bounded) return fmt::format("budget {}: no bound known", budget);
  return bytes <= budget ? fmt::format("budget {}: within, {} to spare", budget, budget - bytes)
                         : fmt::format("budget {}: OVER by {}", budget, bytes - budget);
}

void PrintImage(const ImageLayout& image, const std::string& path, std::ostream& out) {
  out << fmt::format("image: {} ({})\n", path, image.terse ? "TE" : "PE32");
  out << fmt::format("  size: {} bytes in the file, {} in memory ({})\n", image.fileBytes, image.imageBytes,
                     AgainstBudget(image.fileBytes, kImageBudgetBytes));
  out << fmt::format("  LZMA-compressed: {} bytes (its cost in a compressed firmware volume)\n", image.lzmaBytes);
  out << fmt::format("  {:<16} {:>6} bytes\n", "headers", image.headerBytes);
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

void PrintStack(const CallGraph& graph, std::ostream& out) {
  out << fmt::format("\nworst-case stack ({} call graphs; calls through pointers end as leaves):\n",
                     graph.GraphCount());
  for (const char* root : kStackRoots) {
    const StackPath path = graph.Deepest(root);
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
}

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
  out << fmt::format("  pages: {} pages ({} bytes) in {} allocations\n", pageBytes / 4096, pageBytes,
                     pageCount);
}

}  // namespace

void AddReportCommand(CLI::App& app, const Console& console) {
  auto* command = app.add_subcommand("report", "Report the image's size, worst-case stack and allocations");
  struct Settings {
    PlatformOptions options;
    std::string image = PEISIM_DEFAULT_IMAGE;
    std::string callGraphs = PEISIM_DEFAULT_CALLGRAPH_DIR;
  };
  auto settings = CommandSettings<Settings>(*command);
  command->add_option("--image", settings->image, "PE32 image of the module, or its TE form")
      ->capture_default_str();
  command->add_option("--callgraphs", settings->callGraphs, "Directory of the target build's .ci call graphs")
      ->capture_default_str();
  settings->options.AddTo(*command);
  command->callback([settings, &console]() {
    const auto& [options, image, callGraphs] = *settings;
    std::ostream& out = *console.out;
    if (image.empty() || callGraphs.empty()) {
      throw sim::ConfigError("this peisim was built without the target image: pass --image and --callgraphs");
    }
    ImageLayout layout;
    CallGraph graph;
    try {
      layout = ImageLayout::Read(image);
      graph = CallGraph::FromDirectory(callGraphs);
      if (graph.GraphCount() == 0) {
        throw std::runtime_error(fmt::format("{} holds no call graphs (.ci files)", callGraphs));
      }
      for (const char* root : kStackRoots) graph.Deepest(root);  // an unknown root fails before any output
    } catch (const std::runtime_error& error) {
      throw sim::ConfigError(error.what());  // wrong or missing input: exit status 2
    }
    sim::BootOptions bootOptions;
    bootOptions.trace = false;
    const sim::BootResult result = sim::Boot(options.Build(), bootOptions);
    out << VersionLine() << "\n";
    PrintImage(layout, image, out);
    PrintStack(graph, out);
    PrintAllocations(result, out);
  });
}

}  // namespace peisim
