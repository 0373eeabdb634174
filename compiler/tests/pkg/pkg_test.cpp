#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/pkg.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "support/env_var.hpp"
#include "support/failing_allocations.hpp"
#include "support/files.hpp"

namespace {

namespace fs = std::filesystem;

using test_support::EnvVar;

using test_support::read_file;
using test_support::write_file;

// One member of a test archive.
struct Member {
  enum Kind { File, Dir, Symlink, Hardlink, CharDevice, BlockDevice, Fifo } kind;
  std::string name;
  std::string body;  // file contents, or the target of a link
};

// Writes a tar archive, gzip-compressed unless asked otherwise.
void write_archive(const fs::path& path, const std::vector<Member>& members, bool gzip = true) {
  fs::create_directories(path.parent_path());
  struct archive* a = archive_write_new();
  if (gzip) archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const Member& m : members) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_perm(e, 0644);
    switch (m.kind) {
      case Member::File:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_size(e, static_cast<la_int64_t>(m.body.size()));
        break;
      case Member::Dir:
        archive_entry_set_filetype(e, AE_IFDIR);
        archive_entry_set_perm(e, 0755);
        break;
      case Member::Symlink:
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink(e, m.body.c_str());
        break;
      case Member::Hardlink:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_hardlink(e, m.body.c_str());
        archive_entry_set_size(e, 0);
        break;
      // The devices are the first disk and the memory device.
      case Member::CharDevice:
        archive_entry_set_filetype(e, AE_IFCHR);
        archive_entry_set_rdevmajor(e, 1);
        archive_entry_set_rdevminor(e, 1);
        break;
      case Member::BlockDevice:
        archive_entry_set_filetype(e, AE_IFBLK);
        archive_entry_set_rdevmajor(e, 8);
        archive_entry_set_rdevminor(e, 0);
        break;
      case Member::Fifo:
        archive_entry_set_filetype(e, AE_IFIFO);
        break;
    }
    ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK) << archive_error_string(a);
    if (m.kind == Member::File) archive_write_data(a, m.body.data(), m.body.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// A chain of links l0 -> l1 -> ... -> l{length-1} -> "end", a file, each
// text padded with "./" steps; following l0 follows `length` links.
std::vector<Member> chain(int length, const std::string& prefix = "", std::size_t padding = 16) {
  std::string pad;
  while (pad.size() < padding) pad += "./";
  std::vector<Member> members{{Member::File, prefix + "end", "reached"}};
  for (int i = 0; i < length; ++i) {
    std::string next = i + 1 < length ? prefix + "l" + std::to_string(i + 1) : prefix + "end";
    members.push_back({Member::Symlink, prefix + "l" + std::to_string(i), pad + next});
  }
  return members;
}

// A work folder in the store's own folder among the packages, as a killed
// install or removal leaves it: the package folder (whole or part of it)
// and, once that was whole, the note naming the package and the manifest
// that decides about it.
struct Work {
  enum Package { NoPackage, Part, Whole } package;
  std::optional<fs::path> note_manifest;  // nothing: no note
};

// A fresh package home and a registry folder reached through file:// URLs
// by the real curl.
class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zk-pkg-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    home_ = root_ / "home";
    registry_ = root_ / "registry";
    outside_ = root_ / "outside";
    write_file(outside_ / "secret", "original");
    zk_home_.emplace("ZK_HOME", home_.string());
    registry_url_.emplace("ZK_REGISTRY_URL", "file://" + registry_.string());
  }
  void TearDown() override {
    zk_home_.reset();
    registry_url_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path published(const std::string& name) { return registry_ / name / "latest" / "download"; }
  fs::path folder(const std::string& name) { return home_ / "packages" / name; }

  // Runs install and returns its error text, or "" on success.
  std::string install_error(const std::string& name) {
    common::Status status = pkg::install(name);
    return status ? "" : status.error();
  }

  // Whether anything, a dangling link included, is at the path.
  static bool something_at(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
  }

  // Everything under the outside folder, which no package may touch.
  std::vector<std::string> outside_files() {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(outside_)) names.push_back(e.path().filename().string());
    return names;
  }

  // Makes a work folder as an operation would have left it.
  static void make_work(const fs::path& work, const std::string& name, const Work& state) {
    fs::create_directories(work);
    if (state.package == Work::Part) write_file(work / "package" / "half" / "file", "partial");
    if (state.package == Work::Whole) write_file(work / "package" / (name + ".zk"), "fn " + name);
    if (state.note_manifest && state.package != Work::Part) {
      write_file(work / "ready.toml",
                 "package = \"" + name + "\"\nmanifest = \"" + state.note_manifest->string() + "\"\n");
    }
  }

  // What the store's own folder holds, sorted.
  std::vector<std::string> store_contents() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(home_ / "packages" / std::string(platform::store_folder_name))) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path root_, home_, registry_, outside_;
  std::optional<EnvVar> zk_home_, registry_url_;
};

TEST(ZkHome, ResolvesFromTheEnvironment) {
  struct Case {
    std::optional<std::string> zk_home, home, userprofile;
    fs::path expected;
  };
  const fs::path here = fs::current_path();
  const Case cases[] = {
      {"/z/home", "/h", "/u", "/z/home"},
      // A relative home is made absolute, so the paths stored in the
      // manifest do not depend on the folder a command ran in.
      {"", "/h", "/u", here},
      // Its steps are kept: ".." after a link does not undo the link.
      {"rel/../home/./zk", "/h", "/u", here / "rel/../home/./zk"},
      {std::nullopt, "/h", "/u", "/h/.zk"},
      {std::nullopt, "h", "/u", here / "h/.zk"},
      {std::nullopt, std::nullopt, "/u", "/u/.zk"},
      {std::nullopt, std::nullopt, std::nullopt, here / ".zk"},
      // A value that is not UTF-8 counts as unset.
      {"/z/\xff", "/h\xfe", "/u", "/u/.zk"},
  };
  for (const Case& c : cases) {
    EnvVar a("ZK_HOME", c.zk_home), b("HOME", c.home), d("USERPROFILE", c.userprofile);
    EXPECT_EQ(pkg::zk_home(), c.expected) << "expected " << c.expected;
  }
}

TEST(Registry, BaseAddressAndPublishMessage) {
  struct Case {
    std::optional<std::string> variable;
    std::string base;  // empty: refused
    std::string refusal = "";
  };
  const std::string schemes = "it must start with http://, https:// or file://";
  const Case cases[] = {
      {std::nullopt, std::string(pkg::REGISTRY_URL)},
      {"http://127.0.0.1:9/mirror//", "http://127.0.0.1:9/mirror"},
      {"file:///srv/zk/", "file:///srv/zk"},
      // The root folder: its packages are at "file:///{name}/...".
      {"file:///", "file://"},
      {"HTTPS://Mirror.example", "HTTPS://Mirror.example"},
      // Set, but to nothing usable: never taken for unset.
      {"", "", "Invalid registry address '': ZK_REGISTRY_URL is set but empty"},
      {"https://m\xffx.example", "",
       "Invalid registry address 'https://m\\u{fffd}x.example': ZK_REGISTRY_URL is not valid UTF-8 text"},
      // Judged as given, before any slash is trimmed.
      {"/", "", "Invalid registry address '/': " + schemes},
      {"///", "", "Invalid registry address '///': " + schemes},
      {"file://", "", "Invalid registry address 'file://': " + schemes},
      {"ftp://127.0.0.1/zk/", "", "Invalid registry address 'ftp://127.0.0.1/zk/': " + schemes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable.value_or("(unset)"));
    EnvVar url("ZK_REGISTRY_URL", c.variable);
    common::Result<std::string> base = pkg::registry_url();
    common::Status published = pkg::publish();
    ASSERT_FALSE(published.ok());
    if (c.base.empty()) {
      ASSERT_FALSE(base.ok());
      EXPECT_EQ(base.error(), c.refusal);
      EXPECT_EQ(published.error(), c.refusal);
      continue;
    }
    ASSERT_TRUE(base.ok()) << base.error();
    EXPECT_EQ(*base, c.base);
    EXPECT_EQ(published.error(), "Publishing is not yet implemented. Use the web UI at " + c.base);
  }
  EXPECT_TRUE(pkg::REGISTRY_URL.starts_with("https://"));
}

