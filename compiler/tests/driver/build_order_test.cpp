// Build-order resolution: the order of a build graph's paths, with every
// recorded `from` before its `to`, and the stop on a cycle.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "driver/build.hpp"
#include "support/names.hpp"

namespace driver::build {
namespace {

using test_support::texts;
using testing::ElementsAre;
using testing::ElementsAreArray;
using Paths = std::vector<std::string>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Tests resolve_order, which lists each registered file and every path reached from one through
// dependency lists, with each recorded from before its to. On a cycle it stops the process with
// exit code 101 and a message naming the path met again. graph_of builds each test's graph: it
// registers every file with an empty text, then adds each pair in the order given. visit does the
// walk. It shares a VisitState map and an output vector across calls, and resolve_order gives that
// walk's finishing order reversed. The last two tests push a chain and a cycle of a million paths
// through it.
BuildGraph graph_of(const Paths& files, const Pairs& pairs) {
  BuildGraph graph;
  for (const std::string& file : files) graph.add_file(file, "");
  for (const auto& [from, to] : pairs) graph.add_dependency(from, to);
  return graph;
}

TEST(BuildOrder, AddingADependencyAppendsToTheListOfFrom) {
  BuildGraph graph;
  graph.add_file("app.zk", "");
  graph.add_dependency("app.zk", "lib.zk");
  // A repeated pair is appended a second time rather than merged.
  graph.add_dependency("app.zk", "lib.zk");
  // A from that is not a registered file still gets a list of its own.
  graph.add_dependency("tool.zk", "app.zk");
  EXPECT_THAT(texts(graph.deps.at("app.zk")), ElementsAre("lib.zk", "lib.zk"));
  EXPECT_THAT(texts(graph.deps.at("tool.zk")), ElementsAre("app.zk"));
  // Neither path becomes a registered file.
  EXPECT_EQ(graph.files.size(), 1u);
  // A path that is only ever named as a to gets no list.
  EXPECT_FALSE(graph.deps.contains(std::string_view("lib.zk")));
}

TEST(BuildOrder, WithoutPairsTheFilesComeInTheirTablesOrderReversed) {
  const BuildGraph graph = graph_of({"a.zk", "b.zk", "c.zk", "d.zk", "e.zk"}, {});
  Paths expected;
  // Inserting each path at the front builds the reverse of the files table's iteration order,
  // whatever order that table keeps.
  for (const auto& [path, text] : graph.files) expected.insert(expected.begin(), path.str());
  EXPECT_EQ(texts(graph.resolve_order()), expected);
  // An empty graph resolves to an empty order.
  EXPECT_TRUE(BuildGraph{}.resolve_order().empty());
}

// The walk goes depth first through each dependency list in its order and
// lists a path after all it reaches; reversed, that is the order below.
TEST(BuildOrder, FromAOneFileRootTheOrderIsExact) {
  struct Case {
    std::string title;
    Pairs pairs;
    Paths order;
  };
  // Trace of the siblings case: a's list is b then c. The walk finishes d, then b, then c, then a,
  // and reversing that gives a, c, b, d. In the diamond, c finds d already finished, so the
  // finishing order and the result are the same as for siblings.
  const std::vector<Case> cases = {
      {"a chain through unregistered paths", {{"a", "b"}, {"b", "c"}}, {"a", "b", "c"}},
      {"siblings come last-listed first", {{"a", "b"}, {"a", "c"}, {"b", "d"}}, {"a", "c", "b", "d"}},
      {"a diamond lists the shared path once, after both",
       {{"a", "b"}, {"a", "c"}, {"b", "d"}, {"c", "d"}},
       {"a", "c", "b", "d"}},
      {"a pair added twice orders as once", {{"a", "b"}, {"a", "b"}, {"b", "c"}}, {"a", "b", "c"}},
      {"a pair from an unreachable path is not listed", {{"a", "b"}, {"x", "a"}}, {"a", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    // Only a is registered, so a is the walk's single root. x is never a root and nothing reaches
    // it, so it stays out of the order.
    EXPECT_EQ(texts(graph_of({"a"}, c.pairs).resolve_order()), c.order);
  }
}

TEST(BuildOrder, EveryPathOnceWithEachFromBeforeItsTo) {
  const Paths files = {"main.zk", "math.zk", "vec.zk", "io.zk", "game.zk", "alone.zk"};
  const Pairs pairs = {{"main.zk", "game.zk"}, {"game.zk", "vec.zk"}, {"vec.zk", "math.zk"},
                       {"main.zk", "io.zk"},   {"io.zk", "text.zk"},  {"game.zk", "math.zk"}};
  const Paths order = texts(graph_of(files, pairs).resolve_order());
  Paths expected = files;
  // text.zk is never registered, but io.zk reaches it, so the order must list it as well.
  expected.push_back("text.zk");
  EXPECT_THAT(order, testing::UnorderedElementsAreArray(expected));
  // position gives a path's index in the order. The previous check proved every path is present,
  // so find never returns end.
  auto position = [&](const std::string& path) { return std::find(order.begin(), order.end(), path) - order.begin(); };
  for (const auto& [from, to] : pairs) EXPECT_LT(position(from), position(to)) << from << " before " << to;
}

TEST(BuildOrder, VisitCarriesItsStateAcrossCalls) {
  // No file is registered here, so only the explicit visit calls below decide what is walked.
  const BuildGraph graph = graph_of({}, {{"a", "b"}, {"c", "b"}});
  BuildGraph::VisitState state;
  std::vector<ShortString> order;
  // Trace: visiting a finishes b and then a. Visiting c finds b done and finishes only c. Visiting
  // a again adds nothing. The vector keeps the finishing order, not reversed.
  graph.visit("a", state, order);
  graph.visit("c", state, order);
  graph.visit("a", state, order);
  EXPECT_THAT(texts(order), ElementsAre("b", "a", "c"));
  // Every path the calls reached is left in state with the value true.
  for (std::string_view path : {"a", "b", "c"}) {
    auto found = state.find(path);
    ASSERT_NE(found, state.end()) << path;
    EXPECT_TRUE(found->second) << path;
  }
}

TEST(BuildOrderDeathTest, ACycleStopsNamingTheFirstPathMetAgain) {
  struct Case {
    std::string title;
    Pairs pairs;
    std::string message;
  };
  // In the last case x is already finished when y's list reaches it, so x is not a cycle. The path
  // named is y, which z meets again while y's walk is still open.
  const std::vector<Case> cases = {
      {"two paths", {{"a", "b"}, {"b", "a"}}, "^circular dependency detected for 'a'\n$"},
      {"a path after itself", {{"a", "a"}}, "^circular dependency detected for 'a'\n$"},
      {"a cycle further down", {{"a", "b"}, {"b", "c"}, {"c", "d"}, {"d", "b"}},
       "^circular dependency detected for 'b'\n$"},
      {"after a finished sibling", {{"a", "x"}, {"a", "y"}, {"y", "x"}, {"y", "z"}, {"z", "y"}},
       "^circular dependency detected for 'y'\n$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    const BuildGraph graph = graph_of({"a"}, c.pairs);
    // EXPECT_EXIT runs the statement in a child process, so the exit code and the message are
    // checked without ending the test program.
    EXPECT_EXIT((void)graph.resolve_order(), testing::ExitedWithCode(101), c.message);
  }
}

// ---- A million paths -------------------------------------------------------------

constexpr std::size_t chain_length = 1000000;

ShortString path_number(std::size_t n) { return "src/p" + std::to_string(n) + ".zk"; }

TEST(BuildOrder, AChainOfAMillionRegisteredPathsComesInChainOrder) {
  BuildGraph graph;
  // Reserving room for a million entries spares both tables repeated regrowth while the chain is
  // built.
  graph.files.reserve(chain_length);
  graph.deps.reserve(chain_length);
  for (std::size_t n = 0; n < chain_length; ++n) {
    graph.add_file(path_number(n), "");
    // Each path gets a dependency on the next one, so the only valid order runs from p0 to the
    // last path.
    if (n > 0) graph.add_dependency(path_number(n - 1), path_number(n));
  }
  const std::vector<ShortString> order = graph.resolve_order();
  ASSERT_EQ(order.size(), chain_length);
  std::size_t misplaced = 0;
  // Counting mismatches, rather than asserting each position, keeps a failure to one line instead
  // of up to a million.
  for (std::size_t n = 0; n < chain_length; ++n) misplaced += order[n] != path_number(n);
  EXPECT_EQ(misplaced, 0u);
  EXPECT_EQ(order.front(), path_number(0));
  EXPECT_EQ(order.back(), path_number(chain_length - 1));
}

TEST(BuildOrderDeathTest, ACycleAMillionPathsLongStops) {
  // The million-long graph is built inside the child's statement, so the parent never builds it.
  EXPECT_EXIT(
      {
        BuildGraph graph;
        graph.add_file(path_number(0), "");
        for (std::size_t n = 1; n < chain_length; ++n) graph.add_dependency(path_number(n - 1), path_number(n));
        graph.add_dependency(path_number(chain_length - 1), path_number(0));
        (void)graph.resolve_order();
      },
      testing::ExitedWithCode(101), "^circular dependency detected for 'src/p0\\.zk'\n$");
}

}  // namespace
}  // namespace driver::build
