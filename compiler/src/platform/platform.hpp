#pragma once

// The one place that knows Windows from POSIX: environment, child processes
// and the few constants that differ. Everything else calls these.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace platform {

#ifdef _WIN32
inline constexpr char path_list_separator = ';';
// The socket library the generated programs' runtime needs.
inline constexpr std::string_view runtime_link_flag = "-lws2_32";
// Both slashes separate folders here.
inline constexpr std::string_view path_separators = "/\\";
// Symbolic links (reparse points) the system follows in one path before it
// gives up.
inline constexpr int max_links_followed = 63;
// The name of the package store's own folder among the package folders: no
// package name may hold a ':' or a bidirectional control, and file names
// here may hold no ':', so it has an invisible left-to-right mark (U+200E).
inline constexpr std::string_view store_folder_name = ".zk\xE2\x80\x8Estore";
#else
inline constexpr char path_list_separator = ':';
// The runtime needs the math library here; sockets live in the C library.
inline constexpr std::string_view runtime_link_flag = "-lm";
// Only "/" separates folders; a backslash is an ordinary byte of a name.
inline constexpr std::string_view path_separators = "/";
// Symbolic links the kernel follows in one path before it gives up with
// "too many levels of symbolic links".
inline constexpr int max_links_followed = 40;
// The name of the package store's own folder among the package folders: no
// package name may hold a ':', which file names here may.
inline constexpr std::string_view store_folder_name = ".zk:store";
#endif

// Whether a path written as text (in an archive, or as a link's target)
// names a place by itself instead of one below the folder it is read from:
// it starts at a root, or here on Windows at a drive ("C:", "C:x", "\\server").
// Elsewhere ":" is an ordinary byte, so "a:b.txt" is a plain name.
constexpr bool is_rooted_path_text(std::string_view path) {
  if (path.empty()) return false;
  if (path_separators.find(path.front()) != std::string_view::npos) return true;
#ifdef _WIN32
  return path.size() >= 2 && path[1] == ':';
#else
  return false;
#endif
}

// Sets up, first thing in main, the parts of the process's state that its
// starter may have left otherwise than the programs need. A write to a
// closed pipe (an output read by a reader that is gone) fails with an error
// the program reports, instead of ending it unseen, perhaps halfway through
// removing its files. So does a write past the largest file size the
// process may write (a "ulimit -f"), which would otherwise end it on the
// spot: it fails as on a full disk, and the usual error path reports it and
// removes what it made. The end of a child stays waitable: where the system
// can be told to forget ended children, that is undone. Children started
// by run_process get the system's defaults back for what is changed here.
void start_program() noexcept;

// Folders where a C compiler is commonly installed without being on PATH.
// Empty where no such convention exists.
std::vector<std::string> compiler_install_dirs();

// The variable's value, or nothing when it is unset.
std::optional<std::string> get_env(std::string_view name);
// As get_env, but also nothing when the value is not valid UTF-8.
std::optional<std::string> get_env_utf8(std::string_view name);

enum class Stream {
  Inherit,  // the child shares ours
  Capture,  // collected into ProcessOutcome
  Discard,  // thrown away
};