TEST_F(Store, ManifestRoundTripsInByteOrder) {
  toml::table manifest;
  manifest.insert_or_assign("zeta", "/p/zeta");
  manifest.insert_or_assign("Alpha", "C:\\p\\it's \"quoted\"");
  manifest.insert_or_assign("ünï", "/p/ü");
  manifest.insert_or_assign("a b", "/p/a b\nnext");
  // Keys that are not bare are quoted and escaped.
  manifest.insert_or_assign("it's", "/p/it's");
  manifest.insert_or_assign("tab\there", "/p/tab");
  manifest.insert_or_assign("line\nfeed", "/p/line");
  manifest.insert_or_assign("", "/p/empty");
  manifest.insert_or_assign("\"q\\", "/p/q");
  ASSERT_TRUE(pkg::save_manifest(manifest).ok());
  ASSERT_TRUE(fs::exists(home_ / "manifest.toml")) << "the home is created when missing";

  toml::table loaded = pkg::load_manifest();
  std::vector<std::string> keys;
  for (auto&& [key, value] : loaded) keys.emplace_back(key.str());
  EXPECT_EQ(keys, (std::vector<std::string>{"", "\"q\\", "Alpha", "a b", "it's", "line\nfeed", "tab\there", "zeta",
                                            "ünï"}));
  EXPECT_EQ(loaded, manifest);
  EXPECT_EQ(loaded["Alpha"].value<std::string>(), "C:\\p\\it's \"quoted\"");
  EXPECT_EQ(loaded["a b"].value<std::string>(), "/p/a b\nnext");
  EXPECT_EQ(loaded["ünï"].value<std::string>(), "/p/ü");

  // Only the manifest is left: the temporary file was renamed over it.
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(home_)) files.push_back(e.path().filename());
  EXPECT_EQ(files, std::vector<fs::path>{"manifest.toml"});
}

TEST_F(Store, MissingOrInvalidManifestIsEmpty) {
  EXPECT_TRUE(pkg::load_manifest().empty());
  write_file(home_ / "manifest.toml", "this is = = not toml [");
  EXPECT_TRUE(pkg::load_manifest().empty());
  write_file(home_ / "manifest.toml", "# hand written\nb = \"/x/b\"\n'a' = '/x/a' # literal\n");
  toml::table loaded = pkg::load_manifest();
  EXPECT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded["a"].value<std::string>(), "/x/a");
}

TEST_F(Store, InstallListRemove) {
  write_archive(published("b"), {{Member::Dir, "src", ""}, {Member::File, "src/lib.zk", "fn b"}});
  write_archive(published("a"), {{Member::File, "a.zk", "fn a"}});

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(install_error("b"), "");
  EXPECT_EQ(install_error("a"), "");
  pkg::list();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Downloading b...\nInstalled package 'b'\nDownloading a...\nInstalled package 'a'\n"
            "Installed packages:\n  a\n  b\n");

  EXPECT_EQ(read_file(folder("b") / "src" / "lib.zk"), "fn b");
  EXPECT_FALSE(fs::exists(folder("b") / "package.tar.gz")) << "the download is deleted after unpacking";
  toml::table manifest = pkg::load_manifest();
  EXPECT_EQ(manifest["a"].value<std::string>(), folder("a").string());

  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(pkg::remove("a").ok());
  pkg::list();
  EXPECT_TRUE(pkg::remove("b").ok());
  pkg::list();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Removed package 'a'\nInstalled packages:\n  b\nRemoved package 'b'\nNo packages installed\n");
  EXPECT_FALSE(fs::exists(folder("a")));
  EXPECT_FALSE(fs::exists(folder("b")));
}

TEST_F(Store, InstallingAgainFailsWithoutDownloading) {
  write_archive(published("a"), {{Member::File, "a.zk", "fn a"}});
  ASSERT_EQ(install_error("a"), "");
  // A changed registry would be noticed if it were read.
  write_archive(published("a"), {{Member::File, "new.zk", "new"}});
  EXPECT_EQ(install_error("a"), "Package 'a' is already installed");
  EXPECT_FALSE(fs::exists(folder("a") / "new.zk"));

  // Without a manifest entry, whatever stands at a package's path is kept as
  // it is and the install refused: an empty folder, or one holding the names
  // the store once gave its own files, proves nothing about who made it.
  write_archive(published("c"), {{Member::File, "c.zk", "fn c"}});
  write_file(folder("c") / "package.tar.gz", "half a downloa");
  write_file(folder("c") / ".zk-unfinished", "");
  write_file(folder("c") / "half" / "file", "partial");
  fs::create_directories(folder("e"));
  write_archive(published("e"), {{Member::File, "e.zk", "fn e"}});
  EXPECT_EQ(install_error("c"), "Package 'c' is already installed");
  EXPECT_EQ(install_error("e"), "Package 'e' is already installed");
  EXPECT_EQ(read_file(folder("c") / "half" / "file"), "partial");
  EXPECT_TRUE(fs::exists(folder("c") / ".zk-unfinished"));
  EXPECT_TRUE(fs::is_empty(folder("e")));

  fs::create_symlink(outside_, folder("d"));
  write_archive(published("d"), {{Member::File, "d.zk", "fn d"}});
  write_file(folder("mine") / "notes.txt", "my own notes");
  write_archive(published("mine"), {{Member::File, "m.zk", "fn m"}});
  write_file(home_ / "manifest.toml", "a = \"/p/a\"\nc = [typo\n");
  for (const std::string name : {"a", "d", "mine"}) {
    EXPECT_EQ(install_error(name), "Package '" + name + "' is already installed");
  }
  EXPECT_TRUE(fs::is_symlink(folder("d")));
  EXPECT_EQ(outside_files(), std::vector<std::string>{"secret"});
  EXPECT_EQ(read_file(folder("mine") / "notes.txt"), "my own notes");
  EXPECT_EQ(read_file(folder("a") / "a.zk"), "fn a");
  EXPECT_EQ(read_file(folder("c") / "half" / "file"), "partial");
  EXPECT_EQ(read_file(home_ / "manifest.toml"), "a = \"/p/a\"\nc = [typo\n");
}

TEST_F(Store, EmptyDownloadIsNotFoundAndLeavesNoFolder) {
  write_file(published("empty"), "");
  std::string address = "file://" + registry_.string() + "/empty/latest/download";
  EXPECT_EQ(install_error("empty"), "Package 'empty' not found at " + address);
  EXPECT_FALSE(fs::exists(folder("empty")));
  EXPECT_TRUE(pkg::load_manifest().empty());
}

