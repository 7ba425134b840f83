/*
 * Merges the compiler's call graph text into one graph keyed by symbol title and finds the path
 * from a root that adds up to the most stack. FromDirectory feeds .ci files to Add and .s files to
 * AddAliases. Deepest asks Resolve for the root's figure; Resolve walks the callees depth first
 * and stores one result per title in depths_. Deepest then follows the stored next titles to list
 * the frames. Adding a graph or aliases clears depths_, since stored results hold only for the
 * graph they were computed from.
 */
#include "StackDepth.h"

#include <fmt/format.h>

#include <fstream>
#include <regex>
#include <sstream>

namespace peisim {

namespace {

// The compiler's placeholder callee of every call through a pointer.
constexpr const char* kIndirectCall = "__indirect_call";

// Turns \n into a line break and any other escaped character into itself; a lone backslash at the
// end stays. Labels need this before Lines can split them into name, location and frame size.
std::string Unescape(const std::string& text) {
  std::string plain;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      ++i;
      plain += text[i] == 'n' ? '\n' : text[i];
    } else {
      plain += text[i];
    }
  }
  return plain;
}

std::optional<std::string> Attribute(const std::string& line, const char* key) {
  // The key goes into the pattern as it is, so it must hold no regex characters. The last quote is
  // escaped because a bare one after the parenthesis would end the raw string.
  const std::regex pattern(std::string(key) + R"(: "((?:[^"\\]|\\.)*)\")");
  std::smatch match;
  if (!std::regex_search(line, match, pattern)) return std::nullopt;
  return Unescape(match[1].str());
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// "/src/peim/frame/PolicyPass.cpp:154:30" gives "PolicyPass.cpp:154".
std::string ShortLocation(const std::string& location) {
  std::string text = location;
  if (const auto column = text.rfind(':'); column != std::string::npos) {
    // Only a second colon further left shows that the last one starts a column:
    // "PolicyPass.cpp:154" has one colon and keeps its line number.
    const auto line = text.rfind(':', column - 1);
    if (line != std::string::npos) text.resize(column);
  }
  return std::filesystem::path(text).filename().string();
}

}  // namespace

// The name starts after the last space outside angle brackets and ends at the next parenthesis
// outside them. In "uint8_t {anonymous}::Helper(const T*)" start becomes 8 and the parenthesis is
// at 27, which leaves 19 characters. A text without such a parenthesis comes back whole.
std::string FunctionName(const std::string& signature) {
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < signature.size(); ++i) {
    const char c = signature[i];
    if (c == '<') ++depth;
    if (c == '>') --depth;
    if (depth == 0 && c == ' ') start = i + 1;
    if (depth == 0 && c == '(' && i > start) return signature.substr(start, i - start);
  }
  return signature;
}

void CallGraph::Add(const std::string& text, const std::string& source) {
  static const std::regex kFrame(R"((\d+) bytes \(([a-z,]+)\))");
  ++graphs_;
  depths_.clear();
  for (const std::string& line : Lines(text)) {
    if (line.rfind("node:", 0) == 0) {
      const auto title = Attribute(line, "title");
      const auto label = Attribute(line, "label");
      if (!title || !label)
        throw std::runtime_error(fmt::format("{}: a node without title or label", source));
      // The entry may already exist, from an edge or from another object's graph; the node then
      // adds to it.
      CallGraphFunction& function = functions_[*title];
      function.title = *title;
      const std::vector<std::string> parts = Lines(*label);
      std::smatch match;
      // Only a definition has a frame size in the label's third line, so its presence tells a
      // definition from a declaration.
      const bool defined = parts.size() > 2 && std::regex_search(parts[2], match, kFrame);
      // A declaration names the header; the definition names where the function is.
      if ((defined || function.name.empty()) && !parts.empty()) function.name = FunctionName(parts[0]);
      if ((defined || function.location.empty()) && parts.size() > 1)
        function.location = ShortLocation(parts[1]);
      if (defined) {
        // The same inline function may be emitted by several objects: keep the largest frame.
        const auto bytes = static_cast<uint32_t>(std::stoul(match[1].str()));
        function.frameBytes = std::max(function.frameBytes.value_or(0), bytes);
        // The match must be exact: "dynamic,bounded" has a known limit and does not set the flag.
        function.frameUnbounded |= match[2].str() == "dynamic";
      }
    } else if (line.rfind("edge:", 0) == 0) {
      const auto from = Attribute(line, "sourcename");
      const auto to = Attribute(line, "targetname");
      if (!from || !to) throw std::runtime_error(fmt::format("{}: an edge without its ends", source));
      functions_[*from].callees.insert(*to);
      // A callee without a node so far still gets an entry. Until a definition is read it has no
      // frame size, and Resolve then tries it as an alias.
      if (functions_[*to].title.empty()) functions_[*to].title = *to;
    }
  }
}

void CallGraph::AddAliases(const std::string& assembly) {
  // "\t.set\t__ZN..Alias,__ZN..Target": the assembler names carry the target's one-underscore label prefix,
  // which the graph's titles do not.
  static const std::regex kSet(R"(^\s*\.set\s+_([^,\s]+)\s*,\s*_([^,\s]+)\s*$)");
  for (const std::string& line : Lines(assembly)) {
    std::smatch match;
    // A later .set of the same alias replaces the earlier one.
    if (std::regex_match(line, match, kSet)) aliases_[match[1].str()] = match[2].str();
  }
  depths_.clear();
}

// With an alias f to g, "a.cpp:f" gives "a.cpp:g". The result need not be a key of functions_.
std::string CallGraph::Aliased(const std::string& title) const {
  const auto colon = title.rfind(':');
  const std::string prefix = colon == std::string::npos ? "" : title.substr(0, colon + 1);
  std::string symbol = colon == std::string::npos ? title : title.substr(colon + 1);
  // An alias may name another alias; a table that loops ends the chase.
  for (size_t hops = 0; hops <= aliases_.size(); ++hops) {
    const auto alias = aliases_.find(symbol);
    if (alias == aliases_.end()) break;
    symbol = alias->second;
  }
  return prefix + symbol;
}

CallGraph CallGraph::FromDirectory(const std::filesystem::path& directory) {
  if (!std::filesystem::is_directory(directory)) {
    throw std::runtime_error(fmt::format("{} is not a directory of call graphs", directory.string()));
  }
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
    const auto extension = entry.path().extension();
    if (entry.is_regular_file() && (extension == ".ci" || extension == ".s")) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());  // the same report for the same build, whatever the directory order
  CallGraph graph;
  for (const auto& file : files) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    // Aliases are looked up only when a depth is resolved, so it does not matter whether a .s file
    // comes before or after the graphs that use its names.
    if (file.extension() == ".ci") {
      graph.Add(text.str(), file.string());
    } else {
      graph.AddAliases(text.str());
    }
  }
  return graph;
}

