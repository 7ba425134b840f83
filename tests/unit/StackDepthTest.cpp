#include <fmt/format.h>
#include <gtest/gtest.h>

#include "StackDepth.h"

namespace {

// One node line as the compiler writes it; `frame` empty for a function only declared in that object.
std::string Node(const std::string& title, const std::string& signature, const std::string& frame = "") {
  return fmt::format("node: {{ title: \"{}\" label: \"{}\\n/src/peim/x/{}.cpp:10:5{}\"{} }}\n", title,
                     signature, title, frame.empty() ? "" : "\\n" + frame,
                     frame.empty() ? " shape : ellipse" : "");
}
std::string Edge(const std::string& from, const std::string& to) {
  return fmt::format("edge: {{ sourcename: \"{}\" targetname: \"{}\" label: \"/src/a.cpp:1:1\" }}\n", from,
                     to);
}
std::string Graph(const std::string& body) {
  return "graph: { title: \"a.cpp\"\n" + body + "}\n";
}

std::vector<std::string> Names(const peisim::StackPath& path) {
  std::vector<std::string> names;
  for (const auto& frame : path.frames) names.push_back(frame.name);
  return names;
}

}  // namespace

// The deepest path is the one with the most bytes, not the most calls, and callees defined in another
// object count with the frame their own object reports.
TEST(StackDepth, DeepestPathSumsFramesAcrossObjects) {
  peisim::CallGraph graph;
  graph.Add(Graph(Node("Root", "int Root()", "100 bytes (static)") + Node("_Z4Widev", "void Wide()") +
                  Node("_Z4Deepv", "void Deep()") + Edge("Root", "_Z4Widev") + Edge("Root", "_Z4Deepv")),
            "a.ci");
  graph.Add(
      Graph(Node("_Z4Widev", "void Wide()", "4000 bytes (static)") +
            Node("_Z4Deepv", "void Deep()", "16 bytes (dynamic,bounded)") +
            Node("_Z4Leafv", "void Leaf()", "32 bytes (static)") + Edge("_Z4Deepv", "_Z4Leafv") +
            Edge("_Z4Leafv", "__indirect_call") +
            "node: { title: \"__indirect_call\" label: \"Indirect Call Placeholder\" shape : ellipse }\n"),
      "b.ci");
  const peisim::StackPath path = graph.Deepest("Root");
  EXPECT_EQ(path.totalBytes, 4100u);
  EXPECT_TRUE(path.bounded);
  EXPECT_EQ(Names(path), (std::vector<std::string>{"Root", "Wide"}));
  EXPECT_EQ(path.frames[1].location, "_Z4Widev.cpp:10");  // where it is defined, not where it was declared

  // A call through a pointer ends the path as a leaf of no bytes: its callee runs in another module.
  const peisim::StackPath deep = graph.Deepest("Deep");
  EXPECT_EQ(deep.totalBytes, 48u);
  EXPECT_EQ(Names(deep), (std::vector<std::string>{"Deep", "Leaf", "(call through a pointer)"}));
  EXPECT_NE(deep.frames.back().note.find("another module"), std::string::npos);
}

// Figures that are no bound are reported as such rather than as a smaller number.
TEST(StackDepth, RecursionUnboundedFramesAndMissingFiguresAreNotBounds) {
  struct Case {
    const char* what;
    std::string graph;
    const char* note;
  };
  const Case cases[] = {
      {"recursion",
       Graph(Node("Root", "int Root()", "8 bytes (static)") + Node("_Z1av", "void a()", "8 bytes (static)") +
             Node("_Z1bv", "void b()", "8 bytes (static)") + Edge("Root", "_Z1av") + Edge("_Z1av", "_Z1bv") +
             Edge("_Z1bv", "_Z1av")),
       "recursion through a"},
      {"unbounded frame",
       Graph(Node("Root", "int Root()", "8 bytes (static)") +
             Node("_Z1av", "void a()", "24 bytes (dynamic)") + Edge("Root", "_Z1av")),
       "without bound"},
      {"no figure",
       Graph(Node("Root", "int Root()", "8 bytes (static)") + Node("_Z1av", "void a()") +
             Edge("Root", "_Z1av")),
       "no stack figure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    peisim::CallGraph graph;
    graph.Add(c.graph, "a.ci");
    const peisim::StackPath path = graph.Deepest("Root");
    EXPECT_FALSE(path.bounded);
    bool noted = false;
    for (const auto& frame : path.frames) noted |= frame.note.find(c.note) != std::string::npos;
    EXPECT_TRUE(noted);
  }
}

TEST(StackDepth, UnknownRootOrMalformedGraphIsAnError) {
  peisim::CallGraph graph;
  graph.Add(Graph(Node("Root", "int Root()", "8 bytes (static)")), "a.ci");
  EXPECT_THROW(graph.Deepest("PostMemoryPolicyPass"), std::runtime_error);
  EXPECT_THROW(graph.Add("node: { title: \"x\" }\n", "b.ci"), std::runtime_error);
  EXPECT_THROW(peisim::CallGraph::FromDirectory("/nonexistent/callgraphs"), std::runtime_error);
}

// The compiler folds identical functions into one body and keeps the other names as assembler aliases
// (`.set`): a call to an alias is a call to that body, with its frame and its callees.
TEST(StackDepth, AliasCountsAsTheRoutineItNames) {
  const std::string graph =
      Graph(Node("o:Root", "int Root()", "100 bytes (static)") +
            Node("o:_Z4KeptI1AEvv", "void Kept<A>()", "12 bytes (static)") +
            Node("o:_Z4Leafv", "void Leaf()", "20 bytes (static)") + Edge("o:Root", "o:_Z4KeptI1BEvv") +
            Edge("o:Root", "o:_Z4KeptI1AEvv") + Edge("o:_Z4KeptI1AEvv", "o:_Z4Leafv"));
  peisim::CallGraph folded;
  folded.Add(graph, "a.ci");
  EXPECT_FALSE(folded.Deepest("Root").bounded);  // without the alias the folded name has no figure

  peisim::CallGraph graphWithAliases;
  graphWithAliases.Add(graph, "a.ci");
  graphWithAliases.AddAliases("\t.text\n\t.set\t__Z4KeptI1BEvv,__Z4KeptI1AEvv\n");
  const peisim::StackPath path = graphWithAliases.Deepest("Root");
  EXPECT_TRUE(path.bounded);
  EXPECT_EQ(path.totalBytes, 132u);
}

// When no bound is known, the path names the routine that makes it so and why, even when that routine is
// not on the deepest path.
TEST(StackDepth, UnknownBoundNamesTheRoutineAndTheReason) {
  peisim::CallGraph graph;
  graph.Add(Graph(Node("Root", "int Root()", "8 bytes (static)") +
                  Node("_Z4Widev", "void Wide()", "4000 bytes (static)") + Node("_Z5Smallv", "void Small()") +
                  Edge("Root", "_Z4Widev") + Edge("Root", "_Z5Smallv")),
            "a.ci");
  const peisim::StackPath path = graph.Deepest("Root");
  EXPECT_FALSE(path.bounded);
  EXPECT_EQ(Names(path), (std::vector<std::string>{"Root", "Wide"}));
  EXPECT_EQ(path.unboundedAt, "Small");
  EXPECT_NE(path.unboundedReason.find("no stack figure"), std::string::npos);
}