struct ProcessSpec {
  // A bare name is searched for on PATH; anything with a folder part is used as is.
  std::string program;
  // Passed to the child one by one, never through a shell.
  std::vector<std::string> args;
  // Set in the child's environment on top of ours.
  std::vector<std::pair<std::string, std::string>> env;
  Stream out = Stream::Inherit;
  Stream err = Stream::Inherit;
  // When set, the child's standard input is empty (the null device) instead
  // of ours, so a child that reads input cannot wait on us.
  bool no_input = false;
  // When set, a child still running after this long is killed, and the
  // outcome says so; a child that stalls cannot hold us up for ever.
  std::optional<std::chrono::milliseconds> time_limit = std::nullopt;
  // When set, the child is ended together with this process, however this
  // process ends (even killed outright), so nothing keeps working for a
  // caller that is gone.
  bool end_with_parent = false;
  // When set, the child cannot make the file at this path much longer than
  // this many bytes: where the system limits the size of the files a process
  // writes, the child's writes past one byte more fail (as "file too large");
  // elsewhere the child is stopped once the file is seen longer. The caller
  // tells from the file's size whether the limit was reached.
  std::optional<std::pair<std::filesystem::path, std::uint64_t>> file_size_limit = std::nullopt;
  // When set, the child may use the terminal as a program started from a
  // shell does. Where this process is a job of its own that a shell with
  // job control made (it alone is in its group, the terminal's foreground),
  // the child gets a group of its own and is the terminal's foreground
  // while it runs, which then comes back; a child stopped by Ctrl-Z, or for
  // reading the terminal in the background, stops this process too and
  // goes on when this process is continued. Anywhere else (a script, a
  // Makefile's recipe, a pipeline, a background job) the child stays in
  // this process's group, the shell's job: the terminal's keys reach the
  // whole job at once, it stops and goes on with the job, and this process
  // leaves the terminal's interrupt and quit to it. A child ended by the
  // terminal's interrupt or quit counts as that signal sent to this process
  // (see interrupted()), so that the shell reads the job as ended by it. A
  // child that writes to the terminal on our output where the terminal
  // stops writers in the background ("stty tostop") is treated the same
  // way, so that its messages cannot stop it.
  bool terminal = false;
  // When set, the child's temporary folder (TMPDIR; on Windows TMP and
  // TEMP) is a new one of its own inside the system's temporary folder,
  // removed with all it holds once the child has ended, however it ended
  // and however this process ends, short of being killed outright: what
  // the child and the programs it starts leave there is not left behind.
  bool own_temporary_folder = false;
};

struct ProcessOutcome {
  // The child's exit status; for a child ended by a signal, 128 plus its number.
  int exit_code = 0;
  bool signalled = false;
  // The child was killed because it outlived ProcessSpec::time_limit.
  bool timed_out = false;
  std::string out;
  std::string err;
};

// A hint for a large buffer that is about to be filled: where the system
// can, the part of [data, data + bytes) that covers whole large pages is
// backed by them when first touched, so that filling it takes a few faults
// instead of one per small page. Any allocator's memory may be passed; the
// contents are untouched, and where there is no such hint nothing happens.
void prefer_large_pages(void* data, std::size_t bytes) noexcept;

// Sets the C library's allocator up for a process that builds one program
// after another, each build making a great many small blocks and freeing
// them all at its end: the memory one build frees is kept for the next
// instead of being handed back to the system and faulted in again, and
// freed blocks are merged with their neighbours as they are freed rather
// than in one long pass later. Only a policy of the process; where the
// allocator has no such settings nothing happens.
void tune_allocator_for_builds() noexcept;

// Reserves room for `count` elements in a contiguous list (a vector or a
// string) that is about to grow that large, with the hint above.
template <class List>
void reserve_large(List& list, std::size_t count) {
  list.reserve(count);
  prefer_large_pages(list.data(), list.capacity() * sizeof(*list.data()));
}

// Runs the child to its end. Fails, with the system's text for the reason,
// only when the child could not be started: a child that starts and fails
// is a successful run with a non-zero exit_code. The child runs in a group
// of processes of its own (on Windows, a job), which holds everything it
// starts; only a child that uses the terminal may stay in this process's
// group (see ProcessSpec::terminal), and is then reached with everything it
// started one process at a time. While any child runs, this process takes
// in whatever its children's children leave when their parent ends, and
// collects each as soon as it ends; the children that other code of this
// process started keep their ends for it. Once the child has ended,
// whatever it left running in its group that still holds its captured
// output open is killed: the output is what was written until then. When
// a signal asks this process to end while the child runs (an interrupt, a
// request to terminate, a hang-up or a quit; on Windows a console's Ctrl-C,
// Ctrl-Break or closing), the child and all it started are asked to end by
// that same signal (a quit as a request to terminate, unless the child is
// the user's own, ProcessSpec::terminal), are killed if they have not ended
// after a short grace, and are waited for; then this process ends by the
// signal, or, inside a remove_on_interrupt region (platform/files.hpp), the
// outcome is returned and the region's end ends the process. Once a signal
// has arrived inside a region, no child is started: the error is
// "interrupted".
common::Result<ProcessOutcome> run_process(const ProcessSpec& child);