TEST_F(Store, ArchivesThatAreNotGzipTarFailToExtract) {
  write_file(published("html"), "<html><body>404 Not Found</body></html>\n");
  std::string error = install_error("html");
  EXPECT_TRUE(error.starts_with("Failed to extract package: ")) << error;
  // Nothing stays, so the next install starts afresh.
  EXPECT_FALSE(something_at(folder("html")));
  EXPECT_EQ(pkg::remove("html").error(), "Package 'html' is not installed");
  write_archive(published("html"), {{Member::File, "a.zk", "fn a"}});
  EXPECT_EQ(install_error("html"), "");

  write_archive(published("plain"), {{Member::File, "a.zk", "fn a"}}, /*gzip=*/false);
  EXPECT_EQ(install_error("plain"), "Failed to extract package: the archive is not gzip-compressed");
  EXPECT_FALSE(something_at(folder("plain")));
  EXPECT_EQ(pkg::load_manifest().size(), 1u);
}

TEST_F(Store, UnpackingNeverWritesOutsideThePackageFolder) {
  std::string outside = outside_.string();
  struct Case {
    const char* what;
    std::vector<Member> members;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"dot-dot", {{Member::File, "../../../outside/secret", "evil"}},
       "entry '../../../outside/secret' leads outside the package folder"},
      {"inner dot-dot", {{Member::Dir, "a", ""}, {Member::File, "a/../../x", "evil"}},
       "entry 'a/../../x' leads outside the package folder"},
      {"absolute", {{Member::File, outside + "/secret", "evil"}}, "entry '" + outside + "/secret' has an absolute path"},
      {"link up", {{Member::Symlink, "link", "../../../outside"}},
       "entry 'link' links outside the package folder ('../../../outside')"},
      {"link absolute", {{Member::Symlink, "link", outside}},
       "entry 'link' links outside the package folder ('" + outside + "')"},
      {"hard link up", {{Member::Hardlink, "h", "../../../outside/secret"}},
       "entry 'h' links outside the package folder ('../../../outside/secret')"},
      {"hard link absolute", {{Member::Hardlink, "h", outside + "/secret"}},
       "entry 'h' links outside the package folder ('" + outside + "/secret')"},
      // Each link alone stays inside; together they lead to the home.
      {"link chain",
       {{Member::Dir, "a", ""}, {Member::Symlink, "t", "s/.."}, {Member::Symlink, "s", "a/b"},
        {Member::Symlink, "a/b", ".."}},
       "entry 't' links outside the package folder"},
      {"hard link through link",
       {{Member::Dir, "a", ""}, {Member::Symlink, "a/b", ".."}, {Member::Symlink, "s", "a/b"},
        {Member::Hardlink, "h", "s/x"}},
       "entry 'h' links through a symbolic link ('s/x')"},
      // The link stays inside from where it stands; a hard link to it is a
      // second link with the same text one folder higher, which escapes.
      {"hard link to link",
       {{Member::Dir, "d", ""}, {Member::Symlink, "d/l", "../x"}, {Member::Hardlink, "h", "d/l"}},
       "entry 'h' is a hard link to a symbolic link ('d/l')"},
      // Through a chain the last link leads outside to something missing.
      {"dangling chain",
       {{Member::Dir, "a", ""}, {Member::Symlink, "a/b", ".."}, {Member::Symlink, "t", "a/b/../missing"}},
       "entry 't' links outside the package folder"},
      {"character device", {{Member::File, "ok.zk", "fn"}, {Member::CharDevice, "mem", ""}},
       "entry 'mem' is a character device; only files, folders and links are unpacked"},
      {"block device", {{Member::BlockDevice, "disk", ""}},
       "entry 'disk' is a block device; only files, folders and links are unpacked"},
      {"fifo", {{Member::Dir, "d", ""}, {Member::Fifo, "d/pipe", ""}},
       "entry 'd/pipe' is a FIFO; only files, folders and links are unpacked"},
      // The backslashes are bytes of one folder's name, so the four ".."
      // climb from the package folder itself.
      {"backslash folder",
       {{Member::Dir, "a\\b\\c\\d\\e", ""},
        {Member::Symlink, "keys", "a\\b\\c\\d\\e/../../../../outside/secret"}},
       "entry 'keys' links outside the package folder ('a\\b\\c\\d\\e/../../../../outside/secret')"},
      {"link to itself", {{Member::Symlink, "self", "./self"}}, "entry 'self' leads through too many levels of links"},
      {"longer chain than the system follows", chain(41), "entry 'l0' leads through too many levels of links"},
      {"hard link to itself", {{Member::File, "f", "data"}, {Member::Hardlink, "h", "h"}},
       "entry 'h' is a hard link to itself"},
      {"hard link to itself by another spelling", {{Member::Dir, "d", ""}, {Member::Hardlink, "d/./h", "d/h"}},
       "entry 'd/./h' is a hard link to itself"},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string name = "evil" + std::to_string(n++);
    write_archive(published(name), c.members);
    EXPECT_EQ(install_error(name), "Failed to extract package: " + c.error) << c.what;
    EXPECT_EQ(read_file(outside_ / "secret"), "original") << c.what;
    EXPECT_EQ(outside_files(), std::vector<std::string>{"secret"}) << c.what;
    EXPECT_FALSE(fs::exists(home_ / "x")) << c.what;
    EXPECT_FALSE(fs::exists(home_ / "packages" / "x")) << c.what;
    EXPECT_FALSE(something_at(folder(name))) << c.what << ": nothing of a refused archive is left";
  }
  EXPECT_TRUE(pkg::load_manifest().empty());
}

TEST_F(Store, WritesThroughAnEarlierLinkAreRefused) {
  // The link points inside, but no entry may be written through a link.
  write_archive(published("through"),
                {{Member::Dir, "real", ""}, {Member::Symlink, "dir", "real"}, {Member::File, "dir/x", "data"}});
  std::string error = install_error("through");
  EXPECT_TRUE(error.starts_with("Failed to extract package: ")) << error;
  EXPECT_FALSE(fs::exists(folder("through") / "real" / "x"));

  // Links that stay inside are unpacked as links.
  write_archive(published("fine"),
                {{Member::Dir, "d", ""}, {Member::File, "d/f", "data"}, {Member::Symlink, "d/l", "../d/f"},
                 {Member::Hardlink, "h", "d/f"}});
  EXPECT_EQ(install_error("fine"), "");
  EXPECT_EQ(fs::read_symlink(folder("fine") / "d" / "l"), "../d/f");
  EXPECT_EQ(read_file(folder("fine") / "h"), "data");
}

// A link that stays inside where it stands, hard-linked from the top of the
// package, would lead to the user's own files. Nothing of it is left, even
// though what it would lead to does not exist yet.
TEST_F(Store, AHardLinkToALinkCannotReachTheHome) {
  EnvVar no_zk_home("ZK_HOME", std::nullopt);
  EnvVar home("HOME", root_.string());
  fs::create_directories(root_ / ".ssh");
  fs::path package = root_ / ".zk" / "packages" / "keys";
  write_archive(published("keys"), {{Member::Dir, "a/b/c", ""},
                                    {Member::Symlink, "a/b/c/l", "../../../.ssh/authorized_keys"},
                                    {Member::Hardlink, "h", "a/b/c/l"},
                                    {Member::File, "after", "more"}});
  EXPECT_EQ(install_error("keys"),
            "Failed to extract package: entry 'h' is a hard link to a symbolic link ('a/b/c/l')");
  EXPECT_FALSE(something_at(package));
  EXPECT_TRUE(fs::is_empty(root_ / ".ssh"));
}

