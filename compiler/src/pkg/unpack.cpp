// Unpacking an archive into a package folder, and the checks that keep
// every entry and every link inside it.

#include "pkg/store.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "common/unicode.hpp"
#include "platform/platform.hpp"
#include "platform/trees.hpp"

namespace pkg {
namespace fs = std::filesystem;

namespace {

// Splits a path written in an archive, or a link's text, at the separators
// of the system it is unpacked on: elsewhere a separator of another system
// is an ordinary byte of a name, and the system will treat it so.
std::vector<std::string_view> path_parts(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of(platform::path_separators, start);
    if (end == std::string_view::npos) end = path.size();
    parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// The parts that name a folder or file, without the empty and "." ones that
// stand for no step at all.
std::vector<std::string_view> steps(std::string_view path) {
  std::vector<std::string_view> parts = path_parts(path);
  std::erase_if(parts, [](std::string_view part) { return part.empty() || part == "."; });
  return parts;
}

// An entry's own name must stay below the package folder: relative, and
// without any ".." step.
common::Status check_member_name(std::string_view name) {
  if (platform::is_rooted_path_text(name)) return common::Error{fmt::format("entry '{}' has an absolute path", common::lossy_utf8(name))};
  for (std::string_view part : path_parts(name)) {
    if (part == "..") return common::Error{fmt::format("entry '{}' leads outside the package folder", common::lossy_utf8(name))};
  }
  return {};
}

// A symbolic link's target is read from the link's own folder; it must not
// climb above the package folder.
common::Status check_link_target(std::string_view name, std::string_view target) {
  auto escapes = [&] {
    return common::Error{
        fmt::format("entry '{}' links outside the package folder ('{}')", common::lossy_utf8(name), common::lossy_utf8(target))};
  };
  if (platform::is_rooted_path_text(target)) return escapes();
  std::vector<std::string_view> parts = path_parts(name);
  parts.pop_back();  // the link itself
  std::size_t depth = 0;
  for (std::string_view part : parts) {
    if (!part.empty() && part != ".") ++depth;
  }
  for (std::string_view part : path_parts(target)) {
    if (part.empty() || part == ".") continue;
    if (part != "..") {
      ++depth;
      continue;
    }
    if (depth == 0) return escapes();
    --depth;
  }
  return {};
}

// A hard link is made to a file already unpacked; none of the folders on the
// way to it may be a symbolic link, or the link could reach a file outside.
// The way is walked one folder at a time, so a path of any depth is checked;
// one that cannot be walked is refused.
common::Status check_hard_link_target(const fs::path& root, std::string_view name, std::string_view target) {
  if (platform::is_rooted_path_text(target) || !check_member_name(target)) {
    return common::Error{
        fmt::format("entry '{}' links outside the package folder ('{}')", common::lossy_utf8(name), common::lossy_utf8(target))};
  }
  // The writer would skip such an entry with a warning; it is a broken
  // archive, and nothing would stand where the entry says a file is.
  std::vector<std::string_view> way = steps(target);
  if (steps(name) == way) {
    return common::Error{fmt::format("entry '{}' is a hard link to itself", common::lossy_utf8(name))};
  }
  auto link = platform::first_link_on_path(root, std::vector<std::string>(way.begin(), way.end()));
  if (!link) {
    return common::Error{fmt::format("entry '{}' cannot be checked: {}", common::lossy_utf8(name), link.error())};
  }
  if (!*link) return {};
  // A hard link to a symbolic link is a second link with the same text in
  // another folder, where that text can lead somewhere else entirely.
  if (**link + 1 == way.size()) {
    return common::Error{fmt::format("entry '{}' is a hard link to a symbolic link ('{}')", common::lossy_utf8(name),
                                     common::lossy_utf8(target))};
  }
  return common::Error{fmt::format("entry '{}' links through a symbolic link ('{}')", common::lossy_utf8(name),
                                   common::lossy_utf8(target))};
}

// Only files, folders and links are unpacked: a device entry would give
// every local user the device it names, and a FIFO or socket is no part of a
// package. A hard link entry is a regular file that shares another's data.
common::Status check_entry_type(std::string_view name, struct archive_entry* entry) {
  mode_t type = archive_entry_filetype(entry);
  if (type == AE_IFREG || type == AE_IFDIR || type == AE_IFLNK) return {};
  if (type == 0 && archive_entry_hardlink(entry) != nullptr) return {};
  auto kind = [&]() -> std::string_view {
    switch (type) {
      case AE_IFCHR: return "a character device";
      case AE_IFBLK: return "a block device";
      case AE_IFIFO: return "a FIFO";
      case AE_IFSOCK: return "a socket";
      default: return "not a file, folder or link";
    }
  };
  return common::Error{fmt::format("entry '{}' is {}; only files, folders and links are unpacked",
                                   common::lossy_utf8(name), kind())};
}

// The unpacked folder as the system sees it, held in memory so that where
// every link leads is worked out by reading each link's text once: a name is
// looked up in a table instead of on disk, and a link met again on another
// link's way is not followed again, its result being kept.
struct TreeNode {
  int parent = -1;  // -1 for the package folder itself, node 0
  // Its name, held by the tree's table of children; nothing for node 0.
  const std::string* name = nullptr;
  bool is_link = false;
  std::string text;  // a link's target as written
  // Where a link leads (a node that is no link) and how many links are
  // followed to get there, itself included, once that is worked out.
  enum class Walk { NotYet, Walking, Done } walk = Walk::NotYet;
  int leads_to = -1;
  int followed = 0;
};

struct ChildKey {
  int parent;
  std::string name;
  bool operator==(const ChildKey&) const = default;
};
struct ChildKeyHash {
  std::size_t operator()(const ChildKey& key) const noexcept {
    return std::hash<std::string>{}(key.name) ^ (static_cast<std::size_t>(key.parent) * 0x9e3779b97f4a7c15u);
  }
};
using Children = std::unordered_map<ChildKey, int, ChildKeyHash>;

struct Tree {
  std::vector<TreeNode> nodes{TreeNode{}};
  Children children;
  std::vector<int> links;

  int add(int parent, std::string name) {
    int id = static_cast<int>(nodes.size());
    TreeNode& node = nodes.emplace_back();
    node.parent = parent;
    // The table's entries stay where they are as it grows.
    node.name = &children.emplace(ChildKey{parent, std::move(name)}, id).first->first.name;
    return id;
  }
  // A name that is not there is taken as a folder that could be made later,
  // so a link that dangles now is judged by where it would then lead.
  int child(int parent, std::string name) {
    auto it = children.find(ChildKey{parent, name});
    if (it != children.end()) return it->second;
    return add(parent, std::move(name));
  }
  // A node's path below the package folder, for messages.
  std::string shown(int id) const {
    std::vector<const std::string*> names;
    for (int at = id; at > 0; at = nodes[static_cast<std::size_t>(at)].parent) {
      names.push_back(nodes[static_cast<std::size_t>(at)].name);
    }
    fs::path path;
    for (auto it = names.rbegin(); it != names.rend(); ++it) path /= path_from_utf8(**it);
    return path_text(path);
  }
};

// The unpacked folder read whole, however deep.
common::Result<Tree> read_tree(const fs::path& root) {
  auto entries = platform::read_tree(root);
  if (!entries) {
    return common::Error{fmt::format("cannot list the unpacked files in {}: {}", path_text(root), entries.error())};
  }
  Tree tree;
  tree.nodes.reserve(entries->size());
  for (std::size_t i = 1; i < entries->size(); ++i) {
    platform::TreeEntry& entry = (*entries)[i];
    int id = tree.add(static_cast<int>(entry.parent), std::move(entry.name));
    if (entry.kind != platform::TreeEntry::Kind::Link) continue;
    TreeNode& link = tree.nodes[static_cast<std::size_t>(id)];
    link.is_link = true;
    link.text = std::move(entry.link_text);
    tree.links.push_back(id);
  }
  return tree;
}

enum class LinkFault { None, Outside, TooManyLinks };

// Follows the link as the system would: each part of its text from the
// link's own folder, ".." to the folder above the one actually reached, and
// every link met on the way (the last part too) to where it leads. Leaving
// the package folder at any step, even to come back, is a fault; so is a
// path that follows more links than the system does before giving up.
// Links are followed with a list of their own instead of by recursion, so a
// long chain cannot exhaust the stack.
LinkFault follow_link(Tree& tree, int start) {
  struct Frame {
    int link;
    int at;  // the folder reached so far
    std::size_t pos;  // where the rest of its text starts
    int followed;
  };
  auto node = [&](int id) -> TreeNode& { return tree.nodes[static_cast<std::size_t>(id)]; };
  std::vector<Frame> stack;
  auto begin = [&](int link) {
    node(link).walk = TreeNode::Walk::Walking;
    stack.push_back(Frame{link, node(link).parent, 0, 1});
    return !platform::is_rooted_path_text(node(link).text);
  };
  if (!begin(start)) return LinkFault::Outside;
  while (!stack.empty()) {
    Frame& frame = stack.back();
    const std::string& text = node(frame.link).text;
    if (frame.pos > text.size()) {
      TreeNode& done = node(frame.link);
      done.walk = TreeNode::Walk::Done;
      done.leads_to = frame.at;
      done.followed = frame.followed;
      stack.pop_back();
      if (stack.empty()) return LinkFault::None;
      stack.back().at = done.leads_to;
      stack.back().followed += done.followed;
      if (stack.back().followed > platform::max_links_followed) return LinkFault::TooManyLinks;
      continue;
    }
    std::size_t end = text.find_first_of(platform::path_separators, frame.pos);
    if (end == std::string::npos) end = text.size();
    std::string part = text.substr(frame.pos, end - frame.pos);
    frame.pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (frame.at == 0) return LinkFault::Outside;
      frame.at = node(frame.at).parent;
      continue;
    }
    int next = tree.child(frame.at, std::move(part));
    const TreeNode& reached = node(next);
    if (!reached.is_link) {
      frame.at = next;
      continue;
    }
    if (reached.walk == TreeNode::Walk::Done) {
      frame.at = reached.leads_to;
      frame.followed += reached.followed;
      if (frame.followed > platform::max_links_followed) return LinkFault::TooManyLinks;
      continue;
    }
    // A link met again while it is being followed is a loop; a chain deeper
    // than the limit follows more links than the limit whatever it holds.
    if (reached.walk == TreeNode::Walk::Walking ||
        stack.size() >= static_cast<std::size_t>(platform::max_links_followed)) {
      return LinkFault::TooManyLinks;
    }
    if (!begin(next)) return LinkFault::Outside;
  }
  return LinkFault::None;
}

// After unpacking, every symbolic link in the folder, dangling or not, must
// resolve inside it in the tree as it now stands; a chain of links that
// only together leads outside is caught here.
common::Status check_unpacked_links(const fs::path& root) {
  common::Result<Tree> tree = read_tree(root);
  if (!tree.ok()) return std::move(tree).take_error();
  for (int link : tree->links) {
    if (tree->nodes[static_cast<std::size_t>(link)].walk == TreeNode::Walk::Done) continue;
    LinkFault fault = follow_link(*tree, link);
    if (fault == LinkFault::None) continue;
    std::string shown = tree->shown(link);
    switch (fault) {
      case LinkFault::None: break;
      case LinkFault::Outside:
        return common::Error{fmt::format("entry '{}' links outside the package folder", shown)};
      case LinkFault::TooManyLinks:
        return common::Error{fmt::format("entry '{}' leads through too many levels of links", shown)};
    }
  }
  return {};
}

struct ArchiveReader {
  std::ifstream file;
  std::array<char, 64 * 1024> buffer{};
};

// A failed read must not pass for the end of the file, or an archive that
// happens to end there would unpack as if whole.
la_ssize_t read_block(struct archive* a, void* data, const void** block) {
  auto* reader = static_cast<ArchiveReader*>(data);
  reader->file.read(reader->buffer.data(), static_cast<std::streamsize>(reader->buffer.size()));
  *block = reader->buffer.data();
  if (reader->file.bad()) {
    archive_set_error(a, EIO, "the downloaded archive cannot be read");
    return ARCHIVE_FATAL;
  }
  return static_cast<la_ssize_t>(reader->file.gcount());
}

struct ReadArchiveFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
struct WriteArchiveFree {
  void operator()(struct archive* a) const { archive_write_free(a); }
};

std::string archive_error(struct archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? common::lossy_utf8(text) : "unknown archive error";
}

// The writer says what failed ("Write failed") but not always why; a full
// disk or a quota must be named. The codes it gives a bad format or a misuse
// are no system error.
std::string write_error(struct archive* out) {
  std::string text = archive_error(out);
  int code = archive_errno(out);
  if (code <= 0 || code == EILSEQ || code == EINVAL) return text;
  std::string why = std::strerror(code);
  if (text.find(why) != std::string::npos) return text;
  return text + ": " + why;
}

// Copies one entry's data from the reader to the file being written. The
// writer reports a failed write (a full disk, a quota, a file too large for
// the system) only as a warning and goes on, leaving a hole where the data
// should be, so anything but full success fails.
common::Status copy_data(struct archive* in, struct archive* out, std::string_view name) {
  for (;;) {
    if (platform::interrupted() != 0) return common::Error{"interrupted"};
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int r = archive_read_data_block(in, &block, &size, &offset);
    if (r == ARCHIVE_EOF) return {};
    if (r != ARCHIVE_OK) return common::Error{archive_error(in)};
    if (archive_write_data_block(out, block, size, offset) < ARCHIVE_OK) {
      return common::Error{
          fmt::format("entry '{}' could not be written: {}", common::lossy_utf8(name), write_error(out))};
    }
  }
}

// The writer reaches every entry, and a hard link's target, by its whole
// path, which the system takes only up to a length; an entry whose path
// would be longer, below the folder it is unpacked in or the package's place,
// is refused before anything of it is written. The name is shown cut short.
common::Status check_path_length(std::string_view name, std::size_t folder_bytes) {
  if (folder_bytes + 1 + name.size() <= platform::max_path_bytes) return {};
  constexpr std::size_t shown = 60;
  std::string start = common::lossy_utf8(name.substr(0, shown));
  return common::Error{fmt::format("the path '{}...' would be longer than the {} bytes the system takes", start,
                                   platform::max_path_bytes)};
}

// Unpacks the entries of the gzip-compressed tar archive below the folder,
// whose path and the package's place take at most `folder_bytes`. Every
// entry path is checked here and again by the writer, which refuses ".." and
// any write through a symbolic link. The limits are checked against what
// each header announces before anything of the entry is written; the writer
// never makes a file longer than its header says.
common::Status unpack(struct archive* in, const fs::path& root, std::size_t folder_bytes,
                      const UnpackLimits& limits) {
  std::unique_ptr<struct archive, WriteArchiveFree> out(archive_write_disk_new());
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  std::uint64_t entries = 0;
  auto too_many = [&] {
    return common::Error{
        fmt::format("the archive holds more than {} entries, the limit set by ZK_MAX_UNPACKED_ENTRIES", limits.entries)};
  };
  // A folder that an entry's path makes without an entry of its own counts
  // as one: a single entry "a/a/.../f" makes as many folders as its path has
  // steps. The paths made so far are kept as a tree of steps.
  Children made;
  auto count_folders = [&](std::string_view name) -> common::Status {
    std::vector<std::string_view> way = steps(name);
    int at = 0;
    for (std::size_t i = 0; i < way.size(); ++i) {
      auto [it, added] = made.try_emplace(ChildKey{at, std::string(way[i])}, static_cast<int>(made.size()) + 1);
      at = it->second;
      if (added && i + 1 < way.size() && ++entries > limits.entries) return too_many();
    }
    return {};
  };
  std::uint64_t bytes = 0;
  bool first = true;
  for (;;) {
    // A signal that asks the process to end stops the unpacking; the
    // install then removes what was unpacked.
    if (platform::interrupted() != 0) return common::Error{"interrupted"};
    struct archive_entry* entry = nullptr;
    int r = archive_read_next_header(in, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return common::Error{archive_error(in)};
    if (first && archive_filter_code(in, 0) != ARCHIVE_FILTER_GZIP) {
      return common::Error{"the archive is not gzip-compressed"};
    }
    first = false;

    if (++entries > limits.entries) return too_many();
    std::string name = archive_entry_pathname(entry) != nullptr ? archive_entry_pathname(entry) : "";
    if (common::Status ok = check_member_name(name); !ok) return ok;
    if (common::Status ok = count_folders(name); !ok) return ok;
    if (common::Status ok = check_path_length(name, folder_bytes); !ok) return ok;
    if (common::Status ok = check_entry_type(name, entry); !ok) return ok;
    std::uint64_t entry_bytes = archive_entry_size(entry) > 0 ? static_cast<std::uint64_t>(archive_entry_size(entry)) : 0;
    if (archive_entry_filetype(entry) == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      std::string_view text = target != nullptr ? target : "";
      if (common::Status ok = check_link_target(name, text); !ok) return ok;
      // A link's text takes room of its own.
      entry_bytes += text.size();
    }
    if (entry_bytes > limits.bytes - bytes) {
      return common::Error{fmt::format("the unpacked files would take more than {} bytes, the limit set by "
                                       "ZK_MAX_UNPACKED_BYTES",
                                       limits.bytes)};
    }
    bytes += entry_bytes;
    if (const char* hard = archive_entry_hardlink(entry); hard != nullptr) {
      if (common::Status ok = check_path_length(hard, folder_bytes); !ok) return ok;
      if (common::Status ok = check_hard_link_target(root, name, hard); !ok) return ok;
      archive_entry_copy_hardlink(entry, (root / path_from_utf8(hard)).string().c_str());
    }
    archive_entry_copy_pathname(entry, (root / path_from_utf8(name)).string().c_str());

    auto not_written = [&](const std::string& why) {
      return common::Error{fmt::format("entry '{}' could not be written: {}", common::lossy_utf8(name), why)};
    };
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) return not_written(write_error(out.get()));
    if (archive_entry_size(entry) > 0) {
      if (common::Status copied = copy_data(in, out.get(), name); !copied) return copied;
    }
    // Closing the file can be the first to fail, and so can the setting of
    // its length and times.
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) return not_written(write_error(out.get()));
  }
  if (first && archive_filter_code(in, 0) != ARCHIVE_FILTER_GZIP) {
    return common::Error{"the archive is not gzip-compressed"};
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK) return common::Error{write_error(out.get())};
  return check_unpacked_links(root);
}
}  // namespace