// An exact title wins, even without a frame size. A source name matches only defined functions,
// and the first in title order is taken if several share it.
const CallGraphFunction* CallGraph::Find(const std::string& nameOrTitle) const {
  if (const auto found = functions_.find(nameOrTitle); found != functions_.end()) return &found->second;
  for (const auto& [title, function] : functions_) {
    if (function.name == nameOrTitle && function.frameBytes) return &function;
  }
  return nullptr;
}

// `active` holds the defined functions on the current call path, which is how recursion is
// recognised. The returned reference stays valid while deeper calls store more results, because
// inserting into a std::map moves no elements.
const CallGraph::Depth& CallGraph::Resolve(const std::string& title, std::set<std::string>& active) const {
  if (const auto known = depths_.find(title); known != depths_.end()) return known->second;
  Depth depth;
  auto found = functions_.find(title);
  if (title != kIndirectCall && (found == functions_.end() || !found->second.frameBytes)) {
    // A folded function keeps its name as an alias of the one body that stayed: it is that routine.
    const std::string target = Aliased(title);
    if (target != title && active.count(target) != 0) {
      depth.bounded = false;
      depth.note = fmt::format("recursion through {}", functions_.at(target).name);
      // "recursion through " is 18 characters long, so this leaves the function's name.
      depth.unboundedAt = depth.note.substr(18);
      depth.unboundedReason = depth.note;
      return depths_[title] = depth;
    }
    if (target != title) {
      const Depth& routine = Resolve(target, active);
      depth = routine;
      // The alias stays on the path as a step of its own with 0 bytes, so the routine's frame is
      // counted once.
      depth.next = target;
      depth.note = fmt::format("alias of {}", functions_.count(target) ? functions_.at(target).name : target);
      return depths_[title] = depth;
    }
  }
  const auto name = [&](const std::string& key) {
    const auto function = functions_.find(key);
    return function == functions_.end() || function->second.name.empty() ? key : function->second.name;
  };
  // Keeps the first cause only; later ones still leave the figure unbounded but do not replace it.
  const auto notBounded = [&](const std::string& where, const std::string& why) {
    if (depth.bounded) {
      depth.unboundedAt = where;
      depth.unboundedReason = why;
    }
    depth.bounded = false;
  };
  // A call through a pointer counts 0 bytes and leaves the figure bounded, unlike a function
  // without a frame size below.
  if (title == kIndirectCall) {
    depth.note = "call through a pointer: the callee runs in another module";
  } else if (found == functions_.end() || !found->second.frameBytes) {
    depth.note = "no stack figure: not compiled into the image";
    notBounded(name(title), depth.note);
  } else {
    const CallGraphFunction& function = found->second;
    depth.bytes = *function.frameBytes;
    if (function.frameUnbounded) {
      depth.note = "frame grows at run time without bound";
      notBounded(name(title), depth.note);
    }
    // Inserted before the callees are visited, so that a direct call to itself is caught too, and
    // erased after them, so that reaching a function by two separate branches is not taken for
    // recursion.
    active.insert(title);
    uint32_t deepest = 0;
    for (const std::string& callee : function.callees) {
      if (active.count(callee) != 0) {
        depth.note = fmt::format("recursion through {}", name(callee));
        notBounded(name(title), depth.note);
        continue;
      }
      const Depth& below = Resolve(callee, active);
      // Any unbounded callee makes this figure unbounded, even one that is not on the deepest
      // path.
      if (!below.bounded) notBounded(below.unboundedAt, below.unboundedReason);
      // The first callee is taken even at 0 bytes, so that a path ending in a pointer call still
      // shows it. Ties keep the earlier title: a frame of 48 over callees of 0, 120 and 120 gives
      // 168 by way of the second.
      if (depth.next.empty() || below.bytes > deepest) {
        deepest = below.bytes;
        depth.next = callee;
      }
    }
    active.erase(title);
    depth.bytes += deepest;
  }
  return depths_[title] = depth;
}