// An archive cut short after links that together lead outside: the unpack
// fails part-way, and the links it already made go with the folder.
TEST_F(Store, ATruncatedArchiveLeavesNoLinks) {
  std::string noise;
  std::mt19937 random(21);
  for (int i = 0; i < 256 * 1024; ++i) noise += static_cast<char>(random());
  write_archive(published("cut"), {{Member::Dir, "a", ""},
                                   {Member::Symlink, "a/b", ".."},
                                   {Member::Symlink, "s", "a/b"},
                                   {Member::Symlink, "t", "s/../outside"},
                                   {Member::File, "big", noise}});
  std::string whole = read_file(published("cut"));
  write_file(published("cut"), whole.substr(0, whole.size() * 3 / 4));
  std::string error = install_error("cut");
  EXPECT_TRUE(error.starts_with("Failed to extract package: ")) << error;
  EXPECT_FALSE(something_at(folder("cut")));
  EXPECT_EQ(outside_files(), std::vector<std::string>{"secret"});
  EXPECT_TRUE(pkg::load_manifest().empty());
}

// Only this system's separators split a path: a backslash or a colon is an
// ordinary byte of a name here, in entry names and in link texts alike.
TEST_F(Store, NamesAreSplitOnlyAtThisSystemsSeparators) {
  std::vector<Member> members = {
      {Member::File, "..\\x", "backslash"},
      {Member::File, "a:b.txt", "colon"},
      {Member::File, "C:\\y", "drive"},
      {Member::Dir, "d", ""},
      {Member::Symlink, "d/up", ".."},
      // d/up is the package folder, where "..\\x" is the first file.
      {Member::Symlink, "t", "d/up/..\\x"},
      {Member::Symlink, "dangling", "d/up/d/missing\\..\\..\\file"},
  };
  std::vector<Member> longest = chain(40, "c");
  members.insert(members.end(), longest.begin(), longest.end());
  write_archive(published("plain"), members);
  EXPECT_EQ(install_error("plain"), "");
  EXPECT_EQ(read_file(folder("plain") / "..\\x"), "backslash");
  EXPECT_EQ(read_file(folder("plain") / "a:b.txt"), "colon");
  EXPECT_EQ(read_file(folder("plain") / "C:\\y"), "drive");
  EXPECT_EQ(read_file(folder("plain") / "t"), "backslash");
  EXPECT_TRUE(fs::is_symlink(folder("plain") / "dangling"));
  // The system itself follows the longest chain that is let through.
  EXPECT_EQ(read_file(folder("plain") / "cl0"), "reached");
}

// What a package may take once unpacked is capped, each cap set by its
// variable; past a cap nothing more is written and nothing stays.
TEST_F(Store, UnpackingStopsAtTheLimits) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<Member> members;
    std::string error;  // empty: it installs
  };
  const std::string kib(1024, 'k');
  std::string noise;
  std::mt19937 random(7);
  for (int i = 0; i < 4096; ++i) noise += static_cast<char>(random());
  const std::string bytes_error =
      "Failed to extract package: the unpacked files would take more than {} bytes, the limit set by "
      "ZK_MAX_UNPACKED_BYTES";
  auto with = [](std::string text, const std::string& value) { return text.replace(text.find("{}"), 2, value); };
  const Case cases[] = {
      {"bytes at the limit", {{"ZK_MAX_UNPACKED_BYTES", "2048"}}, {{Member::File, "a", kib}, {Member::File, "b", kib}},
       ""},
      {"bytes past the limit",
       {{"ZK_MAX_UNPACKED_BYTES", "2047"}},
       {{Member::File, "a", kib}, {Member::File, "b", kib}},
       with(bytes_error, "2047")},
      // Eight MiB of zeros make an archive of a few KiB.
      {"a small archive that expands",
       {{"ZK_MAX_UNPACKED_BYTES", "1048576"}},
       {{Member::File, "zeros", std::string(8 << 20, '\0')}},
       with(bytes_error, "1048576")},
      {"link texts take room",
       {{"ZK_MAX_UNPACKED_BYTES", "100"}},
       {{Member::Symlink, "l", std::string(60, 'a')}, {Member::Symlink, "m", std::string(60, 'b')}},
       with(bytes_error, "100")},
      {"entries at the limit",
       {{"ZK_MAX_UNPACKED_ENTRIES", "3"}},
       {{Member::Dir, "d", ""}, {Member::File, "d/a", "a"}, {Member::Symlink, "l", "d/a"}},
       ""},
      {"entries past the limit",
       {{"ZK_MAX_UNPACKED_ENTRIES", "3"}},
       {{Member::Dir, "d", ""}, {Member::File, "d/a", "a"}, {Member::Symlink, "l", "d/a"}, {Member::File, "e", ""}},
       "Failed to extract package: the archive holds more than 3 entries, the limit set by ZK_MAX_UNPACKED_ENTRIES"},
      {"a value that is no whole number fails the install",
       {{"ZK_MAX_UNPACKED_BYTES", "1k"}},
       {{Member::File, "a", kib}},
       "ZK_MAX_UNPACKED_BYTES must be a whole number of bytes, got '1k'"},
      {"the download",
       {{"ZK_MAX_DOWNLOAD_BYTES", "1000"}},
       {{Member::File, "noise", noise}},
       "Download failed: the archive is larger than 1000 bytes, the limit set by ZK_MAX_DOWNLOAD_BYTES"},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string name = "p" + std::to_string(n++);
    write_archive(published(name), c.members);
    std::vector<std::unique_ptr<EnvVar>> env;
    for (const auto& [variable, value] : c.env) env.push_back(std::make_unique<EnvVar>(variable, value));
    EXPECT_EQ(install_error(name), c.error) << c.what;
    EXPECT_EQ(something_at(folder(name)), c.error.empty()) << c.what;
    EXPECT_EQ(pkg::load_manifest().contains(name), c.error.empty()) << c.what;
  }
}

// A write that fails while unpacking (here past the size a process may
// write, as on a full disk) fails the install, however much was written,
// and leaves nothing behind.
TEST_F(Store, AFailedWriteFailsTheInstall) {
  struct Case {
    const char* what;
    std::vector<Member> members;
    std::string error;
  };
  const std::string big(256 * 1024, 'z');
  const Case cases[] = {
      {"one large file",
       {{Member::File, "big.bin", big}},
       "Failed to extract package: entry 'big.bin' could not be written: Write failed: File too large"},
      {"a large file after others",
       {{Member::File, "small", "s"}, {Member::Dir, "d", ""}, {Member::File, "d/big.bin", big}},
       "Failed to extract package: entry 'd/big.bin' could not be written: Write failed: File too large"},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string name = "big" + std::to_string(n++);
    write_archive(published(name), c.members);
    fs::path report = root_ / "report";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      signal(SIGXFSZ, SIG_IGN);
      rlimit limit{64 * 1024, 64 * 1024};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
      common::Status status = pkg::install(name);
      std::ofstream(report) << (status ? "installed" : status.error());
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.what;
    EXPECT_EQ(read_file(report), c.error) << c.what;
    EXPECT_FALSE(something_at(folder(name))) << c.what;
    EXPECT_TRUE(pkg::load_manifest().empty()) << c.what;
  }
}

