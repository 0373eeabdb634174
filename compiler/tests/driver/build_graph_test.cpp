// The build graph: the table of a build's source files and their dependency
// lists.
#include <gtest/gtest.h>

#include "driver/build.hpp"

namespace driver::build {
namespace {

// Checks the BuildGraph table of file texts. A fresh graph knows no path. add_file keeps the first
// text given for a path and gives that path an empty dependency list unless it already has one.
// get_source matches a path only byte for byte and returns nullopt for any path that was never
// registered.
TEST(BuildGraph, ANewGraphKnowsNoFile) {
  BuildGraph graph;
  EXPECT_EQ(graph.get_source("main.zk"), std::nullopt);
  EXPECT_EQ(graph.get_source(""), std::nullopt);
  EXPECT_TRUE(graph.files.empty());
  EXPECT_TRUE(graph.deps.empty());
}

TEST(BuildGraph, TheFirstTextRegisteredForAPathWins) {
  BuildGraph graph;
  graph.add_file("src/main.zk", "Program A {}");
  // Registering the same path again neither replaces its text nor adds a second entry to files or
  // deps.
  graph.add_file("src/main.zk", "Program B {}");
  ASSERT_TRUE(graph.get_source("src/main.zk").has_value());
  EXPECT_EQ(*graph.get_source("src/main.zk"), "Program A {}");
  EXPECT_EQ(graph.files.size(), 1u);
  // Registering a path alone is enough to give it an entry in deps, and that entry holds no
  // dependencies.
  ASSERT_EQ(graph.deps.size(), 1u);
  EXPECT_TRUE(graph.deps.at("src/main.zk").empty());
}

TEST(BuildGraph, PathsCompareAsExactBytes) {
  BuildGraph graph;
  // A path longer than a short name's inline room is compared just the same.
  const std::string long_path = "a/rather/long/folder/name/for/the/file/Main.zk";
  graph.add_file(long_path, "long");
  graph.add_file("Main.zk", "short");
  // Each of these lookups misses: one differs in case, one has a trailing space, and one differs
  // in case only in the long path's last part.
  EXPECT_EQ(graph.get_source("main.zk"), std::nullopt);
  EXPECT_EQ(graph.get_source("Main.zk "), std::nullopt);
  EXPECT_EQ(graph.get_source("a/rather/long/folder/name/for/the/file/main.zk"), std::nullopt);
  // value_or("none") lets a miss show up as a readable wrong value instead of an exception from an
  // empty optional.
  EXPECT_EQ(graph.get_source(long_path).value_or("none"), "long");
  EXPECT_EQ(graph.get_source("Main.zk").value_or("none"), "short");
}

TEST(BuildGraph, RegisteringAFileKeepsItsRecordedDependencies) {
  BuildGraph graph;
  // The dependencies are recorded before the file is registered, and add_file must leave them as
  // they are and in their order.
  graph.deps["app.zk"] = {"lib.zk", "util.zk"};
  graph.add_file("app.zk", "Program App {}");
  ASSERT_EQ(graph.deps.at("app.zk").size(), 2u);
  EXPECT_EQ(graph.deps.at("app.zk")[0], "lib.zk");
  EXPECT_EQ(graph.deps.at("app.zk")[1], "util.zk");
  EXPECT_EQ(graph.get_source("app.zk").value_or("none"), "Program App {}");
}

TEST(BuildGraph, AnEmptyTextIsStillAText) {
  BuildGraph graph;
  graph.add_file("empty.zk", "");
  ASSERT_TRUE(graph.get_source("empty.zk").has_value());
  EXPECT_EQ(*graph.get_source("empty.zk"), "");
  // An empty text still counts as registered, so this later text is ignored just as a second
  // non-empty text would be.
  graph.add_file("empty.zk", "later");
  EXPECT_EQ(*graph.get_source("empty.zk"), "");
}

}  // namespace
}  // namespace driver::build