StackPath CallGraph::Deepest(const std::string& root) const {
  const CallGraphFunction* start = Find(root);
  if (start == nullptr || !start->frameBytes) {
    throw std::runtime_error(fmt::format("{} is not defined in any of the {} call graphs", root, graphs_));
  }
  std::set<std::string> active;
  const Depth& top = Resolve(start->title, active);
  StackPath path;
  path.totalBytes = top.bytes;
  path.bounded = top.bounded;
  path.unboundedAt = top.unboundedAt;
  path.unboundedReason = top.unboundedReason;
  // A callee's result is stored before that of the caller whose next names it, so at() finds every
  // step and the walk cannot circle. The listed frames add up to totalBytes.
  for (std::string title = start->title; !title.empty();) {
    const Depth& depth = depths_.at(title);
    const auto found = functions_.find(title);
    StackFrame frame;
    frame.name = title == kIndirectCall      ? "(call through a pointer)"
                 : found != functions_.end() ? found->second.name
                                             : "";
    if (found != functions_.end()) frame.location = found->second.location;
    if (frame.name.empty())
      frame.name = title.substr(title.rfind(':') + 1);  // the symbol, without its object
    frame.bytes = found != functions_.end() ? found->second.frameBytes.value_or(0) : 0;
    frame.note = depth.note;
    path.frames.push_back(frame);
    title = depth.next;
  }
  return path;
}

}  // namespace peisim