TEST_F(Store, RefusedNamesTouchNothing) {
  fs::create_directories(home_ / "packages" / "keep");
  write_file(home_ / "manifest.toml", "keep = \"/k\"\n");
  const char* names[] = {"", ".", "..", "a/b", "a\\b", "C:x", "../packages", "bad\xff"};
  for (const char* name : names) {
    common::Status installed = pkg::install(name);
    common::Status removed = pkg::remove(name);
    ASSERT_FALSE(installed.ok()) << name;
    ASSERT_FALSE(removed.ok()) << name;
    EXPECT_TRUE(installed.error().starts_with("Invalid package name '")) << installed.error();
    EXPECT_EQ(installed.error(), removed.error());
  }
  common::Status nul = pkg::remove(std::string_view("keep\0/x", 7));
  EXPECT_FALSE(nul.ok());
  EXPECT_TRUE(fs::exists(home_ / "packages" / "keep"));
  EXPECT_EQ(read_file(home_ / "manifest.toml"), "keep = \"/k\"\n");
  std::vector<fs::path> packages;
  for (const auto& e : fs::directory_iterator(home_ / "packages")) packages.push_back(e.path().filename());
  EXPECT_EQ(packages, std::vector<fs::path>{"keep"});
}

// A name is a folder's name: one longer than the system takes, counted in
// bytes, is refused before the home is touched; one just that long is a
// package like any other.
TEST_F(Store, NamesLongerThanAFileNameAreRefusedUpFront) {
  const std::size_t longest = platform::longest_name_in(home_ / "packages");
  const std::string fits(longest, 'n');
  struct Case {
    std::string name;
    std::string shown;
  };
  std::string accents;
  while (accents.size() <= longest) accents += "\u00e9";
  const Case cases[] = {
      {std::string(longest + 1, 'n'), std::string(longest + 1, 'n')},
      {accents, accents},
      {std::string(longest, 'n') + "\u200b", std::string(longest, 'n') + "\\u{200b}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.size());
    EXPECT_EQ(install_error(c.name), "Invalid package name '" + c.shown + "': a package name may be at most " +
                                         std::to_string(longest) + " bytes long, the longest file name the system takes");
    EXPECT_FALSE(something_at(home_)) << "nothing is made";
  }
  write_archive(published(fits), {{Member::File, "lib.zk", "fn lib"}});
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(install_error(fits), "");
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(read_file(folder(fits) / "lib.zk"), "fn lib");
  EXPECT_TRUE(pkg::remove(fits).ok());
  EXPECT_FALSE(something_at(folder(fits)));
}

// Characters that show a name as another (a file "exe.png" that is really
// an .exe) or break it over lines are refused like control characters, and
// the refused name is shown escaped.
TEST_F(Store, NamesThatShowAsAnotherAreRefused) {
  struct Case {
    std::string name;
    std::string error;
  };
  const std::string bidi = "a package name may not contain bidirectional controls or line separators";
  const std::string control = "a package name may not contain control characters such as tabs or line feeds";
  const Case cases[] = {
      {"\u202Egnp.exe", "Invalid package name '\\u{202e}gnp.exe': " + bidi + " (U+202E)"},
      {"a\u202Ab", "Invalid package name 'a\\u{202a}b': " + bidi + " (U+202A)"},
      {"a\u2066b\u2069", "Invalid package name 'a\\u{2066}b\\u{2069}': " + bidi + " (U+2066)"},
      {"a\u200Fb", "Invalid package name 'a\\u{200f}b': " + bidi + " (U+200F)"},
      {"line\u2028sep", "Invalid package name 'line\\u{2028}sep': " + bidi + " (U+2028)"},
      {"para\u2029sep", "Invalid package name 'para\\u{2029}sep': " + bidi + " (U+2029)"},
      {"next\u0085line", "Invalid package name 'next\\u{85}line': " + control},
      {"del\x7f", "Invalid package name 'del\\u{7f}': " + control},
  };
  for (const Case& c : cases) {
    common::Status installed = pkg::install(c.name);
    common::Status removed = pkg::remove(c.name);
    ASSERT_FALSE(installed.ok()) << c.name;
    ASSERT_FALSE(removed.ok()) << c.name;
    EXPECT_EQ(installed.error(), c.error);
    EXPECT_EQ(removed.error(), c.error);
  }
  EXPECT_FALSE(something_at(home_ / "packages"));
}

TEST_F(Store, RemoveCases) {
  EXPECT_EQ(pkg::remove("ghost").error(), "Package 'ghost' is not installed");

  // A folder without a manifest entry is removed; the entries stay the same.
  fs::create_directories(folder("stray") / "sub");
  write_file(home_ / "manifest.toml", "other = \"/o\"\n");
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(pkg::remove("stray").ok());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Removed package 'stray'\n");
  EXPECT_FALSE(fs::exists(folder("stray")));
  toml::table manifest = pkg::load_manifest();
  EXPECT_EQ(manifest.size(), 1u);
  EXPECT_EQ(manifest["other"].value<std::string>(), "/o");

  // A package folder that is a link: the link goes, its target stays.
  fs::create_symlink(outside_, folder("linked"));
  EXPECT_TRUE(pkg::remove("linked").ok());
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder("linked"))));
  EXPECT_EQ(read_file(outside_ / "secret"), "original");
}

// What a killed install or removal can leave, and what the next operation
// (here a removal of another name) makes of it: a package whose entry was
// written ends up in place, everything else of the store's goes, nothing is
// listed that is not there, and nothing the store did not make is deleted,
// empty or not.
TEST_F(Store, StatesAKilledOperationLeaves) {
  write_archive(published("x"), {{Member::File, "x.zk", "fn x"}});
  enum Place { Nothing, Package, UsersFiles, Empty };
  struct Case {
    const char* what;
    bool entry;
    Place place;
    std::optional<Work::Package> work;  // with a note when whole
    // After the next operation: listed, and what is at the package's path.
    bool listed;
    Place after;
    std::string install_error;  // installing the name afterwards
  };
  const std::string installed = "Package 'x' is already installed";
  const Case cases[] = {
      {"install killed while unpacking, or remove while deleting", false, Nothing, Work::Part, false, Nothing, ""},
      {"install killed before writing the entry, or remove after dropping it", false, Nothing, Work::Whole, false,
       Nothing, ""},
      {"install killed after writing the entry, or remove before dropping it", true, Nothing, Work::Whole, true,
       Package, installed},
      {"install killed after moving the package in place", true, Package, Work::NoPackage, true, Package, installed},
      {"a package whose place was taken after the kill", true, UsersFiles, Work::Whole, true, UsersFiles, installed},
      {"an entry without its folder", true, Nothing, std::nullopt, true, Nothing, ""},
      {"a folder the store did not make", false, UsersFiles, std::nullopt, false, UsersFiles, installed},
      {"an empty folder the store did not make", false, Empty, std::nullopt, false, Empty, installed},
  };
  const fs::path store = home_ / "packages" / std::string(platform::store_folder_name);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(home_);
    fs::create_directories(store);
    write_file(home_ / "manifest.toml", c.entry ? "x = \"" + folder("x").string() + "\"\n" : "");
    if (c.place != Nothing) fs::create_directories(folder("x"));
    if (c.place == Package) write_file(folder("x") / "x.zk", "fn x");
    if (c.place == UsersFiles) write_file(folder("x") / "mine.txt", "mine");
    if (c.work) {
      make_work(store / "work-00000001", "x", {*c.work, home_ / "manifest.toml"});
    }

    EXPECT_EQ(pkg::remove("other").error(), "Package 'other' is not installed");
    EXPECT_EQ(pkg::load_manifest().contains("x"), c.listed);
    EXPECT_EQ(store_contents(), std::vector<std::string>{"lock"}) << "every work folder is settled";
    EXPECT_EQ(something_at(folder("x")), c.after != Nothing);
    if (c.after == Package) {
      EXPECT_EQ(read_file(folder("x") / "x.zk"), "fn x");
    }
    if (c.after == UsersFiles) {
      EXPECT_EQ(read_file(folder("x") / "mine.txt"), "mine");
    }
    if (c.after == Empty) {
      EXPECT_TRUE(fs::is_empty(folder("x")));
    }

    ::testing::internal::CaptureStderr();
    EXPECT_EQ(install_error("x"), c.install_error);
    ::testing::internal::GetCapturedStderr();
    if (c.install_error.empty()) {
      EXPECT_EQ(read_file(folder("x") / "x.zk"), "fn x");
    }
    EXPECT_TRUE(pkg::remove("x").ok());
    EXPECT_FALSE(pkg::load_manifest().contains("x"));
    EXPECT_FALSE(something_at(folder("x")));
    EXPECT_EQ(pkg::remove("x").error(), "Package 'x' is not installed");
  }
}

