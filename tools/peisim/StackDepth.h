// Worst-case stack depth of the image, from the call graphs with stack usage that the compiler writes for
// each object of the target build (-fcallgraph-info=su: one graph per object, in VCG text).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace peisim {

// "uint8_t {anonymous}::Helper(const T*)" gives "{anonymous}::Helper": a function's name without return type
// and parameters (templates keep their arguments).
std::string FunctionName(const std::string& signature);

struct CallGraphFunction {
  std::string title;     // the graph's key: the symbol, prefixed with its file for internal linkage
  std::string name;      // the function's name as written in the source
  std::string location;  // file:line of the definition
  std::optional<uint32_t> frameBytes;  // none: no definition seen in any graph
  bool frameUnbounded = false;         // the frame grows at run time without a bound the compiler knows
  std::set<std::string> callees;       // titles
};

// One function on the deepest path and the stack it adds.
struct StackFrame {
  std::string name;
  std::string location;
  uint32_t bytes = 0;
  std::string note;  // why the path ends here, or why the figure is not a bound
};

struct StackPath {
  uint32_t totalBytes = 0;
  bool bounded = true;  // false when recursion, an unbounded frame or a function without figure is below
  std::vector<StackFrame> frames;
  // When not bounded: the first routine, in call order, that makes the figure no bound, and why. It need not
  // be on the deepest path.
  std::string unboundedAt;
  std::string unboundedReason;
};

class CallGraph {
 public:
  // Merges one graph's text (the contents of a .ci file) into the whole image's graph.
  void Add(const std::string& text, const std::string& source);
  // Reads the symbol aliases of an assembly file (`.set alias,target`, as the compiler writes for functions
  // it folded into one): a call to an alias counts as a call to the routine it names.
  void AddAliases(const std::string& assembly);
  // Every .ci file below `directory`, and the aliases of every .s file there.
  static CallGraph FromDirectory(const std::filesystem::path& directory);

  size_t GraphCount() const { return graphs_; }
  const CallGraphFunction* Find(const std::string& nameOrTitle) const;
  // The deepest path from `root`; calls through pointers (PPIs, services) end as leaves: their callees run
  // in other modules, on stacks this image does not account for. Throws std::runtime_error for an unknown
  // root.
  StackPath Deepest(const std::string& root) const;

 private:
  struct Depth {
    uint32_t bytes = 0;
    bool bounded = true;
    std::string next;  // callee on the deepest path; empty for a leaf
    std::string note;
    std::string unboundedAt;  // see StackPath
    std::string unboundedReason;
  };
  // The title of the routine an alias names (the same object prefix), or the title itself.
  std::string Aliased(const std::string& title) const;
  const Depth& Resolve(const std::string& title, std::set<std::string>& active) const;

  std::map<std::string, CallGraphFunction> functions_;
  std::map<std::string, std::string> aliases_;  // assembler symbol names, without the object prefix
  mutable std::map<std::string, Depth> depths_;
  size_t graphs_ = 0;
};

}  // namespace peisim
