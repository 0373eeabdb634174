#include "platform/trees.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/files.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

class Trees : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zk-trees-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Every entry as one line: its path from the root, its kind and a link's
  // text, sorted.
  static std::vector<std::string> lines(const std::vector<platform::TreeEntry>& entries) {
    std::vector<std::string> paths(entries.size());
    std::vector<std::string> out;
    for (std::size_t i = 1; i < entries.size(); ++i) {
      const platform::TreeEntry& e = entries[i];
      EXPECT_LT(e.parent, i) << "a folder comes before what it holds";
      EXPECT_EQ(entries[e.parent].kind, platform::TreeEntry::Kind::Folder);
      paths[i] = e.parent == 0 ? e.name : paths[e.parent] + "/" + e.name;
      switch (e.kind) {
        case platform::TreeEntry::Kind::Folder: out.push_back(paths[i] + "/"); break;
        case platform::TreeEntry::Kind::Link: out.push_back(paths[i] + " -> " + e.link_text); break;
        case platform::TreeEntry::Kind::Other: out.push_back(paths[i]); break;
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // A chain of `levels` folders, each named `name`, below the folder, with
  // a file at the bottom; made one step at a time, so it may be deeper than
  // the longest path.
  static void make_chain(const fs::path& folder, int levels, const std::string& name) {
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    for (int i = 0; fd >= 0 && i < levels; ++i) {
      mkdirat(fd, name.c_str(), 0755);
      int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
      close(fd);
      fd = next;
    }
    ASSERT_GE(fd, 0);
    int file = openat(fd, "bottom", O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(file, 0);
    close(file);
    close(fd);
  }

  fs::path dir_;
};

// Runs the body in a forked child that may hold only a few open files; the
// child's exit status, or 128 plus the signal that ended it.
template <class Body>
int with_few_open_files(Body body) {
  pid_t pid = fork();
  if (pid == 0) {
    alarm(60);
    rlimit limit{16, 16};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(125);
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

TEST_F(Trees, ReadsEveryEntryWithoutFollowingLinks) {
  write_file(dir_ / "t" / "a.zk", "a");
  write_file(dir_ / "t" / "sub" / "deeper" / "b.zk", "b");
  fs::create_directories(dir_ / "t" / "empty");
  fs::create_directories(dir_ / "outside" / "hidden");
  fs::create_symlink("../outside", dir_ / "t" / "sub" / "up");
  fs::create_symlink("nowhere/at/all", dir_ / "t" / "dangling");
  std::string long_text(5000, 'x');
  fs::create_symlink(long_text.substr(0, 4000), dir_ / "t" / "long");
  auto tree = platform::read_tree(dir_ / "t");
  ASSERT_TRUE(tree.ok()) << tree.error();
  EXPECT_EQ(lines(*tree), (std::vector<std::string>{"a.zk", "dangling -> nowhere/at/all", "empty/",
                                                    "long -> " + long_text.substr(0, 4000), "sub/", "sub/deeper/",
                                                    "sub/deeper/b.zk", "sub/up -> ../outside"}));

  fs::create_symlink(dir_ / "t", dir_ / "link-to-tree");
  EXPECT_FALSE(platform::read_tree(dir_ / "link-to-tree").ok()) << "the root itself is never reached through a link";
  EXPECT_EQ(platform::read_tree(dir_ / "missing").error(), "No such file or directory");
}

// A tree far deeper than the open files a process may hold, and with paths
// far longer than the system takes whole, is read and removed.
TEST_F(Trees, DeepTreesAreReadAndRemovedWithFewOpenFiles) {
  struct Case {
    const char* what;
    int levels;
    std::string name;
  };
  const Case cases[] = {
      {"300 levels", 300, "a"},
      {"50 levels of 200-byte names, past the longest path", 50, std::string(200, 'n')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path root = dir_ / "deep";
    fs::create_directories(root);
    make_chain(root, c.levels, c.name);
    int read = with_few_open_files([&] {
      auto tree = platform::read_tree(root);
      if (!tree.ok()) return 1;
      // Every level's folder, and the file at the bottom.
      if (tree->size() != static_cast<std::size_t>(c.levels) + 2) return 2;
      if (tree->back().name != "bottom" || tree->back().parent != tree->size() - 2) return 3;
      return 0;
    });
    EXPECT_EQ(read, 0);
    EXPECT_EQ(with_few_open_files([&] { return platform::remove_tree(root).ok() ? 0 : 1; }), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(root)));
  }
}

// Removal takes away links as links, and nothing where they lead; nothing
// at the path is no error.
TEST_F(Trees, RemovalNeverFollowsALink) {
  write_file(dir_ / "outside" / "keep.txt", "keep");
  write_file(dir_ / "t" / "f.zk", "f");
  fs::create_directories(dir_ / "t" / "sub");
  fs::create_directory_symlink(dir_ / "outside", dir_ / "t" / "sub" / "out");
  fs::create_directory_symlink(dir_ / "outside", dir_ / "link");
  fs::permissions(dir_ / "t" / "sub", fs::perms::owner_read | fs::perms::owner_exec);
  for (const char* name : {"t", "link", "missing"}) {
    EXPECT_TRUE(platform::remove_tree(dir_ / name).ok()) << name;
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / name))) << name;
  }
  EXPECT_EQ(read_file(dir_ / "outside" / "keep.txt"), "keep");
}

TEST_F(Trees, FirstLinkOnAPath) {
  write_file(dir_ / "t" / "a" / "b" / "file", "f");
  fs::create_directory_symlink("a", dir_ / "t" / "la");
  fs::create_symlink("file", dir_ / "t" / "a" / "b" / "lf");
  struct Case {
    std::vector<std::string> steps;
    std::optional<std::size_t> link;
  };
  const Case cases[] = {
      {{"a", "b", "file"}, std::nullopt},
      {{"la", "b", "file"}, 0},
      {{"a", "b", "lf"}, 2},
      {{"a", "missing", "file"}, std::nullopt},
      {{"a", "b", "file", "below"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto found = platform::first_link_on_path(dir_ / "t", c.steps);
    ASSERT_TRUE(found.ok()) << found.error();
    EXPECT_EQ(*found, c.link) << c.steps.size();
  }
}

// A move never takes the place of anything, an empty folder included.
TEST_F(Trees, MovesWithoutReplacing) {
  write_file(dir_ / "from" / "inside.zk", "inside");
  fs::create_directories(dir_ / "empty");
  write_file(dir_ / "file", "file");
  for (const char* taken : {"empty", "file"}) {
    common::Status moved = platform::move_without_replacing(dir_ / "from", dir_ / taken);
    EXPECT_FALSE(moved.ok()) << taken;
    EXPECT_EQ(read_file(dir_ / "from" / "inside.zk"), "inside");
  }
  EXPECT_TRUE(fs::is_empty(dir_ / "empty"));
  EXPECT_EQ(read_file(dir_ / "file"), "file");
  ASSERT_TRUE(platform::move_without_replacing(dir_ / "from", dir_ / "to").ok());
  EXPECT_EQ(read_file(dir_ / "to" / "inside.zk"), "inside");
  EXPECT_FALSE(fs::exists(dir_ / "from"));
}

}  // namespace