// A move lends a package folder its owner's write permission, and a kill
// can come before it is given back. The note keeps the folder's own mode,
// and the next operation gives it back to the package its manifest lists,
// wherever the kill left it; a folder the manifest does not list, and one
// whose note keeps no mode, are left as they are.
TEST_F(Store, AModeLentForAMoveIsGivenBackByTheNextOperation) {
  enum Where { InPlace, InWork };
  struct Case {
    const char* what;
    bool listed;
    Where where;
    std::optional<std::string> kept;  // the note's mode line
    mode_t after;
  };
  const Case cases[] = {
      {"remove killed after lending, before moving", true, InPlace, "mode = 0o555", 0555},
      {"remove killed after moving, before giving back", true, InWork, "mode = 0o555", 0555},
      {"install killed after moving in, before giving back", true, InPlace, "mode = 0o500", 0500},
      {"a note that keeps no mode", true, InPlace, std::nullopt, 0755},
      {"a mode that is no permission", true, InPlace, "mode = 0o4755", 0755},
      {"a folder the manifest does not list", false, InPlace, "mode = 0o555", 0755},
  };
  const fs::path store = home_ / "packages" / std::string(platform::store_folder_name);
  const fs::path work = store / "work-00000001";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(home_);
    fs::create_directories(store);
    write_file(home_ / "manifest.toml", c.listed ? "x = \"" + folder("x").string() + "\"\n" : "");
    const fs::path package = c.where == InPlace ? folder("x") : work / "package";
    write_file(package / "x.zk", "fn x");
    ASSERT_EQ(chmod(package.c_str(), 0755), 0);
    std::string note = "package = \"x\"\nmanifest = \"" + (home_ / "manifest.toml").string() + "\"\n";
    if (c.kept) note += *c.kept + "\n";
    write_file(work / "ready.toml", note);

    EXPECT_EQ(pkg::remove("other").error(), "Package 'other' is not installed");
    EXPECT_EQ(store_contents(), std::vector<std::string>{"lock"});
    struct stat info {};
    ASSERT_EQ(lstat(folder("x").c_str(), &info), 0) << "the package is in its place";
    EXPECT_EQ(info.st_mode & 07777, c.after);
    EXPECT_EQ(read_file(folder("x") / "x.zk"), "fn x");
    ASSERT_EQ(chmod(folder("x").c_str(), 0755), 0);
  }
}