// Opens the archive and unpacks it into the folder, from where it moves to
// the package's place; the error says which of the two failed.
common::Status extract(const fs::path& archive, const fs::path& folder, const fs::path& place,
                       const UnpackLimits& limits) {
  auto reader = std::make_unique<ArchiveReader>();
  errno = 0;
  reader->file.open(archive, std::ios::binary);
  if (!reader->file) {
    std::string why = errno != 0 ? std::strerror(errno) : "cannot be opened";
    return common::Error{fmt::format("Failed to open archive {}: {}", path_text(archive), why)};
  }
  auto fail = [](const std::string& why) { return common::Error{"Failed to extract package: " + why}; };
  // The names in an archive are UTF-8 (a pax archive says so), and are
  // taken as such whatever locale the program runs in.
  platform::Utf8Text utf8;

  // Entries are written below the folder's real path, which holds no symbolic
  // link and no "..", so the writer's checks apply to the entry's own part.
  std::error_code ec;
  fs::path root = fs::canonical(folder, ec);
  if (ec) return fail(fmt::format("{}: {}", path_text(folder), ec.message()));
  fs::path final_place = fs::weakly_canonical(place, ec);
  if (ec) return fail(fmt::format("{}: {}", path_text(place), ec.message()));
  std::size_t folder_bytes = std::max(root.u8string().size(), final_place.u8string().size());

  std::unique_ptr<struct archive, ReadArchiveFree> in(archive_read_new());
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  if (archive_read_open(in.get(), reader.get(), nullptr, read_block, nullptr) != ARCHIVE_OK) {
    return fail(archive_error(in.get()));
  }
  if (common::Status done = unpack(in.get(), root, folder_bytes, limits); !done) return fail(done.error());
  return {};
}

}  // namespace pkg