// The signal that asked this process to end while a remove_on_interrupt
// region was open (a POSIX signal number; on Windows SIGINT for Ctrl-C and
// Ctrl-Break, SIGHUP for the console's closing), or 0. Work that can take
// long inside a region looks at it to stop early.
int interrupted() noexcept;

// A path as one argument to another program. A relative path that starts
// with "-" would be read as an option, and one that starts with "@" as a
// file of more arguments (by the C compiler): such a path gets "./" in
// front, so that it can only be read as the path it is. Any other path is
// passed as it is.
inline std::string path_argument(const std::filesystem::path& path) {
  const auto& text = path.native();
  bool misread = !text.empty() && (text.front() == '-' || text.front() == '@');
  return (misread && path.is_relative() ? std::filesystem::path(".") / path : path).string();
}

// A path as the program to start: a path of a single name would be looked
// up on PATH, so it gets "./" in front and names the file in the current
// folder.
inline std::string program_path(const std::filesystem::path& path) {
  bool bare = !path.empty() && !path.has_parent_path() && !path.has_root_path();
  return (bare ? std::filesystem::path(".") / path : path).string();
}

// An exclusive advisory lock on a file, shared by every process that asks for
// the same file: it is held until the value is destroyed or the process ends,
// however it ends, so a killed holder never leaves it taken. Only cooperating
// callers are kept out; the file itself stays readable and writable.
// Closes the open file that carries a lock, which releases it; a handle of
// no file (FileLock::no_handle) is left alone.
void release_file_lock(std::intptr_t handle) noexcept;

struct FileLock {
  FileLock() = default;
  FileLock(FileLock&& other) noexcept : handle(std::exchange(other.handle, no_handle)) {}
  FileLock& operator=(FileLock&& other) noexcept {
    if (this != &other) {
      release_file_lock(handle);
      handle = std::exchange(other.handle, no_handle);
    }
    return *this;
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { release_file_lock(handle); }
  bool held() const noexcept { return handle != no_handle; }

  static constexpr std::intptr_t no_handle = -1;
  // The open file that carries the lock (a descriptor or a handle).
  std::intptr_t handle = no_handle;
};

// While a value lives, the C library takes the text of the calling thread
// as UTF-8, whatever the process's locale: a library that converts names
// between UTF-8 and the locale's encoding (as an archive reader does with
// the names of a pax archive) then passes every name through as its UTF-8
// bytes, where the plain C locale of a program that never set one refuses
// every name beyond ASCII. Nothing changes where the system offers no UTF-8
// locale, nor on Windows, where names reach the system as UTF-16.
class Utf8Text {
 public:
  Utf8Text() noexcept;
  ~Utf8Text();
  Utf8Text(const Utf8Text&) = delete;
  Utf8Text& operator=(const Utf8Text&) = delete;

 private:
  // The thread's locale in force while the value lives, and the one before
  // it; nothing where none was set.
  void* locale_ = nullptr;
  void* before_ = nullptr;
};

// The text of the symbolic link at the path, as the bytes it holds (UTF-8
// on Windows), read without taking it apart into a path of many parts: a
// text may be thousands of steps long. Fails with the system's text.
common::Result<std::string> read_link_text(const std::filesystem::path& link);

// Waits until the lock on the file is had, creating the file when it is
// missing (its folder must exist). With a patience, waits at most that long
// and then returns a lock that is not held (FileLock::held() is false), so
// the caller can say why it waits before waiting on. The file is never
// reached through a symbolic link: a link at the path (dangling or not) or
// anything but a regular file there is an error, so the lock cannot make a
// file appear wherever a link points. Fails with the system's text or one of
// those reasons.
common::Result<FileLock> lock_file(const std::filesystem::path& path,
                                   std::optional<std::chrono::milliseconds> patience = std::nullopt);

}  // namespace platform