// Homes may share one packages folder through a link: a work folder is
// settled by the manifest of the home its note names, and kept while that
// manifest cannot be read.
TEST_F(Store, WorkFoldersAreSettledByTheirOwnHomesManifest) {
  const fs::path store = home_ / "packages" / std::string(platform::store_folder_name);
  const fs::path other = root_ / "other" / "manifest.toml";
  struct Case {
    const char* what;
    std::optional<std::string> manifest;  // nothing: the other home has none
    bool in_place, kept;
  };
  const Case cases[] = {
      {"listed there", "x = \"" + folder("x").string() + "\"\n", true, false},
      {"not listed there", "y = \"/p/y\"\n", false, false},
      {"no manifest there", std::nullopt, false, false},
      {"a manifest that cannot be read", "x = [broken\n", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(home_);
    fs::remove_all(other.parent_path());
    fs::create_directories(store);
    if (c.manifest) write_file(other, *c.manifest);
    make_work(store / "work-00000001", "x", {Work::Whole, other});
    EXPECT_EQ(pkg::remove("other").error(), "Package 'other' is not installed");
    EXPECT_EQ(something_at(folder("x")), c.in_place);
    if (c.in_place) {
      EXPECT_EQ(read_file(folder("x") / "x.zk"), "fn x");
    }
    const std::vector<std::string> kept{"lock", "work-00000001"};
    EXPECT_EQ(store_contents(), c.kept ? kept : std::vector<std::string>{"lock"});
    EXPECT_FALSE(pkg::load_manifest().contains("x")) << "this home's manifest is not changed";
    if (c.manifest) {
      EXPECT_EQ(read_file(other), *c.manifest);
    }
  }
}

// However a removal is cut short, by an error or by memory running out at
// any point, the package is either still installed (its folder in place
// and listed) or gone from both: never listed with its folder moved away.
// Each try runs in a child of its own, since the standard library ends a
// process that runs out of memory inside some of its own calls; such an
// end is a kill, which the next operation settles.
TEST_F(Store, ARemovalCutShortLeavesThePackageWholeOrGone) {
  write_archive(published("x"), {{Member::File, "x.zk", "fn x"}});
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(install_error("x"), "");
  enum Outcome { Consistent = 0, HalfRemoved = 1, Removed = 2 };
  std::size_t thrown = 0;
  bool removed = false;
  for (std::size_t count = 0; !removed && count < 100'000; ++count) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      bool ok = false;
      bool threw = false;
      try {
        test_support::MemoryRunsOutAfter cut(count);
        ok = pkg::remove("x").ok();
      } catch (const std::bad_alloc&) {
        threw = true;
      }
      bool listed = pkg::load_manifest().contains("x");
      if (listed != something_at(folder("x"))) _exit(HalfRemoved);
      _exit(ok ? Removed : threw ? 3 + listed : Consistent);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (WIFEXITED(status)) {
      ASSERT_NE(WEXITSTATUS(status), HalfRemoved) << "memory ran out after " << count << " allocations";
      removed = WEXITSTATUS(status) == Removed;
      if (WEXITSTATUS(status) == 4) ++thrown;
    }
    // What a child ended by the standard library left is settled here.
    EXPECT_EQ(pkg::remove("other").error(), "Package 'other' is not installed");
    bool listed = pkg::load_manifest().contains("x");
    ASSERT_EQ(listed, something_at(folder("x"))) << "after " << count << " allocations";
    if (listed) {
      ASSERT_EQ(read_file(folder("x") / "x.zk"), "fn x");
    } else if (!removed) {
      ASSERT_EQ(install_error("x"), "");
    }
  }
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(removed);
  EXPECT_GT(thrown, 0u) << "memory ran out while the package was installed";
  EXPECT_FALSE(something_at(folder("x")));
}

// Each limit is a whole number in decimal digits alone within its range, or
// its default when unset; anything else is refused, naming the variable and
// the value as given (escaped), never taken in part or clamped.
TEST(Settings, AreReadAsGivenNeverGuessed) {
  struct Case {
    const pkg::WholeNumberSetting& setting;
    std::optional<std::string> value;
    std::optional<std::uint64_t> expected;  // nothing: refused with the error
    std::string error;
  };
  const std::string bytes = "ZK_MAX_UNPACKED_BYTES must be a whole number of bytes, got ";
  const std::string timeout = "ZK_DOWNLOAD_TIMEOUT must be a whole number of seconds, got ";
  const std::string entries_range = "ZK_MAX_UNPACKED_ENTRIES must be from 1 to 9223372036854775807 entries, got ";
  const Case cases[] = {
      {pkg::max_download_bytes, std::nullopt, 2147483648u, ""},
      {pkg::max_unpacked_bytes, std::nullopt, 2147483648u, ""},
      {pkg::max_unpacked_entries, std::nullopt, 1000000u, ""},
      {pkg::download_timeout, std::nullopt, 120u, ""},
      {pkg::max_unpacked_bytes, "1", 1u, ""},
      {pkg::max_unpacked_bytes, "4096", 4096u, ""},
      {pkg::max_download_bytes, "9223372036854775807", 9223372036854775807u, ""},
      {pkg::max_unpacked_entries, "9223372036854775807", 9223372036854775807u, ""},
      {pkg::download_timeout, "1", 1u, ""},
      {pkg::download_timeout, "120", 120u, ""},
      // Units, signs, exponents, white space, other digits: no number.
      {pkg::max_unpacked_bytes, "1k", std::nullopt, bytes + "'1k'"},
      {pkg::max_unpacked_bytes, "4G", std::nullopt, bytes + "'4G'"},
      {pkg::max_unpacked_bytes, "-1", std::nullopt, bytes + "'-1'"},
      {pkg::max_unpacked_bytes, "+5", std::nullopt, bytes + "'+5'"},
      {pkg::max_unpacked_bytes, "1e0", std::nullopt, bytes + "'1e0'"},
      {pkg::max_unpacked_bytes, "0x10", std::nullopt, bytes + "'0x10'"},
      {pkg::max_unpacked_bytes, "1.0", std::nullopt, bytes + "'1.0'"},
      {pkg::max_unpacked_bytes, "1_000", std::nullopt, bytes + "'1_000'"},
      {pkg::max_unpacked_bytes, "100 ", std::nullopt, bytes + "'100 '"},
      {pkg::max_unpacked_bytes, " 100", std::nullopt, bytes + "' 100'"},
      {pkg::max_unpacked_bytes, "\xd9\xa1\xd9\xa2", std::nullopt, bytes + "'\xd9\xa1\xd9\xa2'"},
      // Set but empty is set: no number.
      {pkg::download_timeout, "", std::nullopt, timeout + "''"},
      {pkg::download_timeout, "5s", std::nullopt, timeout + "'5s'"},
      // What cannot be shown as it is comes escaped.
      {pkg::download_timeout, "5\n", std::nullopt, timeout + "'5\\n'"},
      {pkg::download_timeout, "\x1b[2J9", std::nullopt, timeout + "'\\u{1b}[2J9'"},
      {pkg::download_timeout, "9\xff", std::nullopt, timeout + "'9\\u{fffd}'"},
      {pkg::download_timeout, "030", std::nullopt,
       "ZK_DOWNLOAD_TIMEOUT must be a whole number of seconds written without leading zeros, got '030'"},
      {pkg::max_unpacked_entries, "00", std::nullopt,
       "ZK_MAX_UNPACKED_ENTRIES must be a whole number of entries written without leading zeros, got '00'"},
      // Out of range, however many digits.
      {pkg::max_unpacked_entries, "0", std::nullopt, entries_range + "'0'"},
      {pkg::max_unpacked_entries, "9223372036854775808", std::nullopt, entries_range + "'9223372036854775808'"},
      {pkg::max_unpacked_entries, "18446744073709551616", std::nullopt, entries_range + "'18446744073709551616'"},
      {pkg::max_unpacked_entries, "12345678901234567890123", std::nullopt, entries_range + "'12345678901234567890123'"},
      {pkg::max_download_bytes, "0", std::nullopt,
       "ZK_MAX_DOWNLOAD_BYTES must be from 1 to 9223372036854775807 bytes, got '0'"},
      {pkg::download_timeout, "0", std::nullopt, "ZK_DOWNLOAD_TIMEOUT must be from 1 to 120 seconds, got '0'"},
      {pkg::download_timeout, "121", std::nullopt, "ZK_DOWNLOAD_TIMEOUT must be from 1 to 120 seconds, got '121'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.setting.variable) + "=" + c.value.value_or("(unset)"));
    common::Result<std::uint64_t> read =
        pkg::read_setting(c.setting, c.value ? std::optional<std::string_view>(*c.value) : std::nullopt);
    if (c.expected) {
      ASSERT_TRUE(read.ok()) << read.error();
      EXPECT_EQ(*read, *c.expected);
    } else {
      ASSERT_FALSE(read.ok()) << *read;
      EXPECT_EQ(read.error(), c.error);
    }
  }
}

// Every limit is read before anything is made or asked for: a refused one
// leaves no home behind and reaches no registry (here one that would
// answer).
TEST_F(Store, ARefusedSettingTouchesNothing) {
  write_archive(published("p"), {{Member::File, "a.zk", "fn a"}});
  for (const pkg::WholeNumberSetting* setting :
       {&pkg::max_download_bytes, &pkg::download_timeout, &pkg::max_unpacked_bytes, &pkg::max_unpacked_entries}) {
    EnvVar refused(std::string(setting->variable), "1k");
    EXPECT_EQ(install_error("p"), std::string(setting->variable) + " must be a whole number of " +
                                      std::string(setting->unit) + ", got '1k'");
    EXPECT_FALSE(something_at(home_));
  }
  EXPECT_EQ(install_error("p"), "");
}

// Two names that differ only in how their characters are composed are
// never two packages: a name is taken in normalisation form C alone, and a
// package installed under another form before (by hand, or by an older
// store) blocks the composed name until it is removed by its own spelling.
TEST_F(Store, NamesThatDifferOnlyInCompositionAreNeverTwoPackages) {
  const std::string composed = "caf\u00e9";
  const std::string decomposed = "cafe\u0301";
  const std::string refusal = "Invalid package name 'cafe\u0301': a package name must be in Unicode normalisation "
                              "form C (NFC), in which it reads 'caf\u00e9'";
  write_archive(published(composed), {{Member::File, "c.zk", "fn composed"}});
  write_archive(published(decomposed), {{Member::File, "c.zk", "fn decomposed"}});

  EXPECT_EQ(install_error(decomposed), refusal);
  EXPECT_FALSE(something_at(home_));
  EXPECT_EQ(pkg::remove(decomposed).error(), refusal);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(install_error(composed), "");
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(install_error(decomposed), refusal);
  EXPECT_EQ(pkg::remove(decomposed).error(), refusal);
  EXPECT_EQ(read_file(folder(composed) / "c.zk"), "fn composed");
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(pkg::remove(composed).ok());
  ::testing::internal::GetCapturedStderr();

  // As an older store left it: the decomposed name in the manifest and as
  // the folder, each byte as typed.
  write_file(folder(decomposed) / "c.zk", "fn decomposed");
  write_file(home_ / "manifest.toml",
             pkg::toml_string(decomposed) + " = " + pkg::toml_string(folder(decomposed).string()) + "\n");
  EXPECT_EQ(install_error(composed), "Package 'caf\u00e9' is already installed as 'cafe\u0301', a name that differs "
                                     "from it only in Unicode normalisation");
  EXPECT_FALSE(something_at(folder(composed)));
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(pkg::remove(decomposed).ok());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Removed package 'cafe\u0301'\n");
  EXPECT_FALSE(something_at(folder(decomposed)));
  EXPECT_TRUE(pkg::load_manifest().empty());
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(install_error(composed), "");
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(read_file(folder(composed) / "c.zk"), "fn composed");
}

// Fake download programs on PATH: curl fails, and PowerShell records its
// command text and answers as the test asks.
class Fallback : public Store {
 protected:
  void SetUp() override {
    Store::SetUp();
    bin_ = root_ / "bin";
    write_script("curl", "exit 22\n");
    path_.emplace("PATH", bin_.string());
  }
  void TearDown() override {
    path_.reset();
    Store::TearDown();
  }
  void write_script(const std::string& name, const std::string& body) {
    write_file(bin_ / name, "#!/bin/sh\n" + body);
    fs::permissions(bin_ / name, fs::perms::owner_all);
  }
  fs::path bin_;
  std::optional<EnvVar> path_;
};

// PowerShell also takes the typographic single quotes (U+2018 to U+201B)
// for quotes, so they are doubled too.
TEST_F(Fallback, PowerShellGetsTheQuotesDoubled) {
  struct Case {
    std::string quote;
    std::string doubled;
  };
  const Case cases[] = {{"'", "''"},
                        {"\xe2\x80\x98", "\xe2\x80\x98\xe2\x80\x98"},
                        {"\xe2\x80\x99", "\xe2\x80\x99\xe2\x80\x99"},
                        {"\xe2\x80\x9b", "\xe2\x80\x9b\xe2\x80\x9b"}};
  for (const Case& c : cases) {
    zk_home_.emplace("ZK_HOME", (root_ / ("it" + c.quote + "s home")).string());
    registry_url_.emplace("ZK_REGISTRY_URL", "http://127.0.0.1:9/o" + c.quote + "k");
    write_script("powershell", "printf '%s\\n' \"$@\" > \"" + (root_ / "args").string() +
                                   "\"\nprintf '  network down \\n\\n' >&2\nexit 1\n");
    EXPECT_EQ(install_error("p"), "Download failed: network down");
    // The download goes to a work folder of a name of its own.
    const fs::path store =
        root_ / ("it" + c.doubled + "s home") / "packages" / std::string(platform::store_folder_name);
    const std::string head = "-NoProfile\n-Command\nSet-Location -LiteralPath '" + (store / "work-").string();
    const std::string tail = "'; Invoke-WebRequest -Uri 'http://127.0.0.1:9/o" + c.doubled +
                             "k/p/latest/download' -OutFile 'package.tar.gz' -UseBasicParsing\n";
    const std::string args = read_file(root_ / "args");
    EXPECT_TRUE(args.starts_with(head) && args.ends_with(tail)) << args;
    EXPECT_EQ(args.size(), head.size() + 8 + tail.size()) << args;
  }
}

// A fake PowerShell's first lines: into the folder the command enters,
// with the archive's name in $out (the command's quoted fields, in order).
const std::string download_into_place =
    "dir=${3#*-LiteralPath \\'}; dir=${dir%%\\'; Invoke-WebRequest*}; cd \"$dir\" || exit 1\n"
    "out=${3##*-OutFile \\'}; out=${out%%\\' -UseBasicParsing}\n";

TEST_F(Fallback, PowerShellDownloadIsUnpacked) {
  write_archive(root_ / "ready.tar.gz", {{Member::File, "a.zk", "fn a"}});
  write_script("powershell", download_into_place + "/bin/cp \"" + (root_ / "ready.tar.gz").string() + "\" \"$out\"\n");
  EXPECT_EQ(install_error("p"), "");
  EXPECT_EQ(read_file(folder("p") / "a.zk"), "fn a");
}

// When curl ran and failed, its own reason is the error; only when no
// downloader could be started at all is that the error. An HTTP error
// status that curl reports is the registry's answer: "not found" for 404,
// else the status with the address.
TEST_F(Fallback, TheErrorNamesTheCauseWithoutPowerShell) {
  struct Case {
    const char* curl;  // the fake curl's script; none: no curl either
    std::string error;
  };
  const common::Result<std::string> base = pkg::registry_url();
  ASSERT_TRUE(base.ok()) << base.error();
  const std::string address = *base + "/p/latest/download";
  const Case cases[] = {
      {"printf 404\nexit 22\n", "Package 'p' not found at " + address},
      {"printf 503\nexit 22\n", "Download failed: " + address + " answered with HTTP status 503"},
      {"echo 'curl: (22) The requested URL returned error: 503' >&2\nexit 22\n",
       "Download failed: curl ended with exit status 22: curl: (22) The requested URL returned error: 503"},
      {"exit 6\n", "Download failed: curl ended with exit status 6"},
      {"kill -9 $$\n", "Download failed: curl ended with exit status 137"},
      {nullptr, "Failed to run download command: No such file or directory"},
  };
  for (const Case& c : cases) {
    if (c.curl != nullptr) write_script("curl", c.curl);
    if (c.curl == nullptr) fs::remove(bin_ / "curl");
    EXPECT_EQ(install_error("p"), c.error);
    EXPECT_FALSE(something_at(folder("p"))) << "a failed install leaves nothing behind";
  }
  // A character that shows as nothing is shown escaped in the answer, as in
  // every message that names a package.
  write_script("curl", "printf 404\nexit 22\n");
  EXPECT_TRUE(install_error("p\u200bq").starts_with("Package 'p\\u{200b}q' not found at "))
      << install_error("p\u200bq");
}

// The download cap holds for whichever program downloads: curl's refusal
// of an announced length ends the install without a second try, and a
// fallback that writes on is stopped.
TEST_F(Fallback, TheDownloadCapHoldsForEveryDownloader) {
  EnvVar cap("ZK_MAX_DOWNLOAD_BYTES", "1000");
  const std::string error = "Download failed: the archive is larger than 1000 bytes, the limit set by ZK_MAX_DOWNLOAD_BYTES";
  fs::path ran = root_ / "powershell-ran";
  write_script("curl", "exit 63\n");
  write_script("powershell", "touch \"" + ran.string() + "\"\nexit 1\n");
  EXPECT_EQ(install_error("p"), error);
  EXPECT_FALSE(fs::exists(ran));

  write_script("curl", "exit 6\n");
  write_script("powershell", download_into_place + "/usr/bin/head -c 100000 /dev/zero > \"$out\"\n");
  EXPECT_EQ(install_error("p"), error);
  EXPECT_FALSE(something_at(folder("p")));
}

}  // namespace
